// The resampler's output pinned to the bit, in both directions, for every inner-product kernel
// this processor runs: one hash per case, the same for every kernel (and every platform, since
// the taps come from the program's own sine and Bessel series and nothing is fused), so that the
// choice made at run time never shows in a file. A faster kernel has to keep every sample.
#include "engine/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

namespace
{
/** Hash of the shape and every sample's bits (FNV-1a, 64 bits). */
std::uint64_t bitsHash (const juce::AudioBuffer<float>& buffer)
{
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash] (std::uint32_t word) {
        for (int byte = 0; byte < 4; ++byte)
        {
            hash ^= (word >> (8 * byte)) & 0xffu;
            hash *= 1099511628211ull;
        }
    };

    mix (static_cast<std::uint32_t> (buffer.getNumChannels()));
    mix (static_cast<std::uint32_t> (buffer.getNumSamples()));
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            std::uint32_t word = 0;
            const float sample = buffer.getSample (c, i);
            std::memcpy (&word, &sample, sizeof (word));
            mix (word);
        }
    return hash;
}

/** Two kinds of channel from a fixed generator. Programme: a tone under noise with a loud step in
    the middle. Rejected: a loud tone at the input's Nyquist frequency over faint noise, which the
    filter removes, so each output sample is a small remainder of large terms and its last bits
    depend on the exact order of the sums. Channel c is of the kind (c + firstKind) % 2. */
juce::AudioBuffer<float> testSignal (int numChannels, int numFrames, int sampleRate, int firstKind)
{
    juce::AudioBuffer<float> buffer (numChannels, numFrames);
    std::uint32_t state = 12345u;
    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < numFrames; ++i)
        {
            state = state * 1664525u + 1013904223u;
            const double noise = static_cast<double> (state >> 8) / 16777216.0 * 2.0 - 1.0;
            if ((c + firstKind) % 2 == 1)
            {
                buffer.setSample (c, i, static_cast<float> ((i % 2 == 0 ? 0.9 : -0.9) + 1.0e-5 * noise));
                continue;
            }
            const double tone = 0.5 * std::sin (2.0 * 3.14159265358979323846 * (997.0 + 331.0 * c) * i / sampleRate);
            const double step = (i > numFrames / 2 && i < numFrames / 2 + 40) ? 0.9 : 0.0;
            buffer.setSample (c, i, static_cast<float> (tone + 0.3 * noise + step));
        }
    return buffer;
}

struct PinnedCase
{
    const char* name;
    int fromRate, toRate, numChannels, numFrames, firstKind;
    std::uint64_t hash;
};

// Together they reach every path of the filter: cached phases worked in groups of one to four
// channels with the output's tail frame by frame, a single phase, a rate pair too rich in phases
// to cache, a filter longer than one stop-check stretch, and raised rates.
const PinnedCase pinnedCases[] = {
    { "48000to44100Stereo", 48000, 44100, 2, 9001, 0, 0x1d038cc235f012bfull },
    { "48000to44100Mono", 48000, 44100, 1, 5000, 1, 0xa087940f3554fbe5ull },
    { "96000to48000ThreeChannels", 96000, 48000, 3, 6001, 0, 0x50c0c99f29587342ull },
    { "96000to44100Stereo", 96000, 44100, 2, 7003, 1, 0xfcb72f264395201cull },
    { "48000to44100FourChannels", 48000, 44100, 4, 3000, 0, 0x2f8764883ec472afull },
    { "44100to32000Stereo", 44100, 32000, 2, 4000, 0, 0xdb97a9170787d420ull },
    { "48000to44099Uncached", 48000, 44099, 2, 3000, 1, 0xbf584742452007fbull },
    { "192000to8000LongFilter", 192000, 8000, 1, 20000, 1, 0x9d0ca7086ccf64f5ull },
    { "44100to48000Stereo", 44100, 48000, 2, 9001, 0, 0x82a0587a7c5397a6ull },
    { "48000to96000ThreeChannels", 48000, 96000, 3, 4001, 1, 0x293fee56cdba523ull },
    { "8000to44100Mono", 8000, 44100, 1, 3000, 0, 0xc4a546e7817eab65ull },
    { "44100to48001Uncached", 44100, 48001, 2, 2000, 1, 0x55b7730e90e432e1ull },
};

/** Puts the automatic choice back however the test ends. */
struct KernelGuard final
{
    ~KernelGuard() { setResamplerKernel (ResamplerKernel::automatic); }
};

void expectPinnedOutputs()
{
    for (const auto& c : pinnedCases)
    {
        const auto input = testSignal (c.numChannels, c.numFrames, c.fromRate, c.firstKind);
        const auto hash = bitsHash (resampleBuffer (input, c.fromRate, c.toRate));
        EXPECT_EQ (hash, c.hash) << c.name << ": got 0x" << std::hex << hash << "ull";
    }
}
} // namespace

TEST (ResamplerKernel, EveryKernelGivesTheSameBits)
{
    KernelGuard guard;
    const struct
    {
        ResamplerKernel kernel;
        const char* name;
    } kernels[] = { { ResamplerKernel::portable, "portable" }, { ResamplerKernel::avx2, "avx2" }, { ResamplerKernel::avx512, "avx512" } };

    for (const auto& k : kernels)
    {
        if (! setResamplerKernel (k.kernel))
        {
            std::cout << "[          ] " << k.name << " kernel not run: this processor lacks it\n";
            continue;
        }
        SCOPED_TRACE (k.name);
        expectPinnedOutputs();
    }
}
