// Throughput of the stereo analysis and the peak measurement over 60 s of 24-bit stereo at
// 48 kHz read from a WAV file (page-cached after the first pass), beside one `sox FILE -n stats`
// pass over the same file. Counter: audioSecondsPerSecond.
#include "BenchSupport.h"
#include "engine/AudioInput.h"
#include "engine/StereoAnalysis.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace
{
// Both the length of the generated file and the audio time that setRate credits to each iteration.
constexpr double seconds = 60.0;
constexpr int sampleRate = 48000;

// clang-format off
struct BenchFile final
{
    BenchFile()
    {
        folder.createDirectory();
        const int frames = static_cast<int> (seconds * sampleRate);
        juce::AudioBuffer<float> buffer (2, frames);
        // The fixed seed gives every run the same noise, so results can be compared between runs.
        juce::Random random (7);
        // Both channels carry the same 440 Hz sine but their own noise, so they are closely alike
        // without being identical. The peak stays within 0.4 + 0.1 = 0.5, clear of clipping.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frames; ++i)
                buffer.setSample (c, i, static_cast<float> (0.4 * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * i / sampleRate)
                                                 + 0.1 * (random.nextDouble() * 2.0 - 1.0)));

        if (auto writer = makeBenchWriter (file, sampleRate, 2, 24))
            (void) writer->writeFromAudioSampleBuffer (buffer, 0, frames);
    }

    ~BenchFile() { folder.deleteRecursively(); }

    // Picks a name not yet in use, so an existing folder is not overwritten. It must be declared
    // before file, whose initialiser reads it.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("plexa-analysis-bench", "", false);
    juce::File file = folder.getChildFile ("stereo48000.wav");
};
// clang-format on

const juce::File& benchFile()
{
    // Built on the first call and shared by the benchmarks, which call this before their timed
    // loops so that writing the file is not measured. The folder is deleted when the program
    // exits.
    static BenchFile f;
    return f.file;
}

void setRate (benchmark::State& state)
{
    // kIsRate divides the total by the elapsed time: 20 iterations in 2 s give 60 * 20 / 2 = 600
    // seconds of audio per second.
    state.counters["audioSecondsPerSecond"] = benchmark::Counter (seconds * static_cast<double> (state.iterations()), benchmark::Counter::kIsRate);
}

void analyseStereoFile (benchmark::State& state)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto& file = benchFile();

    for (auto _ : state)
    {
        const auto result = analyseStereo (formats, file, 3.0, 0.99, -50.0, 6.0, false);
        // 60 s in chunks of 3 s make 20, so another count means that the whole file was not
        // analysed and the timing would mislead.
        if (result.readFailed || result.totalChunks != 20)
        {
            state.SkipWithError ("analysis failed");
            break;
        }
        // Keeps the compiler from dropping work whose result is otherwise unused.
        benchmark::DoNotOptimize (result.medianCorrelation);
    }
    setRate (state);
}

void detectOneSidedFile (benchmark::State& state)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto& file = benchFile();

    for (auto _ : state)
    {
        const auto result = detectOneSidedStereo (formats, file, 3.0);
        benchmark::DoNotOptimize (result.leftRmsDb);
    }
    setRate (state);
}

void measurePeakFile (benchmark::State& state)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto& file = benchFile();

    for (auto _ : state)
    {
        auto reader = openAudioReader (formats, file);
        // A reader that could not be opened and a failed measurement both end as an empty value,
        // so one check covers them.
        const auto peak = reader != nullptr ? measurePeak (*reader, 2) : std::nullopt;
        if (! peak)
        {
            state.SkipWithError ("peak measurement failed");
            break;
        }
        benchmark::DoNotOptimize (peak);
    }
    setRate (state);
}

void soxStats (benchmark::State& state)
{
    const auto command = "sox \"" + benchFile().getFullPathName() + "\" -n stats 2>/dev/null";

    timePeerCommand (state, command, "sox");
    setRate (state);
}
} // namespace

BENCHMARK (analyseStereoFile)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK (detectOneSidedFile)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK (measurePeakFile)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
// Manual timing takes each pass's length from what is reported to the state, not from the clock
// around the loop as in the three above.
BENCHMARK (soxStats)->Unit (benchmark::kMillisecond)->UseManualTime()->MinTime (2.0);
