// TPDF dither: measured on the files a whole run writes.

#include "common/TestSupport.h"
#include "common/ToneFit.h"

#include "app/ProcessingSettings.h"
#include "engine/Dither.h"
#include "engine/MonoConversion.h"
#include "engine/ProcessingRun.h"
#include "preflight/ContentHash.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace plexatest;

namespace
{
constexpr double rate = 48000.0;
constexpr double step16 = 1.0 / 32768.0;

struct RunOutput
{
    juce::File base;
    juce::StringArray logLines;
    int errors = -1;
};

RunOutput runOver (const juce::File& target, const std::vector<juce::File>& files, int bitDepth, bool dither,
                   const std::function<void (ProcessingRequest&)>& adjust = {})
{
    ProcessingRequest request;
    request.targetFolder = target.getFullPathName();
    for (const auto& f : files)
        request.files.add (f.getFullPathName());
    request.targetBitDepth = bitDepth;
    request.ditherOn = dither;
    request.detectDupEmpty = false;
    request.detectClipped = false;
    if (adjust)
        adjust (request);

    RunOutput out;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    ProcessingRun::Callbacks callbacks;
    callbacks.onLogLine = [&out] (const juce::String& line) { out.logLines.add (line); };
    callbacks.onFinished = [&out] (const juce::File& base, const juce::File&, const RunEnding&) { out.base = base; };
    ProcessingRun run (request, formats, callbacks, nullptr);
    (void) run.run();
    out.errors = run.getCounters().errors;
    return out;
}

/** A written file's samples of channel 0 in steps of the given depth. */
std::vector<int> stepsOf (const juce::File& file, int bits)
{
    juce::AudioBuffer<float> buffer;
    double fileRate = 0.0;
    int fileBits = 0;
    if (! readAudioFile (file, buffer, fileRate, fileBits) || fileBits != bits)
        return {};
    std::vector<int> steps (static_cast<size_t> (buffer.getNumSamples()));
    const auto scale = std::ldexp (1.0, bits - 1);
    for (size_t i = 0; i < steps.size(); ++i)
        steps[i] = static_cast<int> (static_cast<double> (buffer.getSample (0, static_cast<int> (i))) * scale);
    return steps;
}

/** Plain rounding of a sample to a step of the depth, halves away from zero, clamped. */
int roundedSteps (float sample, int bits)
{
    const auto scale = std::ldexp (1.0, bits - 1);
    return static_cast<int> (std::clamp (std::round (static_cast<double> (sample) * scale), -scale, scale - 1.0));
}

/** The error of written steps against the source, in steps. */
double errorAt (const std::vector<int>& steps, const juce::AudioBuffer<float>& source, int i)
{
    return steps[static_cast<size_t> (i)] - static_cast<double> (source.getSample (0, i)) * 32768.0;
}

/** Averaged periodogram of x in blocks of n: the power of each bin 0 … n/2, as a per-sample
    variance (white noise of variance v gives v in every bin). */
std::vector<double> averagedSpectrum (const std::vector<double>& x, int n)
{
    std::vector<double> power (static_cast<size_t> (n / 2 + 1), 0.0);
    const auto blocks = static_cast<int> (x.size()) / n;
    for (int b = 0; b < blocks; ++b)
        for (int k = 0; k <= n / 2; ++k)
        {
            double re = 0.0, im = 0.0;
            for (int i = 0; i < n; ++i)
            {
                const auto phase = 2.0 * juce::MathConstants<double>::pi * k * i / n;
                re += x[static_cast<size_t> (b * n + i)] * std::cos (phase);
                im -= x[static_cast<size_t> (b * n + i)] * std::sin (phase);
            }
            power[static_cast<size_t> (k)] += (re * re + im * im) / n;
        }
    for (auto& p : power)
        p /= blocks;
    return power;
}

class Dither : public AudioFilesTest
{
protected:
    juce::File target() const { return file ("Target"); }

    /** A 32-bit float mono source in the target folder. */
    juce::File floatSource (const juce::String& name, const juce::AudioBuffer<float>& buffer) const
    {
        const auto f = target().getChildFile (name);
        f.getParentDirectory().createDirectory();
        EXPECT_TRUE (writeRawWav (f, buffer, static_cast<int> (rate), 32, true));
        return f;
    }
};

juce::AudioBuffer<float> tone (int frames, double frequency, double amplitude)
{
    return makeBuffer (1, frames, [=] (int, int i) { return sine (i, rate, frequency, amplitude); });
}
} // namespace

TEST_F (Dither, OffRoundsAsAlwaysAndAddsNoLogLine)
{
    // A float source with values everywhere between the steps, and halves, written at 16 bits.
    auto buffer = tone (9600, 997.0, 0.7);
    buffer.setSample (0, 0, static_cast<float> (2.5 * step16));
    buffer.setSample (0, 1, static_cast<float> (-2.5 * step16));
    const auto source = floatSource ("Tone.wav", buffer);

    const auto out = runOver (target(), { source }, 16, false);
    ASSERT_EQ (out.errors, 0);
    const auto steps = stepsOf (out.base.getChildFile ("Mono Files/Tone.wav"), 16);
    ASSERT_EQ (steps.size(), 9600u);
    for (int i = 0; i < 9600; ++i)
        ASSERT_EQ (steps[static_cast<size_t> (i)], roundedSteps (buffer.getSample (0, i), 16)) << "frame " << i;
    EXPECT_EQ (steps[0], 3);
    EXPECT_EQ (steps[1], -3);

    for (const auto& line : out.logLines)
        EXPECT_FALSE (line.startsWith ("Dither")) << line;
}

TEST_F (Dither, AToneAtMinus100dBFSSurvivesAt16Bits)
{
    // -100 dBFS is a third of a 16-bit step: rounding makes it digital silence, dither keeps it.
    const auto amplitude = std::pow (10.0, -100.0 / 20.0);
    const int frames = 4 * 48000;
    const auto source = floatSource ("Tail.wav", tone (frames, 1000.0, amplitude));

    const auto plain = runOver (target(), { source }, 16, false);
    const auto plainSteps = stepsOf (plain.base.getChildFile ("Mono Files/Tail.wav"), 16);
    ASSERT_EQ (plainSteps.size(), static_cast<size_t> (frames));
    EXPECT_TRUE (std::all_of (plainSteps.begin(), plainSteps.end(), [] (int s) { return s == 0; }));

    const auto dithered = runOver (target(), { source }, 16, true);
    ASSERT_EQ (dithered.errors, 0);
    EXPECT_TRUE (dithered.logLines.contains ("Dither: TPDF, where the bit depth is reduced"));
    juce::AudioBuffer<float> written;
    double writtenRate = 0.0;
    int writtenBits = 0;
    ASSERT_TRUE (readAudioFile (dithered.base.getChildFile ("Mono Files/Tail.wav"), written, writtenRate, writtenBits));
    ASSERT_EQ (writtenBits, 16);
    const auto fit = fitTone (written.getReadPointer (0), 0, frames, 1000.0 / rate);
    EXPECT_NEAR (20.0 * std::log10 (fit.amplitude), -100.0, 0.5);
    // What is left is the dither's own floor: an RMS of half a step.
    EXPECT_NEAR (fit.residualRms / step16, 0.5, 0.02);
}

TEST_F (Dither, ErrorIsWhiteAtTheTpdfLevel)
{
    // A -40 dBFS tone at 16 bits: plain rounding leaves an error made of the tone's harmonics;
    // dithered, the error is independent of it and flat, a quarter of a step squared per sample.
    const int frames = 4 * 48000;
    const auto buffer = makeBuffer (1, frames, [] (int, int i) { return sine (i % 48, rate, 1000.0, 0.01); }); // exactly periodic
    const auto source = floatSource ("Quiet.wav", buffer);

    const auto errorSpectrum = [&] (bool dither) {
        const auto out = runOver (target(), { source }, 16, dither);
        const auto steps = stepsOf (out.base.getChildFile ("Mono Files/Quiet.wav"), 16);
        EXPECT_EQ (steps.size(), static_cast<size_t> (frames));
        std::vector<double> error (steps.size());
        for (size_t i = 0; i < steps.size(); ++i)
            error[i] = errorAt (steps, buffer, static_cast<int> (i));
        return averagedSpectrum (error, 64);
    };

    const auto dithered = errorSpectrum (true);
    for (size_t k = 1; k < dithered.size(); ++k)
        EXPECT_NEAR (10.0 * std::log10 (dithered[k] / 0.25), 0.0, 0.5) << "bin " << k;

    // Plain rounding's error repeats with the tone (48 frames a cycle): it is the tone's distortion.
    const auto out = runOver (target(), { source }, 16, false);
    const auto steps = stepsOf (out.base.getChildFile ("Mono Files/Quiet.wav"), 16);
    ASSERT_EQ (steps.size(), static_cast<size_t> (frames));
    for (int i = 0; i + 48 < frames; ++i)
        ASSERT_NEAR (errorAt (steps, buffer, i), errorAt (steps, buffer, i + 48), 1e-9) << "frame " << i;
}

TEST_F (Dither, SameFileAndSettingsGiveTheSameBits)
{
    const auto buffer = makeBuffer (2, 48000, [] (int c, int i) { return sine (i, rate, c == 0 ? 440.0 : 660.0, 0.3); });
    const auto writeSource = [&] (const juce::File& f) {
        f.getParentDirectory().createDirectory();
        EXPECT_TRUE (writeRawWav (f, buffer, static_cast<int> (rate), 24, false));
        return f;
    };
    const auto source = writeSource (target().getChildFile ("Sub/Pad.wav"));
    const auto outputOf = [] (const RunOutput& out) { return fileBytes (out.base.getChildFile ("Stereo Files/Sub/Pad.wav")); };

    const auto first = outputOf (runOver (target(), { source }, 16, true));
    ASSERT_GT (first.getSize(), 0u);
    EXPECT_EQ (outputOf (runOver (target(), { source }, 16, true)), first);
    // However the frames are handed to the output.
    EXPECT_EQ (outputOf (runOver (target(), { source }, 16, true, [] (ProcessingRequest& r) { r.chunkSeconds = 0.07; })), first);
    // The same file at the same place in another folder.
    const auto elsewhere = file ("Copy");
    const auto copied = writeSource (elsewhere.getChildFile ("Sub/Pad.wav"));
    EXPECT_EQ (outputOf (runOver (elsewhere, { copied }, 16, true)), first);

    // Another name is another noise; both channels differ from plain rounding.
    const auto renamed = writeSource (target().getChildFile ("Sub/Pad2.wav"));
    const auto other = runOver (target(), { renamed }, 16, true);
    EXPECT_NE (fileBytes (other.base.getChildFile ("Stereo Files/Sub/Pad2.wav")), first);
    EXPECT_NE (outputOf (runOver (target(), { source }, 16, false)), first);
}

TEST_F (Dither, AJoinedPairIsDitheredWhereItsDepthIsReduced)
{
    const auto buffer = tone (4800, 440.0, 0.3);
    const auto left = target().getChildFile ("Kick L.wav");
    const auto right = target().getChildFile ("Kick R.wav");
    target().createDirectory();
    ASSERT_TRUE (writeRawWav (left, buffer, static_cast<int> (rate), 24, false));
    ASSERT_TRUE (writeRawWav (right, buffer, static_cast<int> (rate), 24, false));

    const auto joined = [&] (int bits, bool dither) {
        const auto out = runOver (target(), { left, right }, bits, dither, [] (ProcessingRequest& r) { r.joinLRMonoPairs = true; });
        EXPECT_EQ (out.errors, 0);
        return fileBytes (out.base.getChildFile ("Stereo Files/Kick_ST.wav"));
    };
    const auto dithered = joined (16, true);
    ASSERT_GT (dithered.getSize(), 0u);
    EXPECT_NE (dithered, joined (16, false));
    EXPECT_EQ (dithered, joined (16, true));
    EXPECT_EQ (joined (0, true), joined (0, false)); // kept at 24 bits
}

TEST_F (Dither, NeverForCopiesOrKeptDepths)
{
    struct Case
    {
        const char* name;
        int sourceBits;
        bool sourceFloat;
        int targetBits;
        bool normalise;
    };
    const Case cases[] = {
        { "copy", 24, false, 0, false },
        { "24-bit kept, normalised", 24, false, 0, true },
        { "16-bit raised to 24", 16, false, 24, false },
        { "float kept, normalised", 32, true, 32, true },
        { "24-bit at 24, normalised", 24, false, 24, true },
    };
    const auto buffer = tone (4800, 440.0, 0.4);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto folderName = juce::String (c.name).replaceCharacters (" ,", "__");
        const auto source = target().getChildFile (folderName + "/In.wav");
        source.getParentDirectory().createDirectory();
        ASSERT_TRUE (writeRawWav (source, buffer, static_cast<int> (rate), c.sourceBits, c.sourceFloat));

        const auto settings = [&c] (ProcessingRequest& r) { r.normaliseOn = c.normalise ? 1 : 0; };
        const auto on = runOver (target(), { source }, c.targetBits, true, settings);
        const auto off = runOver (target(), { source }, c.targetBits, false, settings);
        const auto relative = "Mono Files/" + folderName + "/In.wav";
        const auto bytes = fileBytes (on.base.getChildFile (relative));
        ASSERT_GT (bytes.getSize(), 0u);
        EXPECT_EQ (bytes, fileBytes (off.base.getChildFile (relative)));
        if (c.targetBits == 0 && ! c.normalise)
        {
            EXPECT_EQ (bytes, fileBytes (source));
        }
    }
}

TEST (DitherValues, AreTheSameOnEveryPlatform)
{
    // Pinned: the generator, the seed and the fixed-point rounding are integer arithmetic, so a
    // change here is a change of every dithered output.
    EXPECT_EQ (ditherSeedFor ("Drums/Kick.wav", {}), ditherSeedFor ("Drums\\Kick.wav", {}));
    EXPECT_NE (ditherSeedFor ("Drums/Kick.wav", {}), ditherSeedFor ("Drums/Kick2.wav", {}));

    const auto key = ditherChannelKey (ditherSeedFor ("Drums/Kick.wav", {}), 1);
    std::vector<float> in (4096);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = sine (static_cast<int> (i), rate, 1000.0, 0.001);
    in[10] = 1.5f;
    in[11] = -1.5f;
    in[12] = std::numeric_limits<float>::quiet_NaN();
    std::vector<int> out (in.size());
    toLeftJustifiedIntsDithered (in.data(), out.data(), static_cast<int> (in.size()), 16, key, 12345);
    EXPECT_EQ (out[10], 32767 << 16);
    EXPECT_EQ (out[11], std::numeric_limits<int>::min());
    EXPECT_LE (std::abs (out[12] >> 16), 1);

    // Handed over in two pieces, the same values.
    std::vector<int> pieces (in.size());
    toLeftJustifiedIntsDithered (in.data(), pieces.data(), 1000, 16, key, 12345);
    toLeftJustifiedIntsDithered (in.data() + 1000, pieces.data() + 1000, 3096, 16, key, 13345);
    EXPECT_EQ (pieces, out);

    EXPECT_EQ (contentHashText (fnv1a64Update (fnv1a64OffsetBasis, out.data(), out.size() * sizeof (int))),
               "eba6c7ce289bcfce");

    // The dither itself: triangular over (-1, 1) step with a mean of zero.
    double sum = 0.0, sumSquares = 0.0;
    const int n = 1 << 20;
    for (int i = 0; i < n; ++i)
    {
        const auto d = static_cast<double> (ditherValue (key, i)) / 4294967296.0;
        ASSERT_LT (std::abs (d), 1.0);
        sum += d;
        sumSquares += d * d;
    }
    EXPECT_NEAR (sum / n, 0.0, 0.002);
    EXPECT_NEAR (sumSquares / n, 1.0 / 6.0, 0.001);
}

TEST_F (Dither, TheResamplingGuardLeavesRoomForTheDither)
{
    // A 24-bit master with inter-sample overs (a quarter-rate tone sampled between its crests,
    // every sample at 0.995 of full scale, the waveform 3 dB above it), resampled to 48 kHz at
    // 16 bits. The guard lowers the level; with dither it leaves one step more, so that no
    // dithered sample is rounded onto full scale. Without dither the output is what it always was.
    const double amplitude = 0.995 * std::sqrt (2.0);
    // Faded in and out over 0.1 s, so that the crests, not the ringing of an abrupt start, set the peak.
    constexpr int frames = 3 * 44100, fade = 4410;
    const auto hot = makeBuffer (1, frames, [&] (int, int i) {
        const auto edge = std::min (1.0, std::min (i, frames - 1 - i) / static_cast<double> (fade));
        const auto envelope = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::pi * edge);
        return static_cast<float> (envelope * amplitude
                                   * std::sin (juce::MathConstants<double>::halfPi * i + juce::MathConstants<double>::pi / 4.0));
    });
    const auto source = target().getChildFile ("Hot.wav");
    target().createDirectory();
    ASSERT_TRUE (writeRawWav (source, hot, 44100, 24, false));

    struct Written
    {
        std::vector<int> steps;
        juce::String decision;
    };
    const auto resampled = [&] (bool dither) {
        const auto out = runOver (target(), { source }, 16, dither, [] (ProcessingRequest& r) {
            r.targetSampleRate = 48000;
            r.detectClipped = true;
        });
        EXPECT_EQ (out.errors, 0);
        Written written { stepsOf (out.base.getChildFile ("Mono Files/Hot.wav"), 16), {} };
        for (const auto& line : out.logLines)
            if (line.contains ("Hot.wav -> "))
                written.decision = line;
        return written;
    };
    const auto fullScale = [] (const std::vector<int>& steps) {
        return std::count_if (steps.begin(), steps.end(), [] (int s) { return s >= 32767 || s <= -32768; });
    };
    const auto peakOf = [] (const std::vector<int>& steps) {
        int peak = 0;
        for (const auto s : steps)
            peak = std::max (peak, std::abs (s));
        return peak;
    };

    const auto plain = resampled (false);
    ASSERT_EQ (plain.steps.size(), 3u * 48000u);
    EXPECT_EQ (fullScale (plain.steps), 0);
    EXPECT_EQ (peakOf (plain.steps), 32766);
    // The plain output's samples as they were before the dither had any say in the guard.
    std::uint64_t hash = 14695981039346656037ull;
    for (const auto s : plain.steps)
    {
        hash ^= static_cast<std::uint32_t> (s);
        hash *= 1099511628211ull;
    }
    EXPECT_EQ (hash, 0xc6eaec82686b396full) << std::hex << hash;
    EXPECT_TRUE (plain.decision.contains ("Mono -> Resampled/Rewritten, level lowered 2.9")) << plain.decision;

    const auto dithered = resampled (true);
    ASSERT_EQ (dithered.steps.size(), 3u * 48000u);
    EXPECT_EQ (fullScale (dithered.steps), 0);
    // One step lower than without dither, and the dither reaches the top it leaves.
    EXPECT_EQ (peakOf (dithered.steps), 32766);
    EXPECT_NE (dithered.steps, plain.steps);
    EXPECT_TRUE (dithered.decision.contains ("Mono -> Resampled/Rewritten, level lowered 2.9")) << dithered.decision;
}

TEST (DitherValues, NeverCarryTheGuardsLimitOntoFullScale)
{
    // The guard's scaled peak is at most its limit as a float. Dithered at that level, no sample of
    // a long stream reaches the top or bottom code; at the undithered limit, some reach the top.
    for (const int bits : { 16, 24 })
    {
        const auto top = std::ldexp (1.0, bits - 1) - 1.0;
        const auto extremes = [&] (double limit) {
            const std::vector<float> in (1 << 16, static_cast<float> (limit));
            std::vector<float> negated (in.size(), -static_cast<float> (limit));
            std::vector<int> out (in.size()), outNegated (in.size());
            const auto key = ditherChannelKey (0x1234abcdULL, bits);
            toLeftJustifiedIntsDithered (in.data(), out.data(), static_cast<int> (in.size()), bits, key, 0);
            toLeftJustifiedIntsDithered (negated.data(), outNegated.data(), static_cast<int> (in.size()), bits, key, 0);
            int count = 0;
            for (size_t i = 0; i < in.size(); ++i)
            {
                const auto step = [bits] (int v) { return static_cast<double> (v >> (32 - bits)); };
                count += step (out[i]) >= top ? 1 : 0;
                count += step (outNegated[i]) <= -top - 1.0 ? 1 : 0;
            }
            return count;
        };
        SCOPED_TRACE (bits);
        EXPECT_EQ (belowFullScale (bits, true), 1.0 - 3.0 * std::ldexp (1.0, 1 - bits));
        EXPECT_EQ (belowFullScale (bits, false), belowFullScale (bits));
        EXPECT_EQ (extremes (belowFullScale (bits, true)), 0);
        EXPECT_GT (extremes (belowFullScale (bits, false)), 1000);
    }
}
