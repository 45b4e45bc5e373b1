// A whole run that resamples four 60 s stereo WAVs (24-bit, 48 kHz, true stereo, so every file is
// read, analysed, resampled to 44.1 kHz and written), beside SoX doing the same conversion file by
// file ("sox -D IN OUT rate -v 44100", 24-bit WAV out), each on one core when run under taskset.
// Throughput is in audio-seconds per wall-second ("audio_s_per_s").
//
// BM_WholeProgram and BM_SoxLoop pair the whole program (plexa-batch: scan, preflight and run) with
// the SoX loop over four such files for 96 -> 48 kHz and 44.1 <-> 48 kHz, run in turn:
//
//     taskset -c 3 build/plexa_bench --benchmark_filter="WholeProgram|SoxLoop"

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "app/ProcessingSettings.h"
#include "engine/ProcessingRun.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace
{
// Each benchmark fetches a folder of generated inputs, converts every file in it once per
// iteration, clears up outside the measured time and ends in reportRate. The inputs are built on
// first use and kept for the process, so writing them falls before the timing loop. One pair of
// benchmarks uses RunFolder with the fixed rates below; the other takes its rates as arguments and
// picks its inputs through RateFolder::at. Runs inside this process are timed by the library's own
// clock, while external commands are timed by hand and handed over with SetIterationTime.
constexpr int fileCount = 4;
constexpr int fileSeconds = 60;
constexpr int sourceRate = 48000;
constexpr int targetRate = 44100;

/** The four files, made once per process in a temporary folder and deleted at exit. */
struct RunFolder final : BenchRunFolder
{
    static RunFolder& get()
    {
        static RunFolder folder;
        return folder;
    }

    // The base class is constructed before this member, so root already has its final name here. A
    // sibling folder keeps SoX's output out of the folder that ProcessingRun is given as its
    // target.
    juce::File peerOut = root.getSiblingFile (root.getFileName() + "-sox");

private:
    RunFolder() : BenchRunFolder ("plexa-resample-run-bench")
    {
        for (int i = 0; i < fileCount; ++i)
        {
            const auto file = root.getChildFile ("Take " + juce::String (i + 1) + ".wav");
            // Seeds run from 1 to 4, one per file. A file that could not be written is left out of
            // the list.
            if (write (file, static_cast<unsigned int> (i) + 1))
                files.push_back (file);
        }
    }

    static bool write (const juce::File& file, unsigned int seed)
    {
        return writeTrueStereoWav (file, sourceRate, fileSeconds, seed);
    }
};

void reportRate (benchmark::State& state)
{
    // kIsRate divides the total by the measured time, so this belongs after the loop, when
    // iterations() is final. One iteration is 4 * 60 = 240 audio-seconds; three make 720, and if
    // they took 6 s together the counter would show 120.
    state.counters["audio_s_per_s"] = benchmark::Counter (static_cast<double> (fileCount * fileSeconds) * static_cast<double> (state.iterations()),
                                                          benchmark::Counter::kIsRate);
}

void BM_ResampleRunFourWavs (benchmark::State& state)
{
    auto& folder = RunFolder::get();
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    ProcessingRequest request;
    request.targetFolder = folder.root.getFullPathName();
    for (const auto& f : folder.files)
        request.files.add (f.getFullPathName());
    request.targetSampleRate = targetRate;

    for (auto _ : state)
    {
        ProcessingRun run (request, formats, {});
        // Reaching Finished is not enough to count as success: the run's error counter must be
        // zero too.
        if (run.run() != ProcessingRun::Outcome::Finished || run.getCounters().errors != 0)
            state.SkipWithError ("the run did not finish cleanly");

        // Deleting the outputs is disk work that is not part of the conversion, so the clock stops
        // for it.
        state.PauseTiming();
        removeRunOutputs (folder.root);
        state.ResumeTiming();
    }
    reportRate (state);
}

void BM_SoxRateLoopFourWavs (benchmark::State& state)
{
    auto& folder = RunFolder::get();
    folder.peerOut.createDirectory();

    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& f : folder.files)
        {
            // -D turns dithering off and rate -v picks SoX's very high quality resampler. No
            // output bit depth is given, so SoX keeps that of the source.
            const auto command = "sox -D \"" + f.getFullPathName() + "\" \"" + folder.peerOut.getChildFile (f.getFileName()).getFullPathName()
                                 + "\" rate -v " + juce::String (targetRate) + " 2>/dev/null";
            // The shell also returns a non-zero status when it cannot find sox, hence the question
            // in the message.
            if (std::system (command.toRawUTF8()) != 0)
            {
                state.SkipWithError ("sox failed (is it installed?)");
                break;
            }
        }
        state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
        // The iteration time is already recorded, so emptying the folder costs nothing in the
        // result, and the next pass creates its files anew instead of overwriting.
        folder.peerOut.deleteRecursively();
        folder.peerOut.createDirectory();
    }
    folder.peerOut.deleteRecursively();
    reportRate (state);
}
/** Four true-stereo 60 s WAVs at one rate, made once per rate per process. */
struct RateFolder final : BenchRunFolder
{
    static RateFolder& at (int rate)
    {
        static std::map<int, std::unique_ptr<RateFolder>> folders;
        // For a rate not seen before, operator[] inserts a null pointer, which the next lines
        // fill. Both benchmarks that start from 96000 therefore read the very same files.
        auto& folder = folders[rate];
        // The constructor is private, so std::make_unique could not call it; new works from inside
        // the class.
        if (folder == nullptr)
            folder.reset (new RateFolder (rate));
        return *folder;
    }

private:
    explicit RateFolder (int rate) : BenchRunFolder ("plexa-whole-program-bench")
    {
        for (int i = 0; i < fileCount; ++i)
        {
            const auto file = root.getChildFile ("Take " + juce::String (i + 1) + ".wav");
            if (writeTrueStereoWav (file, rate, fileSeconds, static_cast<unsigned int> (i) + 1))
                files.push_back (file);
        }
    }
};

void BM_WholeProgram (benchmark::State& state, int from, int to)
{
    auto& folder = RateFolder::at (from);
    const auto command = juce::String (PLEXA_BATCH_EXECUTABLE) + " --sample-rate " + juce::String (to) + " "
                         + shellQuoted (folder.root.getFullPathName()) + " >/dev/null 2>&1";
    for (auto _ : state)
    {
        // A negative time is how timedCommand reports failure, so it must be tested before it is
        // used as a duration.
        const auto seconds = timedCommand (command);
        if (seconds < 0.0)
        {
            state.SkipWithError ("plexa-batch failed");
            // SkipWithError does not leave a range-based loop by itself.
            break;
        }
        state.SetIterationTime (seconds);
        // The program is pointed at the folder, not at a list of files, so its outputs are cleared
        // before the next iteration starts.
        removeRunOutputs (folder.root);
    }
    reportRate (state);
}

void BM_SoxLoop (benchmark::State& state, int from, int to)
{
    auto& folder = RateFolder::at (from);
    // The folder stays in place for the whole loop, so from the second iteration on SoX overwrites
    // its earlier outputs.
    const auto out = folder.root.getSiblingFile (folder.root.getFileName() + "-sox");
    out.createDirectory();
    for (auto _ : state)
    {
        // The measured span covers all four SoX processes, one after another, including the start
        // of each.
        const auto start = std::chrono::steady_clock::now();
        for (const auto& f : folder.files)
        {
            const auto command = "sox -D " + shellQuoted (f.getFullPathName()) + " "
                                 + shellQuoted (out.getChildFile (f.getFileName()).getFullPathName()) + " rate -v " + juce::String (to)
                                 + " 2>/dev/null";
            if (std::system (command.toRawUTF8()) != 0)
            {
                state.SkipWithError ("sox failed (is it installed?)");
                break;
            }
        }
        state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
    }
    out.deleteRecursively();
    reportRate (state);
}
} // namespace

// UseManualTime is needed because the work happens in child processes, whose CPU time the
// library's default measure of this process would miss. Each program run is registered next to the
// SoX loop with the same rates, so the two results appear together.
BENCHMARK_CAPTURE (BM_WholeProgram, 96000To48000, 96000, 48000)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (3);
BENCHMARK_CAPTURE (BM_SoxLoop, 96000To48000, 96000, 48000)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (3);
BENCHMARK_CAPTURE (BM_WholeProgram, 44100To48000, 44100, 48000)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (3);
BENCHMARK_CAPTURE (BM_SoxLoop, 44100To48000, 44100, 48000)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (3);
BENCHMARK_CAPTURE (BM_WholeProgram, 48000To44100, 48000, 44100)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (3);
BENCHMARK_CAPTURE (BM_SoxLoop, 48000To44100, 48000, 44100)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (3);
// UseRealTime makes the rate divide by wall time instead of CPU time; paused spans stay excluded.
BENCHMARK (BM_ResampleRunFourWavs)->Unit (benchmark::kSecond)->UseRealTime()->Iterations (3);
BENCHMARK (BM_SoxRateLoopFourWavs)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (3);
