#include "batch/BatchRun.h"

#include "batch/BatchJson.h"
#include "batch/BatchOutput.h"
#include "batch/ConsoleControl.h"
#include "engine/OutputWriting.h"
#include "engine/PlatformFiles.h"
#include "engine/ProcessingRun.h"
#include "preflight/DisplayText.h"
#include "preflight/Preflight.h"
#include "preflight/RunTexts.h"
#include "preflight/TerminalLines.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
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
        The end of the stage wakes this thread at once; a stop request is looked for every 20 ms.
        When no thread can be made (memory is short), the stage runs on this thread: its stop
        requests still reach it through batchStopRequested, and it is never taken for a stop. */
    bool runToEnd()
    {
        bool interrupted = false;
        if (! startThread())
        {
            stage();
            return batchStopRequested.load();
        }
        while (! stageEnded.wait (20))
        {
            if (batchStopRequested.load() && ! interrupted)
            {
                interrupted = true;
                signalThreadShouldExit();
            }
        }
        waitForThreadToExit (-1);
        return interrupted || batchStopRequested.load();
    }

private:
    std::function<void()> stage;
    juce::WaitableEvent stageEnded;
};

struct Console
{
    BatchConsoleModes modes;
    BatchStream textStream = BatchStream::out; // standard error while a JSON document goes to standard output
    bool quiet = false;
    juce::int64 startMs = juce::Time::currentTimeMillis();
    bool progressShown = false;

    void line (const juce::String& text)
    {
        if (quiet)
            return;
        clearProgress();
        // A terminal always gets a name's control characters escaped, coloured or not.
        const auto shown = modes.decorates (textStream)    ? formatOutputLine (text, true)
                           : modes.isTerminal (textStream) ? escapeControlCharacters (text)
                                                           : text;
        writeToStream (textStream, shown + "\n");
    }

    void progress (int position, int total, const juce::String& name)
    {
        if (quiet || ! modes.decorates (BatchStream::err))
            return;
        const double elapsed = static_cast<double> (juce::Time::currentTimeMillis() - startMs) / 1000.0;
        writeToStream (BatchStream::err, formatProgressLine (position, total, name, elapsed));
        progressShown = true;
    }

    void clearProgress()
    {
        if (! progressShown)
            return;
        writeToStream (BatchStream::err, "\r\x1b[K");
        progressShown = false;
    }

    void error (const juce::String& text)
    {
        clearProgress();
        // Errors name files too; on a terminal their control characters are shown escaped.
        writeToStream (BatchStream::err, (modes.isTerminal (BatchStream::err) ? escapeControlCharacters (text) : text) + "\n");
    }

    /** The run's summary line: with the other text, or under --quiet on standard error when the
        run did not complete cleanly. */
    void summary (const juce::String& text, bool clean)
    {
        if (! quiet)
            line (text);
        else if (! clean)
            error (text);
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

/** Writes text to a new file, never to one that exists: like every output of the tool it
    replaces nothing. Empty on success, else the system's reason. */
[[nodiscard]] juce::String writeNewFile (const juce::File& file, const juce::String& text)
{
    juce::String reason;
    if (writeNewFileExclusively (file, text.toRawUTF8(), text.getNumBytesAsUTF8(), reason) == CreateOutcome::created)
        return {};
    return reason;
}

/** The folder itself with every link on its way resolved, so that two spellings of one folder
    compare equal. */
[[nodiscard]] juce::File resolvedFolder (const juce::File& folder)
{
#if JUCE_WINDOWS
    return folder;
#else
    char resolved[PATH_MAX + 1] = {};
    if (::realpath (folder.getFullPathName().toRawUTF8(), resolved) == nullptr)
        return folder;
    return juce::File (juce::String::fromUTF8 (resolved));
#endif
}

/** Whether a new file can be made in the folder: one is made under a name no one uses and removed
    again. Empty when it can, else the system's reason. */
[[nodiscard]] juce::String folderWriteProblem (const juce::File& folder)
{
    const auto probe = folder.getChildFile (".plexa-batch-write-check-" + juce::String::toHexString (juce::Random().nextInt64()));
#if JUCE_WINDOWS
    const auto handle = CreateFileW (probe.getFullPathName().toWideCharPointer(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return windowsErrorText (GetLastError());
    CloseHandle (handle);
    return {};
#else
    const auto fd = ::open (probe.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return systemReason (errno);
    ::close (fd);
    ::unlink (probe.getFullPathName().toRawUTF8());
    return {};
#endif
}

/** The folder the plx folder is made in: the target folder, or the --output folder after its
    checks. Empty, with the message printed and exitCode set, when it cannot be used. */
[[nodiscard]] juce::File chooseOutputRoot (const BatchOptions& options, const juce::File& target, Console& console,
                                           int& exitCode)
{
    if (options.outputFolder.isEmpty())
        return target;

    const auto dir = juce::File::getCurrentWorkingDirectory().getChildFile (options.outputFolder);
    if (! dir.isDirectory())
    {
        console.error ("plexa-batch: --output: not a folder: " + dir.getFullPathName() + ": "
                       + systemReason (dir.exists() ? ENOTDIR : ENOENT));
        exitCode = batchExitUsage;
        return {};
    }
    // Outputs inside the source folder would be found by the next scan of it.
    const auto realDir = resolvedFolder (dir), realTarget = resolvedFolder (target);
    if (realDir.isAChildOf (realTarget))
    {
        console.error ("plexa-batch: --output: " + dir.getFullPathName()
                       + " lies inside the folder being processed; choose a folder outside it, or the folder itself");
        exitCode = batchExitUsage;
        return {};
    }
    if (const auto problem = folderWriteProblem (dir); problem.isNotEmpty())
    {
        console.error ("plexa-batch: --output: cannot write in " + dir.getFullPathName() + ": " + problem);
        exitCode = batchExitOutputFolder;
        return {};
    }
    return dir;
}

/** What the preflight stage gives: its result and its findings. */
struct PreflightStage
{
    PreflightResult result;
    PreflightFindings findings;
};

/** The preflight of the target folder on a worker thread, its progress on the console; nothing
    when a stop request interrupted it. */
[[nodiscard]] std::optional<PreflightStage> runPreflightStage (const ProcessingSettings& s, const juce::File& target,
                                                               const juce::File& outputRoot, int jobs, Console& console)
{
    std::optional<PreflightStage> preflight;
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
            preflight = PreflightStage { PreflightResult { std::move (files), std::move (terminalLines), std::move (reportLines),
                                                           startBlocked, std::move (records) },
                                         {} };
        };

        auto request = makePreflightRequest (s, target.getFullPathName());
        request.outputRoot = outputRoot.getFullPathName();
        PreflightRun run (request, threadFormats, std::move (callbacks));
        run.setJobs (jobs);
        if (! run.run())
            preflight.reset();
        else if (preflight.has_value())
            preflight->findings = run.getFindings();
    });
    const bool preflightInterrupted = preflightWorker.runToEnd();
    console.clearProgress();
    if (preflightInterrupted)
        return std::nullopt;
    return preflight;
}

/** A new file written piece by piece under a temporary name in its folder, and given its own name
    only once it is complete, never replacing anything: before that, and after a failure, nothing
    has that name. Between pieces the file may be closed, so no handle is held while other work
    goes on. */
class FileInPieces
{
public:
    explicit FileInPieces (const juce::File& destinationFile)
        : destination (destinationFile),
          part (destinationFile.getSiblingFile (".plexa-batch-" + juce::String::toHexString (juce::Random().nextInt64()) + ".part"))
    {
    }

    ~FileInPieces()
    {
        close();
        if (created && ! moved)
            part.deleteFile();
    }

    FileInPieces (const FileInPieces&) = delete;
    FileInPieces& operator= (const FileInPieces&) = delete;

    /** False once a piece could not be written (the reason is kept for complete()). */
    bool append (const char* bytes, size_t size)
    {
        if (problem.isNotEmpty() || ! open())
            return false;
#if JUCE_WINDOWS
        problem = writeAllTo (handle, bytes, size);
#else
        problem = writeAllTo (fd, bytes, size);
#endif
        return problem.isEmpty();
    }

    /** Closes the file until the next piece. */
    void close()
    {
#if JUCE_WINDOWS
        if (handle != INVALID_HANDLE_VALUE && ! CloseHandle (handle) && problem.isEmpty())
            problem = windowsErrorText (GetLastError());
        handle = INVALID_HANDLE_VALUE;
#else
        if (fd >= 0 && ::close (fd) != 0 && problem.isEmpty())
            problem = systemReason (errno);
        fd = -1;
#endif
    }

    /** Gives the file its name. Empty on success, else the reason, and the temporary file is gone. */
    juce::String complete()
    {
        close();
        if (problem.isEmpty())
        {
            juce::String reason;
            switch (moveWithoutReplacing (part, destination, reason))
            {
                case MoveOutcome::moved: moved = true; return {};
                case MoveOutcome::destinationExists: problem = systemErrorText (EEXIST); break;
                case MoveOutcome::failed: problem = reason; break;
            }
        }
        if (created)
            part.deleteFile();
        created = false;
        return problem;
    }

private:
    /** Makes the file (only when no entry has its name) or opens it again at its end. */
    bool open()
    {
#if JUCE_WINDOWS
        if (handle != INVALID_HANDLE_VALUE)
            return true;
        handle = CreateFileW (part.getFullPathName().toWideCharPointer(), created ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, created ? OPEN_EXISTING : CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
        {
            problem = windowsErrorText (GetLastError());
            return false;
        }
#else
        if (fd >= 0)
            return true;
        fd = ::open (part.getFullPathName().toRawUTF8(), created ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC),
                     0644);
        if (fd < 0)
        {
            problem = systemReason (errno);
            return false;
        }
#endif
        created = true;
        return true;
    }

    juce::File destination, part;
    juce::String problem;
    bool created = false, moved = false;
#if JUCE_WINDOWS
    HANDLE handle = INVALID_HANDLE_VALUE;
#else
    int fd = -1;
#endif
};

/** The --json document, when one was asked for: written as it is made, to standard output or to a
    new file that has its name only once it is complete. */
struct JsonOutput
{
    juce::String destination; // empty: none; "-": standard output
    juce::File file;
    std::optional<JsonRunCollector> run;
    std::optional<JsonRunEnd> end;

    [[nodiscard]] bool wanted() const { return destination.isNotEmpty(); }

    /** The document's head and its preflight part. */
    void writePreflight (const BatchOptions& options, const juce::File& target, const juce::File& outputRoot,
                         const JsonPreflightAdapter& preflight)
    {
        if (destination != "-")
            pieces = std::make_unique<FileInPieces> (file);
        document = std::make_unique<JsonDocumentStream> ([this] (const char* utf8, size_t size) {
            if (pieces != nullptr)
                return pieces->append (utf8, size);
            writeToStream (BatchStream::out, juce::String::fromUTF8 (utf8, static_cast<int> (size)));
            return true;
        });
        document->writePreflight (options, target, outputRoot, preflight);
        if (pieces != nullptr)
            pieces->close(); // no handle held through the run
    }

    /** The run part, when a run started, and the end of the document; false, with the reason
        printed, when it could not be written. files: the preflight's. */
    bool finish (const BatchOptions& options, const juce::File& target, const std::vector<juce::File>& files, Console& console)
    {
        if (document == nullptr)
            return true;
        if (run.has_value() && end.has_value())
            document->writeRun (options, *run, *end, [&] (size_t i) { return jsonRelativePath (files[i], target); });
        document->finish();
        document.reset();
        if (pieces == nullptr)
            return true;
        const auto problem = pieces->complete();
        pieces.reset();
        if (problem.isNotEmpty())
        {
            console.error ("plexa-batch: could not write the JSON document to " + file.getFullPathName() + ": " + problem);
            return false;
        }
        return true;
    }

private:
    std::unique_ptr<FileInPieces> pieces;
    std::unique_ptr<JsonDocumentStream> document;
};

/** The processing run over the files the preflight accepted, its log on the console. Returns the
    exit code. */
[[nodiscard]] int runProcessingStage (const ProcessingSettings& s, const juce::File& target, const juce::File& outputRoot,
                                      PreflightResult& preflight, int jobs, bool reportFailed, Console& console,
                                      JsonOutput& json)
{
    juce::StringArray files;
    for (const auto& f : preflight.files)
        files.add (f.getFullPathName());

    if (json.wanted())
        json.run.emplace (target, preflight.files.size());
    auto* collector = json.run.has_value() ? &*json.run : nullptr;

    int exitCode = batchExitSuccess;
    ProcessingCounters counters;
    ProcessingRun::Outcome outcome = ProcessingRun::Outcome::Stopped;
    juce::String summary, runError;
    juce::File logFile;
    ProcessingRun::Callbacks callbacks;
    callbacks.onLogLine = [&] (const juce::String& text) {
        for (const auto& l : runLogLines (text))
        {
            console.line (l);
            if (collector != nullptr)
                collector->addLogLine (l);
        }
    };
    callbacks.onProgress = [&] (int position, int total, const juce::String& name) { console.progress (position, total, name); };
    callbacks.onOutputReady = [&] (const juce::File& base, const juce::File& log) {
        logFile = log;
        if (collector != nullptr)
            collector->setOutputFolder (base);
    };
    callbacks.onFinished = [&] (const juce::File&, const juce::File&, const RunEnding& ending) {
        summary = runEndingText (ending);
    };
    callbacks.onError = [&] (ProcessingRun::ErrorKind kind, const juce::String& text) {
        console.error (text);
        runError = text;
        exitCode = kind == ProcessingRun::ErrorKind::OutputFolder ? batchExitOutputFolder : batchExitBlocked;
    };

    BatchWorker runWorker ([&] {
        juce::AudioFormatManager threadFormats;
        threadFormats.registerBasicFormats();
        auto request = makeProcessingRequest (s, target.getFullPathName(), files);
        request.outputRoot = outputRoot.getFullPathName();
        ProcessingRun run (request, threadFormats, callbacks, &batchStopRequested);
        run.setJobs (jobs);
        run.setPreflightRecords (std::move (preflight.records)); // no longer needed here
        outcome = run.run();
        counters = run.getCounters();
    });
    const bool runInterrupted = runWorker.runToEnd();
    console.clearProgress();
    if (collector != nullptr)
        collector->findExactOutputNames (preflight.files);

    const bool stopped = runInterrupted || outcome == ProcessingRun::Outcome::Stopped;
    if (stopped)
        exitCode = stoppedExitCode();
    else if (exitCode == batchExitSuccess && (counters.errors > 0 || reportFailed))
        exitCode = batchExitFilesFailed;

    if (json.wanted())
    {
        JsonRunEnd end;
        end.ended = runError.isNotEmpty() ? "runLevelError"
                    : stopped             ? "stopped"
                    : counters.errors > 0 ? "completedWithFailures"
                                          : "completed";
        end.error = runError;
        end.summary = summary;
        end.logFile = logFile;
        end.counters = counters;
        json.end = end;
    }

    if (summary.isNotEmpty())
        console.summary (summary, exitCode == batchExitSuccess);
    return exitCode;
}
} // namespace

int runBatch (const BatchOptions& options)
{
    installSignalHandlers();

    Console console;
    console.modes = prepareBatchConsole();
    console.quiet = options.quiet;
    // A JSON document on standard output has it to itself: the text for people goes to standard error.
    if (options.jsonFile == "-")
        console.textStream = BatchStream::err;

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
    JsonOutput json;
    json.destination = options.jsonFile;
    if (json.wanted() && json.destination != "-")
    {
        json.file = reportFileFor (json.destination);
        if (nameIsTaken (json.file) || (reportFile != juce::File() && json.file == reportFile))
        {
            console.error ("plexa-batch: --json: " + json.file.getFullPathName()
                           + " exists; the JSON document is only ever written to a new file");
            return batchExitUsage;
        }
    }

    int outputProblem = batchExitSuccess;
    const auto outputRoot = chooseOutputRoot (options, target, console, outputProblem);
    if (outputProblem != batchExitSuccess)
        return outputProblem;

    const auto jobs = resolvedJobs (options);
    auto preflight = runPreflightStage (options.settings, target, outputRoot, jobs, console);
    if (! preflight.has_value())
        return stoppedExitCode();

    for (const auto& l : preflight->result.terminalLines)
        console.line (l);

    bool reportFailed = false;
    if (options.reportFile.isNotEmpty())
    {
        juce::String text;
        for (const auto& l : preflight->result.reportLines)
            text << l << "\n";
        if (const auto problem = writeNewFile (reportFile, text); problem.isNotEmpty())
        {
            console.error ("plexa-batch: could not write the report to " + reportFile.getFullPathName() + ": " + problem);
            reportFailed = true;
        }
    }

    if (json.wanted())
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        json.writePreflight (options, target, outputRoot,
                             JsonPreflightAdapter (preflight->result, preflight->findings, target,
                                                   options.settings.includeSubfolders, formats));
    }

    int exitCode = batchExitSuccess;
    if (preflight->result.startBlocked)
    {
        // Under --quiet the preflight's text is not shown, but what blocks the start is an error
        // (a folder left out of the scan is not).
        if (options.quiet)
            for (const auto& l : preflight->result.terminalLines)
                if (l.contains (juce::CharPointer_UTF8 (" \xe2\x80\x94 "))
                    && ! l.endsWith (plxFolderLeftOutText) && ! l.endsWith (tooDeepFolderLeftOutText))
                    console.error (l);
        console.error (cannotStartText);
        exitCode = batchExitBlocked;
    }
    else if (options.preflightOnly || preflight->result.files.empty())
        exitCode = reportFailed ? batchExitFilesFailed : batchExitSuccess;
    else
        exitCode = runProcessingStage (options.settings, target, outputRoot, preflight->result, jobs, reportFailed,
                                       console, json);

    if (! json.finish (options, target, preflight->result.files, console) && exitCode == batchExitSuccess)
        exitCode = batchExitFilesFailed;
    return exitCode;
}
