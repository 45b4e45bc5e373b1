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
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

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

/** The WAV that fuzzHeaderRepair builds from one input, and what a reader must make of it. */
struct RepairCase
{
    juce::MemoryBlock file;
    int channels = 1;
    std::vector<juce::int16> samples; // interleaved, as the data chunk holds them
};

/** Builds a sound 16-bit WAV whose header lies the ways recorders and tools leave them: byte 0
    bit 0 RF64 (with ds64) instead of RIFF, bit 1 "fmt " after "data", bit 2 a LIST chunk before
    "data", bit 3 a chunk after it, bit 4 two channels, bit 5 a RIFF data size left as a
    placeholder (bit 6: 0xffffffff, else 0; the data then runs to the end of the file, so bits 0,
    1 and 3 are not used), bit 7 RIFX (big-endian sizes, fields and samples; bit 0 is not used);
    bytes 1-8 the RIFF size field (32 bits for RIFF and RIFX, the ds64's 64 bits for RF64),
    whatever it says; the rest the samples (whole frames, in the file's byte order). */
inline RepairCase repairCaseFor (const uint8_t* data, size_t size)
{
    RepairCase c;
    if (size < 9)
        return c;

    const bool placeholder = (data[0] & 0x20) != 0;
    const bool rifx = (data[0] & 0x80) != 0;
    auto flags = placeholder ? static_cast<uint8_t> (data[0] & ~0x0b) : data[0];
    if (rifx)
        flags = static_cast<uint8_t> (flags & ~0x01);
    const bool rf64 = (flags & 1) != 0;
    c.channels = (flags & 16) != 0 ? 2 : 1;
    const auto frameBytes = static_cast<size_t> (2 * c.channels);
    const auto soundBytes = (size - 9) / frameBytes * frameBytes;
    for (size_t i = 0; i < soundBytes; i += 2)
        c.samples.push_back (static_cast<juce::int16> (rifx ? (data[9 + i] << 8) | data[10 + i] : data[9 + i] | (data[10 + i] << 8)));

    juce::uint64 declared = 0;
    for (int b = 0; b < 8; ++b)
        declared |= static_cast<juce::uint64> (data[1 + b]) << (8 * b);

    const auto put32 = [rifx] (juce::MemoryOutputStream& out, juce::uint32 value) {
        if (rifx)
            out.writeIntBigEndian (static_cast<int> (value));
        else
            out.writeInt (static_cast<int> (value));
    };
    const auto put16 = [rifx] (juce::MemoryOutputStream& out, int value) {
        if (rifx)
            out.writeShortBigEndian (static_cast<short> (value));
        else
            out.writeShort (static_cast<short> (value));
    };
    const auto chunk = [&put32] (juce::MemoryOutputStream& out, const char* id, const void* body, size_t bytes, juce::uint32 sizeField) {
        out.write (id, 4);
        put32 (out, sizeField);
        out.write (body, bytes);
        if ((bytes & 1) != 0)
            out.writeByte (0);
    };

    juce::MemoryOutputStream fmt;
    put16 (fmt, 1);
    put16 (fmt, c.channels);
    put32 (fmt, 8000);
    put32 (fmt, static_cast<juce::uint32> (8000 * c.channels * 2));
    put16 (fmt, c.channels * 2);
    put16 (fmt, 16);

    juce::MemoryOutputStream body;
    body.write ("WAVE", 4);
    if (rf64)
    {
        juce::MemoryOutputStream ds64;
        ds64.writeInt64 (static_cast<juce::int64> (declared));
        ds64.writeInt64 (static_cast<juce::int64> (soundBytes));
        ds64.writeInt64 (static_cast<juce::int64> (soundBytes / frameBytes));
        ds64.writeInt (0);
        chunk (body, "ds64", ds64.getData(), ds64.getDataSize(), static_cast<juce::uint32> (ds64.getDataSize()));
    }
    const auto fmtChunk = [&] { chunk (body, "fmt ", fmt.getData(), fmt.getDataSize(), 16); };
    if ((flags & 2) == 0)
        fmtChunk();
    if ((flags & 4) != 0)
        chunk (body, "LIST", rifx ? "INFOISFT\0\0\0\x04"
                                    "abc\0"
                                  : "INFOISFT\x04\0\0\0abc\0",
               16, 16);
    const auto placeholderSize = (flags & 0x40) != 0 ? 0xffffffffu : 0u;
    chunk (body, "data", data + 9, soundBytes,
           placeholder ? placeholderSize : (rf64 ? 0xffffffffu : static_cast<juce::uint32> (soundBytes)));
    if ((flags & 2) != 0)
        fmtChunk();
    if ((flags & 8) != 0)
        chunk (body, "JUNK", "junk", 4, 4);

    juce::MemoryOutputStream out;
    out.write (rf64 ? "RF64" : rifx ? "RIFX"
                                    : "RIFF",
               4);
    put32 (out, rf64 ? 0xffffffffu : static_cast<juce::uint32> (declared));
    out << body.getMemoryBlock();
    c.file = out.getMemoryBlock();
    return c;
}

/** A WAV whose header lies (repairCaseFor) opens, and its reader gives exactly the frames of its
    data chunk, in every channel, whatever the RIFF size says: anything else aborts. */
inline void fuzzHeaderRepair (const uint8_t* data, size_t size, const juce::File& scratchFolder)
{
    const auto c = repairCaseFor (data, size);
    if (c.file.isEmpty())
        return;

    // A data size of 0 followed by what reads as a chunk (an id of four printable characters
    // whose size fits) is an empty data chunk, whatever the bytes were meant to be.
    if ((data[0] & 0x60) == 0x20 && c.samples.size() >= 4)
    {
        const auto* next = data + 9;
        const auto printable = std::all_of (next, next + 4, [] (uint8_t b) { return b >= 0x20 && b < 0x7f; });
        const auto b = (data[0] & 0x80) != 0 ? std::array<size_t, 4> { next[7], next[6], next[5], next[4] }
                                             : std::array<size_t, 4> { next[4], next[5], next[6], next[7] };
        const auto nextSize = b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24);
        if (printable && nextSize + 8 <= 2 * c.samples.size())
            return;
    }

    const auto file = scratchFolder.getChildFile ("repair.wav");
    if (! file.replaceWithData (c.file.getData(), c.file.getSize()))
        return;

    const auto frames = static_cast<int> (c.samples.size()) / c.channels;
    auto reader = openAudioReader (formatManager(), file);
    if (reader == nullptr || reader->lengthInSamples != frames || static_cast<int> (reader->numChannels) != c.channels)
        std::abort();

    juce::AudioBuffer<float> buffer (c.channels, std::max (1, frames));
    if (! readBlockChecked (*reader, buffer, frames, 0))
        std::abort();
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < c.channels; ++ch)
        {
            const auto expected = static_cast<float> (c.samples[static_cast<size_t> (i * c.channels + ch)]) / 32768.0f;
            if (buffer.getSample (ch, i) < expected || expected < buffer.getSample (ch, i))
                std::abort();
        }

    reader.reset();
    (void) file.deleteFile();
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
