#include "common/TestSupport.h"
#include "common/ToneFit.h"

#include "engine/JobThreads.h"
#include "engine/Resampler.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

namespace
{
constexpr double pi = 3.14159265358979323846;

juce::AudioBuffer<float> constantBuffer (int numChannels, int numFrames, float value)
{
    return plexatest::makeBuffer (numChannels, numFrames, [value] (int, int) { return value; });
}

juce::AudioBuffer<float> sineBuffer (int numFrames, int sampleRate, double frequencyHz, double amplitude)
{
    return plexatest::makeBuffer (1, numFrames, [=] (int, int i) { return plexatest::sine (i, sampleRate, frequencyHz, amplitude); });
}

using plexatest::fitTone;
using plexatest::rmsOf;

double dB (double x) { return 20.0 * std::log10 (x); }

/** Runs job on a worker thread; with stopFirst the worker has already been asked to stop when the
    job begins, otherwise the request arrives after stopAfterMs. Returns the milliseconds between
    the request and the job's end. */
double runOnWorker (const std::function<void()>& job, bool stopFirst, int stopAfterMs = 0,
                    const std::atomic<bool>* begun = nullptr)
{
    struct Worker final : juce::Thread
    {
        Worker (const std::function<void()>& j, bool s) : juce::Thread ("resampler test"), work (j), stopFirst (s) {}
        void run() override
        {
            if (stopFirst)
                signalThreadShouldExit();
            work();
        }
        const std::function<void()>& work;
        bool stopFirst;
    };

    Worker worker (job, stopFirst);
    worker.startThread();
    if (! stopFirst)
    {
        // The wait for the stop counts from when the job has begun, not from the thread's start.
        while (begun != nullptr && ! begun->load())
            std::this_thread::yield();
        std::this_thread::sleep_for (std::chrono::milliseconds (stopAfterMs));
    }

    const auto signalled = std::chrono::steady_clock::now();
    worker.signalThreadShouldExit();
    EXPECT_TRUE (worker.waitForThreadToExit (20000));
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - signalled).count();
}

bool isEmpty (const juce::AudioBuffer<float>& b) { return b.getNumChannels() == 0 && b.getNumSamples() == 0; }
} // namespace

TEST (Resampler, GcdByEuclid)
{
    EXPECT_EQ (gcd (96000, 48000), 48000);
    EXPECT_EQ (gcd (48000, 44100), 300);
    EXPECT_EQ (gcd (44100, 48000), 300);
    EXPECT_EQ (gcd (44101, 44100), 1);
    EXPECT_EQ (gcd (7, 0), 7);
    EXPECT_EQ (gcd (0, 0), 0);
    EXPECT_EQ (gcd (-12, 18), 6);
}

TEST (Resampler, OutputLengthIsRoundedRatioTimesInput)
{
    struct Row
    {
        int from, to, frames, expected;
    };
    const Row rows[] = {
        { 96000, 48000, 3, 2 }, // 1.5 rounds away from zero
        { 96000, 48000, 1, 1 }, // 0.5 -> 1
        { 96000, 48000, 9601, 4801 },
        { 48000, 44100, 48000, 44100 },
        { 48000, 44100, 1, 1 },
        { 48000, 8000, 7, 1 },        // 1.17 -> 1
        { 48000, 8000, 9, 2 },        // 1.5 -> 2
        { 192000, 44100, 1000, 230 }, // 229.69
        { 44101, 44100, 300, 300 },   // phases too many to cache
        { 44100, 48000, 441, 480 },
        { 44100, 48000, 1000, 1088 }, // 1088.44
        { 8000, 48000, 5, 30 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.from) + " -> " + juce::String (row.to) + ", " + juce::String (row.frames) + " frames");
        const auto out = resampleBuffer (constantBuffer (2, row.frames, 0.25f), row.from, row.to);
        EXPECT_EQ (out.getNumChannels(), 2);
        EXPECT_EQ (out.getNumSamples(), row.expected);
    }
}

TEST (Resampler, EqualOrNonPositiveRatesReturnACopy)
{
    const auto input = plexatest::makeBuffer (2, 1000, [] (int c, int i) { return static_cast<float> ((i * 7 + c * 3) % 19) / 19.0f - 0.5f; });

    for (const auto& rates : { std::pair<int, int> { 48000, 48000 }, { 0, 48000 }, { 48000, -1 } })
    {
        SCOPED_TRACE (juce::String (rates.first) + " -> " + juce::String (rates.second));
        const auto out = resampleBuffer (input, rates.first, rates.second);
        ASSERT_EQ (out.getNumChannels(), 2);
        ASSERT_EQ (out.getNumSamples(), 1000);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 1000; ++i)
                ASSERT_EQ (out.getSample (c, i), input.getSample (c, i));
    }
}

TEST (Resampler, ImpossibleRequestsGiveAnEmptyBuffer)
{
    EXPECT_TRUE (isEmpty (resampleBuffer (juce::AudioBuffer<float> (2, 0), 48000, 44100)));
    EXPECT_TRUE (isEmpty (resampleBuffer (juce::AudioBuffer<float> (0, 100), 48000, 44100)));
    // A filter longer than any tap count can be: h = 192 * 2^31 / 1.
    EXPECT_TRUE (isEmpty (resampleBuffer (constantBuffer (1, 4, 0.1f), 2147483647, 1)));
    // Output beyond the frame limit.
    EXPECT_TRUE (isEmpty (resampleBuffer (constantBuffer (1, 4, 0.1f), 1, 1073741824)));
    // Within the frame limit but far beyond any memory budget (2e9 output frames of 4 bytes).
    EXPECT_TRUE (isEmpty (resampleBuffer (constantBuffer (1, 1000, 0.1f), 1, 2000000)));
}

TEST (Resampler, DownsampledDcStaysDcUpToTheEdges)
{
    // Every tap set sums to 1 in double precision, so a constant comes out as the same float;
    // without the normalisation the sums are off by about 1e-7 and some frames miss by an ulp.
    struct Row
    {
        int from, to, frames;
    };
    const Row rows[] = {
        { 48000, 44100, 5000 },
        { 96000, 48000, 5000 },
        { 96000, 44100, 5000 },
        { 44101, 44100, 600 },   // tap set recomputed for every output frame
        { 192000, 8000, 20000 }, // 9218 taps: the inner product runs in pieces
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.from) + " -> " + juce::String (row.to));
        const auto out = resampleBuffer (constantBuffer (2, row.frames, -0.37f), row.from, row.to);
        ASSERT_EQ (out.getNumChannels(), 2);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < out.getNumSamples(); ++i)
                ASSERT_EQ (out.getSample (c, i), -0.37f) << "frame " << i;
    }
}

TEST (Resampler, OneFrameDownsampledIsThatFrame)
{
    juce::AudioBuffer<float> input (2, 1);
    input.setSample (0, 0, 0.3f);
    input.setSample (1, 0, -0.6f);

    for (const auto& rates : { std::pair<int, int> { 96000, 48000 }, { 48000, 44100 }, { 192000, 8000 } })
    {
        SCOPED_TRACE (juce::String (rates.first) + " -> " + juce::String (rates.second));
        const auto out = resampleBuffer (input, rates.first, rates.second);
        ASSERT_EQ (out.getNumSamples(), 1);
        EXPECT_NEAR (out.getSample (0, 0), 0.3f, 1e-7f);
        EXPECT_NEAR (out.getSample (1, 0), -0.6f, 1e-7f);
    }
}

// Lowering the rate, the filter is a Kaiser-windowed sinc flat up to 20 kHz (0.4167 of a 48 kHz
// output, 0.4536 of 44.1 kHz), cut off half way between there and the output's Nyquist frequency,
// where the gain is one half (-6.02 dB), and at least 117 dB down from that Nyquist frequency on.
// A wrong window, cut-off, length or normalisation breaks at least one of these bounds. Measured:
// gain error below 1e-5 dB, residue near -140 dB, worst rejection about -124 dB.
struct DownsampleCase
{
    int from, to;
    const char* name;
};

static void PrintTo (const DownsampleCase& c, std::ostream* os)
{
    *os << c.name;
}

class DownsampleResponse : public ::testing::TestWithParam<DownsampleCase>
{
protected:
    static constexpr int inputFrames = 24000;
    static constexpr double amplitude = 0.5;

    /** Output of a sine of this many cycles per output sample, with the edges (where the clamped
        reads matter) left out. */
    void resampleSine (double cyclesPerOutputSample)
    {
        const auto& p = GetParam();
        out = resampleBuffer (sineBuffer (inputFrames, p.from, cyclesPerOutputSample * p.to, amplitude), p.from, p.to);
        ASSERT_EQ (out.getNumChannels(), 1);
        const int margin = static_cast<int> (std::ceil (192.0 + 8.0));
        start = margin;
        end = out.getNumSamples() - margin;
    }

    juce::AudioBuffer<float> out;
    int start = 0, end = 0;
};

/** The top of the flat band, in output-rate units: 20 kHz (or 5/12 of a higher output rate), and
    0.4536 of an output rate below 44.1 kHz. */
double passEdgeOf (const DownsampleCase& p)
{
    return std::max (5.0 / 12.0, std::min (20000.0 / p.to, 0.4536));
}

TEST_P (DownsampleResponse, PassbandIsFlatToATenThousandthOfADecibel)
{
    const double edge = passEdgeOf (GetParam());
    for (const double f : { 0.001, 0.02, 0.1, 0.2, 0.3, 0.4, edge })
    {
        SCOPED_TRACE ("frequency " + juce::String (f) + " of the output rate");
        resampleSine (f);
        const auto fit = fitTone (out.getReadPointer (0), start, end, f);
        EXPECT_NEAR (dB (fit.amplitude / amplitude), 0.0, 0.0001);
        // What is not the tone (phase-dependent error, aliasing) stays near float resolution.
        EXPECT_LT (dB (fit.residualRms / (amplitude / std::sqrt (2.0))), -130.0);
    }
}

TEST_P (DownsampleResponse, HalfGainAtTheCutOff)
{
    // Half way between the top of the flat band and the output's Nyquist frequency.
    const double cutoff = 0.5 * (passEdgeOf (GetParam()) + 0.5);
    resampleSine (cutoff);
    const auto fit = fitTone (out.getReadPointer (0), start, end, cutoff);
    EXPECT_NEAR (dB (fit.amplitude / amplitude), -6.0206, 0.02);
}

TEST_P (DownsampleResponse, RejectsEverythingAboveHalfTheOutputRate)
{
    const auto& p = GetParam();
    const double top = 0.5 * p.from / p.to; // the input's Nyquist frequency, in output-rate units
    double worst = -999.0;

    for (int k = 0; k <= 24; ++k)
    {
        const double f = 0.5 + (top - 0.5) * (0.001 + 0.998 * k / 24.0);
        resampleSine (f);
        const double level = dB (rmsOf (out.getReadPointer (0), start, end) / (amplitude / std::sqrt (2.0)));
        worst = std::max (worst, level);
        EXPECT_LT (level, -117.0) << "frequency " << f << " of the output rate";
    }

    RecordProperty ("worstRejectionDb", juce::String (worst, 1).toStdString());
}

INSTANTIATE_TEST_SUITE_P (Rates, DownsampleResponse,
                          ::testing::Values (DownsampleCase { 48000, 44100, "From48000To44100" },
                                             DownsampleCase { 96000, 48000, "From96000To48000" },
                                             DownsampleCase { 96000, 44100, "From96000To44100" }),
                          [] (const ::testing::TestParamInfo<DownsampleCase>& row) { return std::string (row.param.name); });

TEST (Resampler, UpsampledConstantHoldsFromTheFirstFrameToTheLast)
{
    // The history before the first sample is that sample, and the tail repeats the last one, so
    // a constant stays exactly constant, also in a one-frame file.
    struct Row
    {
        int from, to, frames, expected;
    };
    for (const auto& row : { Row { 44100, 48000, 10000, 10884 }, Row { 44100, 48000, 1, 1 }, Row { 8000, 48000, 2, 12 },
                             Row { 22050, 44100, 3, 6 } })
    {
        SCOPED_TRACE (juce::String (row.from) + " -> " + juce::String (row.to) + ", " + juce::String (row.frames) + " frames");
        const auto out = resampleBuffer (constantBuffer (2, row.frames, 0.25f), row.from, row.to);
        ASSERT_EQ (out.getNumSamples(), row.expected);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < out.getNumSamples(); ++i)
                ASSERT_EQ (out.getSample (c, i), 0.25f) << "frame " << i;
    }
}

TEST (Resampler, UpsampledFramesSitAtTheirInputPositions)
{
    // Output frame k lies at input position k * from / to: where that is a whole input sample
    // (every second frame at 22050 -> 44100, every sixth at 8000 -> 48000) it is that sample,
    // the first frame is the first sample, and an impulse in the last frame comes through.
    struct Row
    {
        int from, to, step;
    };
    for (const auto& row : { Row { 22050, 44100, 2 }, Row { 8000, 48000, 6 }, Row { 44100, 48000, 160 } })
    {
        SCOPED_TRACE (juce::String (row.from) + " -> " + juce::String (row.to));
        auto input = plexatest::makeBuffer (1, 1000, [] (int, int i) { return static_cast<float> (std::sin (0.37 * i)) * 0.5f; });
        input.setSample (0, 999, 1.0f);
        const auto out = resampleBuffer (input, row.from, row.to);
        const int inputStep = row.step * row.from / row.to;

        for (int k = 0; k < out.getNumSamples(); k += row.step)
        {
            const int position = k / row.step * inputStep;
            if (position > 999)
                break;
            ASSERT_NEAR (out.getSample (0, k), input.getSample (0, position), 1e-6f) << "frame " << k;
        }

        float tailPeak = 0.0f;
        for (int k = out.getNumSamples() - row.to / row.from - 1; k < out.getNumSamples(); ++k)
            tailPeak = std::max (tailPeak, out.getSample (0, k));
        // At 44100 -> 48000 the last frame sits at 998.68, so the impulse is interpolated there
        // (0.45); a frame that lagged the input by two samples would not see it at all.
        EXPECT_GT (tailPeak, row.step == 160 ? 0.4f : 0.999f);
    }

    // A one-frame impulse is one frame of that value.
    const auto one = resampleBuffer (constantBuffer (1, 1, 1.0f), 44100, 48000);
    ASSERT_EQ (one.getNumSamples(), 1);
    EXPECT_EQ (one.getSample (0, 0), 1.0f);
}

TEST (Resampler, UpsampledToneKeepsItsPhase)
{
    // A tone read back at the output rate has the source's phase at the same instant: no delay
    // beyond a hundredth of an input sample, at either end of the file.
    struct Row
    {
        int from, to;
        double frequencyHz;
    };
    for (const auto& row : { Row { 44100, 48000, 1000.0 }, Row { 44100, 48000, 3000.0 }, Row { 48000, 96000, 1000.0 } })
    {
        SCOPED_TRACE (juce::String (row.from) + " -> " + juce::String (row.to) + ", " + juce::String (row.frequencyHz) + " Hz");
        const auto out = resampleBuffer (sineBuffer (9000, row.from, row.frequencyHz, 0.5), row.from, row.to);
        const double cycles = row.frequencyHz / row.to;
        for (const auto& range : { std::pair<int, int> { 0, 2000 }, std::pair<int, int> { out.getNumSamples() - 2000, out.getNumSamples() - 16 } })
        {
            const auto fit = fitTone (out.getReadPointer (0), range.first, range.second, cycles);
            const double delayInputSamples = -fit.phase / (2.0 * pi * cycles) * row.from / row.to;
            EXPECT_NEAR (delayInputSamples, 0.0, 0.01) << "from frame " << range.first;
        }
    }
}

TEST (Resampler, UpsampledSineKeepsItsLevelAcrossPieces)
{
    // The windowed sinc is flat and clean up to 20 kHz; the output spans several of the filter's
    // blocks of frames. Fitted away from the ends, where the sine's start and end against the
    // held first and last samples ring as any band-limited edge does.
    struct Row
    {
        double frequencyHz, maxGainErrorDb, maxResidualDb;
    };
    const Row rows[] = { { 200.0, 0.0001, -110.0 }, { 1000.0, 0.0001, -110.0 }, { 5000.0, 0.0001, -110.0 }, { 19000.0, 0.0001, -105.0 } };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.frequencyHz) + " Hz");
        const auto out = resampleBuffer (sineBuffer (20000, 44100, row.frequencyHz, 0.5), 44100, 48000);
        ASSERT_EQ (out.getNumSamples(), 21769);
        const auto fit = fitTone (out.getReadPointer (0), 200, out.getNumSamples() - 200, row.frequencyHz / 48000.0);
        EXPECT_NEAR (dB (fit.amplitude / 0.5), 0.0, row.maxGainErrorDb);
        EXPECT_LT (dB (fit.residualRms / (0.5 / std::sqrt (2.0))), row.maxResidualDb);
    }
}

TEST (Resampler, StopRequestGivesAnEmptyBuffer)
{
    const auto small = constantBuffer (2, 4800, 0.1f);
    for (const auto& rates : { std::pair<int, int> { 96000, 48000 }, { 44100, 48000 } })
    {
        juce::AudioBuffer<float> out (1, 1);
        runOnWorker ([&] { out = resampleBuffer (small, rates.first, rates.second); }, true);
        EXPECT_TRUE (isEmpty (out)) << rates.first << " -> " << rates.second;
    }

    // Asked to stop 3 ms into filtering 60 s of 96 kHz stereo (tens of milliseconds of work even
    // on a fast core): it ends within a few 256-frame steps, not at the end of the file.
    const auto big = plexatest::makeBuffer (2, 96000 * 60, [] (int c, int i) { return static_cast<float> ((i + c) % 64) / 64.0f; });
    juce::AudioBuffer<float> out (1, 1);
    std::atomic<bool> begun { false };
    const double msAfterStop = runOnWorker (
        [&] {
            begun = true;
            out = resampleBuffer (big, 96000, 48000);
        },
        false, 3, &begun);
    EXPECT_TRUE (isEmpty (out));
    EXPECT_LT (msAfterStop, 250.0);
}

TEST (Resampler, FramesFilteredWithIdleJobThreadsAreTheFramesFilteredAlone)
{
    // Long enough for many pieces of work; noise, so that any frame out of place shows.
    juce::Random random (15);
    const auto input = plexatest::makeBuffer (2, 48000 * 4, [&random] (int, int) { return random.nextFloat() * 2.0f - 1.0f; });
    for (const auto& rates : { std::pair<int, int> { 48000, 44100 }, { 96000, 48000 } })
    {
        SCOPED_TRACE (std::to_string (rates.first) + " -> " + std::to_string (rates.second));
        const auto alone = resampleBuffer (input, rates.first, rates.second);

        juce::AudioBuffer<float> shared;
        JobThreads jobs (4);
        jobs.add ([&] (juce::AudioFormatManager&) { shared = resampleBuffer (input, rates.first, rates.second); });
        jobs.waitUntilIdle();

        ASSERT_EQ (shared.getNumChannels(), alone.getNumChannels());
        ASSERT_EQ (shared.getNumSamples(), alone.getNumSamples());
        for (int c = 0; c < alone.getNumChannels(); ++c)
            EXPECT_EQ (std::memcmp (shared.getReadPointer (c), alone.getReadPointer (c), sizeof (float) * static_cast<size_t> (alone.getNumSamples())), 0);

        // A stop while the threads share the work gives an empty buffer, as it does alone, never a
        // part of the frames. A stop that comes after the work's last look at it leaves the whole
        // output, so each try allows that, and one of a few tries has to have been stopped. The
        // input is long enough that a stop sent as soon as the work begins mostly finds it running.
        const auto longInput = plexatest::makeBuffer (2, 48000 * 40, [&random] (int, int) { return random.nextFloat() * 2.0f - 1.0f; });
        const auto longAlone = resampleBuffer (longInput, rates.first, rates.second);
        bool anyStopped = false;
        for (int attempt = 0; attempt < 10 && ! anyStopped; ++attempt)
        {
            juce::AudioBuffer<float> stopped (1, 1);
            std::atomic<bool> started { false };
            JobThreads stopping (4);
            stopping.add ([&] (juce::AudioFormatManager&) {
                started = true;
                stopped = resampleBuffer (longInput, rates.first, rates.second);
            });
            while (! started)
                juce::Thread::yield();
            stopping.stop();
            stopping.waitUntilIdle();

            anyStopped = isEmpty (stopped);
            if (! anyStopped)
            {
                ASSERT_EQ (stopped.getNumSamples(), longAlone.getNumSamples());
                for (int c = 0; c < longAlone.getNumChannels(); ++c)
                    EXPECT_EQ (std::memcmp (stopped.getReadPointer (c), longAlone.getReadPointer (c),
                                            sizeof (float) * static_cast<size_t> (longAlone.getNumSamples())),
                               0);
            }
        }
        EXPECT_TRUE (anyStopped);
    }
}

namespace
{
/** resampleInPieces over input, read in the pieces it asks for and checked to be asked in order,
    the output gathered into one buffer; empty when it fails. */
juce::AudioBuffer<float> resampledInPieces (const juce::AudioBuffer<float>& input, int fromRate, int toRate)
{
    juce::int64 nextFrame = 0;
    const ResampleInput read = [&] (juce::AudioBuffer<float>& into, int start, int numFrames) {
        EXPECT_GT (numFrames, 0);
        EXPECT_LE (nextFrame + numFrames, input.getNumSamples());
        for (int c = 0; c < input.getNumChannels(); ++c)
            into.copyFrom (c, start, input, c, static_cast<int> (nextFrame), numFrames);
        nextFrame += numFrames;
        return true;
    };

    juce::AudioBuffer<float> gathered (input.getNumChannels(), 0);
    const ResampleOutput write = [&] (float* const* channels, int numFrames) {
        const int at = gathered.getNumSamples();
        gathered.setSize (gathered.getNumChannels(), at + numFrames, true);
        for (int c = 0; c < gathered.getNumChannels(); ++c)
            gathered.copyFrom (c, at, channels[c], numFrames);
        return true;
    };

    if (! resampleInPieces (input.getNumChannels(), input.getNumSamples(), fromRate, toRate, read, write))
        return {};
    EXPECT_EQ (nextFrame, input.getNumSamples()); // every frame read once
    return gathered;
}

void expectSameFrames (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    ASSERT_EQ (a.getNumChannels(), b.getNumChannels());
    ASSERT_EQ (a.getNumSamples(), b.getNumSamples());
    for (int c = 0; c < a.getNumChannels(); ++c)
        EXPECT_EQ (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * static_cast<size_t> (a.getNumSamples())), 0)
            << "channel " << c;
}

struct PiecesCase
{
    const char* name;
    int fromRate, toRate, channels, frames;
};
} // namespace

TEST (Resampler, InPiecesGivesExactlyTheFramesOfTheWholeBuffer)
{
    // Several blocks of spans (each a few seconds), a last block cut short, one span and less, one
    // frame, and a ratio whose taps are recomputed for every frame.
    const PiecesCase cases[] = {
        { "48k to 44.1k stereo, three blocks", 48000, 44100, 2, 48000 * 15 + 17 },
        { "96k to 48k mono, two blocks", 96000, 48000, 1, 96000 * 8 + 3 },
        { "48k to 32k stereo, under one span", 48000, 32000, 2, 100 },
        { "44.1k to 22.05k, one frame", 44100, 22050, 2, 1 },
        { "48k to 44.099k, taps per frame", 48000, 44099, 2, 2000 },
        { "44.1k to 48k stereo, two blocks", 44100, 48000, 2, 44100 * 7 + 5 },
        { "8k to 44.1k mono, many phases", 8000, 44100, 1, 8000 * 9 + 1 },
        { "48k to 96k, one frame", 48000, 96000, 2, 1 },
    };
    juce::Random random (7);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto input = plexatest::makeBuffer (c.channels, c.frames, [&random] (int, int) { return random.nextFloat() * 2.0f - 1.0f; });
        const auto whole = resampleBuffer (input, c.fromRate, c.toRate);
        ASSERT_FALSE (isEmpty (whole));
        expectSameFrames (resampledInPieces (input, c.fromRate, c.toRate), whole);

        // With idle job threads helping with each block.
        juce::AudioBuffer<float> shared;
        JobThreads jobs (4);
        jobs.add ([&] (juce::AudioFormatManager&) { shared = resampledInPieces (input, c.fromRate, c.toRate); });
        jobs.waitUntilIdle();
        expectSameFrames (shared, whole);
    }
}

TEST (Resampler, InPiecesFailsOnAFailedReadOrWriteOrAStop)
{
    const auto input = constantBuffer (2, 48000 * 10, 0.25f);
    int reads = 0, writes = 0;
    const ResampleInput readOnce = [&] (juce::AudioBuffer<float>& into, int start, int numFrames) {
        into.clear (start, numFrames);
        return ++reads <= 1;
    };
    const ResampleOutput writeOnce = [&] (float* const*, int) { return ++writes <= 1; };
    const ResampleInput readAll = [] (juce::AudioBuffer<float>& into, int start, int numFrames) {
        into.clear (start, numFrames);
        return true;
    };
    const ResampleOutput writeAll = [] (float* const*, int) { return true; };

    EXPECT_FALSE (resampleInPieces (2, input.getNumSamples(), 48000, 44100, readOnce, writeAll));
    EXPECT_FALSE (resampleInPieces (2, input.getNumSamples(), 48000, 44100, readAll, writeOnce));
    EXPECT_EQ (writes, 2);
    EXPECT_TRUE (resamplesInPieces (44100, 48000));
    EXPECT_FALSE (resamplesInPieces (48000, 48000));
    EXPECT_TRUE (resampleInPieces (2, input.getNumSamples(), 44100, 48000, readAll, writeAll));
    EXPECT_TRUE (resampleInPieces (2, input.getNumSamples(), 48000, 44100, readAll, writeAll));

    bool stoppedRun = true;
    runOnWorker ([&] { stoppedRun = resampleInPieces (2, input.getNumSamples(), 96000, 48000, readAll, writeAll); }, true);
    EXPECT_FALSE (stoppedRun);
}
