#pragma once

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <initializer_list>
#include <vector>

namespace plexatest
{
/** A fresh, empty folder for each test, deleted (with everything in it) afterwards. */
class TempFolderTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    [[nodiscard]] juce::File file (const juce::String& relativePath) const { return folder.getChildFile (relativePath); }

    juce::File folder;
};

/** A temporary folder and JUCE's basic formats, for tests that read the files they write. */
class AudioFilesTest : public TempFolderTest
{
protected:
    void SetUp() override;

    /** Writes the bytes to a file of that name in the folder; a failed write fails the test. */
    juce::File writeFile (const juce::String& name, const juce::MemoryBlock& bytes) const;

    juce::AudioFormatManager manager;
};

/** Fills a buffer of the given shape with the value of generator (channel, frame). */
[[nodiscard]] juce::AudioBuffer<float> makeBuffer (int numChannels, int numFrames,
                                                   const std::function<float (int channel, int frame)>& generator);

/** A sine of the given linear amplitude and frequency. */
[[nodiscard]] float sine (int frame, double sampleRate, double frequencyHz, double amplitude);

/** Writes the buffer with JUCE's own writer for the file's extension (wav, aif/aiff, flac).
    JUCE writes 32 bits as float in WAV and as integer in AIFF; asking for the other kind returns
    false (use writeRawWav). Returns false when no writer could be made or a write failed. */
bool writeAudioFile (const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate,
                     int bitsPerSample, bool floatingPoint = false);

/** Writes a minimal RIFF/WAVE file byte by byte: integer PCM of 16, 24 or 32 bits (rounded, halves away
    from zero, clamped) or 32-bit IEEE float. */
bool writeRawWav (const juce::File& file, const juce::AudioBuffer<float>& buffer, int sampleRate, int bitsPerSample,
                  bool floatingPoint);

/** A 16-bit PCM WAV at 48 kHz whose header declares numFrames frames, its data left as a hole
    in the file, so a file of any length costs no disk space and no time to write. */
bool writeSparseWav (const juce::File& file, int channels, juce::int64 numFrames);

/** The lines of all parts, one part after the other. */
[[nodiscard]] std::vector<juce::String> concat (std::initializer_list<std::vector<juce::String>> parts);

/** Compares two texts line by line, naming the first line that differs, a missing or an extra one. */
void expectLines (const std::vector<juce::String>& actual, const std::vector<juce::String>& expected);

/** Reads the whole file with JUCE's plain readers (no checks), for comparing outputs. */
bool readAudioFile (const juce::File& file, juce::AudioBuffer<float>& buffer, double& sampleRate, int& bitsPerSample);

/** The file's bytes, or an empty block. */
[[nodiscard]] juce::MemoryBlock fileBytes (const juce::File& file);

/** Overwrites the file with these bytes. */
bool writeBytes (const juce::File& file, const juce::MemoryBlock& bytes);
} // namespace plexatest
