#pragma once

#include "engine/StereoAnalysis.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <optional>

/** What is measured on a file besides its checks. */
struct MeasureRequest
{
    bool peak = false;      // the level measurements (empty, clipped)
    bool oneSided = false;  // the one-sided test of a stereo file
    bool sidePeaks = false; // the peaks of each side of a stereo file and of their average
    double chunkSeconds = 3.0;
    double corrThreshold = 0.99, midSideTrigger = -50.0, pannedMonoMaxDiffDb = 0.0;
};

struct CheckSettings;

/** The request under these settings: the one-sided test when stripping silent sides, the
    analysis values as set, the level measurements when peak is set. */
[[nodiscard]] MeasureRequest measureRequestFor (const CheckSettings& checks, bool peak);

/** The measurements of one read of a file, the same as measurePeak, detectOneSidedStereo and
    analyseStereo give when each reads the file itself. */
struct FileMeasurements
{
    bool made = false;          // the read was made
    bool readFailed = false;    // a read failed or was stopped
    std::optional<double> peak; // when asked for and the read did not fail
    // Two channels, sidePeaks asked for: the peak of the left side, the right side and (L + R) * 0.5,
    // as a normalised mono derivation of each measures what it writes.
    std::optional<double> leftPeak, rightPeak, averagePeak;
    OneSidedResult oneSided;     // stereo files, when asked for
    StereoAnalysisResult stereo; // stereo files
};

/** Reads the whole file once through the reader, every channel, from the start and in order,
    feeding the level measurement and (for two channels) the one-sided test and the stereo
    analysis. A stereo file is read in the analysis chunks, anything else in pieces. A failed read
    or a stop request of the calling thread ends it with readFailed set. */
[[nodiscard]] FileMeasurements measureInOnePass (juce::AudioFormatReader& reader, const MeasureRequest& want);

/** The same measurements made on a file already read whole into memory (every channel, every
    frame of a file of this rate), without reading it again. */
[[nodiscard]] FileMeasurements measureLoadedAudio (const juce::AudioBuffer<float>& audio, double sampleRate,
                                                   const MeasureRequest& want);

/** readWholeFile into buffer, measured on the way: each chunk as soon as it is in, while it is
    still in the cache. When the read succeeds, measured is what measureLoadedAudio (buffer,
    sampleRate, want) gives; when it fails, the buffer is empty and measured is left alone. */
[[nodiscard]] bool readWholeFileMeasured (juce::AudioFormatManager& manager, const juce::File& file,
                                          juce::AudioBuffer<float>& buffer, int& sampleRateHz, int& bitsPerSample,
                                          int& numChannels, double sampleRate, const MeasureRequest& want,
                                          FileMeasurements& measured);

/** The one decision for a two-channel file whose measurements did not fail: one-sided (only when
    silent sides are stripped), dual mono, panned mono, true stereo, in that order. */
[[nodiscard]] StereoDecision stereoDecisionOf (const FileMeasurements& measured, bool stripSilentStereoSide);
