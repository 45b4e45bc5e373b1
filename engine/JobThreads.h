#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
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

    /** firstTasks are queued before any thread starts, so that each thread goes to work as it
        starts instead of being woken for it (wake-ups at a pool's start can crowd two threads
        onto one core while another idles). */
    explicit JobThreads (int count, std::deque<Task> firstTasks = {});
    ~JobThreads();

    /** How many of the threads could be started: fewer than asked for when memory is short (a
        job is started only while there is room for it and its work); with none, queued tasks
        never run and the caller does the work itself. */
    [[nodiscard]] int getNumStarted() const noexcept { return numStarted; }

    /** Queues a task; ignored after stop(). */
    void add (Task task);
    void stop();

    /** Returns once a task has finished since the last call, or after the time. */
    void waitForTask (int milliseconds);
    /** Returns once no task runs or waits. */
    void waitUntilIdle();

    /** Gives the next piece number to work on, or -1 when there is none for this worker. */
    using NextPiece = std::function<int()>;
    /** Works on pieces taken from nextPiece; false on a failure (a stop), after which no further
        pieces are handed out. */
    using PieceWorker = std::function<bool (const NextPiece& nextPiece)>;

    /** Work in numPieces independent pieces, done by worker on the calling thread and, when the
        caller is a task of a JobThreads with more than one thread, also on those of its threads
        that have no task to run while the pieces last (a helper leaves once tasks are queued).
        Every piece is taken exactly once. Returns once every worker has returned: true when
        none failed. An exception of any worker is passed on to the caller, after all have
        returned. */
    [[nodiscard]] static bool shareWork (int numPieces, const PieceWorker& worker);

private:
    class Job;
    struct Offer;
    void work (juce::AudioFormatManager& formats);
    [[nodiscard]] Offer* joinableOffer() const;
    void help (Offer& offer);
    void jobEnded();
    [[nodiscard]] bool share (int numPieces, const PieceWorker& worker);

    std::mutex mutex;
    std::condition_variable taskAdded, taskDone, helperLeft, jobEnd;
    std::deque<Task> tasks;
    std::atomic<int> queued { 0 }; // tasks.size(), read without the lock by helpers
    std::vector<Offer*> offers;    // shared work that idle threads may join
    int running = 0;
    bool taskFinished = false;
    bool stopping = false;
    int numStarted = 0;
    int endedJobs = 0; // threads that have left work(); guarded by mutex
    std::vector<std::unique_ptr<Job>> threads;

    JUCE_DECLARE_NON_COPYABLE (JobThreads)
};

/** The most file descriptors one job of the preflight or the run holds at once: the source's
    reader and a second open of it (for its content hash or its proof), or the source and the
    output being written, or both sources of an L/R pair and their output. (Runs under a lowered
    `ulimit -n` took about two per job.) */
inline constexpr int descriptorsPerJob = 3;

/** What the run holds besides its jobs (its log, the folder being listed, the output folder),
    with room to spare. */
inline constexpr int descriptorsBesideJobs = 4;

/** The most jobs, up to asked, that spare free descriptors serve; at least 1 (a job alone does
    what it can). spare below 0: no limit, asked itself. */
[[nodiscard]] int jobsTheseDescriptorsServe (int asked, juce::int64 spare) noexcept;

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
    /** Takes bytes when take would not have to wait; otherwise takes nothing and returns false. */
    [[nodiscard]] bool tryTake (double bytes);
    void giveBack (double bytes);

    [[nodiscard]] int getHolders() const;

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    const double budget;
    double inUse = 0.0;
    int holders = 0;
};
