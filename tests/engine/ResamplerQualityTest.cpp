#include "common/TestSupport.h"
#include "common/ToneFit.h"

#include "engine/Resampler.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

// The resampler's quality in both directions, measured with pure tones and printed as a table
// (the figures in the README come from here):
//
//     build/plexa_engine_tests --gtest_filter='ResamplerQuality.*'
//
// passband: the gain of tones from 20 Hz to 20 kHz (ripple = highest minus lowest gain);
// rejection: for downsampling, the level of tones between the output's Nyquist frequency and the
// input's that survives (aliases); for upsampling, the level of everything that is not the tone
// (images and interpolation error) for tones up to 10 kHz and up to 20 kHz;
// delay: the tone's phase at the output against the source's at the same instant, in input
// samples, at 1 kHz (the delay proper) and the largest such offset over the passband tones.
namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr int inputFrames = 44100;
constexpr double amplitude = 0.5;

struct Fit
{
    double gainDb = 0.0;
    double residualDb = 0.0; // what is not the tone, against the tone's RMS
    double delayInputSamples = 0.0;
};

/** A resampler under measure: the program's, or a peer's through files. */
using Resample = std::function<juce::AudioBuffer<float> (const juce::AudioBuffer<float>&, int, int)>;

const Resample ownResampler = [] (const juce::AudioBuffer<float>& in, int from, int to) { return resampleBuffer (in, from, to); };

/** A peer's command line (SOURCE, RESULT and RATE replaced) run on the tone as a 32-bit float WAV,
    its output read back; empty when it fails. */
Resample peerResampler (const juce::String& commandLine)
{
    return [commandLine] (const juce::AudioBuffer<float>& in, int from, int to) {
        const juce::TemporaryFile source (".wav"), result (".wav");
        juce::AudioBuffer<float> out;
        double rate = 0.0;
        int bits = 0;
        const auto command = commandLine.replace ("SOURCE", source.getFile().getFullPathName().quoted())
                                 .replace ("RESULT", result.getFile().getFullPathName().quoted())
                                 .replace ("RATE", juce::String (to))
                             + " >/dev/null 2>&1";
        if (! plexatest::writeAudioFile (source.getFile(), in, from, 32, true) || std::system (command.toRawUTF8()) != 0
            || ! plexatest::readAudioFile (result.getFile(), out, rate, bits))
            return juce::AudioBuffer<float>();
        return out;
    };
}

Resample resampler = ownResampler; // what the figures below measure

/** Resamples a tone and fits it at the output, away from both ends. */
Fit measure (int from, int to, double frequencyHz)
{
    const auto in = plexatest::makeBuffer (1, inputFrames, [=] (int, int i) { return plexatest::sine (i, from, frequencyHz, amplitude); });
    const auto out = resampler (in, from, to);
    const double f = frequencyHz / to;
    const auto tone = plexatest::fitTone (out.getReadPointer (0), 2000, out.getNumSamples() - 2000, f);

    Fit fit;
    fit.gainDb = 20.0 * std::log10 (tone.amplitude / amplitude);
    fit.residualDb = 20.0 * std::log10 (tone.residualRms / (amplitude / std::sqrt (2.0)) + 1e-300);
    fit.delayInputSamples = -tone.phase / (2.0 * pi * f) * from / to;
    return fit;
}

/** The output level of a tone the output cannot hold, against the tone's RMS. */
double survivingLevelDb (int from, int to, double frequencyHz)
{
    const auto in = plexatest::makeBuffer (1, inputFrames, [=] (int, int i) { return plexatest::sine (i, from, frequencyHz, amplitude); });
    const auto out = resampler (in, from, to);
    const auto rms = plexatest::rmsOf (out.getReadPointer (0), 2000, out.getNumSamples() - 2000);
    return 20.0 * std::log10 (rms / (amplitude / std::sqrt (2.0)) + 1e-300);
}

struct Figures
{
    double minGainDb = 1e9, maxGainDb = -1e9, worstDelay = 0.0, rejectionDb = -999.0, rejectionTo10kDb = -999.0;
    double delayAt1k = 0.0;
};

/** The top of the band a file at this rate is measured over: 20 kHz, or as much of a lower rate's
    band (20 kHz of 44.1 kHz's, 10 kHz at 22.05 kHz). */
double passbandTopFor (int from, int to)
{
    return std::min (20000.0, std::min (from, to) * 20000.0 / 44100.0);
}

Figures figuresFor (int from, int to)
{
    Figures fig;
    const double passbandTop = passbandTopFor (from, to);
    fig.delayAt1k = measure (from, to, std::min (1000.0, passbandTop / 4.0)).delayInputSamples;
    for (double f = 20.0; f <= passbandTop * 1.0001; f *= std::pow (2.0, 1.0 / 6.0))
    {
        const auto fit = measure (from, to, std::min (f, passbandTop));
        fig.minGainDb = std::min (fig.minGainDb, fit.gainDb);
        fig.maxGainDb = std::max (fig.maxGainDb, fit.gainDb);
        fig.worstDelay = std::max (fig.worstDelay, std::abs (fit.delayInputSamples));
        if (to > from)
        {
            fig.rejectionDb = std::max (fig.rejectionDb, fit.residualDb);
            if (f <= passbandTop / 2.0 * 1.0001)
                fig.rejectionTo10kDb = std::max (fig.rejectionTo10kDb, fit.residualDb);
        }
    }

    if (to < from)
        for (int k = 0; k <= 24; ++k)
        {
            const double f = 0.5 * to + (0.5 * from - 0.5 * to) * (0.001 + 0.998 * k / 24.0);
            fig.rejectionDb = std::max (fig.rejectionDb, survivingLevelDb (from, to, f));
        }

    return fig;
}
} // namespace

TEST (ResamplerQuality, BothDirectionsMeasureUpToTheirDesign)
{
    // The bounds are the design's targets. Both directions are the windowed sinc: flat, no delay.
    // Lowering the rate: ripple at most 0.0001 dB to 20 kHz, aliases at most -117 dB. Raising it:
    // images and interpolation error at most -100 dB for tones up to 20 kHz (up to 10 kHz from
    // 22.05 kHz, 3.6 kHz from 8 kHz), and to half that band.
    struct Row
    {
        int from, to;
        double maxRippleDb, maxRejectionDb, maxRejectionTo10kDb, maxPhaseOffset;
    };
    const Row rows[] = {
        { 48000, 44100, 0.0001, -117.0, -117.0, 0.0001 },
        { 96000, 48000, 0.0001, -117.0, -117.0, 0.0001 },
        { 96000, 44100, 0.0001, -117.0, -117.0, 0.0001 },
        { 44100, 48000, 0.0001, -100.0, -100.0, 0.0001 },
        { 44100, 22050, 0.0001, -117.0, -117.0, 0.0001 },
        { 48000, 96000, 0.0001, -100.0, -100.0, 0.0001 },
        { 22050, 48000, 0.0001, -100.0, -100.0, 0.0001 },
        { 8000, 44100, 0.0001, -100.0, -100.0, 0.0001 },
    };

    std::printf ("%-16s %16s %30s %12s %16s\n", "direction", "passband ripple", "rejection", "delay", "phase offset");
    for (const auto& row : rows)
    {
        const auto fig = figuresFor (row.from, row.to);
        const auto name = juce::String (row.from) + " -> " + juce::String (row.to);
        const auto rejection = row.to < row.from
                                   ? juce::String (fig.rejectionDb, 1) + " dB (aliases)"
                                   : juce::String (fig.rejectionTo10kDb, 1) + " / " + juce::String (fig.rejectionDb, 1) + " dB (to half / top)";
        std::printf ("%-16s %13.6f dB %30s %12.5f %16.5f\n", name.toRawUTF8(), fig.maxGainDb - fig.minGainDb,
                     rejection.toRawUTF8(), fig.delayAt1k, fig.worstDelay);

        SCOPED_TRACE (name);
        EXPECT_LT (fig.maxGainDb - fig.minGainDb, row.maxRippleDb);
        EXPECT_LT (fig.rejectionDb, row.maxRejectionDb);
        if (row.to > row.from)
        {
            EXPECT_LT (fig.rejectionTo10kDb, row.maxRejectionTo10kDb);
        }
        EXPECT_LT (std::abs (fig.delayAt1k), 0.001);
        EXPECT_LT (fig.worstDelay, row.maxPhaseOffset);
    }
}

// The same figures for SoX's "rate -v" (very high quality) and libsamplerate's best converter
// ("sndfile-resample -c 0"), through 32-bit float files, printed for the README's table beside the
// program's; not run by default (they need the two programs):
//
//     build/plexa_engine_tests --gtest_filter='ResamplerQuality.*' --gtest_also_run_disabled_tests
TEST (ResamplerQuality, DISABLED_PeersMeasuredTheSameWay)
{
    const struct
    {
        const char *name, *program, *commandLine;
    } peers[] = { { "sox rate -v", "sox", "sox -D SOURCE -e floating-point -b 32 RESULT rate -v RATE" },
                  { "libsamplerate", "sndfile-resample", "sndfile-resample -to RATE -c 0 SOURCE RESULT" } };

    for (const auto& peer : peers)
    {
        if (std::system ((juce::String ("command -v ") + peer.program + " >/dev/null 2>&1").toRawUTF8()) != 0)
        {
            std::printf ("%s: not installed\n", peer.program);
            continue;
        }

        resampler = peerResampler (peer.commandLine);
        std::printf ("%-16s %16s %30s %12s %16s\n", peer.name, "passband ripple", "rejection", "delay", "phase offset");
        for (const auto& [from, to] : { std::pair { 48000, 44100 }, { 96000, 48000 }, { 44100, 48000 }, { 48000, 96000 }, { 22050, 48000 }, { 8000, 44100 } })
        {
            const auto fig = figuresFor (from, to);
            const auto name = juce::String (from) + " -> " + juce::String (to);
            const auto rejection = to < from ? juce::String (fig.rejectionDb, 1) + " dB (aliases)"
                                             : juce::String (fig.rejectionTo10kDb, 1) + " / " + juce::String (fig.rejectionDb, 1) + " dB (to half / top)";
            std::printf ("%-16s %13.6f dB %30s %12.5f %16.5f\n", name.toRawUTF8(), fig.maxGainDb - fig.minGainDb, rejection.toRawUTF8(),
                         fig.delayAt1k, fig.worstDelay);
        }
    }
    resampler = ownResampler;
}
