// The run as a whole: its settings, its phases in order, the files in turn, its output folders and
// its log. Admission, the jobs, the per-file steps and their results are in ProcessingRun*.cpp.
#include "engine/ProcessingRunParts.h"

using namespace processingRunParts;

namespace
{
const juce::String logFailedText ("Could not write the run log.");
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
    s.normaliseTargetDb = request.normaliseTargetDb;
    return s;
}

ConversionOptions RunSettings::conversion() const
{
    ConversionOptions o;
    o.chunkSeconds = checks.chunkSeconds;
    o.targetSampleRate = checks.targetSampleRate;
    o.targetBitDepth = checks.targetBitDepth;
    o.normaliseOn = checks.normaliseOn;
    o.normaliseTargetDb = normaliseTargetDb;
    return o;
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
    header.normaliseTargetDb = settings.normaliseTargetDb;
    header.pannedMonoMaxDiffDb = checks.pannedMonoMaxDiffDb;
    header.joinLRMonoPairs = settings.joinLRMonoPairs;
    header.stripSilentStereoSide = checks.stripSilentStereoSide;
    header.ditherOn = settings.ditherOn;
    return header;
}
} // namespace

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
    records = std::make_shared<const PreflightRecords> (std::move (recordsToUse));
}

void ProcessingRun::setPreflightRecords (std::shared_ptr<const PreflightRecords> recordsToUse)
{
    records = recordsToUse != nullptr ? std::move (recordsToUse) : std::make_shared<const PreflightRecords>();
}

bool ProcessingRun::stopRequested() const
{
    return ::stopRequested() || (stopFlag != nullptr && stopFlag->load())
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
    log->writeFooter ({ counters, formatOutputRate (settings.checks.targetSampleRate),
                        formatOutputBits (writtenBitDepths), folders.base, logFile, ending.total, ending.stopped });
}
