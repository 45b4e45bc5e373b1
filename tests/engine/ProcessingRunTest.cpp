/*
 * Runs ProcessingRun over real audio files in temporary folders and checks what it decides,
 * writes, logs and reports. Requests start from baseRequest; runProcessing carries them out and
 * gathers callbacks, outcome and counters in a RunRecord for the checks. A table of file kinds
 * drives one large run per folder layout, which two parameterised suites share among their own
 * tests: one checks the totals, the other goes file by file, and each deletes its runs when it
 * ends. The remaining tests work in a fresh target folder on refusals, a taken copy destination, a
 * stop in mid-conversion, a repeated run, an empty list and an early stop.
 */
#include "common/Portable.h"
#include "common/TestSupport.h"

#include "app/ProcessingSettings.h"
#include "engine/AudioInput.h"
#include "engine/ProcessingRun.h"

#include <atomic>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include <unistd.h>

using namespace plexatest;

namespace
{
constexpr double rate = 48000.0;

/** Everything a run reported through its callbacks. */
struct RunRecord
{
    juce::StringArray logLines;
    // The position counts from 1, so the first file of the list is recorded as 1, not 0.
    std::vector<std::pair<int, juce::String>> progress; // position, file name
    int outputReadyCalls = 0;
    juce::File outputBase, logFile;
    int finishedCalls = 0;
    // Both stay at -1 until onFinished arrives, which keeps a run that never finished apart from
    // one that finished with 0 files written.
    int written = -1, total = -1;
    RunEnding ending;
    std::vector<std::pair<ProcessingRun::ErrorKind, juce::String>> errors;
    // Starts as Failed so that a record whose run never returned an outcome cannot pass for a
    // finished one.
    ProcessingRun::Outcome outcome = ProcessingRun::Outcome::Failed;
    ProcessingCounters counters;

    [[nodiscard]] bool hasLine (const juce::String& line) const { return logLines.contains (line); }
    [[nodiscard]] bool hasLineStartingWith (const juce::String& start) const
    {
        for (const auto& line : logLines)
            if (line.startsWith (start))
                return true;
        return false;
    }
};

// Builds callbacks that write into the given record by reference, so the record must outlive the
// run that holds them. There is no locking: when the run works on another thread, the record may
// be read only after that thread has ended.
ProcessingRun::Callbacks recordingCallbacks (RunRecord& record,
                                             std::function<void()> onOutputReadyExtra = {})
{
    ProcessingRun::Callbacks callbacks;
    callbacks.onLogLine = [&record] (const juce::String& line) { record.logLines.add (line); };
    callbacks.onProgress = [&record] (int position, int, const juce::String& name) { record.progress.emplace_back (position, name); };
    // The extra function is moved into the callback and runs after the paths are recorded. It is
    // the hook through which a test can change the source files once the output folders exist and
    // before the run goes on.
    callbacks.onOutputReady = [&record, extra = std::move (onOutputReadyExtra)] (const juce::File& base, const juce::File& log) {
        ++record.outputReadyCalls;
        record.outputBase = base;
        record.logFile = log;
        if (extra)
            extra();
    };
    callbacks.onFinished = [&record] (const juce::File& base, const juce::File& log, const RunEnding& ending) {
        ++record.finishedCalls;
        // Overwrites what onOutputReady stored, so after a finished run these are the paths
        // reported at the end.
        record.outputBase = base;
        record.logFile = log;
        record.written = ending.written;
        record.total = ending.total;
        record.ending = ending;
    };
    callbacks.onError = [&record] (ProcessingRun::ErrorKind kind, const juce::String& text) { record.errors.emplace_back (kind, text); };
    return callbacks;
}

/** A run that finds the destination of every copy taken by another program just before it copies. */
class TakenDestinationRun final : public ProcessingRun
{
public:
    using ProcessingRun::ProcessingRun;

protected:
    // Creates the parent folder first, because the destination's folder may not exist yet and the
    // foreign file could then not be written. The real copy then meets an existing file, and the
    // tests expect it to fail and leave that file's text alone.
    CopyOutcome copyOutput (const juce::File& source, const juce::File& destination) override
    {
        destination.getParentDirectory().createDirectory();
        destination.replaceWithText ("someone else's file");
        return ProcessingRun::copyOutput (source, destination);
    }
};

// Carries out one request from start to end on the calling thread. RunType lets a test put in a
// subclass that overrides a step of the run; it must take the same constructor arguments as
// ProcessingRun. Without a stop flag the run gets a null pointer and cannot be stopped from here.
template <typename RunType = ProcessingRun>
RunRecord runProcessing (const ProcessingRequest& request, std::function<void()> onOutputReadyExtra = {},
                         const std::atomic<bool>* stopFlag = nullptr)
{
    RunRecord record;
    juce::AudioFormatManager formatManager;
    formatManager.registerBasicFormats();
    // The callbacks refer to the local record, which works because the run is over before the
    // record is returned.
    RunType run (request, formatManager, recordingCallbacks (record, std::move (onOutputReadyExtra)), stopFlag);
    record.outcome = run.run();
    // Read after run() has returned, so that these are the final counts and not those of a run
    // still going on.
    record.counters = run.getCounters();
    return record;
}

// The plain request that the tests build on: original format and bit depth kept, and detection of
// duplicates, empty files and clipping switched off. A mono or stereo file that needs no
// conversion is then simply copied, and each test turns on just the options it is about.
ProcessingRequest baseRequest (const juce::File& target, const std::vector<juce::File>& files)
{
    ProcessingRequest request;
    request.targetFolder = target.getFullPathName();
    for (const auto& f : files)
        request.files.add (f.getFullPathName());
    request.preserveOriginalFormat = 1;
    request.targetBitDepth = 0;
    request.detectDupEmpty = false;
    request.detectClipped = false;
    return request;
}

// The sample rate only shapes the wave; it is not stored in the buffer. A caller that writes the
// file at another rate must pass that rate here too, or the tone comes out at the wrong pitch.
juce::AudioBuffer<float> monoSine (int frames, double frequency, double amplitude, double sampleRate = rate)
{
    return makeBuffer (1, frames, [=] (int, int i) { return sine (i, sampleRate, frequency, amplitude); });
}

juce::AudioBuffer<float> stereo (int frames, const std::function<float (int, int)>& generator)
{
    return makeBuffer (2, frames, generator);
}

/** Every file below root (relative path -> bytes), except what lies in the target's output folders. */
std::map<juce::String, juce::MemoryBlock> snapshotOutsideOutputs (const juce::File& root, const juce::File& target)
{
    // Keyed by path and holding the bytes, so comparing two snapshots shows a changed file as well
    // as one that was added, removed or renamed.
    std::map<juce::String, juce::MemoryBlock> result;
    for (const auto& entry : juce::RangedDirectoryIterator (root, true, "*", juce::File::findFiles))
    {
        const auto inTarget = entry.getFile().getRelativePathFrom (target);
        // Both conditions are needed: only what lies inside the target and starts with "plx" there
        // is left out. "plx/a.wav" and "plx_2/a.wav" are skipped, while "Sub/plx/a.wav" and a file
        // beside the target are kept.
        if (entry.getFile().isAChildOf (target) && inTarget.startsWithIgnoreCase ("plx"))
            continue;
        result[entry.getFile().getRelativePathFrom (root)] = fileBytes (entry.getFile());
    }
    return result;
}

// Lists one folder level, with subfolders as well as files, so an unexpected entry of either sort
// shows up in a comparison. Sorting is case-sensitive and makes the result independent of the
// order in which the file system returns entries; expected lists must be in that same order.
juce::StringArray namesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
        names.add (entry.getFile().getFileName());
    names.sort (false);
    return names;
}

// Checks the format as read back from disk. If the file cannot be read, the ASSERT leaves only
// this helper and the calling test goes on.
void expectShape (const juce::File& file, int channels, int sampleRate, int bits, int frames)
{
    SCOPED_TRACE (file.getFullPathName().toStdString());
    juce::AudioBuffer<float> buffer;
    double readRate = 0.0;
    int readBits = 0;
    ASSERT_TRUE (readAudioFile (file, buffer, readRate, readBits));
    EXPECT_EQ (buffer.getNumChannels(), channels);
    // The reader gives the rate as a double, so it is rounded to the nearest whole number before
    // the exact comparison.
    EXPECT_EQ (static_cast<int> (std::lround (readRate)), sampleRate);
    EXPECT_EQ (readBits, bits);
    EXPECT_EQ (buffer.getNumSamples(), frames);
}

juce::AudioBuffer<float> readBack (const juce::File& file)
{
    juce::AudioBuffer<float> buffer;
    double readRate = 0.0;
    int readBits = 0;
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    // After a failed read the test is marked as failed but still gets a buffer back, which may
    // hold no audio.
    EXPECT_TRUE (readAudioFile (file, buffer, readRate, readBits)) << file.getFullPathName();
    return buffer;
}

// Returns the largest absolute difference between two runs of n samples, and 0 when n is 0. Both
// pointers must have at least n samples behind them, as nothing here checks it.
float maxDifference (const float* a, const float* b, int n)
{
    float worst = 0.0f;
    for (int i = 0; i < n; ++i)
        worst = std::max (worst, std::abs (a[i] - b[i]));
    return worst;
}
} // namespace

//==============================================================================
// One run over a folder that holds a file of every kind the run decides on. Each row of the table
// is one file, in the order of the run's list, with what the run must decide, write and log for it.
namespace
{
// One second of audio at the 48000 Hz test rate, counted in frames.
constexpr int second = 48000;

/** The output a row's file must get; an empty name: none. */
struct ExpectedOutput
{
    // An empty name is what marks a row as having no output. The tests look at it before they use
    // any other member, so the zeros below are never compared for such rows.
    const char* name = ""; // without the sequential prefix
    bool mono = false;     // written to, and logged as, mono
    int channels = 0, sampleRate = 0, bits = 0, frames = 0;
};

// One row of the table. The members after decision have defaults, so a row may stop as soon as it
// has nothing more to say; a row that needs a later member fills those before it with {}.
struct FileKind
{
    const char* row;
    const char* name;
    std::function<bool (const juce::File&)> make;
    const char* summary;  // what follows "->" in its "Processed:" line; nullptr: the file has no block
    const char* decision; // its "Decision:" line; nullptr: the summary
    ExpectedOutput output = {};
    std::vector<std::pair<int, juce::String>> block = {}; // lines of its block: (offset from "Processed:", text)
    // Called from onOutputReady, after the run has accepted its list and made its folders.
    // Damaging the file earlier would test the admission of files instead of a read that fails
    // halfway through the run.
    std::function<void (const juce::File&)> damage = {};  // made unreadable after admission, as if by another program
    // Runs after expectShape has checked the same output, and compares the audio or the bytes with
    // the source.
    std::function<void (const juce::File& output, const juce::File& source)> expectContent = {};
};

bool writeMono (const juce::File& f, int frames, double frequency, double amplitude)
{
    return writeAudioFile (f, monoSine (frames, frequency, amplitude), rate, 16);
}

bool writeStereo (const juce::File& f, int frames, const std::function<float (int, int)>& generator, int bits = 16)
{
    return writeAudioFile (f, stereo (frames, generator), rate, bits);
}

void expectSameBytes (const juce::File& output, const juce::File& source)
{
    EXPECT_EQ (fileBytes (output), fileBytes (source));
}

void expectSameFirstChannel (const juce::File& output, const juce::File& source)
{
    const auto in = readBack (source);
    const auto out = readBack (output);
    // The difference must be exactly 0: source and output are both 16-bit at the same rate, so
    // taking over one channel must not alter a sample.
    EXPECT_EQ (maxDifference (out.getReadPointer (0), in.getReadPointer (0), second), 0.0f);
}

/** The left file in the left channel, the right one (200 frames shorter) in the right, padded with silence. */
void expectJoinedWithRightFile (const juce::File& output, const juce::File& left)
{
    const auto kickL = readBack (left);
    const auto kickR = readBack (left.getSiblingFile ("Kick R.wav"));
    const auto joined = readBack (output);
    // Keeps the comparisons below from reading past the end of a joined file of the wrong shape.
    // Such a file does not go unnoticed, because expectShape checks channels and frames before
    // this is called.
    if (joined.getNumChannels() == 2 && joined.getNumSamples() == second)
    {
        EXPECT_EQ (maxDifference (joined.getReadPointer (0), kickL.getReadPointer (0), second), 0.0f);
        // Kick R.wav has 48000 - 200 = 47800 frames, so only these are compared. The last 200
        // frames of the right channel are the padding and must be exactly silent.
        EXPECT_EQ (maxDifference (joined.getReadPointer (1), kickR.getReadPointer (0), second - 200), 0.0f);
        EXPECT_EQ (joined.getMagnitude (1, second - 200, 200), 0.0f);
    }
}

// clang-format off
const std::vector<FileKind>& allKinds()
{
    // A function-local static is built on first use, so the table is ready whenever the test
    // generator asks for its size. The order of the rows matters: it is the order of the run's
    // list and gives each file its number, the right Kick file must come before the left one, and
    // the Duplicate row copies Stereo Copy.wav, which an earlier row must have written.
    static const std::vector<FileKind> kinds = {
        { "Unreadable", "Broken.wav", [] (const juce::File& f) { return writeMono (f, second, 300.0, 0.5); },
          "Read FAILED", "Error: could not create audio reader", {}, {},
          [] (const juce::File& f) { ASSERT_TRUE (f.replaceWithText ("not audio at all, just some words")); } },
        { "Damaged", "Damaged.flac",
          [] (const juce::File& f)
          {
              // The fixed seed gives the same noise in every run. Noise hardly compresses, so the
              // file is mostly audio data and its middle lies well inside it.
              juce::Random random (7);
              return writeAudioFile (f, makeBuffer (1, second, [&random] (int, int) { return (random.nextFloat() - 0.5f) * 0.8f; }), rate, 16);
          },
          "Read FAILED", "Error: could not read all audio samples", {}, {},
          [] (const juce::File& f)
          {
              auto bytes = fileBytes (f);
              auto* data = static_cast<juce::uint8*> (bytes.getData());
              // Changes 16 bytes in the middle and leaves the header alone, so the reader can
              // still be created and the failure comes while samples are read. XOR with a value
              // other than zero is certain to change each byte it touches.
              for (size_t i = bytes.getSize() / 2; i < bytes.getSize() / 2 + 16; ++i)
                  data[i] ^= 0x5a;
              ASSERT_TRUE (writeBytes (f, bytes));
          } },
        { "DualMono", "Dual.wav", [] (const juce::File& f) { return writeStereo (f, second, [] (int, int i) { return sine (i, rate, 220.0, 0.6); }); },
          "Dual mono -> Converted to mono", nullptr, { "Dual_MONO.wav", true, 1, 48000, 16, 48000 },
          {}, {}, expectSameFirstChannel },
        { "Empty", "Empty.wav", [] (const juce::File& f) { return writeStereo (f, second / 2, [] (int, int) { return 0.0f; }); },
          "Skipped (empty file, peak <= -90.0 dBFS)", nullptr },
        // The right file comes first: nothing is logged for it, the pair is joined at its left file.
        { "PairRightFirst", "Kick R.wav", [] (const juce::File& f) { return writeMono (f, second - 200, 90.0, 0.4); }, nullptr, nullptr },
        { "PairLeft", "Kick L.wav", [] (const juce::File& f) { return writeMono (f, second, 60.0, 0.7); },
          "L/R mono pair -> Joined to stereo (shorter side padded)", nullptr,
          { "Kick_ST.wav", false, 2, 48000, 16, 48000 },
          { { 1, "Path: /Project/Kick L.wav" },
            { 2, "Sample Rate: 48000 | Bit Depth: 16 | Channels: 2 | Duration: 1s" },
            { 3, "Analysis: n/a" } },
          {}, expectJoinedWithRightFile },
        { "MonoClipped", "Mono Clip.wav", [] (const juce::File& f) { return writeMono (f, second, 500.0, 1.0); },
          "Mono -> Rewritten", nullptr, { "Mono Clip.wav", true, 1, 48000, 16, 48000 } },
        { "MonoCopied", "Mono Copy.wav", [] (const juce::File& f) { return writeMono (f, second, 700.0, 0.5); },
          "Mono -> Copied", nullptr, { "Mono Copy.wav", true, 1, 48000, 16, 48000 }, {}, {}, expectSameBytes },
        { "OneSided", "OneSided.wav",
          [] (const juce::File& f) { return writeStereo (f, second, [] (int c, int i) { return c == 0 ? sine (i, rate, 330.0, 0.5) : 0.0f; }); },
          "One-sided stereo -> Converted to mono from LEFT", nullptr,
          { "OneSided_MONO.wav", true, 1, 48000, 16, 48000 } },
        { "PannedMono", "Panned.wav",
          [] (const juce::File& f) { return writeStereo (f, second, [] (int c, int i) { return sine (i, rate, 440.0, c == 0 ? 0.8 : 0.4); }); },
          "Panned mono stereo -> Converted to mono, estimated pan L25, L/R diff 6.0 dB", nullptr,
          { "Panned_MONO_panL25.wav", true, 1, 48000, 16, 48000 },
          { { 3, "Measured correlation: 1.0000 | Median Side/Mid: -9.54 dB | Active chunks: 1 | "
                 "Ignored silent chunks: 0 | Total chunks: 1" } } },
        { "Resampled", "Resample Me.wav", [] (const juce::File& f) { return writeAudioFile (f, monoSine (22050, 440.0, 0.5, 44100.0), 44100.0, 16); },
          "Mono -> Resampled/Rewritten", nullptr, { "Resample Me.wav", true, 1, 48000, 16, 24000 },
          { { 2, "Sample Rate: 44100 | Bit Depth: 16 | Channels: 1 | Duration: 0s" } } },
        { "MultiChannel", "Six.wav",
          [] (const juce::File& f) { return writeAudioFile (f, makeBuffer (6, 4800, [] (int c, int i) { return sine (i, rate, 100.0 * (c + 1), 0.3); }), rate, 16); },
          "Multi-channel (6) -> Skipped", nullptr },
        { "StereoClipped", "Stereo Clip.flac",
          [] (const juce::File& f) { return writeStereo (f, second, [] (int c, int i) { return sine (i, rate, c == 0 ? 440.0 : 550.0, 1.0); }, 24); },
          "Stereo -> Rewritten", nullptr, { "Stereo Clip.flac", false, 2, 48000, 24, 48000 } },
        { "StereoCopied", "Stereo Copy.wav",
          [] (const juce::File& f) { return writeStereo (f, second, [] (int c, int i) { return sine (i, rate, c == 0 ? 440.0 : 660.0, 0.5); }); },
          "Stereo -> Copied", nullptr, { "Stereo Copy.wav", false, 2, 48000, 16, 48000 }, {}, {}, expectSameBytes },
        { "Duplicate", "Stereo Copy again.wav", [] (const juce::File& f) { return f.getSiblingFile ("Stereo Copy.wav").copyFileTo (f); },
          "Skipped (duplicate of an already processed file)", nullptr },
    };
    return kinds;
}
// clang-format on

/** Where one layout puts and logs outputs. */
struct OutputLayout
{
    // Without the one folder, mono and stereo outputs go into two subfolders of the base. The log
    // folders repeat this as text that starts at the target folder's name, which is why
    // makeAllKindsRun has to call its target "Project".
    OutputLayout (bool sameFolder, const juce::File& base)
        : oneFolder (sameFolder),
          monoFolder (sameFolder ? base : base.getChildFile ("Mono Files")),
          stereoFolder (sameFolder ? base : base.getChildFile ("Stereo Files")),
          monoLogFolder (sameFolder ? "/Project/plx/" : "/Project/plx/Mono Files/"),
          stereoLogFolder (sameFolder ? "/Project/plx/" : "/Project/plx/Stereo Files/")
    {
    }

    /** The output's name: in the one folder, behind its sequential number. */
    [[nodiscard]] juce::String outputName (size_t index, const ExpectedOutput& output) const
    {
        // The number is the file's place in the source list, not a count of outputs, so numbers
        // are missing where a file has no output. Dual.wav at index 2 gives "003 Dual_MONO.wav",
        // and the joined pair takes the number of its left file, "006 Kick_ST.wav".
        return (oneFolder ? juce::String (index + 1).paddedLeft ('0', 3) + " " : juce::String()) + output.name;
    }

    [[nodiscard]] juce::File outputFile (size_t index, const ExpectedOutput& output) const
    {
        return (output.mono ? monoFolder : stereoFolder).getChildFile (outputName (index, output));
    }

    // The log line expected for an output. For index 2 it is "Output (Mono): /Project/plx/Mono
    // Files/Dual_MONO.wav" in the two-folder layout and "Output (Mono): /Project/plx/003
    // Dual_MONO.wav" in the one-folder layout.
    [[nodiscard]] juce::String outputLine (size_t index, const ExpectedOutput& output) const
    {
        return (output.mono ? "Output (Mono): " + monoLogFolder : "Output (Stereo): " + stereoLogFolder) + outputName (index, output);
    }

    bool oneFolder;
    juce::File monoFolder, stereoFolder;
    juce::String monoLogFolder, stereoLogFolder;
};

/** The run over the folder of all kinds, in one layout, made once per test process. */
struct AllKindsRun
{
    juce::File root, target;
    std::vector<juce::File> files; // in the order of allKinds()
    RunRecord record;
    // Set as the last step of makeAllKindsRun. An ASSERT that fails there only leaves that
    // function, so each test has to check this flag before it relies on the record.
    bool ready = false;
};

// Writes all source files first, then runs once over them with the options that the rows of the
// table need. The damage functions are called from inside the run, through the hook of
// recordingCallbacks.
void makeAllKindsRun (AllKindsRun& run, bool oneFolder) // keepSameFolder together with the sequential prefix
{
    run.root = makeUniqueTempFolder ("plexa-test-");
    ASSERT_TRUE (run.root.isDirectory());
    run.target = run.root.getChildFile ("Project");
    ASSERT_TRUE (run.target.createDirectory().wasOk());
    for (const auto& kind : allKinds())
    {
        // Pushed in table order, so files[i] belongs to allKinds()[i]. The tests and the damage
        // loop depend on these matching indexes.
        run.files.push_back (run.target.getChildFile (kind.name));
        ASSERT_TRUE (kind.make (run.files.back())) << kind.name;
    }

    auto request = baseRequest (run.target, run.files);
    // Only Resample Me.wav has another rate. Its 22050 frames at 44100 Hz last half a second,
    // which makes 24000 frames at 48000 Hz, while its log line shows the source's rate and a
    // duration of 0 whole seconds.
    request.targetSampleRate = 48000;
    request.detectDupEmpty = true;
    request.skipEmptyAndDup = true;
    // Separates the rows with full-scale sines of amplitude 1.0, which must be rewritten, from
    // those of amplitude 0.5, which are copied unchanged.
    request.detectClipped = true;
    request.joinLRMonoPairs = true;
    request.stripSilentStereoSide = true;
    // Panned.wav has amplitudes of 0.8 and 0.4, a ratio of 2 or about 6.0 dB, which is within this
    // limit. Its mid is (0.8 + 0.4) / 2 = 0.6 and its side (0.8 - 0.4) / 2 = 0.2, and a ratio of
    // one third is the -9.54 dB expected in its log block.
    request.pannedMonoMaxDiffDb = 9.0;
    // Gives the converted files their "_MONO" ending. Files that were mono from the start keep
    // their names, as the Mono Copy.wav row shows.
    request.appendMono = true;
    request.keepSameFolder = oneFolder;
    request.prefixSequential = oneFolder;

    run.record = runProcessing (request, [&run] {
        for (size_t i = 0; i < allKinds().size(); ++i)
            if (allKinds()[i].damage)
                allKinds()[i].damage (run.files[i]);
    });
    run.ready = true;
}

class AllKindsFolder
{
protected:
    // Returns the run for a layout and makes it on the first request. A run whose setup failed is
    // kept as well, with ready still false, so later tests fail at once instead of building it
    // again.
    static const AllKindsRun& runFor (bool oneFolder)
    {
        // Indexing the map adds an empty pointer for a layout not seen before. The reference keeps
        // pointing at that entry, so the assignment below stores the new run in the map.
        auto& run = runs()[oneFolder];
        if (run == nullptr)
        {
            run = std::make_unique<AllKindsRun>();
            makeAllKindsRun (*run, oneFolder);
        }
        return *run;
    }

    // Deletes the temporary folders and forgets the runs. Both suites call it when they end, so a
    // suite that starts afterwards builds its runs anew instead of looking for deleted files.
    static void removeRuns()
    {
        for (auto& [layout, run] : runs())
            if (run != nullptr && run->root.isDirectory())
                run->root.deleteRecursively();
        runs().clear();
    }

private:
    static std::map<bool, std::unique_ptr<AllKindsRun>>& runs()
    {
        static std::map<bool, std::unique_ptr<AllKindsRun>> made;
        return made;
    }
};

// Becomes part of the test names, so it has to stay within the letters, digits and underscores
// that GoogleTest accepts.
std::string layoutName (bool oneFolder)
{
    return oneFolder ? "SameFolderWithPrefix" : "MonoAndStereoFolders";
}
} // namespace

/** What the whole run did: its callbacks, the folders it made, its counters and its footer. */
class ProcessingRunAllKinds : public ::testing::TestWithParam<bool>, protected AllKindsFolder
{
protected:
    static void TearDownTestSuite() { removeRuns(); }
};

TEST_P (ProcessingRunAllKinds, EveryFileIsTakenAndWrittenAndTheRunCounted)
{
    const bool oneFolder = GetParam();
    const auto& run = runFor (oneFolder);
    ASSERT_TRUE (run.ready);
    const auto& record = run.record;
    const auto& kinds = allKinds();

    // The message is only evaluated when the check fails, so front() is never called on an empty
    // list.
    ASSERT_TRUE (record.errors.empty()) << record.errors.front().second;
    ASSERT_EQ (record.outcome, ProcessingRun::Outcome::Finished);
    const auto base = run.target.getChildFile ("plx");
    EXPECT_EQ (record.outputBase, base);
    EXPECT_EQ (record.outputReadyCalls, 1);
    EXPECT_EQ (record.finishedCalls, 1);
    // Nine of the fifteen rows name an output: two copies, three plain rewrites, three conversions
    // to mono and one joined pair.
    EXPECT_EQ (record.written, 9);
    EXPECT_EQ (record.total, static_cast<int> (run.files.size()));
    ASSERT_EQ (record.progress.size(), run.files.size());
    // Each file of the list must report progress exactly once and in order, including those that
    // are skipped, that fail, or that get no log block of their own, as with Kick R.wav.
    for (size_t i = 0; i < run.files.size(); ++i)
        EXPECT_EQ (record.progress[i], std::make_pair (static_cast<int> (i) + 1, run.files[i].getFileName()));
    EXPECT_TRUE (record.hasLine ("Target sample rate: 48000Hz"));

    // Exactly the expected outputs, and no temporary file left behind.
    const OutputLayout layout (oneFolder, base);
    if (oneFolder)
    {
        juce::StringArray expectedOutputs;
        for (size_t i = 0; i < kinds.size(); ++i)
            if (juce::String (kinds[i].output.name).isNotEmpty())
                expectedOutputs.add (layout.outputName (i, kinds[i].output));
        // The log lies in the same folder as the outputs, so it belongs to the expected names. Its
        // name is taken from the record and not assumed.
        expectedOutputs.add (record.logFile.getFileName());
        expectedOutputs.sort (false);
        EXPECT_EQ (namesIn (base), expectedOutputs);
    }
    else
    {
        juce::StringArray monoNames, stereoNames;
        for (const auto& kind : kinds)
            if (juce::String (kind.output.name).isNotEmpty())
                (kind.output.mono ? monoNames : stereoNames).add (kind.output.name);
        monoNames.sort (false);
        stereoNames.sort (false);
        EXPECT_EQ (namesIn (layout.monoFolder), monoNames);
        EXPECT_EQ (namesIn (layout.stereoFolder), stereoNames);
        juce::StringArray baseNames { "Mono Files", "Stereo Files" };
        // This list is not sorted afterwards, so the log's name also has to come after "Stereo
        // Files" in the case-sensitive order of namesIn.
        baseNames.add (record.logFile.getFileName());
        EXPECT_EQ (namesIn (base), baseNames);
    }

    // The footer, and counters that add up.
    const auto& c = record.counters;
    EXPECT_EQ (c.written, c.rewritten + c.monoCopied + c.stereoCopied);
    // The 3 stands for the files rewritten without a change of channels: Mono Clip.wav, Resample
    // Me.wav and Stereo Clip.flac. With one dual mono, one one-sided, one panned and one joined
    // output this makes the 7 rewritten files of the footer.
    EXPECT_EQ (c.rewritten, c.dualMonoConverted + c.oneSidedConverted + c.pannedConverted + c.pairsJoined + 3);
    // Must match the log line by line and in this order, right after "Deets". The bit rate is
    // "mixed" because Stereo Clip.flac is written with 24 bits and the other outputs with 16.
    const juce::StringArray footer = {
        "  File converted to mono: 1",
        "  L/R mono pairs joined: 1",
        "  Silent-side stereo converted: 1",
        "  Panned-mono stereo converted: 1",
        "  Files rewritten: 7",
        "  Mono files copied: 1",
        "  Stereo files copied: 1",
        "  Empty files skipped: 1",
        "  Duplicate files skipped: 1",
        "  Multi-channel skipped: 1",
        "  Errors: 2",
        "  Output sample rate: 48k",
        "  Output bitrate: mixed",
    };
    const auto deets = record.logLines.indexOf ("Deets");
    ASSERT_GE (deets, 0);
    // An index past the end of a StringArray gives an empty string, so a footer that is too short
    // fails the comparison and does not crash.
    for (int i = 0; i < footer.size(); ++i)
        EXPECT_EQ (record.logLines[deets + 1 + i], footer[i]);
    // The two failures are named in the last line as in the run's end.
    EXPECT_EQ (record.logLines[record.logLines.size() - 1], "Orvane Plexa | Process complete with errors: 2 files failed.");
    EXPECT_FALSE (record.ending.stopped);
    EXPECT_EQ (record.ending.failed, 2);
    // Failed and skipped files count as done too: all 15 were dealt with although only 9 were
    // written.
    EXPECT_EQ (record.ending.done, record.ending.total);

    // The file holds what the callback received.
    EXPECT_EQ (record.logFile.loadFileAsString(), record.logLines.joinIntoString ("\n") + "\n");
}

INSTANTIATE_TEST_SUITE_P (Layouts, ProcessingRunAllKinds, ::testing::Bool(),
                          [] (const ::testing::TestParamInfo<bool>& layout) { return layoutName (layout.param); });

/** One file of the run: its decision, its output and its block in the log. */
class ProcessingRunAllKindsFile : public ::testing::TestWithParam<std::tuple<bool, size_t>>, protected AllKindsFolder
{
protected:
    static void TearDownTestSuite() { removeRuns(); }
};

TEST_P (ProcessingRunAllKindsFile, IsDecidedWrittenAndLogged)
{
    const auto [oneFolder, index] = GetParam();
    const auto& run = runFor (oneFolder);
    ASSERT_TRUE (run.ready);
    const auto& record = run.record;
    const auto& kind = allKinds()[index];
    // The log numbers files in both layouts, while file names carry the number only in the
    // one-folder layout.
    const auto number = juce::String (index + 1).paddedLeft ('0', 3);

    // The right file of a pair is handled together with its left file, so the log must have no
    // "Processed:" line with its number.
    if (kind.summary == nullptr)
    {
        EXPECT_FALSE (record.hasLineStartingWith ("Processed: " + number));
        return;
    }

    const auto processed = "Processed: " + number + " " + kind.name + " -> " + kind.summary;
    EXPECT_TRUE (record.hasLine (processed));
    // Two rows log a decision that differs from their summary, namely the two files that cannot be
    // read. For the others the summary itself is expected.
    EXPECT_TRUE (record.hasLine ("Decision: " + juce::String (kind.decision != nullptr ? kind.decision : kind.summary)));

    if (juce::String (kind.output.name).isNotEmpty())
    {
        const OutputLayout layout (oneFolder, run.target.getChildFile ("plx"));
        const auto output = layout.outputFile (index, kind.output);
        EXPECT_TRUE (record.hasLine (layout.outputLine (index, kind.output)));
        expectShape (output, kind.output.channels, kind.output.sampleRate, kind.output.bits, kind.output.frames);
        // Copies are the source's bytes; conversions carry the source's audio.
        if (kind.expectContent)
            kind.expectContent (output, run.files[index]);
    }

    if (! kind.block.empty())
    {
        // The position of the "Processed:" line is the base for the offsets, so offset 1 is the
        // line right below it. The ASSERT is needed because indexOf gives -1 for a missing line
        // and the offsets would then point at unrelated lines.
        const auto block = record.logLines.indexOf (processed);
        ASSERT_GE (block, 0);
        for (const auto& [offset, line] : kind.block)
            EXPECT_EQ (record.logLines[block + offset], line);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P (Layouts, ProcessingRunAllKindsFile,
                          ::testing::Combine (::testing::Bool(), ::testing::Range (size_t { 0 }, allKinds().size())),
                          [] (const ::testing::TestParamInfo<std::tuple<bool, size_t>>& row)
                          { return layoutName (std::get<0> (row.param)) + "_" + allKinds()[std::get<1> (row.param)].row; });

//==============================================================================
class ProcessingRunTest : public TempFolderTest
{
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        target = file ("Project");
        ASSERT_TRUE (target.createDirectory().wasOk());
    }

    juce::File target;
};
// clang-format on

TEST_F (ProcessingRunTest, RefusalsBeforeAnyOutput)
{
    // One request that must be refused. setUp prepares the files and may choose a target below the
    // given root, so the checks take the target from the request and not from root.
    struct Case
    {
        const char* name;
        std::function<ProcessingRequest (const juce::File& root)> setUp; // root: a fresh target folder
        ProcessingRun::ErrorKind kind;
        juce::String text;
    };

    const Case cases[] = {
        { "32-bit integer WAV among many, Preserve and normalising",
          [] (const juce::File& root) {
              std::vector<juce::File> list;
              for (int i = 0; i < 40; ++i)
              {
                  list.push_back (root.getChildFile ("Take " + juce::String (i).paddedLeft ('0', 3) + ".wav"));
                  // Only number 31 of 40 is a 32-bit integer file, so the refusal has to come from
                  // looking through the list and not just at its start. Normalising is what makes
                  // a rewrite necessary; the error text says that unchanged files could still be
                  // copied.
                  if (i == 31)
                      writeRawWav (list.back(), monoSine (480, 440.0, 0.5), 48000, 32, false);
                  else
                      writeAudioFile (list.back(), monoSine (480, 440.0, 0.5), rate, 16);
              }
              auto request = baseRequest (root, list);
              request.normaliseOn = 1;
              return request;
          },
          ProcessingRun::ErrorKind::Processing,
          "Take 031.wav: 32-bit integer audio cannot be rewritten with Bit depth set to Preserve without losing "
          "precision. Choose 16-bit, 24-bit or WAV 32-bit float explicitly; unchanged files can still be copied." },

        { "a file outside the target folder",
          [] (const juce::File& root) {
              // Lies next to the case's own folder. It is still below the test's "Project" folder,
              // but outside the target named in the request, and that is what counts.
              const auto outside = root.getSiblingFile ("Elsewhere").getChildFile ("Outside.wav");
              outside.getParentDirectory().createDirectory();
              writeAudioFile (outside, monoSine (480, 440.0, 0.5), rate, 16);
              return baseRequest (root, { outside });
          },
          ProcessingRun::ErrorKind::Processing, "Outside.wav: File lies outside the target folder." },

        { "no room for the output folders",
          [] (const juce::File& root) {
              // A target whose path leaves room for "plx" but not for "plx/Mono Files".
              auto deep = root;
              // Adds 201 characters at a time, separator included, and ends with a length between
              // 3881 and 4081. That leaves 3 to 203 characters for the last name, so each name
              // stays short enough for a file system and only the whole path becomes too long.
              while (deep.getFullPathName().length() < 4081 - 200)
                  deep = deep.getChildFile (juce::String::repeatedString ("d", 200));
              // Brings the path to 4085 characters: the present length, a separator and the
              // filling. "/plx" makes it 4089, which still fits into Linux's limit of 4096, and
              // "/Mono Files" makes it 4100, which does not.
              deep = deep.getChildFile (juce::String::repeatedString ("e", 4084 - deep.getFullPathName().length()));
              deep.createDirectory();
              return baseRequest (deep, {});
          },
          ProcessingRun::ErrorKind::OutputFolder, "Could not create the output folder." },

        { "read-only target",
          [] (const juce::File& root) {
              writeAudioFile (root.getChildFile ("a.wav"), monoSine (480, 440.0, 0.5), rate, 16);
              root.setReadOnly (true, false);
              return baseRequest (root, { root.getChildFile ("a.wav") });
          },
          ProcessingRun::ErrorKind::OutputFolder, "Could not create the output folder." },
    };

    int caseNumber = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A folder of its own for each case, so that files or permissions left by one case cannot
        // affect the next.
        const auto root = target.getChildFile ("case" + juce::String (caseNumber++));
        ASSERT_TRUE (root.createDirectory().wasOk());
        const auto request = c.setUp (root);
        const juce::File runTarget (request.targetFolder);

        // Tries out whether the read-only folder really refuses a new directory. The name is
        // compared first, so the probe is made for this row only and does not disturb the others.
        if (juce::String (c.name) == "read-only target" && runTarget.getChildFile ("probe").createDirectory().wasOk())
        {
            // Permissions do not bind this user (root, as in CI); the path-length case covers the failure.
            runTarget.getChildFile ("probe").deleteRecursively();
            std::cout << "[ SKIPPED  ] row \"read-only target\": this user (root) writes into read-only folders\n";
            continue;
        }

        const auto record = runProcessing (request);
        EXPECT_EQ (record.outcome, ProcessingRun::Outcome::Failed);
        ASSERT_EQ (record.errors.size(), 1u);
        EXPECT_EQ (record.errors[0].first, c.kind);
        if (c.kind == ProcessingRun::ErrorKind::OutputFolder)
        {
            // The folder text, then the path that failed and the system's reason on their own line.
            const auto lines = juce::StringArray::fromLines (record.errors[0].second);
            // Exactly two lines are required before they are indexed; the message shows the whole
            // text when there are more or fewer.
            ASSERT_EQ (lines.size(), 2) << record.errors[0].second;
            EXPECT_EQ (lines[0], c.text);
            EXPECT_TRUE (lines[1].startsWith (runTarget.getChildFile ("plx").getFullPathName())) << lines[1];
#if defined(_WIN32)
            // Windows versions (and wine) name an over-long path in different words; a cause is still given.
            EXPECT_TRUE (lines[1].fromLastOccurrenceOf (": ", false, false).isNotEmpty()) << lines[1];
#else
            EXPECT_TRUE (lines[1].endsWith (juce::String (c.name) == "read-only target" ? ": Permission denied"
                                                                                        : ": File name too long"))
                << lines[1];
#endif
            juce::Array<juce::File> made;
            // The pattern also finds numbered folders such as "plx_2", so a run that moved on to
            // another name would be noticed.
            runTarget.findChildFiles (made, juce::File::findFilesAndDirectories, false, "plx*");
            EXPECT_TRUE (made.isEmpty()) << "a half-made output folder is removed";
        }
        else
        {
            EXPECT_EQ (record.errors[0].second, c.text);
        }
        // A refusal is reported through onError alone: no output is announced, no end is reported
        // and no line is logged.
        EXPECT_EQ (record.outputReadyCalls, 0);
        EXPECT_EQ (record.finishedCalls, 0);
        EXPECT_TRUE (record.logLines.isEmpty());

        if (c.kind == ProcessingRun::ErrorKind::Processing)
        {
            juce::Array<juce::File> made;
            runTarget.findChildFiles (made, juce::File::findFilesAndDirectories, false, "plx*");
            EXPECT_TRUE (made.isEmpty());
        }
        // Gives back the write permission that the read-only case took away, since the folder's
        // contents could not be deleted without it. For the other cases it changes nothing.
        runTarget.setReadOnly (false, false);
    }
}

// A failed copy does not fail the run. Each is logged and counted as an error, gets no "Output"
// line, and the run goes on to the next file and ends as Finished.
TEST_F (ProcessingRunTest, CopyWhoseDestinationAppearsIsAFailedCopy)
{
    const std::vector<juce::File> list { target.getChildFile ("Mono.wav"), target.getChildFile ("Wide.wav") };
    ASSERT_TRUE (writeAudioFile (list[0], monoSine (4800, 440.0, 0.5), rate, 16));
    ASSERT_TRUE (writeAudioFile (list[1], stereo (4800, [] (int c, int i) { return sine (i, rate, c == 0 ? 300.0 : 410.0, 0.5); }), rate, 16));

    const auto record = runProcessing<TakenDestinationRun> (baseRequest (target, list));

    ASSERT_EQ (record.outcome, ProcessingRun::Outcome::Finished);
    EXPECT_TRUE (record.hasLine ("Processed: 001 Mono.wav -> Mono -> Copy FAILED"));
    EXPECT_TRUE (record.hasLine ("Processed: 002 Wide.wav -> Stereo -> Copy FAILED"));
    EXPECT_FALSE (record.hasLineStartingWith ("Output ("));
    EXPECT_TRUE (record.hasLine ("  Errors: 2"));
    EXPECT_TRUE (record.hasLine ("  Mono files copied: 0"));
    EXPECT_TRUE (record.hasLine ("  Stereo files copied: 0"));
    // No file was written, so there is no bit depth to report.
    EXPECT_TRUE (record.hasLine ("  Output bitrate: n/a"));
    EXPECT_EQ (record.written, 0);

    // The files that took the names are left as they were.
    EXPECT_EQ (target.getChildFile ("plx/Mono Files/Mono.wav").loadFileAsString(), "someone else's file");
    EXPECT_EQ (target.getChildFile ("plx/Stereo Files/Wide.wav").loadFileAsString(), "someone else's file");
}

TEST_F (ProcessingRunTest, StopDuringAConversionLogsItsFailureAndFinishes)
{
    // Runs the processing on a second thread so that the test can watch the output folder and set
    // the stop flag meanwhile. The body does not look at the thread's own exit signal; the run is
    // stopped by stopFlag.
    struct Worker final : juce::Thread
    {
        explicit Worker (std::function<void()> f) : juce::Thread ("ProcessingRunTest"), body (std::move (f)) {}
        void run() override { body(); }
        std::function<void()> body;
    };

    // The stop comes as soon as the long file's output is being written (its temporary file is
    // there). On a loaded machine this thread may not look again until that write has ended: such a
    // try stops nothing in the middle of a conversion, and another is made in a folder of its own.
    for (int attempt = 1; attempt <= 5; ++attempt)
    {
        SCOPED_TRACE ("try " + std::to_string (attempt));
        const auto tryFolder = target.getChildFile ("Try " + juce::String (attempt));
        ASSERT_TRUE (tryFolder.createDirectory().wasOk());
        // A short copy, then a long rewrite (clipped, so it is rewritten), then a file never reached.
        const std::vector<juce::File> list { tryFolder.getChildFile ("A Copy.wav"), tryFolder.getChildFile ("B Long.wav"),
                                             tryFolder.getChildFile ("C After.wav") };
        ASSERT_TRUE (writeAudioFile (list[0], monoSine (4800, 440.0, 0.5), rate, 16));
        // 48000 * 90 = 4320000 frames, long enough for the write to be caught halfway. The
        // amplitude of 1.0 together with detectClipped turns it into a rewrite instead of a copy.
        ASSERT_TRUE (writeAudioFile (list[1], monoSine (48000 * 90, 440.0, 1.0), rate, 16));
        ASSERT_TRUE (writeAudioFile (list[2], monoSine (4800, 440.0, 0.5), rate, 16));

        auto request = baseRequest (tryFolder, list);
        request.detectClipped = true;

        RunRecord record;
        std::atomic<bool> stopFlag { false };
        // The body refers to the local request, record and flag, which are declared before the
        // worker and so are destroyed after it.
        Worker worker ([&] {
            juce::AudioFormatManager formatManager;
            formatManager.registerBasicFormats();
            ProcessingRun run (request, formatManager, recordingCallbacks (record), &stopFlag);
            record.outcome = run.run();
            record.counters = run.getCounters();
        });

        const auto monoFolder = tryFolder.getChildFile ("plx/Mono Files");
        const auto temporaryOutput = [&monoFolder] {
            juce::Array<juce::File> found;
            if (monoFolder.isDirectory())
                monoFolder.findChildFiles (found, juce::File::findFiles, false, "B Long_temp*");
            return ! found.isEmpty();
        };
        worker.startThread();
        bool sawPartialOutput = false;
        // Ends when the temporary file is seen or when the run is over, so a conversion that was
        // too quick to be seen does not leave this loop waiting for ever.
        while (worker.isThreadRunning() && ! sawPartialOutput)
        {
            sawPartialOutput = temporaryOutput();
            if (! sawPartialOutput)
                juce::Thread::yield();
        }
        // Has to be set before the second look at the temporary file. If the file is still there
        // afterwards, the write had not ended when the stop was given.
        stopFlag = true;
        // Still being written once the stop is there: the stop came during the conversion.
        const bool stoppedDuringTheWrite = sawPartialOutput && temporaryOutput();
        worker.signalThreadShouldExit();
        // Waits at most 20 seconds. Only after the thread has ended may the record be read, since
        // its callbacks fill it from that thread.
        ASSERT_TRUE (worker.waitForThreadToExit (20000));
        if (! stoppedDuringTheWrite)
        {
            std::cout << "[ NOT CHECKED ] try " << attempt << ": the long file's output was written before the stop came\n";
            continue;
        }

        // A stop after the work has begun still ends as Finished, with a footer and a call of
        // onFinished. The Stopped outcome is expected in EmptyListAndEarlyStop, where the flag is
        // set before the run starts.
        EXPECT_EQ (record.outcome, ProcessingRun::Outcome::Finished);
        EXPECT_TRUE (record.hasLine ("Processed: 001 A Copy.wav -> Mono -> Copied"));
        EXPECT_TRUE (record.hasLine ("Processed: 002 B Long.wav -> Mono -> Rewrite FAILED"));
        EXPECT_FALSE (record.hasLineStartingWith ("Processed: 003"));
        EXPECT_TRUE (record.hasLine ("  Errors: 1"));
        EXPECT_TRUE (record.hasLine ("  Mono files copied: 1"));
        EXPECT_EQ (record.logLines[record.logLines.size() - 1],
                   "Orvane Plexa | Process stopped after 2 of 3 source files, 1 file failed.");
        EXPECT_EQ (record.finishedCalls, 1);
        EXPECT_EQ (record.written, 1);
        EXPECT_EQ (record.total, 3);
        EXPECT_TRUE (record.ending.stopped);
        // The interrupted file counts both as done and as failed: one copied and one failed make 2
        // of 3, and the third was never begun.
        EXPECT_EQ (record.ending.done, 2);
        EXPECT_EQ (record.ending.failed, 1);
        // The temporary file of the interrupted write must be gone, and no partly written B
        // Long.wav may have taken its place.
        EXPECT_EQ (namesIn (monoFolder), juce::StringArray ({ "A Copy.wav" }));
        return;
    }
    FAIL() << "in five tries the conversion always ended before it could be stopped";
}

TEST_F (ProcessingRunTest, RunningTwiceMakesANewFolderAndTouchesNothingElse)
{
    // Two files are called Pad.wav, one of them in "Sub". Both end up under Mono Files and stay
    // apart only because the outputs repeat the source's subfolders.
    std::vector<juce::File> list { target.getChildFile ("Pad.wav"), target.getChildFile ("Snare L.wav"),
                                   target.getChildFile ("Snare R.wav"), target.getChildFile ("Sub/Pad.wav"),
                                   target.getChildFile ("Sub/Wide.aif") };
    // Both channels carry the same sine, so this stereo file is dual mono and its output is
    // expected under Mono Files. Without appendMono it keeps its plain name.
    ASSERT_TRUE (writeAudioFile (list[0], stereo (4800, [] (int, int i) { return sine (i, rate, 220.0, 0.5); }), rate, 24));
    ASSERT_TRUE (writeAudioFile (list[1], monoSine (4800, 100.0, 0.5), rate, 16));
    ASSERT_TRUE (writeAudioFile (list[2], monoSine (4800, 150.0, 0.5), rate, 16));
    // The folder "Sub" has to exist before the next two files can be written into it.
    list[3].getParentDirectory().createDirectory();
    ASSERT_TRUE (writeAudioFile (list[3], monoSine (4800, 330.0, 0.5), rate, 16));
    ASSERT_TRUE (writeAudioFile (list[4], stereo (4800, [] (int c, int i) { return sine (i, rate, c == 0 ? 300.0 : 410.0, 0.5); }), rate, 16));
    ASSERT_TRUE (target.getChildFile ("notes.txt").replaceWithText ("not audio"));
    ASSERT_TRUE (file ("Beside.wav").replaceWithText ("next to the target folder"));

    auto request = baseRequest (target, list);
    request.joinLRMonoPairs = true;
    request.preserveOriginalFormat = 0; // the AIFF becomes a WAV
    request.detectDupEmpty = true;
    request.skipEmptyAndDup = true;

    const auto before = snapshotOutsideOutputs (folder, target);
    // The five audio files, notes.txt in the target and Beside.wav next to it. The count makes
    // sure that the later comparison is not one of two empty snapshots.
    ASSERT_EQ (before.size(), 7u);
    const auto first = runProcessing (request);
    const auto again = runProcessing (request);
    // Compared after both runs, so it covers what either of them may have changed, in the sources,
    // in the file that is not audio and beside the target.
    EXPECT_TRUE (snapshotOutsideOutputs (folder, target) == before);

    EXPECT_EQ (first.outputBase, target.getChildFile ("plx"));
    EXPECT_EQ (again.outputBase, target.getChildFile ("plx_2"));
    for (const auto* record : { &first, &again })
    {
        // Five sources give four outputs, because Snare L.wav and Snare R.wav are joined into
        // Snare_ST.wav.
        EXPECT_EQ (record->written, 4);
        EXPECT_EQ (record->counters.errors, 0);
        const auto base = record->outputBase;
        EXPECT_EQ (namesIn (base.getChildFile ("Mono Files")), juce::StringArray ({ "Pad.wav", "Sub" }));
        EXPECT_EQ (namesIn (base.getChildFile ("Mono Files/Sub")), juce::StringArray ({ "Pad.wav" }));
        EXPECT_EQ (namesIn (base.getChildFile ("Stereo Files")), juce::StringArray ({ "Snare_ST.wav", "Sub" }));
        EXPECT_EQ (namesIn (base.getChildFile ("Stereo Files/Sub")), juce::StringArray ({ "Wide.wav" }));
    }
    juce::Array<juce::File> outputFolders;
    target.findChildFiles (outputFolders, juce::File::findFilesAndDirectories, false, "plx*");
    // Just the two folders: nothing else whose name starts with "plx" may be left in the target,
    // neither a file nor a third folder.
    EXPECT_EQ (outputFolders.size(), 2);
}

TEST_F (ProcessingRunTest, EmptyListAndEarlyStop)
{
    // An empty list is not an error: the run still makes its folder and its log, writes the footer
    // with zero counts and reports its end.
    const auto record = runProcessing (baseRequest (target, {}));
    EXPECT_EQ (record.outcome, ProcessingRun::Outcome::Finished);
    EXPECT_TRUE (record.hasLine ("No supported audio files found."));
    EXPECT_TRUE (record.hasLine ("  Errors: 0"));
    EXPECT_TRUE (record.hasLine ("  Output sample rate: preserved original"));
    EXPECT_TRUE (record.hasLine ("  Output bitrate: n/a"));
    EXPECT_EQ (record.finishedCalls, 1);
    EXPECT_EQ (record.written, 0);
    EXPECT_EQ (record.total, 0);
    EXPECT_TRUE (record.logFile.existsAsFile());

    // Stopped before it began: nothing made, nothing reported.
    const auto other = file ("Other");
    ASSERT_TRUE (other.createDirectory().wasOk());
    ASSERT_TRUE (writeAudioFile (other.getChildFile ("a.wav"), monoSine (480, 440.0, 0.5), rate, 16));
    // Already set when the run begins, so the run has to notice it before it makes a folder or
    // calls back.
    std::atomic<bool> stop { true };
    const auto stopped = runProcessing (baseRequest (other, { other.getChildFile ("a.wav") }), {}, &stop);
    EXPECT_EQ (stopped.outcome, ProcessingRun::Outcome::Stopped);
    EXPECT_TRUE (stopped.errors.empty());
    // Both are counts that start at 0 and only go up, so a sum of 0 shows that neither callback
    // was called.
    EXPECT_EQ (stopped.outputReadyCalls + stopped.finishedCalls, 0);
    EXPECT_FALSE (other.getChildFile ("plx").exists());
}
