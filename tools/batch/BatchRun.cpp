#include "batch/BatchRun.h"

#include "batch/BatchOutput.h"
#include "batch/ConsoleControl.h"
#include "engine/OutputWriting.h"
#include "engine/ProcessingRun.h"
#include "preflight/DisplayText.h"
#include "preflight/Preflight.h"
#include "preflight/RunTexts.h"
#include "preflight/TerminalLines.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#if JUCE_WINDOWS
 #include <windows.h>
 #include <algorithm>
#else
 #include <fcntl.h>
 #include <sys/stat.h>
#endif
#include <unistd.h>

std::atomic<bool> batchStopRequested { false };
std::atomic<int> batchStopSignal { 0 };

namespace
{
#if ! JUCE_WINDOWS
extern "C" void onStopSignal (int signalNumber);
extern "C" void onStopSignal (int signalNumber)
{
    // Only lock-free atomics here: this runs inside whatever the process was doing.
    int none = 0;
    batchStopSignal.compare_exchange_strong (none, signalNumber);
    batchStopRequested.store (true);
}

/** Ctrl+C, a closed terminal and a polite kill all stop the run the way STOP does. A reader
    that goes away (plexa-batch DIR | head) only loses the rest of standard output: the run goes
    on and the log in plx stays complete. */
void installSignalHandlers()
{
    struct sigaction stop
    {};
    stop.sa_handler = onStopSignal;
    stop.sa_flags = SA_RESTART; // reads and writes in progress carry on; the stop is polled
    sigemptyset (&stop.sa_mask);
    for (const auto signalNumber : { SIGINT, SIGTERM, SIGHUP })
        sigaction (signalNumber, &stop, nullptr);

    struct sigaction ignore
    {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset (&ignore.sa_mask);
    sigaction (SIGPIPE, &ignore, nullptr);
}
#else
/** Windows has no such signals: prepareBatchConsole() turns Ctrl+C, Ctrl+Break and a closed
    console into the same stop, and a reader that goes away makes writes fail, never the process. */
void installSignalHandlers() {}
#endif

/** The exit code of a run that a signal stopped: 128 + its number, as shells report it. */
[[nodiscard]] int stoppedExitCode()
{
    const auto signalNumber = batchStopSignal.load();
    return signalNumber > 0 ? 128 + signalNumber : batchExitInterrupted;
}

[[nodiscard]] juce::String systemReason (int error)
{
    return std::strerror (error);
}

/** Runs a stage of the tool (the preflight or the run) on a juce::Thread, so the engine's reads
    and writes see a stop request at their next piece, while this thread turns Ctrl+C into that
    request. */
class BatchWorker final : public juce::Thread
{
public:
    explicit BatchWorker (std::function<void()> stageToRun) : juce::Thread ("plexa-batch worker"), stage (std::move (stageToRun)) {}

    void run() override
    {
        stage();
        stageEnded.signal();
    }

    /** Starts the stage and waits for it, passing a stop request on; returns whether one was made.
        The end of the stage wakes this thread at once; a stop request is looked for every 20 ms. */
    bool runToEnd()
    {
        bool interrupted = false;
        if (startThread())
        {
            while (! stageEnded.wait (20))
            {
                if (batchStopRequested.load() && ! interrupted)
                {
                    interrupted = true;
                    signalThreadShouldExit();
                }
            }
            waitForThreadToExit (-1);
        }
        return interrupted || batchStopRequested.load();
    }

private:
    std::function<void()> stage;
    juce::WaitableEvent stageEnded;
};

struct Console
{
    bool colour = false; // standard output is a terminal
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

[[nodiscard]] juce::File reportFileFor (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

/** Whether anything at all has the name, a dangling link included. */
[[nodiscard]] bool nameIsTaken (const juce::File& file)
{
#if JUCE_WINDOWS
    // Attributes are those of the entry itself, so a link to nothing counts too.
    return file.exists() || GetFileAttributesW (file.getFullPathName().toWideCharPointer()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat info
    {};
    return lstat (file.getFullPathName().toRawUTF8(), &info) == 0;
#endif
}

/** Writes the report to a new file, never to one that exists: like every output of the tool it
    replaces nothing. Empty on success, else the system's reason. */
[[nodiscard]] juce::String writeReport (const juce::File& file, const std::vector<juce::String>& lines)
{
    juce::String text;
    for (const auto& l : lines)
        text << l << "\n";

#if JUCE_WINDOWS
    const auto handle = CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return windowsErrorText (GetLastError());

    const auto* data = text.toRawUTF8();
    auto remaining = text.getNumBytesAsUTF8();
    juce::String problem;
    while (remaining > 0)
    {
        DWORD n = 0;
        const auto piece = static_cast<DWORD> (std::min<size_t> (remaining, 1u << 20));
        if (! WriteFile (handle, data, piece, &n, nullptr) || n == 0)
        {
            problem = n == 0 && GetLastError() == ERROR_SUCCESS ? systemReason (ENOSPC) : windowsErrorText (GetLastError());
            break;
        }
        data += n;
        remaining -= static_cast<size_t> (n);
    }
    if (! CloseHandle (handle) && problem.isEmpty())
        problem = windowsErrorText (GetLastError());

    if (problem.isNotEmpty())
        file.deleteFile();
    return problem;
#else
    const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return systemReason (errno);

    const auto* data = text.toRawUTF8();
    auto remaining = text.getNumBytesAsUTF8();
    juce::String problem;
    while (remaining > 0)
    {
        const auto n = ::write (fd, data, remaining);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            problem = systemReason (n < 0 ? errno : ENOSPC);
            break;
        }
        data += n;
        remaining -= static_cast<size_t> (n);
    }
    if (::close (fd) != 0 && problem.isEmpty())
        problem = systemReason (errno);

    // A half-written report is this run's own new file: it goes rather than pass for complete.
    if (problem.isNotEmpty())
        ::unlink (file.getFullPathName().toRawUTF8());
    return problem;
#endif
}
/** The preflight of the target folder on a worker thread, its progress on the console; nothing
    when a stop request interrupted it. */
[[nodiscard]] std::optional<PreflightResult> runPreflightStage (const ProcessingSettings& s, const juce::File& target,
                                                                int jobs, Console& console)
{
    std::optional<PreflightResult> preflight;
    BatchWorker preflightWorker ([&] {
        juce::AudioFormatManager threadFormats;
        threadFormats.registerBasicFormats();

        PreflightCallbacks callbacks;
        callbacks.onProgress = [&] (int done, int total) { console.progress (done, total, "preflight"); };
        callbacks.shouldStop = [] { return batchStopRequested.load(); };
        PreflightRecords records;
        callbacks.onRecords = [&records] (PreflightRecords made) { records = std::move (made); };
        callbacks.onFinished = [&] (std::vector<juce::File> files, std::vector<juce::String> terminalLines,
                                    std::vector<juce::String> reportLines, bool startBlocked) {
            preflight = PreflightResult { std::move (files), std::move (terminalLines), std::move (reportLines), startBlocked,
                                          std::move (records) };
        };

        PreflightRun run (makePreflightRequest (s, target.getFullPathName()), threadFormats, std::move (callbacks));
        run.setJobs (jobs);
        if (! run.run())
            preflight.reset();
    });
    const bool preflightInterrupted = preflightWorker.runToEnd();
    console.clearProgress();
    if (preflightInterrupted)
        return std::nullopt;
    return preflight;
}

/** The processing run over the files the preflight accepted, its log on the console. Returns the
    exit code. */
[[nodiscard]] int runProcessingStage (const ProcessingSettings& s, const juce::File& target, const PreflightResult& preflight,
                                      int jobs, bool reportFailed, Console& console)
{
    juce::StringArray files;
    for (const auto& f : preflight.files)
        files.add (f.getFullPathName());

    int exitCode = batchExitSuccess;
    int fileErrors = 0;
    ProcessingRun::Outcome outcome = ProcessingRun::Outcome::Stopped;
    juce::String summary;
    ProcessingRun::Callbacks callbacks;
    callbacks.onLogLine = [&] (const juce::String& text) {
        for (const auto& l : runLogLines (text))
            console.line (l);
    };
    callbacks.onProgress = [&] (int position, int total, const juce::String& name) { console.progress (position, total, name); };
    callbacks.onFinished = [&] (const juce::File&, const juce::File&, int written, int total) {
        summary = runSummaryText (written, total);
    };
    callbacks.onError = [&] (ProcessingRun::ErrorKind kind, const juce::String& text) {
        console.error (text);
        exitCode = kind == ProcessingRun::ErrorKind::OutputFolder ? batchExitOutputFolder : batchExitBlocked;
    };

    BatchWorker runWorker ([&] {
        juce::AudioFormatManager threadFormats;
        threadFormats.registerBasicFormats();
        ProcessingRun run (makeProcessingRequest (s, target.getFullPathName(), files), threadFormats, callbacks,
                           &batchStopRequested);
        run.setJobs (jobs);
        run.setPreflightRecords (preflight.records);
        outcome = run.run();
        fileErrors = run.getCounters().errors;
    });
    const bool runInterrupted = runWorker.runToEnd();
    console.clearProgress();

    if (summary.isNotEmpty())
        console.line (summary);
    if (runInterrupted || outcome == ProcessingRun::Outcome::Stopped)
        return stoppedExitCode();
    if (exitCode == batchExitSuccess && (fileErrors > 0 || reportFailed))
        return batchExitFilesFailed;
    return exitCode;
}
} // namespace

int runBatch (const BatchOptions& options)
{
    installSignalHandlers();

    Console console;
    console.colour = prepareBatchConsole();

    const auto target = juce::File::getCurrentWorkingDirectory().getChildFile (options.folder);
    if (! target.isDirectory())
    {
        console.error ("plexa-batch: not a folder: " + target.getFullPathName() + ": "
                       + systemReason (target.exists() ? ENOTDIR : ENOENT));
        return batchExitUsage;
    }

    // Refused before any work, so a long preflight is not wasted on a name that cannot be used.
    const auto reportFile = options.reportFile.isNotEmpty() ? reportFileFor (options.reportFile) : juce::File();
    if (options.reportFile.isNotEmpty() && nameIsTaken (reportFile))
    {
        console.error ("plexa-batch: --report: " + reportFile.getFullPathName()
                       + " exists; the report is only ever written to a new file");
        return batchExitUsage;
    }

    const auto jobs = resolvedJobs (options);
    const auto preflight = runPreflightStage (options.settings, target, jobs, console);
    if (! preflight.has_value())
        return stoppedExitCode();

    for (const auto& l : preflight->terminalLines)
        console.line (l);

    bool reportFailed = false;
    if (options.reportFile.isNotEmpty())
    {
        if (const auto problem = writeReport (reportFile, preflight->reportLines); problem.isNotEmpty())
        {
            console.error ("plexa-batch: could not write the report to " + reportFile.getFullPathName() + ": " + problem);
            reportFailed = true;
        }
    }

    if (preflight->startBlocked)
    {
        console.error (cannotStartText);
        return batchExitBlocked;
    }
    if (options.preflightOnly || preflight->files.empty())
        return reportFailed ? batchExitFilesFailed : batchExitSuccess;

    return runProcessingStage (options.settings, target, *preflight, jobs, reportFailed, console);
}
