/*
 * Builds RIFF, WAV and AIFF pieces in memory. Header fields go through put16 and put32, so one
 * bigEndian flag decides a whole layout; fmtBody returns a bare body that chunk can wrap with id,
 * size and padding. putSample places integer bytes itself, because 24-bit samples fit neither
 * helper.
 */
#include "common/ByteWriters.h"

#include <cmath>
#include <cstring>

namespace plexatest
{
void put16 (juce::MemoryOutputStream& out, int value, bool bigEndian)
{
    if (bigEndian)
        out.writeShortBigEndian (static_cast<short> (value));
    else
        out.writeShort (static_cast<short> (value));
}

void put32 (juce::MemoryOutputStream& out, juce::int64 value, bool bigEndian)
{
    // Going through uint32 keeps the low 32 bits: 4294967297 is written as 1.
    const auto field = static_cast<int> (static_cast<juce::uint32> (value));
    if (bigEndian)
        out.writeIntBigEndian (field);
    else
        out.writeInt (field);
}

juce::MemoryBlock chunk (const char* id, const juce::MemoryBlock& body, bool bigEndian, juce::int64 declaredSize)
{
    juce::MemoryOutputStream out;
    out.write (id, 4);
    // declaredSize changes this field alone; the body and its pad byte still follow the real size.
    put32 (out, declaredSize >= 0 ? declaredSize : static_cast<juce::int64> (body.getSize()), bigEndian);
    out << body;
    if ((body.getSize() & 1) != 0)
        out.writeByte (0);
    return out.getMemoryBlock();
}

juce::MemoryBlock fmtBody (int formatTag, int channels, int sampleRate, int bitsPerSample, bool bigEndian)
{
    juce::MemoryOutputStream out;
    put16 (out, formatTag, bigEndian);
    put16 (out, channels, bigEndian);
    put32 (out, sampleRate, bigEndian);
    // Widened before multiplying, since 768000 * 128 * 32 already exceeds an int.
    put32 (out, static_cast<juce::int64> (sampleRate) * channels * bitsPerSample / 8, bigEndian);
    put16 (out, channels * bitsPerSample / 8, bigEndian);
    put16 (out, bitsPerSample, bigEndian);
    return out.getMemoryBlock();
}

void putSample (juce::MemoryOutputStream& out, float value, int bitsPerSample, bool floatingPoint, bool bigEndian)
{
    const double v = juce::jlimit (-1.0, 1.0, static_cast<double> (value));
    if (floatingPoint)
    {
        const auto f = static_cast<float> (v);
        juce::uint32 raw = 0;
        std::memcpy (&raw, &f, 4);
        put32 (out, raw, bigEndian);
        return;
    }

    const int bytesPerSample = bitsPerSample / 8;
    const double scale = std::ldexp (1.0, bitsPerSample - 1);
    // At 16 bits scale is 32768, so 1.0 gives 32768 and is clamped to 32767, while -1.0 keeps
    // -32768.
    auto q = static_cast<juce::int64> (juce::jlimit (-scale, scale - 1.0, std::round (v * scale)));
    if (bitsPerSample == 8)
        q += 128;
    for (int b = 0; b < bytesPerSample; ++b)
    {
        const int shift = 8 * (bigEndian ? bytesPerSample - 1 - b : b);
        out.writeByte (static_cast<char> ((q >> shift) & 0xff));
    }
}

juce::MemoryBlock extended80 (double rate)
{
    juce::uint8 b[10] = {};
    int exponent = 0;
    const auto mantissa = std::frexp (rate, &exponent); // rate = mantissa * 2^exponent, 0.5 <= mantissa < 1
    // For 48000, frexp gives 0.732421875 and 16, so biased is 16398 and the bytes start 40 0E.
    const auto biased = exponent - 1 + 16383;
    b[0] = static_cast<juce::uint8> (biased >> 8);
    b[1] = static_cast<juce::uint8> (biased & 0xff);
    // Scaling by 2^64 sets the top bit, which this format stores explicitly: 48000 continues with
    // BB 80 and zeros.
    const auto m = static_cast<juce::uint64> (std::ldexp (mantissa, 64));
    for (int i = 0; i < 8; ++i)
        b[2 + i] = static_cast<juce::uint8> (m >> (56 - 8 * i));
    return { b, sizeof (b) };
}
} // namespace plexatest
