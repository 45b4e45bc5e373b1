#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace Orvane::ui
{
/** The options of every Orvane settings file: the application's name with the suffix "settings",
    in the "Orvane" folder ("Application Support" on Apple systems), per user, key names matched
    with case, XML, no inter-process lock, saved the given time after a change. */
[[nodiscard]] juce::PropertiesFile::Options settingsOptions (const juce::String& applicationName, int millisecondsBeforeSaving);

/** Where a settings file of these options lives: in the "Orvane" folder (the options' folder name)
    of the user's application-data folder, named after the application with the options' suffix.
    On Linux that is the XDG configuration folder rather than the home folder the framework would
    use. Test runs set PLEXA_APPDATA to an absolute folder of their own, which then stands in for
    the application-data folder, so that no test (nor a program a test starts) reads or writes the
    user's real settings: on Windows, moving HOME does not move AppData. */
[[nodiscard]] juce::File settingsFileLocation (const juce::PropertiesFile::Options& options);
} // namespace Orvane::ui
