#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>

/** Converts a whole buffer from fromRate to toRate (Hz) with a polyphase Kaiser-windowed sinc
    filter in both directions (each phase's taps exact and normalised to unity gain at DC, reads
    clamped to the first and last sample, no delay: output frame k sits at input position
    k * fromRate / toRate). Lowering the rate: flat to 20 kHz, at least 125 dB down from the output's
    Nyquist frequency on. Raising it: flat to 0.4536 of the input rate (20 kHz from 44.1 kHz),
    images at least 110 dB down. The output has round (toRate / fromRate * frames) frames, at least
    one, and the input's channel count. The output's bits do not depend on the processor.
    Returns a copy of the input when the rates are equal or either is <= 0, and an empty buffer (no
    channels, no samples) when the input is empty, too long, the ratio too large, the memory budget
    would be exceeded, or the calling thread is asked to stop (checked at least every 256 output
    frames). Out of memory is passed on (see engine/AudioInput.h). */
[[nodiscard]] juce::AudioBuffer<float> resampleBuffer (const juce::AudioBuffer<float>& input, int fromRate, int toRate);

/** The frames resampleBuffer gives for inputFrames frames: round (toRate / fromRate * inputFrames),
    at least one. */
[[nodiscard]] juce::int64 resampledLength (juce::int64 inputFrames, int fromRate, int toRate);

/** true when resampleInPieces can take fromRate to toRate: two different positive rates whose
    filter can be built. */
[[nodiscard]] bool resamplesInPieces (int fromRate, int toRate);

/** Reads the next numFrames frames of every channel of the input, in order from its first frame,
    into buffer from frame start on. false when they cannot be read. */
using ResampleInput = std::function<bool (juce::AudioBuffer<float>& buffer, int start, int numFrames)>;

/** Takes the next numFrames output frames of every channel (and may change them in place, as a
    gain). false when they cannot be written. */
using ResampleOutput = std::function<bool (float* const* channels, int numFrames)>;

/** Changes the rate of numChannels channels of inputFrames frames that come in and go out a block
    at a time (a few seconds), so memory stays small whatever the length: the output frames are
    exactly those resampleBuffer gives for the whole input, handed to write in order. false when
    resamplesInPieces is false, on a stop request, and when read or write fails. Out of memory is
    passed on. */
[[nodiscard]] bool resampleInPieces (int numChannels, juce::int64 inputFrames, int fromRate, int toRate,
                                     const ResampleInput& read, const ResampleOutput& write);

/** The inner-product code of the filter. Every kind gives exactly the same output bits: they
    differ only in how many of a product's eight partial sums one instruction carries. */
enum class ResamplerKernel
{
    automatic, // the widest this processor runs (the default)
    portable,  // SSE2 pairs on x86, plain loops elsewhere
    avx2,      // AVX2
    avx512     // AVX-512F
};

/** Makes later resampleBuffer calls in this process use kernel (for tests and benchmarks).
    Returns false, changing nothing, when this build or processor cannot run it. */
bool setResamplerKernel (ResamplerKernel kernel);

/** Greatest common divisor of |a| and |b| by Euclid's algorithm; gcd (0, 0) is 0. */
[[nodiscard]] int gcd (int a, int b);
