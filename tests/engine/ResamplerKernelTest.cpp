// The downsampler's output pinned to the bit, for every inner-product kernel this processor runs.
// The expected hashes were taken from the kernels as they stood before any of them was made
// faster (with the filter taps computed by the program's own sine and cosine); a faster kernel
// has to keep every output sample identical. The 256-bit and 512-bit kernels must agree with each
// other, so that the choice made at run time never shows in a file.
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
    std::uint64_t portable; // SSE2 pairs (x86)
    std::uint64_t wide;     // AVX2 + FMA, and AVX-512
};

// Together they reach every path of the filter: cached phases worked in groups of one to three
// channels with the output's tail frame by frame, a single phase, a rate pair too rich in phases
// to cache, and a filter longer than one stop-check stretch.
const PinnedCase pinnedCases[] = {
    { "48000to44100Stereo", 48000, 44100, 2, 9001, 0, 0x58d391e76e8453c8ull, 0x9e70c776ce3efb21ull },
    { "48000to44100Mono", 48000, 44100, 1, 5000, 1, 0x38bd908ed6a87ee1ull, 0xe7bb36f78d1b0c64ull },
    { "96000to48000ThreeChannels", 96000, 48000, 3, 6001, 0, 0xcda66de502246bf8ull, 0xcb99f7553452bb7ull },
    { "96000to44100Stereo", 96000, 44100, 2, 7003, 1, 0x1f502d533cb4c019ull, 0x7e7b5037756a6ac8ull },
    { "48000to44100FourChannels", 48000, 44100, 4, 3000, 0, 0xfbe157fe18bf7ull, 0xb7a3bde703825cadull },
    { "44100to32000Stereo", 44100, 32000, 2, 4000, 0, 0x571a6e180d7c6cbcull, 0x2bb881b782cc0863ull },
    { "48000to44099Uncached", 48000, 44099, 2, 3000, 1, 0x42ff170e9bd05d7bull, 0x172704d77b24efa8ull },
    { "192000to8000LongFilter", 192000, 8000, 1, 20000, 1, 0x63422134cb6d7b80ull, 0x268d765dd32e3b24ull },
};

/** Puts the automatic choice back however the test ends. */
struct KernelGuard final
{
    ~KernelGuard() { setResamplerKernel (ResamplerKernel::automatic); }
};

void expectPinnedOutputs (bool wide)
{
    for (const auto& c : pinnedCases)
    {
        const auto input = testSignal (c.numChannels, c.numFrames, c.fromRate, c.firstKind);
        const auto hash = bitsHash (resampleBuffer (input, c.fromRate, c.toRate));
        const auto expected = wide ? c.wide : c.portable;
        EXPECT_EQ (hash, expected) << c.name << ": got 0x" << std::hex << hash << "ull";
    }
}
} // namespace

#if defined(__GNUC__) && defined(__x86_64__)
TEST (ResamplerKernel, EveryKernelGivesTheOutputItAlwaysHas)
{
    KernelGuard guard;
    const struct
    {
        ResamplerKernel kernel;
        const char* name;
        bool wide;
    } kernels[] = { { ResamplerKernel::portable, "portable", false },
                    { ResamplerKernel::avx2, "avx2", true },
                    { ResamplerKernel::avx512, "avx512", true } };

    for (const auto& k : kernels)
    {
        if (! setResamplerKernel (k.kernel))
        {
            std::cout << "[          ] " << k.name << " kernel not run: this processor lacks it\n";
            continue;
        }
        SCOPED_TRACE (k.name);
        expectPinnedOutputs (k.wide);
    }
}
#endif
