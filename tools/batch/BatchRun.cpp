#include "batch/BatchRun.h"

#include "batch/BatchOutput.h"
#include "batch/ConsoleControl.h"
#include "engine/ProcessingRun.h"
#include "preflight/DisplayText.h"
#include "preflight/Preflight.h"
#include "preflight/TerminalLines.h"

#include <csignal>
#include <cstdio>
#include <iostream>

#include <unistd.h>

std::atomic<bool> batchStopRequested { false };

namespace
{
extern "C" void onInterrupt (int)
{
    batchStopRequested.store (true);
}

/** Runs a job on a juce::Thread, so the engine's reads and writes see a stop request at their next
    piece, while this thread turns Ctrl+C into that request. */
class BatchWorker final : public juce::Thread
{
public:
    explicit BatchWorker (std::function<void()> jobToRun) : juce::Thread ("plexa-batch worker"), job (std::move (jobToRun)) {}

    void run() override { job(); }

    /** Starts the job and waits for it, passing a stop request on; returns whether one was made. */
    bool runToEnd()
    {
        startThread();
        bool interrupted = false;
        while (isThreadRunning())
        {
            if (batchStopRequested.load() && ! interrupted)
            {
                interrupted = true;
                signalThreadShouldExit();
            }
            wait (20);
        }
        return interrupted || batchStopRequested.load();
    }

private:
    std::function<void()> job;
};

struct Console
{
    bool colour = false;      // standard output is a terminal
    juce::int64 startMs = juce::Time::currentTimeMillis();
    bool progressShown = false;

    void line (const juce::String& text)
    {
        clearProgress();
        std::cout << formatOutputLine (text, colour).toStdString() << "\n";
        std::cout.flush();
    }

    void progress (int position, int total, const juce::String& name)
    {
        if (! colour)
            return;
        const double elapsed = static_cast<double> (juce::Time::currentTimeMillis() - startMs) / 1000.0;
        std::cerr << formatProgressLine (position, total, name, elapsed).toStdString();
        std::cerr.flush();
        progressShown = true;
    }

    void clearProgress()
    {
        if (! progressShown)
            return;
        std::cerr << "\r\x1b[K";
        std::cerr.flush();
        progressShown = false;
    }

    void error (const juce::String& text)
    {
        clearProgress();
        // Errors name files too; on a terminal their control characters are shown escaped.
        std::cerr << (isatty (STDERR_FILENO) != 0 ? escapeControlCharacters (text) : text).toStdString() << "\n";
        std::cerr.flush();
    }
};

bool writeReport (const juce::String& path, const std::vector<juce::String>& lines)
{
    juce::String text;
    for (const auto& l : lines)
        text << l << "\n";
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    // The report is the user's own file name: it is replaced as a whole, through a temporary file.
    return file.replaceWithText (text, false, false, "\n");
}
} // namespace

int runBatch (const BatchOptions& options)
{
    std::signal (SIGINT, onInterrupt);
    std::signal (SIGTERM, onInterrupt);

    Console console;
    console.colour = prepareBatchConsole();

    const auto target = juce::File::getCurrentWorkingDirectory().getChildFile (options.folder);
    if (! target.isDirectory())
    {
        console.error ("plexa-batch: not a folder: " + options.folder);
        return batchExitUsage;
    }

    const auto& s = options.settings;
    juce::AudioFormatManager formatManager;
    formatManager.registerBasicFormats();

    // Preflight.
    std::optional<PreflightResult> preflight;
    BatchWorker preflightWorker ([&]
    {
        juce::AudioFormatManager threadFormats;
        threadFormats.registerBasicFormats();
        preflight = runPreflight (makePreflightRequest (s, target.getFullPathName()), threadFormats,
                                  [&] (int done, int total) { console.progress (done, total, "preflight"); });
    });
    const bool preflightInterrupted = preflightWorker.runToEnd();
    console.clearProgress();
    if (preflightInterrupted || ! preflight.has_value())
        return batchExitInterrupted;

    for (const auto& l : preflight->terminalLines)
        console.line (l);

    if (options.reportFile.isNotEmpty() && ! writeReport (options.reportFile, preflight->reportLines))
        console.error ("plexa-batch: could not write the report to " + options.reportFile);

    if (preflight->startBlocked)
    {
        console.error ("Cannot start: resolve the file or output-setting errors shown in preflight.");
        return batchExitBlocked;
    }
    if (options.preflightOnly || preflight->files.empty())
        return batchExitSuccess;

    // The processing run, over the files the preflight accepted.
    juce::StringArray files;
    for (const auto& f : preflight->files)
        files.add (f.getFullPathName());

    int exitCode = batchExitSuccess;
    ProcessingRun::Outcome outcome = ProcessingRun::Outcome::Stopped;
    juce::String summary;
    ProcessingRun::Callbacks callbacks;
    callbacks.onLogLine = [&] (const juce::String& text)
    {
        // A log line may be empty (a blank line of the log) or hold several lines.
        juce::StringArray lines;
        lines.addLines (text);
        if (lines.isEmpty())
            lines.add ({});
        for (const auto& l : lines)
            console.line (l);
    };
    callbacks.onProgress = [&] (int position, int total, const juce::String& name) { console.progress (position, total, name); };
    callbacks.onFinished = [&] (const juce::File&, const juce::File&, int written, int total)
    {
        summary = runSummaryText (written, total);
    };
    callbacks.onError = [&] (ProcessingRun::ErrorKind kind, const juce::String& text)
    {
        console.error (text);
        exitCode = kind == ProcessingRun::ErrorKind::OutputFolder ? batchExitOutputFolder : batchExitBlocked;
    };

    BatchWorker runWorker ([&]
    {
        juce::AudioFormatManager threadFormats;
        threadFormats.registerBasicFormats();
        ProcessingRun run (makeProcessingRequest (s, target.getFullPathName(), files), threadFormats, callbacks,
                           &batchStopRequested);
        outcome = run.run();
    });
    const bool runInterrupted = runWorker.runToEnd();
    console.clearProgress();

    if (summary.isNotEmpty())
        console.line (summary);
    if (runInterrupted)
        return batchExitInterrupted;
    if (outcome == ProcessingRun::Outcome::Stopped)
        return batchExitInterrupted;
    return exitCode;
}
