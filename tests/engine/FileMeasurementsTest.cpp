/*
 * Writes one audio file per case row, measures it with the separate peak, one-sided and stereo
 * functions, and requires three combined routes to give the same results: through a reader, from a
 * buffer loaded beforehand, and during the loading itself. The separate one-sided result also
 * feeds the separate stereo analysis, so those two calls have a fixed order. Doubles are compared
 * by bit pattern, so a rounding difference in the last bit fails. Two further tests cover an empty
 * request and a file whose audio bytes were altered.
 */
#include "common/TestSupport.h"

#include "engine/AudioInput.h"
#include "engine/FileMeasurements.h"

#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

namespace
{
// Low enough to keep the files small; a 3 s chunk is 24000 frames at this rate.
constexpr int rate = 8000;

/** The same double, bit for bit: the one-pass measurements must not merely come close. */
bool sameBits (double a, double b)
{
    // Unlike ==, this tells 0.0 from -0.0 and lets a NaN match a NaN of the same bits.
    return std::memcmp (&a, &b, sizeof (double)) == 0;
}

void expectSameAnalysis (const StereoAnalysisResult& a, const StereoAnalysisResult& b)
{
    EXPECT_EQ (a.readFailed, b.readFailed);
    EXPECT_EQ (a.dualMono, b.dualMono);
    EXPECT_EQ (a.pannedMono, b.pannedMono);
    EXPECT_TRUE (sameBits (a.medianCorrelation, b.medianCorrelation));
    EXPECT_TRUE (sameBits (a.medianSideMidDb, b.medianSideMidDb));
    EXPECT_TRUE (sameBits (a.lrDiffDb, b.lrDiffDb));
    EXPECT_TRUE (sameBits (a.durationSeconds, b.durationSeconds));
    EXPECT_EQ (a.leftLouder, b.leftLouder);
    EXPECT_EQ (a.panPercent, b.panPercent);
    EXPECT_EQ (a.activeChunks, b.activeChunks);
    EXPECT_EQ (a.silentChunks, b.silentChunks);
    EXPECT_EQ (a.totalChunks, b.totalChunks);
}

void expectSameOneSided (const OneSidedResult& a, const OneSidedResult& b)
{
    EXPECT_EQ (a.readFailed, b.readFailed);
    EXPECT_EQ (a.oneSided, b.oneSided);
    EXPECT_EQ (a.keptSide, b.keptSide);
    EXPECT_TRUE (sameBits (a.leftPeakDb, b.leftPeakDb));
    EXPECT_TRUE (sameBits (a.rightPeakDb, b.rightPeakDb));
    EXPECT_TRUE (sameBits (a.leftRmsDb, b.leftRmsDb));
    EXPECT_TRUE (sameBits (a.rightRmsDb, b.rightRmsDb));
}

// A pure function of stream and frame, so a sample has the same value in whatever order the
// generators are called, and equal streams give equal channels.
float noise (int stream, int frame)
{
    // Unsigned arithmetic wraps at 32 bits by definition, so large frame numbers are no overflow
    // error.
    auto x = static_cast<juce::uint32> (frame) * 2654435761u + static_cast<juce::uint32> (stream) * 40503u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    // Maps 0 to -0.4 and 4294967295 to +0.4. The division is done in double because a float cannot
    // hold all 32 bits of x.
    return static_cast<float> (static_cast<double> (x) / 4294967295.0 - 0.5) * 0.8f;
}

struct MeasureCase
{
    const char* name;
    const char* fileName;
    int channels;
    int frames;
    int bits;
    std::function<float (int channel, int frame)> generator;
    // No row sets this, so they share 12 dB. The test hands it to the request and to
    // analyseStereo, which keeps both sides on one threshold.
    double pannedMonoMaxDiffDb = 12.0;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// raw bytes.
void PrintTo (const MeasureCase& c, std::ostream* os)
{
    *os << c.name;
}

// clang-format off
std::vector<MeasureCase> measureCases()
{
    const auto dual = [] (int, int i) { return noise (0, i); };
    // At 8000 Hz the dual row has 84000 frames, the wide row 32017 (one chunk and 8017 more) and
    // the mono row 24005 (one chunk and five more). The gaps row is silent in frames 0 to 23999
    // and 48000 to 71999, so its silence fills whole chunks.
    return {
        // 3.5 chunks of 3 s: the last chunk is short.
        { "DualMonoWav", "dual.wav", 2, rate * 21 / 2, 24, dual },
        { "PannedAiff", "panned.aif", 2, rate * 7, 16, [] (int c, int i) { return noise (0, i) * (c == 0 ? 1.0f : 0.4f); } },
        { "OneSidedFlac", "left.flac", 2, rate * 5, 24, [] (int c, int i) { return c == 0 ? noise (1, i) : 0.0f; } },
        { "TrueStereoFloat", "wide.wav", 2, rate * 4 + 17, 32, [] (int c, int i) { return noise (c, i) * 1.5f; } },
        { "SilentPartsStereo", "gaps.wav", 2, rate * 12, 24, [] (int c, int i) { return (i / (rate * 3)) % 2 == 0 ? 0.0f : noise (c, i); } },
        { "Mono", "mono.wav", 1, rate * 3 + 5, 16, dual },
        { "OneFrame", "one.wav", 2, 1, 16, dual },
    };
}
// clang-format on

class MeasureCases : public plexatest::AudioFilesTest, public ::testing::WithParamInterface<MeasureCase>
{
};

/** One read through the reader and the measurements of a file already in memory give exactly
    what the peak, the one-sided test and the stereo analysis give when each reads the file. */
TEST_P (MeasureCases, OneReadGivesWhatEachMeasurementGivesAlone)
{
    const auto& c = GetParam();
    const auto source = file (c.fileName);
    ASSERT_TRUE (plexatest::writeAudioFile (source, plexatest::makeBuffer (c.channels, c.frames, c.generator), rate,
                                            c.bits, c.bits == 32));

    // The chunk length and thresholds not set here keep their defaults, and the separate calls
    // below read them from this same request.
    MeasureRequest want;
    want.peak = true;
    want.oneSided = true;
    want.pannedMonoMaxDiffDb = c.pannedMonoMaxDiffDb;

    auto reader = openAudioReader (manager, source);
    ASSERT_NE (reader, nullptr);
    const auto peak = measurePeak (*reader, c.channels);
    ASSERT_TRUE (peak.has_value());
    const auto oneSided = detectOneSidedStereo (manager, source, want.chunkSeconds);
    // A file that is not two-channel is never passed on as one-sided, whatever the detector
    // returned for it.
    const auto oneSidedFound = c.channels == 2 && oneSided.oneSided;
    const auto analysis = analyseStereo (manager, source, want.chunkSeconds, want.corrThreshold, want.midSideTrigger,
                                         want.pannedMonoMaxDiffDb, oneSidedFound);

    juce::AudioBuffer<float> loaded;
    int loadedRate = 0, loadedBits = 0, loadedChannels = 0;
    ASSERT_TRUE (readWholeFile (manager, source, loaded, loadedRate, loadedBits, loadedChannels, nullptr));

    // A fresh reader, since measurePeak has already used the first. Its sample rate also goes to
    // both in-memory routes.
    auto again = openAudioReader (manager, source);
    ASSERT_NE (again, nullptr);

    // Measured while it is read whole: the same audio in memory, the same measurements.
    juce::AudioBuffer<float> loadedOnTheWay;
    FileMeasurements onTheWay;
    ASSERT_TRUE (readWholeFileMeasured (manager, source, loadedOnTheWay, loadedRate, loadedBits, loadedChannels,
                                        again->sampleRate, want, onTheWay));
    // The sizes must match before the memcmp, which reads loaded's sample count from both buffers.
    ASSERT_EQ (loadedOnTheWay.getNumChannels(), loaded.getNumChannels());
    ASSERT_EQ (loadedOnTheWay.getNumSamples(), loaded.getNumSamples());
    for (int ch = 0; ch < loaded.getNumChannels(); ++ch)
        EXPECT_EQ (std::memcmp (loadedOnTheWay.getReadPointer (ch), loaded.getReadPointer (ch),
                                sizeof (float) * static_cast<size_t> (loaded.getNumSamples())),
                   0);

    // The three results are built before the loop starts, so onTheWay has to be filled by now.
    for (const auto& measured :
         { measureInOnePass (*again, want), measureLoadedAudio (loaded, again->sampleRate, want), onTheWay })
    {
        EXPECT_TRUE (measured.made);
        EXPECT_FALSE (measured.readFailed);
        ASSERT_TRUE (measured.peak.has_value());
        EXPECT_TRUE (sameBits (*measured.peak, *peak));
        // For the mono row the combined routes must leave the default result.
        expectSameOneSided (measured.oneSided, c.channels == 2 ? oneSided : OneSidedResult {});
        expectSameAnalysis (measured.stereo, analysis);
    }
}

// The row names become test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P (Files, MeasureCases, ::testing::ValuesIn (measureCases()),
                          [] (const ::testing::TestParamInfo<MeasureCase>& row) { return std::string (row.param.name); });

class OnePassMeasurement : public plexatest::AudioFilesTest
{
};

// The right channel is silent, so a one-sided finding made without being asked for would show up
// here.
TEST_F (OnePassMeasurement, OnlyWhatIsAskedForIsReported)
{
    const auto source = file ("left.wav");
    ASSERT_TRUE (plexatest::writeAudioFile (
        source, plexatest::makeBuffer (2, rate * 4, [] (int c, int i) { return c == 0 ? noise (2, i) : 0.0f; }), rate, 16));
    auto reader = openAudioReader (manager, source);
    ASSERT_NE (reader, nullptr);

    const auto measured = measureInOnePass (*reader, MeasureRequest {});
    EXPECT_FALSE (measured.readFailed);
    EXPECT_FALSE (measured.peak.has_value());
    EXPECT_FALSE (measured.oneSided.oneSided);
    // 32000 frames are one chunk of 24000 and a rest of 8000.
    EXPECT_EQ (measured.stereo.totalChunks, 2); // the analysis is always made on two channels
}

TEST_F (OnePassMeasurement, DamagedAudioFailsTheRead)
{
    const auto source = file ("damaged.flac");
    ASSERT_TRUE (plexatest::writeAudioFile (source, plexatest::makeBuffer (2, rate * 4, noise), rate, 16));
    auto bytes = plexatest::fileBytes (source);
    auto* data = static_cast<juce::uint8*> (bytes.getData());
    // Flips bits in 16 bytes in the middle, among the audio frames, so the header stays readable
    // and the file still opens. XOR with a nonzero value is sure to change each byte.
    for (size_t i = bytes.getSize() / 2; i < bytes.getSize() / 2 + 16; ++i)
        data[i] ^= 0x5a;
    ASSERT_TRUE (plexatest::writeBytes (source, bytes));

    auto reader = openAudioReader (manager, source);
    ASSERT_NE (reader, nullptr);
    MeasureRequest want;
    want.peak = true;
    const auto measured = measureInOnePass (*reader, want);
    // made stays true when the read fails, so a caller has to look at readFailed too.
    EXPECT_TRUE (measured.made);
    EXPECT_TRUE (measured.readFailed);
    EXPECT_FALSE (measured.peak.has_value());
}
} // namespace
