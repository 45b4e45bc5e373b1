#pragma once

#include <benchmark/benchmark.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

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

/** Runs the program with these arguments; its exit status and peak resident memory in MiB. */
inline std::pair<int, double> runWithPeakMemory (const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);

    pid_t pid = 0;
    const auto spawned = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    if (spawned != 0)
        return { -1, 0.0 };

    int status = 0;
    rusage usage {};
    if (wait4 (pid, &status, 0, &usage) != pid)
        return { -1, 0.0 };
    return { WIFEXITED (status) ? WEXITSTATUS (status) : -1, static_cast<double> (usage.ru_maxrss) / 1024.0 };
}
