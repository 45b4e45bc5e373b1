#include "engine/ScanThread.h"

#include <new>
#include <utility>

MainComponent::ScanThread::ScanThread (const ProcessingRequest& requestToUse, ProcessingRun::LogLineCallback logLine,
                                       ProcessingRun::ProgressCallback progress,
                                       ProcessingRun::OutputReadyCallback outputReady,
                                       ProcessingRun::FinishedCallback finished, ProcessingRun::ErrorCallback error)
    : juce::Thread ("Orvane_Plexa_ScanThread"),
      request (requestToUse),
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
    // ProcessingRun catches running out of memory itself; a failure to set the run up is the same case.
    try
    {
        ProcessingRun processing (request, formatManager,
                                  { onLogLine, onProgress, onOutputReady, onFinished, onError }, &stopRequested);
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
