#include "engine/Dither.h"

#include "engine/MonoConversion.h"
#include "preflight/ContentHash.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

namespace
{
constexpr juce::uint64 golden = 0x9E3779B97F4A7C15ULL;

/** The SplitMix64 output function. */
constexpr juce::uint64 mix64 (juce::uint64 z) noexcept
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

/** The hash continued over a 64-bit value, little-endian whatever the machine. */
juce::uint64 hashValue (juce::uint64 hash, juce::uint64 value)
{
    std::array<juce::uint8, 8> bytes {};
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<juce::uint8> (value >> (8 * i));
    return fnv1a64Update (hash, bytes.data(), bytes.size());
}

/** The hash continued over a file's size and its first and last 64 KiB (the whole file when it
    is shorter). A file that cannot be read adds what could be read; its conversion fails anyway. */
juce::uint64 hashContent (juce::uint64 hash, const juce::File& file)
{
    constexpr juce::int64 part = 65536;
    juce::FileInputStream in (file);
    const auto size = in.openedOk() ? in.getTotalLength() : juce::int64 { -1 };
    hash = hashValue (hash, static_cast<juce::uint64> (size));
    if (size <= 0)
        return hash;

    juce::HeapBlock<char> buffer (static_cast<size_t> (part));
    const auto hashRange = [&] (juce::int64 start, juce::int64 length) {
        if (! in.setPosition (start))
            return;
        const auto got = in.read (buffer.get(), static_cast<int> (length));
        if (got > 0)
            hash = fnv1a64Update (hash, buffer.get(), static_cast<size_t> (got));
    };
    hashRange (0, std::min (size, part));
    if (size > part)
        hashRange (std::max (part, size - part), std::min (part, size - part));
    return hash;
}

thread_local std::optional<OutputDither> threadDither;
static_assert (std::is_trivially_destructible_v<std::optional<OutputDither>>); // see OutputWriting.cpp on MinGW
} // namespace

juce::uint64 ditherSeedFor (const juce::String& relativePath, std::initializer_list<juce::File> sources)
{
    const auto path = relativePath.replaceCharacter ('\\', '/').toStdString();
    auto hash = fnv1a64Update (fnv1a64OffsetBasis, path.data(), path.size());
    hash = hashValue (hash, static_cast<juce::uint64> (path.size()));
    for (const auto& source : sources)
        hash = hashContent (hash, source);
    return mix64 (hash);
}

std::optional<OutputDither> ditherForFile (const juce::File& targetFolder, const juce::File& file,
                                           const AudioProbeResult& probe, int targetBitDepth)
{
    OutputDither d;
    d.sourceBits = probe.bitsPerSample;
    d.sourceIsFloat = probe.usesFloatingPointData;
    if (! d.reduces (outputBitDepth (probe.bitsPerSample, targetBitDepth)))
        return std::nullopt;
    d.seed = ditherSeedFor (file.getRelativePathFrom (targetFolder), { file });
    return d;
}

std::optional<OutputDither> ditherForPair (juce::AudioFormatManager& formatManager, const juce::File& targetFolder,
                                           const juce::File& left, const juce::File& right, int targetBitDepth)
{
    OutputDither d;
    int sideBits[2] = {};
    for (int side = 0; side < 2; ++side)
        if (const auto reader = openAudioReader (formatManager, side == 0 ? left : right))
        {
            sideBits[side] = static_cast<int> (reader->bitsPerSample);
            d.sourceBits = std::max (d.sourceBits, sideBits[side]);
            d.sourceIsFloat = d.sourceIsFloat || reader->usesFloatingPointData;
        }

    auto outputBits = 24;
    if (targetBitDepth == 16 || targetBitDepth == 24 || targetBitDepth == 32)
        outputBits = targetBitDepth;
    else if (sideBits[0] >= 1)
        outputBits = sideBits[0];
    else if (sideBits[1] >= 1)
        outputBits = sideBits[1];
    if (! d.reduces (outputBits))
        return std::nullopt;

    d.seed = ditherSeedFor (left.getRelativePathFrom (targetFolder), { left, right });
    return d;
}

ScopedOutputDither::ScopedOutputDither (const std::optional<OutputDither>& dither) : previous (threadDither)
{
    threadDither = dither;
}

ScopedOutputDither::~ScopedOutputDither()
{
    threadDither = previous;
}

std::optional<OutputDither> currentOutputDither()
{
    return threadDither;
}

juce::uint64 ditherChannelKey (juce::uint64 seed, int channel) noexcept
{
    return mix64 (seed ^ (static_cast<juce::uint64> (channel) + 1) * 0xD1B54A32D192ED03ULL);
}

juce::int64 ditherValue (juce::uint64 channelKey, juce::int64 frame) noexcept
{
    // SplitMix64 read at position frame + 1 of the channel's stream: two 32-bit uniforms.
    const auto z = mix64 (channelKey + (static_cast<juce::uint64> (frame) + 1) * golden);
    const auto a = static_cast<juce::int64> (z & 0xffffffffULL);
    const auto b = static_cast<juce::int64> (z >> 32);
    return a + b - 0xffffffffLL;
}

void toLeftJustifiedIntsDithered (const float* src, int* dest, int numSamples, int bits, juce::uint64 channelKey,
                                  juce::int64 firstFrame) noexcept
{
    const auto scale = std::ldexp (1.0, bits - 1);
    const auto shift = 32 - bits;
    const auto top = static_cast<juce::int64> (scale) - 1;
    const auto bottom = -static_cast<juce::int64> (scale);
    constexpr auto one = juce::int64 { 1 } << 32; // one step in 32.32 fixed point

    for (int i = 0; i < numSamples; ++i)
    {
        // float times a power of two is exact in a double, and so is the second scaling; the
        // clamp keeps the fixed-point value far inside 64 bits (a step past full scale still
        // rounds to the bound below). Truncating anything under 2^-32 of a step is exact
        // arithmetic too, the same on every machine.
        auto v = static_cast<double> (src[i]) * scale;
        if (std::isnan (v))
            v = 0.0;
        v = std::min (scale + 1.0, std::max (-scale - 1.0, v));
        const auto fixed = static_cast<juce::int64> (v * 4294967296.0);

        // Round to nearest: floor (x + 1/2), with the floor written out for negative values.
        const auto t = fixed + ditherValue (channelKey, firstFrame + i) + (one >> 1);
        const auto q = t >= 0 ? t / one : -((-t + one - 1) / one);
        const auto clamped = std::min (top, std::max (bottom, q));
        dest[i] = static_cast<int> (static_cast<juce::uint32> (static_cast<juce::uint64> (clamped) << shift));
    }
}
