#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace Orvane::ui
{
/** Where a settings file of these options lives: in the "Orvane" folder (the options' folder name)
    of the user's application-data folder, named after the application with the options' suffix.
    On Linux that is the XDG configuration folder rather than the home folder the framework would
    use. Test runs set PLEXA_APPDATA to an absolute folder of their own, which then stands in for
    the application-data folder, so that no test (nor a program a test starts) reads or writes the
    user's real settings: on Windows, moving HOME does not move AppData. */
[[nodiscard]] juce::File settingsFileLocation (const juce::PropertiesFile::Options& options);
} // namespace Orvane::ui
