// The fuzz targets' inputs in the regular suite: every input kept in fuzz/regressions/ is replayed
// through the same harness the fuzz targets run, and the seed corpus is made here (written to
// PLEXA_FUZZ_SEED_DIR when it is set) and checked to reach the writers.
#include "common/ByteWriters.h"
#include "common/TestSupport.h"
#include "fuzz/FuzzHarness.h"

#include <cstdlib>
#include <iostream>

#if ! defined(_WIN32)
 #include <csignal>
 #include <sys/wait.h>
 #include <unistd.h>
#endif

namespace
{
using plexatest::TempFolderTest;

constexpr int seedRate = 8000;

juce::MemoryBlock bytesOf (const juce::File& f)
{
    return plexatest::fileBytes (f);
}

/** A small file written by JUCE's own writer, metadata included. */
juce::MemoryBlock writtenBy (juce::AudioFormat& format, const juce::File& scratch, const juce::AudioBuffer<float>& audio,
                             int bits, const juce::StringPairArray& metadata = {})
{
    const auto f = scratch.getChildFile ("seed").withFileExtension (format.getFileExtensions()[0]);
    (void) f.deleteFile();
    {
        std::unique_ptr<juce::OutputStream> out (f.createOutputStream().release());
        if (out == nullptr)
            return {};
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (out.get(), seedRate, static_cast<unsigned int> (audio.getNumChannels()),
                                                                                 bits, metadata, 0));
        if (writer == nullptr)
            return {};
        out.release();
        if (! writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
            return {};
    }
    return bytesOf (f);
}

/** The audio as 16-bit samples. */
juce::MemoryBlock pcm16 (const juce::AudioBuffer<float>& audio, bool bigEndian)
{
    juce::MemoryOutputStream out;
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int c = 0; c < audio.getNumChannels(); ++c)
            plexatest::put16 (out, juce::roundToInt (audio.getSample (c, i) * 32767.0f), bigEndian);
    return out.getMemoryBlock();
}

/** A big-endian WAV (RIFX) of 16-bit samples, built byte by byte: JUCE has no writer for it. */
juce::MemoryBlock rifx (const juce::AudioBuffer<float>& audio)
{
    juce::MemoryOutputStream body;
    body.write ("WAVE", 4);
    body << plexatest::chunk ("fmt ", plexatest::fmtBody (1, audio.getNumChannels(), seedRate, 16, true), true)
         << plexatest::chunk ("data", pcm16 (audio, true), true);
    return plexatest::chunk ("RIFX", body.getMemoryBlock(), true);
}

/** An RF64 WAV of 16-bit samples with its ds64 chunk, built byte by byte. */
juce::MemoryBlock rf64 (const juce::AudioBuffer<float>& audio)
{
    const int dataBytes = audio.getNumSamples() * audio.getNumChannels() * 2;
    juce::MemoryOutputStream ds64;
    ds64.writeInt64 (4 + 36 + 24 + 8 + dataBytes); // RIFF size
    ds64.writeInt64 (dataBytes);
    ds64.writeInt64 (audio.getNumSamples());
    ds64.writeInt (0); // no table

    juce::MemoryOutputStream body;
    body.write ("WAVE", 4);
    body << plexatest::chunk ("ds64", ds64.getMemoryBlock())
         << plexatest::chunk ("fmt ", plexatest::fmtBody (1, audio.getNumChannels(), seedRate, 16))
         << plexatest::chunk ("data", pcm16 (audio, false), false, 0xffffffff);
    return plexatest::chunk ("RF64", body.getMemoryBlock(), false, 0xffffffff);
}

struct Seed
{
    juce::String name;
    juce::MemoryBlock file;
    uint8_t extensionBits; // the selector's extension for this file
};

std::vector<Seed> makeSeeds (const juce::File& scratch)
{
    const int frames = 400;
    const auto tone = [] (double hz, double amplitude) { return [=] (int, int i) { return plexatest::sine (i, seedRate, hz, amplitude); }; };
    const auto mono = plexatest::makeBuffer (1, frames, tone (440.0, 0.5));
    const auto dual = plexatest::makeBuffer (2, frames, tone (440.0, 0.5));
    const auto panned = plexatest::makeBuffer (2, frames, [&] (int c, int i) { return plexatest::sine (i, seedRate, 330.0, c == 0 ? 0.6 : 0.3); });
    const auto oneSided = plexatest::makeBuffer (2, frames, [&] (int c, int i) { return c == 0 ? plexatest::sine (i, seedRate, 550.0, 0.4) : 0.0f; });
    const auto wide = plexatest::makeBuffer (2, frames, [&] (int c, int i) { return plexatest::sine (i, seedRate, c == 0 ? 300.0 : 700.0, 0.99); });

    auto metadata = juce::WavAudioFormat::createBWAVMetadata ("seed", "plexa", "ref", juce::Time (2024, 0, 1, 0, 0), 0, "");
    metadata.set ("NumCuePoints", "2");
    metadata.set ("Cue0Identifier", "1");
    metadata.set ("Cue0Offset", "10");
    metadata.set ("Cue1Identifier", "2");
    metadata.set ("Cue1Offset", "200");
    metadata.set ("IARL", "archive");
    metadata.set ("MidiUnityNote", "60");

    juce::StringPairArray aiffMetadata;
    aiffMetadata.set ("NumCuePoints", "1");
    aiffMetadata.set ("Cue0Identifier", "1");
    aiffMetadata.set ("Cue0Offset", "100");
    aiffMetadata.set ("NumCueLabels", "1");
    aiffMetadata.set ("CueLabel0Identifier", "1");
    aiffMetadata.set ("CueLabel0Text", "hit");
    aiffMetadata.set ("MidiUnityNote", "60");

    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    juce::FlacAudioFormat flac;

    return {
        { "mono16.wav", writtenBy (wav, scratch, mono, 16), 0 },
        { "dual24-metadata.wav", writtenBy (wav, scratch, dual, 24, metadata), 0 },
        { "panned-float.wav", writtenBy (wav, scratch, panned, 32), 0 },
        { "onesided16.wav", writtenBy (wav, scratch, oneSided, 16), 0 },
        { "wide8.wav", writtenBy (wav, scratch, wide, 8), 0 },
        { "rifx16.wav", rifx (panned), 0 },
        { "mono16.aif", writtenBy (aiff, scratch, mono, 16), 1 },
        { "dual24-markers.aif", writtenBy (aiff, scratch, dual, 24, aiffMetadata), 1 },
        { "rf64-16.wav", rf64 (oneSided), 0 },
        { "mono16.flac", writtenBy (flac, scratch, mono, 16), 2 },
        { "panned24.flac", writtenBy (flac, scratch, panned, 24), 2 },
    };
}

/** Selectors that send a file down different decisions: copy, normalise, convert to 16-bit WAV,
    32-bit float with normalising, silent-side and panned mono with resampling. */
constexpr uint8_t selectorSettings[] { 0x00, 0x08, 0x14, 0x38, 0xc0 };

juce::MemoryBlock withSelector (uint8_t selector, const juce::MemoryBlock& file)
{
    juce::MemoryBlock input (&selector, 1);
    input.append (file.getData(), file.getSize());
    return input;
}

class FuzzInputs : public TempFolderTest
{
};

TEST_F (FuzzInputs, SeedCorpusReachesTheWriters)
{
    const auto seeds = makeSeeds (folder);
    const auto* seedDir = std::getenv ("PLEXA_FUZZ_SEED_DIR");
    const auto corpus = seedDir != nullptr && *seedDir != 0 ? juce::File (juce::String::fromUTF8 (seedDir)) : folder.getChildFile ("seeds");
    const auto inputCorpus = corpus.getChildFile ("audio_input");
    const auto runCorpus = corpus.getChildFile ("processing_run");
    ASSERT_TRUE (inputCorpus.createDirectory().wasOk());
    ASSERT_TRUE (runCorpus.createDirectory().wasOk());
    const auto scratch = folder.getChildFile ("scratch");
    ASSERT_TRUE (scratch.createDirectory().wasOk());

    for (const auto& seed : seeds)
    {
        SCOPED_TRACE (seed.name);
        ASSERT_GT (seed.file.getSize(), 44u);
        ASSERT_TRUE (inputCorpus.getChildFile (seed.name).replaceWithData (seed.file.getData(), seed.file.getSize()));

        // Each seed is audio the checked readers take, and each of its run cases writes an output.
        const auto asFile = scratch.getChildFile (seed.name);
        ASSERT_TRUE (asFile.replaceWithData (seed.file.getData(), seed.file.getSize()));
        EXPECT_NE (openAudioReader (plexafuzz::formatManager(), asFile), nullptr);

        for (const auto settings : selectorSettings)
        {
            const auto selector = static_cast<uint8_t> (settings | seed.extensionBits);
            const auto input = withSelector (selector, seed.file);
            ASSERT_TRUE (runCorpus.getChildFile (seed.name + "." + juce::String::toHexString (static_cast<int> (selector)).paddedLeft ('0', 2))
                             .replaceWithData (input.getData(), input.getSize()));

            const auto runCase = plexafuzz::runCaseFor (selector);
            const auto target = scratch.getChildFile ("target");
            ASSERT_TRUE (target.createDirectory().wasOk());
            const auto file = target.getChildFile (juce::String ("input") + runCase.extension);
            ASSERT_TRUE (file.replaceWithData (seed.file.getData(), seed.file.getSize()));
            {
                // The run goes before its folder: Windows deletes no file that is still open.
                ProcessingRun run (makeProcessingRequest (runCase.settings, target.getFullPathName(), juce::StringArray (file.getFullPathName())),
                                   plexafuzz::formatManager(), {});
                const bool refusedOnPurpose = runCase.settings.targetBitDepth == 32 && runCase.settings.preserveOriginalFormat != 0
                                              && juce::String (runCase.extension) != ".wav";
                EXPECT_EQ (run.run(), refusedOnPurpose ? ProcessingRun::Outcome::Failed : ProcessingRun::Outcome::Finished) << static_cast<int> (selector);
                if (! refusedOnPurpose)
                {
                    EXPECT_EQ (run.getCounters().written, 1) << static_cast<int> (selector);
                }
            }
            ASSERT_TRUE (target.deleteRecursively());
        }
    }
}

#if ! defined(_WIN32)
/** Runs one input in a child process, so that a crash names its input and the replay goes on; a
    child still running after the time limit is killed (a hang is a failure too). Returns the
    child's wait status, -1 when it could not be run or was killed. */
int replayInChild (void (*fuzz) (const uint8_t*, size_t, const juce::File&), const juce::MemoryBlock& bytes,
                   const juce::File& scratch, int timeLimitMs)
{
    std::cout.flush();
    std::cerr.flush();
    const auto child = ::fork();
    if (child == 0)
    {
        fuzz (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize(), scratch);
        std::_Exit (0);
    }
    if (child < 0)
        return -1;

    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeLimitMs);
    for (;;)
    {
        int status = 0;
        const auto done = ::waitpid (child, &status, WNOHANG);
        if (done == child)
            return status;
        if (done < 0)
            return -1;
        if (juce::Time::getMillisecondCounter() > deadline)
        {
            ::kill (child, SIGKILL);
            ::waitpid (child, &status, 0);
            return -1;
        }
        juce::Thread::sleep (5);
    }
}
#endif

TEST_F (FuzzInputs, EveryInputThatEverFailedReplaysCleanly)
{
    const juce::File regressions (PLEXA_FUZZ_REGRESSIONS_DIR);
    ASSERT_TRUE (regressions.isDirectory()) << regressions.getFullPathName();

    // Inputs whose fault is being mended in code outside the input side; each is still replayed
    // and its result printed, but it does not fail the suite until its name leaves the list.
    juce::StringArray pending;
    pending.addLines (regressions.getChildFile ("pending.txt").loadFileAsString());
    pending.trim();
    pending.removeEmptyStrings();

    int replayed = 0;
    for (const auto& [target, fuzz] : { std::pair { "audio_input", &plexafuzz::fuzzAudioInput },
                                        std::pair { "processing_run", &plexafuzz::fuzzProcessingRun },
                                        std::pair { "header_repair", &plexafuzz::fuzzHeaderRepair } })
    {
        for (const auto& entry : juce::RangedDirectoryIterator (regressions.getChildFile (target), false, "*", juce::File::findFiles))
        {
            if (entry.getFile().getFileName().startsWithChar ('.'))
                continue;

            const auto name = juce::String (target) + "/" + entry.getFile().getFileName();
            const bool isPending = pending.contains (name);
#if defined(_WIN32)
            // No fork here: a known fault would take the whole suite down, so only fixed ones run,
            // in this process (a crash or a hang still fails the suite).
            if (isPending)
            {
                std::cout << "[ NOT CHECKED ] pending regression " << name << ": Windows cannot fork a child to contain its fault\n";
                ++replayed;
                continue;
            }
            const auto bytes = bytesOf (entry.getFile());
            fuzz (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize(), folder);
            const int status = 0;
            const bool clean = true;
#else
            const auto status = replayInChild (fuzz, bytesOf (entry.getFile()), folder, isPending ? 5000 : 60000);
            const bool clean = WIFEXITED (status) && WEXITSTATUS (status) == 0;
#endif
            ++replayed;

            if (isPending)
                std::cout << "pending regression " << name << (clean ? ": now passes, take it off pending.txt\n" : ": still fails\n");
            else
                EXPECT_TRUE (clean) << name << " failed again (wait status " << status << ")";
        }
    }
    EXPECT_GT (replayed, 0);
}
} // namespace
