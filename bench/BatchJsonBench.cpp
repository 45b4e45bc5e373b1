// Memory of plexa-batch --json at library scale: 20,000 tiny distinct mono WAVs (a 44-byte header
// and 8 samples each) in one folder, the program run once per repetition with --jobs 4 and its
// plx folder in a fresh folder of its own, with and without the document and with
// --preflight-only. Reports the child's peak resident memory ("peak_MiB", from its rusage) and its
// wall time:
//
//     taskset -c 0-3 build/plexa_bench --benchmark_filter=batchJson
//
// The document is written as it is made, so with it the peak stays within a few MiB of the one
// without, whatever the number of files.

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace
{
constexpr int jsonBenchFiles = 20000;

/** The folder of tiny files, made once per process; empty when it could not be written. */
const juce::File& tinyWavFolder()
{
    static BenchRunFolder folder ("plexa-json-bench");
    static const bool made = [] {
        for (int i = 0; i < jsonBenchFiles; ++i)
        {
            juce::MemoryOutputStream wav;
            const auto put32 = [&wav] (juce::uint32 v) { wav.writeInt (static_cast<int> (v)); };
            const auto put16 = [&wav] (int v) { wav.writeShort (static_cast<short> (v)); };
            wav.write ("RIFF", 4);
            put32 (36 + 16);
            wav.write ("WAVEfmt ", 8);
            put32 (16);
            put16 (1); // PCM
            put16 (1);
            put32 (44100);
            put32 (88200);
            put16 (2);
            put16 (16);
            wav.write ("data", 4);
            put32 (16);
            put16 (i % 30000 + 1); // distinct content: the file's number in the first two samples
            put16 (i / 30000 + 1);
            for (int k = 2; k < 8; ++k)
                put16 ((i * 7 + k * 131) % 20000 - 10000);
            if (! folder.root.getChildFile ("f" + juce::String (i).paddedLeft ('0', 6) + ".wav").replaceWithData (wav.getData(), wav.getDataSize()))
                return false;
        }
        return true;
    }();
    static const juce::File none;
    return made ? folder.root : none;
}

void batchJsonMemory (benchmark::State& state, bool json, bool preflightOnly)
{
    const auto& source = tinyWavFolder();
    if (source == juce::File())
    {
        state.SkipWithError ("the input files could not be written");
        return;
    }

    double peakMiB = 0.0;
    for (auto _ : state)
    {
        BenchRunFolder output ("plexa-json-bench-out");
        std::vector<std::string> arguments { PLEXA_BATCH_EXECUTABLE, "--jobs", "4", "--output", output.root.getFullPathName().toStdString() };
        if (preflightOnly)
            arguments.emplace_back ("--preflight-only");
        if (json)
            arguments.insert (arguments.end(), { "--json", output.root.getChildFile ("results.json").getFullPathName().toStdString() });
        arguments.push_back (source.getFullPathName().toStdString());

        const auto start = std::chrono::steady_clock::now();
        const auto [status, peak] = runWithPeakMemory (arguments);
        state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
        if (status != 0)
        {
            state.SkipWithError ("plexa-batch failed");
            break;
        }
        peakMiB = std::max (peakMiB, peak);
    }
    state.counters["peak_MiB"] = peakMiB;
}
} // namespace

BENCHMARK_CAPTURE (batchJsonMemory, TinyFilesRun, false, false)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (1);
BENCHMARK_CAPTURE (batchJsonMemory, TinyFilesRunWithJson, true, false)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (1);
BENCHMARK_CAPTURE (batchJsonMemory, TinyFilesPreflight, false, true)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (1);
BENCHMARK_CAPTURE (batchJsonMemory, TinyFilesPreflightWithJson, true, true)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (1);
