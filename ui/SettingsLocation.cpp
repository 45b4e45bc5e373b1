#include "ui/SettingsLocation.h"

namespace Orvane::ui
{
juce::File settingsFileLocation (const juce::PropertiesFile::Options& o)
{
    const auto fileName = o.applicationName + "." + o.filenameSuffix;

    const auto appData = juce::SystemStats::getEnvironmentVariable ("PLEXA_APPDATA", {});
    if (appData.isNotEmpty() && juce::File::isAbsolutePath (appData))
        return juce::File (appData).getChildFile (o.folderName).getChildFile (fileName);

   #if JUCE_LINUX || JUCE_BSD
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
               .getChildFile (o.folderName)
               .getChildFile (fileName);
   #else
    return o.getDefaultFile();
   #endif
}
} // namespace Orvane::ui
