#include "engine/JobThreads.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{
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

    juce::Thread::sleep (100);
    EXPECT_FALSE (secondTook) << "80 + 50 went over the budget of 100";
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
    std::atomic<int> result { -1 };
    JobThreads jobs (1);
    jobs.add ([&] (juce::AudioFormatManager&) { result = budget.take (1.0, [&] { return stop.load(); }) ? 1 : 0; });

    juce::Thread::sleep (50);
    stop = true;
    jobs.waitUntilIdle();
    EXPECT_EQ (result, 0);
    EXPECT_EQ (budget.getHolders(), 1);
    budget.giveBack (100.0);
}

TEST (JobThreadsTest, StopSignalsRunningTasksAndDropsTheRest)
{
    std::atomic<bool> started { false }, sawExit { false }, laterRan { false };
    JobThreads jobs (1);
    jobs.add ([&] (juce::AudioFormatManager& formats) {
        EXPECT_GT (formats.getNumKnownFormats(), 0);
        started = true;
        while (! juce::Thread::currentThreadShouldExit())
            juce::Thread::sleep (1);
        sawExit = true;
    });
    jobs.add ([&] (juce::AudioFormatManager&) { laterRan = true; });

    while (! started)
        juce::Thread::yield();
    jobs.stop();
    jobs.waitUntilIdle();
    EXPECT_TRUE (sawExit);
    EXPECT_FALSE (laterRan);

    jobs.add ([&] (juce::AudioFormatManager&) { laterRan = true; });
    jobs.waitUntilIdle();
    EXPECT_FALSE (laterRan);
}
} // namespace
