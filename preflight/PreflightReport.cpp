/*
 * Turns the findings of a preflight into the closing lines of two texts, one for the terminal and
 * one for the report, by appending to two line lists. appendReportTail drives it: it opens the
 * summary, picks at most one status sentence, then adds the change lists, the output settings, the
 * large files and the duplicate summary. The change lists are cut in the terminal and complete in
 * the report, which alone ends with the full duplicate, empty, clipped and warning lists. Nothing
 * is kept between calls. Spacing depends on the order of the calls, because some helpers look at
 * the last line already present before adding an empty one.
 */
#include "preflight/PreflightReport.h"

#include <algorithm>

namespace
{
using Lines = std::vector<juce::String>;

void addToBoth (Lines& terminalLines, Lines& reportLines, const juce::String& line)
{
    terminalLines.push_back (line);
    reportLines.push_back (line);
}

/** A list that is empty or ends in a non-empty line gets an empty line. */
void ensureBlankLine (Lines& lines)
{
    // The empty() test must come first, since back() on an empty vector is undefined.
    if (lines.empty() || lines.back().isNotEmpty())
        lines.emplace_back();
}

// The cast picks one juce::String constructor, so a size_t prints as a plain decimal number
// whatever its width on the platform.
[[nodiscard]] juce::String countText (size_t count)
{
    return juce::String (static_cast<juce::int64> (count));
}

// Both word forms must bring their own leading space, because the number is put directly before
// them: 1 with " empty file" gives "1 empty file". Zero takes the plural form.
[[nodiscard]] juce::String plural (int count, const char* singular, const char* pluralForm)
{
    return juce::String (count) + (count == 1 ? singular : pluralForm);
}

// Each sentence starts with a space because callers add it straight after a full stop. The result
// is empty when skipping is off or there is nothing to skip.
[[nodiscard]] juce::String skipSentence (int duplicates, int empties, bool skip)
{
    if (! skip)
        return {};
    // The three tests go from duplicates alone, to duplicates with empty files, to empty files
    // alone. With 2 duplicates and 1 empty file the first test fails and the second gives the
    // combined sentence.
    if (duplicates > 0 && empties == 0)
        return " Only the first copy will be kept.";
    if (duplicates > 0)
        return " Duplicates/empty files will be skipped.";
    if (empties > 0)
        return " Empty files will be skipped.";
    return {};
}

// Decides whether the status line may say that files are copied as they are. A list that depends
// on a setting counts only when that setting is on: files to resample do not matter while
// targetSampleRate is 0, which means the rate is preserved. Files without frames count under any
// settings, since they are skipped regardless. duplicateFiles comes from appendReportTail, which
// passes 0 when duplicate detection is off.
[[nodiscard]] bool changesNeeded (const PreflightRequest& request, const PreflightFindings& f, int duplicateFiles)
{
    return ! f.pairLines.empty()
           || ! f.silentSide.empty() || ! f.dualMono.empty() || ! f.pannedMono.empty() || ! f.multiChannel.empty()
           || (request.targetSampleRate > 0 && ! f.resample.empty())
           || (request.targetBitDepth > 0 && ! f.bitDepth.empty())
           || (request.normaliseOn != 0 && f.supportedCount > 0)
           || (request.skipEmptyAndDup && (duplicateFiles > 0 || ! f.emptyFiles.empty()))
           || (request.detectClipped && ! f.clippedFiles.empty()) || ! f.noFrames.empty();
}

// The first case that applies wins, so a blocked START hides the others and the WAV conversion
// comes before any claim that nothing changes. An empty result means that a channel change is
// pending; the caller then prints no status, and the lists that follow tell the story.
[[nodiscard]] juce::String statusLine (const PreflightRequest& request, const PreflightFindings& f, int duplicateFiles)
{
    if (f.startBlocked)
        return "START blocked. No files will be processed. Resolve the file or output-setting errors above.";
    if (f.convertsToWav)
        return "Eligible AIFF and FLAC files will be converted to WAV.";
    // "All files" would include the ones that could not be read: the texts then say which they mean.
    const bool someUnreadable = ! f.unreadable.empty();
    if (! changesNeeded (request, f, duplicateFiles))
        return someUnreadable ? "No changes needed for the files that could be read; they will be copied to the output "
                                "folders as-is."
                              : "No changes needed. All files will be copied to the output folders as-is.";
    // Changes are needed at this point, but no file is joined or turned into mono. With a target
    // rate of 48000 and one file to resample, for example, the channel format is all that can be
    // reported as matching.
    if (f.pairLines.empty() && f.silentSide.empty() && f.dualMono.empty() && f.pannedMono.empty())
        return someUnreadable ? "All files that could be read already match the target channel format."
                              : "All files already match the target channel format.";
    return {};
}

/** A heading, extraBlankLines empty lines, the entries (cut to ten in the terminal, the rest counted
    as "And N more <noun> not shown here.") and an empty line; nothing for no entries. */
void printCutList (const juce::String& heading, const Lines& entries, const char* noun, int extraBlankLines,
                   Lines& terminalLines, Lines& reportLines)
{
    if (entries.empty())
        return;

    addToBoth (terminalLines, reportLines, heading);

    for (int i = 0; i < extraBlankLines; ++i)
        addToBoth (terminalLines, reportLines, {});

    // With 13 entries the terminal gets the first 10 and "And 3 more files not shown here.", while
    // the report gets all 13. With exactly 10 entries nothing is hidden and the extra line is left
    // out.
    const auto count = entries.size();
    const auto limit = static_cast<size_t> (terminalListLimit);
    for (size_t i = 0; i < count; ++i)
    {
        if (i < limit)
            terminalLines.push_back (entries[i]);
        reportLines.push_back (entries[i]);
    }
    if (count > limit)
        terminalLines.push_back ("And " + countText (count - limit) + " more " + noun + " not shown here.");

    addToBoth (terminalLines, reportLines, {});
}

void printPairLines (const Lines& pairLines, Lines& terminalLines, Lines& reportLines)
{
    printCutList (countText (pairLines.size()) + " mono L/R pairs will be joined into stereo:", pairLines, "pairs", 0,
                  terminalLines, reportLines);
}

/** The files whose audio could not be read in full: the run tries them again, and what it can
    do with them depends on what it reads then. */
void printUnreadable (const Lines& entries, Lines& terminalLines, Lines& reportLines)
{
    printCutList (countText (entries.size()) + " files could not be read in full and may fail in the run:", entries,
                  "files", 0, terminalLines, reportLines);
}

/** A line of its own: after an empty line (unless one is there), followed by an empty line. */
void printParagraph (const juce::String& line, Lines& terminalLines, Lines& reportLines)
{
    // The two lists are checked separately because they can end differently: the summary opening,
    // for one, goes to the terminal alone. Two paragraphs in a row have a single empty line
    // between them, as the second finds the one left by the first.
    for (auto* lines : { &terminalLines, &reportLines })
    {
        ensureBlankLine (*lines);
        lines->push_back (line);
        lines->emplace_back();
    }
}

/** Report only: a heading, the entries and an empty line. */
void appendFullList (const juce::String& heading, const Lines& entries, Lines& reportLines)
{
    reportLines.push_back (heading);
    reportLines.insert (reportLines.end(), entries.begin(), entries.end());
    reportLines.emplace_back();
}

/** The terminal's lines before the summary: the output format and what rewriting loses. */
void printTailOpening (const PreflightRequest& request, Lines& terminalLines)
{
    // Added without checking the previous line, so the terminal has an empty line here even if one
    // was already present. The report receives none of these lines.
    terminalLines.emplace_back();
    terminalLines.push_back (request.preserveOriginalFormat != 0 ? "Output format: preserve each source format."
                                                                 : "Output format: WAV for all files.");
    terminalLines.push_back ("Rewritten FLAC files do not preserve tags or artwork.");
    terminalLines.push_back ("Preflight summary:");
    terminalLines.emplace_back();
}

/** What the run will change: the multi-channel files, the files without frames (unless the
    empty-file summary already says they are skipped) and the unreadable files, then (unless START
    is blocked) the pairs and the stereo files that become mono. */
void printChangeLists (const PreflightRequest& request, const PreflightFindings& f, Lines& terminalLines,
                       Lines& reportLines)
{
    // The braces fill PreflightListBlock in the order of its members, so reordering those members
    // would change the meaning of these calls. The all-message can stay empty because allFlag is
    // false.
    printListBlock ({ {}, "skipped because they are multi-channel files:", f.multiChannel, false, 0 },
                    terminalLines, reportLines);

    // The run skips a file without frames whatever the settings; the empty-file count says so only
    // when empty files are detected and skipped.
    if (! request.detectDupEmpty || ! request.skipEmptyAndDup)
        printListBlock ({ {}, "skipped because they have no audio frames:", f.noFrames, false, 0 }, terminalLines,
                        reportLines);

    printUnreadable (f.unreadable, terminalLines, reportLines);

    // With START blocked no file is joined or converted, so the lists below would announce work
    // that does not happen. The lists above still help to find the files concerned.
    if (f.startBlocked)
        return;

    printPairLines (f.pairLines, terminalLines, reportLines);

    printListBlock ({ {}, "converted from stereo to mono (silent side stripped):", f.silentSide, false, 0 },
                    terminalLines, reportLines);

    // The short sentence replaces the list when the dual-mono files are as many as all files with
    // one or two channels: 5 of 5 gives the sentence, while 3 dual-mono files and 1 mono file give
    // a list of 3. The test for an empty list keeps 0 of 0 from printing it, and std::max keeps a
    // negative count from becoming a huge size_t.
    const bool allDualMono = ! f.dualMono.empty()
                             && f.dualMono.size() == static_cast<size_t> (std::max (0, f.supportedCount));
    printListBlock ({ "All stereo files will be converted to mono (dual-mono detected).",
                      "converted from stereo to mono (dual-mono detected):", f.dualMono, allDualMono, 0 },
                    terminalLines, reportLines);

    printListBlock ({ {}, "converted from stereo to mono (panned mono detected):", f.pannedMono, false, 0 },
                    terminalLines, reportLines);
}

// Unlike the lists made by printCutList, this one is shown whole in the terminal too.
void printLargeFileWarning (const Lines& largeFiles, Lines& terminalLines, Lines& reportLines)
{
    if (largeFiles.empty())
        return;

    ensureBlankLine (terminalLines);
    ensureBlankLine (reportLines);
    for (auto* lines : { &terminalLines, &reportLines })
    {
        lines->push_back ("Large file warning:");
        lines->push_back (countText (largeFiles.size()) + " files are over 512MB:");
        lines->insert (lines->end(), largeFiles.begin(), largeFiles.end());
        lines->emplace_back();
    }
}

/** Report only: every duplicate group, the empty and clipped files and the pair warnings in full. */
void appendFullLists (const PreflightRequest& request, const PreflightFindings& f, Lines& reportLines)
{
    if (request.detectDupEmpty)
    {
        // The heading depends on there being a real group, because the map also holds hashes that
        // belong to one file.
        if (duplicateGroupCount (f.duplicateGroups) > 0)
        {
            reportLines.push_back ("Duplicate groups (full list):");
            for (const auto& [hash, members] : f.duplicateGroups)
            {
                // A hash with a single path is a file without a copy. A group of three paths gives
                // the marker line and then the three paths.
                if (members.size() < 2)
                    continue;
                reportLines.push_back ("-- duplicate group --");
                reportLines.insert (reportLines.end(), members.begin(), members.end());
            }
            reportLines.emplace_back();
        }

        // The one decimal place is fixed by the second argument, so the heading reads "peak <=
        // -90.0 dBFS".
        if (! f.emptyFiles.empty())
            appendFullList ("Empty files (peak <= " + juce::String (-90.0, 1) + " dBFS):", f.emptyFiles, reportLines);
    }

    if (request.detectClipped && ! f.clippedFiles.empty())
        appendFullList ("Clipped files (peak > " + juce::String (-0.1, 1) + " dBFS):", f.clippedFiles, reportLines);

    // Pair warnings depend on no detection setting, so they are listed whenever there are some.
    if (! f.pairWarnings.empty())
        appendFullList ("L/R mono pair warnings:", f.pairWarnings, reportLines);
}
} // namespace

// With allFlag set the items are not looked at, and the message appears even if they are empty.
// The caller must therefore make sure that the flag is set only when there are files to speak of,
// as printChangeLists does for dual mono.
void printListBlock (const PreflightListBlock& block, Lines& terminalLines, Lines& reportLines)
{
    if (block.allFlag)
    {
        terminalLines.push_back (block.allMessage);
        terminalLines.emplace_back();
        reportLines.push_back (block.allMessage);
        reportLines.emplace_back();
        return;
    }

    printCutList (countText (block.items.size()) + " files will be " + block.title, block.items, "files",
                  block.extraBlankLines, terminalLines, reportLines);
}

// For 48000, 24, true and -1.0 the result is "Output settings: 48000 Hz, 24-bit, normalised to
// -1.0 dBFS peak." A rate of zero or less reads as preserved.
juce::String outputSettingsLine (int targetSampleRate, int targetBitDepth, bool normaliseOn, double normaliseTargetDb)
{
    const juce::String ratePart = targetSampleRate <= 0 ? juce::String ("preserve sample rate")
                                                        : juce::String (targetSampleRate) + " Hz";

    juce::String depthPart;
    switch (targetBitDepth)
    {
        case 16: depthPart = "16-bit"; break;
        case 24: depthPart = "24-bit"; break;
        case 32: depthPart = "32-bit float"; break;
        // Takes 0 and also any depth other than the three above, so a new target depth needs its
        // own case or it will be announced as preserved.
        default: depthPart = "preserve bit depth"; break;
    }

    const juce::String normalisePart = normaliseOn ? "normalised to " + juce::String (normaliseTargetDb, 1) + " dBFS peak"
                                                   : juce::String ("no normalisation");

    return "Output settings: " + ratePart + ", " + depthPart + ", " + normalisePart + ".";
}

// Collects the non-zero counts first, because the separator depends on how many there are. All
// counts zero gives an empty string, so callers deal with that case before they write "Found".
juce::String countPhrase (int duplicates, int empties, int clipped)
{
    juce::StringArray items;
    if (duplicates >= 1)
        items.add (plural (duplicates, " duplicate file", " duplicate files"));
    if (empties > 0)
        items.add (plural (empties, " empty file", " empty files"));
    if (clipped >= 1)
        items.add (plural (clipped, " clipped file", " clipped files"));

    juce::String phrase;
    for (int i = 0; i < items.size(); ++i)
    {
        // The first item has nothing before it and the last one gets " and ". Two items are thus
        // joined by " and " alone, and a comma appears only with three.
        if (i > 0)
            phrase << (i == items.size() - 1 ? " and " : ", ");
        phrase << items[i];
    }
    return phrase;
}

// The two detection flags choose one of four branches, and a branch with a detection switched off
// says so, so that a missing count is not read as zero.
juce::String duplicateSummaryLine (int duplicates, int empties, int clipped, bool skipEmptyAndDup,
                                   bool detectDupEmpty, bool detectClipped)
{
    const int d = duplicates;
    const int e = empties;
    const int c = clipped;

    if (detectDupEmpty && detectClipped)
    {
        if (d == 0 && e == 0 && c == 0)
            return "No duplicate, empty, or clipped files detected.";
        // Duplicates alone get their own form, which places what happens to the copies inside the
        // sentence and then rules out the other two kinds.
        if (d > 0 && e == 0 && c == 0)
            return "Found " + countPhrase (d, e, c)
                   + (skipEmptyAndDup ? "; only the first copy will be kept." : ".")
                   + " No empty or clipped files detected.";
        // With 0 duplicates, 2 empty files, 1 clipped file and skipping on, this gives "No
        // duplicate files detected. Found 2 empty files and 1 clipped file. Empty files will be
        // skipped."
        return juce::String (d == 0 ? "No duplicate files detected. " : "")
               + "Found " + countPhrase (d, e, c) + "." + skipSentence (d, e, skipEmptyAndDup);
    }

    if (detectDupEmpty)
    {
        if (d == 0 && e == 0)
            return "No duplicate or empty files detected. Clipped-file detection disabled.";
        // Clipped files are passed as 0 to keep them out of the phrase, since they were not looked
        // for.
        return "Found " + countPhrase (d, e, 0) + "." + skipSentence (d, e, skipEmptyAndDup)
               + " Clipped-file detection disabled.";
    }

    if (! detectClipped)
        return "Duplicate/empty and clipped-file detection disabled.";

    if (c > 0)
        return "Duplicate/empty detection disabled. Found " + plural (c, " clipped file", " clipped files") + ".";
    return "Duplicate/empty detection disabled. No clipped files detected.";
}

void appendReportTail (const PreflightRequest& request, const PreflightFindings& f, Lines& terminalLines,
                       Lines& reportLines)
{
    printTailOpening (request, terminalLines);

    // Forced to 0 when detection is off, so that the status line and the summary below work from
    // the same number.
    const int duplicateFiles = request.detectDupEmpty ? duplicateFileCount (f.duplicateGroups) : 0;

    // The opening has already left an empty line in the terminal, so without a status the first
    // list follows it directly.
    if (const auto status = statusLine (request, f, duplicateFiles); status.isNotEmpty())
        addToBoth (terminalLines, reportLines, status);

    printChangeLists (request, f, terminalLines, reportLines);

    printParagraph (outputSettingsLine (request.targetSampleRate, request.targetBitDepth, request.normaliseOn != 0,
                                        request.normaliseTargetDb),
                    terminalLines, reportLines);

    printLargeFileWarning (f.largeFiles, terminalLines, reportLines);

    // Gated by the detection flags like the duplicate count, so a list filled while its detection
    // is off is not counted here.
    const int emptyCount = request.detectDupEmpty ? static_cast<int> (f.emptyFiles.size()) : 0;
    const int clippedCount = request.detectClipped ? static_cast<int> (f.clippedFiles.size()) : 0;
    printParagraph (duplicateSummaryLine (duplicateFiles, emptyCount, clippedCount, request.skipEmptyAndDup,
                                          request.detectDupEmpty, request.detectClipped),
                    terminalLines, reportLines);

    appendFullLists (request, f, reportLines);
}
