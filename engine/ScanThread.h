// Built into the app library (plexa_app), not the engine: MainComponent::ScanThread is a nested class of the window.
#pragma once

#include "app/MainComponent.h"
#include "app/ProcessingSettings.h"
#include "engine/ProcessingRun.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>

/** The processing worker: one ProcessingRun over the files of its request, run once on its own
    thread. The five callbacks are called on this worker thread, never on the message thread; the
    receiver marshals them itself. */
class MainComponent::ScanThread final : public juce::Thread
{
public:
    using ErrorKind = ProcessingRun::ErrorKind;

    /** The request is copied and never changed during the run. records: the preflight's findings
        for the request's files, made under its settings, or null; a source unchanged since its
        record is trusted by the run (ProcessingRun::setPreflightRecords). Starts stopped; call
        startThread. */
    ScanThread (const ProcessingRequest& request, ProcessingRun::LogLineCallback onLogLine,
                ProcessingRun::ProgressCallback onProgress, ProcessingRun::OutputReadyCallback onOutputReady,
                ProcessingRun::FinishedCallback onFinished, ProcessingRun::ErrorCallback onError,
                std::shared_ptr<const PreflightRecords> records = nullptr);

    /** Requests a stop, waits for the thread without a time limit and clears the format manager. */
    ~ScanThread() override;

    void run() override;

    /** The controller's STOP: sets stopRequested, signals the thread to exit and signals wakeEvent.
        Returns at once; the run ends at its next check, writing its footer when it got that far. */
    void requestStop();

private:
    const ProcessingRequest request;
    const std::shared_ptr<const PreflightRecords> records;
    const ProcessingRun::LogLineCallback onLogLine;
    const ProcessingRun::ProgressCallback onProgress;
    const ProcessingRun::OutputReadyCallback onOutputReady;
    const ProcessingRun::FinishedCallback onFinished;
    const ProcessingRun::ErrorCallback onError;
    juce::AudioFormatManager formatManager; // the reader context of every read and write of the run

public:
    /** Set by the controller's STOP and by the destructor; only ever set. */
    std::atomic<bool> stopRequested { false };
    /** Signalled together with stopRequested, so that a waiting worker notices the stop. */
    juce::WaitableEvent wakeEvent;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScanThread)
};
