// Results: the log block a file's work leaves, and applying it to the log and the counters.
#include "engine/ProcessingRunParts.h"

using namespace processingRunParts;

namespace
{
// Turns the outcome of one file's work into a FileResult, then applies finished results to the
// counters and the log. blockResult, readFailure and outputResult fill a result without touching
// the counters or the log, so they can run on job threads. applyResult makes those shared changes,
// and the caller must hand it results in file order. An output still being finished is waited for
// there, and unpublished turns it into a failure if it never got its name.
const juce::String sourceGoneText ("Error: the file no longer exists (moved or deleted after the preflight)");

/** A FAILED decision with its cause after it, when one is known: the source that vanished, or
    what the output side recorded. */
juce::String withCause (const juce::String& decision, const juce::File& source)
{
    auto cause = lastOutputFailureReason();
    // A vanished source overrides the recorded reason. "Mono -> Copy FAILED" then becomes "Mono ->
    // Copy FAILED: the source file no longer exists".
    if (! source.existsAsFile())
        cause = "the source file no longer exists";
    return cause.isEmpty() ? decision : decision + ": " + cause;
}
} // namespace

// Fills in what the log block shows; the caller adds the counter, the error flag or the written
// state afterwards. The output paths are copied, so the pointers need to last just for this call,
// and null leaves that output unset.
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
        // Carries no file or text: applyResult returns false on this kind before it counts or logs
        // anything.
        result.kind = FileResult::Kind::Stop;
        return result;
    }

    result.kind = FileResult::Kind::ReadFailedBlock;
    result.source.file = file;
    result.decision = file.existsAsFile() ? text : sourceGoneText;
    result.error = true;
    return result;
}

// Needs a result whose finishing ticket is set and has been waited for. It works on a copy,
// because the ticket and failedDecision are still read from the original after the copy's ticket
// is dropped.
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
    // The counters chosen for a success must go, or applyResult would count this file both as an
    // error and as done that way.
    failed.counter = nullptr;
    failed.error = true;
    failed.written = false;
    failed.isCopy = false;
    failed.decisionCounter = nullptr;
    if (result.failsWithOneChannel)
        failed.source.channels = 1;
    return failed;
}

// The text is settled by the plan alone. Resampling is tested first, so a mono file that is
// resampled gives "Write FAILED" even when other reasons hold; with other reasons alone it gives
// "Rewrite FAILED", with none "Copy FAILED".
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
        // Stereo is the interim action that analyseFile replaces, so neither of these has a
        // failure text.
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
        // With several jobs the ticket is normally done by now; after a stop, files are released
        // without that check and this can block.
        finishedOrNot.finishing->wait();
        if (! finishedOrNot.finishing->succeeded())
            failedAfterAll = unpublished (finishedOrNot);
    }
    const auto& result = failedAfterAll.has_value() ? *failedAfterAll : finishedOrNot;

    // Tested before filesDone goes up, so a stopped file leaves no trace in the totals.
    if (result.kind == FileResult::Kind::Stop)
        return false;

    ++counters.filesDone;

    if (result.counter != nullptr)
        ++(counters.*result.counter);
    if (result.error)
        ++counters.errors;

    // A copy adds one to written; a conversion adds one to written, to rewritten and to its
    // decision counter, if it has one.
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
    // A failed output passes no path, so its block names no file that was not written.
    const auto* output = written ? &destination : nullptr;
    auto result = blockResult (context, decision, analysis != nullptr ? loggedAnalysisOf (*analysis) : notAnalysed,
                               stereoOutput ? nullptr : output, stereoOutput ? output : nullptr);
    if (written)
        markWritten (result, outputBitDepth (context.probe.bitsPerSample, settings.checks.targetBitDepth), false,
                     decisionCounter);
    else
        result.error = true;
    return result;
}

// Records the facts for applyResult, which does the counting.
void ProcessingRun::markWritten (FileResult& result, int bitDepth, bool isCopy,
                                 int ProcessingCounters::*decisionCounter)
{
    result.written = true;
    result.writtenBits = bitDepth;
    result.isCopy = isCopy;
    result.decisionCounter = decisionCounter;
}

// The prefix comes from the file's index in the run, not from the order in which jobs finish. The
// name is not yet unique; reserveName sees to that.
juce::File ProcessingRun::prefixedCandidate (const FileContext& context, const juce::File& folder) const
{
    return withSequentialPrefix (outputCandidate (context.file, targetFolder, folder), context.index,
                                 settings.prefixSequential);
}

ConversionOptions ProcessingRun::conversionFor (const FileContext& context) const
{
    return conversionFor (context, context.peak);
}

// For audio whose peak may differ from the measured source's; an empty peak means it is not known.
ConversionOptions ProcessingRun::conversionFor (const FileContext& context, std::optional<double> writtenPeak) const
{
    auto options = settings.conversion().withClipFix (context.reasons.clipFix);
    options.knownPeak = writtenPeak;
    return options;
}

InMemoryOutcome ProcessingRun::convertFileInMemory (juce::AudioFormatManager& manager, const FileContext& context,
                                                    const juce::File& destination, InMemoryShape shape,
                                                    int keptChannel, juce::String& guard) const
{
    double guardDb = 0.0;
    // The loaded audio is null unless measureLoaded kept it, and it stays owned by the context,
    // which must outlive this call.
    const auto outcome = convertInMemory (manager, context.file, destination, shape, keptChannel, conversionFor (context),
                                          context.loaded.get(), &guardDb);
    guard = guardText (guardDb);
    return outcome;
}
