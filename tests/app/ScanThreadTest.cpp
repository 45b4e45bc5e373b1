/*
 * Runs real scans of generated WAV files on MainComponent::ScanThread and checks both what its
 * callbacks report and which files are left on disk. Each test writes its sources, builds a
 * request and lets makeThread bind a Reports object to the thread's five callbacks. The worker
 * fills that object while the test waits, and the results are read once the worker has ended; only
 * lastPosition is polled during a run. Reports has to be declared before the thread, so that it is
 * destroyed after it.
 */
#include "common/TestSupport.h"

#include "engine/ScanThread.h"

#include <atomic>
#include <mutex>
#include <string>

using namespace plexatest;

namespace
{
/** What the worker reported, gathered under a lock because the callbacks run on the worker. */
struct Reports
{
    std::mutex lock;
    juce::StringArray logLines;
    std::vector<int> positions;
    int outputReadyCalls = 0;
    int finishedCalls = 0;
    // Minus one means that no ending was reported, which keeps that case apart from an ending with
    // 0 files written.
    int written = -1, total = -1;
    std::vector<std::pair<MainComponent::ScanThread::ErrorKind, juce::String>> errors;
    // Turns false once a callback runs on the thread that called makeThread, and stays false from
    // then on.
    bool allOnWorker = true;
    // Atomic because the stop and delete tests poll it without the lock while the worker is still
    // writing.
    std::atomic<int> lastPosition { 0 };
};

std::unique_ptr<MainComponent::ScanThread> makeThread (const ProcessingRequest& request, Reports& reports)
{
    // Taken here because inside a callback the current thread is the very one being checked.
    const auto mainThread = juce::Thread::getCurrentThreadId();
    auto onWorker = [&reports, mainThread] {
        if (juce::Thread::getCurrentThreadId() == mainThread)
            reports.allOnWorker = false;
    };

    // The callbacks keep a reference to reports, so it must outlive the thread, but hold onWorker
    // by copy, as that local lambda is gone once this function returns.
    return std::make_unique<MainComponent::ScanThread> (
        request,
        [&reports, onWorker] (const juce::String& line) {
            onWorker();
            const std::lock_guard<std::mutex> guard (reports.lock);
            reports.logLines.add (line);
        },
        [&reports, onWorker] (int position, int, const juce::String&) {
            onWorker();
            const std::lock_guard<std::mutex> guard (reports.lock);
            reports.positions.push_back (position);
            reports.lastPosition = position;
        },
        [&reports, onWorker] (const juce::File&, const juce::File&) {
            onWorker();
            const std::lock_guard<std::mutex> guard (reports.lock);
            ++reports.outputReadyCalls;
        },
        [&reports, onWorker] (const juce::File&, const juce::File&, const RunEnding& ending) {
            onWorker();
            const std::lock_guard<std::mutex> guard (reports.lock);
            ++reports.finishedCalls;
            reports.written = ending.written;
            reports.total = ending.total;
        },
        [&reports, onWorker] (MainComponent::ScanThread::ErrorKind kind, const juce::String& text) {
            onWorker();
            const std::lock_guard<std::mutex> guard (reports.lock);
            reports.errors.emplace_back (kind, text);
        });
}

ProcessingRequest requestFor (const juce::File& target, const std::vector<juce::File>& files)
{
    ProcessingRequest request;
    request.targetFolder = target.getFullPathName();
    for (const auto& f : files)
        request.files.add (f.getFullPathName());
    // Several tests use equal tones, such as a.wav and c.wav in the stop test, which duplicate
    // detection could otherwise pick out.
    request.detectDupEmpty = false;
    request.detectClipped = false;
    return request;
}

juce::AudioBuffer<float> tone (int frames, double amplitude)
{
    // The sine is computed for 48000 Hz, so 4800 frames last 0.1 s; files made from it are written
    // at the same rate.
    return makeBuffer (1, frames, [amplitude] (int, int i) { return sine (i, 48000.0, 440.0, amplitude); });
}
} // namespace

class ScanThreadTest : public TempFolderTest
{
};

TEST_F (ScanThreadTest, RunsTheWholeRunOnItsOwnThread)
{
    const std::vector<juce::File> files { file ("a.wav"), file ("b.wav") };
    ASSERT_TRUE (writeAudioFile (files[0], tone (4800, 0.5), 48000.0, 16));
    ASSERT_TRUE (writeAudioFile (files[1], tone (9600, 0.4), 48000.0, 24));

    Reports reports;
    auto thread = makeThread (requestFor (folder, files), reports);
    EXPECT_EQ (thread->getThreadName(), "Orvane_Plexa_ScanThread");
    thread->startThread();
    // Waits at most 10 seconds. Once this holds the worker has ended, so the checks below read
    // reports without its lock.
    ASSERT_TRUE (thread->waitForThreadToExit (10000));

    EXPECT_TRUE (reports.allOnWorker);
    EXPECT_TRUE (reports.errors.empty());
    EXPECT_EQ (reports.outputReadyCalls, 1);
    // Positions count from 1 and arrive in file order, one for each file.
    EXPECT_EQ (reports.positions, (std::vector<int> { 1, 2 }));
    EXPECT_EQ (reports.finishedCalls, 1);
    EXPECT_EQ (reports.written, 2);
    EXPECT_EQ (reports.total, 2);
    // The request asks for no change to the audio, so the 24-bit file is copied and not rewritten.
    EXPECT_TRUE (reports.logLines.contains ("Processed: 002 b.wav -> Mono -> Copied"));
    EXPECT_EQ (reports.logLines[reports.logLines.size() - 1], "Orvane Plexa | Process complete.");
    EXPECT_TRUE (file ("plx/Mono Files/b.wav").existsAsFile());
}

TEST_F (ScanThreadTest, RefusalArrivesAsAProcessingError)
{
    const auto file32 = file ("deep.wav");
    ASSERT_TRUE (writeRawWav (file32, tone (480, 0.5), 48000, 32, false));
    auto request = requestFor (folder, { file32 });
    // Normalising needs the samples rewritten, which is refused for 32-bit integer audio.
    request.normaliseOn = 1;

    Reports reports;
    auto thread = makeThread (request, reports);
    thread->startThread();
    ASSERT_TRUE (thread->waitForThreadToExit (10000));

    ASSERT_EQ (reports.errors.size(), 1u);
    EXPECT_EQ (reports.errors[0].first, MainComponent::ScanThread::ErrorKind::Processing);
    EXPECT_TRUE (reports.errors[0].second.startsWith ("deep.wav: 32-bit integer audio cannot be rewritten"));
    // An error takes the place of the finished callback, and the refusal comes before the output
    // folder is made.
    EXPECT_EQ (reports.finishedCalls, 0);
    EXPECT_FALSE (file ("plx").exists());
}

TEST_F (ScanThreadTest, StopEndsTheRunWithItsFooterAndNoPartialFile)
{
    // The second file is long and rewritten (normalised), so the stop lands while it is worked on.
    const std::vector<juce::File> files { file ("a.wav"), file ("b long.wav"), file ("c.wav") };
    ASSERT_TRUE (writeAudioFile (files[0], tone (4800, 0.5), 48000.0, 16));
    // 48000 * 60 is 2,880,000 frames, or one minute of audio.
    ASSERT_TRUE (writeAudioFile (files[1], tone (48000 * 60, 0.5), 48000.0, 16));
    ASSERT_TRUE (writeAudioFile (files[2], tone (4800, 0.5), 48000.0, 16));
    auto request = requestFor (folder, files);
    request.normaliseOn = 1;

    Reports reports;
    auto thread = makeThread (request, reports);
    thread->startThread();
    // The second condition ends the loop if the run is over before position 2 is reported; without
    // it the test would hang.
    while (reports.lastPosition < 2 && thread->isThreadRunning())
        juce::Thread::sleep (1);
    thread->requestStop();
    EXPECT_TRUE (thread->stopRequested.load());
    ASSERT_TRUE (thread->waitForThreadToExit (10000));

    EXPECT_TRUE (reports.errors.empty());
    // A stop counts as an ending and not as an error: a.wav was written, so the ending says 1 of
    // 3.
    EXPECT_EQ (reports.finishedCalls, 1);
    EXPECT_EQ (reports.written, 1);
    EXPECT_EQ (reports.total, 3);
    EXPECT_FALSE (reports.logLines.contains ("Processed: 003 c.wav -> Mono -> Rewritten"));
    EXPECT_TRUE (reports.logLines[reports.logLines.size() - 1].startsWith ("Orvane Plexa | Process stopped after "))
        << reports.logLines[reports.logLines.size() - 1];

    // An unfinished "b long.wav" would show up here as a second file.
    juce::Array<juce::File> outputs;
    file ("plx/Mono Files").findChildFiles (outputs, juce::File::findFiles, false);
    ASSERT_EQ (outputs.size(), 1);
    EXPECT_EQ (outputs[0].getFileName(), "a.wav");
}

TEST_F (ScanThreadTest, DeletingARunningThreadStopsAndWaitsForIt)
{
    // A fast machine can finish the file between its first progress report and the delete: then
    // it is tried again on a longer file, in a folder of its own.
    bool stoppedMidFile = false;
    for (int attempt = 0; attempt < 4 && ! stoppedMidFile; ++attempt)
    {
        SCOPED_TRACE ("attempt " + std::to_string (attempt));
        // A folder for each attempt keeps the output of an earlier one out of the count below.
        const auto sub = file ("try " + juce::String (attempt));
        ASSERT_TRUE (sub.createDirectory().wasOk());
        const auto longFile = sub.getChildFile ("long.wav");
        // The length doubles with each attempt: 30, 60, 120 and then 240 seconds.
        ASSERT_TRUE (writeAudioFile (longFile, tone (48000 * (30 << attempt), 0.5), 48000.0, 16));
        auto request = requestFor (sub, { longFile });
        request.normaliseOn = 1;

        Reports reports;
        auto thread = makeThread (request, reports);
        thread->startThread();
        while (reports.lastPosition < 1 && thread->isThreadRunning())
            juce::Thread::sleep (1);
        thread.reset(); // must not return before the worker has ended

        const std::lock_guard<std::mutex> guard (reports.lock);
        EXPECT_EQ (reports.finishedCalls, 1);
        juce::Array<juce::File> outputs;
        sub.getChildFile ("plx/Mono Files").findChildFiles (outputs, juce::File::findFiles, false);
        // Holds for both outcomes: 0 files when the delete came mid-file, 1 when the worker
        // finished first. A partial file left behind would make it 1 against 0.
        EXPECT_EQ (outputs.size(), reports.written);
        stoppedMidFile = reports.written == 0;
        longFile.deleteFile();
    }
    EXPECT_TRUE (stoppedMidFile) << "every file was finished before the delete came";
}
