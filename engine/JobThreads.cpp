#include "engine/JobThreads.h"

#include "engine/EngineBasics.h"

#include <algorithm>
#include <chrono>
#include <thread>

#if defined(__GLIBC__)
 #include <malloc.h>
 #include <sys/resource.h>
#endif

namespace
{
/** The JobThreads whose thread this is; null on other threads. */
thread_local JobThreads* currentPool = nullptr;
} // namespace

/** One shareWork call's pieces. Lives on the caller's stack: it is taken out of the offers and
    every helper has left it (both under the pool's lock) before the caller returns. */
struct JobThreads::Offer
{
    Offer (int pieces, const PieceWorker& pieceWorker) : numPieces (pieces), worker (pieceWorker) {}

    // Only a snapshot: another worker may take the last piece right after, in which case take
    // gives -1.
    [[nodiscard]] bool hasPiecesLeft() const { return ! failed.load() && next.load() < numPieces; }

    [[nodiscard]] int take()
    {
        if (failed.load())
            return -1;
        // fetch_add gives each number to one worker. Late callers push next past the end, hence
        // the comparison: with 3 pieces the calls give 0, 1, 2, then -1.
        const auto piece = next.fetch_add (1);
        return piece < numPieces ? piece : -1;
    }

    const int numPieces;
    const PieceWorker& worker;
    std::atomic<int> next { 0 };
    std::atomic<bool> failed { false };
    int active = 0;           // helpers inside worker; guarded by the pool's mutex
    std::exception_ptr error; // a helper's exception; guarded by the pool's mutex
};

/** A job's stack: the engine's work keeps its data on the heap, and each stack is address space
    taken for as long as the job lives (the system's default is often 8 MiB). */
static constexpr size_t jobStackBytes = 2u << 20;

class JobThreads::Job final : public juce::Thread
{
public:
    /** The format manager is made here, on the thread that makes the jobs, so that a job that
        starts has nothing left to allocate before its first task. */
    explicit Job (JobThreads& ownerToUse) : juce::Thread ("Plexa job", jobStackBytes), owner (ownerToUse)
    {
        formats.registerBasicFormats();
    }

    void run() override
    {
        currentPool = &owner;
        owner.work (formats);
        owner.jobEnded();
    }

private:
    JobThreads& owner;
    juce::AudioFormatManager formats;
};

namespace
{
/** Under a limit on the process's address space (ulimit -v), each heap arena that the C library
    sets up for another thread reserves 64 MiB of it: a few jobs would take all of it before any
    work. With such a limit the threads share the one heap. */
void shareOneHeapUnderAddressSpaceLimit()
{
#if defined(__GLIBC__)
    static const bool once = [] {
        struct rlimit limit
        {};
        if (getrlimit (RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            (void) mallopt (M_ARENA_MAX, 1);
        return true;
    }();
    juce::ignoreUnused (once);
#endif
}
} // namespace

int jobsTheseDescriptorsServe (int asked, juce::int64 spare) noexcept
{
    if (spare < 0)
        return asked;
    const auto served = (spare - descriptorsBesideJobs) / descriptorsPerJob;
    return static_cast<int> (std::clamp<juce::int64> (served, 1, std::max (1, asked)));
}

JobThreads::JobThreads (int count, std::deque<Task> firstTasks)
    : tasks (std::move (firstTasks)), queued (static_cast<int> (tasks.size()))
{
    shareOneHeapUnderAddressSpaceLimit();

    // Each job is made and started only while there is room for it and its work: when memory is
    // short, fewer jobs share the tasks (with none, the caller does the work itself) instead of
    // leaving none of it for any (JUCE's containers fail by writing through a null pointer).
    for (int i = 0; i < count; ++i)
    {
        if (! memoryHeadroomAvailable (memoryHeadroomBytes + jobStackBytes))
            break;
        try
        {
            threads.push_back (std::make_unique<Job> (*this));
        }
        catch (const std::bad_alloc&)
        {
            break;
        }
        if (! threads.back()->startThread())
        {
            threads.pop_back();
            break;
        }
        ++numStarted;
    }
}

JobThreads::~JobThreads()
{
    stop();

    // JUCE's stopThread looks every 2 ms for a thread to have ended, which a pool's end would wait
    // for in full; the jobs say when they end instead, and only the last steps of a thread that
    // has left its work are waited for here. (A thread that never got to its work is looked for
    // every 2 ms, as before.)
    {
        std::unique_lock<std::mutex> lock (mutex);
        while (! jobEnd.wait_for (lock, std::chrono::milliseconds (2), [this] { return endedJobs == numStarted; }))
            if (std::none_of (threads.begin(), threads.end(), [] (const auto& thread) { return thread->isThreadRunning(); }))
                break;
    }
    for (auto& thread : threads)
    {
        while (thread->isThreadRunning())
            std::this_thread::yield();
        thread->stopThread (-1);
    }
}

void JobThreads::jobEnded()
{
    // Counted and notified under the lock, so the pool, which waits for this, cannot end between the two.
    const std::lock_guard<std::mutex> lock (mutex);
    ++endedJobs;
    jobEnd.notify_all();
}

void JobThreads::add (Task task)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (stopping)
            return;
        tasks.push_back (std::move (task));
        queued.store (static_cast<int> (tasks.size()));
    }
    // One is enough: whichever thread waits on taskAdded can take the task.
    taskAdded.notify_one();
}

void JobThreads::stop()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
        tasks.clear();
        queued.store (0);
    }
    for (auto& thread : threads)
        thread->signalThreadShouldExit();
    taskAdded.notify_all();
    // Clearing the queue may have made the pool idle without a task finishing, so waitUntilIdle
    // has to look again.
    taskDone.notify_all();
}

void JobThreads::waitForTask (int milliseconds)
{
    std::unique_lock<std::mutex> lock (mutex);
    taskDone.wait_for (lock, std::chrono::milliseconds (milliseconds), [this] { return taskFinished; });
    // The flag keeps a finish that falls between two calls, so the next call returns at once;
    // several finishes count as one.
    taskFinished = false;
}

void JobThreads::waitUntilIdle()
{
    std::unique_lock<std::mutex> lock (mutex);
    taskDone.wait (lock, [this] { return running == 0 && tasks.empty(); });
}

void JobThreads::work (juce::AudioFormatManager& formats)
{
    for (;;)
    {
        Task task;
        {
            std::unique_lock<std::mutex> lock (mutex);
            taskAdded.wait (lock, [this] { return stopping || ! tasks.empty() || joinableOffer() != nullptr; });
            if (tasks.empty())
            {
                if (stopping)
                    return;

                // No task: help with shared work until its pieces run out or a task comes.
                auto* offer = joinableOffer();
                ++offer->active;
                lock.unlock();
                help (*offer);
                continue;
            }
            task = std::move (tasks.front());
            tasks.pop_front();
            queued.store (static_cast<int> (tasks.size()));
            // Raised under the same lock as the pop, so waitUntilIdle cannot find an empty queue
            // and no running task while this one is in hand.
            ++running;
        }

        task (formats);

        {
            const std::lock_guard<std::mutex> lock (mutex);
            --running;
            taskFinished = true;
        }
        taskDone.notify_all();
    }
}

JobThreads::Offer* JobThreads::joinableOffer() const
{
    for (auto* offer : offers)
        if (offer->hasPiecesLeft())
            return offer;
    return nullptr;
}

void JobThreads::help (Offer& offer)
{
    // Joined under the lock with offer.active counted, so the offer outlives this call.
    std::exception_ptr error;
    auto ok = false;
    try
    {
        // Once tasks are queued a helper is told -1, as if the pieces had run out, and its thread
        // goes back to the queue; untaken pieces stay for the other workers.
        ok = offer.worker ([this, &offer] { return queued.load() > 0 ? -1 : offer.take(); });
    }
    catch (...)
    {
        error = std::current_exception();
    }

    if (! ok)
        offer.failed.store (true);

    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (error != nullptr && offer.error == nullptr)
            offer.error = error;
        --offer.active;
    }
    helperLeft.notify_all();
}

bool JobThreads::share (int numPieces, const PieceWorker& worker)
{
    Offer offer (numPieces, worker);
    {
        const std::lock_guard<std::mutex> lock (mutex);
        offers.push_back (&offer);
    }
    taskAdded.notify_all();

    std::exception_ptr error;
    auto ok = false;
    // An exception may not leave yet: the offer lives in this stack frame and helpers may still be
    // using it.
    try
    {
        ok = worker ([&offer] { return offer.take(); });
    }
    catch (...)
    {
        error = std::current_exception();
    }

    if (! ok)
        offer.failed.store (true);

    {
        std::unique_lock<std::mutex> lock (mutex);
        // Taken out first so that nobody new can join, then the wait lets those inside leave.
        offers.erase (std::find (offers.begin(), offers.end(), &offer));
        helperLeft.wait (lock, [&offer] { return offer.active == 0; });
        // The caller's own exception goes before a helper's.
        if (error == nullptr)
            error = offer.error;
    }

    if (error != nullptr)
        std::rethrow_exception (error);

    // ok speaks for the calling thread alone, failed for the helpers too.
    return ok && ! offer.failed.load();
}

bool JobThreads::shareWork (int numPieces, const PieceWorker& worker)
{
    if (numPieces <= 0)
        return true;

    if (auto* pool = currentPool; pool != nullptr && pool->numStarted > 1 && numPieces > 1)
        return pool->share (numPieces, worker);

    // One worker on one thread, so a plain counter does and an exception reaches the caller
    // directly.
    int next = 0;
    return worker ([&next, numPieces] { return next < numPieces ? next++ : -1; });
}

//==============================================================================
bool SharedMemoryBudget::take (double bytes, const std::function<bool()>& stopRequested)
{
    std::unique_lock<std::mutex> lock (mutex);
    // With a budget of 100 and 60 in use, a request for 50 waits; once no holder is left it
    // passes, as would one for 200.
    while (holders > 0 && inUse + bytes > budget)
    {
        if (stopRequested())
            return false;
        // The time limit makes the loop ask stopRequested again even if nobody gives anything
        // back.
        changed.wait_for (lock, std::chrono::milliseconds (20));
    }
    ++holders;
    inUse += bytes;
    return true;
}

bool SharedMemoryBudget::tryTake (double bytes)
{
    // Answering yes to the stop question turns the first need to wait into a refusal.
    return take (bytes, [] { return true; });
}

void SharedMemoryBudget::giveBack (double bytes)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        --holders;
        // Set to exactly 0 with the last holder, so rounding left by adding and subtracting
        // doubles does not build up.
        inUse = holders > 0 ? inUse - bytes : 0.0;
    }
    changed.notify_all();
}

int SharedMemoryBudget::getHolders() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return holders;
}
