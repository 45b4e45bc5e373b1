// Streaming conversions against a plain read and a plain write of the same 60 s of 24-bit stereo
// at 48 kHz. A conversion reads the source once (twice when normalising a derived mono signal) and
// writes once, so it should cost no more than two plain reads plus one plain write.
#include <benchmark/benchmark.h>

#include "engine/AudioInput.h"
#include "engine/MonoConversion.h"
#include "engine/OutputWriting.h"

#include <cmath>

namespace
{
// The counts are plain int: 48,000 frames a second for 60 s give 2,880,000 frames, far below the
// int limit. The fixture and the plain write both use them, so both cover the same length of
// audio.
constexpr int benchRate = 48000;
constexpr int benchFrames = benchRate * 60;

struct BenchFiles
{
    // The folder has to exist before the source is written into it. The whole signal is built in
    // memory first, about 23 MB as float, and released when the constructor ends.
    BenchFiles()
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("plexa-conv-bench", "", false);
        folder.createDirectory();
        source = folder.getChildFile ("source.wav");

        juce::AudioBuffer<float> buffer (2, benchFrames);
        for (int i = 0; i < benchFrames; ++i)
        {
            const auto t = static_cast<double> (i) / benchRate;
            // Each side has its own pitch and level, 440 Hz at 0.5 and 660 Hz at 0.3, so averaging
            // the two yields a signal that matches neither.
            buffer.setSample (0, i, static_cast<float> (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * t)));
            buffer.setSample (1, i, static_cast<float> (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 660.0 * t)));
        }
        // A failed write leaves an empty File here instead of a path to a partial file.
        if (! writeBufferToFile (source, ".wav", buffer, benchRate, 24, {}))
            source = juce::File();
        formats.registerBasicFormats();
    }

    // Takes the source and whatever the benchmarks wrote beside it, since their destinations are
    // children of this folder.
    ~BenchFiles() { folder.deleteRecursively(); }

    juce::File folder, source;
    juce::AudioFormatManager formats;
};

BenchFiles& files()
{
    // Built on the first call and destroyed at exit. Each benchmark calls this before its loop, so
    // generating the source stays out of the measured time.
    static BenchFiles f;
    return f;
}

void setBytes (benchmark::State& state)
{
    // Source bytes per iteration, so the rate reads in MB/s of source audio.
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations()) * files().source.getSize());
}

void BM_PlainRead (benchmark::State& state)
{
    auto& f = files();
    juce::AudioBuffer<float> chunk (2, 4096);
    for (auto _ : state)
    {
        auto reader = openAudioReader (f.formats, f.source);
        if (reader == nullptr)
        {
            state.SkipWithError ("no reader");
            return;
        }
        for (juce::int64 pos = 0; pos < reader->lengthInSamples; pos += 4096)
        {
            // The last block is shorter: 703 blocks of 4096 cover 2,879,488 frames, which leaves
            // 512.
            const auto n = static_cast<int> (std::min<juce::int64> (4096, reader->lengthInSamples - pos));
            if (! readBlockChecked (*reader, chunk, n, pos))
                state.SkipWithError ("read failed");
        }
        benchmark::DoNotOptimize (chunk.getReadPointer (0));
    }
    setBytes (state);
}

void BM_PlainWrite (benchmark::State& state)
{
    auto& f = files();
    juce::AudioBuffer<float> chunk (2, 4096);
    // The loop below fills only the left side, so the right side needs this to hold defined
    // samples (silence).
    chunk.clear();
    for (int i = 0; i < 4096; ++i)
        chunk.setSample (0, i, 0.25f * static_cast<float> (std::sin (i * 0.01)));
    const auto dest = f.folder.getChildFile ("plain.wav");
    for (auto _ : state)
    {
        // Runs inside the timed loop, so removing the previous output counts towards the
        // iteration, as it does in the two conversion benchmarks.
        dest.deleteFile();
        PendingOutputFile pending;
        if (! pending.open (dest, ".wav", benchRate, 2, 24, {}))
        {
            state.SkipWithError ("no writer");
            return;
        }
        for (int pos = 0; pos < benchFrames; pos += 4096)
            if (! pending.writeFrames (chunk.getArrayOfReadPointers(), std::min (4096, benchFrames - pos)))
                state.SkipWithError ("write failed");
        // Finishing belongs to the cost of a write, so it is timed with the blocks.
        if (! pending.finish())
            state.SkipWithError ("finish failed");
    }
    setBytes (state);
}

void BM_MonoConversionStreaming (benchmark::State& state)
{
    auto& f = files();
    const auto normalise = state.range (0) != 0;
    const auto dest = f.folder.getChildFile ("mono.wav");
    for (auto _ : state)
    {
        dest.deleteFile();
        // Average derives a mono signal from both sides, so with normalise set this is the case
        // that reads the source twice.
        if (! convertToMonoStreaming (f.formats, f.source, dest, MonoSource::Average, ConversionOptions {}.withChunkSeconds (3.0).withBitDepth (0).withNormalisation (normalise, -1.0)))
            state.SkipWithError ("conversion failed");
    }
    setBytes (state);
}

void BM_RewriteStreaming (benchmark::State& state)
{
    auto& f = files();
    const auto normalise = state.range (0) != 0;
    const auto dest = f.folder.getChildFile ("rewrite.wav");
    for (auto _ : state)
    {
        dest.deleteFile();
        // The options match those of the mono conversion, so the two benchmarks differ in the
        // function called and the channels kept.
        if (! rewriteStreaming (f.formats, f.source, dest, StreamedChannels::All, ConversionOptions {}.withChunkSeconds (3.0).withBitDepth (0).withNormalisation (normalise, -1.0)))
            state.SkipWithError ("rewrite failed");
    }
    setBytes (state);
}
} // namespace

BENCHMARK (BM_PlainRead)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_PlainWrite)->Unit (benchmark::kMillisecond);
// Registers two runs, normalise:0 and normalise:1, which the function reads back through
// state.range (0).
BENCHMARK (BM_MonoConversionStreaming)->Arg (0)->Arg (1)->ArgName ("normalise")->Unit (benchmark::kMillisecond);
BENCHMARK (BM_RewriteStreaming)->Arg (0)->Arg (1)->ArgName ("normalise")->Unit (benchmark::kMillisecond);
