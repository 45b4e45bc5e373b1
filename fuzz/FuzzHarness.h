#pragma once

// What the fuzz targets do with one input, shared with the regression test of the regular suite
// (tests/engine/FuzzRegressionTest.cpp) so that every input kept in fuzz/regressions/ replays the
// exact path that once failed, on every build, sanitizers or not.
#include "app/ProcessingSettings.h"
#include "engine/AudioInput.h"
#include "engine/ProcessingRun.h"
#include "preflight/Preflight.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <csignal>
#include <unistd.h>

namespace plexafuzz
{
inline juce::AudioFormatManager& formatManager()
{
    static juce::AudioFormatManager manager;

    if (manager.getNumKnownFormats() == 0)
        manager.registerBasicFormats();

    return manager;
}

inline void readEverything (juce::AudioFormatReader& reader)
{
    const auto channels = juce::jlimit (1, 64, static_cast<int> (reader.numChannels));
    juce::AudioBuffer<float> piece (channels, 4096);

    for (juce::int64 start = 0; start < reader.lengthInSamples; start += 4096)
    {
        const auto n = static_cast<int> (std::min (static_cast<juce::int64> (4096), reader.lengthInSamples - start));

        if (! readBlockChecked (reader, piece, n, start))
            return;
    }
}

/** The checked input on arbitrary bytes: the container check on the raw bytes, then the same bytes
    opened as a .wav, .aif and .flac file in the scratch folder and read to the end in 4096-frame
    pieces. */
inline void fuzzAudioInput (const uint8_t* data, size_t size, const juce::File& scratchFolder)
{
    {
        juce::MemoryInputStream stream (data, size, false);
        (void) checkPcmContainer (stream);
    }

    for (const char* extension : { ".wav", ".aif", ".flac" })
    {
        const auto file = scratchFolder.getChildFile ("input").withFileExtension (extension);

        if (! file.replaceWithData (data, size))
            continue;

        if (auto reader = openAudioReader (formatManager(), file))
        {
            (void) probeReader (*reader);
            readEverything (*reader);
        }

        (void) file.deleteFile();
    }
}

/** The settings and file extension one selector byte stands for:
    bits 0-1 the extension (.wav, .aif, .flac, .wav), bit 2 convert to WAV, bit 3 normalise to
    -1 dBFS, bits 4-5 the bit depth (preserve, 16, 24, 32 float), bit 6 strip a silent side and
    allow panned mono up to 12 dB, bit 7 resample to 44100 Hz. */
struct RunCase
{
    const char* extension = ".wav";
    ProcessingSettings settings;
};

inline RunCase runCaseFor (uint8_t selector)
{
    static const char* const extensions[] { ".wav", ".aif", ".flac", ".wav" };
    static const int depths[] { 0, 16, 24, 32 };

    RunCase c;
    c.extension = extensions[selector & 3];
    c.settings.chunkSeconds = 0.05; // many chunks from a small file
    c.settings.preserveOriginalFormat = (selector & 4) != 0 ? 0 : 1;
    c.settings.normaliseOn = (selector & 8) != 0 ? 1 : 0;
    c.settings.normaliseTargetDb = -1.0;
    c.settings.targetBitDepth = depths[(selector >> 4) & 3];
    c.settings.stripSilentStereoSide = (selector & 64) != 0;
    c.settings.pannedMonoMaxDiffDb = (selector & 64) != 0 ? 12.0 : 0.0;
    c.settings.targetSampleRate = (selector & 128) != 0 ? 44100 : 0;
    return c;
}

/** One file through the whole decision and writing path: the first byte chooses the settings and
    the extension (runCaseFor), the rest is the file. It is put alone in a fresh target folder
    inside the scratch folder, the preflight runs over that folder, then the processing run on the
    file (admission, analyses, decision, conversion, metadata copy, checked writes and the run log),
    and the target folder is removed again. */
inline void fuzzProcessingRun (const uint8_t* data, size_t size, const juce::File& scratchFolder)
{
    if (size < 1)
        return;

    const auto runCase = runCaseFor (data[0]);
    const auto target = scratchFolder.getChildFile ("target");
    (void) target.deleteRecursively();

    if (! target.createDirectory().wasOk())
        return;

    const auto file = target.getChildFile (juce::String ("input") + runCase.extension);

    if (file.replaceWithData (data + 1, size - 1))
    {
        (void) runPreflight (makePreflightRequest (runCase.settings, target.getFullPathName()), formatManager());

        ProcessingRun run (makeProcessingRequest (runCase.settings, target.getFullPathName(),
                                                  juce::StringArray (file.getFullPathName())),
                           formatManager(), {});
        (void) run.run();
    }

    (void) target.deleteRecursively();
}

/** A scratch folder of this process's own in the temporary folder ("<name>_<pid>"), removed when
    the process ends normally. A crash, a timeout or a killed fork-mode job leaves its folder
    behind, so folders of processes that no longer exist are removed when the next one starts. */
inline juce::File processScratchFolder (const char* name)
{
    struct Scratch
    {
        explicit Scratch (const char* prefix)
        {
            const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
#if ! defined(_WIN32) // only the fuzz targets (Linux) are killed mid-run and leave folders behind
            for (const auto& entry : juce::RangedDirectoryIterator (temp, false, juce::String (prefix) + "_*", juce::File::findDirectories))
            {
                const auto pid = entry.getFile().getFileName().fromLastOccurrenceOf ("_", false, false).getIntValue();
                if (pid > 0 && ::kill (pid, 0) != 0 && errno == ESRCH)
                    (void) entry.getFile().deleteRecursively();
            }
#endif

            folder = temp.getChildFile (juce::String (prefix) + "_" + juce::String (static_cast<int> (::getpid())));
            (void) folder.deleteRecursively();
            (void) folder.createDirectory();
        }
        ~Scratch() { (void) folder.deleteRecursively(); }
        juce::File folder;
    };

    static const Scratch scratch (name);
    return scratch.folder;
}
} // namespace plexafuzz
