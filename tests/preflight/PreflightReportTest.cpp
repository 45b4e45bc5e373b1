/*
 * Tests the wording, order and blank lines of the preflight summary. The tests fill a
 * PreflightFindings by hand, so no audio is read, and pass it with a PreflightRequest to
 * appendReportTail, which writes two versions: a terminal one with a fixed head and lists cut at
 * ten entries, and a report one with full lists. Most tests compare both versions line by line;
 * the status table looks at one terminal line only. The last tests call the smaller line builders
 * directly.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "preflight/PreflightReport.h"

#include <algorithm>
#include <string>

namespace
{
using Lines = std::vector<juce::String>;
using plexatest::concat;
using plexatest::expectLines;


// Makes numbered list lines such as "001 d1.wav" up to "012 d12.wav" for a count of 12 and the
// stem "d". The number is padded to three digits, the second one is not.
Lines entries (int count, const juce::String& stem)
{
    Lines items;
    for (int i = 1; i <= count; ++i)
        items.push_back (juce::String (i).paddedLeft ('0', 3) + " " + stem + juce::String (i) + ".wav");
    return items;
}


// The five lines that open the terminal text when the source format is preserved. The first status
// or section line therefore has index 5, which the status tests rely on. The report gets none of
// these lines.
const Lines terminalHead { "", "Output format: preserve each source format.",
                           "Rewritten FLAC files do not preserve tags or artwork.", "Preflight summary:", "" };
const juce::String defaultSettings ("Output settings: preserve sample rate, preserve bit depth, no normalisation.");
const juce::String nothingFound ("No duplicate, empty, or clipped files detected.");

// The two outputs of one call, kept together so that a test can compare them side by side.
struct Tail
{
    Lines terminal, report;
};

// Runs appendReportTail on an empty terminal list and a report that may already hold lines.
// Passing such lines in shows that the tail is added after them and does not replace them.
Tail tailFor (const PreflightRequest& request, const PreflightFindings& findings, Lines report = {})
{
    Tail tail { {}, std::move (report) };
    appendReportTail (request, findings, tail.terminal, tail.report);
    return tail;
}
} // namespace

// clang-format off
TEST (PreflightReport, TwelveDualMonoAmongThirteenCutsTheTerminalListToTen)
{
    PreflightFindings f;
    // One more than the twelve dual-mono files. With equal numbers the single "All stereo files"
    // line would replace the heading and the list, as the next test shows.
    f.supportedCount = 13;
    f.dualMono = entries (12, "d");

    const auto tail = tailFor ({}, f);
    // The terminal shows ten entries and then counts the rest, so twelve entries leave "And 2 more
    // files".
    const Lines first10 (f.dualMono.begin(), f.dualMono.begin() + 10);
    const juce::String heading ("12 files will be converted from stereo to mono (dual-mono detected):");

    expectLines (tail.terminal, concat ({ terminalHead, { heading }, first10,
                                          { "And 2 more files not shown here.", "", defaultSettings, "", nothingFound, "" } }));
    // The report has all twelve entries and therefore no line about files not shown. No status
    // line comes before the heading in either version.
    expectLines (tail.report, concat ({ { heading }, f.dualMono, { "", defaultSettings, "", nothingFound, "" } }));
}
// clang-format on

TEST (PreflightReport, AllFilesDualMonoPrintsTheAllMessageOnly)
{
    PreflightFindings f;
    // Every supported file is dual-mono here, 12 of 12, which selects the short message and drops
    // the list from the report too.
    f.supportedCount = 12;
    f.dualMono = entries (12, "d");

    const auto tail = tailFor ({}, f);
    const juce::String all ("All stereo files will be converted to mono (dual-mono detected).");
    expectLines (tail.terminal, concat ({ terminalHead, { all, "", defaultSettings, "", nothingFound, "" } }));
    expectLines (tail.report, { all, "", defaultSettings, "", nothingFound, "" });
}

TEST (PreflightReport, OneMultiChannelFileAmongMonoFiles)
{
    PreflightFindings f;
    f.supportedCount = 2;
    f.multiChannel = { "003 surround.wav" };

    const auto tail = tailFor ({}, f);
    // The multi-channel heading follows the status line without a blank between them. It says "1
    // files" because this heading does not change for a single file.
    const Lines body { "All files already match the target channel format.",
                       "1 files will be skipped because they are multi-channel files:", "003 surround.wav", "",
                       defaultSettings, "", nothingFound, "" };
    expectLines (tail.terminal, concat ({ terminalHead, body }));
    expectLines (tail.report, body);
}

TEST (PreflightReport, BlockedRunKeepsMultiChannelSettingsWarningsAndFullListsButNoConversions)
{
    PreflightRequest request;
    // The request asks for a new rate, a new depth and normalising, so the settings line has real
    // values to print even though the run is blocked.
    request.preserveOriginalFormat = 0;
    request.targetSampleRate = 48000;
    request.targetBitDepth = 24;
    request.normaliseOn = 1;
    request.normaliseTargetDb = -1.0;

    PreflightFindings f;
    f.startBlocked = true;
    f.convertsToWav = true;
    f.supportedCount = 5;
    f.multiChannel = { "004 six.wav" };
    // This pair line and the three conversion lists after it are filled on purpose and appear in
    // neither expected text: a blocked run converts nothing, so it must not announce conversions.
    f.pairLines = { "001 a L.wav + a R.wav -> a_ST.wav" };
    f.silentSide = { "007 left.wav -> mono from LEFT" };
    f.dualMono = { "002 big.wav" };
    f.pannedMono = { "008 pan.wav -> _MONO_panL25" };
    f.largeFiles = { "002 big.wav (600MB)" };
    f.emptyFiles = { "005 quiet.wav" };
    f.clippedFiles = { "006 hot.wav" };
    f.pairWarnings = { "L/R pair skipped, ambiguous duplicate side: Tom L.wav + Tom R.wav" };
    // Added with the highest key first, while the report must list groups by ascending key. The
    // files inside a group keep the order given here, z.wav before y.wav.
    f.duplicateGroups["ffff000000000000"] = { "z.wav", "y.wav" };
    // A group with one file has no copy. It must add nothing to the count and must not be printed.
    f.duplicateGroups["0000000000000001"] = { "single.wav" };
    f.duplicateGroups["00000000000000aa"] = { "b.wav", "c.wav", "d.wav" };

    const auto tail = tailFor (request, f);
    // The part both versions have in common. The duplicate count leaves out one file per group: 2
    // - 1, 1 - 1 and 3 - 1 make 3.
    const Lines shared { "START blocked. No files will be processed. Resolve the file or output-setting errors above.",
                         "1 files will be skipped because they are multi-channel files:", "004 six.wav", "",
                         "Output settings: 48000 Hz, 24-bit, normalised to -1.0 dBFS peak.", "",
                         "Large file warning:",
                         "1 files are over 512MB:",
                         "002 big.wav (600MB)", "",
                         "Found 3 duplicate files, 1 empty file and 1 clipped file.", "" };

    // The head is written out here because this request turns format preservation off, which
    // changes its second line.
    expectLines (tail.terminal, concat ({ { "", "Output format: WAV for all files.",
                                            "Rewritten FLAC files do not preserve tags or artwork.", "Preflight summary:", "" },
                                          shared }));
    // The full duplicate, empty, clipped and pair-warning lists go to the report only; the
    // terminal ends with the count line.
    expectLines (tail.report, concat ({ shared,
                                        { "Duplicate groups (full list):",
                                          "-- duplicate group --", "b.wav", "c.wav", "d.wav",
                                          "-- duplicate group --", "z.wav", "y.wav", "",
                                          "Empty files (peak <= -90.0 dBFS):", "005 quiet.wav", "",
                                          "Clipped files (peak > -0.1 dBFS):", "006 hot.wav", "",
                                          "L/R mono pair warnings:",
                                          "L/R pair skipped, ambiguous duplicate side: Tom L.wav + Tom R.wav", "" } }));
}

// clang-format off
TEST (PreflightReport, ElevenPairsShowTenInTheTerminalAndAllInTheReport)
{
    PreflightFindings f;
    // Two files per pair, so eleven pairs account for all 22 supported files. The leading numbers
    // are 2 * i + 1, running 001, 003 and so on up to 021.
    f.supportedCount = 22;
    for (int i = 0; i < 11; ++i)
        f.pairLines.push_back (juce::String (2 * i + 1).paddedLeft ('0', 3) + " p" + juce::String (i) + " L.wav + p"
                               + juce::String (i) + " R.wav -> p" + juce::String (i) + "_ST.wav");

    // The report already holds the per-file lines; the heading follows them directly.
    const auto tail = tailFor ({}, f, { "p0 L.wav -> .wav (original bit depth)" });
    const juce::String heading ("11 mono L/R pairs will be joined into stereo:");
    const Lines first10 (f.pairLines.begin(), f.pairLines.begin() + 10);

    expectLines (tail.terminal, concat ({ terminalHead, { heading }, first10,
                                          { "And 1 more pairs not shown here.", "", defaultSettings, "", nothingFound, "" } }));
    // All eleven pairs are listed, directly after the line that was already in the report.
    expectLines (tail.report, concat ({ { "p0 L.wav -> .wav (original bit depth)", heading }, f.pairLines,
                                        { "", defaultSettings, "", nothingFound, "" } }));
}
// clang-format on

TEST (PreflightReport, EverySectionGetsABlankLineBeforeIt)
{
    PreflightFindings f;
    f.supportedCount = 1;
    // The status line follows the per-file line directly. The blank lines come after the status,
    // the settings line and the duplicate summary.
    const auto tail = tailFor ({}, f, { "a.wav -> .wav (original bit depth)" });
    expectLines (tail.report, { "a.wav -> .wav (original bit depth)",
                                "No changes needed. All files will be copied to the output folders as-is.", "",
                                defaultSettings, "", nothingFound, "" });
}

//==============================================================================
struct StatusCase
{
    const char* name;
    // Changes a fresh request and fresh findings that already count three supported files. A case
    // may overwrite that count, as NormaliseWithoutSupportedFiles does with 0.
    std::function<void (PreflightRequest&, PreflightFindings&)> setUp;
    const char* expected; // the line after the terminal's "Preflight summary:" and ""
};

// gtest would otherwise print a case's raw bytes, padding and all.
static void PrintTo (const StatusCase& c, std::ostream* os)
{
    *os << c.name;
}

class PreflightReportStatus : public ::testing::TestWithParam<StatusCase>
{};

TEST_P (PreflightReportStatus, PicksTheFirstStatusThatApplies)
{
    // Both objects are built anew for each case, so no setting carries over from one row to
    // another.
    PreflightRequest request;
    PreflightFindings f;
    f.supportedCount = 3;
    GetParam().setUp (request, f);

    const auto tail = tailFor (request, f);
    // Stops before the index below would run past the end of a text that is too short.
    ASSERT_GT (tail.terminal.size(), 5u);
    EXPECT_EQ (tail.terminal[5].toStdString(), std::string (GetParam().expected));
}

// Expected when nothing about the files will change. Findings that have no effect on the run, such
// as duplicates that are kept, also lead here.
const char* const noChanges = "No changes needed. All files will be copied to the output folders as-is.";
// Expected when the channel layout stays but something else matters, for example resampling, a new
// bit depth, normalising, skipped files or detected clipping.
const char* const channelsMatch = "All files already match the target channel format.";

// Several rows come in pairs that differ in one setting. Duplicates change the status only when
// skipEmptyAndDup is on, and clipped files only while detectClipped is on. BlockedBeatsWav sets
// two conditions at once to fix which one wins. The panned and silent-side rows expect a section
// heading, because those conversions print no status and the heading moves up into its place.
INSTANTIATE_TEST_SUITE_P (
    Cases, PreflightReportStatus,
    ::testing::Values (
        StatusCase { "NothingToDo", [] (auto&, auto&) {}, noChanges },
        StatusCase { "BlockedBeatsWav", [] (auto&, auto& f) { f.startBlocked = true; f.convertsToWav = true; },
                     "START blocked. No files will be processed. Resolve the file or output-setting errors above." },
        StatusCase { "WavConversionAlone", [] (auto& r, auto& f) { r.preserveOriginalFormat = 0; f.convertsToWav = true; },
                     "Eligible AIFF and FLAC files will be converted to WAV." },
        StatusCase { "NormaliseOnlyIsAChange", [] (auto& r, auto&) { r.normaliseOn = 1; }, channelsMatch },
        StatusCase { "NormaliseWithoutSupportedFiles", [] (auto& r, auto& f) { r.normaliseOn = 1; f.supportedCount = 0; },
                     noChanges },
        StatusCase { "Resample", [] (auto& r, auto& f) { r.targetSampleRate = 48000; f.resample = { "001 a.wav" }; },
                     channelsMatch },
        StatusCase { "BitDepth", [] (auto& r, auto& f) { r.targetBitDepth = 16; f.bitDepth = { "001 a.wav" }; },
                     channelsMatch },
        StatusCase { "DuplicatesSkipped",
                     [] (auto& r, auto& f) { r.skipEmptyAndDup = true; f.duplicateGroups["1"] = { "a.wav", "b.wav" }; },
                     channelsMatch },
        StatusCase { "DuplicatesKept", [] (auto&, auto& f) { f.duplicateGroups["1"] = { "a.wav", "b.wav" }; }, noChanges },
        StatusCase { "EmptySkipped", [] (auto& r, auto& f) { r.skipEmptyAndDup = true; f.emptyFiles = { "001 a.wav" }; },
                     channelsMatch },
        StatusCase { "Clipped", [] (auto&, auto& f) { f.clippedFiles = { "001 a.wav" }; }, channelsMatch },
        StatusCase { "ClippedUndetected", [] (auto& r, auto& f) { r.detectClipped = false; f.clippedFiles = { "001 a.wav" }; },
                     noChanges },
        StatusCase { "PanSideHasNoStatus", [] (auto&, auto& f) { f.pannedMono = { "001 a.wav -> _MONO_panR10" }; },
                     "1 files will be converted from stereo to mono (panned mono detected):" },
        StatusCase { "SilentSideHasNoStatus", [] (auto&, auto& f) { f.silentSide = { "001 a.wav -> mono from RIGHT" }; },
                     "1 files will be converted from stereo to mono (silent side stripped):" },
        // A file that could not be read is not among "all files" that will be copied or match.
        StatusCase { "UnreadableNothingToDo", [] (auto&, auto& f) { f.unreadable = { "002 b.wav" }; },
                     "No changes needed for the files that could be read; they will be copied to the output folders as-is." },
        StatusCase { "UnreadableChannelsMatch", [] (auto& r, auto& f) { r.normaliseOn = 1; f.unreadable = { "002 b.wav" }; },
                     "All files that could be read already match the target channel format." }),
    [] (const ::testing::TestParamInfo<StatusCase>& caseInfo) { return std::string (caseInfo.param.name); });

TEST (PreflightReport, UnreadableFilesAreListedAfterTheStatus)
{
    PreflightFindings f;
    // One more than the eleven unreadable files, so one file could still be read.
    f.supportedCount = 12;
    for (int i = 1; i <= 11; ++i)
        f.unreadable.push_back (juce::String (i).paddedLeft ('0', 3) + " x.wav");

    const auto tail = tailFor ({}, f);
    ASSERT_GT (tail.terminal.size(), 20u);
    // Index 5 holds the status, so this heading is at 6, the ten entries shown are at 7 to 16, and
    // the count of the rest is at 17.
    EXPECT_EQ (tail.terminal[6], "11 files could not be read in full and may fail in the run:");
    EXPECT_EQ (tail.terminal[16], "010 x.wav");
    EXPECT_EQ (tail.terminal[17], "And 1 more files not shown here.");
    EXPECT_EQ (tail.terminal[18], "");
    // The eleventh entry is cut from the terminal but must still be in the report.
    EXPECT_NE (std::find (tail.report.begin(), tail.report.end(), "011 x.wav"), tail.report.end());
}

//==============================================================================
TEST (PreflightReport, ListBlockWithTenItemsAndExtraBlankLines)
{
    PreflightListBlock block;
    // Only the end of the heading. The count and the words "files will be" are put in front of it.
    block.title = "listed:";
    block.items = entries (10, "x");
    // These blank lines go between the heading and the first item, in addition to the one that
    // closes the block.
    block.extraBlankLines = 2;

    Lines terminal, report;
    printListBlock (block, terminal, report);
    // Exactly ten items still fit, so no line about further files appears and the terminal and the
    // report are the same.
    const auto expected = concat ({ { "10 files will be listed:", "", "" }, block.items, { "" } });
    expectLines (terminal, expected);
    expectLines (report, expected);

    Lines t2, r2;
    // A block without items prints nothing at all, neither a heading nor a blank line.
    printListBlock (PreflightListBlock {}, t2, r2);
    EXPECT_TRUE (t2.empty() && r2.empty());
}

TEST (PreflightReport, OutputSettingsLine)
{
    // A rate and a depth of 0 mean that the source values are kept. The -3.0 target must not show
    // up while normalising is off.
    EXPECT_EQ (outputSettingsLine (0, 0, false, -3.0), defaultSettings);
    EXPECT_EQ (outputSettingsLine (48000, 16, true, -3.0), "Output settings: 48000 Hz, 16-bit, normalised to -3.0 dBFS peak.");
    EXPECT_EQ (outputSettingsLine (44100, 32, false, 0.0), "Output settings: 44100 Hz, 32-bit float, no normalisation.");
    // A negative rate and a depth of 20 are treated like 0: both print as preserved, not as a
    // number.
    EXPECT_EQ (outputSettingsLine (-1, 20, true, -1.5),
               "Output settings: preserve sample rate, preserve bit depth, normalised to -1.5 dBFS peak.");
    EXPECT_EQ (outputSettingsLine (96000, 24, true, 0.0), "Output settings: 96000 Hz, 24-bit, normalised to 0.0 dBFS peak.");
}

TEST (PreflightReport, CountPhraseJoinsWithCommasAndAnd)
{
    // Counts of zero are left out, so three zeros give an empty string. The word "file" is chosen
    // for each count on its own, as the mixed cases show.
    EXPECT_EQ (countPhrase (0, 0, 0), "");
    EXPECT_EQ (countPhrase (1, 0, 0), "1 duplicate file");
    EXPECT_EQ (countPhrase (0, 2, 0), "2 empty files");
    EXPECT_EQ (countPhrase (0, 0, 1), "1 clipped file");
    EXPECT_EQ (countPhrase (2, 1, 0), "2 duplicate files and 1 empty file");
    EXPECT_EQ (countPhrase (0, 1, 3), "1 empty file and 3 clipped files");
    EXPECT_EQ (countPhrase (1, 1, 1), "1 duplicate file, 1 empty file and 1 clipped file");
}

TEST (PreflightReport, DuplicateSummaryLineCases)
{
    struct Case
    {
        int d, e, c;
        // Whether skipping is on, and whether the duplicate/empty check and the clipping check
        // ran.
        bool skip, dupOn, clipOn;
        const char* expected;
    };
    // The numbers are duplicate, empty and clipped files. A check that is off hides its counts:
    // with 3, 1 and 4 and the duplicate check off, only the 4 clipped files are named. With
    // skipping on, the ending depends on what was found: duplicates alone keep the first copy,
    // empty files alone are skipped, and both together share one sentence.
    const Case cases[] = {
        { 0, 0, 0, false, true, true, "No duplicate, empty, or clipped files detected." },
        { 1, 0, 0, false, true, true, "Found 1 duplicate file. No empty or clipped files detected." },
        { 2, 0, 0, true, true, true, "Found 2 duplicate files; only the first copy will be kept. No empty or clipped files detected." },
        { 2, 1, 0, true, true, true, "Found 2 duplicate files and 1 empty file. Duplicates/empty files will be skipped." },
        { 2, 1, 0, false, true, true, "Found 2 duplicate files and 1 empty file." },
        { 0, 0, 3, false, true, true, "No duplicate files detected. Found 3 clipped files." },
        { 0, 0, 1, true, true, true, "No duplicate files detected. Found 1 clipped file." },
        { 0, 2, 1, true, true, true, "No duplicate files detected. Found 2 empty files and 1 clipped file. Empty files will be skipped." },
        { 3, 0, 1, true, true, true, "Found 3 duplicate files and 1 clipped file. Only the first copy will be kept." },
        { 0, 0, 0, true, true, false, "No duplicate or empty files detected. Clipped-file detection disabled." },
        { 0, 0, 5, false, true, false, "No duplicate or empty files detected. Clipped-file detection disabled." },
        { 1, 1, 4, true, true, false, "Found 1 duplicate file and 1 empty file. Duplicates/empty files will be skipped. Clipped-file detection disabled." },
        { 0, 1, 0, true, true, false, "Found 1 empty file. Empty files will be skipped. Clipped-file detection disabled." },
        { 2, 2, 2, true, false, false, "Duplicate/empty and clipped-file detection disabled." },
        { 0, 0, 1, false, false, true, "Duplicate/empty detection disabled. Found 1 clipped file." },
        { 3, 1, 4, true, false, true, "Duplicate/empty detection disabled. Found 4 clipped files." },
        { 0, 0, 0, false, false, true, "Duplicate/empty detection disabled. No clipped files detected." },
    };

    for (const auto& c : cases)
    {
        // Names the failing row by its inputs, since all rows run through the same check. The
        // flags print as 0 or 1.
        SCOPED_TRACE (juce::String::formatted ("D=%d E=%d C=%d skip=%d dup=%d clip=%d", c.d, c.e, c.c, c.skip, c.dupOn, c.clipOn)
                          .toStdString());
        EXPECT_EQ (duplicateSummaryLine (c.d, c.e, c.c, c.skip, c.dupOn, c.clipOn).toStdString(), std::string (c.expected));
    }
}
