// The parts of ProcessingRun that its files share: the results and plans of files, and the
// analysis fields of log blocks. Only the ProcessingRun*.cpp files include this.
#pragma once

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

namespace processingRunParts
{
inline constexpr double absentLevel = -999.0;

/** The analysis fields of a block without a stereo analysis; mono sources and joined pairs show a
    correlation of 1. */
inline const LoggedAnalysis notAnalysed { 0.0, absentLevel, 0, 0, 0 };
inline const LoggedAnalysis monoAnalysed { 1.0, absentLevel, 0, 0, 0 };

/** The block's fields of a stereo analysis. */
inline LoggedAnalysis loggedAnalysisOf (const StereoAnalysisResult& analysis)
{
    return { analysis.medianCorrelation, analysis.medianSideMidDb, analysis.activeChunks, analysis.silentChunks,
             analysis.totalChunks };
}
} // namespace processingRunParts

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
    LoggedAnalysis analysis = processingRunParts::notAnalysed;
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
