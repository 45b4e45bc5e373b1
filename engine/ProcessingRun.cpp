#include "engine/ProcessingRun.h"

#include "app/ProcessingSettings.h"
#include "engine/AudioInput.h"
#include "preflight/ContentHash.h"
#include "preflight/LRPairs.h"
#include "preflight/RunTexts.h"

#include <cmath>
#include <new>
#include <optional>

namespace
{
const juce::String readerFailedText ("Error: could not create audio reader");
const juce::String sourceGoneText ("Error: the file no longer exists (moved or deleted after the preflight)");
const juce::String logFailedText ("Could not write the run log.");
const juce::String samplesFailedText ("Error: could not read all audio samples");
const juce::String outsideTargetText ("File lies outside the target folder.");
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
        case InMemoryOutcome::Written:     return success;
        case InMemoryOutcome::ReadFailed:  return prefix + " -> Read FAILED";
        case InMemoryOutcome::WriteFailed: return prefix + " -> Write FAILED";
    }
    return prefix + " -> Write FAILED";
}

template <typename Request>
CheckSettings checkSettingsOf (const Request& r)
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

CheckSettings checkSettingsFrom (const PreflightRequest& request)
{
    return checkSettingsOf (request);
}

CheckSettings checkSettingsFrom (const ProcessingRequest& request)
{
    return checkSettingsOf (request);
}

RunSettings runSettingsFrom (const ProcessingRequest& request)
{
    RunSettings s;
    s.targetFolder = juce::File (request.targetFolder);
    s.files = toFiles (request.files);
    s.appendMono = request.appendMono;
    s.prefixSequential = request.prefixSequential;
    s.keepSameFolder = request.keepSameFolder;
    s.joinLRMonoPairs = request.joinLRMonoPairs;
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

bool ProcessingRun::stopRequested() const
{
    return juce::Thread::currentThreadShouldExit() || (stopFlag != nullptr && stopFlag->load());
}

CopyOutcome ProcessingRun::copyOutput (const juce::File& source, const juce::File& destination)
{
    return copyFileVerified (source, destination);
}

void ProcessingRun::reportError (ErrorKind kind, const juce::String& text)
{
    if (callbacks.onError)
        callbacks.onError (kind, text);
}

ProcessingRun::Outcome ProcessingRun::run()
{
    jassert (! used);  // a run object is used once
    used = true;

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

    for (int i = 0; i < total && ! stopRequested(); ++i)
    {
        clearOutputFailureReason();
        const auto carryOn = processFile (i);

        // Without its log a run would go on writing files that nothing records.
        if (! log->isWritingToFile())
        {
            reportLogFailure();
            return Outcome::Failed;
        }
        if (! carryOn)
            break;
    }

    return finishRun (total);
}

ProcessingRun::Outcome ProcessingRun::finishRun (int total)
{
    writeFooter();
    if (! log->isWritingToFile())
    {
        reportLogFailure();
        return Outcome::Failed;
    }
    if (callbacks.onFinished)
        callbacks.onFinished (folders.base, logFile, counters.written, total);
    return Outcome::Finished;
}

void ProcessingRun::reportLogFailure()
{
    reportError (ErrorKind::OutputFolder,
                 logFailedText + "\n" + logFile.getFullPathName() + ": " + log->getFailureReason());
}

//==============================================================================
ProcessingRun::Outcome ProcessingRun::admit()
{
    if (stopRequested())
        return Outcome::Stopped;

    for (const auto& file : files)
    {
        // A source outside the target folder would have its output placed outside the output
        // folder (outputs mirror the source's path relative to the target folder).
        auto text = file.isAChildOf (targetFolder) ? preflightCheck (formatManager, file, settings.checks, false)
                                                   : outsideTargetText;
        if (stopRequested())
            return Outcome::Stopped;

        if (text.isNotEmpty())
        {
            reportError (ErrorKind::Processing, file.getFileName() + ": " + text);
            return Outcome::Failed;
        }
    }

    if (! settings.joinLRMonoPairs)
        return Outcome::Finished;

    return admitPairs();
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
                reportError (ErrorKind::Processing, member->getFileName() + ": " + text);
                return Outcome::Failed;
            }
        }
    }

    for (const auto& pair : acceptedPairs)
    {
        if (! pairFitsInMemory (pair, settings.checks.targetSampleRate))
        {
            reportError (ErrorKind::Processing,
                         pair.left.getFileName() + " + " + pair.right.getFileName() + lrPairTooLargeText);
            return Outcome::Failed;
        }
    }

    for (const auto& pair : acceptedPairs)
    {
        pairMembers.insert (pair.left.getFullPathName());
        pairMembers.insert (pair.right.getFullPathName());
        const PairToJoin toJoin { { pair.left, pair.right, pair.lengthInSamples, pair.sampleRate },
                                  pair.baseName, pair.leftIndex, pair.bitsPerSample, pair.needsPadding };
        pairsByLeftFile.emplace (pair.left.getFullPathName(), toJoin);
    }

    return Outcome::Finished;
}

bool ProcessingRun::prepareOutput()
{
    folders = createOutputFolders (targetFolder, settings.keepSameFolder);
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

void ProcessingRun::writeFooter()
{
    log->writeFooter ({ counters, formatOutputRate (settings.conversion.targetSampleRate),
                        formatOutputBits (writtenBitDepths), folders.base, logFile });
}

//==============================================================================
void ProcessingRun::writeBlock (const FileContext& context, const juce::String& decision, const LoggedAnalysis& analysis,
                                const juce::File* monoOutput, const juce::File* stereoOutput)
{
    // Every failed output carries its cause, when one is known, after the decision's own text.
    const auto shown = decision.endsWith ("FAILED") ? withCause (decision, context.file) : decision;
    log->writeFileBlock ({ context.file, context.logRate, context.logBits, context.logChannels, context.logDuration },
                         analysis,
                         { shown, monoOutput != nullptr ? std::optional<juce::File> (*monoOutput) : std::nullopt,
                           stereoOutput != nullptr ? std::optional<juce::File> (*stereoOutput) : std::nullopt });
}

void ProcessingRun::countWritten (int bitDepth, bool isCopy, int* decisionCounter)
{
    ++counters.written;
    writtenBitDepths.push_back (bitDepth);

    if (! isCopy)
    {
        ++counters.rewritten;
        if (decisionCounter != nullptr)
            ++*decisionCounter;
    }
}

bool ProcessingRun::logReadFailure (const juce::File& file, const juce::String& text)
{
    // Reading checks the stop request too; a file that failed only because of it is no error.
    if (stopRequested())
        return false;

    ++counters.errors;
    log->writeReadFailedBlock (file, file.existsAsFile() ? text : sourceGoneText);
    return true;
}

void ProcessingRun::reportOutput (const FileContext& context, const StereoAnalysisResult* analysis, bool written,
                                  const juce::String& decision, const juce::File& destination, bool stereoOutput,
                                  int* decisionCounter)
{
    if (written)
        countWritten (outputBitDepth (context.probe.bitsPerSample, settings.conversion.targetBitDepth), false,
                      decisionCounter);
    else
        ++counters.errors;

    const auto* output = written ? &destination : nullptr;
    writeBlock (context, decision, analysis != nullptr ? loggedAnalysisOf (*analysis) : notAnalysed,
                stereoOutput ? nullptr : output, stereoOutput ? output : nullptr);
}

juce::File ProcessingRun::prefixedCandidate (const FileContext& context, const juce::File& folder) const
{
    return withSequentialPrefix (outputCandidate (context.file, targetFolder, folder), context.index,
                                 settings.prefixSequential);
}

juce::File ProcessingRun::monoDestination (const FileContext& context)
{
    const auto candidate = prefixedCandidate (context, folders.mono);
    return reserveUniqueOutputPath (settings.appendMono ? withMonoSuffix (candidate) : candidate,
                                    settings.checks.preserveOriginalFormat, reservedNames);
}

ConversionOptions ProcessingRun::conversionFor (const FileContext& context) const
{
    return settings.conversion.withClipFix (context.reasons.clipFix);
}

InMemoryOutcome ProcessingRun::convertFileInMemory (const FileContext& context, const juce::File& destination,
                                                    InMemoryShape shape, int keptChannel)
{
    return convertInMemory (formatManager, context.file, destination, shape, keptChannel, conversionFor (context));
}

//==============================================================================
bool ProcessingRun::processFile (int index)
{
    FileContext context;
    context.index = index;
    context.file = files[static_cast<size_t> (index)];
    const auto& file = context.file;

    log->setFileNumber (index + 1);
    if (callbacks.onProgress)
        callbacks.onProgress (index + 1, static_cast<int> (files.size()), file.getFileName());

    if (settings.joinLRMonoPairs && pairMembers.count (file.getFullPathName()) > 0)
    {
        // The right file's audio goes into the joined file when its left file comes up.
        if (const auto left = pairsByLeftFile.find (file.getFullPathName()); left != pairsByLeftFile.end())
            joinPair (left->second);
        return true;
    }

    auto reader = openAudioReader (formatManager, file);
    if (reader == nullptr)
        return logReadFailure (file, readerFailedText);

    context.probe = probeReader (*reader);
    context.logRate = context.probe.sampleRateHz;
    context.logBits = context.probe.bitsPerSample;
    context.logChannels = context.probe.numChannels;
    context.logDuration = context.probe.durationSeconds;

    const auto channels = context.probe.numChannels;
    if (channels != 1 && channels != 2)
    {
        ++counters.multiChannelSkipped;
        writeBlock (context, "Multi-channel (" + juce::String (channels) + ") -> Skipped", notAnalysed, nullptr,
                    nullptr);
        return true;
    }

    return screenFile (context, std::move (reader));
}

bool ProcessingRun::screenFile (FileContext& context, std::unique_ptr<juce::AudioFormatReader> reader)
{
    const auto& file = context.file;
    const auto channels = context.probe.numChannels;
    const auto& checks = settings.checks;
    const bool skipEmptyAndDuplicates = checks.detectDupEmpty && checks.skipEmptyAndDup;
    double peak = 0.0;
    bool clipped = false;

    if (skipEmptyAndDuplicates || checks.detectClipped)
    {
        const auto measured = measurePeak (*reader, channels == 1 ? 1 : 2);
        if (! measured.has_value())
            return logReadFailure (file, samplesFailedText);
        peak = *measured;
        clipped = peak > clipThreshold;
    }

    reader.reset();

    if (skipEmptyAndDuplicates)
    {
        if (peak <= emptyThreshold)
        {
            ++counters.emptySkipped;
            writeBlock (context, "Skipped (empty file, peak <= " + juce::String (-90.0, 1) + " dBFS)", notAnalysed,
                        nullptr, nullptr);
            return true;
        }

        const auto hash = fileContentHash (file);
        if (hash.isEmpty() && stopRequested())
            return false;

        if (hash.isNotEmpty() && ! seenHashes.insert (hash).second)
        {
            ++counters.duplicatesSkipped;
            writeBlock (context, "Skipped (duplicate of an already processed file)", notAnalysed, nullptr, nullptr);
            return true;
        }
    }

    context.reasons = rewriteReasonsFor (file, context.probe, clipped, checks);
    return channels == 1 ? processMono (context) : processStereo (context);
}

bool ProcessingRun::processMono (FileContext& context)
{
    const auto& file = context.file;
    const auto destination = reserveUniqueOutputPath (prefixedCandidate (context, folders.mono),
                                                      settings.checks.preserveOriginalFormat, reservedNames);
    const auto writtenBits = outputBitDepth (context.probe.bitsPerSample, settings.conversion.targetBitDepth);
    const auto& reasons = context.reasons;

    auto block = [&] (const juce::String& decision, bool withOutput)
    {
        writeBlock (context, decision, monoAnalysed, withOutput ? &destination : nullptr, nullptr);
    };

    if (reasons.resample)
    {
        const auto outcome = convertFileInMemory (context, destination, InMemoryShape::AsRead, 0);
        if (outcome == InMemoryOutcome::Written)
            countWritten (writtenBits, false, nullptr);
        else
            ++counters.errors;
        block (inMemoryDecision (outcome, "Mono", "Mono -> Resampled/Rewritten"), outcome == InMemoryOutcome::Written);
        return true;
    }

    if (reasons.formatChange || reasons.bitDepthChange || reasons.normalise || reasons.clipFix)
    {
        const auto ok = rewriteStreaming (formatManager, file, destination, StreamedChannels::All, conversionFor (context));
        if (ok)
            countWritten (writtenBits, false, nullptr);
        else
            ++counters.errors;
        block (ok ? "Mono -> Rewritten" : "Mono -> Rewrite FAILED", ok);
        return true;
    }

    // A copy that finds its destination taken has written nothing: it is a failed copy, not a copy.
    if (copyOutput (file, destination) == CopyOutcome::Copied)
    {
        ++counters.monoCopied;
        countWritten (context.probe.bitsPerSample, true, nullptr);
        block ("Mono -> Copied", true);
    }
    else
    {
        ++counters.errors;
        block ("Mono -> Copy FAILED", false);
    }
    return true;
}

//==============================================================================
bool ProcessingRun::processStereo (FileContext& context)
{
    const auto& file = context.file;
    const auto& checks = settings.checks;

    if (checks.stripSilentStereoSide)
    {
        const auto oneSided = detectOneSidedStereo (formatManager, file, checks.chunkSeconds);
        if (oneSided.readFailed)
            return logReadFailure (file, samplesFailedText);

        if (oneSided.oneSided)
        {
            convertOneSided (context, oneSided.keptSide == 0);
            return true;
        }
    }

    const auto analysis = analyseStereo (formatManager, file, checks.chunkSeconds, checks.corrThreshold,
                                         checks.midSideTrigger, checks.pannedMonoMaxDiffDb, false);
    if (analysis.readFailed)
        return logReadFailure (file, samplesFailedText);

    if (analysis.dualMono)
        convertDualMono (context, analysis);
    else if (analysis.pannedMono)
        convertPannedMono (context, analysis);
    else
        keepStereo (context, analysis);
    return true;
}

void ProcessingRun::convertOneSided (const FileContext& context, bool keptLeft)
{
    const auto destination = monoDestination (context);
    const juce::String success = juce::String ("One-sided stereo -> Converted to mono from ")
                                 + (keptLeft ? "LEFT" : "RIGHT");

    if (context.reasons.resample)
    {
        const auto outcome = convertFileInMemory (context, destination, InMemoryShape::KeptChannel, keptLeft ? 0 : 1);
        reportOutput (context, nullptr, outcome == InMemoryOutcome::Written,
                      inMemoryDecision (outcome, "One-sided stereo", success), destination, false,
                      &counters.oneSidedConverted);
        return;
    }

    const auto ok = convertToMonoStreaming (formatManager, context.file, destination,
                                            keptLeft ? MonoSource::Left : MonoSource::Right, conversionFor (context));
    reportOutput (context, nullptr, ok, ok ? success : juce::String ("One-sided stereo -> Conversion FAILED"),
                  destination, false, &counters.oneSidedConverted);
}

void ProcessingRun::convertDualMono (const FileContext& context, const StereoAnalysisResult& analysis)
{
    const auto destination = monoDestination (context);

    if (context.reasons.resample)
    {
        const auto outcome = convertFileInMemory (context, destination, InMemoryShape::DualMonoLeft, 0);
        reportOutput (context, &analysis, outcome == InMemoryOutcome::Written,
                      inMemoryDecision (outcome, "Dual mono", "Dual mono -> Converted/Resampled"), destination, false,
                      &counters.dualMonoConverted);
        return;
    }

    const auto ok = rewriteStreaming (formatManager, context.file, destination, StreamedChannels::LeftOnly,
                                      conversionFor (context));
    reportOutput (context, &analysis, ok, ok ? "Dual mono -> Converted to mono" : "Dual mono -> Conversion FAILED",
                  destination, false, &counters.dualMonoConverted);
}

void ProcessingRun::convertPannedMono (const FileContext& context, const StereoAnalysisResult& analysis)
{
    const auto destination = reserveUniqueOutputPath (
        pannedMonoOutputName (prefixedCandidate (context, folders.mono), analysis.leftLouder, analysis.panPercent),
        settings.checks.preserveOriginalFormat, reservedNames);
    const auto success = juce::String ("Panned mono stereo -> Converted to mono, estimated pan ")
                         + (analysis.leftLouder ? "L" : "R") + juce::String (analysis.panPercent) + ", L/R diff "
                         + juce::String (analysis.lrDiffDb, 1) + " dB";

    if (context.reasons.resample)
    {
        const auto outcome = convertFileInMemory (context, destination, InMemoryShape::Average, 0);
        reportOutput (context, &analysis, outcome == InMemoryOutcome::Written,
                      inMemoryDecision (outcome, "Panned mono stereo", success), destination, false,
                      &counters.pannedConverted);
        return;
    }

    const auto ok = convertToMonoStreaming (formatManager, context.file, destination, MonoSource::Average,
                                            conversionFor (context));
    reportOutput (context, &analysis, ok, ok ? success : juce::String ("Panned mono stereo -> Conversion FAILED"),
                  destination, false, &counters.pannedConverted);
}

void ProcessingRun::keepStereo (const FileContext& context, const StereoAnalysisResult& analysis)
{
    // True stereo: both channels are kept.
    const auto destination = reserveUniqueOutputPath (prefixedCandidate (context, folders.stereo),
                                                      settings.checks.preserveOriginalFormat, reservedNames);

    if (! context.reasons.any())
    {
        // A copy that finds its destination taken has written nothing: it is a failed copy.
        const auto copied = copyOutput (context.file, destination) == CopyOutcome::Copied;
        if (copied)
        {
            ++counters.stereoCopied;
            countWritten (context.probe.bitsPerSample, true, nullptr);
        }
        else
        {
            ++counters.errors;
        }
        writeBlock (context, copied ? "Stereo -> Copied" : "Stereo -> Copy FAILED", loggedAnalysisOf (analysis),
                    nullptr, copied ? &destination : nullptr);
        return;
    }

    if (context.reasons.resample)
    {
        const auto outcome = convertFileInMemory (context, destination, InMemoryShape::AsRead, 0);
        reportOutput (context, &analysis, outcome == InMemoryOutcome::Written,
                      inMemoryDecision (outcome, "Stereo", "Stereo -> Resampled/Rewritten"), destination, true, nullptr);
        return;
    }

    const auto ok = rewriteStreaming (formatManager, context.file, destination, StreamedChannels::All,
                                      conversionFor (context));
    reportOutput (context, &analysis, ok, ok ? "Stereo -> Rewritten" : "Stereo -> Rewrite FAILED", destination, true,
                  nullptr);
}

//==============================================================================
void ProcessingRun::joinPair (const PairToJoin& pair)
{
    const auto& conversion = settings.conversion;
    const auto destination = reserveUniqueOutputPath (
        joinedPairOutputName (targetFolder, folders.stereo, pair.sources.left, pair.baseName, pair.leftIndex,
                              settings.prefixSequential),
        settings.checks.preserveOriginalFormat, reservedNames);
    const auto ok = joinPairToStereo (formatManager, pair.sources, destination, conversion,
                                      settings.checks.detectClipped);

    // The log shows the left file as it is now, or what the pair scan saw when it no longer opens.
    FileContext context;
    context.index = pair.leftIndex;
    context.file = pair.sources.left;
    context.logRate = pair.sources.sampleRate;
    context.logBits = pair.bitsPerSample;

    if (auto reader = openAudioReader (formatManager, pair.sources.left))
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
        ++counters.pairsJoined;
        countWritten (outputBitDepth (context.logBits, conversion.targetBitDepth), false, nullptr);
        context.logChannels = 2;
        writeBlock (context,
                    juce::String ("L/R mono pair -> Joined to stereo") + (pair.needsPadding ? " (shorter side padded)" : ""),
                    monoAnalysed, nullptr, &destination);
    }
    else
    {
        ++counters.errors;
        context.logChannels = 1;
        writeBlock (context, "L/R mono pair -> Join FAILED", monoAnalysed, nullptr, nullptr);
    }
}
