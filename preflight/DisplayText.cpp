#include "preflight/DisplayText.h"

#include "engine/PortableMath.h"
#include "preflight/TerminalLines.h"

#include <cmath>

juce::String positionText (int oneBasedPosition)
{
    return juce::String (oneBasedPosition).paddedLeft ('0', 3);
}

juce::String displayPathFor (const juce::File& file, const juce::File& targetFolder, bool includeSubfolders)
{
    if (! includeSubfolders)
        return escapeControlCharacters (file.getFileName());
    // getRelativePathFrom asks the file system whether the folder is a file, and JUCE's Windows
    // calls convert a path inside the String that holds it: the callers' File objects are shared
    // by a preflight's jobs and its own thread, so the question is asked of a copy.
    const juce::File folder (targetFolder);
    return escapeControlCharacters (file.getRelativePathFrom (folder).replaceCharacter (juce::File::getSeparatorChar(), '/'));
}

juce::String formatSizeMB (juce::int64 bytes)
{
    auto text = juce::String (static_cast<double> (bytes) / 1048576.0, 1);
    if (text.endsWith (".0"))
        text = text.dropLastCharacters (2);
    return text + "MB";
}

juce::String fixedText (double value, int decimals)
{
    auto text = juce::String (value, decimals);
    if (text.startsWithChar ('-') && text.substring (1).containsOnly ("0."))
        text = text.substring (1);
    return text;
}

juce::String runSummaryText (int written, int total)
{
    return juce::String (written) + " " + (written == 1 ? "output file" : "output files") + " completed successfully from "
           + juce::String (total) + " " + (total == 1 ? "source file" : "source files") + ".";
}

namespace
{
juce::String countOf (int n, const char* one, const char* many)
{
    return juce::String (n) + " " + (n == 1 ? one : many);
}

juce::String failedSentence (int failed)
{
    return failed > 0 ? " " + countOf (failed, "file", "files") + " failed." : juce::String();
}
} // namespace

juce::String runEndingText (const RunEnding& ending)
{
    if (ending.stopped)
        return "Stopped after " + juce::String (ending.done) + " of " + countOf (ending.total, "source file", "source files")
               + ". " + countOf (ending.written, "output file", "output files") + " completed successfully."
               + failedSentence (ending.failed);

    return runSummaryText (ending.written, ending.total) + failedSentence (ending.failed);
}
