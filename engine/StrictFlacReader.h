#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <FLAC/stream_decoder.h>

#include <array>
#include <vector>

/** A FLAC reader that drives libFLAC's stream decoder directly and fails loudly: any decoder error,
    an MD5 mismatch, more or fewer frames than STREAMINFO declares, or a stop request of the calling
    thread latches `failed`, after which every read fails. Only 16/24-bit files with 1 to 8
    channels, a known length and at most 384 kHz open (isOk). Samples are delivered left-justified
    as 32-bit integers. Used and deleted on the thread that made it. */
class StrictFlacReader final : public juce::AudioFormatReader
{
public:
    /** Takes ownership of the stream. */
    explicit StrictFlacReader (juce::InputStream* sourceStream);
    ~StrictFlacReader() override;

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

    /** Decodes the rest of the file and runs the end check (frame count and MD5). Right after
        opening this verifies the whole file. */
    [[nodiscard]] bool verifyWholeFile();

    [[nodiscard]] bool isOk() const noexcept { return ok; }
    [[nodiscard]] bool hasFailed() const noexcept { return failed; }

private:
    // The implementation's callbacks and helpers live in the .cpp; only the state is here.
    friend struct StrictFlacCallbacks;

    static constexpr int maxBlockFrames = 65536;

    FLAC__StreamDecoder* decoder = nullptr;
    bool ok = false;
    bool failed = false;
    bool finished = false;
    bool streamInfoSeen = false;
    std::array<FLAC__byte, 16> md5 {};
    juce::int64 decodedSoFar = 0;
    juce::int64 blockStart = 0;
    int blockLength = 0;
    std::vector<juce::int32> buffer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StrictFlacReader)
};
