/*
 * Runs whole preflights over folders of generated audio and holds them to two promises: the number
 * of jobs changes nothing the caller is told, and a stop ends the run without a finishing report.
 * Callbacks record what arrives, and for the first promise a one-job run is the reference for runs
 * with more jobs. For the second, the run sits on its own juce thread so that its exit flag can be
 * raised, and the outcome is judged once that thread has ended.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "preflight/Preflight.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

using plexatest::makeBuffer;
using plexatest::sine;
using plexatest::writeAudioFile;

namespace
{
using Lines = std::vector<juce::String>;

constexpr double rate = 16000.0;
constexpr int frames = 16000;

/** Everything a preflight tells its caller, in the order it was told. */
struct Transcript
{
    std::vector<std::pair<int, int>> progress;
    Lines liveTexts;
    std::vector<juce::File> files;
    Lines terminalLines, reportLines;
    bool startBlocked = false;
    // Stays false if onFinished is never called, which tells an empty result from no result.
    bool finished = false;
};

/** A preflight with the given number of jobs on the calling thread. The clock moves on by a
    second at every reading, so every live-text push that the throttle could make is made. */
Transcript preflightWith (const PreflightRequest& request, int jobs)
{
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();

    Transcript t;
    juce::uint32 now = 1;
    PreflightCallbacks callbacks;
    callbacks.onProgress = [&t] (int i, int n) { t.progress.emplace_back (i, n); };
    callbacks.onLiveText = [&t] (const juce::String& text) { t.liveTexts.push_back (text); };
    callbacks.clock = [&now] { return now += 1000; };
    callbacks.onFinished = [&t] (std::vector<juce::File> files, Lines terminal, Lines report, bool blocked) {
        t.files = std::move (files);
        t.terminalLines = std::move (terminal);
        t.reportLines = std::move (report);
        t.startBlocked = blocked;
        t.finished = true;
    };

    PreflightRun run (request, manager, std::move (callbacks));
    run.setJobs (jobs);
    EXPECT_TRUE (run.run());
    return t;
}

void writeStereo (const juce::File& f, const std::function<float (int, int)>& generator, int bits = 16)
{
    f.getParentDirectory().createDirectory();
    ASSERT_TRUE (writeAudioFile (f, makeBuffer (2, frames, generator), rate, bits, bits == 32));
}

void writeMono (const juce::File& f, double amplitude, double hz)
{
    f.getParentDirectory().createDirectory();
    ASSERT_TRUE (writeAudioFile (f, makeBuffer (1, frames, [=] (int, int i) { return sine (i, rate, hz, amplitude); }), rate, 16));
}

/** Flips bytes in the middle of the file. */
void damage (const juce::File& f)
{
    auto bytes = plexatest::fileBytes (f);
    // With more than 200 bytes the 48 changed ones stay inside the file: a size of 201 gives bytes
    // 100 to 147. The size does not change, and XOR with a non-zero value is sure to alter each
    // byte.
    ASSERT_GT (bytes.getSize(), 200u);
    for (size_t i = bytes.getSize() / 2; i < bytes.getSize() / 2 + 48; ++i)
        bytes[i] = static_cast<char> (bytes[i] ^ 0x5a);
    ASSERT_TRUE (plexatest::writeBytes (f, bytes));
}

/** Runs a body on a juce thread, so its exit flag can be raised like the controller does. */
class BodyThread final : public juce::Thread
{
public:
    explicit BodyThread (std::function<void()> bodyToRun) : juce::Thread ("PreflightJobsTestThread"), body (std::move (bodyToRun)) {}
    // Raises the exit flag and waits without a time limit. This has to happen here, while body
    // still exists, since run() may still be inside it.
    ~BodyThread() override { stopThread (-1); }
    void run() override { body(); }

private:
    std::function<void()> body;
};

class PreflightJobsTest : public plexatest::TempFolderTest
{
    // clang-format off
protected:
    /** A folder with a file for each kind of finding and each kind of refusal. */
    void writeEveryKind()
    {
        writeMono (file ("Drums/Kick L.wav"), 0.7, 1000.0);
        writeMono (file ("Drums/Kick R.wav"), 0.6, 900.0);
        writeStereo (file ("dual.wav"), [] (int, int i) { return sine (i, rate, 440.0, 0.5); });
        ASSERT_TRUE (file ("dual.wav").copyFileTo (file ("dual copy.wav")));
        writeMono (file ("hot.wav"), 1.0, 300.0);
        writeStereo (file ("left only.flac"), [] (int c, int i) { return c == 0 ? sine (i, rate, 440.0, 0.5) : 0.0f; }, 24);
        // The same tone at 0.8 and 0.4 is a factor of 2, about 6 dB apart, which lies inside the
        // 12 dB limit one of the cases sets.
        writeStereo (file ("panned.wav"), [] (int c, int i) { return sine (i, rate, 500.0, c == 0 ? 0.8 : 0.4); });
        // Smaller than one 16-bit step, which is about 3.1e-5 of full scale.
        writeMono (file ("quiet.aiff"), 1.0e-5, 200.0);
        ASSERT_TRUE (writeAudioFile (file ("six.wav"), makeBuffer (6, frames, [] (int c, int i) { return sine (i, rate, 100.0 * (c + 1), 0.3); }),
                                     rate, 16));
        writeStereo (file ("Sub/stereo.flac"), [] (int c, int i) { return sine (i, rate, c == 0 ? 440.0 : 660.0, 0.5); });
        writeStereo (file ("float.wav"), [] (int c, int i) { return sine (i, rate, 300.0 + c, 0.5); }, 32);

        writeStereo (file ("broken.flac"), [] (int c, int i) { return sine (i, rate, 350.0 + c, 0.5); });
        damage (file ("broken.flac"));
        writeStereo (file ("signature.flac"), [] (int c, int i) { return sine (i, rate, 250.0 + c, 0.5); });
        // A FLAC file opens with a 4-byte marker and a 4-byte block header, followed by the 34
        // bytes of STREAMINFO, of which the last 16 are the MD5. That puts the MD5 at bytes 26 to
        // 41, so byte 30 lies inside it.
        auto bytes = plexatest::fileBytes (file ("signature.flac"));
        bytes[30] = static_cast<char> (bytes[30] ^ 1);   // inside STREAMINFO's MD5: every frame decodes cleanly
        ASSERT_TRUE (plexatest::writeBytes (file ("signature.flac"), bytes));
        // A single bad sample, frame 9000 of the second channel, has to be enough for the finding;
        // the rest is a constant 0.25.
        ASSERT_TRUE (plexatest::writeRawWav (file ("nan.wav"),
                                             makeBuffer (2, frames, [] (int c, int i) {
                                                 return i == 9000 && c == 1 ? std::numeric_limits<float>::quiet_NaN() : 0.25f; }),
                                             16000, 32, true));
        ASSERT_TRUE (file ("garbage.wav").replaceWithText ("not audio at all, not even close"));
    }
};
// clang-format on
} // namespace

TEST_F (PreflightJobsTest, FourJobsTellExactlyWhatOneJobTells)
{
    writeEveryKind();

    struct Case
    {
        const char* name;
        std::function<void (PreflightRequest&)> settings;
    };
    const Case cases[] = {
        { "defaults", [] (PreflightRequest&) {} },
        { "pairs, silent sides, panned mono, new rate and depth", [] (PreflightRequest& r) {
             r.joinLRMonoPairs = true;
             r.stripSilentStereoSide = true;
             r.pannedMonoMaxDiffDb = 12.0;
             r.targetSampleRate = 44100;
             r.targetBitDepth = 24;
         } },
        { "no detection, short chunks, top folder only", [] (PreflightRequest& r) {
             r.detectDupEmpty = false;
             r.detectClipped = false;
             // 0.05 s is 800 frames at 16000 Hz, so a one-second file spans 20 chunks.
             r.chunkSeconds = 0.05;
             r.includeSubfolders = false;
         } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PreflightRequest request;
        request.targetFolder = folder.getFullPathName();
        c.settings (request);

        const auto one = preflightWith (request, 1);
        ASSERT_TRUE (one.finished);
        // writeEveryKind leaves fifteen files, three of them in subfolders, so the case without
        // subfolders has twelve to find. A floor of 11 therefore suits each case and still catches
        // a scan that found next to nothing.
        ASSERT_GE (one.files.size(), 11u);
        EXPECT_TRUE (one.startBlocked); // the damaged files block START
        const auto report = juce::StringArray (one.reportLines.data(), static_cast<int> (one.reportLines.size())).joinIntoString ("\n");
        const juce::String dash (juce::CharPointer_UTF8 (" \xe2\x80\x94 "));
        // Equal transcripts would prove little if the findings were absent from both, so the
        // one-job report is first checked for the refusals the folder was built to cause.
        for (const juce::String& finding : { "broken.flac" + dash + "FLAC integrity check failed",
                                             "signature.flac" + dash + "FLAC integrity check failed",
                                             juce::String ("not finite numbers"), juce::String ("Could not open audio file"),
                                             juce::String ("multi-channel") })
            EXPECT_TRUE (report.contains (finding)) << finding;

        for (const int jobs : { 2, 4, 64 })
        {
            SCOPED_TRACE (jobs);
            const auto many = preflightWith (request, jobs);
            ASSERT_TRUE (many.finished);
            // Order counts too: a file that one job finishes early must not be announced ahead of
            // an earlier one.
            EXPECT_EQ (many.progress, one.progress);
            EXPECT_EQ (many.files, one.files);
            plexatest::expectLines (many.terminalLines, one.terminalLines);
            plexatest::expectLines (many.reportLines, one.reportLines);
            plexatest::expectLines (many.liveTexts, one.liveTexts);
            EXPECT_EQ (many.startBlocked, one.startBlocked);
        }
    }
}

TEST_F (PreflightJobsTest, AStopEndsEveryJobAtItsNextBlock)
{
    // Four long files (holes on disk): each job would take seconds to read its file whole.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE (plexatest::writeSparseWav (file ("long " + juce::String (i) + ".wav"), 2, 150'000'000));

    for (const bool byCallback : { false, true })
    {
        SCOPED_TRACE (byCallback ? "shouldStop" : "thread exit");
        // Shared between the test's thread and the run, hence atomic. They are declared before the
        // thread object, whose destructor waits for the body to end, so they outlive its use of
        // them.
        std::atomic<bool> examining { false }, finished { false }, cancel { false }, returned { false };

        BodyThread thread ([&] {
            juce::AudioFormatManager manager;
            manager.registerBasicFormats();
            PreflightCallbacks callbacks;
            callbacks.onProgress = [&] (int, int) { examining = true; };
            callbacks.onFinished = [&] (auto&&...) { finished = true; };
            callbacks.shouldStop = [&] { return cancel.load(); };
            PreflightRequest request;
            request.targetFolder = folder.getFullPathName();
            PreflightRun run (request, manager, std::move (callbacks));
            run.setJobs (4);
            EXPECT_FALSE (run.run());
            returned = true;
        });
        thread.startThread();

        while (! examining)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        // The first progress call may come while files are still being opened; the pause gives the
        // jobs time to get into the long reads, where the stop has to be noticed.
        std::this_thread::sleep_for (std::chrono::milliseconds (100));

        const auto start = std::chrono::steady_clock::now();
        if (byCallback)
            cancel = true;
        else
            thread.signalThreadShouldExit();
        // Five seconds is a ceiling against a hang; the real bound is the 250 ms below, measured
        // from just before the stop.
        ASSERT_TRUE (thread.waitForThreadToExit (5000));
        const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();

        EXPECT_LT (elapsedMs, 250);
        EXPECT_TRUE (returned);
        // A stopped run returns false and does not call onFinished, whether the stop came from the
        // callback or from the thread's flag.
        EXPECT_FALSE (finished);
    }
}

TEST_F (PreflightJobsTest, AStopAtAnyPointNeverCallsAGoodFileCorrupt)
{
    writeMono (file ("one.wav"), 0.5, 440.0);
    writeStereo (file ("two.wav"), [] (int c, int i) { return sine (i, rate, c == 0 ? 300.0 : 500.0, 0.5); });

    // The thread's exit flag is raised at the n-th time the run asks whether to stop, for every n
    // until a run gets through without it: a stop that lands while a file is being opened ends
    // the run there instead of naming the file corrupt and finishing.
    bool ranThrough = false;
    // The sweep ends at the first n that a run never reaches. If a run asked 50 times, stopAt 51
    // would raise nothing and that run would get through. The sweep gives up after 399 tries.
    for (int stopAt = 1; stopAt < 400 && ! ranThrough; ++stopAt)
    {
        SCOPED_TRACE ("stop at ask " + juce::String (stopAt));
        bool finished = false, returned = false, result = false;
        Lines terminal;
        BodyThread thread ([&] {
            juce::AudioFormatManager manager;
            manager.registerBasicFormats();
            int asks = 0;
            PreflightCallbacks callbacks;
            callbacks.onFinished = [&] (std::vector<juce::File>, Lines t, Lines, bool) {
                terminal = std::move (t);
                finished = true;
            };
            callbacks.shouldStop = [&] {
                if (++asks == stopAt)
                    juce::Thread::getCurrentThread()->signalThreadShouldExit();
                // Never requests the stop itself, so the raised flag alone can end the run, and it
                // goes up between one ask and whatever the run does next.
                return false;
            };
            PreflightRequest request;
            request.targetFolder = folder.getFullPathName();
            PreflightRun run (request, manager, std::move (callbacks));
            result = run.run();
            returned = true;
        });
        thread.startThread();
        ASSERT_TRUE (thread.waitForThreadToExit (10000));
        ASSERT_TRUE (returned);

        // Holds both ways: a run that returns true has called onFinished, and one that returns
        // false has not.
        EXPECT_EQ (result, finished);
        // Without a call to onFinished this list is empty, so the check matters when a run
        // finishes although the flag was raised.
        for (const auto& line : terminal)
            EXPECT_FALSE (line.contains ("corrupt")) << line;
        // Finishing is not enough: a flag raised at a late ask may no longer stop the run, and the
        // sweep has to go on past that point.
        ranThrough = finished && ! thread.threadShouldExit();
    }
    EXPECT_TRUE (ranThrough) << "every run was stopped: the sweep never reached the end of a run";
}
