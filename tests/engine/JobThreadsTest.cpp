/*
 * These tests run real threads against a memory budget that jobs share, a pool that runs queued
 * tasks, and a call that splits one task's work into numbered pieces. Tasks report through atomics
 * held by the test, which reads them after waitUntilIdle or after the pool has ended. Where a test
 * needs a task to be under way, it spins on a flag or sleeps briefly before the next step. State
 * captured by reference is declared before the pool, so it outlives the threads that use it.
 */
#include "engine/JobThreads.h"

#include "engine/EngineBasics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

namespace
{
// A stop check that never asks for a stop: a take given this one ends only when the memory is
// granted.
const std::function<bool()> never = [] { return false; };

TEST (JobThreadsTest, AJobWaitsForMemoryOthersHoldAndGoesOnOnceItIsGivenBack)
{
    SharedMemoryBudget budget (100.0);
    ASSERT_TRUE (budget.take (80.0, never));

    std::atomic<bool> secondTook { false };
    JobThreads jobs (1);
    jobs.add ([&] (juce::AudioFormatManager&) {
        if (budget.take (50.0, never))
        {
            secondTook = true;
            budget.giveBack (50.0);
        }
    });

    // Gives the job time to reach its take and block there. On a slow machine the check below also
    // holds if the job has not started yet.
    juce::Thread::sleep (100);
    EXPECT_FALSE (secondTook) << "80 + 50 went over the budget of 100";
    EXPECT_FALSE (budget.tryTake (50.0)) << "a try does not wait and takes nothing";
    // 80 + 20 is exactly 100, so a request that just fills the budget is granted.
    ASSERT_TRUE (budget.tryTake (20.0));
    budget.giveBack (20.0);
    // This must come before waitUntilIdle: the job's take has no stop to end it, so waiting first
    // would hang the test.
    budget.giveBack (80.0);
    jobs.waitUntilIdle();
    EXPECT_TRUE (secondTook);
    EXPECT_EQ (budget.getHolders(), 0);

    // Alone, a job takes what it needs: the engine's own memory tests judge a single file.
    ASSERT_TRUE (budget.take (500.0, never));
    budget.giveBack (500.0);
}

TEST (JobThreadsTest, AStopEndsAWaitForMemory)
{
    SharedMemoryBudget budget (100.0);
    ASSERT_TRUE (budget.take (100.0, never));

    std::atomic<bool> stop { false };
    // -1 means the job has not answered yet, 0 that its take was refused, 1 that it was granted.
    std::atomic<int> result { -1 };
    JobThreads jobs (1);
    jobs.add ([&] (juce::AudioFormatManager&) { result = budget.take (1.0, [&] { return stop.load(); }) ? 1 : 0; });

    juce::Thread::sleep (50);
    stop = true;
    jobs.waitUntilIdle();
    EXPECT_EQ (result, 0);
    // The one holder is the test's own take of 100; the wait that was stopped left nothing behind.
    EXPECT_EQ (budget.getHolders(), 1);
    budget.giveBack (100.0);
}

TEST (JobThreadsTest, StopSignalsRunningTasksAndDropsTheRest)
{
    std::atomic<bool> started { false }, sawExit { false }, laterRan { false };
    // With a single thread the second task has to queue behind the first, which runs until it is
    // told to exit.
    JobThreads jobs (1);
    jobs.add ([&] (juce::AudioFormatManager& formats) {
        EXPECT_GT (formats.getNumKnownFormats(), 0);
        started = true;
        while (! juce::Thread::currentThreadShouldExit())
            juce::Thread::sleep (1);
        sawExit = true;
    });
    jobs.add ([&] (juce::AudioFormatManager&) { laterRan = true; });

    // Without this wait, stop could drop the first task before it began, and sawExit would stay
    // false.
    while (! started)
        juce::Thread::yield();
    jobs.stop();
    jobs.waitUntilIdle();
    EXPECT_TRUE (sawExit);
    EXPECT_FALSE (laterRan);

    // A stopped pool takes no new work: this task is dropped and the wait below still returns.
    jobs.add ([&] (juce::AudioFormatManager&) { laterRan = true; });
    jobs.waitUntilIdle();
    EXPECT_FALSE (laterRan);
}

TEST (JobThreadsTest, TasksGivenToThePoolAtItsStartEachRunOnce)
{
    // Sized once here, since atomics can be neither copied nor moved; each task keeps a reference
    // to its own element.
    std::vector<std::atomic<int>> runs (6);
    std::deque<JobThreads::Task> first;
    for (auto& count : runs)
        first.push_back ([&count] (juce::AudioFormatManager&) { ++count; });

    JobThreads jobs (3, std::move (first));
    ASSERT_EQ (jobs.getNumStarted(), 3);
    jobs.waitUntilIdle();
    for (const auto& count : runs)
        EXPECT_EQ (count, 1);
}

TEST (JobThreadsTest, EndingThePoolStopsRunningTasksAndWaitsForThemToFinish)
{
    // Each task polls the engine's stop check from its first call on, then takes a while to end.
    constexpr int numJobs = 3;
    std::atomic<int> started { 0 }, finished { 0 };
    {
        JobThreads jobs (numJobs);
        ASSERT_EQ (jobs.getNumStarted(), numJobs);
        for (int i = 0; i < numJobs; ++i)
            jobs.add ([&] (juce::AudioFormatManager&) {
                ++started;
                while (! stopRequested())
                    juce::Thread::sleep (1);
                // Keeps the task busy after it has seen the stop, so a pool that ended without
                // waiting would leave finished below 3.
                juce::Thread::sleep (20);
                ++finished;
            });
        // All three tasks must be running before the scope ends, as one still queued might never
        // run. Each blocks until the stop, so the count reaches 3 only with three threads at work.
        while (started < numJobs)
            juce::Thread::yield();
    }
    EXPECT_EQ (finished, numJobs);

    // Off the pool's threads nothing asks for a stop.
    EXPECT_FALSE (stopRequested());
}
} // namespace

namespace
{
/** Runs body as a task of jobs and waits for it. */
void runAsTask (JobThreads& jobs, const std::function<void()>& body)
{
    // Holding body by reference is sound because this function does not return until the task is
    // done.
    jobs.add ([&body] (juce::AudioFormatManager&) { body(); });
    jobs.waitUntilIdle();
}

/** A worker that marks each piece it takes (and the thread that took it), a little slowly. */
JobThreads::PieceWorker markingWorker (std::vector<std::atomic<int>>& taken, std::mutex& mutex, std::set<std::thread::id>& threads)
{
    // Several threads may run this same worker at once, hence the atomic counts and the lock
    // around the set. A negative piece means that none are left.
    return [&] (const JobThreads::NextPiece& next) {
        for (int piece = next(); piece >= 0; piece = next())
        {
            ++taken[static_cast<size_t> (piece)];
            {
                const std::lock_guard<std::mutex> lock (mutex);
                threads.insert (std::this_thread::get_id());
            }
            // The pause leaves the other threads time to join before one thread has taken all the
            // pieces.
            juce::Thread::sleep (1);
        }
        return true;
    };
}
} // namespace

TEST (JobThreadsTest, SharedWorkTakesEveryPieceOnceAndIdleThreadsHelp)
{
    constexpr int pieces = 200;
    for (const bool inPool : { true, false })
    {
        SCOPED_TRACE (inPool ? "a task of four threads" : "not a job thread");
        std::vector<std::atomic<int>> taken (pieces);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        const auto worker = markingWorker (taken, mutex, threads);

        bool ok = false;
        JobThreads jobs (4);
        if (inPool)
            runAsTask (jobs, [&] { ok = JobThreads::shareWork (pieces, worker); });
        else
            ok = JobThreads::shareWork (pieces, worker);

        EXPECT_TRUE (ok);
        for (const auto& count : taken)
            EXPECT_EQ (count.load(), 1);
        if (inPool)
            EXPECT_GT (threads.size(), 1u) << "the three idle threads took none of 200 pieces";
        else
            EXPECT_EQ (threads.size(), 1u);
    }
}

TEST (JobThreadsTest, SharedWorkEndsOnAFailureAndPassesOnAHelpersException)
{
    JobThreads jobs (4);
    std::atomic<int> taken { 0 };
    // Starts as true so that only a false result from shareWork can satisfy the check below.
    bool ok = true;

    // Piece 10 fails: the call says so, and hardly any pieces are handed out after it.
    runAsTask (jobs, [&] {
        ok = JobThreads::shareWork (1000, [&] (const JobThreads::NextPiece& next) {
            for (int piece = next(); piece >= 0; piece = next())
            {
                ++taken;
                if (piece == 10)
                    return false;
                // Slows the handing out so the failure at piece 10 is noticed early; 100 of 1000
                // leaves ample room for pieces other threads take meanwhile.
                juce::Thread::sleep (1);
            }
            return true;
        });
    });
    EXPECT_FALSE (ok);
    EXPECT_LT (taken.load(), 100);

    // An exception on another thread than the caller's reaches the caller once all are done.
    const auto caller = std::make_shared<std::thread::id>();
    bool caught = false;
    runAsTask (jobs, [&] {
        *caller = std::this_thread::get_id();
        try
        {
            (void) JobThreads::shareWork (1000, [&] (const JobThreads::NextPiece& next) {
                for (int piece = next(); piece >= 0; piece = next())
                {
                    // The caller's own thread never throws, so a caught exception must have come
                    // across from a helper.
                    if (std::this_thread::get_id() != *caller)
                        throw std::bad_alloc();
                    juce::Thread::sleep (1);
                }
                return true;
            });
        }
        catch (const std::bad_alloc&)
        {
            caught = true;
        }
    });
    EXPECT_TRUE (caught);
}
