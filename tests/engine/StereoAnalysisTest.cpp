/*
 * Checks the stereo measurements against signals whose levels, correlation and side/mid ratio can
 * be worked out by hand. A generator function fills a two-channel buffer, the buffer is written as
 * a temporary WAV file, and analyseStereo or detectOneSidedStereo reads it back and returns a
 * result to compare with a table row. Further tests cover mono, missing and cut-off files, stop
 * requests on a worker thread, and the small helpers for peaks, medians, chunk lengths and the
 * final decision.
 */
#include "common/TestSupport.h"

#include "engine/AudioInput.h"
#include "engine/StereoAnalysis.h"

#include <limits>
#include <cmath>
#include <functional>
#include <vector>

namespace
{
// A low rate keeps the files small: a 3 s chunk is 24000 frames.
constexpr int rate = 8000;

/** Deterministic white noise in -amplitude ... amplitude, one value per frame and stream. */
float noise (int stream, int frame, double amplitude)
{
    // A hash of frame and stream instead of a running generator: a value does not depend on the
    // order of calls, and two channels that ask for the same stream get identical samples. The
    // unsigned products wrap around, which is well defined.
    auto x = (static_cast<std::uint32_t> (frame) * 2654435761u) ^ (static_cast<std::uint32_t> (stream) * 40503u + 0x9E3779B9u);
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    x *= 0x297A2D39u;
    x ^= x >> 15;
    // Maps 0 to -amplitude and the largest 32-bit value to +amplitude.
    return static_cast<float> (amplitude * (static_cast<double> (x) / 4294967295.0 * 2.0 - 1.0));
}

using Generator = std::function<float (int channel, int frame)>;

// One table row: the signal and the arguments for analyseStereo first, then what it should return.
// The defaults are neutral, so a case sets just what differs from them.
struct AnalysisCase
{
    const char* name;
    double seconds;
    Generator generator;
    double chunkSeconds = 3.0;
    // The largest level difference that still counts as panned mono; 0 switches that verdict off.
    double pannedMonoMaxDiffDb = 0.0;
    bool oneSidedAlreadyFound = false;
    // Expected.
    bool dualMono = false;
    bool pannedMono = false;
    int panPercent = 0;
    // Also true at equal levels, as in IdenticalChannels, but false when every chunk is silent.
    bool leftLouder = false;
    double correlation = 0.0;
    double sideMidDb = 0.0; // -999: expect far below 0 dB (at most -200); 999: far above (at least 100)
    double lrDiffDb = 0.0;
    int totalChunks = 0;
    int silentChunks = 0;
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the row.
static void PrintTo (const AnalysisCase& c, std::ostream* os)
{
    *os << c.name;
}

const double toleranceDb = 0.01;

std::vector<AnalysisCase> analysisCases()
{
    const auto same = [] (int, int i) { return noise (0, i, 0.4); };
    // Both channels scale the same noise stream, so the correlation stays at 1 whatever the
    // positive gain, and only the level difference changes.
    const auto halfRight = [] (int c, int i) { return noise (0, i, 0.4) * (c == 0 ? 1.0f : 0.5f); };
    const auto halfLeft = [] (int c, int i) { return noise (0, i, 0.4) * (c == 0 ? 0.5f : 1.0f); };
    const auto inverted = [] (int c, int i) { return noise (0, i, 0.4) * (c == 0 ? 1.0f : -1.0f); };
    const auto invertedHalf = [] (int c, int i) { return noise (0, i, 0.4) * (c == 0 ? 1.0f : -0.5f); };
    const auto slightlyQuieter = [] (int c, int i) { return noise (0, i, 0.4) * (c == 0 ? 1.0f : 0.9f); };
    const auto bothDc = [] (int c, int) { return c == 0 ? 0.25f : 0.1f; };
    const auto oneDc = [] (int c, int i) { return c == 0 ? 0.25f : noise (1, i, 0.25); };
    const auto silent = [] (int, int) { return 0.0f; };
    const auto below90 = [] (int c, int i) { return plexatest::sine (i, rate, 440.0 + 100.0 * c, 2.5e-5); }; // -92 dBFS
    // Five 3 s chunks: three identical, two independent. The whole-file correlation is about 0.6;
    // the medians see three identical chunks.
    const auto mostlyIdentical = [] (int c, int i) { return i < 3 * 3 * rate || c == 0 ? noise (0, i, 0.4) : noise (1, i, 0.4); };
    // 9 s silent, then 1.5 s of signal: chunks of 3, 3, 3 and 1.5 s.
    const auto lastPieceActive = [] (int, int i) { return i < 9 * rate ? 0.0f : noise (0, i, 0.4); };
    // The right channel flips its sign on each frame, so even frames have L = R and odd frames L =
    // -R.
    const auto tenFrames = [] (int c, int i) { return c == 0 ? 0.5f : (i % 2 == 0 ? 0.5f : -0.5f); };

    const double halfDb = 20.0 * std::log10 (2.0);            // 6.0206
    // About -9.54 dB.
    const double halfSideMid = 20.0 * std::log10 (1.0 / 3.0); // (1 - 0.5) / (1 + 0.5)

    std::vector<AnalysisCase> cases;
    auto add = [&cases] (AnalysisCase c) { cases.push_back (std::move (c)); };

    {
        // Two 3 s chunks. The side signal is exactly zero, hence the marker for far below 0 dB.
        AnalysisCase c { "IdenticalChannels", 6.0, same };
        c.pannedMonoMaxDiffDb = 12.0;
        c.dualMono = true;
        c.leftLouder = true;
        c.correlation = 1.0;
        c.sideMidDb = -999.0;
        c.totalChunks = 2;
        add (c);
    }
    {
        // The 6.02 dB difference lies under the maximum of 12 dB, so this counts as panned mono.
        AnalysisCase c { "RightHalfOfLeft", 6.0, halfRight };
        c.pannedMonoMaxDiffDb = 12.0;
        c.pannedMono = true;
        c.panPercent = 25;
        c.leftLouder = true;
        c.correlation = 1.0;
        c.sideMidDb = halfSideMid;
        c.lrDiffDb = halfDb;
        c.totalChunks = 2;
        add (c);
    }
    {
        // The maximum of 6.03 dB lies just above the real difference of 6.0206 dB. Together with
        // the 6.0 dB of DifferenceAboveMaximum it pins the limit from both sides.
        AnalysisCase c { "LeftHalfOfRight", 6.0, halfLeft };
        c.pannedMonoMaxDiffDb = 6.03;
        c.pannedMono = true;
        c.panPercent = 25;
        c.correlation = 1.0;
        c.sideMidDb = halfSideMid;
        c.lrDiffDb = halfDb;
        c.totalChunks = 2;
        add (c);
    }
    {
        AnalysisCase c { "DifferenceAboveMaximum", 6.0, halfRight };
        c.pannedMonoMaxDiffDb = 6.0;
        c.leftLouder = true;
        c.correlation = 1.0;
        c.sideMidDb = halfSideMid;
        c.lrDiffDb = halfDb;
        c.totalChunks = 2;
        add (c);
    }
    {
        // Same signal as RightHalfOfLeft, but the maximum keeps its default of 0.
        AnalysisCase c { "PannedMonoSwitchedOff", 6.0, halfRight };
        c.leftLouder = true;
        c.correlation = 1.0;
        c.sideMidDb = halfSideMid;
        c.lrDiffDb = halfDb;
        c.totalChunks = 2;
        add (c);
    }
    {
        // Differs from RightHalfOfLeft in the flag alone, so the flag is what takes the verdict
        // away.
        AnalysisCase c { "OneSidedSuppressesPanned", 6.0, halfRight };
        c.pannedMonoMaxDiffDb = 12.0;
        c.oneSidedAlreadyFound = true;
        c.leftLouder = true;
        c.correlation = 1.0;
        c.sideMidDb = halfSideMid;
        c.lrDiffDb = halfDb;
        c.totalChunks = 2;
        add (c);
    }
    {
        // A gain of 0.9 is a difference of 0.92 dB, too small for panned mono, while side/mid at
        // about -25.6 dB is too high for dual mono. No verdict is expected although the
        // correlation is 1.
        AnalysisCase c { "DifferenceBelowOneDb", 6.0, slightlyQuieter };
        c.pannedMonoMaxDiffDb = 12.0;
        c.leftLouder = true;
        c.correlation = 1.0;
        c.sideMidDb = 20.0 * std::log10 (0.1 / 1.9);
        c.lrDiffDb = -20.0 * std::log10 (0.9);
        c.totalChunks = 2;
        add (c);
    }
    {
        AnalysisCase c { "PolarityInverted", 6.0, inverted };
        c.pannedMonoMaxDiffDb = 12.0;
        c.leftLouder = true;
        c.correlation = -1.0;
        c.sideMidDb = 999.0;
        c.totalChunks = 2;
        add (c);
    } // mid is rounding residue
    {
        // The sign turns the ratio round: side is 1 + 0.5 and mid 1 - 0.5, so side/mid is +9.54
        // dB. The negative correlation rules out panned mono although the level difference would
        // fit.
        AnalysisCase c { "InvertedAndHalf", 6.0, invertedHalf };
        c.pannedMonoMaxDiffDb = 12.0;
        c.leftLouder = true;
        c.correlation = -1.0;
        c.sideMidDb = -halfSideMid;
        c.lrDiffDb = halfDb;
        c.totalChunks = 2;
        add (c);
    }
    {
        // Constant channels have no variance, and when both lack it the correlation counts as 1.
        // Side/mid is 0.15 / 0.35, about -7.36 dB, and the levels differ by 7.96 dB.
        AnalysisCase c { "BothChannelsDc", 6.0, bothDc };
        c.leftLouder = true;
        c.correlation = 1.0;
        c.sideMidDb = 20.0 * std::log10 (0.15 / 0.35);
        c.lrDiffDb = 20.0 * std::log10 (2.5);
        c.totalChunks = 2;
        add (c);
    }
    {
        // With just one constant channel the correlation counts as 0. Uniform noise of amplitude
        // 0.25 has an RMS of 0.25 / sqrt (3), about 0.144, so the levels differ by 4.77 dB. Mid
        // and side carry about equal power, but only on average, which is why the test allows this
        // case wider tolerances.
        AnalysisCase c { "OneChannelDc", 6.0, oneDc };
        c.leftLouder = true;
        c.correlation = 0.0;
        c.sideMidDb = 0.0;
        c.lrDiffDb = 20.0 * std::log10 (0.25 / (0.25 / std::sqrt (3.0)));
        c.totalChunks = 2;
        add (c);
    }
    {
        // With no active chunk the measurements and verdicts all stay at their neutral values.
        AnalysisCase c { "DigitalSilence", 6.0, silent };
        c.totalChunks = 2;
        c.silentChunks = 2;
        add (c);
    }
    {
        // The sine is some 210 steps of a 24-bit file high, so the samples are not zero; the
        // chunks count as silent because of their level.
        AnalysisCase c { "EveryChunkBelowMinus90", 6.0, below90 };
        c.totalChunks = 2;
        c.silentChunks = 2;
        add (c);
    }
    {
        // Frames below 72000 fill the first three chunks. Among five sorted values the middle one
        // belongs to an identical chunk, so two differing chunks do not change the verdict.
        AnalysisCase c { "MedianOverChunks", 15.0, mostlyIdentical };
        c.dualMono = true;
        c.leftLouder = true;
        c.correlation = 1.0;
        c.sideMidDb = -999.0;
        c.totalChunks = 5;
        add (c);
    }
    {
        // The three silent chunks are counted but must not enter the medians, which here come from
        // the 1.5 s piece alone.
        AnalysisCase c { "LastChunkHoldsTheRest", 10.5, lastPieceActive };
        c.dualMono = true;
        c.leftLouder = true;
        c.correlation = 1.0;
        c.sideMidDb = -999.0;
        c.totalChunks = 4;
        c.silentChunks = 3;
        add (c);
    }
    {
        AnalysisCase c { "ChunkRoundsToOneFrame", 10.0 / rate, tenFrames };
        // 0.000001 s at 8000 Hz is 0.008 frames, which rounds to 0 and is raised to one frame.
        c.chunkSeconds = 1e-6;
        // One-frame chunks: variances are 0, so every chunk has correlation 1; half have L = R (side/mid
        // about -380 dB), half L = -R (about +380 dB), so the median is the mean of the two middle values.
        c.leftLouder = true;
        c.correlation = 1.0;
        c.sideMidDb = 0.0;
        c.totalChunks = 10;
        add (c);
    }
    return cases;
}

class StereoAnalysisCases : public plexatest::TempFolderTest, public ::testing::WithParamInterface<AnalysisCase>
{
};

TEST_P (StereoAnalysisCases, MediansAndVerdicts)
{
    const auto& c = GetParam();
    // Rounds because 10.0 / rate * rate may come out slightly below 10, and a plain cast would
    // then lose a frame.
    const int frames = static_cast<int> (std::lround (c.seconds * rate));
    const auto wav = file ("in.wav");
    ASSERT_TRUE (plexatest::writeAudioFile (wav, plexatest::makeBuffer (2, frames, c.generator), rate, 24));

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto r = analyseStereo (formats, wav, c.chunkSeconds, 0.99, -50.0, c.pannedMonoMaxDiffDb, c.oneSidedAlreadyFound);

    EXPECT_FALSE (r.readFailed);
    EXPECT_EQ (r.dualMono, c.dualMono);
    EXPECT_EQ (r.pannedMono, c.pannedMono);
    EXPECT_EQ (r.panPercent, c.panPercent);
    EXPECT_EQ (r.leftLouder, c.leftLouder);
    EXPECT_NEAR (r.medianCorrelation, c.correlation, 1e-6);
    // The markers stand for a ratio whose exact value depends on rounding residue, so only a bound
    // is checked for them.
    if (c.sideMidDb <= -200.0)
        EXPECT_LE (r.medianSideMidDb, -200.0);
    else if (c.sideMidDb >= 200.0)
        EXPECT_GE (r.medianSideMidDb, 100.0);
    else
        EXPECT_NEAR (r.medianSideMidDb, c.sideMidDb, c.name == std::string ("OneChannelDc") ? 0.6 : toleranceDb);
    EXPECT_NEAR (r.lrDiffDb, c.lrDiffDb, c.name == std::string ("OneChannelDc") ? 0.3 : toleranceDb);
    EXPECT_NEAR (r.durationSeconds, static_cast<double> (frames) / rate, 1e-12);
    EXPECT_EQ (r.totalChunks, c.totalChunks);
    EXPECT_EQ (r.silentChunks, c.silentChunks);
    // Silent and active chunks must add up to the total.
    EXPECT_EQ (r.activeChunks, c.totalChunks - c.silentChunks);
}

// The row's name becomes part of the test name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P (Synthetic, StereoAnalysisCases, ::testing::ValuesIn (analysisCases()),
                          [] (const ::testing::TestParamInfo<AnalysisCase>& row) { return std::string (row.param.name); });

//==============================================================================
struct OneSidedCase
{
    const char* name;
    Generator generator;
    bool oneSided;
    // 0 keeps the left channel, 1 the right. The value -1 stands for no verdict: both sides
    // active, both silent, or a left side at -85 dB beside a silent right one.
    int keptSide;
    double leftPeakDb, rightPeakDb; // -999 for digital silence
};

static void PrintTo (const OneSidedCase& c, std::ostream* os)
{
    *os << c.name;
}

class OneSidedCases : public plexatest::TempFolderTest, public ::testing::WithParamInterface<OneSidedCase>
{
};

TEST_P (OneSidedCases, SilentSideAndLevels)
{
    const auto& c = GetParam();
    const auto wav = file ("in.wav");
    ASSERT_TRUE (plexatest::writeAudioFile (wav, plexatest::makeBuffer (2, 4 * rate, c.generator), rate, 24));

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto r = detectOneSidedStereo (formats, wav, 3.0);

    EXPECT_FALSE (r.readFailed);
    EXPECT_EQ (r.oneSided, c.oneSided);
    EXPECT_EQ (r.keptSide, c.keptSide);
    EXPECT_NEAR (r.leftPeakDb, c.leftPeakDb, 0.01);
    EXPECT_NEAR (r.rightPeakDb, c.rightPeakDb, 0.01);
    // A full-scale sine's RMS is 3.01 dB below its peak.
    EXPECT_NEAR (r.leftRmsDb, c.leftPeakDb <= -999.0 ? -999.0 : c.leftPeakDb - 3.0103, 0.01);
    // A silent side has no level to subtract from, so its RMS is expected at -999 as well.
    EXPECT_NEAR (r.rightRmsDb, c.rightPeakDb <= -999.0 ? -999.0 : c.rightPeakDb - 3.0103, 0.01);
}

// At 8000 Hz a 250 Hz sine takes 32 frames per cycle. Samples therefore fall exactly on its peaks,
// and the 4 s file holds 1000 whole cycles, so peak and RMS match their textbook values.
float sineAtDb (int frame, double db) { return plexatest::sine (frame, rate, 250.0, std::pow (10.0, db / 20.0)); }

// clang-format off
INSTANTIATE_TEST_SUITE_P (Synthetic, OneSidedCases,
    ::testing::Values (
        OneSidedCase { "LeftAtMinus20RightSilent", [] (int c, int i) { return c == 0 ? sineAtDb (i, -20.0) : 0.0f; }, true, 0, -20.0, -999.0 },
        OneSidedCase { "RightAtMinus20LeftSilent", [] (int c, int i) { return c == 1 ? sineAtDb (i, -20.0) : 0.0f; }, true, 1, -999.0, -20.0 },
        OneSidedCase { "LeftAtMinus85IsNeither", [] (int c, int i) { return c == 0 ? sineAtDb (i, -85.0) : 0.0f; }, false, -1, -85.0, -999.0 },
        OneSidedCase { "BothActive", [] (int c, int i) { return sineAtDb (i, c == 0 ? -20.0 : -30.0); }, false, -1, -20.0, -30.0 },
        OneSidedCase { "BothSilent", [] (int, int) { return 0.0f; }, false, -1, -999.0, -999.0 }),
    [] (const ::testing::TestParamInfo<OneSidedCase>& row) { return std::string (row.param.name); });

//==============================================================================
class StereoAnalysisFiles : public plexatest::TempFolderTest
{
protected:
    void SetUp() override
    {
        // The base class has to be called by hand, since this override replaces its SetUp.
        plexatest::TempFolderTest::SetUp();
        // Without registered formats the manager could not open any file.
        formats.registerBasicFormats();
    }

    juce::AudioFormatManager formats;
};
// clang-format on

TEST_F (StereoAnalysisFiles, NonStereoFilesGetNoVerdict)
{
    const auto mono = file ("mono.wav");
    ASSERT_TRUE (plexatest::writeAudioFile (mono, plexatest::makeBuffer (1, rate, [] (int, int i) { return noise (0, i, 0.4); }), rate, 16));

    const auto a = analyseStereo (formats, mono, 3.0, 0.99, -50.0, 12.0, false);
    EXPECT_FALSE (a.readFailed);
    EXPECT_FALSE (a.dualMono);
    // A mono file is no failure: it is not divided into chunks, but its duration is still
    // reported.
    EXPECT_EQ (a.totalChunks, 0);
    EXPECT_NEAR (a.durationSeconds, 1.0, 1e-12);

    const auto o = detectOneSidedStereo (formats, mono, 3.0);
    EXPECT_FALSE (o.readFailed);
    EXPECT_FALSE (o.oneSided);
    EXPECT_EQ (o.keptSide, -1);
    // The noise peaks near -8 dB, so -999 shows that no levels were taken from the mono file.
    EXPECT_NEAR (o.leftPeakDb, -999.0, 0.0);
}

TEST_F (StereoAnalysisFiles, UnreadableFilesFail)
{
    const auto good = file ("good.wav");
    ASSERT_TRUE (plexatest::writeAudioFile (good, plexatest::makeBuffer (2, 2 * rate, [] (int c, int i) { return noise (c, i, 0.4); }), rate, 24));
    auto bytes = plexatest::fileBytes (good);
    // The header still claims the full length while half of the bytes are gone.
    bytes.setSize (bytes.getSize() / 2);
    const auto truncated = file ("truncated.wav");
    ASSERT_TRUE (plexatest::writeBytes (truncated, bytes));

    // The first file is never created, so both a failed open and a failed read are covered.
    for (const auto& f : { file ("missing.wav"), truncated })
    {
        SCOPED_TRACE (f.getFileName());
        EXPECT_TRUE (analyseStereo (formats, f, 3.0, 0.99, -50.0, 12.0, false).readFailed);
        const auto o = detectOneSidedStereo (formats, f, 3.0);
        EXPECT_TRUE (o.readFailed);
        EXPECT_FALSE (o.oneSided);
        // A failed result carries no half-measured levels.
        EXPECT_NEAR (o.leftPeakDb, -999.0, 0.0);
    }
}

TEST_F (StereoAnalysisFiles, MeasurePeakHonoursChannelsWanted)
{
    // 7 s: the right channel's peak lies in the third 3-second block, beyond the left one's.
    const auto wav = file ("peaks.wav");
    ASSERT_TRUE (plexatest::writeAudioFile (wav, plexatest::makeBuffer (2, 7 * rate, [] (int c, int i) {
                                                // The left peak is negative, so the absolute value
                                                // has to be taken.
                                                if (c == 0)
                                                    return i == 100 ? -0.5f : 0.1f;
                                                // Frame 48017 lies in the third block, which starts
                                                // at frame 48000.
                                                return i == 6 * rate + 17 ? 0.75f : -0.2f;
                                            }),
                                            rate, 24));
    const auto mono = file ("mono.wav");
    // The peak sits on the very last frame, so a block that stops short of the end would miss it.
    ASSERT_TRUE (plexatest::writeAudioFile (mono, plexatest::makeBuffer (1, 5000, [] (int, int i) { return i == 4999 ? 0.25f : 0.0f; }), rate, 24));

    struct Row
    {
        const juce::File* f;
        int channelsWanted;
        double expected;
    };
    // Asking for 0 channels gives the left channel's peak, as asking for 1 does. Asking for 2 on a
    // mono file falls back to the single channel there is.
    for (const auto& row : { Row { &wav, 1, 0.5 }, Row { &wav, 0, 0.5 }, Row { &wav, 2, 0.75 }, Row { &mono, 2, 0.25 } })
    {
        SCOPED_TRACE (row.f->getFileName() + ", channels wanted " + juce::String (row.channelsWanted));
        auto reader = openAudioReader (formats, *row.f);
        ASSERT_NE (reader, nullptr);
        // A failed measurement turns into -1.0, which no row expects.
        EXPECT_NEAR (measurePeak (*reader, row.channelsWanted).value_or (-1.0), row.expected, 1e-6);
    }
}

/** Runs job on a worker thread; the job asks its own thread to stop where it wants to. */
void runOnWorker (const std::function<void()>& job)
{
    struct Worker final : juce::Thread
    {
        explicit Worker (const std::function<void()>& j) : juce::Thread ("analysis test"), work (j) {}
        void run() override { work(); }
        const std::function<void()>& work;
    };

    Worker worker (job);
    worker.startThread();
    // Waits for the job before returning, because it works on local variables of the calling test.
    EXPECT_TRUE (worker.waitForThreadToExit (10000));
}

void requestStopOfThisThread()
{
    // On a thread that is not a juce::Thread this is null and the request does nothing.
    if (auto* thread = juce::Thread::getCurrentThread())
        thread->signalThreadShouldExit();
}

TEST_F (StereoAnalysisFiles, StopRequestFailsEveryMeasurement)
{
    const auto wav = file ("in.wav");
    ASSERT_TRUE (plexatest::writeAudioFile (wav, plexatest::makeBuffer (2, 2 * rate, [] (int c, int i) { return noise (c, i, 0.4); }), rate, 24));

    StereoAnalysisResult analysis;
    OneSidedResult oneSided;
    double peak = 0.0;
    bool opened = false;
    runOnWorker ([&] {
        juce::AudioFormatManager own;
        own.registerBasicFormats();
        // The reader has to be opened before the stop request, since measurePeak needs one that
        // already works.
        auto reader = openAudioReader (own, wav);
        opened = reader != nullptr;
        requestStopOfThisThread();
        analysis = analyseStereo (own, wav, 3.0, 0.99, -50.0, 12.0, false);
        oneSided = detectOneSidedStereo (own, wav, 3.0);
        // NaN stands for "no value" and cannot be mistaken for a peak. The variable starts at 0.0,
        // so a job that never got here would fail the last check.
        if (reader != nullptr)
            peak = measurePeak (*reader, 2).value_or (std::numeric_limits<double>::quiet_NaN());
    });

    ASSERT_TRUE (opened);
    EXPECT_TRUE (analysis.readFailed);
    EXPECT_EQ (analysis.activeChunks, 0);
    EXPECT_FALSE (analysis.dualMono);
    EXPECT_TRUE (oneSided.readFailed);
    EXPECT_TRUE (std::isnan (peak)) << peak;
}

TEST (StereoAnalysis, BufferPeak)
{
    const auto stereo = plexatest::makeBuffer (2, 5, [] (int c, int i) { return c == 0 ? (i == 2 ? -0.5f : 0.1f) : (i == 4 ? -0.8f : 0.0f); });
    const auto mono = plexatest::makeBuffer (1, 3, [] (int, int i) { return i == 1 ? 0.3f : 0.0f; });

    // With false the right channel's 0.8 is left out; with true both channels count.
    EXPECT_NEAR (bufferPeak (stereo, false), 0.5, 1e-7);
    EXPECT_NEAR (bufferPeak (stereo, true), 0.8, 1e-7);
    EXPECT_NEAR (bufferPeak (mono, true), 0.3, 1e-7);
    // An empty buffer has the peak 0, whether it lacks channels or just samples.
    EXPECT_NEAR (bufferPeak (juce::AudioBuffer<float>(), true), 0.0, 0.0);
    EXPECT_NEAR (bufferPeak (juce::AudioBuffer<float> (2, 0), true), 0.0, 0.0);
}

TEST (StereoAnalysis, MedianOf)
{
    // No values give 0 instead of an error.
    EXPECT_NEAR (medianOf ({}), 0.0, 0.0);
    EXPECT_NEAR (medianOf ({ 7.0 }), 7.0, 0.0);
    EXPECT_NEAR (medianOf ({ 3.0, -1.0, 2.0 }), 2.0, 0.0);
    // An even count takes the mean of the two middle values: sorted 1, 2, 3, 4 gives 2.5. The
    // inputs come unsorted on purpose.
    EXPECT_NEAR (medianOf ({ 4.0, 1.0, 3.0, 2.0 }), 2.5, 0.0);
    EXPECT_NEAR (medianOf ({ 5.0, 5.0, -9.0, 1.0, 8.0, 5.0 }), 5.0, 0.0);
}

TEST (StereoAnalysis, ClassificationOrder)
{
    OneSidedResult oneSided;
    oneSided.oneSided = true;
    OneSidedResult notOneSided;
    StereoAnalysisResult both;
    // Both flags are set, so the first two checks show the order: one-sided wins over dual mono,
    // and dual mono over panned mono.
    both.dualMono = true;
    both.pannedMono = true;
    StereoAnalysisResult panned;
    panned.pannedMono = true;

    EXPECT_EQ (classifyStereo (oneSided, both), StereoDecision::OneSided);
    EXPECT_EQ (classifyStereo (notOneSided, both), StereoDecision::DualMono);
    EXPECT_EQ (classifyStereo (notOneSided, panned), StereoDecision::PannedMono);
    EXPECT_EQ (classifyStereo (notOneSided, StereoAnalysisResult()), StereoDecision::TrueStereo);
}
} // namespace

TEST (StereoAnalysis, ChunkLengthIsBoundedWhateverTheHeaderClaims)
{
    struct Case
    {
        double rate;
        double seconds;
        juce::int64 total;
        int expected;
    };
    // The length is rate times seconds, rounded, and held between one frame and the smaller of the
    // file length and maxAnalysisChunkFrames. A rate of 2147483647 Hz for 3 s would be about 6.4
    // thousand million frames, more than an int holds, so the bound must apply before the
    // conversion. Infinity ends at the upper bound and NaN at one frame.
    const Case cases[] {
        { 48000.0, 3.0, 1000000, 144000 },
        { 48000.0, 3.0, 1000, 1000 },  // never longer than the file
        { 48000.0, 0.00001, 1000, 1 }, // rounds to 0: one frame
        { 768000.0, 10.0, 1LL << 40, 7680000 },
        { 2147483647.0, 3.0, 1LL << 30, static_cast<int> (maxAnalysisChunkFrames) },
        { std::numeric_limits<double>::infinity(), 3.0, 1LL << 30, static_cast<int> (maxAnalysisChunkFrames) },
        { std::numeric_limits<double>::quiet_NaN(), 3.0, 1000, 1 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (analysisChunkFrames (c.rate, c.seconds, c.total), c.expected) << c.rate << " Hz, " << c.total << " frames";
}
