// A whole run over many tiny files, where the fixed cost of each file (opening, the log's lines,
// the temporary file, syncing and moving the output) outweighs its audio. Reported as wall time
// per file ("ms_per_file"); run on one core (taskset -c N).

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "app/ProcessingSettings.h"
#include "engine/ProcessingRun.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <vector>

namespace
{
constexpr int tinyFileCount = 1000;
constexpr double tinyRate = 48000.0;
constexpr int tinyFrames = 2400; // 50 ms

/** 1,000 stereo 16-bit WAV files of 50 ms: every other one dual mono (rewritten as mono), the rest
    true stereo (copied). Made once per process in a temporary folder and deleted at exit. */
class TinyFolder final : public BenchRunFolder
{
public:
    static TinyFolder& get()
    {
        static TinyFolder folder;
        return folder;
    }

private:
    TinyFolder() : BenchRunFolder ("plexa-tiny-bench")
    {
        juce::Random random (7);
        juce::AudioBuffer<float> block (2, tinyFrames);
        for (int i = 0; i < tinyFileCount; ++i)
        {
            const bool dualMono = (i % 2) == 0;
            for (int n = 0; n < tinyFrames; ++n)
            {
                const auto left = (random.nextFloat() - 0.5f) * 0.5f;
                block.setSample (0, n, left);
                block.setSample (1, n, dualMono ? left : (random.nextFloat() - 0.5f) * 0.5f);
            }

            const auto file = root.getChildFile ("Tiny " + juce::String (i + 1).paddedLeft ('0', 4) + ".wav");
            auto writer = makeBenchWriter (file, tinyRate, 2, 16);
            if (writer == nullptr)
                continue;
            if (writer->writeFromAudioSampleBuffer (block, 0, tinyFrames))
                files.push_back (file);
        }
    }
};

juce::AudioFormatManager& tinyFormats() { return benchFormats(); }

/** A whole run with the default settings over the 1,000 files. */
void BM_TinyFilesWholeRun (benchmark::State& state)
{
    auto& folder = TinyFolder::get();
    ProcessingRequest request;
    request.targetFolder = folder.root.getFullPathName();
    for (const auto& f : folder.files)
        request.files.add (f.getFullPathName());

    for (auto _ : state)
    {
        ProcessingRun run (request, tinyFormats(), {});
        const auto outcome = run.run();
        if (outcome != ProcessingRun::Outcome::Finished || run.getCounters().errors != 0)
            state.SkipWithError ("the run did not finish cleanly");

        state.PauseTiming();
        removeRunOutputs (folder.root);
        state.ResumeTiming();
    }

    // A rate of thousandths of a file per second, inverted: milliseconds per file.
    state.counters["ms_per_file"] = benchmark::Counter (static_cast<double> (folder.files.size()) * static_cast<double> (state.iterations()) / 1000.0,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
} // namespace

BENCHMARK (BM_TinyFilesWholeRun)->Unit (benchmark::kSecond)->UseRealTime()->Iterations (1)->Repetitions (3);
