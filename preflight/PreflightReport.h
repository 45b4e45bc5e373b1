#pragma once

#include <juce_core/juce_core.h>

#include "app/ProcessingSettings.h"
#include "preflight/ContentHash.h"

#include <vector>

/** One titled list of the report tail (multi-channel, silent-side, dual-mono, panned-mono). */
struct PreflightListBlock
{
    juce::String allMessage; // printed instead of the list when allFlag is set
    juce::String title;      // text after the count in the heading
    std::vector<juce::String> items;
    bool allFlag = false;
    int extraBlankLines = 0; // empty lines after the heading
};

/** Everything a preflight run collected that the report tail is built from. List entries are in
    file order; duplicate groups map a content hash to the display paths with that hash. */
struct PreflightFindings
{
    bool startBlocked = false;
    bool convertsToWav = false;
    int supportedCount = 0; // files opened with one or two channels

    std::vector<juce::String> multiChannel;
    std::vector<juce::String> silentSide;
    std::vector<juce::String> dualMono;
    std::vector<juce::String> pannedMono;
    std::vector<juce::String> largeFiles;
    std::vector<juce::String> emptyFiles;
    std::vector<juce::String> clippedFiles;
    std::vector<juce::String> resample;
    std::vector<juce::String> bitDepth;
    std::vector<juce::String> unreadable; // opened, but their audio could not be read in full
    std::vector<juce::String> noFrames;   // one or two channels and no audio frames: skipped whatever the settings

    std::vector<juce::String> pairLines;
    std::vector<juce::String> pairWarnings;

    DuplicateGroups duplicateGroups;
};

/** Entries shown in the terminal for a cut list; the report always gets every entry. */
constexpr int terminalListLimit = 10;

/** Appends the status line, the lists, the output settings, the large-file warning, the duplicate
    summary and (report only) the full lists to the two line lists. Called once per run, after the
    per-file loop. */
void appendReportTail (const PreflightRequest& request, const PreflightFindings& findings,
                       std::vector<juce::String>& terminalLines, std::vector<juce::String>& reportLines);

/** Appends one list block: the all-message alone, nothing for an empty list, or the heading
    count + " files will be " + title, the entries (cut to ten in the terminal) and an empty line. */
void printListBlock (const PreflightListBlock& block, std::vector<juce::String>& terminalLines,
                     std::vector<juce::String>& reportLines);

/** "Output settings: <rate>, <depth>, <normalisation>." */
[[nodiscard]] juce::String outputSettingsLine (int targetSampleRate, int targetBitDepth, bool normaliseOn,
                                               double normaliseTargetDb);

/** The one-line duplicate, empty and clipped summary of the report tail. */
[[nodiscard]] juce::String duplicateSummaryLine (int duplicateFileCount, int emptyCount, int clippedCount,
                                                 bool skipEmptyAndDup, bool detectDupEmpty, bool detectClipped);

/** "2 duplicate files, 1 empty file and 3 clipped files": the non-zero counts, joined with ", "
    and " and " before the last. */
[[nodiscard]] juce::String countPhrase (int duplicateFileCount, int emptyCount, int clippedCount);
