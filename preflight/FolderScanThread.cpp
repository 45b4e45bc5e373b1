#include "preflight/FolderScanThread.h"

#include <new>
#include <utility>

MainComponent::FolderScanThread::FolderScanThread (const PreflightRequest& requestToUse,
                                                   PreflightProgressCallback progressCallback,
                                                   PreflightFinishedCallback finishedCallback,
                                                   PreflightLiveTextCallback liveTextCallback)
    : juce::Thread ("Orvane_Plexa_FolderScanThread"),
      request (requestToUse),
      onProgress (std::move (progressCallback)),
      onFinished (std::move (finishedCallback)),
      onLiveText (std::move (liveTextCallback))
{
    formatManager.registerBasicFormats();
}

MainComponent::FolderScanThread::~FolderScanThread()
{
    cancelRequested.exchange (true);
    signalThreadShouldExit();
    stopThread (-1);
}

void MainComponent::FolderScanThread::run()
{
    PreflightCallbacks callbacks;
    callbacks.onProgress = onProgress;
    callbacks.onFinished = onFinished;
    callbacks.onLiveText = onLiveText;
    callbacks.shouldStop = [this] { return cancelRequested.load(); };

    // PreflightRun catches running out of memory itself; a failure to set the run up is the same case.
    try
    {
        PreflightRun preflight (request, formatManager, std::move (callbacks));
        preflight.run();
    }
    catch (const std::bad_alloc&)
    {
        try
        {
            const juce::String message ("Not enough memory to complete preflight safely.");
            if (onLiveText != nullptr)
                onLiveText (message);
            if (onFinished != nullptr)
                onFinished ({}, { message }, { message }, true);
        }
        catch (const std::bad_alloc&)
        {
            // Nothing more can be said; no exception may leave the thread.
        }
    }
}
