#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <vector>

/** Reads RIFX files: WAV with the id "RIFX", whose chunk sizes, "fmt " fields and sample data are
    all big-endian, which JUCE's WAV reader cannot read. Handles integer PCM of 8 (unsigned), 16, 24
    and 32 bits and 32-bit IEEE float, plain or as WAVE_FORMAT_EXTENSIBLE, 1 to 64 channels.

    It reports itself as "WAV file", so callers treat it like any other WAV. Samples come as JUCE
    expects: integers left-justified in 32 bits (usesFloatingPointData false), or floats in the int
    buffers for float data. A short read or a failed seek fails the read and latches the reader as
    failed; a stop request of the calling thread fails the read in progress. */
class RifxReader final : public juce::AudioFormatReader
{
public:
    /** Takes ownership of the stream and parses the header; check isOk() before reading. */
    explicit RifxReader (juce::InputStream* stream);

    /** The header was sound and the reader can deliver samples. */
    [[nodiscard]] bool isOk() const noexcept { return ok; }

    /** A read misbehaved; every later read fails. */
    [[nodiscard]] bool hasFailed() const noexcept { return failed; }

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

    /** true when the stream starts with "RIFX" and has the form "WAVE". Leaves the stream at 0
        (false when it cannot be put back there). */
    [[nodiscard]] static bool isRifxStream (juce::InputStream&);

private:
    [[nodiscard]] bool parseHeader();
    [[nodiscard]] bool parseFormat (juce::int64 chunkSize);

    bool ok = false;
    bool failed = false;
    juce::int64 dataStart = 0;
    juce::int64 dataBytes = 0;
    int bytesPerFrame = 0;
    int framesPerPiece = 0;
    std::vector<char> scratch; // one piece of interleaved file data

    JUCE_DECLARE_NON_COPYABLE (RifxReader)
};

/** Opens a RIFX stream the way openAudioReader opens every WAV: the stream behind a
    CheckedPcmInputStream, read by a RifxReader wrapped in a CheckedPcmReader. Null when the
    stream is not a RIFX file this reader can deliver. */
[[nodiscard]] std::unique_ptr<juce::AudioFormatReader> openRifxReader (std::unique_ptr<juce::InputStream> stream);
