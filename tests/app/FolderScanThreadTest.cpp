/*
 * Runs the preflight scan on its real background thread, without a window, and checks what its
 * callbacks deliver. The recorder builds the thread with three callbacks (progress, result, live
 * text) that store what they receive together with the calling thread. Each test then starts the
 * thread, lets it finish, be cancelled or be destroyed, and reads the record. An undisturbed scan
 * delivers one result, a stopped one none.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "preflight/FolderScanThread.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace
{
using Lines = std::vector<juce::String>;


/** What the three callbacks saw, and on which threads. */
struct Recorder
{
    // Guards the plain fields below, which the callbacks write on the scan thread and the tests
    // read on their own.
    std::mutex lock;
    std::vector<juce::Thread::ThreadID> callerThreads;
    std::vector<int> progress;
    // Atomic because two tests read it without taking the lock.
    std::atomic<int> finishedCount { 0 };
    std::vector<juce::File> files;
    Lines terminalLines, reportLines;
    bool startBlocked = false;
    juce::String lastLiveText;
    juce::WaitableEvent finished, examining;
    /** When set, the first progress report cancels this thread the way the controller does. */
    std::atomic<MainComponent::FolderScanThread*> cancelOnFirstFile { nullptr };

    std::unique_ptr<MainComponent::FolderScanThread> makeThread (const PreflightRequest& request)
    {
        return std::make_unique<MainComponent::FolderScanThread> (
            request,
            [this] (int current, int) {
                const std::scoped_lock l (lock);
                callerThreads.push_back (juce::Thread::getCurrentThreadId());
                progress.push_back (current);
                // Only the first report cancels, so a scan that went on would add a 2 to the
                // recorded progress.
                if (auto* t = cancelOnFirstFile.load(); t != nullptr && current == 1)
                    t->requestCancel();
                examining.signal();
            },
            [this] (std::vector<juce::File> f, Lines t, Lines r, bool blocked) {
                {
                    const std::scoped_lock l (lock);
                    callerThreads.push_back (juce::Thread::getCurrentThreadId());
                    files = std::move (f);
                    terminalLines = std::move (t);
                    reportLines = std::move (r);
                    startBlocked = blocked;
                }
                // The count goes up before the signal, so a test woken by it already sees the
                // result counted and stored.
                ++finishedCount;
                finished.signal();
            },
            [this] (const juce::String& text) {
                const std::scoped_lock l (lock);
                callerThreads.push_back (juce::Thread::getCurrentThreadId());
                lastLiveText = text;
            });
    }
};

class FolderScanThreadTest : public plexatest::TempFolderTest
{
protected:
    PreflightRequest request() const
    {
        PreflightRequest r;
        r.targetFolder = folder.getFullPathName();
        return r;
    }

    void writeTones (int count)
    {
        // Each tone is 1 Hz above the last (200, 201, 202...), so no two files have the same
        // content.
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE (plexatest::writeAudioFile (file ("t" + juce::String (i) + ".wav"),
                                                    plexatest::makeBuffer (1, 8000, [i] (int, int n) { return plexatest::sine (n, 8000.0, 200.0 + i, 0.5); }),
                                                    8000.0, 16));
    }
};
} // namespace

TEST_F (FolderScanThreadTest, RunsThePreflightOnItsOwnNamedThread)
{
    writeTones (3);
    Recorder recorder;
    auto thread = recorder.makeThread (request());
    EXPECT_EQ (thread->getThreadName(), "Orvane_Plexa_FolderScanThread");
    EXPECT_FALSE (thread->cancelRequested.load());

    ASSERT_TRUE (thread->startThread());
    ASSERT_TRUE (recorder.finished.wait (10000));
    // The wait above ends inside the result callback; this one lets the thread leave its run
    // before the record is read.
    ASSERT_TRUE (thread->waitForThreadToExit (5000));

    const std::scoped_lock l (recorder.lock);
    EXPECT_EQ (recorder.finishedCount.load(), 1);
    EXPECT_EQ (recorder.progress, (std::vector<int> { 1, 2, 3 }));
    ASSERT_EQ (recorder.files.size(), 3u);
    EXPECT_EQ (recorder.files[0], file ("t0.wav"));
    EXPECT_FALSE (recorder.startBlocked);
    EXPECT_EQ (recorder.terminalLines[0], "Target folder path:");
    EXPECT_EQ (recorder.reportLines[0], "Preflight summary");

    // The live text is cumulative: its last state must hold every terminal line, each followed by
    // a newline, not just the newest one.
    juce::String expectedText;
    for (const auto& line : recorder.terminalLines)
        expectedText << line << "\n";
    EXPECT_EQ (recorder.lastLiveText, expectedText);

    for (auto id : recorder.callerThreads)
        EXPECT_NE (id, juce::Thread::getCurrentThreadId());
}

TEST_F (FolderScanThreadTest, CancelRequestEndsTheRunWithoutAResult)
{
    writeTones (4);

    Recorder recorder;
    auto thread = recorder.makeThread (request());
    // Set before the start, since the scan thread reads it at the first file.
    recorder.cancelOnFirstFile = thread.get(); // the cancel flag alone, without the thread's exit flag
    ASSERT_TRUE (thread->startThread());
    ASSERT_TRUE (thread->waitForThreadToExit (5000));
    EXPECT_EQ (recorder.finishedCount.load(), 0);
    const std::scoped_lock l (recorder.lock);
    EXPECT_EQ (recorder.progress, (std::vector<int> { 1 }));
}

TEST_F (FolderScanThreadTest, DestroyingARunningThreadStopsItPromptlyWithoutAResult)
{
    // The file is long so that the scan is still inside it when the thread is destroyed.
    ASSERT_TRUE (plexatest::writeSparseWav (file ("long.wav"), 2, 250'000'000));

    Recorder recorder;
    auto thread = recorder.makeThread (request());
    ASSERT_TRUE (thread->startThread());
    // Waits for the first progress report; the short sleep after it lets the scan get into the
    // file's audio.
    ASSERT_TRUE (recorder.examining.wait (10000));
    std::this_thread::sleep_for (std::chrono::milliseconds (50));

    const auto start = std::chrono::steady_clock::now();
    thread.reset();
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();

    // The destructor has to interrupt the reading of a file, not just stop between two files, to
    // stay under this limit.
    EXPECT_LT (elapsedMs, 250);
    EXPECT_EQ (recorder.finishedCount.load(), 0);
}
