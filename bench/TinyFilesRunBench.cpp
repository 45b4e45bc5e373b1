// Many tiny files, where the fixed cost of each file (opening, the log's lines, the temporary
// file, syncing and moving the output) outweighs its audio. Reported as wall time per file
// ("ms_per_file"); run on one core (taskset -c N).
//   BM_TinyFilesWholeRun   the processing run alone, in this process
//   BM_TinyFilesBatch      plexa-batch FOLDER: the whole program, preflight and run
//
// Every repetition gets a folder of its own, made before it is timed, and nothing is deleted
// until the process ends. Deleting 1,000 outputs between repetitions would measure the file
// system more than the program: ext4 without a journal does not reuse an inode freed in the last
// minute (six while its table block is dirty) and steps over each such inode when it looks for
// a free one, so every file created soon after many deletions in the same place costs more.
// For the same reason, leave some minutes between two runs of this benchmark on such a system.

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
    true stereo (copied). The same files in every folder; deleted at exit. */
struct TinyFolder final : BenchRunFolder
{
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

/** A new folder of the tiny files for one repetition, kept (with what the run wrote into it) until
    the process ends; null when the files could not all be written. */
TinyFolder* freshTinyFolder()
{
    static std::vector<std::unique_ptr<TinyFolder>> folders;
    folders.push_back (std::make_unique<TinyFolder>());
    auto* folder = folders.back().get();
    return folder->files.size() == static_cast<size_t> (tinyFileCount) ? folder : nullptr;
}

void reportPerFile (benchmark::State& state)
{
    // A rate of thousandths of a file per second, inverted: milliseconds per file.
    state.counters["ms_per_file"] = benchmark::Counter (static_cast<double> (tinyFileCount) * static_cast<double> (state.iterations()) / 1000.0,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

/** A whole run with the default settings over the 1,000 files. */
void BM_TinyFilesWholeRun (benchmark::State& state)
{
    auto* folder = freshTinyFolder();
    if (folder == nullptr)
    {
        state.SkipWithError ("the input files could not be written");
        return;
    }

    ProcessingRequest request;
    request.targetFolder = folder->root.getFullPathName();
    for (const auto& f : folder->files)
        request.files.add (f.getFullPathName());

    for (auto _ : state)
    {
        ProcessingRun run (request, benchFormats(), {});
        const auto outcome = run.run();
        if (outcome != ProcessingRun::Outcome::Finished || run.getCounters().errors != 0)
            state.SkipWithError ("the run did not finish cleanly");
    }
    reportPerFile (state);
}

/** plexa-batch with the default settings over the 1,000 files: scan, preflight and run. */
void BM_TinyFilesBatch (benchmark::State& state)
{
    auto* folder = freshTinyFolder();
    if (folder == nullptr)
    {
        state.SkipWithError ("the input files could not be written");
        return;
    }

    timePeerCommand (state, juce::String (PLEXA_BATCH_EXECUTABLE) + " " + shellQuoted (folder->root.getFullPathName()) + " >/dev/null 2>&1",
                     "plexa-batch");
    reportPerFile (state);
}
} // namespace

// One iteration per repetition: a second run over the same folder would write a second plx folder
// beside the first, a different job from the one measured.
BENCHMARK (BM_TinyFilesWholeRun)->Unit (benchmark::kSecond)->UseRealTime()->Iterations (1)->Repetitions (3);
BENCHMARK (BM_TinyFilesBatch)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (1)->Repetitions (3);
