/*
 * Checks the preflight scan against real audio files written to a temporary folder, comparing the
 * text it produces line by line. The tests begin with file discovery, go on to whole scans through
 * runPreflight, and end with PreflightRun driven through its callbacks, so that cancelling, the
 * clock and a memory failure can be staged. Short generated tones steer the scan: amplitude,
 * channel relation and file name decide which list a file lands in. Expected lines are put
 * together from the folder at run time, because its path differs between runs. Positions in those
 * lines follow the sorted file list, so a change in sorting moves numbers in several tests.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "common/Portable.h"
#include "engine/AudioInput.h"
#include "preflight/DisplayText.h"
#include "preflight/Preflight.h"

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include <unistd.h>

using plexatest::makeBuffer;
using plexatest::sine;
using plexatest::writeAudioFile;

namespace
{
using Lines = std::vector<juce::String>;
using plexatest::concat;
using plexatest::expectLines;

// With frames below this makes each generated file one second long, short enough to hash and
// measure quickly.
constexpr double rate = 16000.0;
constexpr int frames = 16000;

// Ends each line with its own newline, the last one included, which is the form the live text
// callback delivers. A list ending in an empty string therefore ends in a blank line.
juce::String joined (const Lines& lines)
{
    juce::String text;
    for (const auto& l : lines)
        text << l << "\n";
    return text;
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper but not the
// calling test, which carries on with the failure recorded.
void writeMono (const juce::File& f, double amplitude, double hz, int bits = 16)
{
    f.getParentDirectory().createDirectory();
    ASSERT_TRUE (writeAudioFile (f, makeBuffer (1, frames, [=] (int, int i) { return sine (i, rate, hz, amplitude); }), rate, bits));
}

// The generator receives channel and frame index, so a test can relate the two channels: ignoring
// the channel gives identical sides, returning zero for one gives a silent side.
void writeStereo (const juce::File& f, const std::function<float (int, int)>& generator)
{
    f.getParentDirectory().createDirectory();
    ASSERT_TRUE (writeAudioFile (f, makeBuffer (2, frames, generator), rate, 16));
}


// Shared by the tests that scan on their own thread. The count check keeps later calls from
// registering the basic formats a second time in the static manager.
juce::AudioFormatManager& formats()
{
    static juce::AudioFormatManager manager;
    if (manager.getNumKnownFormats() == 0)
        manager.registerBasicFormats();
    return manager;
}

// Sets nothing but the folder, so a test depends on the request's defaults except for the fields
// it changes itself.
PreflightRequest requestFor (const juce::File& folder)
{
    PreflightRequest request;
    request.targetFolder = folder.getFullPathName();
    return request;
}

// Keeps the order of the input, so comparing the result checks sorting as well as membership.
// Separators become '/' so that one set of expectations serves Windows too.
Lines relativePaths (const std::vector<juce::File>& files, const juce::File& root)
{
    Lines out;
    for (const auto& f : files)
        out.push_back (f.getRelativePathFrom (root).replaceCharacter (juce::File::getSeparatorChar(), '/'));
    return out;
}

juce::String sizeOf (const juce::File& f) { return formatSizeMB (f.getSize()); }

/** Runs a body on a juce thread, so its exit flag can be raised like the controller does. */
class BodyThread final : public juce::Thread
{
public:
    explicit BodyThread (std::function<void()> bodyToRun) : juce::Thread ("PreflightTestThread"), body (std::move (bodyToRun)) {}
    // Raises the exit flag and waits without a time limit. The wait has to happen here, before the
    // body member is destroyed, and it also protects the test's locals that the body captured by
    // reference.
    ~BodyThread() override { stopThread (-1); }
    void run() override { body(); }

private:
    std::function<void()> body;
};

class PreflightTest : public plexatest::TempFolderTest
{};
} // namespace

//==============================================================================
TEST_F (PreflightTest, DiscoveryTakesSupportedExtensionsSkipsPlxFoldersAndSortsIgnoringCase)
{
    // The names probe the edges of the rules: a second extension after .wav, no extension at all,
    // a folder that itself ends in .wav, and three folders starting with "plx" in different forms,
    // all three of which the scan must leave out.
    for (const auto* name : { "b.Wave", "A.WAV", "c.AIF", "d.aiff", "e.flac", ".hidden.wav", "d.wav.bak", "e", "notes.txt",
                              "y.wav/x", "sub/c.wav", "deep/er/s.FLAC", "plx/p.wav", "PLX_3/q.wav", "plxtra/r.wav" })
    {
        file (name).getParentDirectory().createDirectory();
        // The content is not audio, which shows that discovery goes by name and leaves opening the
        // file to a later step.
        ASSERT_TRUE (file (name).replaceWithText ("x"));
    }

    // Only the top level is expected here. A leading dot does not exclude a file, and the
    // extension may be in any mix of cases.
    const Lines top { ".hidden.wav", "A.WAV", "b.Wave", "c.AIF", "d.aiff", "e.flac" };
    expectLines (relativePaths (collectAudioFiles (folder, false), folder), top);

    // The list is sorted as a whole by relative path, not folder by folder: "deep/er/s.FLAC" falls
    // between "d.aiff" and "e.flac".
    expectLines (relativePaths (collectAudioFiles (folder, true), folder),
                 { ".hidden.wav", "A.WAV", "b.Wave", "c.AIF", "d.aiff", "deep/er/s.FLAC", "e.flac", "sub/c.wav" });

    // A missing folder, a file given as the root and a stop request that is already raised each
    // give an empty list, not an error.
    EXPECT_TRUE (collectAudioFiles (folder.getChildFile ("missing"), true).empty());
    EXPECT_TRUE (collectAudioFiles (file ("A.WAV"), true).empty());
    EXPECT_TRUE (collectAudioFiles (folder, true, [] { return true; }).empty());

    // Judged from the path alone, as none of these files exist. The extension must belong to the
    // last path part, so "/x.wav/tone" does not count.
    EXPECT_TRUE (isSupportedAudioFile (juce::File ("/x/tone.WaVe")));
    EXPECT_FALSE (isSupportedAudioFile (juce::File ("/x.wav/tone")));
    EXPECT_FALSE (isSupportedAudioFile (juce::File ("/x/tone.mp3")));
}

TEST_F (PreflightTest, DiscoveryDoesNotFollowLinksBackIntoSearchedFolders)
{
    ASSERT_TRUE (file ("a/one.wav").create().wasOk());
    ASSERT_TRUE (file ("b/two.wav").create().wasOk());

    // The links go before the fixture's clean-up, which would follow them round the cycle.
    struct RemoveLinks
    {
        std::vector<juce::File> links;
        // Also runs when a failed assertion or the skip leaves the test early, which is why the
        // guard is set up before the first link is made.
        ~RemoveLinks()
        {
            for (auto& l : links)
                (void) l.deleteFile();
        }
    } removeLinks { { file ("a/up"), file ("a/toB"), file ("b/toA") } };

    // On other platforms a failure here is not skipped but falls through to the next assertion,
    // which then fails because the link is absent.
    if (! folder.createSymbolicLink (file ("a/up"), false) && plexatest::onWindows)
        GTEST_SKIP() << "creating symbolic links needs a privilege on Windows that this account lacks";
    ASSERT_TRUE (file ("a/up").isSymbolicLink());                        // a/up -> the target itself
    ASSERT_TRUE (file ("b").createSymbolicLink (file ("a/toB"), false)); // a/toB -> b
    ASSERT_TRUE (file ("a").createSymbolicLink (file ("b/toA"), false)); // b/toA -> a, a cycle through two links

    // Every real folder is searched once, on its own path rather than through a link.
    expectLines (relativePaths (collectAudioFiles (folder, true), folder), { "a/one.wav", "b/two.wav" });
}

//==============================================================================
TEST_F (PreflightTest, MixedFolderGivesEveryListInTerminalAndReport)
{
    // Full scale on purpose: if files of a joined pair were measured, this one would raise the
    // clipped count above the one expected for "hot.wav".
    writeMono (file ("Drums/Kick L.wav"), 1.0, 1000.0);
    ASSERT_TRUE (file ("Drums/Kick L.wav").copyFileTo (file ("Drums/Kick R.wav"))); // identical and loud, never hashed or measured
    // Both channels carry the same tone, so this is dual mono. Its copy below forms a group of
    // two, which the summary counts as one duplicate, since one of the two is the original.
    writeStereo (file ("dual.wav"), [] (int, int i) { return sine (i, rate, 440.0, 0.5); });
    ASSERT_TRUE (file ("dual.wav").copyFileTo (file ("dual copy.wav")));
    writeMono (file ("hot.wav"), 1.0, 300.0);
    // The right channel is all zeros, so with stripping switched on the left side is kept.
    writeStereo (file ("left only.wav"), [] (int c, int i) { return c == 0 ? sine (i, rate, 440.0, 0.5) : 0.0f; });
    writeMono (file ("mono.aiff"), 0.5, 220.0);
    // The same tone at 0.8 and 0.4 differs by 20 * log10 (2), about 6 dB, which lies within the 12
    // dB allowed below. With a limit under 6 dB this file would leave the panned list.
    writeStereo (file ("panned.wav"), [] (int c, int i) { return sine (i, rate, 500.0, c == 0 ? 0.8 : 0.4); });
    // An amplitude of 1.0e-5 is -100 dBFS, below the -90 dBFS limit for empty files. It needs 24
    // bits: at 16 bits the peak would be about 0.33 of a step and round to zero, while here it
    // spans about 84 steps, so the file counts as empty without being digital silence.
    writeMono (file ("quiet.wav"), 1.0e-5, 200.0, 24);
    ASSERT_TRUE (writeAudioFile (file ("six.wav"), makeBuffer (6, frames, [] (int c, int i) { return sine (i, rate, 100.0 * (c + 1), 0.3); }),
                                 rate, 16));
    // One name ends in a bare R and the other in _L. The two must not be joined, and the report
    // has to say why.
    writeMono (file ("SnareR.wav"), 0.4, 700.0);
    writeMono (file ("Snare_L.wav"), 0.4, 800.0);
    // Different tones left and right keep this file truly stereo, so it appears in none of the
    // conversion lists.
    writeStereo (file ("stereo.flac"), [] (int c, int i) { return sine (i, rate, c == 0 ? 440.0 : 660.0, 0.5); });

    auto request = requestFor (folder);
    request.joinLRMonoPairs = true;
    request.stripSilentStereoSide = true;
    request.pannedMonoMaxDiffDb = 12.0;

    std::vector<std::pair<int, int>> progress;
    juce::String lastLiveText;
    const auto result = runPreflight (
        request, formats(), [&] (int i, int n) { progress.emplace_back (i, n); },
        [&] (const juce::String& t) { lastLiveText = t; });
    ASSERT_TRUE (result.has_value());

    // Comparison ignores case by upper-casing: "SnareR" precedes "Snare_L" because 'R' sorts
    // before '_', whereas 'r' would sort after it. A space sorts before a dot, so "dual copy.wav"
    // precedes "dual.wav".
    const Lines names { "Drums/Kick L.wav", "Drums/Kick R.wav", "dual copy.wav", "dual.wav", "hot.wav", "left only.wav", "mono.aiff",
                        "panned.wav", "quiet.wav", "six.wav", "SnareR.wav", "Snare_L.wav", "stereo.flac" };
    const char* kinds[] = { "mono", "mono", "stereo", "stereo", "mono", "stereo", "mono", "stereo", "mono", "multi", "mono", "mono", "stereo" };
    ASSERT_EQ (result->files.size(), names.size());

    Lines fileLines, reportFileLines;
    // Index i becomes position i + 1 in both the terminal line and the progress call, so the first
    // file is reported as 1 of 13.
    for (size_t i = 0; i < names.size(); ++i)
    {
        EXPECT_EQ (result->files[i], file (names[i]));
        fileLines.push_back (positionText (static_cast<int> (i) + 1) + " " + names[i] + " (" + kinds[i] + ", size " + sizeOf (file (names[i])) + ")");
        reportFileLines.push_back (names[i] + " -> " + file (names[i]).getFileExtension() + " (original bit depth)");
        EXPECT_EQ (progress[i], std::make_pair (static_cast<int> (i) + 1, 13));
    }

    // Both outputs share this part. Its numbers are positions in the full list, not counts within
    // a section: "010 six.wav" is the tenth of the 13 files.
    const Lines tail { "1 files will be skipped because they are multi-channel files:", "010 six.wav", "",
                       "1 mono L/R pairs will be joined into stereo:", "001 Drums/Kick L.wav + Drums/Kick R.wav -> Kick_ST.wav", "",
                       "1 files will be converted from stereo to mono (silent side stripped):", "006 left only.wav -> mono from LEFT", "",
                       "2 files will be converted from stereo to mono (dual-mono detected):", "003 dual copy.wav", "004 dual.wav", "",
                       "1 files will be converted from stereo to mono (panned mono detected):", "008 panned.wav -> _MONO_panL25", "",
                       "Output settings: preserve sample rate, preserve bit depth, no normalisation.", "",
                       "Found 1 duplicate file, 1 empty file and 1 clipped file.", "" };

    expectLines (result->terminalLines,
                 concat ({ { "Target folder path:", folder.getFullPathName(), "", "Found 13 audio files in " + folder.getFileName() + ":", "" },
                           fileLines,
                           { "", "Output format: preserve each source format.", "Rewritten FLAC files do not preserve tags or artwork.",
                             "Preflight summary:", "" },
                           tail }));
    // The report spells out what the terminal merely counts: the duplicate group, the empty and
    // clipped files, and the reason a pair was skipped.
    expectLines (result->reportLines,
                 concat ({ { "Preflight summary", "Folder: " + folder.getFullPathName(), "Supported audio files found: 13", "" },
                           reportFileLines,
                           tail,
                           { "Duplicate groups (full list):", "-- duplicate group --", "dual copy.wav", "dual.wav", "",
                             "Empty files (peak <= -90.0 dBFS):", "009 quiet.wav", "",
                             "Clipped files (peak > -0.1 dBFS):", "005 hot.wav", "",
                             "L/R mono pair warnings:",
                             "L/R pair skipped, bare L/R suffix must be used on both sides: Snare_L.wav + SnareR.wav", "" } }));
    EXPECT_FALSE (result->startBlocked);
    // The last live push must equal the finished terminal text, so a viewer is not left with a
    // throttled, older state.
    EXPECT_EQ (lastLiveText, joined (result->terminalLines));
}

TEST_F (PreflightTest, BlockedFolderShowsErrorsBeforeTheTailAndJoinsLongPairs)
{
    // A pair longer than the memory budget could once hold whole: joined a block at a time, it
    // blocks nothing.
    const auto pairFrames = static_cast<juce::int64> (memoryBudgetBytes() / 48.0) + 1000;
    ASSERT_TRUE (plexatest::writeSparseWav (file ("Pad L.wav"), 1, pairFrames));
    ASSERT_TRUE (plexatest::writeSparseWav (file ("Pad R.wav"), 1, pairFrames));
    writeStereo (file ("a.wav"), [] (int, int i) { return sine (i, rate, 440.0, 0.5); });
    // Found because of its extension, then fails to open, and that is what blocks the start.
    ASSERT_TRUE (file ("b.wav").replaceWithText ("not audio at all"));
    ASSERT_TRUE (writeAudioFile (file ("c.wav"), makeBuffer (6, 100, [] (int, int) { return 0.25f; }), rate, 16));

    auto request = requestFor (folder);
    request.includeSubfolders = false;
    request.joinLRMonoPairs = true;
    const auto result = runPreflight (request, formats());
    ASSERT_TRUE (result.has_value());

    // The dash is given as UTF-8 bytes through CharPointer_UTF8, since a plain char literal passed
    // to juce::String is expected to be ASCII. The error takes the place of the file's usual line
    // in both outputs and keeps its position number even in the report.
    const juce::String error = "002 b.wav" + juce::String (juce::CharPointer_UTF8 (" \xe2\x80\x94 ")) + "Could not open audio file.";
    // A blocked scan still lists the multi-channel skip, but not the planned conversions: "a.wav"
    // is dual mono and the Pad files form a pair, yet neither is announced.
    const Lines tail { "START blocked. No files will be processed. Resolve the file or output-setting errors above.",
                       "1 files will be skipped because they are multi-channel files:", "003 c.wav", "",
                       "Output settings: preserve sample rate, preserve bit depth, no normalisation.", "",
                       "No duplicate, empty, or clipped files detected.", "" };

    const Lines beforeTail { "Target folder path:", folder.getFullPathName(), "", "Found 5 audio files in " + folder.getFileName() + ":", "",
                             "001 a.wav (stereo, size " + sizeOf (file ("a.wav")) + ")",
                             error,
                             "003 c.wav (multi, size " + sizeOf (file ("c.wav")) + ")",
                             "004 Pad L.wav (mono, size " + sizeOf (file ("Pad L.wav")) + ")",
                             "005 Pad R.wav (mono, size " + sizeOf (file ("Pad R.wav")) + ")" };
    EXPECT_EQ (beforeTail.size(), 5u + 5u); // header, one line per file

    expectLines (result->terminalLines,
                 concat ({ beforeTail,
                           { "", "Output format: preserve each source format.", "Rewritten FLAC files do not preserve tags or artwork.",
                             "Preflight summary:", "" },
                           tail }));
    expectLines (result->reportLines,
                 concat ({ { "Preflight summary", "Folder: " + folder.getFullPathName(), "Supported audio files found: 5", "",
                             "a.wav -> .wav (original bit depth)", error, "c.wav -> .wav (original bit depth)",
                             "Pad L.wav -> .wav (original bit depth)", "Pad R.wav -> .wav (original bit depth)" },
                           tail }));
    EXPECT_TRUE (result->startBlocked);
    EXPECT_EQ (result->files.size(), 5u);
}

TEST_F (PreflightTest, EmptyFolderReportsNoFiles)
{
    // The folder holds a file, just not one with a supported extension.
    ASSERT_TRUE (file ("readme.txt").replaceWithText ("x"));
    std::vector<juce::String> pushes;
    const auto result = runPreflight (requestFor (folder), formats(), {}, [&] (const juce::String& t) { pushes.push_back (t); });
    ASSERT_TRUE (result.has_value());

    const Lines header { "Target folder path:", folder.getFullPathName(), "", "Found 0 audio files in " + folder.getFileName() + ":", "" };
    expectLines (result->terminalLines, concat ({ header, { "No supported audio files found.", "" } }));
    expectLines (result->reportLines, { "Preflight summary", "Folder: " + folder.getFullPathName(), "Supported audio files found: 0", "",
                                        "No supported audio files found.", "" });
    EXPECT_TRUE (result->files.empty());
    EXPECT_FALSE (result->startBlocked);
    // The first push carries the header alone and the second the finished text. No file is read in
    // between, so there is nothing else to show.
    ASSERT_EQ (pushes.size(), 2u); // both forced
    EXPECT_EQ (pushes[0], joined (header));
    EXPECT_EQ (pushes[1], joined (result->terminalLines));
}

TEST_F (PreflightTest, LargeFileIsListedFromExactly512MiB)
{
    // 536,870,912 bytes: a 44-byte header and the rest audio data.
    ASSERT_TRUE (plexatest::writeSparseWav (file ("big.wav"), 1, (536870912 - 44) / 2));
    // One mono 16-bit frame takes two bytes, so this file is a single frame below the limit:
    // 536,870,910 bytes against 536,870,912. It must stay out of the warning, which pins the limit
    // as inclusive.
    ASSERT_TRUE (plexatest::writeSparseWav (file ("small.wav"), 1, (536870910 - 44) / 2));
    ASSERT_EQ (file ("big.wav").getSize(), 536870912);

    auto request = requestFor (folder);
    request.detectDupEmpty = false; // nothing reads the audio, so the test stays fast
    request.detectClipped = false;
    const auto result = runPreflight (request, formats());
    ASSERT_TRUE (result.has_value());

    const Lines& t = result->terminalLines;
    // Five header lines come first, so index 5 holds the first file.
    EXPECT_EQ (t[5], "001 big.wav (mono, size 512MB)");
    const auto warning = std::find (t.begin(), t.end(), juce::String ("Large file warning:"));
    ASSERT_NE (warning, t.end());
    expectLines (Lines (warning, t.end()),
                 { "Large file warning:",
                   "1 files are over 512MB:",
                   "001 big.wav (512MB)", "", "Duplicate/empty and clipped-file detection disabled.", "" });
}

TEST_F (PreflightTest, StatusAndReportLinesFollowTheOutputSettings)
{
    writeMono (file ("tone.aiff"), 0.5, 220.0);
    writeMono (file ("x.wav"), 0.5, 330.0);

    struct Case
    {
        const char* name;
        std::function<void (PreflightRequest&)> setUp;
        const char* status;
        const char* reportDepth;
        const char* aiffOutput;
    };
    const char* const noChanges = "No changes needed. All files will be copied to the output folders as-is.";
    const char* const matches = "All files already match the target channel format.";
    // The sources are 16-bit at 16 kHz. Asking for exactly those values still counts as no change,
    // although the report then names the depth. A different rate or depth changes the status, and
    // WAV output changes both the status and the reported extension.
    const Case cases[] = {
        { "defaults", [] (auto&) {}, noChanges, "original bit depth", ".aiff" },
        { "same rate and depth", [] (auto& r) { r.targetSampleRate = 16000; r.targetBitDepth = 16; }, noChanges, "16-bit", ".aiff" },
        { "new rate", [] (auto& r) { r.targetSampleRate = 48000; }, matches, "original bit depth", ".aiff" },
        { "new depth", [] (auto& r) { r.targetBitDepth = 24; }, matches, "24-bit", ".aiff" },
        { "wav output", [] (auto& r) { r.preserveOriginalFormat = 0; }, "Eligible AIFF and FLAC files will be converted to WAV.",
          "original bit depth", ".wav" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto request = requestFor (folder);
        c.setUp (request);
        const auto result = runPreflight (request, formats());
        ASSERT_TRUE (result.has_value());
        // Guards the fixed index below. Five header lines, two file lines and five lines of output
        // notes and summary heading occupy 0 to 11, so the status is at 12. In the report, four
        // header and two file lines put it at 6.
        ASSERT_GT (result->terminalLines.size(), 12u);
        EXPECT_EQ (result->terminalLines[12], c.status);
        EXPECT_EQ (result->reportLines[4], juce::String ("tone.aiff -> ") + c.aiffOutput + " (" + c.reportDepth + ")");
        EXPECT_EQ (result->reportLines[6], c.status);
    }
}

//==============================================================================
TEST_F (PreflightTest, CancelDuringTheScanDeliversNothing)
{
    for (int i = 0; i < 4; ++i)
        writeMono (file ("f" + juce::String (i) + ".wav"), 0.5, 300.0 + i);

    std::atomic<bool> cancel { false };
    int lastProgress = 0;
    bool finished = false;

    PreflightCallbacks callbacks;
    // The stop is raised from inside the second file's progress call, so the scan has to notice it
    // before announcing the third of the four files.
    callbacks.onProgress = [&] (int i, int) { lastProgress = i; if (i == 2) cancel.exchange (true); };
    callbacks.onFinished = [&] (auto&&...) { finished = true; };
    callbacks.shouldStop = [&] { return cancel.load(); };

    PreflightRun run (requestFor (folder), formats(), std::move (callbacks));
    // A cancelled run returns false and skips onFinished, so the caller gets no partial result.
    EXPECT_FALSE (run.run());
    EXPECT_FALSE (finished);
    EXPECT_EQ (lastProgress, 2);
}

TEST_F (PreflightTest, ThreadExitEndsTheRunInTheMiddleOfALongFile)
{
    // About 1 GB of stereo audio (a hole on disk): hashing and measuring it would take seconds.
    ASSERT_TRUE (plexatest::writeSparseWav (file ("long.wav"), 2, 250'000'000));

    std::atomic<bool> examining { false }, finished { false };
    // A manager of its own, declared before the thread so that it outlives the body using it.
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();

    BodyThread thread ([&] {
        // No shouldStop is set, so the run has to notice the exit flag of the juce thread it is
        // running on.
        PreflightCallbacks callbacks;
        callbacks.onProgress = [&] (int, int) { examining = true; };
        callbacks.onFinished = [&] (auto&&...) { finished = true; };
        PreflightRun run (requestFor (folder), manager, std::move (callbacks));
        (void) run.run();
    });
    thread.startThread();

    while (! examining)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    // Gives the run time to get past the progress call and into the audio, so that the exit
    // request arrives in the middle of a file rather than between files.
    std::this_thread::sleep_for (std::chrono::milliseconds (100));

    const auto start = std::chrono::steady_clock::now();
    thread.signalThreadShouldExit();
    ASSERT_TRUE (thread.waitForThreadToExit (5000));
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();

    // The bound is far below the time needed to read the rest of the file, so it holds only if the
    // flag is polled while reading.
    EXPECT_LT (elapsedMs, 250);
    EXPECT_FALSE (finished);
}

TEST_F (PreflightTest, LiveTextIsThrottledTo125MsApartFromForcedPushes)
{
    for (int i = 0; i < 12; ++i)
        writeMono (file ("f" + juce::String (i).paddedLeft ('0', 2) + ".wav"), 0.5, 300.0 + i);

    // Each clock read advances the time by the step. At 30 ms, 125 ms have passed after five
    // reads, at 70 ms after two, and at 1 ms a push would need 125 reads.
    for (const juce::uint32 step : { 1u, 30u, 70u })
    {
        SCOPED_TRACE ("clock step " + std::to_string (step));
        juce::uint32 now = 5000;
        std::vector<std::pair<juce::uint32, juce::String>> pushes;
        PreflightResult delivered;

        PreflightCallbacks callbacks;
        callbacks.clock = [&] { return now += step; };
        // Records the time without reading the clock, since a read here would move it on and
        // distort the intervals.
        callbacks.onLiveText = [&] (const juce::String& text) { pushes.emplace_back (now, text); };
        callbacks.onFinished = [&] (std::vector<juce::File>, Lines t, Lines, bool) { delivered.terminalLines = std::move (t); };

        PreflightRun run (requestFor (folder), formats(), std::move (callbacks));
        ASSERT_TRUE (run.run());

        ASSERT_GE (pushes.size(), 2u);
        EXPECT_TRUE (pushes.front().second.startsWith ("Target folder path:\n"));
        EXPECT_FALSE (pushes.front().second.contains ("Reading"));
        EXPECT_EQ (pushes.back().second, joined (delivered.terminalLines));
        // Leaves out the last push, which is forced and may follow its predecessor sooner than the
        // interval.
        for (size_t i = 1; i + 1 < pushes.size(); ++i)
            EXPECT_GE (pushes[i].first - pushes[i - 1].first, PreflightRun::liveTextIntervalMs) << "push " << i;

        if (step == 1)
            EXPECT_EQ (pushes.size(), 2u); // the clock barely moves: only the forced pushes
        else
            EXPECT_GT (pushes.size(), 2u);
    }
}

TEST_F (PreflightTest, OutOfMemoryIsReportedAsABlockedEmptyResult)
{
    writeMono (file ("a.wav"), 0.5, 300.0);

    std::vector<juce::String> live;
    std::optional<PreflightResult> delivered;

    PreflightCallbacks callbacks;
    // Stands in for an allocation failing during the scan. The one file written above is needed
    // for this callback to be reached.
    callbacks.onProgress = [] (int, int) { throw std::bad_alloc(); };
    callbacks.onLiveText = [&] (const juce::String& t) { live.push_back (t); };
    callbacks.onFinished = [&] (std::vector<juce::File> f, Lines t, Lines r, bool b) { delivered = PreflightResult { f, t, r, b }; };

    PreflightRun run (requestFor (folder), formats(), std::move (callbacks));
    // Unlike a cancelled run this one returns true, because a result is delivered. It holds the
    // message alone, and being blocked keeps processing from starting on it.
    EXPECT_TRUE (run.run());

    const juce::String message ("Not enough memory to complete preflight safely.");
    ASSERT_FALSE (live.empty());
    EXPECT_EQ (live.back(), message);
    ASSERT_TRUE (delivered.has_value());
    EXPECT_TRUE (delivered->files.empty());
    expectLines (delivered->terminalLines, { message });
    expectLines (delivered->reportLines, { message });
    EXPECT_TRUE (delivered->startBlocked);
}
