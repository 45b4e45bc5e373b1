// A MainComponent:: part: built into the app library (plexa_app), never into the engine.
#pragma once

#include "app/MainComponent.h"
#include "preflight/Preflight.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>

/** The preflight worker: one read-only pass over the target folder (PreflightRun), run once on
    its own thread. The callbacks are called on this worker thread, never on the message thread;
    the receiver marshals them itself. */
class MainComponent::FolderScanThread final : public juce::Thread
{
public:
    /** The preflight's record of every file, shared with the run that follows it. */
    using RecordsCallback = std::function<void (std::shared_ptr<const PreflightRecords> records)>;

    /** The request is copied and never changed during the run. onRecords, when given, is called
        once just before onFinished (never after a cancel). */
    FolderScanThread (const PreflightRequest& request, PreflightProgressCallback onProgress,
                      PreflightFinishedCallback onFinished, PreflightLiveTextCallback onLiveText,
                      RecordsCallback onRecords = nullptr);

    /** Sets cancelRequested, signals the thread to exit and waits for it without a time limit. */
    ~FolderScanThread() override;

    void run() override;

    /** Sets cancelRequested; the run then ends at its next check without calling onFinished. */
    void requestCancel() noexcept { cancelRequested.exchange (true); }

private:
    const PreflightRequest request;
    const PreflightProgressCallback onProgress;
    const PreflightFinishedCallback onFinished;
    const PreflightLiveTextCallback onLiveText;
    const RecordsCallback onRecords;
    juce::AudioFormatManager formatManager; // the reader context of every check and analysis of the run

public:
    /** Set by the controller (or the destructor) to cancel; only ever written with an exchange. */
    std::atomic<bool> cancelRequested { false };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FolderScanThread)
};
