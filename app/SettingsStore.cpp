#include "app/SettingsStore.h"

namespace SettingsStore
{
juce::PropertiesFile::Options options()
{
    juce::PropertiesFile::Options o;
    o.applicationName = "Plexa";
    o.filenameSuffix = "settings";
    o.folderName = "Orvane";
    o.osxLibrarySubFolder = "Application Support";
    o.commonToAllUsers = false;
    o.ignoreCaseOfKeyNames = false;
    o.doNotSave = false;
    o.millisecondsBeforeSaving = 0;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    o.processLock = nullptr;
    return o;
}

juce::File file()
{
    const auto o = options();

    // Test runs point this at a folder of their own, so that no test (nor a program a test starts)
    // reads or writes the user's real settings; on Windows, HOME does not move the AppData folder.
    const auto appData = juce::SystemStats::getEnvironmentVariable ("PLEXA_APPDATA", {});
    if (appData.isNotEmpty() && juce::File::isAbsolutePath (appData))
        return juce::File (appData).getChildFile (o.folderName).getChildFile (o.applicationName + "." + o.filenameSuffix);

   #if JUCE_LINUX || JUCE_BSD
    // The framework would put the folder straight into the home folder; the settings belong with
    // the user's other application data.
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
               .getChildFile (o.folderName)
               .getChildFile (o.applicationName + "." + o.filenameSuffix);
   #else
    return o.getDefaultFile();
   #endif
}

std::unique_ptr<juce::PropertiesFile> open()
{
    const auto target = file();

    if (target == juce::File())
        return nullptr;

    return std::make_unique<juce::PropertiesFile> (target, options());
}

bool readBool (const juce::PropertiesFile& store, const juce::String& key, bool fallback)
{
    if (! store.containsKey (key))
        return fallback;

    const auto text = store.getValue (key).trim();
    return text.getIntValue() != 0 || text == "true";
}
} // namespace SettingsStore
