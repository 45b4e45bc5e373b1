#include "common/TestSupport.h"

#include "engine/MonoConversion.h"
#include "engine/OutputWriting.h"
#include "preflight/LRPairs.h"

#include <cmath>
#include <functional>

using namespace plexatest;

// Every decision that normalises, at every rate path and output depth: the written peak is the
// target within one step of the output format and never above full scale. The source is a tone
// at a quarter of its rate, sampled 45 degrees off its crests, so its true peak lies 3 dB above
// every sample: resampling moves samples onto the crests, and only a gain taken from the
// samples actually written lands them on the target.
namespace
{
enum class Decision
{
    MonoSource,
    DualMono,
    OneSided,
    Panned,
    TrueStereo,
    JoinedPair
};

const char* nameOf (Decision d)
{
    switch (d)
    {
        case Decision::MonoSource: return "mono source";
        case Decision::DualMono: return "dual mono";
        case Decision::OneSided: return "one-sided";
        case Decision::Panned: return "panned";
        case Decision::TrueStereo: return "true stereo";
        case Decision::JoinedPair: return "joined pair";
    }
    return "";
}

constexpr double pi = 3.14159265358979323846;
constexpr int frames = 4800;

/** The quarter-rate tone, -9 dBFS at its true peak, every sample at -12 dBFS. */
float offCrestTone (int i, double scale = 1.0)
{
    return static_cast<float> (scale * std::pow (10.0, -9.0 / 20.0) * std::sin (pi / 2.0 * i + pi / 4.0));
}

/** Broadband noise with a fixed seed, for the second channel of a true-stereo file. */
float noise (int i)
{
    auto x = static_cast<juce::uint32> (i) * 2654435761u + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return (static_cast<float> (x & 0xffffff) / 16777216.0f - 0.5f) * 0.5f;
}

struct RatePath
{
    int from, to; // to == from: the rate is kept
    const char* name;
};

class NormaliseTable : public TempFolderTest
{
protected:
    juce::AudioFormatManager formatManager;

    void SetUp() override
    {
        TempFolderTest::SetUp();
        formatManager.registerBasicFormats();
        ASSERT_TRUE (file ("src").createDirectory().wasOk());
    }

    /** Writes the source(s) of the decision, converts them the way the run does, and returns the
        output file (empty on failure). */
    juce::File convert (Decision decision, const RatePath& rate, int bits, double targetDb, int index)
    {
        const auto tag = juce::String (index);
        const auto dest = file ("out/" + tag + ".wav");
        const bool resample = rate.to != rate.from;

        // The right channel: louder for dual mono (its peak must not set the gain of a file that
        // drops it), silent for one-sided, half for panned, noise for true stereo.
        const auto right = [decision] (int i) -> float {
            switch (decision)
            {
                case Decision::MonoSource: return 0.0f;
                case Decision::DualMono: return offCrestTone (i, 1.4);
                case Decision::OneSided: return 0.0f;
                case Decision::Panned: return offCrestTone (i, 0.5);
                case Decision::TrueStereo: return noise (i) * 0.3f;
                case Decision::JoinedPair: return offCrestTone (i, 0.7);
            }
            return 0.0f;
        };

        if (decision == Decision::JoinedPair)
        {
            LRPair pair;
            pair.left = file ("src/" + tag + " L.wav");
            pair.right = file ("src/" + tag + " R.wav");
            pair.baseName = tag;
            pair.sampleRate = rate.from;
            pair.bitsPerSample = 32;
            pair.lengthInSamples = frames;
            if (! writeAudioFile (pair.left, makeBuffer (1, frames, [] (int, int i) { return offCrestTone (i); }), rate.from, 32, true)
                || ! writeAudioFile (pair.right, makeBuffer (1, frames, [&] (int, int i) { return right (i); }), rate.from, 32, true))
                return {};
            return joinPairToStereo (formatManager, { pair.left, pair.right, pair.lengthInSamples, pair.sampleRate }, dest, ConversionOptions {}.withSampleRate (resample ? rate.to : 0).withBitDepth (bits).withNormalisation (true, targetDb), false) ? dest : juce::File();
        }

        const auto source = file ("src/" + tag + ".wav");
        const auto buffer = makeBuffer (decision == Decision::MonoSource ? 1 : 2, frames, [&] (int c, int i) { return c == 0 ? offCrestTone (i) : right (i); });
        if (! writeAudioFile (source, buffer, rate.from, 32, true))
            return {};

        if (resample)
        {
            const auto shape = decision == Decision::DualMono   ? InMemoryShape::DualMonoLeft
                               : decision == Decision::OneSided ? InMemoryShape::KeptChannel
                               : decision == Decision::Panned   ? InMemoryShape::Average
                                                                : InMemoryShape::AsRead;
            return convertInMemory (formatManager, source, dest, shape, 0, ConversionOptions {}.withSampleRate (rate.to).withBitDepth (bits).withNormalisation (true, targetDb))
                           == InMemoryOutcome::Written
                       ? dest
                       : juce::File();
        }

        bool ok = false;
        switch (decision)
        {
            case Decision::MonoSource:
                ok = rewriteStreaming (formatManager, source, dest, StreamedChannels::All, ConversionOptions {}.withChunkSeconds (0.05).withBitDepth (bits).withNormalisation (true, targetDb));
                break;
            case Decision::DualMono:
                ok = rewriteStreaming (formatManager, source, dest, StreamedChannels::LeftOnly, ConversionOptions {}.withChunkSeconds (0.05).withBitDepth (bits).withNormalisation (true, targetDb));
                break;
            case Decision::OneSided:
                ok = convertToMonoStreaming (formatManager, source, dest, MonoSource::Left, ConversionOptions {}.withChunkSeconds (0.05).withBitDepth (bits).withNormalisation (true, targetDb));
                break;
            case Decision::Panned:
                ok = convertToMonoStreaming (formatManager, source, dest, MonoSource::Average, ConversionOptions {}.withChunkSeconds (0.05).withBitDepth (bits).withNormalisation (true, targetDb));
                break;
            case Decision::TrueStereo:
                ok = rewriteStreaming (formatManager, source, dest, StreamedChannels::All, ConversionOptions {}.withChunkSeconds (0.05).withBitDepth (bits).withNormalisation (true, targetDb));
                break;
            case Decision::JoinedPair:
                break;
        }
        return ok ? dest : juce::File();
    }
};
} // namespace

TEST_F (NormaliseTable, WrittenPeakIsTheTargetWithinOneStepAndNeverClips)
{
    const RatePath rates[] = { { 48000, 48000, "rate kept" }, { 48000, 44100, "48000 -> 44100" }, { 44100, 48000, "44100 -> 48000" } };
    const Decision decisions[] = { Decision::MonoSource, Decision::DualMono, Decision::OneSided, Decision::Panned, Decision::TrueStereo, Decision::JoinedPair };

    int index = 0;
    for (const double targetDb : { -0.1, 0.0, -6.0 })
        for (const auto decision : decisions)
            for (const auto& rate : rates)
                for (const int bits : { 16, 24, 32 })
                {
                    if (! std::equal_to<double>() (targetDb, -0.1) && bits == 24)
                        continue; // the other targets at the coarsest and the float format

                    SCOPED_TRACE (juce::String (nameOf (decision)) + ", " + rate.name + ", " + juce::String (bits)
                                  + " bits, target " + juce::String (targetDb, 1) + " dB");
                    const auto out = convert (decision, rate, bits, targetDb, index++);
                    ASSERT_TRUE (out.existsAsFile());

                    juce::AudioBuffer<float> written;
                    double writtenRate = 0.0;
                    int writtenBits = 0;
                    ASSERT_TRUE (readAudioFile (out, written, writtenRate, writtenBits));
                    EXPECT_EQ (juce::roundToInt (writtenRate), rate.to);
                    EXPECT_EQ (writtenBits, bits);
                    EXPECT_EQ (written.getNumChannels(), decision == Decision::TrueStereo || decision == Decision::JoinedPair ? 2 : 1);

                    double peak = 0.0;
                    for (int c = 0; c < written.getNumChannels(); ++c)
                        peak = std::max (peak, static_cast<double> (written.getMagnitude (c, 0, written.getNumSamples())));

                    const double target = std::pow (10.0, targetDb / 20.0);
                    const double step = bits == 32 ? target * 1e-6 : std::ldexp (1.0, 1 - bits);
                    EXPECT_NEAR (peak, target, step);
                    EXPECT_LE (peak, 1.0);

                    // Nothing sits at full scale unless the target is full scale.
                    if (targetDb < 0.0)
                    {
                        int atFullScale = 0;
                        for (int c = 0; c < written.getNumChannels(); ++c)
                            for (int i = 0; i < written.getNumSamples(); ++i)
                                atFullScale += std::abs (written.getSample (c, i)) >= 0.99999f ? 1 : 0;
                        EXPECT_EQ (atFullScale, 0);
                    }
                }
}

TEST (NormalisationGain, ScaledPeakNeverRoundsAboveTheTarget)
{
    // Peaks whose float product with the exact gain rounds up; the gain steps down instead.
    for (const double targetDb : { 0.0, -0.1, -3.0, -24.0 })
        for (int k = 1; k < 2000; ++k)
        {
            const auto peak = static_cast<double> (static_cast<float> (k * 0.000497));
            const auto gain = static_cast<float> (normalisationGain (peak, targetDb));
            const auto scaled = static_cast<float> (peak) * gain;
            const double target = std::pow (10.0, targetDb / 20.0);
            ASSERT_LE (static_cast<double> (scaled), target) << "peak " << peak << ", target " << targetDb;
            ASSERT_NEAR (static_cast<double> (scaled), target, target * 1e-6);
        }

    EXPECT_EQ (normalisationGain (0.0, -3.0, 0.5), 0.5); // silence: only the other gain
    EXPECT_NEAR (normalisationGain (0.5, 0.0, clipGain) * 0.5, clipGain, 1e-6);
}
