/*
 * Runs whole processing runs over generated audio and checks that the number of jobs changes
 * neither the log, the progress, the errors nor the output bytes. RunThread carries out a run on a
 * thread of its own while callbacks fill a RunTrace; runWithJobs waits for that thread and then
 * reads the outputs from disk. The fixture notes each source path as it is added, and request()
 * lists the paths noted so far, so sources come first. Runs share one plx folder below the target,
 * which has to be deleted after a run that wrote to it before the next can be compared. The last
 * test stops runs midway and checks what they leave.
 */
#include "common/TestSupport.h"

#include "app/ProcessingSettings.h"
#include "engine/ProcessingRun.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace plexatest;

namespace
{
constexpr double rate = 48000.0;

/** What a run left: its log lines without the clock's, its progress calls, and every output file. */
struct RunTrace
{
    juce::StringArray logLines;
    juce::StringArray progress;
    std::map<juce::String, juce::MemoryBlock> outputs; // path below the target -> bytes
    juce::StringArray errors;
    // Stays Failed until run() returns, as written stays -1 until onFinished, so a run that never
    // got there is not taken for one that wrote 0 files.
    ProcessingRun::Outcome outcome = ProcessingRun::Outcome::Failed;
    int written = -1;
};

bool isClockLine (const juce::String& line)
{
    // These lines differ between two runs of the same request and would spoil the comparison. The
    // log file's name is looked for anywhere in the line, since a path may stand before it.
    return line.startsWith ("Started: ") || line.startsWith ("Finished: ") || line.contains ("plx log ");
}

// clang-format off
ProcessingRun::Callbacks tracingCallbacks (RunTrace& trace)
{
    // The callbacks hold the trace by reference: it must outlive the run, and a test reads it only
    // once the run's thread has ended.
    ProcessingRun::Callbacks callbacks;
    callbacks.onLogLine = [&trace] (const juce::String& line)
    {
        if (! isClockLine (line))
            trace.logLines.add (line);
    };
    // Kept as text such as "3/12 Kick L.wav", so one list comparison covers position, total, name
    // and order.
    callbacks.onProgress = [&trace] (int position, int total, const juce::String& name)
    { trace.progress.add (juce::String (position) + "/" + juce::String (total) + " " + name); };
    callbacks.onFinished = [&trace] (const juce::File&, const juce::File&, const RunEnding& ending) { trace.written = ending.written; };
    callbacks.onError = [&trace] (ProcessingRun::ErrorKind, const juce::String& text) { trace.errors.add (text); };
    return callbacks;
}
// clang-format on

std::map<juce::String, juce::MemoryBlock> outputsBelow (const juce::File& target)
{
    std::map<juce::String, juce::MemoryBlock> result;
    // A refused run leaves no plx folder; that gives an empty map, not an error.
    if (! target.getChildFile ("plx").isDirectory())
        return result;
    for (const auto& entry : juce::RangedDirectoryIterator (target.getChildFile ("plx"), true, "*", juce::File::findFiles))
    {
        // The log is compared through the callbacks, without its clock lines; its file would
        // differ from run to run.
        if (entry.getFile().getFileName().startsWith ("plx log "))
            continue;
        juce::MemoryBlock bytes;
        EXPECT_TRUE (entry.getFile().loadFileAsData (bytes));
        // Keyed by the path below the target, so equal names in different subfolders stay apart
        // and two runs can be matched path by path.
        result[entry.getFile().getRelativePathFrom (target)] = bytes;
    }
    return result;
}

/** A thread that runs one processing run with the given number of jobs. */
class RunThread final : public juce::Thread
{
public:
    /** memoryBudget: the bytes the jobs may hold at once, when above 0. */
    RunThread (const ProcessingRequest& requestToUse, int jobsToUse, RunTrace& traceToFill,
               const std::atomic<bool>* stop = nullptr, double memoryBudgetToUse = 0.0)
        : juce::Thread ("ProcessingJobsTest"),
          request (requestToUse),
          jobs (jobsToUse),
          memoryBudget (memoryBudgetToUse),
          trace (traceToFill),
          stopFlag (stop)
    {
    }

    // The run is made and carried out on this thread, so a test can stop it by asking the thread
    // to exit as well as by the flag.
    void run() override
    {
        struct BudgetedRun final : ProcessingRun
        {
            using ProcessingRun::ProcessingRun;
            double budget = 0.0;
            // A budget of 0 or less falls back on the run's own figure. 1.0 is above 0 and so
            // really means one byte.
            double jobsMemoryBudget() const override { return budget > 0.0 ? budget : ProcessingRun::jobsMemoryBudget(); }
        };

        juce::AudioFormatManager formatManager;
        formatManager.registerBasicFormats();
        BudgetedRun processing (request, formatManager, tracingCallbacks (trace), stopFlag);
        // Budget and job count are set before run(), which does all the work before it returns.
        processing.budget = memoryBudget;
        processing.setJobs (jobs);
        trace.outcome = processing.run();
    }

private:
    // A copy, so the caller may change its request afterwards. The trace and the stop flag are the
    // caller's own and must outlive the thread.
    ProcessingRequest request;
    int jobs;
    double memoryBudget;
    RunTrace& trace;
    const std::atomic<bool>* stopFlag;
};

/** Where two files' bytes first differ, and their sizes, for a failure message. */
std::string firstDifference (const juce::MemoryBlock& a, const juce::MemoryBlock& b)
{
    // Stops at the shorter size, so no byte past an end is read. "abcd" and "abxd" give byte 2; if
    // one is the start of the other, the result is the shorter size, as 4 for sizes 4 and 6.
    const auto common = std::min (a.getSize(), b.getSize());
    size_t at = 0;
    while (at < common && a[at] == b[at])
        ++at;
    return "sizes " + std::to_string (a.getSize()) + " and " + std::to_string (b.getSize()) + ", first difference at byte "
           + std::to_string (at);
}

RunTrace runWithJobs (const ProcessingRequest& request, int jobs, double memoryBudget = 0.0)
{
    RunTrace trace;
    RunThread thread (request, jobs, trace, nullptr, memoryBudget);
    thread.startThread();
    // The wait comes before the trace is touched again: after it the run's thread no longer writes
    // there and the outputs on disk are final.
    EXPECT_TRUE (thread.waitForThreadToExit (60000));
    trace.outputs = outputsBelow (juce::File (request.targetFolder));
    return trace;
}

juce::AudioBuffer<float> tone (int channels, int frames, std::function<float (int, int)> generator)
{
    return makeBuffer (channels, frames, std::move (generator));
}

class ProcessingJobsTest : public TempFolderTest
{
protected:
    // A folder inside the temporary one, not the temporary one itself, so that a test can put a
    // file beside the target.
    juce::File target;

    void SetUp() override
    {
        TempFolderTest::SetUp();
        target = file ("Session");
        ASSERT_TRUE (target.createDirectory().wasOk());
    }

    // Makes the parent folder and notes the path, but does not write the file; the caller does.
    // The order of the calls becomes the order of the request.
    juce::File add (const juce::String& relativePath)
    {
        auto f = target.getChildFile (relativePath);
        EXPECT_TRUE (f.getParentDirectory().createDirectory().wasOk());
        files.push_back (f);
        return f;
    }

    /** Files of every kind a run tells apart, in the order a preflight lists them. */
    void writeEveryKind()
    {
        // 1.5 seconds at 48000 give 72000 frames.
        const auto n = static_cast<int> (rate * 1.5);
        // Takes no account of the channel, so a two-channel file made with it has the same signal
        // on both sides.
        const auto sineAt = [] (double hz, double amplitude) { return [=] (int, int i) { return sine (i, rate, hz, amplitude); }; };

        // A.aif, A.wav and Sub/A.wav share the base name A, so their outputs would clash in one
        // folder unless names are made unique.
        ASSERT_TRUE (writeAudioFile (add ("A.aif"), tone (1, n, sineAt (330.0, 0.5)), rate, 16));
        ASSERT_TRUE (writeAudioFile (add ("A.wav"), tone (1, n, sineAt (440.0, 0.5)), rate, 24));
        ASSERT_TRUE (writeAudioFile (add ("Dual.wav"), tone (2, n, sineAt (220.0, 0.4)), rate, 24));
        // Copied byte for byte, so it is a true duplicate of Dual.wav and not merely the same
        // sound.
        const auto copy = add ("Dual copy.wav");
        ASSERT_TRUE (target.getChildFile ("Dual.wav").copyFileTo (copy));
        ASSERT_TRUE (writeAudioFile (add ("Empty.wav"), tone (2, n, [] (int, int) { return 0.0f; }), rate, 16));
        // The left side sits at full scale in every frame while the right stays at 0.3, so just
        // one channel is clipped.
        ASSERT_TRUE (writeAudioFile (add ("Hot.wav"), tone (2, n, [] (int c, int i) { return c == 0 ? 1.0f : sine (i, rate, 90.0, 0.3); }), rate, 16));
        ASSERT_TRUE (writeAudioFile (add ("Kick/Kick L.wav"), tone (1, n, sineAt (60.0, 0.6)), rate, 16));
        // 480 frames, or 10 ms, shorter than its left partner: 71520 against 72000. Joining the
        // pair has to cope with unequal lengths.
        ASSERT_TRUE (writeAudioFile (add ("Kick/Kick R.wav"), tone (1, n - 480, sineAt (65.0, 0.6)), rate, 16));
        ASSERT_TRUE (writeAudioFile (add ("Multi.wav"), tone (3, n, sineAt (500.0, 0.2)), rate, 16));
        ASSERT_TRUE (writeAudioFile (add ("One Sided.flac"), tone (2, n, [] (int c, int i) { return c == 0 ? sine (i, rate, 700.0, 0.5) : 0.0f; }), rate, 24));
        // One sine at two levels: 0.5 against 0.3 is about 4.4 dB, within the 6 dB that two of the
        // cases allow for panned mono.
        ASSERT_TRUE (writeAudioFile (add ("Panned.wav"), tone (2, n, [] (int c, int i) { return sine (i, rate, 310.0, c == 0 ? 0.5 : 0.3); }), rate, 24));
        ASSERT_TRUE (writeAudioFile (add ("Sub/A.wav"), tone (1, n, sineAt (550.0, 0.5)), rate, 16));
        // Different pitches left and right, so no change of level makes one side into the other.
        ASSERT_TRUE (writeAudioFile (add ("Wide.wav"), tone (2, n, [] (int c, int i) { return sine (i, rate, c == 0 ? 300.0 : 410.0, 0.5); }), rate, 16));
    }

    [[nodiscard]] ProcessingRequest request() const
    {
        ProcessingRequest r;
        r.targetFolder = target.getFullPathName();
        for (const auto& f : files)
            r.files.add (f.getFullPathName());
        return r;
    }

    /** Runs the request with four jobs and stops it while several outputs are being written. */
    void stopOneRun (const ProcessingRequest& r, bool byFlag)
    {
        RunTrace trace;
        std::atomic<bool> stopFlag { false };
        RunThread thread (r, 4, trace, &stopFlag);
        thread.startThread();

        // Stop once two outputs are being written at once (their temporary files are there).
        const auto monoFolder = target.getChildFile ("plx/Mono Files");
        bool sawTwoWrites = false;
        // Also ends when the run does, so a run too quick to be caught fails the check below
        // instead of hanging here.
        while (thread.isThreadRunning() && ! sawTwoWrites)
        {
            juce::Array<juce::File> found;
            // The folder appears only once the run has made it, so early passes find nothing and
            // look again.
            if (monoFolder.isDirectory())
                monoFolder.findChildFiles (found, juce::File::findFiles, false, "*_temp*");
            sawTwoWrites = found.size() >= 2;
            if (! sawTwoWrites)
                juce::Thread::yield();
        }
        // Just one of the two ways is used in each call, so each has to stop the run without help
        // from the other.
        if (byFlag)
            stopFlag = true;
        else
            thread.signalThreadShouldExit();
        ASSERT_TRUE (thread.waitForThreadToExit (20000));
        ASSERT_TRUE (sawTwoWrites) << "the run ended before it could be stopped";

        // A stop is an ordinary ending: the outcome is Finished, and the log's last line is what
        // tells it from a full run.
        EXPECT_EQ (trace.outcome, ProcessingRun::Outcome::Finished);
        // The log says the run was stopped, and after how many of its files.
        const auto endLine = trace.logLines[trace.logLines.size() - 1];
        EXPECT_TRUE (endLine.startsWith ("Orvane Plexa | Process stopped after ") && endLine.contains (" of 12 source files"))
            << endLine;
        // The names start at 10, so the twelfth and last source is Take 21. The stop came too
        // early for it to be done.
        EXPECT_FALSE (trace.logLines.contains ("Processed: 012 Take 21.wav -> Mono -> Rewritten"));

        // Blocks in file order; every file left is a whole output the log names.
        int lastNumber = 0;
        juce::StringArray loggedOutputs;
        for (const auto& line : trace.logLines)
        {
            if (line.startsWith ("Processed: "))
            {
                // Reading stops at the first character that is no digit: "012 Take 21.wav" gives
                // 12. Gaps pass the check below, but a repeat or a step back fails.
                const auto number = line.fromFirstOccurrenceOf ("Processed: ", false, false).getIntValue();
                EXPECT_GT (number, lastNumber) << line;
                lastNumber = number;
            }
            if (line.startsWith ("Output (Mono): "))
                loggedOutputs.add (line.fromFirstOccurrenceOf (": ", false, false));
        }
        // Each written file has one output line in the log; the count on disk is held against the
        // same number further down.
        EXPECT_EQ (loggedOutputs.size(), trace.written);

        juce::AudioFormatManager formatManager;
        formatManager.registerBasicFormats();
        int outputsOnDisk = 0;
        for (const auto& entry : juce::RangedDirectoryIterator (monoFolder, true, "*", juce::File::findFiles))
        {
            ++outputsOnDisk;
            const auto name = entry.getFile().getFileName();
            EXPECT_FALSE (name.contains ("_temp")) << name;
            bool logged = false;
            // Compared by ending, so it matches whether the log line gives a bare name or a path.
            for (const auto& output : loggedOutputs)
                logged = logged || output.endsWith (name);
            EXPECT_TRUE (logged) << name;

            std::unique_ptr<juce::AudioFormatReader> reader (formatManager.createReaderFor (entry.getFile()));
            ASSERT_NE (reader, nullptr) << name;
            // An output cut short by the stop would have fewer frames than its source, and one
            // merely copied would still have 16 bits.
            EXPECT_EQ (reader->lengthInSamples, frames) << name;
            EXPECT_EQ (reader->bitsPerSample, 24u) << name;
        }
        EXPECT_EQ (outputsOnDisk, trace.written);
        // Twelve outputs would mean that the stop had no effect.
        EXPECT_LT (outputsOnDisk, 12);
    }

    // 20 seconds at 48000 give 960000 frames, enough for several writes to overlap while the test
    // polls for them.
    static constexpr int frames = static_cast<int> (rate * 20);

    // Paths in the order they were added, which request() keeps; tests may insert others by hand.
    std::vector<juce::File> files;
};

TEST_F (ProcessingJobsTest, FourJobsGiveWhatOneJobGives)
{
    writeEveryKind();

    struct Case
    {
        const char* name;
        // Applied to a fresh request for each case, so no setting carries over from the case
        // before.
        std::function<void (ProcessingRequest&)> settings;
    };
    const Case cases[] = {
        { "resampled, joined, one-sided stripped, duplicates skipped, names made unique",
          [] (ProcessingRequest& r) {
              // The sources are at 48000, so every output of this case has to be resampled.
              r.targetSampleRate = 44100;
              r.targetBitDepth = 24;
              r.preserveOriginalFormat = 0;
              r.skipEmptyAndDup = true;
              r.joinLRMonoPairs = true;
              r.stripSilentStereoSide = true;
              r.pannedMonoMaxDiffDb = 6.0;
          } },
        { "rates kept: copies, rewrites, normalised, prefixed in one folder",
          [] (ProcessingRequest& r) {
              r.normaliseOn = 1;
              r.prefixSequential = true;
              r.keepSameFolder = true;
              r.appendMono = true;
              r.pannedMonoMaxDiffDb = 6.0;
          } },
        { "nothing skipped, nothing detected", [] (ProcessingRequest& r) { r.detectDupEmpty = false; r.detectClipped = false; } },
    };

    const auto expectSameRun = [] (const RunTrace& four, const RunTrace& one) {
        EXPECT_EQ (four.outcome, one.outcome);
        EXPECT_EQ (four.written, one.written);
        EXPECT_EQ (four.progress, one.progress);
        EXPECT_EQ (four.logLines, one.logLines);

        // The names are compared as whole lists first, so a missing or extra output is reported by
        // its path.
        std::vector<juce::String> oneNames, fourNames;
        for (const auto& [path, bytes] : one.outputs)
            oneNames.push_back (path);
        for (const auto& [path, bytes] : four.outputs)
            fourNames.push_back (path);
        EXPECT_EQ (fourNames, oneNames);
        for (const auto& [path, bytes] : one.outputs)
        {
            // A path the four jobs lack has already failed the list comparison, so only shared
            // paths have their bytes compared.
            if (const auto other = four.outputs.find (path); other != four.outputs.end())
            {
                // A plain true or false with a message of its own: the place of the first
                // difference helps more than a dump of two audio files.
                EXPECT_TRUE (other->second == bytes) << path << ": " << firstDifference (other->second, bytes);
            }
        }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto r = request();
        c.settings (r);

        // The single job's run is the yardstick, made once per case and held against all three
        // budgets.
        const auto one = runWithJobs (r, 1);
        // Outputs left here would meet the next run's files under the same names, and would be
        // counted among its outputs.
        ASSERT_TRUE (target.getChildFile ("plx").deleteRecursively());
        EXPECT_EQ (one.outcome, ProcessingRun::Outcome::Finished);
        // Guards against two runs agreeing only because both wrote next to nothing.
        EXPECT_GT (one.written, 3);

        // The whole budget; one that holds a single file's resampling (about 3.3 MB here), so
        // jobs find it taken and measure by a read of their own; one that holds none, so each
        // file's whole-file work waits until no other job holds any.
        for (const auto budget : { 0.0, 4.0e6, 1.0 })
        {
            SCOPED_TRACE ("memory budget " + juce::String (budget));
            const auto four = runWithJobs (r, 4, budget);
            ASSERT_TRUE (target.getChildFile ("plx").deleteRecursively());
            expectSameRun (four, one);
        }
    }
}

TEST_F (ProcessingJobsTest, FourJobsRefuseARunForItsFirstRefusedFile)
{
    const auto n = static_cast<int> (rate / 2);
    for (const auto* name : { "A.wav", "B.wav", "C.wav", "E.wav" })
        ASSERT_TRUE (writeAudioFile (add (name), tone (1, n, [] (int, int i) { return sine (i, rate, 440.0, 0.5); }), rate, 16));
    // D: damaged in its header; F: beside the target folder, not in it.
    juce::MemoryBlock damaged;
    ASSERT_TRUE (target.getChildFile ("A.wav").loadFileAsData (damaged));
    // Bytes 8 to 11 of a WAV file spell WAVE. Changing the first leaves the size and the samples
    // alone but makes the header unreadable as WAV.
    static_cast<char*> (damaged.getData())[8] = 'X';
    ASSERT_TRUE (add ("D.wav").replaceWithData (damaged.getData(), damaged.getSize()));
    const auto beside = file ("F.wav");
    ASSERT_TRUE (target.getChildFile ("A.wav").copyFileTo (beside));
    // Put in by hand, as add() would place it inside the target. The order was A, B, C, E, D and
    // is now A, B, F, C, E, D, so F is refused before D.
    files.insert (files.begin() + 2, beside);

    auto r = request();
    const auto one = runWithJobs (r, 1);
    // Nothing is deleted between the two runs, because a refused run makes no plx folder.
    const auto four = runWithJobs (r, 4);

    EXPECT_EQ (one.outcome, ProcessingRun::Outcome::Failed);
    EXPECT_EQ (four.outcome, one.outcome);
    ASSERT_EQ (one.errors.size(), 1);
    EXPECT_TRUE (one.errors[0].startsWith ("F.wav: ")) << one.errors[0];
    // With four jobs D may well be looked at before F is done, yet the one error reported must
    // still be F's.
    EXPECT_EQ (four.errors, one.errors);
    EXPECT_FALSE (target.getChildFile ("plx").exists());

    // Without the file beside the target, the damaged one is the first refused.
    r.files.remove (2);
    const auto oneAgain = runWithJobs (r, 1);
    const auto fourAgain = runWithJobs (r, 4);
    ASSERT_EQ (oneAgain.errors.size(), 1);
    EXPECT_TRUE (oneAgain.errors[0].startsWith ("D.wav: ")) << oneAgain.errors[0];
    EXPECT_EQ (fourAgain.errors, oneAgain.errors);
    EXPECT_FALSE (target.getChildFile ("plx").exists());
}

TEST_F (ProcessingJobsTest, StopDuringFourJobsLeavesOnlyCompleteLoggedOutputs)
{
    // Long mono files that are all rewritten (16 -> 24 bits), so that a stop finds several writes
    // under way at once.
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE (writeAudioFile (add ("Take " + juce::String (i + 10) + ".wav"),
                                     tone (1, frames, [i] (int, int f) { return sine (f, rate, 200.0 + 10.0 * i, 0.5); }),
                                     rate, 16));
    auto r = request();
    // The sources have 16 bits, so none can simply be copied, and each output's depth shows later
    // that it was rewritten.
    r.targetBitDepth = 24;
    r.detectDupEmpty = false;

    // The stop flag alone, or the run's own thread asked to exit alone.
    for (const bool byFlag : { true, false })
    {
        SCOPED_TRACE (byFlag ? "stop flag" : "thread exit");
        // The first pass leaves the outputs it completed. They must go before the second, since
        // stopOneRun holds every file in the folder against its own run's log.
        target.getChildFile ("plx").deleteRecursively();
        stopOneRun (r, byFlag);
    }
}
} // namespace
