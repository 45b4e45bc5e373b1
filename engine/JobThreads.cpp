#include "engine/JobThreads.h"

#include <chrono>

class JobThreads::Job final : public juce::Thread
{
public:
    explicit Job (JobThreads& ownerToUse) : juce::Thread ("Plexa job"), owner (ownerToUse) {}

    void run() override
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        owner.work (formats);
    }

private:
    JobThreads& owner;
};

JobThreads::JobThreads (int count)
{
    for (int i = 0; i < count; ++i)
        threads.push_back (std::make_unique<Job> (*this));
    for (auto& thread : threads)
        numStarted += thread->startThread() ? 1 : 0;
}

JobThreads::~JobThreads()
{
    stop();
    for (auto& thread : threads)
        thread->stopThread (-1);
}

void JobThreads::add (Task task)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (stopping)
            return;
        tasks.push_back (std::move (task));
    }
    taskAdded.notify_one();
}

void JobThreads::stop()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
        tasks.clear();
    }
    for (auto& thread : threads)
        thread->signalThreadShouldExit();
    taskAdded.notify_all();
    taskDone.notify_all();
}

void JobThreads::waitForTask (int milliseconds)
{
    std::unique_lock<std::mutex> lock (mutex);
    taskDone.wait_for (lock, std::chrono::milliseconds (milliseconds), [this] { return taskFinished; });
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
            taskAdded.wait (lock, [this] { return stopping || ! tasks.empty(); });
            if (tasks.empty())
                return;
            task = std::move (tasks.front());
            tasks.pop_front();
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

//==============================================================================
bool SharedMemoryBudget::take (double bytes, const std::function<bool()>& stopRequested)
{
    std::unique_lock<std::mutex> lock (mutex);
    while (holders > 0 && inUse + bytes > budget)
    {
        if (stopRequested())
            return false;
        changed.wait_for (lock, std::chrono::milliseconds (20));
    }
    ++holders;
    inUse += bytes;
    return true;
}

void SharedMemoryBudget::giveBack (double bytes)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        --holders;
        inUse = holders > 0 ? inUse - bytes : 0.0;
    }
    changed.notify_all();
}

int SharedMemoryBudget::getHolders() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return holders;
}
