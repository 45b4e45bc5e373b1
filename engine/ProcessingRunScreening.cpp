// Per-file screening: a file opened, read for its levels and its stereo analysis (or taken from
// its preflight record), checked as a duplicate, and its output's name reserved.
#include "engine/ProcessingRunParts.h"

using namespace processingRunParts;

namespace
{
const juce::String readerFailedText ("Error: could not create audio reader");
const juce::String noAudioFramesText ("Skipped (empty file: no audio frames)");
const juce::String samplesFailedText ("Error: could not read all audio samples");
const juce::String hashFailedText ("Error: could not read the whole file to compare it with the others");
const juce::String sourceChangedBlockText (juce::String ("Error: ") + sourceChangedText);
} // namespace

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
        const auto refusal = watch.readHash().refusal();
        plan.result = readFailure (file, refusal.isEmpty() ? sourceChangedBlockText : systemRefusalPrefix + refusal);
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
        && ! convertsInPieces (context.probe.sampleRateHz, settings.conversion()) && measureLoaded (plan, want, manager))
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

        if (plan.record != nullptr && plan.record->contentHash.has_value() && plan.record->contentHash->isNotEmpty())
        {
            plan.hash = *plan.record->contentHash;
            return clipped;
        }
        juce::String refusal;
        plan.hash = fileContentHash (file, refusal);
        plan.readWhole = true;
        // A file without its hash could be a copy of one already written: it is not written.
        if (plan.hash.isEmpty())
        {
            releaseHeld (plan);
            plan.result = readFailure (file, refusal.startsWith (systemRefusalPrefix) ? refusal : hashFailedText);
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
