// Memory of the whole program on long files: plexa-batch over a folder holding one 2-hour 96 kHz
// stereo WAV (16-bit) resampled to 48 kHz and to 192 kHz, and over a 2-hour L/R pair of 96 kHz
// mono WAVs joined at 48 kHz. Each file is made in the benchmark (2.8 GB of input, up to 5.5 GB of
// output, all removed afterwards); each benchmark runs the program once and reports its peak
// resident memory ("peak_MiB", from the child's rusage) and its wall time:
//
//     build/plexa_bench --benchmark_filter=longFile
//
// The bound is 100 MiB whatever the length: resampling and joining stream a block at a time.

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace
{
constexpr int hours = 2;
constexpr int sourceRate = 96000;

/** Writes a 16-bit WAV of the given channels and length: a slow sweep under a little noise. */
bool writeLongWav (const juce::File& file, int channels, juce::int64 frames, unsigned int seed)
{
    auto writer = makeBenchWriter (file, sourceRate, static_cast<unsigned int> (channels), 16);
    if (writer == nullptr)
        return false;

    juce::Random random (static_cast<juce::int64> (seed));
    juce::AudioBuffer<float> block (channels, 65536);
    double phase = 0.0;
    for (juce::int64 done = 0; done < frames;)
    {
        const auto n = static_cast<int> (std::min<juce::int64> (block.getNumSamples(), frames - done));
        for (int i = 0; i < n; ++i)
        {
            const auto t = static_cast<double> (done + i) / sourceRate;
            phase += juce::MathConstants<double>::twoPi * (100.0 + 50.0 * std::fmod (t, 300.0)) / sourceRate;
            for (int c = 0; c < channels; ++c)
                block.setSample (c, i, static_cast<float> (0.4 * std::sin (phase + c)) + (random.nextFloat() - 0.5f) * 0.05f);
        }
        if (! writer->writeFromAudioSampleBuffer (block, 0, n))
            return false;
        done += n;
    }
    return true;
}

enum class Source
{
    stereo,
    pair
};

void longFile (benchmark::State& state, Source source, int targetRate)
{
    BenchRunFolder folder ("plexa-long-file-bench");
    const auto frames = static_cast<juce::int64> (hours) * 3600 * sourceRate;
    const auto made = source == Source::stereo
                          ? writeLongWav (folder.root.getChildFile ("Take.wav"), 2, frames, 1)
                          : writeLongWav (folder.root.getChildFile ("Take L.wav"), 1, frames, 2)
                                && writeLongWav (folder.root.getChildFile ("Take R.wav"), 1, frames, 3);
    if (! made)
    {
        state.SkipWithError ("the long files could not be written");
        return;
    }

    std::vector<std::string> arguments { PLEXA_BATCH_EXECUTABLE, "--sample-rate", std::to_string (targetRate), "--bit-depth", "16" };
    if (source == Source::pair)
        arguments.push_back ("--join-lr");
    arguments.push_back (folder.root.getFullPathName().toStdString());

    double peakMiB = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto [status, peak] = runWithPeakMemory (arguments);
        state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
        if (status != 0)
        {
            state.SkipWithError ("plexa-batch failed");
            break;
        }
        peakMiB = std::max (peakMiB, peak);
        removeRunOutputs (folder.root);
    }
    state.counters["peak_MiB"] = peakMiB;
}
} // namespace

BENCHMARK_CAPTURE (longFile, TwoHours96kStereoTo48k, Source::stereo, 48000)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (1);
BENCHMARK_CAPTURE (longFile, TwoHours96kStereoTo192k, Source::stereo, 192000)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (1);
BENCHMARK_CAPTURE (longFile, TwoHours96kPairJoinedAt48k, Source::pair, 48000)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (1);
