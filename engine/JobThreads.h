#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

/** A fixed set of juce::Threads that each take the next task and run it with an AudioFormatManager
    of its own (basic formats registered), for work that reads and writes audio files at once.

    stop() drops the tasks not started and signals every thread's exit flag, which the engine's
    reads and writes poll, so running tasks end at their next block. The destructor stops and
    waits for the threads. Tasks must not throw. */
class JobThreads
{
public:
    using Task = std::function<void (juce::AudioFormatManager&)>;

    explicit JobThreads (int count);
    ~JobThreads();

    /** How many of the threads could be started; with none, queued tasks never run. */
    [[nodiscard]] int getNumStarted() const noexcept { return numStarted; }

    /** Queues a task; ignored after stop(). */
    void add (Task task);
    void stop();

    /** Returns once a task has finished since the last call, or after the time. */
    void waitForTask (int milliseconds);
    /** Returns once no task runs or waits. */
    void waitUntilIdle();

private:
    class Job;
    void work (juce::AudioFormatManager& formats);

    std::mutex mutex;
    std::condition_variable taskAdded, taskDone;
    std::deque<Task> tasks;
    int running = 0;
    bool taskFinished = false;
    bool stopping = false;
    int numStarted = 0;
    std::vector<std::unique_ptr<Job>> threads;

    JUCE_DECLARE_NON_COPYABLE (JobThreads)
};

/** A memory budget shared by jobs: a job that would take the whole-file buffers in use over the
    budget waits until others give theirs back. A job alone always goes on; the engine's own memory
    tests judge what one file may take. */
class SharedMemoryBudget
{
public:
    explicit SharedMemoryBudget (double budgetBytes) : budget (budgetBytes) {}

    /** Takes bytes, waiting while needed; false (nothing taken) when stopRequested says so while
        waiting. Each successful take is matched by one giveBack of the same bytes. */
    [[nodiscard]] bool take (double bytes, const std::function<bool()>& stopRequested);
    void giveBack (double bytes);

    [[nodiscard]] int getHolders() const;

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    const double budget;
    double inUse = 0.0;
    int holders = 0;
};
