#include "engine/ProcessingRun.h"

#include "app/ProcessingSettings.h"
#include "engine/AudioInput.h"
#include "engine/FileMeasurements.h"
#include "preflight/TerminalLines.h"
#include "engine/JobThreads.h"
#include "engine/Dither.h"
#include "engine/SourceProof.h"
#include "preflight/ContentHash.h"
#include "preflight/LRPairs.h"
#include "preflight/RunTexts.h"

#include <cmath>
#include <list>
#include <mutex>
#include <new>
#include <optional>

namespace
{
const juce::String readerFailedText ("Error: could not create audio reader");
const juce::String noAudioFramesText ("Skipped (empty file: no audio frames)");
const juce::String sourceGoneText ("Error: the file no longer exists (moved or deleted after the preflight)");
const juce::String logFailedText ("Could not write the run log.");
const juce::String samplesFailedText ("Error: could not read all audio samples");
const juce::String outsideTargetText ("File lies outside the target folder.");
const juce::String sourceChangedBlockText (juce::String ("Error: ") + sourceChangedText);
constexpr double absentLevel = -999.0;

/** The analysis fields of a block without a stereo analysis; mono sources and joined pairs show a
    correlation of 1. */
const LoggedAnalysis notAnalysed { 0.0, absentLevel, 0, 0, 0 };
const LoggedAnalysis monoAnalysed { 1.0, absentLevel, 0, 0, 0 };

/** The block's fields of a stereo analysis. */
LoggedAnalysis loggedAnalysisOf (const StereoAnalysisResult& analysis)
{
    return { analysis.medianCorrelation, analysis.medianSideMidDb, analysis.activeChunks, analysis.silentChunks,
             analysis.totalChunks };
}

/** The decision text of an in-memory conversion: the success text, or prefix + the failure. */
juce::String inMemoryDecision (InMemoryOutcome outcome, const juce::String& prefix, const juce::String& success)
{
    switch (outcome)
    {
        case InMemoryOutcome::Written: return success;
        case InMemoryOutcome::ReadFailed: return prefix + " -> Read FAILED";
        case InMemoryOutcome::WriteFailed: return prefix + " -> Write FAILED";
    }
    return prefix + " -> Write FAILED";
}

} // namespace

CheckSettings checkSettingsFrom (const CommonSettings& r)
{
    CheckSettings s;
    s.preserveOriginalFormat = r.preserveOriginalFormat != 0;
    s.targetBitDepth = r.targetBitDepth;
    s.targetSampleRate = r.targetSampleRate;
    s.normaliseOn = r.normaliseOn != 0;
    s.detectDupEmpty = r.detectDupEmpty;
    s.skipEmptyAndDup = r.skipEmptyAndDup;
    s.detectClipped = r.detectClipped;
    s.stripSilentStereoSide = r.stripSilentStereoSide;
    s.chunkSeconds = r.chunkSeconds;
    s.corrThreshold = r.corrThreshold;
    s.midSideTrigger = r.midSideTrigger;
    s.pannedMonoMaxDiffDb = r.pannedMonoMaxDiffDb;
    return s;
}

namespace
{
/** A FAILED decision with its cause after it, when one is known: the source that vanished, or
    what the output side recorded. */
juce::String withCause (const juce::String& decision, const juce::File& source)
{
    auto cause = lastOutputFailureReason();
    if (! source.existsAsFile())
        cause = "the source file no longer exists";
    return cause.isEmpty() ? decision : decision + ": " + cause;
}

/** Removes what a run made of its output folder when it could not even start its log: the
    folders are its own and new, and only ever removed while empty. */
void removeUnusedOutput (const OutputFolders& folders, const juce::File& logFile)
{
    if (logFile.existsAsFile() && logFile.getSize() == 0)
        logFile.deleteFile();
    for (const auto& dir : { folders.mono, folders.stereo, folders.base })
        if (dir.isDirectory() && ! dir.isSymbolicLink())
            (void) dir.deleteFile(); // an empty folder only
}

std::vector<juce::File> toFiles (const juce::StringArray& paths)
{
    std::vector<juce::File> result;
    result.reserve (static_cast<size_t> (paths.size()));
    for (const auto& path : paths)
        result.emplace_back (path);
    return result;
}
} // namespace

RunSettings runSettingsFrom (const ProcessingRequest& request)
{
    RunSettings s;
    s.targetFolder = juce::File (request.targetFolder);
    s.outputRoot = request.outputRoot.isEmpty() ? s.targetFolder : juce::File (request.outputRoot);
    s.files = toFiles (request.files);
    s.appendMono = request.appendMono;
    s.prefixSequential = request.prefixSequential;
    s.keepSameFolder = request.keepSameFolder;
    s.joinLRMonoPairs = request.joinLRMonoPairs;
    s.ditherOn = request.ditherOn;
    s.checks = checkSettingsFrom (request);
    s.conversion.chunkSeconds = request.chunkSeconds;
    s.conversion.targetSampleRate = request.targetSampleRate;
    s.conversion.targetBitDepth = request.targetBitDepth;
    s.conversion.normaliseOn = request.normaliseOn != 0;
    s.conversion.normaliseTargetDb = request.normaliseTargetDb;
    return s;
}

namespace
{
/** The settings the run log's header shows. */
RunLogHeader logHeaderOf (const RunSettings& settings)
{
    const auto& checks = settings.checks;
    RunLogHeader header;
    header.corrThreshold = checks.corrThreshold;
    header.midSideTrigger = checks.midSideTrigger;
    header.chunkSeconds = checks.chunkSeconds;
    header.targetSampleRate = checks.targetSampleRate;
    header.targetBitDepth = checks.targetBitDepth;
    header.normaliseOn = checks.normaliseOn;
    header.normaliseTargetDb = settings.conversion.normaliseTargetDb;
    header.pannedMonoMaxDiffDb = checks.pannedMonoMaxDiffDb;
    header.joinLRMonoPairs = settings.joinLRMonoPairs;
    header.stripSilentStereoSide = checks.stripSilentStereoSide;
    header.ditherOn = settings.ditherOn;
    return header;
}
} // namespace

/** What the log block of one file shows about its source, plus what the decision needs. */
struct ProcessingRun::FileContext
{
    int index = 0;
    juce::File file;
    AudioProbeResult probe;
    RewriteReasons reasons;

    // Values shown in the block's "Sample Rate" line.
    int logRate = 0;
    int logBits = 0;
    int logChannels = 0;
    double logDuration = 0.0;

    std::shared_ptr<LoadedAudio> loaded; // the file read whole for its measurements, kept for its write
    // Its peaks, when measured (of the bytes its write must find again): over its channels, and of
    // each side and their average for a mono derivation that is normalised.
    std::optional<double> peak, leftPeak, rightPeak, averagePeak;
};

/** What one file's work leaves for the log and the counters. */
struct ProcessingRun::FileResult
{
    enum class Kind
    {
        NoBlock, // nothing to log (the right file of a joined pair)
        Block,
        ReadFailedBlock,
        Stop // a stop request cut the file short before it had a block
    };

    Kind kind = Kind::NoBlock;
    LoggedSource source;
    LoggedAnalysis analysis = notAnalysed;
    juce::String decision; // as shown, its cause included
    std::optional<juce::File> monoOutput, stereoOutput;
    int ProcessingCounters::*counter = nullptr; // counted with the block
    bool error = false;
    bool written = false;
    int writtenBits = 0;
    bool isCopy = false;
    int ProcessingCounters::*decisionCounter = nullptr; // counted when written anew

    // An output handed to the finisher: the result holds once it is done, else the failed form.
    std::shared_ptr<FinishTicket> finishing;
    juce::String failedDecision;
    bool failsWithOneChannel = false; // a joined pair's failed block shows one channel
};

/** A file between its screening and its write. */
struct ProcessingRun::FilePlan
{
    FileContext context;
    Action action = Action::None;
    const PairToJoin* pair = nullptr; // for JoinPair
    juce::String hash;                // checked against the earlier files when not empty
    FileMeasurements measured;        // the levels and the stereo analysis, from one read
    double heldBytes = 0.0;           // memory of the shared budget taken for it, given back after its write
    StereoAnalysisResult analysis;    // for DualMono, PannedMono and KeepStereo
    std::optional<FileResult> result; // once known without a write
    juce::File destination;           // once reserved

    const PreflightFileRecord* record = nullptr; // the preflight's findings, when the source is trusted
    SourceProof proof;                           // what the source must still be when its output is published
    bool readWhole = false;                      // the screening read the whole source
};

ProcessingRun::ProcessingRun (const ProcessingRequest& request, juce::AudioFormatManager& manager,
                              Callbacks callbacksToUse, const std::atomic<bool>* stop)
    : settings (runSettingsFrom (request)),
      formatManager (manager),
      callbacks (std::move (callbacksToUse)),
      stopFlag (stop),
      targetFolder (settings.targetFolder),
      files (settings.files)
{
}

ProcessingRun::~ProcessingRun() = default;

void ProcessingRun::setPreflightRecords (PreflightRecords recordsToUse)
{
    records = std::move (recordsToUse);
}

bool ProcessingRun::stopRequested() const
{
    return juce::Thread::currentThreadShouldExit() || (stopFlag != nullptr && stopFlag->load())
           || (callingThread != nullptr && callingThread->threadShouldExit());
}

CopyOutcome ProcessingRun::copyOutput (const juce::File& source, const juce::File& destination)
{
    return copyFileVerified (source, destination);
}

double ProcessingRun::jobsMemoryBudget() const
{
    return memoryBudgetBytes();
}

void ProcessingRun::reportError (ErrorKind kind, const juce::String& text)
{
    if (callbacks.onError)
        callbacks.onError (kind, text);
}

ProcessingRun::Outcome ProcessingRun::run()
{
    jassert (! used); // a run object is used once
    used = true;
    callingThread = juce::Thread::getCurrentThread();

    // The one place a run catches running out of memory: what was in progress is abandoned and
    // the run ends with a message.
    try
    {
        return runPhases();
    }
    catch (const std::bad_alloc&)
    {
        // The log keeps what was written so far; the output that was in progress was never moved
        // to its name, because every output is published only after a complete write.
        log.reset();
        reportError (ErrorKind::Processing, outOfMemoryMessage);
        return Outcome::Failed;
    }
}

ProcessingRun::Outcome ProcessingRun::runPhases()
{
    if (const auto admission = admit(); admission != Outcome::Finished)
        return admission;

    if (! prepareOutput())
        return Outcome::Failed;

    const auto total = static_cast<int> (files.size());

    if (total == 0)
        log->writeLine (noSupportedFilesText);

    if (settings.checks.detectDupEmpty && settings.checks.skipEmptyAndDup)
    {
        // The preflight looked at the same files under the same settings: when every one is
        // unchanged since, which of them could have a copy is what it found.
        const auto allTrusted = std::all_of (trustedRecords.begin(), trustedRecords.end(),
                                             [] (const PreflightFileRecord* r) { return r != nullptr; });
        if (allTrusted && ! trustedRecords.empty())
            for (const auto* record : trustedRecords)
                mayHaveCopies.push_back (record->mayHaveCopy ? 1 : 0);
        else
            mayHaveCopies = filesThatMayHaveCopies (files, [this] { return stopRequested(); });
    }

    // Without its log a run would go on writing files that nothing records. Every output handed
    // to the finisher is on disk under its name (or failed) once it is gone.
    finisher = std::make_unique<OutputFinisher>();
    const auto processed = jobs > 1 && total > 1 ? processFilesInJobs (total) : processFilesInTurn (total);
    finisher.reset();
    if (! processed)
    {
        reportLogFailure();
        return Outcome::Failed;
    }
    return finishRun (total);
}

bool ProcessingRun::processFilesInTurn (int total)
{
    // A file whose output is being synced and moved is logged once the next file has been
    // processed (or at the end), so the disk works while this thread goes on; blocks stay in order.
    std::optional<std::pair<int, FileResult>> held;
    const auto apply = [this] (int index, const FileResult& result) {
        log->setFileNumber (index + 1);
        return applyResult (result);
    };
    const auto applyHeld = [&] {
        if (! held.has_value())
            return true;
        const auto carryOn = apply (held->first, held->second);
        held.reset();
        return carryOn;
    };

    bool carryOn = true;
    for (int i = 0; i < total && carryOn && ! stopRequested(); ++i)
    {
        clearOutputFailureReason();
        auto result = processFile (i);
        carryOn = applyHeld();
        if (carryOn)
        {
            if (result.finishing != nullptr)
                held.emplace (i, std::move (result));
            else
                carryOn = apply (i, result);
        }
        if (! log->isWritingToFile())
            return false;
    }
    (void) applyHeld();
    return log->isWritingToFile();
}

ProcessingRun::Outcome ProcessingRun::finishRun (int total)
{
    // A stop that came after the last file was handled did not cut the run short.
    const RunEnding ending { counters.written, total, counters.errors, counters.filesDone,
                             stopRequested() && counters.filesDone < total };
    writeFooter (ending);
    if (! log->isWritingToFile())
    {
        reportLogFailure();
        return Outcome::Failed;
    }
    if (callbacks.onFinished)
        callbacks.onFinished (folders.base, logFile, ending);
    return Outcome::Finished;
}

void ProcessingRun::reportLogFailure()
{
    reportError (ErrorKind::OutputFolder,
                 logFailedText + "\n" + escapeControlCharacters (logFile.getFullPathName()) + ": " + log->getFailureReason());
}

//==============================================================================
ProcessingRun::Outcome ProcessingRun::admit()
{
    if (stopRequested())
        return Outcome::Stopped;

    proofs.assign (files.size(), {});
    trustedRecords.assign (files.size(), nullptr);

    const auto outcome = jobs > 1 && files.size() > 1 ? admitFilesInJobs() : admitFilesInTurn();
    if (outcome != Outcome::Finished || ! settings.joinLRMonoPairs)
        return outcome;
    return admitPairs();
}

ProcessingRun::Outcome ProcessingRun::admitFilesInTurn()
{
    for (size_t i = 0; i < files.size(); ++i)
    {
        const auto& file = files[i];
        const auto text = admitFile (formatManager, i);
        if (stopRequested())
            return Outcome::Stopped;

        if (text.isNotEmpty())
        {
            reportError (ErrorKind::Processing, escapeControlCharacters (file.getFileName()) + ": " + text);
            return Outcome::Failed;
        }
    }
    return Outcome::Finished;
}

juce::String ProcessingRun::admitFile (juce::AudioFormatManager& manager, size_t index)
{
    // A source outside the target folder would have its output placed outside the output folder
    // (outputs mirror the source's path relative to the target folder).
    const auto& file = files[index];
    if (! file.isAChildOf (targetFolder))
        return outsideTargetText;

    // A source unchanged since the preflight checked it under these settings passed that check
    // (a failed one blocks the run); any other is checked as it is now.
    auto& proof = proofs[index];
    proof.identity = sourceIdentityOf (file);
    if (const auto* record = trustedRecord (index); record != nullptr && record->checkText.isEmpty()
                                                    && record->provenFor (settings.checks, proof.identity))
    {
        trustedRecords[index] = record;
        proof.hash = record->proof.hash;
        return {};
    }

    return preflightCheck (manager, file, settings.checks, false);
}

const PreflightFileRecord* ProcessingRun::trustedRecord (size_t index) const
{
    // The records are in the preflight's file order, which is the run's.
    const auto& file = files[index];
    if (index < records.size() && records[index].file == file)
        return &records[index];
    for (const auto& record : records)
        if (record.file == file)
            return &record;
    return nullptr;
}

MeasureRequest ProcessingRun::measureRequest() const
{
    const auto& checks = settings.checks;
    return measureRequestFor (checks, (checks.detectDupEmpty && checks.skipEmptyAndDup) || checks.detectClipped);
}

ProcessingRun::Outcome ProcessingRun::admitFilesInJobs()
{
    // Every file is checked by a job; the first refusal in file order is the one reported, as
    // with one job.
    const auto count = files.size();
    std::vector<juce::String> texts (count);
    std::vector<char> checked (count, 0);
    std::mutex stateMutex; // guards texts and checked
    std::atomic<bool> outOfMemory { false };
    JobThreads jobThreads (std::min (jobs, static_cast<int> (count))); // last: its threads end first
    if (jobThreads.getNumStarted() == 0)
        return admitFilesInTurn(); // no thread could be started: the files are checked here

    for (size_t i = 0; i < count; ++i)
    {
        jobThreads.add ([&, this, i] (juce::AudioFormatManager& manager) {
            try
            {
                auto text = admitFile (manager, i);
                const std::lock_guard<std::mutex> lock (stateMutex);
                texts[i] = std::move (text);
                checked[i] = 1;
            }
            catch (const std::bad_alloc&)
            {
                outOfMemory = true;
            }
        });
    }

    for (size_t next = 0;;)
    {
        for (;;)
        {
            juce::String text;
            {
                const std::lock_guard<std::mutex> lock (stateMutex);
                if (next == count || checked[next] == 0)
                    break;
                text = texts[next];
            }
            if (text.isNotEmpty())
            {
                jobThreads.stop();
                reportError (ErrorKind::Processing, escapeControlCharacters (files[next].getFileName()) + ": " + text);
                return Outcome::Failed;
            }
            ++next;
        }

        if (next == count)
            return Outcome::Finished;
        if (stopRequested())
            return Outcome::Stopped;
        if (outOfMemory)
        {
            jobThreads.stop();
            jobThreads.waitUntilIdle();
            throw std::bad_alloc();
        }
        jobThreads.waitForTask (10);
    }
}

ProcessingRun::Outcome ProcessingRun::admitPairs()
{
    // The warnings of the pair scan are the preflight's business; the run only joins what it accepts.
    const auto acceptedPairs = findLRPairs (formatManager, files, targetFolder, true).pairs;
    if (stopRequested())
        return Outcome::Stopped;

    for (const auto& pair : acceptedPairs)
    {
        for (const auto* member : { &pair.left, &pair.right })
        {
            const auto text = preflightCheck (formatManager, *member, settings.checks, true);
            if (stopRequested())
                return Outcome::Stopped;

            if (text.isNotEmpty())
            {
                reportError (ErrorKind::Processing, escapeControlCharacters (member->getFileName()) + ": " + text);
                return Outcome::Failed;
            }
        }
    }

    for (const auto& pair : acceptedPairs)
    {
        if (! pairFitsInMemory (pair, settings.checks.targetSampleRate))
        {
            reportError (ErrorKind::Processing,
                         escapeControlCharacters (pair.left.getFileName() + " + " + pair.right.getFileName()) + lrPairTooLargeText);
            return Outcome::Failed;
        }
    }

    for (const auto& pair : acceptedPairs)
    {
        pairMembers.insert (pair.left.getFullPathName());
        pairMembers.insert (pair.right.getFullPathName());
        const PairToJoin toJoin { { pair.left, pair.right, pair.lengthInSamples, pair.sampleRate },
                                  pair.baseName,
                                  pair.leftIndex,
                                  pair.bitsPerSample,
                                  pair.needsPadding };
        pairsByLeftFile.emplace (pair.left.getFullPathName(), toJoin);
    }

    return Outcome::Finished;
}

bool ProcessingRun::prepareOutput()
{
    folders = createOutputFolders (settings.outputRoot, settings.keepSameFolder);
    if (folders.error.isNotEmpty())
    {
        reportError (ErrorKind::OutputFolder, folders.error);
        return false;
    }

    logFile = folders.base.getChildFile (runLogFileName (juce::Time::getCurrentTime()));
    log = std::make_unique<RunLogWriter> (logFile, targetFolder, folders.base, callbacks.onLogLine);

    log->writeHeader (logHeaderOf (settings));

    // A run whose log cannot be written (a full disk, a name taken by another run) does not start.
    if (! log->isWritingToFile())
    {
        reportLogFailure();
        log.reset();
        removeUnusedOutput (folders, logFile);
        return false;
    }

    if (callbacks.onOutputReady)
        callbacks.onOutputReady (folders.base, logFile);
    return true;
}

void ProcessingRun::writeFooter (const RunEnding& ending)
{
    log->writeFooter ({ counters, formatOutputRate (settings.conversion.targetSampleRate),
                        formatOutputBits (writtenBitDepths), folders.base, logFile, ending.total, ending.stopped });
}

//==============================================================================
/** What the jobs of one run share: each file's plan and result, which steps are done, the memory
    they hold and the job threads themselves (last, so their threads end before the rest goes). */
struct ProcessingRun::JobsState
{
    JobsState (size_t count, int numJobs, double memoryBudget)
        : plans (count), results (count), planned (count, 0), finished (count, 0), memory (memoryBudget),
          jobThreads (numJobs)
    {
    }

    /** Runs work on a job; out of memory there is passed to the run's thread. */
    template <typename Work>
    void guarded (Work&& work)
    {
        try
        {
            work();
        }
        catch (const std::bad_alloc&)
        {
            outOfMemory = true;
        }
    }

    [[nodiscard]] bool isSet (const std::vector<char>& flags, size_t i)
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        return flags[i] != 0;
    }

    /** The ticket of a finished file whose output is still being synced and moved, else null. */
    [[nodiscard]] std::shared_ptr<FinishTicket> finishingTicket (size_t i)
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        const auto& result = results[i];
        if (! result.has_value() || result->finishing == nullptr || result->finishing->isDone())
            return nullptr;
        return result->finishing;
    }

    void finish (size_t i, FileResult result)
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        results[i] = std::move (result);
        finished[i] = 1;
    }

    std::vector<FilePlan> plans;
    std::vector<std::optional<FileResult>> results;
    std::vector<char> planned, finished;
    std::mutex stateMutex; // guards planned, finished and results
    std::atomic<bool> outOfMemory { false };
    std::list<size_t> waitingWrites; // named, not yet queued: the run's thread's own
    SharedMemoryBudget memory;
    JobThreads jobThreads;
};

void ProcessingRun::queuePlan (JobsState& state, size_t i)
{
    state.jobThreads.add ([&state, this, i] (juce::AudioFormatManager& manager) {
        state.guarded ([&state, &manager, this, i] {
            screenFile (state.plans[i], static_cast<int> (i), manager);
            analyseFile (state.plans[i]);
            const std::lock_guard<std::mutex> lock (state.stateMutex);
            state.planned[i] = 1;
        });
    });
}

void ProcessingRun::queueWrite (JobsState& state, size_t i)
{
    state.jobThreads.add ([&state, this, i] (juce::AudioFormatManager& manager) {
        state.guarded ([&state, &manager, this, i] {
            auto& plan = state.plans[i];
            struct GiveBack
            {
                const ProcessingRun& run;
                FilePlan& plan;
                ~GiveBack() { run.releaseHeld (plan); }
            } const giveBack { *this, plan };
            clearOutputFailureReason();
            state.finish (i, writeFile (plan, manager));
        });
    });
}

void ProcessingRun::queueWaitingWrites (JobsState& state)
{
    // The memory a write needs is taken here, never on a job, so no job waits for another that
    // cannot start. A write that finds the budget taken waits for the jobs to give some back;
    // those behind it that need none, or whose audio is already loaded, go on.
    bool memoryTaken = false;
    for (auto waiting = state.waitingWrites.begin(); waiting != state.waitingWrites.end();)
    {
        auto& plan = state.plans[*waiting];
        if (plan.heldBytes <= 0.0)
        {
            const auto bytes = wholeFileBytes (plan);
            if (bytes > 0.0)
            {
                if (memoryTaken || ! state.memory.tryTake (bytes))
                {
                    memoryTaken = true;
                    ++waiting;
                    continue;
                }
                plan.heldBytes = bytes;
            }
        }
        queueWrite (state, *waiting);
        waiting = state.waitingWrites.erase (waiting);
    }
}

bool ProcessingRun::releaseFile (JobsState& state, size_t i, int total)
{
    std::optional<FileResult> result;
    {
        const std::lock_guard<std::mutex> lock (state.stateMutex);
        result = std::move (state.results[i]);
    }
    log->setFileNumber (static_cast<int> (i) + 1);
    if (callbacks.onProgress)
        callbacks.onProgress (static_cast<int> (i) + 1, total, files[i].getFileName());
    return applyResult (*result);
}

bool ProcessingRun::processFilesInJobs (int total)
{
    // A file is screened and analysed by a job, its duplicate test and output name are settled on
    // this thread in file order (so they are what one job would give), it is written by a job, and
    // its block is logged here in file order once the blocks before it are.
    const auto count = static_cast<size_t> (total);
    struct SharedMemoryInUse
    {
        SharedMemoryBudget*& budget;
        ~SharedMemoryInUse() { budget = nullptr; } // after the jobs' threads have ended
    } const inUse { sharedMemory };
    JobsState state (count, std::min (jobs, total), jobsMemoryBudget());
    if (state.jobThreads.getNumStarted() == 0)
        return processFilesInTurn (total); // no thread could be started: the files are done here
    sharedMemory = &state.memory;

    const auto ahead = static_cast<size_t> (jobs) * 2; // files screened ahead of the last one logged
    size_t nextToPlan = 0, nextToName = 0, nextToRelease = 0;
    bool stopping = false;

    while (! stopping)
    {
        while (nextToPlan < count && nextToPlan < nextToRelease + ahead)
            queuePlan (state, nextToPlan++);

        for (; nextToName < nextToPlan && state.isSet (state.planned, nextToName); ++nextToName)
        {
            auto& filePlan = state.plans[nextToName];
            checkDuplicate (filePlan);
            reserveName (filePlan);
            if (filePlan.result.has_value())
            {
                releaseHeld (filePlan);
                state.finish (nextToName, std::move (*filePlan.result));
            }
            else
            {
                state.waitingWrites.push_back (nextToName);
            }
        }
        queueWaitingWrites (state);

        for (; nextToRelease < nextToName && state.isSet (state.finished, nextToRelease)
               && state.finishingTicket (nextToRelease) == nullptr;
             ++nextToRelease)
        {
            const auto carryOn = releaseFile (state, nextToRelease, total);
            if (! log->isWritingToFile())
                return false;
            if (! carryOn)
                stopping = true;
        }

        if (nextToRelease == count)
            return true;

        if (state.outOfMemory)
        {
            state.jobThreads.stop();
            state.jobThreads.waitUntilIdle();
            throw std::bad_alloc();
        }

        if (stopping || stopRequested())
            break;

        // The next block waits for its output's move (which may have just ended); the jobs go on meanwhile.
        if (nextToRelease < nextToName && state.isSet (state.finished, nextToRelease))
        {
            if (const auto ticket = state.finishingTicket (nextToRelease))
                (void) ticket->waitFor (10);
        }
        else
        {
            state.jobThreads.waitForTask (10);
        }
    }

    // A stop: every job ends its file at once; what they finished is logged in file order, and a
    // file whose output was never started has no block.
    state.jobThreads.stop();
    state.jobThreads.waitUntilIdle();

    for (; nextToRelease < nextToName; ++nextToRelease)
    {
        if (! state.isSet (state.finished, nextToRelease))
            continue;
        (void) releaseFile (state, nextToRelease, total);
        if (! log->isWritingToFile())
            return false;
    }
    return true;
}

//==============================================================================
ProcessingRun::FileResult ProcessingRun::blockResult (const FileContext& context, const juce::String& decision,
                                                      const LoggedAnalysis& analysis, const juce::File* monoOutput,
                                                      const juce::File* stereoOutput) const
{
    FileResult result;
    result.kind = FileResult::Kind::Block;
    result.source = { context.file, context.logRate, context.logBits, context.logChannels, context.logDuration,
                      context.probe.headerRepaired };
    result.analysis = analysis;
    // Every failed output carries its cause, when one is known, after the decision's own text.
    result.decision = decision.endsWith ("FAILED") ? withCause (decision, context.file) : decision;
    if (monoOutput != nullptr)
        result.monoOutput = *monoOutput;
    if (stereoOutput != nullptr)
        result.stereoOutput = *stereoOutput;
    return result;
}

ProcessingRun::FileResult ProcessingRun::readFailure (const juce::File& file, const juce::String& text) const
{
    FileResult result;

    // Reading checks the stop request too; a file that failed only because of it is no error.
    if (stopRequested())
    {
        result.kind = FileResult::Kind::Stop;
        return result;
    }

    result.kind = FileResult::Kind::ReadFailedBlock;
    result.source.file = file;
    result.decision = file.existsAsFile() ? text : sourceGoneText;
    result.error = true;
    return result;
}

ProcessingRun::FileResult ProcessingRun::unpublished (const FileResult& result) const
{
    auto failed = result;
    failed.finishing.reset();
    const auto& source = result.source.file;
    const auto cause = ! source.existsAsFile() ? juce::String ("the source file no longer exists")
                                               : result.finishing->failureReason();
    failed.decision = cause.isEmpty() ? result.failedDecision : result.failedDecision + ": " + cause;
    failed.monoOutput.reset();
    failed.stereoOutput.reset();
    failed.counter = nullptr;
    failed.error = true;
    failed.written = false;
    failed.isCopy = false;
    failed.decisionCounter = nullptr;
    if (result.failsWithOneChannel)
        failed.source.channels = 1;
    return failed;
}

juce::String ProcessingRun::failedDecisionFor (const FilePlan& plan) const
{
    const auto& reasons = plan.context.reasons;
    const auto inMemory = reasons.resample;
    switch (plan.action)
    {
        case Action::JoinPair: return "L/R mono pair -> Join FAILED";
        case Action::Mono: return inMemory ? "Mono -> Write FAILED" : (reasons.any() ? "Mono -> Rewrite FAILED" : "Mono -> Copy FAILED");
        case Action::OneSidedLeft:
        case Action::OneSidedRight:
            return inMemory ? "One-sided stereo -> Write FAILED" : "One-sided stereo -> Conversion FAILED";
        case Action::DualMono: return inMemory ? "Dual mono -> Write FAILED" : "Dual mono -> Conversion FAILED";
        case Action::PannedMono: return inMemory ? "Panned mono stereo -> Write FAILED" : "Panned mono stereo -> Conversion FAILED";
        case Action::KeepStereo:
            return inMemory ? "Stereo -> Write FAILED" : (reasons.any() ? "Stereo -> Rewrite FAILED" : "Stereo -> Copy FAILED");
        case Action::Stereo:
        case Action::None: break;
    }
    return {};
}

bool ProcessingRun::applyResult (const FileResult& finishedOrNot)
{
    // An output handed to the finisher is logged once it holds its name, or as the failure it became.
    std::optional<FileResult> failedAfterAll;
    if (finishedOrNot.finishing != nullptr)
    {
        finishedOrNot.finishing->wait();
        if (! finishedOrNot.finishing->succeeded())
            failedAfterAll = unpublished (finishedOrNot);
    }
    const auto& result = failedAfterAll.has_value() ? *failedAfterAll : finishedOrNot;

    if (result.kind == FileResult::Kind::Stop)
        return false;

    ++counters.filesDone;

    if (result.counter != nullptr)
        ++(counters.*result.counter);
    if (result.error)
        ++counters.errors;

    if (result.written)
    {
        ++counters.written;
        writtenBitDepths.push_back (result.writtenBits);

        if (! result.isCopy)
        {
            ++counters.rewritten;
            if (result.decisionCounter != nullptr)
                ++(counters.*result.decisionCounter);
        }
    }

    if (result.kind == FileResult::Kind::Block)
        log->writeFileBlock (result.source, result.analysis,
                             { result.decision, result.monoOutput, result.stereoOutput });
    else if (result.kind == FileResult::Kind::ReadFailedBlock)
        log->writeReadFailedBlock (result.source.file, result.decision);
    return true;
}

ProcessingRun::FileResult ProcessingRun::outputResult (const FileContext& context, const StereoAnalysisResult* analysis,
                                                       bool written, const juce::String& decision,
                                                       const juce::File& destination, bool stereoOutput,
                                                       int ProcessingCounters::*decisionCounter) const
{
    const auto* output = written ? &destination : nullptr;
    auto result = blockResult (context, decision, analysis != nullptr ? loggedAnalysisOf (*analysis) : notAnalysed,
                               stereoOutput ? nullptr : output, stereoOutput ? output : nullptr);
    if (written)
        markWritten (result, outputBitDepth (context.probe.bitsPerSample, settings.conversion.targetBitDepth), false,
                     decisionCounter);
    else
        result.error = true;
    return result;
}

void ProcessingRun::markWritten (FileResult& result, int bitDepth, bool isCopy,
                                 int ProcessingCounters::*decisionCounter)
{
    result.written = true;
    result.writtenBits = bitDepth;
    result.isCopy = isCopy;
    result.decisionCounter = decisionCounter;
}

juce::File ProcessingRun::prefixedCandidate (const FileContext& context, const juce::File& folder) const
{
    return withSequentialPrefix (outputCandidate (context.file, targetFolder, folder), context.index,
                                 settings.prefixSequential);
}

ConversionOptions ProcessingRun::conversionFor (const FileContext& context) const
{
    return conversionFor (context, context.peak);
}

ConversionOptions ProcessingRun::conversionFor (const FileContext& context, std::optional<double> writtenPeak) const
{
    auto options = settings.conversion.withClipFix (context.reasons.clipFix);
    options.knownPeak = writtenPeak;
    return options;
}

InMemoryOutcome ProcessingRun::convertFileInMemory (juce::AudioFormatManager& manager, const FileContext& context,
                                                    const juce::File& destination, InMemoryShape shape,
                                                    int keptChannel, juce::String& guard) const
{
    double guardDb = 0.0;
    const auto outcome = convertInMemory (manager, context.file, destination, shape, keptChannel, conversionFor (context),
                                          context.loaded.get(), &guardDb);
    guard = guardText (guardDb);
    return outcome;
}

//==============================================================================
ProcessingRun::FileResult ProcessingRun::processFile (int index)
{
    if (callbacks.onProgress)
        callbacks.onProgress (index + 1, static_cast<int> (files.size()), files[static_cast<size_t> (index)].getFileName());

    FilePlan plan;
    screenFile (plan, index, formatManager);
    checkDuplicate (plan);
    if (! plan.result.has_value())
        analyseFile (plan);
    reserveName (plan);

    if (plan.result.has_value())
        return std::move (*plan.result);
    auto result = writeFile (plan, formatManager);
    releaseHeld (plan);
    return result;
}

void ProcessingRun::screenFile (FilePlan& plan, int index, juce::AudioFormatManager& manager) const
{
    auto& context = plan.context;
    context.index = index;
    context.file = files[static_cast<size_t> (index)];
    const auto& file = context.file;

    if (settings.joinLRMonoPairs && pairMembers.count (file.getFullPathName()) > 0)
    {
        screenPairMember (plan);
        return;
    }

    const auto i = static_cast<size_t> (index);
    plan.proof = i < proofs.size() ? proofs[i] : SourceProof {};
    plan.record = i < trustedRecords.size() ? trustedRecords[i] : nullptr;

    // A source changed since its admission, before this read, is read and measured as it is now,
    // and from here on must stay what this read finds.
    if (const auto now = sourceIdentityOf (file); now != plan.proof.identity)
    {
        plan.record = nullptr;
        plan.proof = { now, {} };
    }

    // What the screening reads of the source is hashed; the source must still be what it was.
    SourceWatch watch (file, plan.proof);
    screenSource (plan, manager);
    if (plan.result.has_value()
        && (plan.result->kind == FileResult::Kind::Stop || plan.result->kind == FileResult::Kind::ReadFailedBlock))
        return;

    if (! watch.sourceStillAsProven (plan.readWhole))
    {
        releaseHeld (plan);
        plan.result = readFailure (file, sourceChangedBlockText);
        return;
    }
    plan.proof = watch.reference();
}

void ProcessingRun::screenSource (FilePlan& plan, juce::AudioFormatManager& manager) const
{
    auto& context = plan.context;
    const auto& file = context.file;
    auto reader = openAudioReader (manager, file);
    if (reader == nullptr)
    {
        plan.result = readFailure (file, systemRefusalOr (readerFailedText));
        return;
    }

    context.probe = probeReader (*reader);
    context.logRate = context.probe.sampleRateHz;
    context.logBits = context.probe.bitsPerSample;
    context.logChannels = context.probe.numChannels;
    context.logDuration = context.probe.durationSeconds;

    const auto channels = context.probe.numChannels;
    if (channels != 1 && channels != 2)
    {
        plan.result = blockResult (context, "Multi-channel (" + juce::String (channels) + ") -> Skipped", notAnalysed,
                                   nullptr, nullptr);
        plan.result->counter = &ProcessingCounters::multiChannelSkipped;
        return;
    }

    // A file without frames has nothing to copy, convert or measure: whatever the settings, it is
    // skipped as empty, and its block says why.
    if (context.probe.lengthInSamples == 0)
    {
        plan.result = blockResult (context, noAudioFramesText, notAnalysed, nullptr, nullptr);
        plan.result->counter = &ProcessingCounters::emptySkipped;
        return;
    }

    measureFile (plan, std::move (reader), manager);
    const auto usable = [] (const FileMeasurements& m) { return m.made && ! m.readFailed; };
    const auto* peaks = usable (plan.measured)                                     ? &plan.measured
                        : plan.record != nullptr && usable (plan.record->measured) ? &plan.record->measured
                                                                                   : nullptr;
    if (peaks != nullptr)
    {
        context.peak = peaks->peak;
        context.leftPeak = peaks->leftPeak;
        context.rightPeak = peaks->rightPeak;
        context.averagePeak = peaks->averagePeak;
    }
    const auto clipped = screenLevels (plan);
    if (plan.result.has_value())
        return;

    context.reasons = rewriteReasonsFor (file, context.probe, clipped, settings.checks);
    plan.action = channels == 1 ? Action::Mono : Action::Stereo;
}

void ProcessingRun::screenPairMember (FilePlan& plan) const
{
    // The right file's audio goes into the joined file when its left file comes up.
    if (const auto left = pairsByLeftFile.find (plan.context.file.getFullPathName()); left != pairsByLeftFile.end())
    {
        plan.pair = &left->second;
        plan.action = Action::JoinPair;
    }
    else
    {
        plan.result = FileResult {};
    }
}

void ProcessingRun::measureFile (FilePlan& plan, std::unique_ptr<juce::AudioFormatReader> reader,
                                 juce::AudioFormatManager& manager) const
{
    // One read gives the levels and the stereo analysis: the whole-file read of a file that is
    // resampled whole, which its write then uses, else a read made for them (a file whose rate is
    // lowered a block at a time is read again by its write, in blocks). Nothing is read when
    // nothing is measured. The admission check's own read is not used: a file is judged as it is
    // when its turn comes, so one damaged since the check fails here instead of being copied.
    auto& context = plan.context;
    const auto want = measureRequest();
    if (! want.peak && context.probe.numChannels != 2)
        return;

    // A trusted source's measurements are the preflight's, made from the same bytes.
    if (plan.record != nullptr && plan.record->measurementsCover (want))
    {
        plan.measured = plan.record->measured;
        return;
    }
    plan.readWhole = true;

    if (rewriteReasonsFor (context.file, context.probe, false, settings.checks).resample
        && ! convertsInPieces (context.probe.sampleRateHz, settings.conversion) && measureLoaded (plan, want, manager))
        return;

    plan.measured = measureInOnePass (*reader, want);
}

bool ProcessingRun::measureLoaded (FilePlan& plan, const MeasureRequest& want, juce::AudioFormatManager& manager) const
{
    auto& context = plan.context;
    if (sharedMemory != nullptr)
    {
        // A job never waits for memory here: when the budget is taken the file is measured by
        // a read of its own and read again by its write.
        const auto& probe = context.probe;
        const auto bytes = inMemoryBytes (static_cast<double> (probe.lengthInSamples), probe.sampleRate,
                                          static_cast<double> (probe.numChannels));
        if (! sharedMemory->tryTake (bytes))
            return false;
        plan.heldBytes = bytes;
    }

    auto loaded = std::make_shared<LoadedAudio>();
    if (! readWholeFileMeasured (manager, context.file, loaded->buffer, loaded->sampleRateHz, loaded->bitsPerSample,
                                 loaded->numChannels, context.probe.sampleRate, want, plan.measured))
    {
        releaseHeld (plan);
        return false;
    }

    context.loaded = std::move (loaded);
    return true;
}

void ProcessingRun::releaseHeld (FilePlan& plan) const
{
    plan.context.loaded.reset();
    if (plan.heldBytes > 0.0 && sharedMemory != nullptr)
        sharedMemory->giveBack (plan.heldBytes);
    plan.heldBytes = 0.0;
}

bool ProcessingRun::screenLevels (FilePlan& plan) const
{
    // A one- or two-channel file: skipped when empty; the duplicate test against the earlier
    // files is checkDuplicate's.
    const auto& context = plan.context;
    const auto& file = context.file;
    const auto& checks = settings.checks;
    const bool skipEmptyAndDuplicates = checks.detectDupEmpty && checks.skipEmptyAndDup;
    double peak = 0.0;
    bool clipped = false;

    if (skipEmptyAndDuplicates || checks.detectClipped)
    {
        if (plan.measured.readFailed || ! plan.measured.peak.has_value())
        {
            plan.result = readFailure (file, samplesFailedText);
            return false;
        }
        peak = *plan.measured.peak;
        clipped = peak > clipThreshold;
    }

    if (skipEmptyAndDuplicates)
    {
        if (peak <= emptyThreshold)
        {
            plan.result = blockResult (context, "Skipped (empty file, peak <= " + juce::String (-90.0, 1) + " dBFS)",
                                       notAnalysed, nullptr, nullptr);
            plan.result->counter = &ProcessingCounters::emptySkipped;
            return false;
        }

        // A file no other can be a copy of needs no hash: nothing could match it.
        const auto index = static_cast<size_t> (context.index);
        if (index < mayHaveCopies.size() && mayHaveCopies[index] == 0)
            return clipped;

        if (plan.record != nullptr && plan.record->contentHash.has_value())
        {
            plan.hash = *plan.record->contentHash;
            return clipped;
        }
        plan.hash = fileContentHash (file);
        plan.readWhole = true;
        if (plan.hash.isEmpty() && stopRequested())
        {
            plan.result = FileResult {};
            plan.result->kind = FileResult::Kind::Stop;
        }
    }
    return clipped;
}

void ProcessingRun::checkDuplicate (FilePlan& plan)
{
    // A duplicate is skipped whatever its analysis found, as if it had never been analysed.
    if (plan.hash.isNotEmpty() && ! seenHashes.insert (plan.hash).second)
    {
        plan.result = blockResult (plan.context, "Skipped (duplicate of an already processed file)", notAnalysed,
                                   nullptr, nullptr);
        plan.result->counter = &ProcessingCounters::duplicatesSkipped;
    }
}

void ProcessingRun::analyseFile (FilePlan& plan) const
{
    if (plan.result.has_value() || plan.action != Action::Stereo)
        return;

    const auto& measured = plan.measured;
    if (measured.readFailed)
    {
        plan.result = readFailure (plan.context.file, samplesFailedText);
        return;
    }

    plan.analysis = measured.stereo;
    switch (stereoDecisionOf (measured, settings.checks.stripSilentStereoSide))
    {
        case StereoDecision::OneSided:
            plan.analysis = {};
            plan.action = measured.oneSided.keptSide == 0 ? Action::OneSidedLeft : Action::OneSidedRight;
            break;
        case StereoDecision::DualMono: plan.action = Action::DualMono; break;
        case StereoDecision::PannedMono: plan.action = Action::PannedMono; break;
        case StereoDecision::TrueStereo: plan.action = Action::KeepStereo; break;
    }
}

void ProcessingRun::reserveName (FilePlan& plan)
{
    if (plan.result.has_value())
        return;

    const auto& context = plan.context;
    juce::File candidate;

    switch (plan.action)
    {
        case Action::JoinPair:
            candidate = joinedPairOutputName (targetFolder, folders.stereo, plan.pair->sources.left, plan.pair->baseName,
                                              plan.pair->leftIndex, settings.prefixSequential);
            break;
        case Action::Mono:
            candidate = prefixedCandidate (context, folders.mono);
            break;
        case Action::OneSidedLeft:
        case Action::OneSidedRight:
        case Action::DualMono:
            candidate = prefixedCandidate (context, folders.mono);
            if (settings.appendMono)
                candidate = withMonoSuffix (candidate);
            break;
        case Action::PannedMono:
            candidate = pannedMonoOutputName (prefixedCandidate (context, folders.mono), plan.analysis.leftLouder,
                                              plan.analysis.panPercent);
            break;
        case Action::KeepStereo:
            candidate = prefixedCandidate (context, folders.stereo);
            break;
        case Action::Stereo:
        case Action::None:
            jassertfalse; // analyseFile decides every stereo file
            return;
    }

    plan.destination = reserveUniqueOutputPath (candidate, settings.checks.preserveOriginalFormat, reservedNames);
}

ProcessingRun::FileResult ProcessingRun::writeFile (const FilePlan& plan, juce::AudioFormatManager& manager)
{
    // The outputs of this file that are written at a lower depth than their source are dithered
    // when asked; copies and outputs that keep their depth never are.
    std::optional<OutputDither> dither;
    if (settings.ditherOn)
        dither = plan.action == Action::JoinPair
                     ? ditherForPair (manager, targetFolder, plan.pair->sources.left, plan.pair->sources.right,
                                      settings.conversion.targetBitDepth)
                     : ditherForFile (targetFolder, plan.context.file, plan.context.probe, settings.conversion.targetBitDepth);
    const ScopedOutputDither ditherScope (dither);

    // An output takes its name only while its source is what the run proved it to be; what the
    // write reads of it is hashed and must be what was proven.
    std::optional<SourceWatch> watch;
    if (plan.action != Action::JoinPair)
        watch.emplace (plan.context.file, plan.proof);

    // Its sync and move are the finisher's; the result holds once they are done.
    std::optional<OutputFinisher::Scope> finishing;
    if (finisher != nullptr && finisher->isRunning())
        finishing.emplace (*finisher);

    auto result = writeFileNow (plan, manager);
    if (finishing.has_value() && finishing->ticket != nullptr)
    {
        if (result.written)
        {
            result.finishing = std::move (finishing->ticket);
            result.failedDecision = failedDecisionFor (plan);
            result.failsWithOneChannel = plan.action == Action::JoinPair;
        }
        else
        {
            finishing->ticket->wait(); // handed over, yet the file failed after all: nothing may take its name
        }
    }
    return result;
}

ProcessingRun::FileResult ProcessingRun::writeFileNow (const FilePlan& plan, juce::AudioFormatManager& manager)
{
    switch (plan.action)
    {
        case Action::JoinPair: return joinPair (*plan.pair, plan.destination, manager);
        case Action::Mono: return writeMono (plan.context, plan.destination, manager);
        case Action::OneSidedLeft: return convertOneSided (plan.context, true, plan.destination, manager);
        case Action::OneSidedRight: return convertOneSided (plan.context, false, plan.destination, manager);
        case Action::DualMono: return convertDualMono (plan.context, plan.analysis, plan.destination, manager);
        case Action::PannedMono: return convertPannedMono (plan.context, plan.analysis, plan.destination, manager);
        case Action::KeepStereo: return keepStereo (plan.context, plan.analysis, plan.destination, manager);
        case Action::Stereo:
        case Action::None: break;
    }
    jassertfalse;
    return {};
}

double ProcessingRun::wholeFileBytes (const FilePlan& plan) const
{
    // The whole-file buffers of a resampling conversion or a join: the samples read plus the
    // resampler's work buffers, as the engine's own memory tests count them.
    // A join is streamed, as is every conversion whose rate the resampler can change.
    if (plan.action == Action::JoinPair)
        return 0.0;
    if (plan.context.reasons.resample && ! convertsInPieces (plan.context.probe.sampleRateHz, settings.conversion))
        return inMemoryBytes (static_cast<double> (plan.context.probe.lengthInSamples), plan.context.probe.sampleRate,
                              static_cast<double> (plan.context.probe.numChannels));
    return 0.0;
}

double ProcessingRun::inMemoryBytes (double frames, double sampleRate, double channels) const
{
    const auto target = settings.conversion.targetSampleRate;
    const auto ratio = target >= 1 && sampleRate > 0.0 ? static_cast<double> (target) / sampleRate : 1.0;
    return frames * channels * 4.0 * (ratio * 3.0 + 3.0);
}

ProcessingRun::FileResult ProcessingRun::writeMono (const FileContext& context, const juce::File& destination,
                                                    juce::AudioFormatManager& manager)
{
    const auto& file = context.file;
    const auto writtenBits = outputBitDepth (context.probe.bitsPerSample, settings.conversion.targetBitDepth);
    const auto& reasons = context.reasons;

    auto block = [&] (const juce::String& decision, bool withOutput) {
        auto result = blockResult (context, decision, monoAnalysed, withOutput ? &destination : nullptr, nullptr);
        if (withOutput)
            markWritten (result, writtenBits, false, nullptr);
        else
            result.error = true;
        return result;
    };

    if (reasons.resample)
    {
        juce::String guard;
        const auto outcome = convertFileInMemory (manager, context, destination, InMemoryShape::AsRead, 0, guard);
        return block (inMemoryDecision (outcome, "Mono", "Mono -> Resampled/Rewritten" + guard), outcome == InMemoryOutcome::Written);
    }

    if (reasons.formatChange || reasons.bitDepthChange || reasons.normalise || reasons.clipFix)
    {
        const auto ok = rewriteStreaming (manager, file, destination, StreamedChannels::All, conversionFor (context));
        return block (ok ? "Mono -> Rewritten" : "Mono -> Rewrite FAILED", ok);
    }

    // A copy that finds its destination taken has written nothing: it is a failed copy, not a copy.
    if (copyOutput (file, destination) == CopyOutcome::Copied)
    {
        auto result = blockResult (context, "Mono -> Copied", monoAnalysed, &destination, nullptr);
        result.counter = &ProcessingCounters::monoCopied;
        markWritten (result, context.probe.bitsPerSample, true, nullptr);
        return result;
    }

    auto result = blockResult (context, "Mono -> Copy FAILED", monoAnalysed, nullptr, nullptr);
    result.error = true;
    return result;
}

//==============================================================================
ProcessingRun::FileResult ProcessingRun::convertOneSided (const FileContext& context, bool keptLeft,
                                                          const juce::File& destination, juce::AudioFormatManager& manager)
{
    const juce::String success = juce::String ("One-sided stereo -> Converted to mono from ")
                                 + (keptLeft ? "LEFT" : "RIGHT");

    if (context.reasons.resample)
    {
        juce::String guard;
        const auto outcome = convertFileInMemory (manager, context, destination, InMemoryShape::KeptChannel,
                                                  keptLeft ? 0 : 1, guard);
        return outputResult (context, nullptr, outcome == InMemoryOutcome::Written,
                             inMemoryDecision (outcome, "One-sided stereo", success + guard), destination, false,
                             &ProcessingCounters::oneSidedConverted);
    }

    const auto ok = convertToMonoStreaming (manager, context.file, destination,
                                            keptLeft ? MonoSource::Left : MonoSource::Right,
                                            conversionFor (context, keptLeft ? context.leftPeak : context.rightPeak));
    return outputResult (context, nullptr, ok, ok ? success : juce::String ("One-sided stereo -> Conversion FAILED"),
                         destination, false, &ProcessingCounters::oneSidedConverted);
}

ProcessingRun::FileResult ProcessingRun::convertDualMono (const FileContext& context, const StereoAnalysisResult& analysis,
                                                          const juce::File& destination, juce::AudioFormatManager& manager)
{
    if (context.reasons.resample)
    {
        juce::String guard;
        const auto outcome = convertFileInMemory (manager, context, destination, InMemoryShape::DualMonoLeft, 0, guard);
        return outputResult (context, &analysis, outcome == InMemoryOutcome::Written,
                             inMemoryDecision (outcome, "Dual mono", "Dual mono -> Converted/Resampled" + guard), destination,
                             false, &ProcessingCounters::dualMonoConverted);
    }

    const auto ok = rewriteStreaming (manager, context.file, destination, StreamedChannels::LeftOnly,
                                      conversionFor (context, context.leftPeak));
    return outputResult (context, &analysis, ok, ok ? "Dual mono -> Converted to mono" : "Dual mono -> Conversion FAILED",
                         destination, false, &ProcessingCounters::dualMonoConverted);
}

ProcessingRun::FileResult ProcessingRun::convertPannedMono (const FileContext& context,
                                                            const StereoAnalysisResult& analysis,
                                                            const juce::File& destination,
                                                            juce::AudioFormatManager& manager)
{
    const auto success = juce::String ("Panned mono stereo -> Converted to mono, estimated pan ")
                         + (analysis.leftLouder ? "L" : "R") + juce::String (analysis.panPercent) + ", L/R diff "
                         + juce::String (analysis.lrDiffDb, 1) + " dB";

    if (context.reasons.resample)
    {
        juce::String guard;
        const auto outcome = convertFileInMemory (manager, context, destination, InMemoryShape::Average, 0, guard);
        return outputResult (context, &analysis, outcome == InMemoryOutcome::Written,
                             inMemoryDecision (outcome, "Panned mono stereo", success + guard), destination, false,
                             &ProcessingCounters::pannedConverted);
    }

    const auto ok = convertToMonoStreaming (manager, context.file, destination, MonoSource::Average,
                                            conversionFor (context, context.averagePeak));
    return outputResult (context, &analysis, ok, ok ? success : juce::String ("Panned mono stereo -> Conversion FAILED"),
                         destination, false, &ProcessingCounters::pannedConverted);
}

ProcessingRun::FileResult ProcessingRun::keepStereo (const FileContext& context, const StereoAnalysisResult& analysis,
                                                     const juce::File& destination, juce::AudioFormatManager& manager)
{
    // True stereo: both channels are kept.
    if (! context.reasons.any())
    {
        // A copy that finds its destination taken has written nothing: it is a failed copy.
        const auto copied = copyOutput (context.file, destination) == CopyOutcome::Copied;
        auto result = blockResult (context, copied ? "Stereo -> Copied" : "Stereo -> Copy FAILED",
                                   loggedAnalysisOf (analysis), nullptr, copied ? &destination : nullptr);
        if (copied)
        {
            result.counter = &ProcessingCounters::stereoCopied;
            markWritten (result, context.probe.bitsPerSample, true, nullptr);
        }
        else
        {
            result.error = true;
        }
        return result;
    }

    if (context.reasons.resample)
    {
        juce::String guard;
        const auto outcome = convertFileInMemory (manager, context, destination, InMemoryShape::AsRead, 0, guard);
        return outputResult (context, &analysis, outcome == InMemoryOutcome::Written,
                             inMemoryDecision (outcome, "Stereo", "Stereo -> Resampled/Rewritten" + guard), destination, true,
                             nullptr);
    }

    const auto ok = rewriteStreaming (manager, context.file, destination, StreamedChannels::All, conversionFor (context));
    return outputResult (context, &analysis, ok, ok ? "Stereo -> Rewritten" : "Stereo -> Rewrite FAILED", destination,
                         true, nullptr);
}

//==============================================================================
ProcessingRun::FileResult ProcessingRun::joinPair (const PairToJoin& pair, const juce::File& destination,
                                                   juce::AudioFormatManager& manager) const
{
    const auto& conversion = settings.conversion;
    double guardDb = 0.0;
    const auto ok = joinPairToStereo (manager, pair.sources, destination, conversion, settings.checks.detectClipped, &guardDb);

    // The log shows the left file as it is now, or what the pair scan saw when it no longer opens.
    FileContext context;
    context.index = pair.leftIndex;
    context.file = pair.sources.left;
    context.logRate = pair.sources.sampleRate;
    context.logBits = pair.bitsPerSample;

    if (auto reader = openAudioReader (manager, pair.sources.left))
    {
        const auto probe = probeReader (*reader);
        context.logRate = probe.sampleRateHz;
        context.logBits = probe.bitsPerSample;
    }

    context.logDuration = context.logRate >= 1
                              ? static_cast<double> (pair.sources.lengthInSamples) / static_cast<double> (context.logRate)
                              : 0.0;

    if (ok)
    {
        context.logChannels = 2;
        auto result = blockResult (
            context,
            juce::String ("L/R mono pair -> Joined to stereo") + (pair.needsPadding ? " (shorter side padded)" : "") + guardText (guardDb),
            monoAnalysed, nullptr, &destination);
        result.counter = &ProcessingCounters::pairsJoined;
        markWritten (result, outputBitDepth (context.logBits, conversion.targetBitDepth), false, nullptr);
        return result;
    }

    context.logChannels = 1;
    auto result = blockResult (context, "L/R mono pair -> Join FAILED", monoAnalysed, nullptr, nullptr);
    result.error = true;
    return result;
}
