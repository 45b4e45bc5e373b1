#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <optional>
#include <vector>

/** What analyseStereo measured on a two-channel file. All fields stay zero or false unless the
    analysis set them. */
struct StereoAnalysisResult
{
    bool readFailed = false; // the file did not open, or a read failed or was stopped
    bool dualMono = false;
    bool pannedMono = false;
    double medianCorrelation = 0.0; // -1 ... 1
    double medianSideMidDb = 0.0;   // dB
    double lrDiffDb = 0.0;          // |median per-chunk L/R RMS difference|, dB
    double durationSeconds = 0.0;   // frames / sample rate, unrounded; 0 when the rate is not positive
    bool leftLouder = false;        // the median L/R difference is >= 0
    int panPercent = 0;             // 1 ... 100 when pannedMono, else 0
    int activeChunks = 0;           // chunks that entered the medians
    int silentChunks = 0;           // chunks ignored as silent
    int totalChunks = 0;            // chunks examined
};

/** What detectOneSidedStereo measured: whole-file peak and RMS per channel. */
struct OneSidedResult
{
    bool readFailed = false;    // the file did not open, or a read failed or was stopped
    bool oneSided = false;      // one channel silent and the other active
    int keptSide = -1;          // channel to keep: 0 = left, 1 = right, -1 = none
    double leftPeakDb = -999.0; // dBFS
    double rightPeakDb = -999.0;
    double leftRmsDb = -999.0;
    double rightRmsDb = -999.0;
};

/** How a two-channel file is handled, in order of precedence. */
enum class StereoDecision
{
    OneSided,
    DualMono,
    PannedMono,
    TrueStereo
};

/** Cuts the file into chunks of max (1, round (sampleRate * chunkSeconds)) frames, ignores the
    silent ones (mid RMS and peak both at or below -90 dBFS) and takes the medians of the per-chunk
    L/R correlation, side/mid ratio and L/R level difference, from which the dual-mono and
    panned-mono verdicts follow. The numbers are the processing settings of the same names;
    oneSidedAlreadyFound only suppresses the panned-mono verdict. A file that is not two-channel,
    has no frames or no positive rate, or has no active chunk, gets no verdict. A failed read or a
    stop request of the calling thread ends the analysis with readFailed set. Opens its own reader
    through openAudioReader; one chunk of two channels is held in memory at a time. */
[[nodiscard]] StereoAnalysisResult analyseStereo (juce::AudioFormatManager& formatManager, const juce::File& file,
                                                  double chunkSeconds, double corrThreshold, double midSideTrigger,
                                                  double pannedMonoMaxDiffDb, bool oneSidedAlreadyFound);

/** Whole-file peak and RMS of both channels of a two-channel file, read in chunks as analyseStereo
    does. A side is silent when its peak and RMS are both <= -90 dBFS and active when both are
    > -80 dBFS; the file is one-sided when one side is active and the other silent. A failed read
    or a stop request returns readFailed with every other field at its initial value. */
[[nodiscard]] OneSidedResult detectOneSidedStereo (juce::AudioFormatManager& formatManager, const juce::File& file,
                                                   double chunkSeconds);

/** analyseStereo's measurement fed chunk by chunk, for a caller that reads the file itself: the
    chunks must be the ones analyseStereo reads (analysisChunkFrames long, from the start, in
    order), and then result() is what analyseStereo gives for the same file. */
class StereoChunkAnalyser
{
public:
    StereoChunkAnalyser (double corrThreshold, double midSideTrigger, double pannedMonoMaxDiffDb);

    void addChunk (const float* left, const float* right, int numFrames);

    /** The verdict for the reader's file once every chunk was added. */
    [[nodiscard]] StereoAnalysisResult result (const juce::AudioFormatReader& reader, bool oneSidedAlreadyFound) const;
    /** The same for a file of this shape read some other way. */
    [[nodiscard]] StereoAnalysisResult result (int numChannels, double sampleRate, juce::int64 totalFrames,
                                               bool oneSidedAlreadyFound) const;

    /** What analyseStereo gives when a read fails after the chunks added so far. */
    [[nodiscard]] StereoAnalysisResult failedResult (const juce::AudioFormatReader& reader) const;

private:
    double corrThreshold, midSideTrigger, pannedMonoMaxDiffDb;
    std::vector<double> correlations, sideMidRatios, differences;
    int totalChunks = 0, silentChunks = 0;
};

/** detectOneSidedStereo's measurement fed chunk by chunk (two channels, the chunks analyseStereo
    reads); result() is what detectOneSidedStereo gives for the same file. */
class OneSidedChunkDetector
{
public:
    void addChunk (const juce::AudioBuffer<float>& chunk, int numFrames);
    void addChunk (const float* left, const float* right, int numFrames);

    [[nodiscard]] OneSidedResult result (juce::int64 totalFrames) const;

private:
    double peak[2] = {}, sumSquares[2] = {};
};

/** The linear peak of the first channel, or of the first two when both the file and channelsWanted
    have at least two (channelsWanted <= 0 counts as 1). 0 for a file without channels or frames;
    nothing when a read fails or the calling thread is asked to stop. Reads in pieces of at most
    4096 frames from the reader's start; the reader stays owned by the caller. */
[[nodiscard]] std::optional<double> measurePeak (juce::AudioFormatReader& reader, int channelsWanted);

/** The largest absolute sample of channel 0, or of channels 0 and 1 when bothChannels is set and
    the buffer has at least two; 0 for a buffer without channels or samples. */
[[nodiscard]] double bufferPeak (const juce::AudioBuffer<float>& buffer, bool bothChannels);

/** The median (the mean of the two middle values for an even count); 0 for an empty list. */
[[nodiscard]] double medianOf (std::vector<double> values);

/** The longest analysis chunk in frames: ten seconds at the highest input rate (about 59 MiB for
    two channels of floats), whatever a header claims. */
constexpr juce::int64 maxAnalysisChunkFrames = 7680000;

/** The analysis chunk in frames: max (1, round (sampleRate × chunkSeconds)), but never more than
    the file holds nor more than maxAnalysisChunkFrames. */
[[nodiscard]] int analysisChunkFrames (double sampleRate, double chunkSeconds, juce::int64 totalFrames);

/** The decision for a two-channel file whose measurements did not fail (the caller reports a
    readFailed of either as an error first). Pass a default OneSidedResult when the one-sided test
    was not run. Order: one-sided, dual mono, panned mono, true stereo. */
[[nodiscard]] StereoDecision classifyStereo (const OneSidedResult& oneSided, const StereoAnalysisResult& analysis);
