// Scheduling with several jobs: files are planned and written on the job threads within the
// memory budget, and their results applied and logged in file order on the run's thread.
#include "engine/ProcessingRunParts.h"

using namespace processingRunParts;

/** What the jobs of one run share: each file's plan and result, which steps are done, the memory
    they hold and the job threads themselves (last, so their threads end before the rest goes). */
struct ProcessingRun::JobsState
{
    JobsState (size_t count, int numJobs, double memoryBudget)
        : plans (count), results (count), planned (count, 0), finished (count, 0), memory (memoryBudget),
          jobThreads (numJobs)
    {
    }

    /** Runs work on a job; out of memory there is passed to the run's thread. */
    template <typename Work>
    void guarded (Work&& work)
    {
        try
        {
            work();
        }
        catch (const std::bad_alloc&)
        {
            outOfMemory = true;
        }
    }

    [[nodiscard]] bool isSet (const std::vector<char>& flags, size_t i)
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        return flags[i] != 0;
    }

    /** The ticket of a finished file whose output is still being synced and moved, else null. */
    [[nodiscard]] std::shared_ptr<FinishTicket> finishingTicket (size_t i)
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        const auto& result = results[i];
        if (! result.has_value() || result->finishing == nullptr || result->finishing->isDone())
            return nullptr;
        return result->finishing;
    }

    void finish (size_t i, FileResult result)
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        results[i] = std::move (result);
        finished[i] = 1;
    }

    std::vector<FilePlan> plans;
    std::vector<std::optional<FileResult>> results;
    std::vector<char> planned, finished;
    std::mutex stateMutex; // guards planned, finished and results
    std::atomic<bool> outOfMemory { false };
    std::list<size_t> waitingWrites; // named, not yet queued: the run's thread's own
    SharedMemoryBudget memory;
    JobThreads jobThreads;
};

void ProcessingRun::queuePlan (JobsState& state, size_t i)
{
    state.jobThreads.add ([&state, this, i] (juce::AudioFormatManager& manager) {
        state.guarded ([&state, &manager, this, i] {
            screenFile (state.plans[i], static_cast<int> (i), manager);
            analyseFile (state.plans[i]);
            const std::lock_guard<std::mutex> lock (state.stateMutex);
            state.planned[i] = 1;
        });
    });
}

void ProcessingRun::queueWrite (JobsState& state, size_t i)
{
    state.jobThreads.add ([&state, this, i] (juce::AudioFormatManager& manager) {
        state.guarded ([&state, &manager, this, i] {
            auto& plan = state.plans[i];
            struct GiveBack
            {
                const ProcessingRun& run;
                FilePlan& plan;
                ~GiveBack() { run.releaseHeld (plan); }
            } const giveBack { *this, plan };
            clearOutputFailureReason();
            state.finish (i, writeFile (plan, manager));
        });
    });
}

void ProcessingRun::queueWaitingWrites (JobsState& state)
{
    // The memory a write needs is taken here, never on a job, so no job waits for another that
    // cannot start. A write that finds the budget taken waits for the jobs to give some back;
    // those behind it that need none, or whose audio is already loaded, go on.
    bool memoryTaken = false;
    for (auto waiting = state.waitingWrites.begin(); waiting != state.waitingWrites.end();)
    {
        auto& plan = state.plans[*waiting];
        if (plan.heldBytes <= 0.0)
        {
            const auto bytes = wholeFileBytes (plan);
            if (bytes > 0.0)
            {
                if (memoryTaken || ! state.memory.tryTake (bytes))
                {
                    memoryTaken = true;
                    ++waiting;
                    continue;
                }
                plan.heldBytes = bytes;
            }
        }
        queueWrite (state, *waiting);
        waiting = state.waitingWrites.erase (waiting);
    }
}

bool ProcessingRun::releaseFile (JobsState& state, size_t i, int total)
{
    std::optional<FileResult> result;
    {
        const std::lock_guard<std::mutex> lock (state.stateMutex);
        result = std::move (state.results[i]);
    }
    log->setFileNumber (static_cast<int> (i) + 1);
    if (callbacks.onProgress)
        callbacks.onProgress (static_cast<int> (i) + 1, total, files[i].getFileName());
    return applyResult (*result);
}

bool ProcessingRun::processFilesInJobs (int total)
{
    // A file is screened and analysed by a job, its duplicate test and output name are settled on
    // this thread in file order (so they are what one job would give), it is written by a job, and
    // its block is logged here in file order once the blocks before it are.
    const auto count = static_cast<size_t> (total);
    struct SharedMemoryInUse
    {
        SharedMemoryBudget*& budget;
        ~SharedMemoryInUse() { budget = nullptr; } // after the jobs' threads have ended
    } const inUse { sharedMemory };
    JobsState state (count, std::min (jobs, total), jobsMemoryBudget());
    if (state.jobThreads.getNumStarted() == 0)
        return processFilesInTurn (total); // no thread could be started: the files are done here
    sharedMemory = &state.memory;

    const auto ahead = static_cast<size_t> (jobs) * 2; // files screened ahead of the last one logged
    size_t nextToPlan = 0, nextToName = 0, nextToRelease = 0;
    bool stopping = false;

    while (! stopping)
    {
        while (nextToPlan < count && nextToPlan < nextToRelease + ahead)
            queuePlan (state, nextToPlan++);

        for (; nextToName < nextToPlan && state.isSet (state.planned, nextToName); ++nextToName)
        {
            auto& filePlan = state.plans[nextToName];
            checkDuplicate (filePlan);
            reserveName (filePlan);
            if (filePlan.result.has_value())
            {
                releaseHeld (filePlan);
                state.finish (nextToName, std::move (*filePlan.result));
            }
            else
            {
                state.waitingWrites.push_back (nextToName);
            }
        }
        queueWaitingWrites (state);

        for (; nextToRelease < nextToName && state.isSet (state.finished, nextToRelease)
               && state.finishingTicket (nextToRelease) == nullptr;
             ++nextToRelease)
        {
            const auto carryOn = releaseFile (state, nextToRelease, total);
            if (! log->isWritingToFile())
                return false;
            if (! carryOn)
                stopping = true;
        }

        if (nextToRelease == count)
            return true;

        if (state.outOfMemory)
        {
            state.jobThreads.stop();
            state.jobThreads.waitUntilIdle();
            throw std::bad_alloc();
        }

        if (stopping || stopRequested())
            break;

        // The next block waits for its output's move (which may have just ended); the jobs go on meanwhile.
        if (nextToRelease < nextToName && state.isSet (state.finished, nextToRelease))
        {
            if (const auto ticket = state.finishingTicket (nextToRelease))
                (void) ticket->waitFor (10);
        }
        else
        {
            state.jobThreads.waitForTask (10);
        }
    }

    // A stop: every job ends its file at once; what they finished is logged in file order, and a
    // file whose output was never started has no block.
    state.jobThreads.stop();
    state.jobThreads.waitUntilIdle();

    for (; nextToRelease < nextToName; ++nextToRelease)
    {
        if (! state.isSet (state.finished, nextToRelease))
            continue;
        (void) releaseFile (state, nextToRelease, total);
        if (! log->isWritingToFile())
            return false;
    }
    return true;
}
