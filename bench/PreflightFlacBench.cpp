// The preflight of a folder of FLAC files against a bare libFLAC decode of the same files with
// MD5 checking (what `flac -t` does), one core.
//
// Run: taskset -c 5 plexa_bench --benchmark_filter='PreflightFlac.*jobs:1/'
//   A folder of 20 stereo FLAC files of 60 s, 24-bit 48 kHz, default settings.
//   Both are timed in the same iteration: preflight_s (the whole preflight) and libflac_md5_s (per
//   file one libFLAC stream decode with MD5 checking, the samples dropped, one after the other).
//   ratio = preflight time / libFLAC time.
// With four jobs on four cores: taskset -c 4-7 plexa_bench --benchmark_filter='PreflightFlac.*jobs:4/'
//   (the libFLAC pass stays on one core, so ratio then shows the gain of the jobs as well).

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "preflight/Preflight.h"

#include <FLAC/stream_decoder.h>

#include <chrono>
#include <cmath>

namespace
{
constexpr int flacRate = 48000;

/** Three drifting partials and a little noise, different on each side and in every file, so the
    encoder has realistic work and the files are true stereo. */
bool writeFlacTake (const juce::File& file, int seed)
{
    auto writer = makeBenchWriter (file, flacRate, 2, 24);
    if (writer == nullptr)
        return false;

    constexpr int blockFrames = 48000;
    juce::AudioBuffer<float> block (2, blockFrames);
    juce::Random random (seed);

    for (int second = 0; second < 60; ++second)
    {
        for (int c = 0; c < 2; ++c)
        {
            auto* d = block.getWritePointer (c);
            const double base = 110.0 * (1 + seed % 5) * (c == 0 ? 1.0 : 1.25);
            for (int i = 0; i < blockFrames; ++i)
            {
                const double t = (second * blockFrames + i) / static_cast<double> (flacRate);
                d[i] = static_cast<float> (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * base * t)
                                           + 0.15 * std::sin (2.0 * juce::MathConstants<double>::pi * base * 2.01 * t)
                                           + 0.05 * std::sin (2.0 * juce::MathConstants<double>::pi * 3.3 * t))
                       + 0.01f * (random.nextFloat() - 0.5f);
            }
        }
        if (! writer->writeFromAudioSampleBuffer (block, 0, blockFrames))
            return false;
    }
    return true;
}

/** The folder of the twenty files, written once and deleted at exit. */
struct FlacFolder
{
    FlacFolder()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("plexa-preflight-flac-bench", "", false))
    {
        folder.createDirectory();
        for (int i = 0; i < 20; ++i)
            if (! writeFlacTake (folder.getChildFile ("take " + juce::String (i).paddedLeft ('0', 2) + ".flac"), i + 1))
                return;
    }
    ~FlacFolder() { folder.deleteRecursively(); }

    juce::File folder;
};

const juce::File& flacFolder()
{
    static const FlacFolder bench;
    return bench.folder;
}

FLAC__StreamDecoderWriteStatus dropSamples (const FLAC__StreamDecoder*, const FLAC__Frame*, const FLAC__int32* const[], void*)
{
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void noteError (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* failed)
{
    *static_cast<bool*> (failed) = true;
}

/** One libFLAC decode of the whole file with MD5 checking; true when it decoded cleanly and the
    signature matched. */
bool libFlacTest (const juce::File& file)
{
    auto* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr)
        return false;

    bool failed = false;
    FLAC__stream_decoder_set_md5_checking (decoder, true);
    const bool started = FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), dropSamples, nullptr,
                                                         noteError, &failed)
                         == FLAC__STREAM_DECODER_INIT_STATUS_OK;
    const bool decoded = started && FLAC__stream_decoder_process_until_end_of_stream (decoder);
    const bool md5Matched = FLAC__stream_decoder_finish (decoder);
    FLAC__stream_decoder_delete (decoder);
    return decoded && md5Matched && ! failed;
}

void preflightOfFlacFiles (benchmark::State& state)
{
    const auto& folder = flacFolder();
    const auto files = collectAudioFiles (folder, true);
    if (files.size() != 20)
    {
        state.SkipWithError ("the FLAC files could not be written");
        return;
    }

    const auto jobs = static_cast<int> (state.range (0));
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    PreflightRequest request;
    request.targetFolder = folder.getFullPathName();

    double preflightSeconds = 0.0, libFlacSeconds = 0.0;
    bool ok = true;
    for (auto _ : state)
    {
        const auto t0 = std::chrono::steady_clock::now();
        bool finishedUnblocked = false;
        PreflightCallbacks callbacks;
        callbacks.onFinished = [&finishedUnblocked] (auto&&, auto&&, auto&&, bool blocked) { finishedUnblocked = ! blocked; };
        PreflightRun run (request, formats, std::move (callbacks));
        run.setJobs (jobs);
        const bool finished = run.run();
        const auto t1 = std::chrono::steady_clock::now();
        for (const auto& f : files)
            ok = libFlacTest (f) && ok;
        const auto t2 = std::chrono::steady_clock::now();

        ok = ok && finished && finishedUnblocked;
        preflightSeconds += std::chrono::duration<double> (t1 - t0).count();
        libFlacSeconds += std::chrono::duration<double> (t2 - t1).count();
        state.SetIterationTime (std::chrono::duration<double> (t1 - t0).count());
    }

    if (! ok)
    {
        state.SkipWithError ("a preflight or a libFLAC decode failed");
        return;
    }

    const auto n = static_cast<double> (state.iterations());
    state.counters["preflight_s"] = preflightSeconds / n;
    state.counters["libflac_md5_s"] = libFlacSeconds / n;
    state.counters["ratio"] = preflightSeconds / libFlacSeconds;
}
} // namespace

BENCHMARK (preflightOfFlacFiles)->Name ("PreflightFlac.VsLibFlacMd5")->ArgName ("jobs")->Arg (1)->Arg (4)->Unit (benchmark::kMillisecond)->UseManualTime()->Iterations (3);
