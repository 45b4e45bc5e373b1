#include "app/SettingsStore.h"

#include "ui/SettingsLocation.h"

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
    return Orvane::ui::settingsFileLocation (options());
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
