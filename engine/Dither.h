#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "engine/AudioInput.h"

#include <initializer_list>
#include <optional>

/* TPDF dither for integer outputs written at a lower depth than their source's.

   The noise added before rounding is the sum of two independent values, each uniform over one
   output step, so it is triangular over (-1, +1) step with a mean of exactly zero: the rounding
   error that remains is independent of the signal and spectrally flat, with a power of a quarter
   of a step squared (an RMS of -96.3 dBFS at 16 bits, against -101.1 dBFS for plain rounding,
   whose error follows the signal and silences anything below half a step). The values come from an integer generator (SplitMix64) keyed by the output's seed, the
   channel and the frame's index, and are added in 32.32 fixed point: the same file and settings
   give the same bits on every platform, however the frames are handed to the output. */

/** What an output needs to decide for itself whether it is dithered. */
struct OutputDither
{
    juce::uint64 seed = 0;
    int sourceBits = 0; // the source's depth; 0 when not known
    bool sourceIsFloat = false;

    /** true when an integer output of outputBits holds less than the source: a float source, or
        one with more bits. An unknown source depth is never taken as a reduction. */
    [[nodiscard]] bool reduces (int outputBits) const noexcept
    {
        return outputBits > 0 && outputBits < 32 && (sourceIsFloat || sourceBits > outputBits);
    }
};

/** The seed of a file's dither: its path relative to the target folder with '/' between folder
    names (so it is the same on every platform) and the content of the sources (each one's size,
    its first and its last 64 KiB). Never the clock. */
[[nodiscard]] juce::uint64 ditherSeedFor (const juce::String& relativePath, std::initializer_list<juce::File> sources);

/** The dither of a file's output under a target folder at the run's targetBitDepth (0 keeps the
    file's depth), from its probe; nullopt when that output holds no fewer bits than the file. */
[[nodiscard]] std::optional<OutputDither> ditherForFile (const juce::File& targetFolder, const juce::File& file,
                                                         const AudioProbeResult& probe, int targetBitDepth);

/** The same for an L/R pair's joined output: seeded from the left file's path and both files'
    content; the source depth is the deeper of the two (float when either is), the output's
    depth the target's or, for Preserve, the left file's (else the right's, else 24). */
[[nodiscard]] std::optional<OutputDither> ditherForPair (juce::AudioFormatManager& formatManager,
                                                         const juce::File& targetFolder, const juce::File& left,
                                                         const juce::File& right, int targetBitDepth);

/** While it lives, every output opened on the calling thread (PendingOutputFile::open) is
    dithered as `dither` says, where its depth is a reduction; nullopt: none. Scopes nest. */
class ScopedOutputDither
{
public:
    explicit ScopedOutputDither (const std::optional<OutputDither>& dither);
    ~ScopedOutputDither();

private:
    std::optional<OutputDither> previous;
    JUCE_DECLARE_NON_COPYABLE (ScopedOutputDither)
};

/** The dither in force for outputs opened on the calling thread. */
[[nodiscard]] std::optional<OutputDither> currentOutputDither();

/** The key of one channel's dither stream. */
[[nodiscard]] juce::uint64 ditherChannelKey (juce::uint64 seed, int channel) noexcept;

/** The dither of one frame of a channel's stream, in 2^-32 steps: in -(2^32 - 1) … 2^32 - 1,
    triangular, mean zero. */
[[nodiscard]] juce::int64 ditherValue (juce::uint64 channelKey, juce::int64 frame) noexcept;

/** Samples as left-justified integers of the given depth (as JUCE's writers take them), with the
    channel's dither added before rounding: sample i is frame firstFrame + i of the stream. NaN
    counts as silence; values are clamped to the depth's range after the dither. */
void toLeftJustifiedIntsDithered (const float* src, int* dest, int numSamples, int bits, juce::uint64 channelKey,
                                  juce::int64 firstFrame) noexcept;
