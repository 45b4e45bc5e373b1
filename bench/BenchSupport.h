#pragma once

#include <benchmark/benchmark.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

/** The text in single quotes for sh, any single quote in it escaped. */
inline juce::String shellQuoted (const juce::String& text)
{
    return "'" + text.replace ("'", "'\\''") + "'";
}

/** Runs the shell command and returns its wall time in seconds, or a negative number when it failed. */
inline double timedCommand (const juce::String& command)
{
    const auto start = std::chrono::steady_clock::now();
    if (std::system (command.toRawUTF8()) != 0)
        return -1.0;
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

/** Times a program per iteration (the benchmark must use UseManualTime). Stops with an error
    naming the program when it fails, e.g. because it is not installed. */
inline void timePeerCommand (benchmark::State& state, const juce::String& command, const char* program)
{
    for (auto _ : state)
    {
        const auto seconds = timedCommand (command);
        if (seconds < 0.0)
        {
            state.SkipWithError ((juce::String (program) + " failed (is it installed?)").toRawUTF8());
            break;
        }
        state.SetIterationTime (seconds);
    }
}

/** JUCE's basic formats, registered once for all benchmarks. */
inline juce::AudioFormatManager& benchFormats()
{
    static juce::AudioFormatManager manager;
    if (manager.getNumKnownFormats() == 0)
        manager.registerBasicFormats();
    return manager;
}

/** A writer of a new file (FLAC for ".flac", WAV otherwise); null when the file cannot be opened or
    the format refuses the shape. */
inline std::unique_ptr<juce::AudioFormatWriter> makeBenchWriter (const juce::File& file, double sampleRate,
                                                                 unsigned int channels, int bitsPerSample)
{
    std::unique_ptr<juce::AudioFormat> format;
    if (file.hasFileExtension ("flac"))
        format = std::make_unique<juce::FlacAudioFormat>();
    else
        format = std::make_unique<juce::WavAudioFormat>();

    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (! stream->openedOk())
        return {};
    std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), sampleRate, channels,
                                                                              bitsPerSample, {}, 0));
    if (writer != nullptr)
        stream.release();
    return writer;
}

/** Removes the output folders (plx…) a run left in root, between iterations. */
inline void removeRunOutputs (const juce::File& root)
{
    for (const auto& entry : juce::RangedDirectoryIterator (root, false, "plx*", juce::File::findDirectories))
        entry.getFile().deleteRecursively();
}

/** A folder of fixture files in the temporary folder, made once per benchmark process and deleted
    with everything in it at exit. */
struct BenchRunFolder
{
    explicit BenchRunFolder (const char* name)
        : root (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile (name, "", false))
    {
        root.createDirectory();
    }

    ~BenchRunFolder() { root.deleteRecursively(); }

    BenchRunFolder (const BenchRunFolder&) = delete;
    BenchRunFolder& operator= (const BenchRunFolder&) = delete;

    juce::File root;
    std::vector<juce::File> files;
};

/** A 24-bit stereo WAV of the given length: a tone (its pitch set by seed) with a little noise on
    the left, other noise on the right. The sides differ, so a run analyses, converts and writes the
    file as true stereo. False when it could not be written. */
inline bool writeTrueStereoWav (const juce::File& file, int sampleRate, int seconds, unsigned int seed)
{
    auto writer = makeBenchWriter (file, sampleRate, 2, 24);
    if (writer == nullptr)
        return false;

    juce::Random random (static_cast<juce::int64> (seed));
    juce::AudioBuffer<float> block (2, 4096);
    const int total = sampleRate * seconds;
    const double step = juce::MathConstants<double>::twoPi * (220.0 + 20.0 * seed) / sampleRate;
    double phase = 0.0;

    for (int done = 0; done < total; done += block.getNumSamples())
    {
        const int n = juce::jmin (block.getNumSamples(), total - done);
        for (int i = 0; i < n; ++i)
        {
            block.setSample (0, i, static_cast<float> (0.4 * std::sin (phase)) + (random.nextFloat() - 0.5f) * 0.1f);
            block.setSample (1, i, (random.nextFloat() - 0.5f) * 0.6f);
            phase += step;
        }
        if (! writer->writeFromAudioSampleBuffer (block, 0, n))
            return false;
    }
    return true;
}
