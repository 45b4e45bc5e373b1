// Content hashing speed against a plain read of the same file from the page cache.
// Run: plexa_bench --benchmark_filter=ContentHash  (compare the bytes_per_second of the two rows)

#include <benchmark/benchmark.h>

#include "preflight/ContentHash.h"

#include <cstdlib>

namespace
{
constexpr juce::int64 benchFileBytes = 100 * 1024 * 1024;

/** A 100 MB file of pseudo-random bytes, made once per process and read once so both rows start
    from the page cache. Removed at exit. */
const juce::File& benchFile()
{
    static const juce::TemporaryFile temp (".bin");
    static const bool ready = [] {
        const auto& f = temp.getFile();
        juce::FileOutputStream out (f);
        if (! out.openedOk())
            return false;
        juce::Random random (42);
        std::vector<juce::uint32> block (16384);
        for (juce::int64 written = 0; written < benchFileBytes;
             written += static_cast<juce::int64> (block.size() * sizeof (juce::uint32)))
        {
            for (auto& word : block)
                word = static_cast<juce::uint32> (random.nextInt());
            out.write (block.data(), block.size() * sizeof (juce::uint32));
        }
        out.flush();
        return ! out.getStatus().failed();
    }();
    juce::ignoreUnused (ready);
    static const juce::String warm = fileContentHash (temp.getFile());
    juce::ignoreUnused (warm);
    return temp.getFile();
}

void ContentHash_FileContentHash (benchmark::State& state)
{
    const auto& f = benchFile();
    for (auto _ : state)
    {
        auto hash = fileContentHash (f);
        benchmark::DoNotOptimize (hash);
        if (hash.isEmpty())
            state.SkipWithError ("hashing failed");
    }
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations()) * benchFileBytes);
}

void ContentHash_CatFromPageCache (benchmark::State& state)
{
    const auto command = "cat " + benchFile().getFullPathName().quoted ('\'') + " > /dev/null";
    for (auto _ : state)
        if (std::system (command.toRawUTF8()) != 0)
            state.SkipWithError ("cat failed");
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations()) * benchFileBytes);
}

void ContentHash_Fnv1aInMemory (benchmark::State& state)
{
    std::vector<juce::uint8> bytes (static_cast<size_t> (state.range (0)), 0x5a);
    for (auto _ : state)
    {
        auto hash = fnv1a64Update (fnv1a64OffsetBasis, bytes.data(), bytes.size());
        benchmark::DoNotOptimize (hash);
    }
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations()) * state.range (0));
}
} // namespace

BENCHMARK (ContentHash_FileContentHash)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (ContentHash_CatFromPageCache)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (ContentHash_Fnv1aInMemory)->Arg (65536);
