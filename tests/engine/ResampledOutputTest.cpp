// Resampled outputs as the program writes them: the upsampler's response measured on the files it
// writes, and the guard that keeps a resampled integer file off full scale.
#include "common/TestSupport.h"
#include "common/ToneFit.h"

#include "app/ProcessingSettings.h"
#include "engine/MonoConversion.h"
#include "engine/OutputWriting.h"
#include "engine/ProcessingRun.h"

#include <cmath>

using namespace plexatest;

namespace
{
constexpr double pi = 3.14159265358979323846;

class ResampledOutputTest : public TempFolderTest
{
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        formats.registerBasicFormats();
    }

    juce::AudioFormatManager formats;
};

/** Samples of a 16-bit file at either end of its range. */
int fullScaleSamples (const juce::AudioBuffer<float>& buffer)
{
    int count = 0;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const auto step = std::lround (static_cast<double> (buffer.getSample (c, i)) * 32768.0);
            count += step >= 32767 || step <= -32768 ? 1 : 0;
        }
    return count;
}
} // namespace

TEST_F (ResampledOutputTest, RaisedRatesKeepTonesUpToTheTopOfTheBand)
{
    // Tones at the top of each source's band (20 kHz, or 0.9 of a lower source's Nyquist
    // frequency) and at half of it, written by the conversion as 32-bit float and read back:
    // within 0.05 dB, images and interpolation error 100 dB down, no delay.
    struct Row
    {
        int from, to;
        double top;
    };
    for (const auto& row : { Row { 44100, 48000, 20000.0 }, Row { 48000, 96000, 20000.0 }, Row { 22050, 48000, 10000.0 },
                             Row { 8000, 44100, 3600.0 } })
        for (const double frequency : { row.top, row.top / 2.0 })
        {
            const auto name = juce::String (row.from) + "-" + juce::String (row.to) + "-" + juce::String (juce::roundToInt (frequency));
            SCOPED_TRACE (name.toStdString());
            const auto source = file (name + ".wav"), output = file ("out-" + name + ".wav");
            ASSERT_TRUE (writeAudioFile (source, makeBuffer (1, row.from, [&] (int, int i) { return sine (i, row.from, frequency, 0.5); }),
                                         row.from, 24));
            ASSERT_EQ (convertInMemory (formats, source, output, InMemoryShape::AsRead, 0,
                                        ConversionOptions {}.withSampleRate (row.to).withBitDepth (32)),
                       InMemoryOutcome::Written);

            juce::AudioBuffer<float> written;
            double writtenRate = 0.0;
            int bits = 0;
            ASSERT_TRUE (readAudioFile (output, written, writtenRate, bits));
            ASSERT_EQ (juce::roundToInt (writtenRate), row.to);
            ASSERT_EQ (written.getNumSamples(), row.to);

            const double cycles = frequency / row.to;
            const auto fit = fitTone (written.getReadPointer (0), 2000, written.getNumSamples() - 2000, cycles);
            EXPECT_NEAR (20.0 * std::log10 (fit.amplitude / 0.5), 0.0, 0.05);
            EXPECT_LT (20.0 * std::log10 (fit.residualRms / (0.5 / std::sqrt (2.0))), -100.0);
            EXPECT_NEAR (-fit.phase / (2.0 * pi * cycles) * row.from / row.to, 0.0, 0.001) << "delay in input samples";
        }
}

TEST_F (ResampledOutputTest, NearFullScaleSourceWithInterSampleOversGainsNoFullScaleSamples)
{
    // A quarter-rate tone sampled half way between its crests: every sample at 0.995 of full scale,
    // the waveform between them 3 dB above it, as a limited master or a hot drum hit has. Resampled
    // to 16 bits, the guard lowers the level so that nothing reaches full scale, and the log block
    // says by how much; a file without overs is left at its level.
    const auto hot = file ("Hot.wav"), quiet = file ("Quiet.wav");
    const double amplitude = 0.995 * std::sqrt (2.0);
    ASSERT_TRUE (writeAudioFile (hot, makeBuffer (1, 44100, [&] (int, int i) { return static_cast<float> (amplitude * std::sin (pi / 2.0 * i + pi / 4.0)); }),
                                 44100, 16));
    ASSERT_TRUE (writeAudioFile (quiet, makeBuffer (1, 44100, [] (int, int i) { return sine (i, 44100, 1000.0, 0.5); }), 44100, 16));
    juce::AudioBuffer<float> source;
    double sourceRate = 0.0;
    int sourceBits = 0;
    ASSERT_TRUE (readAudioFile (hot, source, sourceRate, sourceBits));
    ASSERT_EQ (fullScaleSamples (source), 0);

    ProcessingRequest request;
    request.targetFolder = folder.getFullPathName();
    request.files.add (hot.getFullPathName());
    request.files.add (quiet.getFullPathName());
    request.preserveOriginalFormat = 1;
    request.targetBitDepth = 16;
    request.targetSampleRate = 48000;
    request.detectDupEmpty = false;
    request.detectClipped = true;

    juce::StringArray lines;
    ProcessingRun::Callbacks callbacks;
    callbacks.onLogLine = [&lines] (const juce::String& line) { lines.add (line); };
    ProcessingRun run (request, formats, callbacks, nullptr);
    ASSERT_EQ (run.run(), ProcessingRun::Outcome::Finished);

    const auto outputs = folder.findChildFiles (juce::File::findFiles, true, "*.wav");
    juce::File hotOutput, quietOutput;
    for (const auto& f : outputs)
        if (f.getParentDirectory() != folder)
            (f.getFileName().startsWith ("Hot") ? hotOutput : quietOutput) = f;
    ASSERT_TRUE (hotOutput.existsAsFile() && quietOutput.existsAsFile());

    juce::AudioBuffer<float> written;
    double writtenRate = 0.0;
    int writtenBits = 0;
    ASSERT_TRUE (readAudioFile (hotOutput, written, writtenRate, writtenBits));
    EXPECT_EQ (fullScaleSamples (written), 0);
    // Lowered by the overs' 3 dB, not more than a step further.
    EXPECT_GT (written.getMagnitude (0, 0, written.getNumSamples()), 0.9995f);

    const auto guardLines = lines.joinIntoString ("\n");
    // The overs and the clip gain: about 3 dB.
    EXPECT_TRUE (guardLines.contains ("Hot.wav -> Mono -> Resampled/Rewritten, level lowered 3.0")) << guardLines;
    EXPECT_TRUE (guardLines.contains ("Quiet.wav -> Mono -> Resampled/Rewritten\n")) << guardLines;

    ASSERT_TRUE (readAudioFile (quietOutput, written, writtenRate, writtenBits));
    EXPECT_NEAR (written.getMagnitude (0, 0, written.getNumSamples()), 0.5f, 0.001f);
}

TEST (ResampledGains, TheGuardKeepsThePeakOneStepBelowFullScale)
{
    // 16 and 24 bits: the scaled peak lands at or just under two steps below the top; float and
    // normalised outputs are never guarded.
    for (const int bits : { 16, 24 })
    {
        const auto limit = belowFullScale (bits);
        EXPECT_EQ (limit, 1.0 - std::ldexp (1.0, 2 - bits));
        for (const double peak : { 1.02, 1.4, 3.0 })
        {
            const auto gains = outputGainsFor (peak, ConversionOptions {}.withClipFix (true), limit);
            float scaled = static_cast<float> (peak) * static_cast<float> (*gains.clip);
            if (gains.guard < 1.0)
                scaled *= static_cast<float> (gains.guard);
            EXPECT_LE (scaled, static_cast<float> (limit)) << bits << " bits, peak " << peak;
            EXPECT_GT (scaled, static_cast<float> (limit) * 0.99999f) << bits << " bits, peak " << peak;
        }
    }
    EXPECT_EQ (belowFullScale (32), 0.0);
    EXPECT_EQ (outputGainsFor (2.0, ConversionOptions {}, belowFullScale (32)).guard, 1.0);
    EXPECT_EQ (outputGainsFor (2.0, ConversionOptions {}.withNormalisation (true, 0.0), belowFullScale (16)).guard, 1.0);
    EXPECT_EQ (outputGainsFor (0.5, ConversionOptions {}, belowFullScale (16)).guard, 1.0);
    EXPECT_EQ (guardText (0.0), "");
    EXPECT_EQ (guardText (-2.9833), ", level lowered 2.98 dB to stay below full scale");
    EXPECT_EQ (guardText (-0.001), ", level lowered less than 0.01 dB to stay below full scale");
}

TEST_F (ResampledOutputTest, JoinedPairWithOversIsGuardedAndPaddedBlockByBlock)
{
    // A hot left file and a shorter quiet right one, joined at a raised rate in 16 bits: the
    // output has no full-scale samples, says how much was taken off, and the right side is padded
    // with silence after its own end; the same pair at its own rate is not guarded.
    const auto left = file ("Take L.wav"), right = file ("Take R.wav");
    const double amplitude = 0.995 * std::sqrt (2.0);
    ASSERT_TRUE (writeAudioFile (left, makeBuffer (1, 96000, [&] (int, int i) { return static_cast<float> (amplitude * std::sin (pi / 2.0 * i + pi / 4.0)); }),
                                 44100, 16));
    ASSERT_TRUE (writeAudioFile (right, makeBuffer (1, 50000, [] (int, int i) { return sine (i, 44100, 500.0, 0.25); }), 44100, 16));

    double guardDb = 0.0;
    const auto joined = file ("out/Take_ST.wav");
    ASSERT_TRUE (file ("out").createDirectory().wasOk());
    ASSERT_TRUE (joinPairToStereo (formats, { left, right, 96000, 44100 }, joined, ConversionOptions {}.withSampleRate (48000).withBitDepth (16), false,
                                   &guardDb));
    EXPECT_LT (guardDb, -2.9);
    EXPECT_GT (guardDb, -3.6); // the overs, and the ringing where the tone stops at the end

    juce::AudioBuffer<float> written;
    double rate = 0.0;
    int bits = 0;
    ASSERT_TRUE (readAudioFile (joined, written, rate, bits));
    ASSERT_EQ (written.getNumChannels(), 2);
    EXPECT_EQ (written.getNumSamples(), 104490); // round (96000 * 48000 / 44100)
    EXPECT_EQ (fullScaleSamples (written), 0);
    // The right side: the tone at its level, then silence well after its own end.
    EXPECT_NEAR (written.getMagnitude (1, 1000, 40000), 0.25f * std::pow (10.0f, static_cast<float> (guardDb) / 20.0f), 0.002f);
    EXPECT_EQ (written.getMagnitude (1, 56000, written.getNumSamples() - 56000), 0.0f);

    guardDb = 1.0;
    ASSERT_TRUE (joinPairToStereo (formats, { left, right, 96000, 44100 }, file ("out/Kept_ST.wav"), ConversionOptions {}.withBitDepth (16), false,
                                   &guardDb));
    EXPECT_EQ (guardDb, 0.0);
}
