#include "engine/ProcessingRun.h"

#include "engine/AudioInput.h"
#include "engine/MonoConversion.h"
#include "engine/StereoAnalysis.h"
#include "preflight/ContentHash.h"
#include "preflight/RunLogWriter.h"

#include <cmath>
#include <new>
#include <optional>

namespace
{
const juce::String readerFailedText ("Error: could not create audio reader");
const juce::String sourceGoneText ("Error: the file no longer exists (moved or deleted after the preflight)");
const juce::String logFailedText ("Could not write the run log.");
const juce::String samplesFailedText ("Error: could not read all audio samples");
const juce::String pairTooLargeText (
    ": L/R pair is too large for safe joining. Disable L/R joining or use shorter files.");
const juce::String outsideTargetText ("File lies outside the target folder.");
const juce::String noFilesText ("No supported audio files found.");
constexpr double absentLevel = -999.0;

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
    result.reserve ((size_t) paths.size());
    for (const auto& path : paths)
        result.emplace_back (path);
    return result;
}
} // namespace

/** What the log block of one file shows about its source, plus what the decision needs. */
struct ProcessingRun::FileContext
{
    int index = 0;
    juce::File file;
    AudioProbeResult probe;
    RewriteReasons reasons;
    double clipGainOrOne = 1.0;

    // Values shown in the block's "Sample Rate" line.
    int logRate = 0;
    int logBits = 0;
    int logChannels = 0;
    double logDuration = 0.0;
};

ProcessingRun::ProcessingRun (ProcessingRequest requestToRun, juce::AudioFormatManager& manager, Callbacks callbacksToUse,
                              const std::atomic<bool>* stop)
    : request (std::move (requestToRun)),
      formatManager (manager),
      callbacks (std::move (callbacksToUse)),
      stopFlag (stop),
      targetFolder (request.targetFolder),
      files (toFiles (request.files))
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

    const auto total = (int) files.size();

    if (total == 0)
    {
        log->writeLine (noFilesText);
        writeFooter();
        if (! log->isWritingToFile())
        {
            reportLogFailure();
            return Outcome::Failed;
        }
        if (callbacks.onFinished)
            callbacks.onFinished (folders.base, logFile, 0, 0);
        return Outcome::Finished;
    }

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
        auto text = file.isAChildOf (targetFolder) ? preflightCheck (formatManager, file, request, false)
                                                   : outsideTargetText;
        if (stopRequested())
            return Outcome::Stopped;

        if (text.isNotEmpty())
        {
            reportError (ErrorKind::Processing, file.getFileName() + ": " + text);
            return Outcome::Failed;
        }
    }

    if (! request.joinLRMonoPairs)
        return Outcome::Finished;

    // The warnings of the pair scan are the preflight's business; the run only joins what it accepts.
    acceptedPairs = findLRPairs (formatManager, files, targetFolder, true).pairs;
    if (stopRequested())
        return Outcome::Stopped;

    for (const auto& pair : acceptedPairs)
    {
        for (const auto* member : { &pair.left, &pair.right })
        {
            const auto text = preflightCheck (formatManager, *member, request, true);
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
        if (! pairFitsInMemory (pair, request.targetSampleRate))
        {
            reportError (ErrorKind::Processing,
                         pair.left.getFileName() + " + " + pair.right.getFileName() + pairTooLargeText);
            return Outcome::Failed;
        }
    }

    for (const auto& pair : acceptedPairs)
    {
        pairMembers.insert (pair.left.getFullPathName());
        pairMembers.insert (pair.right.getFullPathName());
        pairsByLeftFile.emplace (pair.left.getFullPathName(), pair);
    }

    return Outcome::Finished;
}

bool ProcessingRun::prepareOutput()
{
    folders = createOutputFolders (targetFolder, request.keepSameFolder);
    if (folders.error.isNotEmpty())
    {
        reportError (ErrorKind::OutputFolder, folders.error);
        return false;
    }

    logFile = folders.base.getChildFile (runLogFileName (juce::Time::getCurrentTime()));
    log = std::make_unique<RunLogWriter> (logFile, targetFolder, folders.base, callbacks.onLogLine);
    log->writeHeader (request.corrThreshold, request.midSideTrigger, request.chunkSeconds, request.targetSampleRate,
                      request.targetBitDepth, request.normaliseOn != 0, request.normaliseTargetDb,
                      request.pannedMonoMaxDiffDb, request.joinLRMonoPairs, request.stripSilentStereoSide);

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
    log->writeFooter (counters.dualMonoConverted, counters.pairsJoined, counters.oneSidedConverted,
                      counters.pannedConverted, counters.rewritten, counters.monoCopied, counters.stereoCopied,
                      counters.emptySkipped, counters.duplicatesSkipped, counters.multiChannelSkipped, counters.errors,
                      formatOutputRate (request.targetSampleRate), formatOutputBits (writtenBitDepths), folders.base,
                      logFile);
}

//==============================================================================
void ProcessingRun::writeBlock (const FileContext& context, const juce::String& decision, double correlation,
                                double sideMidDb, int activeChunks, int silentChunks, int totalChunks,
                                const juce::File* monoOutput, const juce::File* stereoOutput)
{
    // Every failed output carries its cause, when one is known, after the decision's own text.
    const auto shown = decision.endsWith ("FAILED") ? withCause (decision, context.file) : decision;
    log->writeFileBlock (context.file, context.logRate, context.logBits, context.logChannels, context.logDuration,
                         correlation, sideMidDb, activeChunks, silentChunks, totalChunks, shown,
                         monoOutput != nullptr ? std::optional<juce::File> (*monoOutput) : std::nullopt,
                         stereoOutput != nullptr ? std::optional<juce::File> (*stereoOutput) : std::nullopt);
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

bool ProcessingRun::processFile (int index)
{
    FileContext context;
    context.index = index;
    context.file = files[(size_t) index];
    const auto& file = context.file;

    log->setFileNumber (index + 1);
    if (callbacks.onProgress)
        callbacks.onProgress (index + 1, (int) files.size(), file.getFileName());

    if (request.joinLRMonoPairs && pairMembers.count (file.getFullPathName()) > 0)
    {
        // The right file's audio goes into the joined file when its left file comes up.
        if (const auto left = pairsByLeftFile.find (file.getFullPathName()); left != pairsByLeftFile.end())
            joinPair (left->second);
        return true;
    }

    auto reader = openAudioReader (formatManager, file);
    if (reader == nullptr)
    {
        // Opening checks the stop request too; a file that failed only because of it is no error.
        if (stopRequested())
            return false;

        ++counters.errors;
        log->writeReadFailedBlock (file, file.existsAsFile() ? readerFailedText : sourceGoneText);
        return true;
    }

    context.probe = probeReader (*reader);
    context.logRate = context.probe.sampleRateHz;
    context.logBits = context.probe.bitsPerSample;
    context.logChannels = context.probe.numChannels;
    context.logDuration = context.probe.durationSeconds;

    const auto channels = context.probe.numChannels;
    if (channels != 1 && channels != 2)
    {
        ++counters.multiChannelSkipped;
        writeBlock (context, "Multi-channel (" + juce::String (channels) + ") -> Skipped", 0.0, absentLevel, 0, 0, 0,
                    nullptr, nullptr);
        return true;
    }

    const bool skipEmptyAndDuplicates = request.detectDupEmpty && request.skipEmptyAndDup;
    double peak = 0.0;
    bool clipped = false;

    if (skipEmptyAndDuplicates || request.detectClipped)
    {
        const auto measured = measurePeak (*reader, channels == 1 ? 1 : 2);
        if (! measured)
        {
            if (stopRequested())
                return false;

            ++counters.errors;
            log->writeReadFailedBlock (file, file.existsAsFile() ? samplesFailedText : sourceGoneText);
            return true;
        }
        peak = *measured;
        clipped = peak > clipThreshold;
    }

    reader.reset();

    if (skipEmptyAndDuplicates)
    {
        if (peak <= emptyThreshold)
        {
            ++counters.emptySkipped;
            writeBlock (context, "Skipped (empty file, peak <= " + juce::String (-90.0, 1) + " dBFS)", 0.0,
                        absentLevel, 0, 0, 0, nullptr, nullptr);
            return true;
        }

        const auto hash = fileContentHash (file);
        if (hash.isEmpty() && stopRequested())
            return false;

        if (hash.isNotEmpty() && ! seenHashes.insert (hash).second)
        {
            ++counters.duplicatesSkipped;
            writeBlock (context, "Skipped (duplicate of an already processed file)", 0.0, absentLevel, 0, 0, 0,
                        nullptr, nullptr);
            return true;
        }
    }

    context.reasons = rewriteReasonsFor (file, context.probe, clipped, request);
    context.clipGainOrOne = context.reasons.clipFix ? clipGain : 1.0;

    return channels == 1 ? processMono (context) : processStereo (context);
}

bool ProcessingRun::processMono (FileContext& context)
{
    const auto& file = context.file;
    const auto destination = reserveUniqueOutputPath (
        withSequentialPrefix (outputCandidate (file, targetFolder, folders.mono), context.index, request.prefixSequential),
        request.preserveOriginalFormat != 0, reservedNames);
    const auto writtenBits = outputBitDepth (context.probe.bitsPerSample, request.targetBitDepth);
    const auto& reasons = context.reasons;

    auto block = [&] (const juce::String& decision, bool withOutput)
    {
        writeBlock (context, decision, 1.0, absentLevel, 0, 0, 0, withOutput ? &destination : nullptr, nullptr);
    };

    if (reasons.resample)
    {
        switch (convertInMemory (formatManager, file, destination, InMemoryShape::AsRead, 0, request.targetSampleRate,
                                 request.targetBitDepth, request.normaliseOn != 0, request.normaliseTargetDb,
                                 reasons.clipFix))
        {
            case InMemoryOutcome::Written:
                countWritten (writtenBits, false, nullptr);
                block ("Mono -> Resampled/Rewritten", true);
                break;
            case InMemoryOutcome::ReadFailed:
                ++counters.errors;
                block ("Mono -> Read FAILED", false);
                break;
            case InMemoryOutcome::WriteFailed:
                ++counters.errors;
                block ("Mono -> Write FAILED", false);
                break;
        }
        return true;
    }

    if (reasons.formatChange || reasons.bitDepthChange || reasons.normalise || reasons.clipFix)
    {
        if (rewriteStreaming (formatManager, file, destination, false, request.chunkSeconds, request.targetBitDepth,
                              request.normaliseOn != 0, request.normaliseTargetDb, false, context.clipGainOrOne))
        {
            countWritten (writtenBits, false, nullptr);
            block ("Mono -> Rewritten", true);
        }
        else
        {
            ++counters.errors;
            block ("Mono -> Rewrite FAILED", false);
        }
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

bool ProcessingRun::processStereo (FileContext& context)
{
    const auto& file = context.file;
    const auto writtenBits = outputBitDepth (context.probe.bitsPerSample, request.targetBitDepth);
    const auto& reasons = context.reasons;
    const bool normaliseOn = request.normaliseOn != 0;
    const bool preserveFormat = request.preserveOriginalFormat != 0;

    auto prefixed = [&] (const juce::File& folder)
    {
        return withSequentialPrefix (outputCandidate (file, targetFolder, folder), context.index,
                                     request.prefixSequential);
    };
    auto monoDestination = [&]
    {
        const auto candidate = prefixed (folders.mono);
        return reserveUniqueOutputPath (request.appendMono ? withMonoSuffix (candidate) : candidate, preserveFormat,
                                        reservedNames);
    };
    auto inMemory = [&] (const juce::File& destination, InMemoryShape shape, int keptChannel)
    {
        return convertInMemory (formatManager, file, destination, shape, keptChannel, request.targetSampleRate,
                                request.targetBitDepth, normaliseOn, request.normaliseTargetDb, reasons.clipFix);
    };

    if (request.stripSilentStereoSide)
    {
        const auto oneSided = detectOneSidedStereo (formatManager, file, request.chunkSeconds);
        if (oneSided.readFailed)
        {
            if (stopRequested())
                return false;

            ++counters.errors;
            log->writeReadFailedBlock (file, file.existsAsFile() ? samplesFailedText : sourceGoneText);
            return true;
        }

        if (oneSided.oneSided)
        {
            const auto destination = monoDestination();
            const auto keptLeft = oneSided.keptSide == 0;
            const juce::String success = juce::String ("One-sided stereo -> Converted to mono from ")
                                         + (keptLeft ? "LEFT" : "RIGHT");
            juce::String decision;
            bool ok = false;

            if (reasons.resample)
            {
                switch (inMemory (destination, InMemoryShape::KeptChannel, keptLeft ? 0 : 1))
                {
                    case InMemoryOutcome::Written:     ok = true; decision = success; break;
                    case InMemoryOutcome::ReadFailed:  decision = "One-sided stereo -> Read FAILED"; break;
                    case InMemoryOutcome::WriteFailed: decision = "One-sided stereo -> Write FAILED"; break;
                }
            }
            else
            {
                ok = convertToMonoStreaming (formatManager, file, destination,
                                             keptLeft ? MonoSource::Left : MonoSource::Right, request.chunkSeconds,
                                             request.targetBitDepth, normaliseOn, request.normaliseTargetDb,
                                             context.clipGainOrOne);
                decision = ok ? success : juce::String ("One-sided stereo -> Conversion FAILED");
            }

            if (ok)
                countWritten (writtenBits, false, &counters.oneSidedConverted);
            else
                ++counters.errors;

            writeBlock (context, decision, 0.0, absentLevel, 0, 0, 0, ok ? &destination : nullptr, nullptr);
            return true;
        }
    }

    const auto analysis = analyseStereo (formatManager, file, request.chunkSeconds, request.corrThreshold,
                                         request.midSideTrigger, request.pannedMonoMaxDiffDb, false);
    if (analysis.readFailed)
    {
        if (stopRequested())
            return false;

        ++counters.errors;
        log->writeReadFailedBlock (file, file.existsAsFile() ? samplesFailedText : sourceGoneText);
        return true;
    }

    auto block = [&] (const juce::String& decision, const juce::File* monoOutput, const juce::File* stereoOutput)
    {
        writeBlock (context, decision, analysis.medianCorrelation, analysis.medianSideMidDb, analysis.activeChunks,
                    analysis.silentChunks, analysis.totalChunks, monoOutput, stereoOutput);
    };

    // Reports one conversion to mono: the success text with the output, or the failure text.
    auto finishMono = [&] (bool ok, const juce::String& decision, const juce::File& destination, int* counter)
    {
        if (ok)
            countWritten (writtenBits, false, counter);
        else
            ++counters.errors;

        block (decision, ok ? &destination : nullptr, nullptr);
    };

    auto inMemoryDecision = [] (InMemoryOutcome outcome, const juce::String& prefix, const juce::String& success)
    {
        switch (outcome)
        {
            case InMemoryOutcome::Written:     return success;
            case InMemoryOutcome::ReadFailed:  return prefix + " -> Read FAILED";
            case InMemoryOutcome::WriteFailed: return prefix + " -> Write FAILED";
        }
        return prefix + " -> Write FAILED";
    };

    if (analysis.dualMono)
    {
        const auto destination = monoDestination();

        if (reasons.resample)
        {
            const auto outcome = inMemory (destination, InMemoryShape::DualMonoLeft, 0);
            finishMono (outcome == InMemoryOutcome::Written,
                        inMemoryDecision (outcome, "Dual mono", "Dual mono -> Converted/Resampled"), destination,
                        &counters.dualMonoConverted);
        }
        else
        {
            const auto ok = rewriteStreaming (formatManager, file, destination, true, request.chunkSeconds,
                                              request.targetBitDepth, normaliseOn, request.normaliseTargetDb, true,
                                              context.clipGainOrOne);
            finishMono (ok, ok ? "Dual mono -> Converted to mono" : "Dual mono -> Conversion FAILED", destination,
                        &counters.dualMonoConverted);
        }
        return true;
    }

    if (analysis.pannedMono)
    {
        const auto destination = reserveUniqueOutputPath (
            pannedMonoOutputName (prefixed (folders.mono), analysis.leftLouder, analysis.panPercent), preserveFormat,
            reservedNames);
        const auto success = juce::String ("Panned mono stereo -> Converted to mono, estimated pan ")
                             + (analysis.leftLouder ? "L" : "R") + juce::String (analysis.panPercent) + ", L/R diff "
                             + juce::String (analysis.lrDiffDb, 1) + " dB";

        if (reasons.resample)
        {
            const auto outcome = inMemory (destination, InMemoryShape::Average, 0);
            finishMono (outcome == InMemoryOutcome::Written, inMemoryDecision (outcome, "Panned mono stereo", success),
                        destination, &counters.pannedConverted);
        }
        else
        {
            const auto ok = convertToMonoStreaming (formatManager, file, destination, MonoSource::Average,
                                                    request.chunkSeconds, request.targetBitDepth, normaliseOn,
                                                    request.normaliseTargetDb, context.clipGainOrOne);
            finishMono (ok, ok ? success : juce::String ("Panned mono stereo -> Conversion FAILED"), destination,
                        &counters.pannedConverted);
        }
        return true;
    }

    // True stereo: both channels are kept.
    const auto destination = reserveUniqueOutputPath (prefixed (folders.stereo), preserveFormat, reservedNames);
    auto finishStereo = [&] (bool ok, const juce::String& decision, bool isCopy)
    {
        if (ok)
        {
            if (isCopy)
                ++counters.stereoCopied;
            countWritten (isCopy ? context.probe.bitsPerSample : writtenBits, isCopy, nullptr);
        }
        else
        {
            ++counters.errors;
        }

        block (decision, nullptr, ok ? &destination : nullptr);
    };

    if (! reasons.any())
    {
        // A copy that finds its destination taken has written nothing: it is a failed copy.
        const auto copied = copyOutput (file, destination) == CopyOutcome::Copied;
        finishStereo (copied, copied ? "Stereo -> Copied" : "Stereo -> Copy FAILED", true);
    }
    else if (reasons.resample)
    {
        const auto outcome = inMemory (destination, InMemoryShape::AsRead, 0);
        finishStereo (outcome == InMemoryOutcome::Written,
                      inMemoryDecision (outcome, "Stereo", "Stereo -> Resampled/Rewritten"), false);
    }
    else
    {
        const auto ok = rewriteStreaming (formatManager, file, destination, false, request.chunkSeconds,
                                          request.targetBitDepth, normaliseOn, request.normaliseTargetDb, true,
                                          context.clipGainOrOne);
        finishStereo (ok, ok ? "Stereo -> Rewritten" : "Stereo -> Rewrite FAILED", false);
    }
    return true;
}

void ProcessingRun::joinPair (const LRPair& pair)
{
    const auto destination = reserveUniqueOutputPath (
        joinedPairOutputName (targetFolder, folders.stereo, pair, request.prefixSequential),
        request.preserveOriginalFormat != 0, reservedNames);
    const auto ok = joinPairToStereo (formatManager, pair, destination, request.targetSampleRate,
                                      request.targetBitDepth, request.normaliseOn != 0, request.normaliseTargetDb,
                                      request.detectClipped);

    // The log shows the left file as it is now, or what the pair scan saw when it no longer opens.
    FileContext context;
    context.index = pair.leftIndex;
    context.file = pair.left;
    context.logRate = pair.sampleRate;
    context.logBits = pair.bitsPerSample;

    if (auto reader = openAudioReader (formatManager, pair.left))
    {
        const auto probe = probeReader (*reader);
        context.logRate = probe.sampleRateHz;
        context.logBits = probe.bitsPerSample;
    }

    context.logDuration = context.logRate >= 1 ? (double) pair.lengthInSamples / (double) context.logRate : 0.0;

    if (ok)
    {
        ++counters.pairsJoined;
        countWritten (outputBitDepth (context.logBits, request.targetBitDepth), false, nullptr);
        context.logChannels = 2;
        writeBlock (context,
                    juce::String ("L/R mono pair -> Joined to stereo") + (pair.needsPadding ? " (shorter side padded)" : ""),
                    1.0, absentLevel, 0, 0, 0, nullptr, &destination);
    }
    else
    {
        ++counters.errors;
        context.logChannels = 1;
        writeBlock (context, "L/R mono pair -> Join FAILED", 1.0, absentLevel, 0, 0, 0, nullptr, nullptr);
    }
}
