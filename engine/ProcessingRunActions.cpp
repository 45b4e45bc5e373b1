// Per-file actions: a screened file written as mono, kept as stereo, copied, or an L/R pair joined.
#include "engine/ProcessingRunParts.h"

using namespace processingRunParts;

namespace
{
/** The decision text of an in-memory conversion: the success text, or prefix + the failure. */
juce::String inMemoryDecision (InMemoryOutcome outcome, const juce::String& prefix, const juce::String& success)
{
    // Written hands back the success text untouched, without the prefix, so callers pass it
    // complete. Only the two failures are built from prefix, as in "Mono -> Read FAILED".
    switch (outcome)
    {
        case InMemoryOutcome::Written: return success;
        case InMemoryOutcome::ReadFailed: return prefix + " -> Read FAILED";
        case InMemoryOutcome::WriteFailed: return prefix + " -> Write FAILED";
    }
    // Reached only by a value outside the three enumerators. It reads as a failed write, so an
    // unexpected outcome is not logged as a success.
    return prefix + " -> Write FAILED";
}
} // namespace

// Sets up everything that must surround a write (dither, source watches, finisher scope) and
// leaves the write itself to writeFileNow. For JoinPair, plan.pair must not be null, since it is
// dereferenced here and again there. A result that carries a ticket is provisional until that
// ticket is done.
ProcessingRun::FileResult ProcessingRun::writeFile (const FilePlan& plan, juce::AudioFormatManager& manager)
{
    // The outputs of this file that are written at a lower depth than their source are dithered
    // when asked; copies and outputs that keep their depth never are.
    std::optional<OutputDither> dither;
    // With dithering off the optional stays empty, and the scope below is still opened with it. A
    // pair is judged by both of its sources, any other action by the one file and its probe.
    if (settings.ditherOn)
        dither = plan.action == Action::JoinPair
                     ? ditherForPair (manager, targetFolder, plan.pair->sources.left, plan.pair->sources.right,
                                      settings.checks.targetBitDepth)
                     : ditherForFile (targetFolder, plan.context.file, plan.context.probe, settings.checks.targetBitDepth);
    // A named local, so it lasts until this method returns and covers the whole write. An unnamed
    // temporary would end on this same line.
    const ScopedOutputDither ditherScope (dither);

    // An output takes its name only while its source is what the run proved it to be; what the
    // write reads of it is hashed and must be what was proven.
    // A joined pair is made from two sources: both are watched, and both must still be as proven.
    std::optional<SourceWatch> watch;
    // Both watches are declared outside the branch that fills them, so they are still alive during
    // writeFileNow. This one stays empty unless the action is a join.
    std::optional<SourceWatch> rightWatch;
    if (plan.action != Action::JoinPair)
    {
        watch.emplace (plan.context.file, plan.proof);
    }
    else
    {
        watch.emplace (plan.pair->sources.left, plan.pair->leftProof);
        rightWatch.emplace (plan.pair->sources.right, plan.pair->rightProof, SourceWatch::Alongside::previous);
    }

    // Its sync and move are the finisher's; the result holds once they are done.
    std::optional<OutputFinisher::Scope> finishing;
    // Without a running finisher the scope stays empty, no ticket can arise, and the result is
    // final when it is returned.
    if (finisher != nullptr && finisher->isRunning())
        finishing.emplace (*finisher);

    // Runs while the dither scope, the watches and any finishing scope are alive, so none of them
    // may be opened later or closed earlier than this call.
    auto result = writeFileNow (plan, manager);
    // A null ticket means nothing was handed over during the write, and the result stands as it
    // is.
    if (finishing.has_value() && finishing->ticket != nullptr)
    {
        if (result.written)
        {
            // The ticket moves into the result, so whoever receives it must see the ticket through
            // before relying on written. The failed wording is prepared now, while the plan is at
            // hand, for use if finishing fails.
            result.finishing = std::move (finishing->ticket);
            result.failedDecision = failedDecisionFor (plan);
            // A successful join is logged with two channels and a failed one with one. The flag
            // lets a failure that shows up after the write be logged as joinPair logs its own.
            result.failsWithOneChannel = plan.action == Action::JoinPair;
        }
        else
        {
            finishing->ticket->wait(); // handed over, yet the file failed after all: nothing may take its name
        }
    }
    return result;
}

// Picks the writer for the action. The two one-sided actions share a method and differ only in the
// flag for the kept side. Call it through writeFile, which opens the scopes the write depends on.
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
    // Stereo and None have no writer and must not get this far. Debug builds assert; otherwise the
    // caller gets a default result: no block, not written and no error set.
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
    // Both conditions are needed: a file that keeps its rate is not converted in memory, and a
    // rate the resampler handles in pieces needs no whole-file buffer. Either case costs 0.
    if (plan.context.reasons.resample && ! convertsInPieces (plan.context.probe.sampleRateHz, settings.conversion()))
        return inMemoryBytes (static_cast<double> (plan.context.probe.lengthInSamples), plan.context.probe.sampleRate,
                              static_cast<double> (plan.context.probe.numChannels));
    return 0.0;
}

// Estimates bytes from the source length and the rate change. For example, 48000 frames of 2
// channels going from 48000 to 96000 Hz give a ratio of 2, so 48000 * 2 * 4 * (2 * 3 + 3) =
// 3456000. The arithmetic is in double, so long files do not overflow an integer.
double ProcessingRun::inMemoryBytes (double frames, double sampleRate, double channels) const
{
    const auto target = settings.checks.targetSampleRate;
    // No target rate, or an unknown source rate, counts as an unchanged rate. This also keeps a
    // zero source rate out of the division.
    const auto ratio = target >= 1 && sampleRate > 0.0 ? static_cast<double> (target) / sampleRate : 1.0;
    return frames * channels * 4.0 * (ratio * 3.0 + 3.0);
}

// Takes one of three routes: in-memory conversion when the rate changes, a streamed rewrite for
// the other reasons, and a plain copy when there are none. Resampling is tested first, so a file
// that also needs another change does not enter the streamed route, which is not chosen for rate
// changes.
ProcessingRun::FileResult ProcessingRun::writeMono (const FileContext& context, const juce::File& destination,
                                                    juce::AudioFormatManager& manager)
{
    const auto& file = context.file;
    const auto writtenBits = outputBitDepth (context.probe.bitsPerSample, settings.checks.targetBitDepth);
    const auto& reasons = context.reasons;

    // Shared by the two converting routes. One flag decides both the output shown and the state,
    // so a block either names its output and is marked written, or names none and is an error.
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
        // The outcome is taken in its own statement because the call fills guard, which the
        // decision text then reads. Within one argument list C++ would not promise that order.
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
        // A copy keeps its source's depth, so the probe's bits are reported here instead of
        // writtenBits. Only this route of the method sets a counter.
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
    // Built once for both routes below; the resampling route appends its guard text to it.
    const juce::String success = juce::String ("One-sided stereo -> Converted to mono from ")
                                 + (keptLeft ? "LEFT" : "RIGHT");

    if (context.reasons.resample)
    {
        juce::String guard;
        // The channel index is 0 for left and 1 for right, and must agree with the side named in
        // the success text.
        const auto outcome = convertFileInMemory (manager, context, destination, InMemoryShape::KeptChannel,
                                                  keptLeft ? 0 : 1, guard);
        return outputResult (context, nullptr, outcome == InMemoryOutcome::Written,
                             inMemoryDecision (outcome, "One-sided stereo", success + guard), destination, false,
                             &ProcessingCounters::oneSidedConverted);
    }

    // The channel and the peak are chosen by the same flag and must stay together. Normalising the
    // right channel by the left one's peak would give it the wrong gain.
    const auto ok = convertToMonoStreaming (manager, context.file, destination,
                                            keptLeft ? MonoSource::Left : MonoSource::Right,
                                            conversionFor (context, keptLeft ? context.leftPeak : context.rightPeak));
    return outputResult (context, nullptr, ok, ok ? success : juce::String ("One-sided stereo -> Conversion FAILED"),
                         destination, false, &ProcessingCounters::oneSidedConverted);
}

// The left channel stands for both, so nothing is averaged. The streamed route therefore pairs
// LeftOnly with leftPeak; changing one means changing the other.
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
    // The letter names the louder side and the difference has one decimal, so a louder left
    // channel with a difference of 2.5 is logged with "L" before the percentage and "L/R diff 2.5
    // dB" at the end.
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

    // The average has its own peak, which cannot be had from the sides alone. In-phase peaks of
    // 0.8 and 0.4 average to 0.6, and opposite ones to 0.2, so normalising by either side's peak
    // would miss the level.
    const auto ok = convertToMonoStreaming (manager, context.file, destination, MonoSource::Average,
                                            conversionFor (context, context.averagePeak));
    return outputResult (context, &analysis, ok, ok ? success : juce::String ("Panned mono stereo -> Conversion FAILED"),
                         destination, false, &ProcessingCounters::pannedConverted);
}

// Follows the same three routes as writeMono, but tests for the copy first. The output goes into
// the block's stereo slot, and the two converting routes pass no counter.
ProcessingRun::FileResult ProcessingRun::keepStereo (const FileContext& context, const StereoAnalysisResult& analysis,
                                                     const juce::File& destination, juce::AudioFormatManager& manager)
{
    // True stereo: both channels are kept.
    if (! context.reasons.any())
    {
        // A copy that finds its destination taken has written nothing: it is a failed copy.
        const auto copied = copyOutput (context.file, destination) == CopyOutcome::Copied;
        // The block is made for success and failure alike, but names the destination only when the
        // copy was made. A taken destination is thus not logged as this file's output.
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
    // The join takes the run's general conversion settings, not conversionFor, because no single
    // file's context describes a pair.
    const auto conversion = settings.conversion();
    double guardDb = 0.0;
    const auto ok = joinPairToStereo (manager, pair.sources, destination, conversion, settings.checks.detectClipped, &guardDb);

    // The log shows the left file as it is now, or what the pair scan saw when it no longer opens.
    FileContext context;
    // These values come from the pair scan and are the fallback: if the left file cannot be opened
    // below, they stay and the block can still be written.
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

    // The length is the pair's, the rate the one just settled on: 96000 samples at 48000 Hz show
    // 2.0 seconds. A rate below 1 shows 0 instead of dividing by zero.
    context.logDuration = context.logRate >= 1
                              ? static_cast<double> (pair.sources.lengthInSamples) / static_cast<double> (context.logRate)
                              : 0.0;

    if (ok)
    {
        // Set before blockResult is called, since the block is made from this context. The join's
        // output has two channels although each source is mono.
        context.logChannels = 2;
        auto result = blockResult (
            context,
            juce::String ("L/R mono pair -> Joined to stereo") + (pair.needsPadding ? " (shorter side padded)" : "") + guardText (guardDb),
            monoAnalysed, nullptr, &destination);
        result.counter = &ProcessingCounters::pairsJoined;
        // The written depth is worked out from the left file's bits, as reread above or as
        // scanned, together with the target depth.
        markWritten (result, outputBitDepth (context.logBits, conversion.targetBitDepth), false, nullptr);
        return result;
    }

    // With no joined output the block describes the mono source, so it shows one channel, names no
    // output and leaves the counter unset.
    context.logChannels = 1;
    auto result = blockResult (context, "L/R mono pair -> Join FAILED", monoAnalysed, nullptr, nullptr);
    result.error = true;
    return result;
}
