// Checked audio input against the plain readers it wraps, on 60 s of 24-bit stereo at 48 kHz.
// Run: plexa_bench --benchmark_filter=ReadInput
// Compare audio_s_per_wall_s of CheckedWav with PlainJuceWav, and of StrictFlac with BareLibFlac.

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "engine/AudioInput.h"

#include <FLAC/stream_decoder.h>

#include <chrono>

namespace
{
constexpr int readBenchRate = 48000;
constexpr int readBenchSeconds = 60;
constexpr int readBenchFrames = readBenchRate * readBenchSeconds;
// Frames per read. The file's 2,880,000 frames make 704 reads, the last of 512 frames.
constexpr int readBenchPiece = 4096;

/** Music-like content (two tones and a little noise) so FLAC has realistic work to do. */
juce::AudioBuffer<float> readBenchSignal()
{
    juce::AudioBuffer<float> buffer (2, readBenchFrames);
    // The fixed seed gives the same noise in every process, so the FLAC encoder gets the same
    // input from run to run.
    juce::Random random (7);

    for (int c = 0; c < 2; ++c)
    {
        auto* d = buffer.getWritePointer (c);

        for (int i = 0; i < readBenchFrames; ++i)
            d[i] = 0.4f * std::sin (0.0577f * static_cast<float> (i) * static_cast<float> (c + 1)) + 0.2f * std::sin (0.0031f * static_cast<float> (i))
                   + 0.02f * (random.nextFloat() - 0.5f);
    }

    return buffer;
}

const juce::File& readBenchFile (const char* extension)
{
    // Both files are made on the first call, whichever extension is asked for, and deleted at
    // exit. The statics are initialised in order, so both paths exist before the lambda writes to
    // them.
    static const juce::TemporaryFile wav (".wav");
    static const juce::TemporaryFile flac (".flac");
    static const bool made = [] {
        const auto signal = readBenchSignal();

        for (const auto* temp : { &wav, &flac })
        {
            const auto& f = temp->getFile();
            // Lives for one turn of the loop. Its destructor completes the file, so both files are
            // closed before a benchmark opens them.
            auto writer = makeBenchWriter (f, readBenchRate, 2, 24);

            if (writer == nullptr)
                return false;

            if (! writer->writeFromAudioSampleBuffer (signal, 0, signal.getNumSamples()))
                return false;
        }

        return true;
    }();
    juce::ignoreUnused (made);
    // Any extension other than "wav" selects the FLAC file.
    return juce::String (extension) == "wav" ? wav.getFile() : flac.getFile();
}

juce::AudioFormatManager& readBenchManager() { return benchFormats(); }

/** Runs one whole-file pass per iteration and reports audio seconds per wall-clock second. */
template <typename Pass>
void runReadBench (benchmark::State& state, Pass&& pass)
{
    // Adds up the time of the passes alone, without the loop's own overhead. A failed pass returns
    // before the counter is set, so that run reports no rate.
    double wallSeconds = 0.0;
    juce::int64 passes = 0;

    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();

        if (! pass())
        {
            state.SkipWithError ("read failed");
            return;
        }

        wallSeconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        ++passes;
    }

    // Already a rate, so the counter carries no flag. Ten passes in 0.5 s give 10 * 60 / 0.5 =
    // 1200 seconds of audio per second.
    state.counters["audio_s_per_wall_s"] = benchmark::Counter (static_cast<double> (passes) * readBenchSeconds / wallSeconds);
}

/** openAudioReader + readBlockChecked over the whole file, as the program reads. */
void readChecked (benchmark::State& state, const char* extension)
{
    // Fetched before the loop, so making the files is not timed. The lambda holds references to
    // this and to piece, which is fine because it only runs inside runReadBench.
    const auto& f = readBenchFile (extension);
    juce::AudioBuffer<float> piece (2, readBenchPiece);

    runReadBench (state, [&] {
        // A new reader for each pass, so the cost of opening the file is part of the result, as in
        // the plain JUCE and libFLAC passes.
        auto reader = openAudioReader (readBenchManager(), f);

        if (reader == nullptr)
            return false;

        for (juce::int64 pos = 0; pos < reader->lengthInSamples; pos += readBenchPiece)
            if (! readBlockChecked (*reader, piece, static_cast<int> (std::min (static_cast<juce::int64> (readBenchPiece), reader->lengthInSamples - pos)), pos))
                return false;

        benchmark::DoNotOptimize (piece.getReadPointer (0));
        return true;
    });
}

void ReadInput_CheckedWav (benchmark::State& state) { readChecked (state, "wav"); }

void ReadInput_PlainJuceWav (benchmark::State& state)
{
    const auto& f = readBenchFile ("wav");
    juce::AudioBuffer<float> piece (2, readBenchPiece);

    runReadBench (state, [&] {
        // Same file, block size and loop as readChecked, but straight from JUCE's manager, so the
        // difference between the two rows is the cost of the checked opening and reading.
        std::unique_ptr<juce::AudioFormatReader> reader (readBenchManager().createReaderFor (f));

        if (reader == nullptr)
            return false;

        for (juce::int64 pos = 0; pos < reader->lengthInSamples; pos += readBenchPiece)
            if (! reader->read (&piece, 0, static_cast<int> (std::min (static_cast<juce::int64> (readBenchPiece), reader->lengthInSamples - pos)), pos, true, true))
                return false;

        benchmark::DoNotOptimize (piece.getReadPointer (0));
        return true;
    });
}

void ReadInput_StrictFlac (benchmark::State& state) { readChecked (state, "flac"); }

FLAC__StreamDecoderWriteStatus readBenchIgnoreFrame (const FLAC__StreamDecoder*, const FLAC__Frame*, const FLAC__int32* const[], void*)
{
    // Any other status would make libFLAC stop decoding before the end of the file.
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC refuses to initialise a decoder without an error callback, so one is passed even though
// it does nothing. The metadata callback may be null.
void readBenchIgnoreError (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

/** libFLAC decoding alone: a file decoder, frames thrown away; with or without its MD5 check. */
void readBenchBareLibFlac (benchmark::State& state, bool md5)
{
    const auto path = readBenchFile ("flac").getFullPathName();

    runReadBench (state, [&] {
        auto* decoder = FLAC__stream_decoder_new();

        // Has to come before the init call, because libFLAC rejects the setting on an initialised
        // decoder.
        if (decoder != nullptr)
            FLAC__stream_decoder_set_md5_checking (decoder, md5);

        // The conditions run in order and stop at the first failure, so decoding is not attempted
        // on a decoder that did not initialise.
        bool ok = decoder != nullptr
                  && FLAC__stream_decoder_init_file (decoder, path.toRawUTF8(), readBenchIgnoreFrame, nullptr, readBenchIgnoreError, nullptr)
                         == FLAC__STREAM_DECODER_INIT_STATUS_OK
                  && FLAC__stream_decoder_process_until_end_of_stream (decoder);

        if (decoder != nullptr)
        {
            // The finish call stands on the left so that it runs even when ok is already false.
            // With MD5 checking on, it returns false if the decoded audio does not match the
            // stored signature, which fails the pass.
            ok = FLAC__stream_decoder_finish (decoder) && ok;
            FLAC__stream_decoder_delete (decoder);
        }

        return ok;
    });
}

void ReadInput_BareLibFlac (benchmark::State& state)
{
    readBenchBareLibFlac (state, false);
}

void ReadInput_BareLibFlacWithMd5 (benchmark::State& state)
{
    // Differs from the run above only in the flag, so the gap between the two rows is the cost of
    // the MD5 check.
    readBenchBareLibFlac (state, true);
}
} // namespace

// Real time makes the library's own figures wall-clock based, like the counter from runReadBench.
BENCHMARK (ReadInput_CheckedWav)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (ReadInput_PlainJuceWav)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (ReadInput_StrictFlac)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (ReadInput_BareLibFlac)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (ReadInput_BareLibFlacWithMd5)->Unit (benchmark::kMillisecond)->UseRealTime();
