// plexa_batch_man_page TEMPLATE PAGE: writes the manual page of plexa-batch, which is TEMPLATE with
// its marker line replaced by the option list of the option table. Run by the build, on the
// machine that builds (cmake/Install.cmake).

#include "batch/BatchOptions.h"

#include <iostream>

namespace
{
/** The line of the template that the option list replaces. */
constexpr const char* optionListMarker = ".\\\" OPTION TABLE";
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: plexa_batch_man_page TEMPLATE PAGE\n";
        return 2;
    }
    const juce::File templateFile (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    const juce::File page (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]));

    juce::StringArray lines;
    lines.addLines (templateFile.loadFileAsString());
    const int marker = lines.indexOf (optionListMarker);
    if (! templateFile.existsAsFile() || marker < 0 || lines.indexOf (optionListMarker, false, marker + 1) >= 0)
    {
        std::cerr << "plexa_batch_man_page: " << templateFile.getFullPathName() << " needs the line "
                  << optionListMarker << " exactly once\n";
        return 1;
    }
    lines.set (marker, batchManPageOptions().trimEnd());

    if (! page.replaceWithText (lines.joinIntoString ("\n") + "\n", false, false, "\n"))
    {
        std::cerr << "plexa_batch_man_page: could not write " << page.getFullPathName() << "\n";
        return 1;
    }
    return 0;
}
