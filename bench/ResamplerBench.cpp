// Throughput of resampleBuffer on 60 s of stereo, beside SoX's "rate -v" on the same signal read
// from a 24-bit WAV (SoX also pays for reading and decoding the file; its output goes to the null
// file). Counter: audioSecondsPerSecond.
#include "BenchSupport.h"
#include "engine/Resampler.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>

namespace
{
// Both the signal length and the numerator of the counters come from this value, so changing it
// leaves the reported rates comparable.
constexpr double seconds = 60.0;

// clang-format off
juce::AudioBuffer<float> benchSignal (int sampleRate)
{
    const int frames = static_cast<int> (seconds * sampleRate);
    juce::AudioBuffer<float> buffer (2, frames);
    // The fixed seed gives the same noise on every run. One generator serves both channels in
    // turn, so the right channel's noise differs from the left's.
    juce::Random random (42);
    // Channel 0 carries a 440 Hz tone and channel 1 a 550 Hz one. Tone and noise together stay
    // within 0.4 + 0.2 = 0.6 of full scale, so the 24-bit WAV made from them does not clip.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (c, i, static_cast<float> (0.4 * std::sin (2.0 * juce::MathConstants<double>::pi * (440.0 + 110.0 * c) * i / sampleRate)
                                             + 0.2 * (random.nextDouble() * 2.0 - 1.0)));
    return buffer;
}
// clang-format on

const juce::AudioBuffer<float>& signalAt (int sampleRate)
{
    // Built once per rate and kept until exit. A std::map does not move its elements on insertion,
    // so references handed out earlier stay valid when another rate is added.
    static std::map<int, juce::AudioBuffer<float>> signals;
    auto found = signals.find (sampleRate);
    if (found == signals.end())
        found = signals.emplace (sampleRate, benchSignal (sampleRate)).first;
    return found->second;
}

/** The benchmark's own temporary folder, removed with everything in it at exit. */
struct BenchFolder final
{
    BenchFolder() { folder.createDirectory(); }
    ~BenchFolder() { folder.deleteRecursively(); }

    // The name is one not yet taken, so the recursive delete in the destructor does not reach a
    // folder that was there before.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("plexa-resampler-bench", "", false);
};

/** The signal as a 24-bit WAV, written once per run. */
juce::File wavAt (int sampleRate)
{
    static BenchFolder benchFolder;
    const auto file = benchFolder.folder.getChildFile ("stereo" + juce::String (sampleRate) + ".wav");

    if (! file.existsAsFile())
    {
        if (auto writer = makeBenchWriter (file, sampleRate, 2, 24))
        {
            const auto& buffer = signalAt (sampleRate);
            (void) writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        }
    }

    return file;
}

void resample (benchmark::State& state, int fromRate, int toRate, ResamplerKernel kernel = ResamplerKernel::automatic)
{
    // The kernel is a setting outside resampleBuffer's arguments, so it has to be chosen before
    // the loop. Checking it first also spares building the signal for a benchmark that is skipped.
    if (! setResamplerKernel (kernel))
    {
        state.SkipWithError ("this processor lacks the kernel");
        return;
    }

    // Fetched before the loop, so generating the signal on first use is not timed.
    const auto& input = signalAt (fromRate);
    for (auto _ : state)
    {
        auto out = resampleBuffer (input, fromRate, toRate);
        // Keeps the compiler from discarding a result that nothing else reads.
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }
    setResamplerKernel (ResamplerKernel::automatic);

    const double iterations = static_cast<double> (state.iterations());
    // kIsRate divides by the elapsed time: 10 iterations in 2 s give 60 * 10 / 2 = 300 seconds of
    // audio per second.
    state.counters["audioSecondsPerSecond"] = benchmark::Counter (seconds * iterations, benchmark::Counter::kIsRate);
}

void soxRate (benchmark::State& state, int fromRate, int toRate)
{
    // The WAV is written here, before timing begins. -D turns off SoX's dithering.
    const auto command = "sox -D \"" + wavAt (fromRate).getFullPathName() + "\" -n rate -v " + juce::String (toRate) + " 2>/dev/null";

    timePeerCommand (state, command, "sox");

    // Read after timePeerCommand, when the iterations have been counted.
    state.counters["audioSecondsPerSecond"] = benchmark::Counter (seconds * static_cast<double> (state.iterations()), benchmark::Counter::kIsRate);
}
} // namespace

BENCHMARK_CAPTURE (resample, Down48000To44100, 48000, 44100)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK_CAPTURE (resample, Down96000To48000, 96000, 48000)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
// Each inner-product kernel forced, beside the automatic choice above.
BENCHMARK_CAPTURE (resample, Down48000To44100Portable, 48000, 44100, ResamplerKernel::portable)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK_CAPTURE (resample, Down48000To44100Avx2, 48000, 44100, ResamplerKernel::avx2)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK_CAPTURE (resample, Down48000To44100Avx512, 48000, 44100, ResamplerKernel::avx512)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK_CAPTURE (resample, Down96000To48000Portable, 96000, 48000, ResamplerKernel::portable)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK_CAPTURE (resample, Down96000To48000Avx2, 96000, 48000, ResamplerKernel::avx2)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK_CAPTURE (resample, Down96000To48000Avx512, 96000, 48000, ResamplerKernel::avx512)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK_CAPTURE (resample, Up44100To48000, 44100, 48000)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
// Manual time, because the work happens in a child process whose CPU time this process's own clock
// would miss.
BENCHMARK_CAPTURE (soxRate, Down48000To44100, 48000, 44100)->Unit (benchmark::kMillisecond)->UseManualTime()->MinTime (2.0);
BENCHMARK_CAPTURE (soxRate, Down96000To48000, 96000, 48000)->Unit (benchmark::kMillisecond)->UseManualTime()->MinTime (2.0);
BENCHMARK_CAPTURE (soxRate, Up44100To48000, 44100, 48000)->Unit (benchmark::kMillisecond)->UseManualTime()->MinTime (2.0);
