#pragma once

#include <juce_core/juce_core.h>

/** Byte-level pieces of RIFF/RIFX and AIFF files, for fixtures whose every header field a test
    must be able to set or damage (and for layouts JUCE's writers do not make). */
namespace plexatest
{
/** A 16- or 32-bit field in either byte order; the value is cut to the field's width. */
void put16 (juce::MemoryOutputStream& out, int value, bool bigEndian = false);
void put32 (juce::MemoryOutputStream& out, juce::int64 value, bool bigEndian = false);

/** A chunk: its four-character id, its size (the body's, or declaredSize when that is not
    negative), the body, and a pad byte after a body of odd size. */
[[nodiscard]] juce::MemoryBlock chunk (const char* id, const juce::MemoryBlock& body, bool bigEndian = false,
                                       juce::int64 declaredSize = -1);

/** The 16-byte body of a WAV "fmt " chunk: format tag, channels, rate, byte rate (wrapped to its
    32-bit field), block align and bits per sample. */
[[nodiscard]] juce::MemoryBlock fmtBody (int formatTag, int channels, int sampleRate, int bitsPerSample,
                                         bool bigEndian = false);

/** One sample: 32-bit IEEE float, or integer PCM of 8 to 32 bits, clamped to [-1, 1], rounded
    with halves away from zero and clamped to the largest code (8-bit data is unsigned). */
void putSample (juce::MemoryOutputStream& out, float value, int bitsPerSample, bool floatingPoint, bool bigEndian = false);

/** The 80-bit extended float an AIFF "COMM" chunk holds its sample rate in. */
[[nodiscard]] juce::MemoryBlock extended80 (double rate);
} // namespace plexatest
