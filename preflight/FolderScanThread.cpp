#include "preflight/FolderScanThread.h"

#include <new>
#include <utility>

MainComponent::FolderScanThread::FolderScanThread (const PreflightRequest& requestToUse,
                                                   PreflightProgressCallback progressCallback,
                                                   PreflightFinishedCallback finishedCallback,
                                                   PreflightLiveTextCallback liveTextCallback,
                                                   RecordsCallback recordsCallback)
    : juce::Thread ("Orvane_Plexa_FolderScanThread"),
      request (requestToUse),
      onProgress (std::move (progressCallback)),
      onFinished (std::move (finishedCallback)),
      onLiveText (std::move (liveTextCallback)),
      onRecords (std::move (recordsCallback))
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
    // PreflightRun catches running out of memory itself; a failure to set the run up is the same case.
    try
    {
        PreflightCallbacks callbacks;
        callbacks.onProgress = onProgress;
        callbacks.onFinished = onFinished;
        callbacks.onLiveText = onLiveText;
        callbacks.shouldStop = [this] { return cancelRequested.load(); };
        if (onRecords != nullptr)
            callbacks.onRecords = [this] (PreflightRecords records) {
                onRecords (std::make_shared<const PreflightRecords> (std::move (records)));
            };

        PreflightRun preflight (request, formatManager, std::move (callbacks));
        preflight.run();
    }
    catch (const std::bad_alloc&)
    {
        // When not even the message fits, nothing more can be said; no exception may leave the thread.
        deliverPreflightOutOfMemory (onLiveText, onFinished);
    }
}
