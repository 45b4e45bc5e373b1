// RIFX (big-endian WAV) files whose headers lie as recorders that die mid-take leave them: read by
// the chunks' own sizes, as their RIFF twins are, and said to have been repaired.
#include "common/ByteWriters.h"
#include "common/TestSupport.h"
#include "app/ProcessingSettings.h"
#include "engine/AudioInput.h"
#include "preflight/Preflight.h"

#include <vector>

namespace
{
// One length for all the files, so a single truth file per channel count gives the expected
// samples for every case.
constexpr int frames = 4000;

/** A 16-bit RIFX file of a -6 dBFS tone, in either chunk order, its RIFX and data size fields as
    given (-1: the true ones). */
juce::MemoryBlock rifx (int channels, bool formatAfterData, juce::int64 riffSize, juce::int64 dataSize)
{
    // Interleaved frame by frame, with channel c at 440 * (c + 1) Hz. In stereo that is 440 and
    // 880 Hz, so swapped or misaligned channels can't pass the sample comparison.
    juce::MemoryOutputStream samples;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            plexatest::putSample (samples, plexatest::sine (i, 48000.0, 440.0 * (c + 1), 0.5), 16, false, true);

    // Its size is left true in every case; only the data chunk and the outer RIFX chunk can be
    // made to lie.
    const auto fmt = plexatest::chunk ("fmt ", plexatest::fmtBody (1, channels, 48000, 16, true), true);
    const auto data = plexatest::chunk ("data", samples.getMemoryBlock(), true, dataSize);
    juce::MemoryOutputStream body;
    body.write ("WAVE", 4);
    body << (formatAfterData ? data : fmt) << (formatAfterData ? fmt : data);
    return plexatest::chunk ("RIFX", body.getMemoryBlock(), true, riffSize);
}

/** Every sample the reader gives, channel after channel. */
std::vector<int> samplesOf (juce::AudioFormatReader& reader)
{
    const auto channels = static_cast<int> (reader.numChannels);
    // Integers rather than floats, so the samples can be compared exactly, without a tolerance.
    juce::AudioBuffer<int> buffer (channels, static_cast<int> (reader.lengthInSamples));
    if (! reader.read (reinterpret_cast<int* const*> (buffer.getArrayOfWritePointers()), channels, 0, buffer.getNumSamples(), false))
        return {};
    std::vector<int> all;
    for (int c = 0; c < channels; ++c)
        all.insert (all.end(), buffer.getReadPointer (c), buffer.getReadPointer (c) + buffer.getNumSamples());
    return all;
}

class RifxHeaderRepair : public plexatest::AudioFilesTest
{
};

TEST_F (RifxHeaderRepair, LyingSizesAreReadByTheChunksAndSaySo)
{
    struct Case
    {
        const char* name;
        int channels;
        bool formatAfterData;
        // 64 bits wide, so 0xffffffff stays 4294967295 and isn't taken for the -1 that asks for
        // the true size.
        juce::int64 riffSize, dataSize;
        // False for fmtAfterData as well: an unusual chunk order is no damage as long as the sizes
        // are true.
        bool repaired;
    };
    // clang-format off
    const Case cases[] = {
        { "intact",                  1, false, -1,         -1,         false },
        { "riffSize7",               1, false, 7,          -1,         true },
        { "fmtAfterData",            1, true,  -1,         -1,         false },
        { "riffSize7FmtAfterData",   2, true,  7,          -1,         true },
        { "dataSize0",               1, false, -1,         0,          true },
        { "dataSizeFfffffff",        2, false, 0xffffffff, 0xffffffff, true },
    };
    // clang-format on

    const auto truth = writeFile ("truth.wav", rifx (1, false, -1, -1));
    // The expected samples come through the same reader from files with true sizes, so a
    // difference below can only come from the header.
    const auto truthReader = openAudioReader (manager, truth);
    ASSERT_NE (truthReader, nullptr);
    const auto expectedMono = samplesOf (*truthReader);
    const auto stereoTruth = writeFile ("stereo truth.wav", rifx (2, false, -1, -1));
    const auto stereoReader = openAudioReader (manager, stereoTruth);
    ASSERT_NE (stereoReader, nullptr);
    const auto expectedStereo = samplesOf (*stereoReader);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto f = writeFile (juce::String (c.name) + ".wav", rifx (c.channels, c.formatAfterData, c.riffSize, c.dataSize));
        auto reader = openAudioReader (manager, f);
        ASSERT_NE (reader, nullptr);
        // The length has to come from the bytes present. With dataSize0 the field says nothing,
        // yet 8000 bytes at 2 bytes a frame make 4000 frames; the stereo file has 16000 bytes at 4
        // a frame.
        EXPECT_EQ (reader->lengthInSamples, frames);
        EXPECT_EQ (probeReader (*reader).headerRepaired, c.repaired);
        EXPECT_EQ (samplesOf (*reader), c.channels == 1 ? expectedMono : expectedStereo);
        // Lets go of the file first, so the validation doesn't meet it still held open by this
        // test.
        reader.reset();
        EXPECT_EQ (validateForProcessing (manager, f, true, 0, 0, false), "");
    }

    // Audible, so not empty; the preflight's line says which headers were repaired.
    const auto result = runPreflight (makePreflightRequest (ProcessingSettings(), folder.getFullPathName()), manager);
    ASSERT_TRUE (result.has_value());
    const auto text = juce::StringArray (result->terminalLines.data(), static_cast<int> (result->terminalLines.size())).joinIntoString ("\n");
    // The leading space ties the match to the start of the file name.
    EXPECT_TRUE (text.contains (" dataSize0.wav (mono, size 0MB, header repaired)")) << text;
    EXPECT_TRUE (text.contains (" riffSize7FmtAfterData.wav (stereo, size 0MB, header repaired)")) << text;
    // The bracket right after the size proves that no repair is claimed for a file that only has
    // its chunks in another order.
    EXPECT_TRUE (text.contains (" fmtAfterData.wav (mono, size 0MB)")) << text;
    EXPECT_FALSE (text.containsIgnoreCase ("empty file")) << text;
    EXPECT_FALSE (text.contains ("no audio frames")) << text;
    EXPECT_FALSE (result->startBlocked) << text;
}
} // namespace
