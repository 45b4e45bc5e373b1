// Whole processing runs over a generated folder, next to the single passes a run is made of.
// Throughput is in audio-seconds per wall-second ("audio_s_per_s"): the seconds of source audio
// handled, divided by the real time taken.

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "app/ProcessingSettings.h"
#include "engine/AudioInput.h"
#include "engine/MonoConversion.h"
#include "engine/OutputWriting.h"
#include "engine/ProcessingRun.h"
#include "engine/Resampler.h"
#include "engine/StereoAnalysis.h"
#include "preflight/ContentHash.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <vector>

namespace
{
// A multiple of four, so each of the four kinds (WAV or FLAC, wide or dual) comes out equally
// often, five files apiece. With every write succeeding, the folder holds 20 x 60 = 1200 s of
// audio.
constexpr int fileCount = 20;
constexpr int fileSeconds = 60;
constexpr double sourceRate = 48000.0;

/** 20 stereo files of 60 s at 24-bit 48 kHz, half WAV and half FLAC; every other pair of files is
    dual mono (so a run converts it), the rest true stereo (copied, or resampled when asked). Made
    once per process in a temporary folder and deleted at exit. */
class BenchFolder final : public BenchRunFolder
{
public:
    static BenchFolder& get()
    {
        // Built on the first call and shared by the benchmarks that follow in the same process.
        // Callers fetch it before their timed loop, which keeps generating the files off the
        // clock.
        static BenchFolder folder;
        return folder;
    }

    // Grows only together with the files list, so a file that could not be written counts neither
    // as input nor as audio in the rate.
    double audioSeconds = 0.0;

private:
    BenchFolder() : BenchRunFolder ("plexa-run-bench")
    {
        for (int i = 0; i < fileCount; ++i)
        {
            // Bit 0 of i picks the format and bit 1 the channel content, so the kinds repeat every
            // four files: 0 wide WAV, 1 wide FLAC, 2 dual WAV, 3 dual FLAC. For i = 2 the name is
            // "Take 03 dual.wav".
            const bool flac = (i % 2) == 1;
            const bool dualMono = (i / 2) % 2 == 1;
            const auto file = root.getChildFile (juce::String ("Take ") + juce::String (i + 1).paddedLeft ('0', 2)
                                                 + (dualMono ? " dual" : " wide") + (flac ? ".flac" : ".wav"));
            // The seed i + 1 sets both the noise and the pitch, so files differ from each other
            // but come out the same in every process.
            if (write (file, dualMono, static_cast<unsigned int> (i) + 1))
            {
                files.push_back (file);
                audioSeconds += fileSeconds;
            }
        }
    }

    /** FLAC or WAV by the file's extension. */
    static bool write (const juce::File& file, bool dualMono, unsigned int seed)
    {
        auto writer = makeBenchWriter (file, sourceRate, 2, 24);
        if (writer == nullptr)
            return false;

        juce::Random random (static_cast<juce::int64> (seed));
        juce::AudioBuffer<float> block (2, 4096);
        const auto total = static_cast<int> (sourceRate) * fileSeconds;
        // Carried across blocks so that the tone has no jump at a block edge.
        double phase = 0.0;
        // Radians per frame. Seed 1 gives 240 Hz, or 200 frames a cycle; seed 20 gives 620 Hz.
        const double step = juce::MathConstants<double>::twoPi * (220.0 + 20.0 * seed) / sourceRate;

        for (int done = 0; done < total; done += block.getNumSamples())
        {
            // The last block is a short one: 2,880,000 frames are 703 blocks of 4096 and one of
            // 512.
            const auto n = juce::jmin (block.getNumSamples(), total - done);
            for (int i = 0; i < n; ++i)
            {
                const auto tone = static_cast<float> (0.4 * std::sin (phase));
                phase += step;
                // Noise stays within 0.05 either way, so tone plus noise peaks at about 0.45 and
                // cannot clip.
                const auto noise = (random.nextFloat() - 0.5f) * 0.1f;
                block.setSample (0, i, tone + noise);
                // Dual mono writes the identical value to both channels. The wide files draw a
                // second random number instead, so their right channel is noise unrelated to the
                // left.
                block.setSample (1, i, dualMono ? tone + noise : (random.nextFloat() - 0.5f) * 0.6f);
            }
            if (! writer->writeFromAudioSampleBuffer (block, 0, n))
                return false;
        }
        return true;
    }
};

void reportRate (benchmark::State& state, double audioSecondsPerIteration)
{
    // kIsRate divides the total by the elapsed time, so this must be called after the loop, once
    // the iteration count is final. One iteration over 1200 s of audio that takes 10 s reports
    // 120.
    state.counters["audio_s_per_s"] = benchmark::Counter (audioSecondsPerIteration * static_cast<double> (state.iterations()),
                                                          benchmark::Counter::kIsRate);
}

juce::AudioFormatManager& formats() { return benchFormats(); }

/** A whole run with the default settings; range(0) is the target rate (0 keeps each file's). */
void BM_WholeRun (benchmark::State& state)
{
    auto& folder = BenchFolder::get();
    ProcessingRequest request;
    request.targetFolder = folder.root.getFullPathName();
    for (const auto& f : folder.files)
        request.files.add (f.getFullPathName());
    request.targetSampleRate = static_cast<int> (state.range (0));

    for (auto _ : state)
    {
        ProcessingRun run (request, formats(), {});
        const auto outcome = run.run();
        if (outcome != ProcessingRun::Outcome::Finished || run.getCounters().errors != 0)
            state.SkipWithError ("the run did not finish cleanly");

        // Clearing the outputs is not part of the job measured, and the folder is used again by
        // later benchmarks.
        state.PauseTiming();
        removeRunOutputs (folder.root);
        state.ResumeTiming();
    }
    reportRate (state, folder.audioSeconds);
}

/** One pass of each kind over every file of the folder. */
template <typename Pass>
void runPassOverFolder (benchmark::State& state, Pass pass)
{
    auto& folder = BenchFolder::get();
    // One iteration is the whole folder, so the reported time covers all its files, not one.
    for (auto _ : state)
        for (const auto& f : folder.files)
            pass (f);
    reportRate (state, folder.audioSeconds);
}

void BM_PassOpenAndPeak (benchmark::State& state)
{
    runPassOverFolder (state, [] (const juce::File& f) {
        if (auto reader = openAudioReader (formats(), f))
            benchmark::DoNotOptimize (measurePeak (*reader, 2));
    });
}

void BM_PassAnalyseStereo (benchmark::State& state)
{
    runPassOverFolder (state, [] (const juce::File& f) {
        // Handing over one field of the result is enough to keep the compiler from treating it as
        // unused.
        benchmark::DoNotOptimize (analyseStereo (formats(), f, 3.0, 0.99, -50.0, 0.0, false).medianCorrelation);
    });
}

void BM_PassOneSidedTest (benchmark::State& state)
{
    runPassOverFolder (state, [] (const juce::File& f) {
        benchmark::DoNotOptimize (detectOneSidedStereo (formats(), f, 3.0).oneSided);
    });
}

void BM_PassContentHash (benchmark::State& state)
{
    runPassOverFolder (state, [] (const juce::File& f) { benchmark::DoNotOptimize (fileContentHash (f)); });
}

void BM_PassPreflightCheck (benchmark::State& state)
{
    ProcessingRequest request;
    request.targetSampleRate = static_cast<int> (state.range (0));
    // The settings are derived again for each file, inside the timed loop. Capturing request by
    // reference is fine because the passes finish before it goes out of scope.
    runPassOverFolder (state, [&request] (const juce::File& f) {
        benchmark::DoNotOptimize (preflightCheck (formats(), f, checkSettingsFrom (request), false));
    });
}

void BM_PassCopyVerified (benchmark::State& state)
{
    auto& folder = BenchFolder::get();
    const auto out = folder.root.getChildFile ("plx_copies");
    runPassOverFolder (state, [&out] (const juce::File& f) {
        benchmark::DoNotOptimize (copyFileVerified (f, out.getChildFile (f.getFileName())));
        // Deleted straight away, so copies do not pile up; this deletion is on the clock.
        out.getChildFile (f.getFileName()).deleteFile();
    });
    // Runs after the loop, so it is not timed.
    out.deleteRecursively();
}

void BM_PassRewriteLeftOnly (benchmark::State& state)
{
    auto& folder = BenchFolder::get();
    const auto out = folder.root.getChildFile ("plx_rewrites");
    runPassOverFolder (state, [&out] (const juce::File& f) {
        const auto destination = out.getChildFile (f.getFileName());
        // Applied to the wide files too, so the rate covers the entire folder and not just the
        // dual mono half that a run converts.
        benchmark::DoNotOptimize (rewriteStreaming (formats(), f, destination, StreamedChannels::LeftOnly, ConversionOptions {}.withChunkSeconds (3.0).withBitDepth (0).withNormalisation (false, -3.0)));
        destination.deleteFile();
    });
    out.deleteRecursively();
}

/** Reading a file whole and resampling it to 44.1 kHz, without writing. */
void BM_PassReadAndResample (benchmark::State& state)
{
    runPassOverFolder (state, [] (const juce::File& f) {
        // Declared per file, so allocating it is part of the time measured.
        juce::AudioBuffer<float> buffer;
        int rateHz = 0, bits = 0, channels = 0;
        // readWholeFile refuses audio above a quarter of the memory budget. These files need
        // 2,880,000 x 2 x 4 bytes, about 23 MB, under the 64 MiB that the smallest budget (256
        // MiB) allows.
        if (readWholeFile (formats(), f, buffer, rateHz, bits, channels, nullptr))
            benchmark::DoNotOptimize (resampleBuffer (buffer, rateHz, 44100).getNumSamples());
    });
}
} // namespace

// UseRealTime makes the rate counter divide by wall time instead of CPU time. The second argument
// differs from the 48 kHz source, so that run has to resample.
BENCHMARK (BM_WholeRun)->ArgName ("targetRate")->Arg (0)->Arg (44100)->Unit (benchmark::kSecond)->UseRealTime()->Iterations (1);
BENCHMARK (BM_PassPreflightCheck)->ArgName ("targetRate")->Arg (0)->Arg (44100)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (1);
BENCHMARK (BM_PassOpenAndPeak)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (1);
BENCHMARK (BM_PassOneSidedTest)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (1);
BENCHMARK (BM_PassAnalyseStereo)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (1);
BENCHMARK (BM_PassContentHash)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (1);
BENCHMARK (BM_PassCopyVerified)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (1);
BENCHMARK (BM_PassRewriteLeftOnly)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (1);
BENCHMARK (BM_PassReadAndResample)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (1);
