// The whole preflight against the plain passes it has to make, and its peak memory.
//
// Run: plexa_bench --benchmark_filter=Preflight.Throughput
//   A folder of 20 stereo files of 60 s, 24-bit 48 kHz (10 WAV, 10 FLAC), default settings.
//   preflight_audio_s_per_s: the whole preflight; plain_audio_s_per_s: the sum of the plain passes
//   it must make, timed in the same iteration: per file one byte read with the content hash, and
//   one plain JUCE decode for the peak and one for the stereo analysis, plus one for the FLAC
//   integrity check of a FLAC file. ratio = preflight time / plain time.
//
// Memory (each in a process of its own, since the peak resident size is per process):
//   PLEXA_BENCH_MEMORY=1 plexa_bench --benchmark_filter=Preflight.PeakMemory.ManySmallFiles
//   PLEXA_BENCH_MEMORY=1 plexa_bench --benchmark_filter=Preflight.PeakMemory.OneLargeFile
//   baseline_rss_mib: resident size just before the run (the folder already generated);
//   run_peak_rss_mib: the largest resident size sampled every 2 ms during the run;
//   process_peak_rss_mib: getrusage's peak for the whole process, generation included.

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "preflight/ContentHash.h"
#include "preflight/Preflight.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include <sys/resource.h>
#include <unistd.h>

namespace
{
constexpr int benchRate = 48000;

/** The resident size now, from /proc/self/statm (Linux). */
[[nodiscard]] double currentRssMiB()
{
    const auto fields = juce::StringArray::fromTokens (juce::File ("/proc/self/statm").loadFileAsString(), false);
    return fields.size() > 1 ? fields[1].getDoubleValue() * static_cast<double> (getpagesize()) / 1048576.0 : 0.0;
}

/** Samples the resident size every 2 ms while it lives and keeps the largest. */
class RssSampler final : public juce::Thread
{
public:
    RssSampler() : juce::Thread ("RssSampler") { startThread(); }
    ~RssSampler() override { stopThread (1000); }

    void run() override
    {
        while (! threadShouldExit())
        {
            peak = std::max (peak.load(), currentRssMiB());
            wait (2);
        }
    }

    std::atomic<double> peak { 0.0 };
};

[[nodiscard]] double peakRssMiB()
{
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    return static_cast<double> (usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

/** Two tones and a little noise per channel, different on each side, so the file is true stereo
    and FLAC has realistic work to do. */
juce::AudioBuffer<float> benchSignal (int numFrames, int seed)
{
    juce::AudioBuffer<float> buffer (2, numFrames);
    juce::Random random (seed);
    for (int c = 0; c < 2; ++c)
    {
        auto* d = buffer.getWritePointer (c);
        const float f1 = 0.0577f * static_cast<float> (c + 1) + 0.001f * static_cast<float> (seed);
        for (int i = 0; i < numFrames; ++i)
            d[i] = 0.4f * std::sin (f1 * static_cast<float> (i)) + 0.2f * std::sin (0.0031f * static_cast<float> (i + c * 977))
                   + 0.02f * (random.nextFloat() - 0.5f);
    }
    return buffer;
}

bool writeBenchFile (const juce::File& file, const juce::AudioBuffer<float>& signal, int repeats)
{
    file.getParentDirectory().createDirectory();
    auto writer = makeBenchWriter (file, benchRate, 2, 24);
    if (writer == nullptr)
        return false;

    for (int r = 0; r < repeats; ++r)
        if (! writer->writeFromAudioSampleBuffer (signal, 0, signal.getNumSamples()))
            return false;
    return true;
}

/** A fresh folder under the temporary directory, deleted at exit. */
struct BenchFolder
{
    explicit BenchFolder (const char* name)
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile (name, "", false))
    {
        folder.createDirectory();
    }
    ~BenchFolder() { folder.deleteRecursively(); }

    juce::File folder;
};

const BenchFolder& throughputFolder()
{
    static const BenchFolder bench ("plexa-preflight-bench");
    static const bool made = [] {
        for (int i = 0; i < 20; ++i)
        {
            const auto signal = benchSignal (benchRate * 60, i + 1);
            const auto name = juce::String ("take ") + juce::String (i).paddedLeft ('0', 2) + (i % 2 == 0 ? ".wav" : ".flac");
            if (! writeBenchFile (bench.folder.getChildFile (name), signal, 1))
                return false;
        }
        return true;
    }();
    juce::ignoreUnused (made);
    return bench;
}

PreflightRequest requestFor (const juce::File& folder)
{
    PreflightRequest request;
    request.targetFolder = folder.getFullPathName();
    return request;
}

/** One plain JUCE decode of the whole file in pieces of 4096 frames. */
bool plainDecode (juce::AudioFormatManager& formats, const juce::File& file, juce::AudioBuffer<float>& buffer)
{
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return false;
    for (juce::int64 pos = 0; pos < reader->lengthInSamples; pos += 4096)
    {
        const auto n = static_cast<int> (std::min<juce::int64> (4096, reader->lengthInSamples - pos));
        if (! reader->read (&buffer, 0, n, pos, true, true))
            return false;
    }
    benchmark::DoNotOptimize (buffer.getReadPointer (0)[0]);
    return true;
}

/** One byte read of the whole file in 64 KiB blocks with the content hash over it. */
bool plainHashRead (const juce::File& file)
{
    juce::FileInputStream in (file);
    if (! in.openedOk())
        return false;
    juce::HeapBlock<char> block (65536);
    auto hash = fnv1a64OffsetBasis;
    for (;;)
    {
        const int n = in.read (block.get(), 65536);
        if (n <= 0)
            break;
        hash = fnv1a64Update (hash, block.get(), static_cast<size_t> (n));
    }
    benchmark::DoNotOptimize (hash);
    return true;
}

double audioSecondsIn (juce::AudioFormatManager& formats, const std::vector<juce::File>& files)
{
    double seconds = 0.0;
    for (const auto& f : files)
        if (std::unique_ptr<juce::AudioFormatReader> r (formats.createReaderFor (f)); r != nullptr)
            seconds += static_cast<double> (r->lengthInSamples) / r->sampleRate;
    return seconds;
}

void preflightThroughput (benchmark::State& state)
{
    const auto& bench = throughputFolder();
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    const auto files = collectAudioFiles (bench.folder, true);
    const double audioSeconds = audioSecondsIn (formats, files);
    juce::AudioBuffer<float> buffer (2, 4096);

    double preflightSeconds = 0.0, plainSeconds = 0.0;
    bool ok = true;
    for (auto _ : state)
    {
        const auto t0 = std::chrono::steady_clock::now();
        const auto result = runPreflight (requestFor (bench.folder), formats);
        const auto t1 = std::chrono::steady_clock::now();

        for (const auto& f : files)
        {
            ok = ok && plainHashRead (f);
            const int decodes = f.hasFileExtension ("flac") ? 3 : 2;
            for (int d = 0; d < decodes; ++d)
                ok = ok && plainDecode (formats, f, buffer);
        }
        const auto t2 = std::chrono::steady_clock::now();

        ok = ok && result.has_value() && result->files.size() == 20 && ! result->startBlocked;
        preflightSeconds += std::chrono::duration<double> (t1 - t0).count();
        plainSeconds += std::chrono::duration<double> (t2 - t1).count();
    }

    if (! ok)
        state.SkipWithError ("the bench folder could not be made or read");

    const auto iterations = static_cast<double> (state.iterations());
    state.counters["preflight_audio_s_per_s"] = audioSeconds * iterations / preflightSeconds;
    state.counters["plain_audio_s_per_s"] = audioSeconds * iterations / plainSeconds;
    state.counters["ratio"] = preflightSeconds / plainSeconds;
}

void preflightPeakMemory (benchmark::State& state, bool manySmallFiles)
{
    if (std::getenv ("PLEXA_BENCH_MEMORY") == nullptr)
    {
        state.SkipWithError ("set PLEXA_BENCH_MEMORY=1 and run this benchmark alone");
        return;
    }

    const BenchFolder bench (manySmallFiles ? "plexa-preflight-small" : "plexa-preflight-large");
    bool ok = true;
    double audioSeconds = 0.0;
    if (manySmallFiles)
    {
        // 1,000 stereo files of half a second, in ten subfolders.
        const auto signal = benchSignal (benchRate / 2, 3);
        for (int i = 0; i < 1000 && ok; ++i)
            ok = writeBenchFile (bench.folder.getChildFile ("set " + juce::String (i / 100))
                                     .getChildFile ("clip " + juce::String (i).paddedLeft ('0', 4) + ".wav"),
                                 signal, 1);
        audioSeconds = 500.0;
    }
    else
    {
        // One 24-bit stereo WAV of about 600 MB (2,100 s), written from a 60 s block.
        const auto signal = benchSignal (benchRate * 60, 5);
        ok = writeBenchFile (bench.folder.getChildFile ("long take.wav"), signal, 35);
        audioSeconds = 2100.0;
    }

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const double baseline = currentRssMiB();
    double seconds = 0.0, duringRun = 0.0;

    for (auto _ : state)
    {
        RssSampler sampler;
        const auto t0 = std::chrono::steady_clock::now();
        const auto result = runPreflight (requestFor (bench.folder), formats);
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
        ok = ok && result.has_value() && ! result->files.empty();
        duringRun = std::max (duringRun, sampler.peak.load());
    }

    if (! ok)
        state.SkipWithError ("the bench folder could not be made or read");
    state.counters["baseline_rss_mib"] = baseline;
    state.counters["run_peak_rss_mib"] = duringRun;
    state.counters["process_peak_rss_mib"] = peakRssMiB();
    state.counters["audio_s_per_s"] = audioSeconds * static_cast<double> (state.iterations()) / seconds;
}
} // namespace

BENCHMARK (preflightThroughput)->Name ("Preflight.Throughput")->Unit (benchmark::kSecond)->Iterations (3)->UseRealTime();
BENCHMARK_CAPTURE (preflightPeakMemory, ManySmallFiles, true)
    ->Name ("Preflight.PeakMemory.ManySmallFiles")
    ->Unit (benchmark::kSecond)
    ->Iterations (1)
    ->UseRealTime();
BENCHMARK_CAPTURE (preflightPeakMemory, OneLargeFile, false)
    ->Name ("Preflight.PeakMemory.OneLargeFile")
    ->Unit (benchmark::kSecond)
    ->Iterations (1)
    ->UseRealTime();
