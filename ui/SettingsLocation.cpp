/*
 * Builds the settings options and, from those same options, works out the file path, without
 * creating or opening anything on disk.
 */
#include "ui/SettingsLocation.h"

namespace Orvane::ui
{
juce::PropertiesFile::Options settingsOptions (const juce::String& applicationName, int millisecondsBeforeSaving)
{
    juce::PropertiesFile::Options o;
    o.applicationName = applicationName;
    o.filenameSuffix = "settings";
    o.folderName = "Orvane";
    o.osxLibrarySubFolder = "Application Support";
    o.commonToAllUsers = false;
    o.ignoreCaseOfKeyNames = false;
    o.doNotSave = false;
    // In JUCE, zero writes on each change and a negative value leaves saving to explicit calls.
    o.millisecondsBeforeSaving = millisecondsBeforeSaving;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    o.processLock = nullptr;
    return o;
}

juce::File settingsFileLocation (const juce::PropertiesFile::Options& o)
{
    // The dot is added here, so the suffix must come without one: "Foo" gives "Foo.settings".
    const auto fileName = o.applicationName + "." + o.filenameSuffix;

    const auto appData = juce::SystemStats::getEnvironmentVariable ("PLEXA_APPDATA", {});
    // An unset, empty or relative value falls through to the platform's usual location.
    if (appData.isNotEmpty() && juce::File::isAbsolutePath (appData))
        return juce::File (appData).getChildFile (o.folderName).getChildFile (fileName);

#if JUCE_LINUX || JUCE_BSD
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile (o.folderName)
        .getChildFile (fileName);
#else
    // Only this branch makes use of osxLibrarySubFolder.
    return o.getDefaultFile();
#endif
}
} // namespace Orvane::ui
