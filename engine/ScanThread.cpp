// Built into the app library (plexa_app), not the engine: MainComponent::ScanThread is a nested class of the window.
#include "engine/ScanThread.h"

#include <new>
#include <utility>

MainComponent::ScanThread::ScanThread (const ProcessingRequest& requestToUse, ProcessingRun::LogLineCallback logLine,
                                       ProcessingRun::ProgressCallback progress,
                                       ProcessingRun::OutputReadyCallback outputReady,
                                       ProcessingRun::FinishedCallback finished, ProcessingRun::ErrorCallback error,
                                       std::shared_ptr<const PreflightRecords> recordsToUse)
    : juce::Thread ("Orvane_Plexa_ScanThread"),
      request (requestToUse),
      records (std::move (recordsToUse)),
      onLogLine (std::move (logLine)),
      onProgress (std::move (progress)),
      onOutputReady (std::move (outputReady)),
      onFinished (std::move (finished)),
      onError (std::move (error))
{
    formatManager.registerBasicFormats();
}

MainComponent::ScanThread::~ScanThread()
{
    requestStop();
    stopThread (-1);
    formatManager.clearFormats();
}

void MainComponent::ScanThread::requestStop()
{
    stopRequested.store (true);
    signalThreadShouldExit();
    notify();
    wakeEvent.signal();
}

void MainComponent::ScanThread::run()
{
    // ProcessingRun::run catches running out of memory itself; this catch is the thread's own, for
    // setting the run up, so that no exception leaves the thread.
    try
    {
        ProcessingRun processing (request, formatManager,
                                  { onLogLine, onProgress, onOutputReady, onFinished, onError }, &stopRequested);
        processing.setPreflightRecords (records);
        processing.run();
    }
    catch (const std::bad_alloc&)
    {
        try
        {
            if (onError != nullptr)
                onError (ErrorKind::Processing, ProcessingRun::outOfMemoryMessage);
        }
        catch (const std::bad_alloc&)
        {
            // Nothing more can be said; no exception may leave the thread.
        }
    }
}
