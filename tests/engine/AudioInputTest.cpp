/*
 * Builds WAV, AIFF and FLAC files, sound or damaged in one chosen place, and checks that the audio
 * input code opens, reads, repairs or refuses them as it should. Small builders assemble chunk
 * bodies, container() wraps them, and the bytes go either straight to checkPcmContainer or through
 * a file to openAudioReader, readBlockChecked, readWholeFile and validateForProcessing. What comes
 * back is compared with JUCE's plain readers or with samples computed from testSample. Tests on
 * disk share a fixture with a temporary folder and a format manager. A failed reader stays failed,
 * so the order of reads within a test matters.
 */
#include "common/ByteWriters.h"
#include "common/TestSupport.h"
#include "engine/AudioInput.h"
#include "fuzz/FuzzHarness.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#if ! defined(_WIN32)
 #include <sys/resource.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace
{
using plexatest::TempFolderTest;

//==============================================================================
// Byte-level builders for WAV and AIFF containers, so that every header field can be damaged.
struct Chunk
{
    std::string id;
    juce::MemoryBlock body;
    // Setting this apart from the body's size is how a test makes a header lie: 401 over a
    // 400-byte body claims one byte too many, and 0xffffffff is the RF64 mark for a size kept in
    // the ds64 chunk.
    juce::int64 declaredSize = -1; // -1: the body's size
};

// Joins the chunks in the order given and puts the 12-byte header (id, size, form) in front.
// Nothing is checked or reordered, so a test can leave out a chunk, repeat it or put it in the
// wrong place.
juce::MemoryBlock container (const char* id, const char* form, const std::vector<Chunk>& chunks, bool bigEndian)
{
    juce::MemoryOutputStream body;

    // The chunks are written to a stream of their own first, because the header's size field comes
    // before them and needs their total length.
    for (const auto& c : chunks)
        body << plexatest::chunk (c.id.c_str(), c.body, bigEndian, c.declaredSize);

    juce::MemoryOutputStream out;
    out.write (id, 4);
    // The size field counts everything after itself: the chunks plus the 4 bytes of the form. RF64
    // and BW64 carry 0xffffffff here instead, since their real size is a 64-bit field in ds64.
    plexatest::put32 (out, std::string (id) == "RF64" || std::string (id) == "BW64" ? 0xffffffff : static_cast<juce::int64> (body.getDataSize()) + 4, bigEndian);
    out.write (form, 4);
    out << body.getMemoryBlock();
    return out.getMemoryBlock();
}

constexpr int testRate = 48000;
// At 48 kHz this is 62.5 ms: short enough to build many files quickly. A 16-bit stereo file of
// this length holds 3000 * 2 * 2 = 12000 bytes of samples.
constexpr int testFrames = 3000;

// The pitch depends on the channel (440 Hz for channel 0, 550 Hz for channel 1), so swapped or
// duplicated channels show up as differing samples. The amplitude of 0.5 keeps clear of clipping.
float testSample (int channel, int frame)
{
    return plexatest::sine (frame, testRate, 440.0 + 110.0 * channel, 0.5);
}

// The rate is fixed at testRate; channels and bits are passed on unchecked, so impossible shapes
// such as 12 bits or 2000 channels can be built as well.
juce::MemoryBlock fmtChunk (int channels, int bits, bool bigEndian, int formatTag = 1)
{
    return plexatest::fmtBody (formatTag, channels, testRate, bits, bigEndian);
}

/** 16-bit samples of testSample. */
juce::MemoryBlock pcm16 (int channels, int frames, bool bigEndian)
{
    juce::MemoryOutputStream out;

    // Frames on the outside, channels inside: the samples come out interleaved, as both WAV and
    // AIFF store them.
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            plexatest::put16 (out, juce::roundToInt (testSample (c, i) * 32767.0f), bigEndian);

    return out.getMemoryBlock();
}

// The body holds three 64-bit fields, a 32-bit count of table entries and then 12 bytes for each
// entry. The first field, the RIFF size, is left at 0 here because it depends on the finished
// file; wavFile fills it in. dataSize is the true length of a data chunk whose own header says
// 0xffffffff.
juce::MemoryBlock ds64Chunk (juce::int64 dataSize, const std::vector<std::pair<std::string, juce::int64>>& table = {})
{
    juce::MemoryOutputStream out;
    out.writeInt64 (0);
    out.writeInt64 (dataSize);
    out.writeInt64 (0);
    // With the three 8-byte fields before it, the count starts at offset 24 of the body, the place
    // where a test below overwrites it.
    out.writeInt (static_cast<int> (table.size()));

    for (const auto& [id, size] : table)
    {
        out.write (id.data(), 4);
        out.writeInt64 (size);
    }

    return out.getMemoryBlock();
}

// Makes a complete 16-bit file for RIFF, RIFX, RF64 or BW64. The id decides two things: RIFX turns
// headers and samples big-endian, and the two 64-bit forms get a ds64 chunk in front and
// 0xffffffff as the size of their data chunk.
juce::MemoryBlock wavFile (const char* id, int channels = 2, int frames = testFrames)
{
    const bool be = std::string (id) == "RIFX";
    const bool rf64 = std::string (id) == "RF64" || std::string (id) == "BW64";
    auto data = pcm16 (channels, frames, be);
    std::vector<Chunk> chunks;

    // ds64 must be the first chunk: the patch further down relies on its fixed place, and a reader
    // needs the sizes before it meets the data chunk.
    if (rf64)
        chunks.push_back ({ "ds64", ds64Chunk (static_cast<juce::int64> (data.getSize())) });

    chunks.push_back ({ "fmt ", fmtChunk (channels, 16, be) });
    chunks.push_back ({ "data", data, rf64 ? static_cast<juce::int64> (0xffffffff) : static_cast<juce::int64> (-1) });
    auto bytes = container (id, "WAVE", chunks, be);

    if (rf64)
    {
        // The RIFF size lives in ds64 (the first chunk) when the header's is 0xFFFFFFFF.
        const auto riffSize = juce::ByteOrder::swapIfBigEndian (static_cast<juce::uint64> (bytes.getSize()) - 8);
        // Offset 20 is the first field of ds64: 12 bytes of file header plus 8 bytes of chunk
        // header. The value is the file's length less the 8 bytes of id and size, stored
        // little-endian on any host.
        bytes.copyFrom (&riffSize, 20, 8);
    }

    return bytes;
}

// The frame count is only what the header claims and need not match the sound data, which is how
// the short-SSND cases are made. The body is 18 bytes long: 2 for channels, 4 for frames, 2 for
// bits and 10 for the rate as an 80-bit float. A compression type makes it the longer AIFC form.
juce::MemoryBlock commChunk (int channels, juce::int64 frames, int bits, const char* compression = nullptr)
{
    juce::MemoryOutputStream out;
    plexatest::put16 (out, channels, true);
    plexatest::put32 (out, frames, true);
    plexatest::put16 (out, bits, true);
    out << plexatest::extended80 (testRate);

    if (compression != nullptr)
    {
        out.write (compression, 4);
        out.writeByte (0); // empty Pascal string, padded
        out.writeByte (0);
    }

    return out.getMemoryBlock();
}

// The two zeros are the offset and block size fields that come before the samples in an SSND
// chunk. They make the body 8 bytes longer than the sound itself.
juce::MemoryBlock ssndChunk (const juce::MemoryBlock& sound)
{
    juce::MemoryOutputStream out;
    plexatest::put32 (out, 0, true);
    plexatest::put32 (out, 0, true);
    out << sound;
    return out.getMemoryBlock();
}

// frames goes into COMM and soundFrames into SSND, so giving different numbers builds a file whose
// header promises more sound than it has. A compression type switches the form from AIFF to AIFC.
juce::MemoryBlock aiffFile (int frames = testFrames, int soundFrames = testFrames, const char* compression = nullptr)
{
    return container ("FORM", compression != nullptr ? "AIFC" : "AIFF",
                      { { "COMM", commChunk (2, frames, 16, compression) },
                        { "SSND", ssndChunk (pcm16 (2, soundFrames, compression == nullptr || std::strcmp (compression, "sowt") != 0)) } },
                      true);
}

// Takes the block by value, so the caller's bytes stay whole. Meant for shortening: the header
// keeps its old sizes, which then reach past the end of the file.
juce::MemoryBlock cut (juce::MemoryBlock bytes, size_t newSize)
{
    bytes.setSize (newSize);
    return bytes;
}

// Overwrites as many bytes as the text has characters, without its terminating zero, so the length
// stays the same. Offset 0 replaces the file id and offset 8 the form.
juce::MemoryBlock patched (juce::MemoryBlock bytes, size_t offset, const char* text)
{
    bytes.copyFrom (text, static_cast<int> (offset), std::strlen (text));
    return bytes;
}

//==============================================================================
struct ContainerCase
{
    const char* name;
    // A function rather than a finished block, so that a case's bytes are built when its test runs
    // and not while the table is being set up.
    std::function<juce::MemoryBlock()> make;
    // What checkPcmContainer should answer. It says nothing about whether a reader can decode the
    // sound: the "ima4" case passes here although its SSND is far too short for its frame count.
    bool passes;
};

// gtest would otherwise print a case's raw bytes, padding and all.
static void PrintTo (const ContainerCase& c, std::ostream* os)
{
    *os << c.name;
}

// clang-format off
const std::vector<ContainerCase>& containerCases()
{
    static const std::vector<ContainerCase> cases {
        { "RiffWave", [] { return wavFile ("RIFF"); }, true },
        { "Rifx", [] { return wavFile ("RIFX"); }, true },
        { "Rf64WithDs64", [] { return wavFile ("RF64"); }, true },
        { "Bw64WithDs64", [] { return wavFile ("BW64"); }, true },
        { "Rf64WithoutDs64", [] { return container ("RF64", "WAVE", { { "fmt ", fmtChunk (2, 16, false) }, { "data", pcm16 (2, 100, false), 0xffffffff } }, false); }, false },
        { "Rf64OtherChunkSizeFromTable", [] {
              // The data chunk is 100 frames * 2 channels * 2 bytes = 400 bytes, which is the 400
              // given to ds64. The 3-byte junk chunk hides its size too, so the walk can only get
              // past it by looking up "junk" in the table.
              return container ("RF64", "WAVE", { { "ds64", ds64Chunk (400, { { "junk", 3 } }) }, { "junk", juce::MemoryBlock (3, true), 0xffffffff },
                                                  { "fmt ", fmtChunk (2, 16, false) }, { "data", pcm16 (2, 100, false), 0xffffffff } }, false); }, true },
        { "Rf64OtherChunkMissingFromTable", [] {
              // The same file, but the table names "bext" and not "junk". The size of the junk
              // chunk is then unknown, the chunks behind it cannot be found, and the file has to
              // be refused.
              return container ("RF64", "WAVE", { { "ds64", ds64Chunk (400, { { "bext", 3 } }) }, { "junk", juce::MemoryBlock (3, true), 0xffffffff },
                                                  { "fmt ", fmtChunk (2, 16, false) }, { "data", pcm16 (2, 100, false), 0xffffffff } }, false); }, false },
        { "Ds64TableLongerThanChunk", [] {
              auto ds64 = ds64Chunk (400);
              // The table is empty, so the body ends at byte 28. Claiming 5 entries asks for 5 *
              // 12 = 60 bytes that are not there; following the count would run into the next
              // chunks.
              ds64.copyFrom ("\x05\0\0\0", 24, 4);
              return container ("RF64", "WAVE", { { "ds64", ds64 }, { "fmt ", fmtChunk (2, 16, false) }, { "data", pcm16 (2, 100, false), 0xffffffff } }, false); }, false },
        { "OddChunkIsPadded", [] { return container ("RIFF", "WAVE", { { "fmt ", fmtChunk (2, 16, false) }, { "LIST", juce::MemoryBlock (5, true) }, { "data", pcm16 (2, 100, false) } }, false); }, true },
        { "DataLongerThanFile", [] { return container ("RIFF", "WAVE", { { "fmt ", fmtChunk (2, 16, false) }, { "data", pcm16 (2, 100, false), 401 } }, false); }, false },
        { "TruncatedInsideData", [] { auto w = wavFile ("RIFF"); return cut (w, w.getSize() - 7); }, false },
        { "NoDataChunk", [] { return container ("RIFF", "WAVE", { { "fmt ", fmtChunk (2, 16, false) }, { "LIST", juce::MemoryBlock (16, true) } }, false); }, false },
        { "ShorterThan20Bytes", [] { return cut (wavFile ("RIFF"), 19); }, false },
        { "RiffNotWave", [] { return patched (wavFile ("RIFF"), 8, "AVI "); }, false },
        { "UnknownId", [] { return patched (wavFile ("RIFF"), 0, "RIFY"); }, false },
        { "Aiff", [] { return aiffFile(); }, true },
        { "AifcSowt", [] { return aiffFile (testFrames, testFrames, "sowt"); }, true },
        { "AiffShortSsnd", [] { return aiffFile (testFrames, testFrames - 1); }, false },
        { "AifcNoneShortSsnd", [] { return aiffFile (testFrames, testFrames - 1, "NONE"); }, false },
        { "AifcUnknownCompressionLeftToReader", [] { return aiffFile (testFrames, 10, "ima4"); }, true },
        { "AiffWithoutSsnd", [] { return container ("FORM", "AIFF", { { "COMM", commChunk (2, 10, 16) } }, true); }, false },
        { "AiffZeroChannels", [] { return container ("FORM", "AIFF", { { "COMM", commChunk (0, 10, 16) }, { "SSND", ssndChunk (pcm16 (2, 10, true)) } }, true); }, false },
        { "FormNotAiff", [] { return patched (aiffFile(), 8, "8SVX"); }, false },
    };
    return cases;
}
// clang-format on

class ContainerCheck : public ::testing::TestWithParam<ContainerCase>
{};

TEST_P (ContainerCheck, AcceptsOnlySoundContainers)
{
    const auto bytes = GetParam().make();
    // The stream refers to the block without copying it (false), so the block has to be a named
    // local that outlives the stream.
    juce::MemoryInputStream stream (bytes, false);
    EXPECT_EQ (checkPcmContainer (stream), GetParam().passes);
}

// Each case becomes a test named after it. gtest accepts only letters, digits and underscores in
// such names and wants them unique, which limits what ContainerCase::name may hold.
INSTANTIATE_TEST_SUITE_P (AudioInput, ContainerCheck, ::testing::ValuesIn (containerCases()),
                          [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

//==============================================================================
class AudioInputFiles : public plexatest::AudioFilesTest
{
protected:
    // The extension in the name picks the writer. A failed write is recorded as a test failure but
    // does not stop the test, because a function that returns a value cannot use gtest's ASSERT
    // macros.
    juce::File writeAudio (const juce::String& name, int channels, int bits, bool floatingPoint = false, int frames = testFrames)
    {
        auto f = file (name);
        EXPECT_TRUE (plexatest::writeAudioFile (f, plexatest::makeBuffer (channels, frames, testSample), testRate, bits, floatingPoint));
        return f;
    }

    /** Every frame through the checked reader, or an empty buffer when a read fails. */
    juce::AudioBuffer<float> readChecked (juce::AudioFormatReader& reader)
    {
        juce::AudioBuffer<float> buffer (static_cast<int> (reader.numChannels), static_cast<int> (reader.lengthInSamples));

        // Emptying the buffer turns a failed read into a wrong shape, so expectSameAudio reports
        // it at once and no half-filled buffer is taken for audio.
        if (! readBlockChecked (reader, buffer, buffer.getNumSamples(), 0))
            buffer.setSize (0, 0);

        return buffer;
    }

    // Compares shape first and then samples, and stops at the first difference so that a shifted
    // file does not print thousands of lines. The default tolerance of 0 asks for bit-equal
    // decoding. A fatal failure ends this helper only, not the test that called it.
    static void expectSameAudio (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, float tolerance = 0.0f)
    {
        ASSERT_EQ (a.getNumChannels(), b.getNumChannels());
        ASSERT_EQ (a.getNumSamples(), b.getNumSamples());

        for (int c = 0; c < a.getNumChannels(); ++c)
            for (int i = 0; i < a.getNumSamples(); ++i)
                if (std::abs (a.getSample (c, i) - b.getSample (c, i)) > tolerance)
                    FAIL() << "channel " << c << " frame " << i << ": " << a.getSample (c, i) << " vs " << b.getSample (c, i);
    }
};

/** Runs a function on a juce::Thread that has been asked to stop. */
class StoppedThread final : public juce::Thread
{
public:
    explicit StoppedThread (std::function<void (juce::Thread&)> work) : juce::Thread ("stopped"), fn (std::move (work)) {}

    void run() override
    {
        // The request is made from inside the thread because startThread clears the flag; set
        // before the start, it would be lost. The work then runs from its first line on a thread
        // that is already asked to stop.
        signalThreadShouldExit();
        fn (*this);
    }

    void runToEnd()
    {
        startThread();
        // Waiting here also keeps the test's locals alive while the work uses them by reference,
        // and makes its results ready to read afterwards. After 10 seconds the wait gives up and
        // fails.
        ASSERT_TRUE (waitForThreadToExit (10000));
    }

private:
    std::function<void (juce::Thread&)> fn;
};

//==============================================================================
TEST_F (AudioInputFiles, ChecksReadsDeliverWhatThePlainReadersDeliver)
{
    struct Case
    {
        const char* name;
        int channels;
        int bits;
        bool floatingPoint;
    };
    // Covers the three file types, one, two and six channels and the depths of each writer.
    // "stereo24.WAV" has its extension in capitals to show that the choice by extension ignores
    // case.
    const Case cases[] { { "mono16.wav", 1, 16, false }, { "stereo24.WAV", 2, 24, false }, { "float32.wav", 2, 32, true }, { "six24.wav", 6, 24, false }, { "stereo16.aif", 2, 16, false }, { "stereo16.flac", 2, 16, false }, { "mono24.flac", 1, 24, false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto f = writeAudio (c.name, c.channels, c.bits, c.floatingPoint);
        juce::AudioBuffer<float> expected;
        double rate = 0;
        int bits = 0;
        // The reference comes from reading the same file with the plain readers, not from the
        // generator, so rounding to the file's bit depth is the same on both sides and the
        // comparison can be exact.
        ASSERT_TRUE (plexatest::readAudioFile (f, expected, rate, bits));

        auto reader = openAudioReader (manager, f);
        ASSERT_NE (reader, nullptr);
        const auto probe = probeReader (*reader);
        EXPECT_EQ (probe.numChannels, c.channels);
        EXPECT_EQ (probe.bitsPerSample, c.bits);
        EXPECT_EQ (probe.sampleRateHz, testRate);
        EXPECT_EQ (probe.lengthInSamples, testFrames);
        EXPECT_EQ (probe.usesFloatingPointData, c.floatingPoint);
        // 3000 / 48000 = 0.0625 seconds.
        EXPECT_NEAR (probe.durationSeconds, static_cast<double> (testFrames) / testRate, 1e-12);
        expectSameAudio (readChecked (*reader), expected);
    }
}

TEST_F (AudioInputFiles, HandBuiltContainersOpenOrAreRefused)
{
    // The expected samples follow the same path as those in the file: the builder rounds sample *
    // 32767, and a 16-bit reader divides by 32768. A sample of 0.1 is stored as 3277 and comes
    // back as 3277 / 32768, about 0.100006. Comparing with testSample itself would fail at zero
    // tolerance.
    const auto stereo = plexatest::makeBuffer (2, testFrames, [] (int c, int i) { return static_cast<float> (juce::roundToInt (testSample (c, i) * 32767.0f)) / 32768.0f; });

    struct Case
    {
        const char* name;
        std::function<juce::MemoryBlock()> make;
        bool opens;
    };
    const Case cases[] {
        { "rf64.wave", [] { return wavFile ("RF64"); }, true },
        { "bw64.wav", [] { return wavFile ("BW64"); }, true },
        { "aifc-sowt.aif", [] { return aiffFile (testFrames, testFrames, "sowt"); }, true },
        { "plain.aiff", [] { return aiffFile(); }, true },
        { "rf64-no-ds64.wav", [] { return container ("RF64", "WAVE", { { "fmt ", fmtChunk (2, 16, false) }, { "data", pcm16 (2, testFrames, false), 0xffffffff } }, false); }, false },
        { "truncated.wav", [] { auto w = wavFile ("RIFF"); return cut (w, w.getSize() / 2); }, false },
        { "no-data.wav", [] { return container ("RIFF", "WAVE", { { "fmt ", fmtChunk (2, 16, false) } }, false); }, false },
        { "short-ssnd.aif", [] { return aiffFile (testFrames, testFrames / 2); }, false },
        { "not-wave.wav", [] { return patched (wavFile ("RIFF"), 8, "WAVX"); }, false },
        // JUCE's WAV reader accepts these but would deliver untouched memory (12 bits) or spin
        // forever on a frame wider than its scratch buffer (2000 channels).
        { "12bit.wav", [] { return container ("RIFF", "WAVE", { { "fmt ", fmtChunk (2, 12, false) }, { "data", juce::MemoryBlock (600, true) } }, false); }, false },
        { "2000ch.wav", [] { return container ("RIFF", "WAVE", { { "fmt ", fmtChunk (2000, 16, false) }, { "data", juce::MemoryBlock (8000, true) } }, false); }, false },
        // The reader's length must lie inside the data the container holds: a second COMM after
        // SSND would make JUCE's AIFF reader read past the sound data.
        { "late-comm.aif", [] { return container ("FORM", "AIFF", { { "COMM", commChunk (2, 10, 16) }, { "SSND", ssndChunk (pcm16 (2, 10, true)) }, { "COMM", commChunk (2, 100000, 16) }, { "APPL", juce::MemoryBlock (400000, true) } }, true); }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto reader = openAudioReader (manager, writeFile (c.name, c.make()));
        // A wrong answer ends the test here, so below this line a non-null reader belongs to a
        // case meant to open, and those all hold testFrames stereo frames.
        ASSERT_EQ (reader != nullptr, c.opens);

        if (reader != nullptr)
            expectSameAudio (readChecked (*reader), stereo);
    }
}

TEST_F (AudioInputFiles, FileThatShrinksWhileReadFailsItsRead)
{
    for (const char* name : { "shrink.wav", "shrink.aiff", "shrink.flac" })
    {
        SCOPED_TRACE (name);
        const auto f = writeAudio (name, 2, 24, false, 20000);
        // The reader is opened while the file is still whole, so its length and format are those
        // of 20000 frames. The damage comes afterwards, as when another program truncates a file
        // in use.
        auto reader = openAudioReader (manager, f);
        ASSERT_NE (reader, nullptr);

        {
            // FileOutputStream opens an existing file without emptying it and stands at its end.
            // It has to be moved to byte 200 before truncate(), which cuts at the current
            // position. The block closes the file before the read.
            juce::FileOutputStream out (f);
            ASSERT_TRUE (out.openedOk());
            ASSERT_TRUE (out.setPosition (200));
            ASSERT_TRUE (out.truncate().wasOk()); // only the header and a few frames are left
        }

        juce::AudioBuffer<float> buffer (2, 20000);
        EXPECT_FALSE (readBlockChecked (*reader, buffer, 20000, 0));
        // Once failed, the reader stays failed.
        EXPECT_FALSE (readBlockChecked (*reader, buffer, 10, 0));
    }
}

TEST_F (AudioInputFiles, IntegerWavDecodesAsJuceItselfDecodes)
{
    // After the first call the checked reader decodes 16- and 24-bit WAV data itself; every call,
    // at any place, with missing or surplus destination channels, gives JUCE's own integers.
    struct Case
    {
        const char* name;
        int channels, bits;
    };
    for (const auto& c : { Case { "mono16.wav", 1, 16 }, Case { "stereo24.wav", 2, 24 }, Case { "six24.wav", 6, 24 },
                           Case { "stereo16.wav", 2, 16 } })
    {
        SCOPED_TRACE (c.name);
        const auto f = writeAudio (c.name, c.channels, c.bits, false, 9000);
        auto checked = openAudioReader (manager, f);
        ASSERT_NE (checked, nullptr);
        juce::WavAudioFormat wav;
        // The plain reader takes ownership of the raw stream; true makes JUCE delete the stream as
        // well if no reader can be made.
        std::unique_ptr<juce::AudioFormatReader> plain (wav.createReaderFor (new juce::FileInputStream (f), true));
        ASSERT_NE (plain, nullptr);

        // One channel more than the file has, so the handling of surplus destination channels is
        // compared in each read.
        const int destChannels = c.channels + 1;
        const auto readInts = [destChannels] (juce::AudioFormatReader& reader, juce::int64 start, int n, bool skipFirst) {
            // The buffers start out filled with 7, not 0. A sample that one reader writes and the
            // other leaves alone then differs, even where the right value would be silence.
            std::vector<std::vector<int>> data (static_cast<size_t> (destChannels), std::vector<int> (static_cast<size_t> (n), 7));
            std::vector<int*> dest;
            for (auto& channel : data)
                dest.push_back (channel.data());
            // A null pointer is how JUCE's readers are told to skip a channel. Its buffer keeps
            // the 7s, and the other channels must not move up into its place.
            if (skipFirst)
                dest[0] = nullptr;
            EXPECT_TRUE (reader.readSamples (dest.data(), destChannels, 0, start, n));
            return data;
        };

        // The first read is the one JUCE serves; the others then go forward, jump ahead, step back
        // to 17 and start in odd places. { 8990, 40 } runs past the end of the 9000 frames: 10
        // frames exist and 30 do not, and both readers must fill those 30 alike.
        const std::pair<juce::int64, int> reads[] { { 0, 100 }, { 100, 4096 }, { 5000, 3 }, { 17, 999 }, { 8990, 40 }, { 4197, 4096 } };
        bool skipFirst = false;
        for (const auto& [start, n] : reads)
        {
            EXPECT_EQ (readInts (*checked, start, n, skipFirst), readInts (*plain, start, n, skipFirst)) << "frames " << start << " + " << n;
            // Alternates, so the second, fourth and sixth reads leave out the first channel.
            skipFirst = ! skipFirst;
        }
    }
}

TEST_F (AudioInputFiles, AReadTakesNoMoreFromTheFileThanItsCallNeeds)
{
    // What a call reads ahead of its small pieces ends with the call: a file cut just after the
    // frames read so far fails the next read, however the reads are buffered.
    for (const char* name : { "cut.wav", "cut.aiff" })
    {
        SCOPED_TRACE (name);
        const auto f = writeAudio (name, 2, 24, false, 20000);
        auto reader = openAudioReader (manager, f);
        ASSERT_NE (reader, nullptr);

        juce::AudioBuffer<float> first (2, 3000);
        ASSERT_TRUE (readBlockChecked (*reader, first, 3000, 0));

        // A frame is 2 channels * 3 bytes = 6 bytes. Taking the 17000 unread frames off the end
        // leaves a file that stops right after frame 2999, the last one already delivered.
        const auto keep = f.getSize() - (20000 - 3000) * 6;
        {
            juce::FileOutputStream out (f);
            ASSERT_TRUE (out.openedOk());
            ASSERT_TRUE (out.setPosition (keep));
            ASSERT_TRUE (out.truncate().wasOk());
        }

        juce::AudioBuffer<float> next (2, 100);
        // Frames 3000 to 3099 are no longer in the file. The read could succeed only if an earlier
        // call had kept bytes beyond its own frames, and the caller would then not learn that the
        // file had changed.
        EXPECT_FALSE (readBlockChecked (*reader, next, 100, 3000));
    }
}

TEST (AudioInput, ReadAheadGivesTheBytesAndPositionsOfPlainReads)
{
    juce::MemoryBlock data (1000);
    // Within any 256 consecutive bytes no value occurs twice, so a read from a slightly wrong
    // place cannot match by chance.
    for (size_t i = 0; i < data.getSize(); ++i)
        data[i] = static_cast<char> (i * 7 + 3);

    // The memory stream keeps its own copy of the data (true) and belongs to the checked stream
    // from here on; the local block serves only for comparison.
    CheckedPcmInputStream stream (std::make_unique<juce::MemoryInputStream> (data, true));
    // Errors are latched only while the stream is armed, so the check of failed at the end would
    // prove nothing without this line.
    stream.armed = true;
    stream.setReadAhead (600);
    ASSERT_TRUE (stream.setPosition (100));

    char piece[50];
    // Checks the first n bytes of piece against the data at that position. A mismatch leaves the
    // lambda only, and the test goes on with its later steps.
    const auto expectBytesAt = [&] (juce::int64 at, int n) {
        for (int k = 0; k < n; ++k)
            ASSERT_EQ (piece[k], data[static_cast<size_t> (at + k)]) << "byte " << at + k;
    };
    for (juce::int64 at = 100; at < 400; at += 30)
    {
        ASSERT_EQ (stream.read (piece, 30), 30);
        expectBytesAt (at, 30);
        // The position must be that of the bytes handed out, not of the larger block fetched
        // underneath; a caller that seeks relative to it would otherwise land too far on.
        EXPECT_EQ (stream.getPosition(), at + 30);
    }

    // Back inside what was read ahead, and on past its end.
    ASSERT_TRUE (stream.setPosition (150));
    ASSERT_EQ (stream.read (piece, 50), 50);
    expectBytesAt (150, 50);
    // 690 + 20 = 710 lies ten bytes beyond 100 + 600, so this read needs bytes from before and
    // after the end of a 600-byte block that starts at 100.
    ASSERT_TRUE (stream.setPosition (690));
    ASSERT_EQ (stream.read (piece, 20), 20);
    expectBytesAt (690, 20);

    // Dropped, the file stands where the stream does; nothing failed on the way.
    EXPECT_TRUE (stream.dropReadAhead());
    EXPECT_EQ (stream.getPosition(), 710);
    // Reading on from 710 proves that the underlying stream was moved back to the logical position
    // and does not still stand at the end of what it had fetched.
    ASSERT_EQ (stream.read (piece, 10), 10);
    expectBytesAt (710, 10);
    EXPECT_FALSE (stream.failed);
}

TEST (AudioInput, CheckedStreamLatchesShortReadsOnlyWhileArmed)
{
    // In all four cases the stream stands at byte 50 of 100, so 50 bytes are left. A request for
    // 150 is short and one for 40 is not; armed and strict decide whether the short one counts as
    // a failure.
    struct Case
    {
        const char* name;
        bool armed;
        bool strict;
        int request;
        bool fails;
    };
    const Case cases[] { { "armedStrictShort", true, true, 150, true },
                         { "armedStrictExact", true, true, 40, false },
                         { "armedLenientUpToEnd", true, false, 150, false },
                         { "disarmedShort", false, true, 150, false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::MemoryBlock data (100, true);
        CheckedPcmInputStream stream (std::make_unique<juce::MemoryInputStream> (data, true));
        // With strict counting, getting fewer bytes than asked for is an error. Without it a read
        // may run up to the end of the stream, as a decoder does that asks for full buffers and
        // takes what there is.
        stream.strictByteCount = c.strict;
        ASSERT_TRUE (stream.setPosition (50));
        stream.armed = c.armed;
        char dest[200];
        // The flags change only what is remembered, never what is delivered: the count is 50 for a
        // request of 150 and 40 for one of 40, armed or not.
        EXPECT_EQ (stream.read (dest, c.request), std::min (c.request, 50));
        EXPECT_EQ (stream.failed, c.fails);
    }
}

TEST_F (AudioInputFiles, StopRequestMakesEveryReadFail)
{
    const auto wav = writeAudio ("stop.wav", 2, 16);
    const auto aif = writeAudio ("stop.aif", 2, 16);
    const auto flac = writeAudio ("stop.flac", 2, 16);

    for (const auto& f : { wav, aif, flac })
    {
        SCOPED_TRACE (f.getFileName());
        // Opened on the test's own thread, where no stop is requested. The same call further down,
        // made on the stopped thread, has to fail.
        auto reader = openAudioReader (manager, f);
        ASSERT_NE (reader, nullptr);

        // They start as true so that a call which is never reached also fails the test.
        bool blockRead = true, directRead = true, wholeRead = true, opened = true;
        juce::AudioBuffer<float> buffer (2, testFrames);
        // Given a shape beforehand, so that finding 0 channels afterwards proves the failed read
        // emptied it.
        juce::AudioBuffer<float> whole (2, 10);

        StoppedThread thread ([&] (juce::Thread&) {
            blockRead = readBlockChecked (*reader, buffer, testFrames, 0);
            // read() takes int pointers even for float data, hence the casts. The call goes to the
            // reader directly to show that the stop request is noticed below readBlockChecked too.
            int* chans[] { reinterpret_cast<int*> (buffer.getWritePointer (0)), reinterpret_cast<int*> (buffer.getWritePointer (1)) };
            directRead = reader->read (chans, 2, 0, 100, false);
            int rate = 0, bits = 0, channels = 0;
            wholeRead = readWholeFile (manager, f, whole, rate, bits, channels, nullptr);
            opened = openAudioReader (manager, f) != nullptr;
        });
        thread.runToEnd();

        EXPECT_FALSE (blockRead);
        EXPECT_FALSE (directRead);
        EXPECT_FALSE (wholeRead);
        EXPECT_EQ (whole.getNumChannels(), 0);
        EXPECT_FALSE (opened); // opening reads the file and polls the stop request too
    }
}

/** Forwards to a reader and asks the thread to stop once the first piece has been read. */
class StopAfterFirstPiece final : public juce::AudioFormatReader
{
public:
    // The base class gets no stream because the wrapped reader keeps its own. That reader and the
    // thread are held by reference and must outlive this object.
    StopAfterFirstPiece (juce::AudioFormatReader& source, juce::Thread& t)
        : juce::AudioFormatReader (nullptr, source.getFormatName()), inner (source), thread (t)
    {
        // Callers look at these public fields and not only at readSamples; left at their defaults
        // they would describe a reader with no channels and no length.
        sampleRate = inner.sampleRate;
        bitsPerSample = inner.bitsPerSample;
        lengthInSamples = inner.lengthInSamples;
        numChannels = inner.numChannels;
        usesFloatingPointData = inner.usesFloatingPointData;
    }

    bool readSamples (int* const* dest, int numDest, int offset, juce::int64 start, int num) override
    {
        framesRequested += num;
        const bool result = inner.readSamples (dest, numDest, offset, start, num);
        // Asked for after the read has returned, so the first piece itself succeeds. What then
        // ends the block read is the check before a later piece.
        thread.signalThreadShouldExit();
        return result;
    }

    // Counts the frames asked for, whether or not they were delivered, so it shows how far the
    // caller went on after the request.
    juce::int64 framesRequested = 0;

private:
    juce::AudioFormatReader& inner;
    juce::Thread& thread;
};

TEST_F (AudioInputFiles, BlockReadStopsWithinOnePiece)
{
    // Nearly twelve times the 4096 frames allowed below, so a block read that looked for the stop
    // request only at its end would ask for far too much.
    const int frames = 48000;
    auto reader = openAudioReader (manager, writeAudio ("long.wav", 2, 16, false, frames));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> buffer (2, frames);
    bool result = true;
    juce::int64 requested = 0;

    struct Worker final : juce::Thread
    {
        // Set after construction because the function has to refer to the worker itself: the
        // wrapper needs the thread it is to stop.
        std::function<void()> fn;
        Worker() : juce::Thread ("worker") {}
        void run() override { fn(); }
    } worker;

    worker.fn = [&] {
        StopAfterFirstPiece stopping (*reader, worker);
        result = readBlockChecked (stopping, buffer, frames, 0);
        // Copied out because the wrapper lives only as long as the function; the test reads it
        // after the thread has ended.
        requested = stopping.framesRequested;
    };
    worker.startThread();
    ASSERT_TRUE (worker.waitForThreadToExit (10000));

    EXPECT_FALSE (result);
    EXPECT_LE (requested, 4096);
}

TEST_F (AudioInputFiles, ReadBlockRefusesABufferTooShort)
{
    auto reader = openAudioReader (manager, writeAudio ("a.wav", 2, 16));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> buffer (2, 100);
    // 101 frames do not fit into 100. The refusal has to come before anything is read, because
    // filling the buffer would write past its end.
    EXPECT_FALSE (readBlockChecked (*reader, buffer, 101, 0));
    // The refusal was the caller's mistake and not the file's, so it must not leave the reader
    // failed: a request that fits still works.
    EXPECT_TRUE (readBlockChecked (*reader, buffer, 100, 50));
}

//==============================================================================
TEST_F (AudioInputFiles, ReadWholeFileDeliversPropertiesAndMetadata)
{
    // The file is written in a block of its own because the writer completes the header when it is
    // destroyed. Read any earlier, the sizes might not match the samples.
    const auto f = file ("meta.wav");
    {
        juce::StringPairArray meta;
        meta.set (juce::WavAudioFormat::bwavDescription, "take five");
        auto out = std::make_unique<juce::FileOutputStream> (f);
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (out.get(), testRate, 2, 24, meta, 0));
        ASSERT_NE (writer, nullptr);
        // The writer owns the stream once it exists, so the unique_ptr gives it up only now. Had
        // no writer been made, the unique_ptr would still have deleted the stream.
        out.release();
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (plexatest::makeBuffer (2, testFrames, testSample), 0, testFrames));
    }

    juce::AudioBuffer<float> buffer;
    int rate = 0, bits = 0, channels = 0;
    juce::StringPairArray metadata;
    ASSERT_TRUE (readWholeFile (manager, f, buffer, rate, bits, channels, &metadata));
    EXPECT_EQ (rate, testRate);
    EXPECT_EQ (bits, 24);
    EXPECT_EQ (channels, 2);
    EXPECT_EQ (buffer.getNumSamples(), testFrames);
    EXPECT_EQ (metadata[juce::WavAudioFormat::bwavDescription], "take five");
    // One step of 24-bit audio is about 1.2e-7, so the tolerance leaves room for rounding and
    // would still catch a wrong frame or channel.
    EXPECT_NEAR (buffer.getSample (1, 100), testSample (1, 100), 1e-6f);
}

TEST_F (AudioInputFiles, ReadWholeFileLeavesNothingBehindOnFailure)
{
    // A FLAC file whose audio does not match its signature fails only at its last frame.
    const auto f = writeAudio ("bad-md5.flac", 2, 16);
    auto bytes = plexatest::fileBytes (f);
    // The signature takes up bytes 26 to 41: 4 bytes of "fLaC", 4 of block header and then 18 of
    // other STREAMINFO fields come before it. One flipped bit leaves the audio decodable but makes
    // the final comparison fail.
    static_cast<juce::uint8*> (bytes.getData())[30] ^= 0x01; // inside the STREAMINFO MD5
    ASSERT_TRUE (plexatest::writeBytes (f, bytes));

    // An odd shape that does not match the file, so the zeros checked below can only come from the
    // failed call having cleared the buffer.
    juce::AudioBuffer<float> buffer (3, 7);
    int rate = 0, bits = 0, channels = 0;
    EXPECT_FALSE (readWholeFile (manager, f, buffer, rate, bits, channels, nullptr));
    EXPECT_EQ (buffer.getNumChannels(), 0);
    EXPECT_EQ (buffer.getNumSamples(), 0);
    EXPECT_FALSE (readWholeFile (manager, file ("missing.wav"), buffer, rate, bits, channels, nullptr));
}

//==============================================================================
TEST (AudioInput, MemoryBudgetIsAQuarterOfMemoryClamped)
{
    constexpr double mib = 1024.0 * 1024.0;
    // Both columns are in MiB. 8192 / 4 = 2048 is just at the upper limit and 65536 is cut down to
    // it; 512 / 4 = 128 is raised to 256, and so is an amount of 0. 4099 / 4 = 1024.75 becomes
    // 1025, so the quarter is rounded to a whole MiB.
    const std::pair<juce::int64, double> cases[] { { 8192, 2048 }, { 2048, 512 }, { 512, 256 }, { 0, 256 }, { 4099, 1025 }, { 65536, 2048 } };

    for (const auto& [memory, budget] : cases)
    {
        SCOPED_TRACE (memory);
        EXPECT_DOUBLE_EQ (memoryBudgetBytesFor (memory), budget * mib);
    }

    // The memory of the machine running the test is not known, so only the two limits can be
    // checked here.
    EXPECT_GE (memoryBudgetBytes(), 256 * mib);
    EXPECT_LE (memoryBudgetBytes(), 2048 * mib);
}

// clang-format off
TEST (AudioInput, OutputExtension)
{
    const auto sep = juce::File::getSeparatorString();
    // A juce::File needs an absolute path, and what that looks like depends on the platform. The
    // files themselves are never made.
    const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName() + sep;
    struct Case { juce::String path; bool preserve; juce::String expected; };
    // With preserve on, the input's extension comes back in lower case, or empty if it has none;
    // the dot in "dir.d" belongs to the folder and must not count. With preserve off the answer is
    // ".wav" whatever the input was.
    const Case cases[] { { root + "Take.WAV", true, ".wav" }, { root + "take.Flac", true, ".flac" }, { root + "noext", true, "" },
                         { root + "dir.d" + sep + "noext", true, "" }, { root + "take.aiff", false, ".wav" }, { root + "noext", false, ".wav" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        EXPECT_EQ (outputExtensionFor (juce::File (c.path), c.preserve), c.expected);
    }
}
// clang-format on

//==============================================================================
juce::MemoryBlock int32Aiff()
{
    juce::MemoryOutputStream sound;

    for (int i = 0; i < testFrames; ++i)
        for (int c = 0; c < 2; ++c)
            sound.writeIntBigEndian (juce::roundToInt (testSample (c, i) * 2147483520.0f));

    return container ("FORM", "AIFF", { { "COMM", commChunk (2, testFrames, 32) }, { "SSND", ssndChunk (sound.getMemoryBlock()) } }, true);
}

juce::MemoryBlock floatAifc()
{
    juce::MemoryOutputStream sound;

    for (int i = 0; i < testFrames; ++i)
        for (int c = 0; c < 2; ++c)
            sound.writeFloatBigEndian (testSample (c, i));

    // Both this type and the 32 bits in COMM are needed: "fl32" marks the samples as floats, where
    // plain AIFF would take the same 4 bytes for integers.
    auto comm = commChunk (2, testFrames, 32, "fl32");
    return container ("FORM", "AIFC", { { "COMM", comm }, { "SSND", ssndChunk (sound.getMemoryBlock()) } }, true);
}

TEST_F (AudioInputFiles, ValidateForProcessingGivesTheFirstFailingReason)
{
    // The messages are written out in full because the user sees them; a change of wording in the
    // program has to be made here too.
    const juce::String floatNeedsWav = "32-bit float requires WAV output. Turn off Preserve original format, or choose Preserve, 16-bit or 24-bit.";
    const juce::String badFlac = "Unsupported or damaged FLAC. Supported: 16/24-bit, known length, up to 384 kHz.";
    const juce::String cannotOpen = "Could not open audio file.";
    const juce::String intAiff = "32-bit integer AIFF cannot be converted to WAV with Bit depth set to Preserve. Choose 16-bit, 24-bit or 32-bit float.";
    const juce::String integrity = "FLAC integrity check failed or was cancelled.";

    const auto wav = writeAudio ("ok.wav", 2, 16);
    const auto flac = writeAudio ("ok.flac", 2, 16);
    // JUCE's AIFF writer reports 32 bits as float although it writes integers, so build it by hand.
    const auto intAif = writeFile ("int.aif", int32Aiff());
    const auto floatAif = writeFile ("float.aif", floatAifc());
    const auto surround = writeAudio ("six.wav", 6, 16);
    // 100 bytes keep the header and a few frames, while the header still claims the full length.
    const auto damagedWav = writeFile ("damaged.wav", cut (plexatest::fileBytes (wav), 100));
    // 30 bytes end inside STREAMINFO, which reaches to byte 42, so this FLAC cannot even be
    // opened. The one with the changed signature opens normally and fails only once its audio has
    // been decoded.
    const auto damagedFlac = writeFile ("damaged.flac", cut (plexatest::fileBytes (flac), 30));
    auto md5Bytes = plexatest::fileBytes (flac);
    // Byte 40 lies within the signature, which covers bytes 26 to 41.
    static_cast<juce::uint8*> (md5Bytes.getData())[40] ^= 0x80;
    const auto md5Flac = writeFile ("md5.flac", md5Bytes);

    struct Case
    {
        const char* name;
        juce::File f;
        bool preserve;
        // 0 stands for Preserve, and 32 asks for float. The integer AIFF shows the difference:
        // written to WAV it is refused at 0 but accepted at 24.
        int depth;
        int rate;
        bool force;
        juce::String expected;
    };
    // An empty text means the file may be processed. Refusals that come from the settings alone
    // use undamaged files, so the damage checks cannot be what produced the message.
    const Case cases[] {
        { "floatFlac", flac, true, 32, 0, false, floatNeedsWav },
        { "floatAiff", intAif, true, 32, 0, false, floatNeedsWav },
        { "floatWavPreserved", wav, true, 32, 0, false, "" },
        { "damagedFlac", damagedFlac, true, 0, 0, false, badFlac },
        { "damagedWav", damagedWav, true, 0, 0, false, cannotOpen },
        { "intAiffToWavPreserveDepth", intAif, false, 0, 0, false, intAiff },
        { "intAiffToWav24", intAif, false, 24, 0, false, "" },
        { "floatAiffToWavPreserveDepth", floatAif, false, 0, 0, false, "" },
        { "md5Mismatch", md5Flac, true, 0, 0, false, integrity },
        { "hugeResampleRatioStreams", wav, true, 0, 2000000000, false, "" },
        { "sameRateNoCheck", wav, true, 0, testRate, false, "" },
        { "pairMemberSmall", wav, true, 0, 0, true, "" },
        { "moreThanTwoChannelsNeverLimited", surround, true, 0, 2000000000, true, "" },
        { "goodFlac", flac, true, 24, 44100, false, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (validateForProcessing (manager, c.f, c.preserve, c.depth, c.rate, c.force), c.expected);
    }
}

#if ! defined(_WIN32)
/** Lowers the calling process's limit on open files so that the next open fails, for its lifetime. */
class NoFreeFileDescriptors
{
public:
    NoFreeFileDescriptors()
    {
        // dup returns the lowest free number, so all numbers below it are in use. Closing it again
        // leaves the process as it was.
        const int lowestFree = ::dup (0);
        ::close (lowestFree);
        ::getrlimit (RLIMIT_NOFILE, &saved);
        auto lowered = saved;
        // The limit is one above the highest number allowed. If 0 to 4 are open, dup gave 5, and a
        // limit of 5 leaves no number for the next open. Only the soft limit is changed, because
        // an ordinary process may raise that again up to the hard one.
        lowered.rlim_cur = static_cast<rlim_t> (lowestFree);
        ::setrlimit (RLIMIT_NOFILE, &lowered);
    }
    // Has to run before anything else in the test opens a file, which is why the object is kept in
    // a narrow block.
    ~NoFreeFileDescriptors() { ::setrlimit (RLIMIT_NOFILE, &saved); }

private:
    struct rlimit saved
    {};
};

TEST_F (AudioInputFiles, RefusalsForASystemReasonGiveTheSystemsReason)
{
    const auto wav = writeAudio ("ok.wav", 2, 16);
    const auto flac = writeAudio ("ok.flac", 2, 16);
    const auto floatWav = writeAudio ("float.wav", 2, 32, true);
    const auto damaged = writeFile ("damaged.wav", cut (plexatest::fileBytes (wav), 100));

    for (const auto& f : { wav, flac, floatWav })
    {
        SCOPED_TRACE (f.getFileName().toStdString());
        // Declared outside the block so that the comparison happens after the limit is lifted;
        // gtest may need to open files itself when it reports a failure.
        juce::String shortOfDescriptors;
        {
            const NoFreeFileDescriptors limit;
            shortOfDescriptors = validateForProcessing (manager, f, true, 0, 0, false);
        }
        EXPECT_EQ (shortOfDescriptors, "The file could not be read: Too many open files");
        // The same file passes as soon as descriptors are free again, so the refusal was not
        // remembered against it.
        EXPECT_EQ (validateForProcessing (manager, f, true, 0, 0, false), "");
    }

    // A damaged file after a refused one is damaged again, not refused by the system.
    EXPECT_EQ (validateForProcessing (manager, damaged, true, 0, 0, false), "Could not open audio file.");

    // Permission bits do not stop root, so the file would open and the checks below would fail.
    // The descriptor cases above have already run for every user.
    if (::geteuid() == 0)
    {
        std::cout << "[ SKIPPED ] the permission case: root reads any file\n";
        return;
    }
    // With all permission bits removed the file still exists and is sound, so the reason has to
    // come from the failed open. Deleting it afterwards depends on the folder's permissions, not
    // on the file's.
    ASSERT_EQ (::chmod (wav.getFullPathName().toRawUTF8(), 0), 0);
    EXPECT_EQ (validateForProcessing (manager, wav, true, 0, 0, false), "The file could not be read: Permission denied");
    EXPECT_EQ (openAudioReader (manager, wav), nullptr);
    // Read straight after the failed open, because the reason belongs to the latest attempt.
    EXPECT_EQ (lastFileSystemReason(), "Permission denied");
}
#endif

TEST_F (AudioInputFiles, SizeFieldsThatDisagreeWithTheFileAreRepairedAndSaySo)
{
    struct Case
    {
        const char* name;
        uint8_t flags; // see plexafuzz::repairCaseFor
        juce::uint64 declaredSize;
        bool repaired;
    };
    const Case cases[] {
        { "riffSize7", 0, 7, true },
        { "riffSizeOfTheFile", 0, 4 + 24 + 8 + 2 * testFrames, false },
        { "riffSizeBeyondTheFile", 8, 0xffffffff, false },
        { "fmtAfterData", 2, 4 + 24 + 8 + 2 * testFrames, false },
        { "riffSize7FmtAfterDataStereo", 2 | 4 | 16, 7, true },
        { "rf64Ds64Size0", 1, 0, true },
        { "dataSize0Placeholder", 0x20, 36, true },
        { "dataSizeFfffffffPlaceholder", 0x20 | 0x40 | 0x10, 0xffffffff, true },
    };

    const auto tone = pcm16 (2, testFrames, false);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::MemoryOutputStream input;
        // The input is laid out as one byte of flags, eight bytes of declared size and then the
        // samples. Building the files with the fuzz target's own function keeps the shapes tested
        // here the same as those it explores.
        input.writeByte (static_cast<char> (c.flags));
        input.writeInt64 (static_cast<juce::int64> (c.declaredSize));
        // Bit 16 asks for stereo, which takes all 12000 bytes; mono takes the first 6000. Either
        // way the file has 3000 frames, so one expected length serves all cases.
        input.write (tone.getData(), (c.flags & 16) != 0 ? tone.getSize() : tone.getSize() / 2);
        const auto repairCase = plexafuzz::repairCaseFor (static_cast<const uint8_t*> (input.getData()), input.getDataSize());
        // The files stay in the folder on purpose: the preflight and the processing run after the
        // loop work on all eight together.
        const auto f = writeFile (juce::String (c.name) + ".wav", repairCase.file);

        auto reader = openAudioReader (manager, f);
        ASSERT_NE (reader, nullptr);
        // The length has to come from the data really present, even where the header says 0 or
        // 0xffffffff.
        EXPECT_EQ (reader->lengthInSamples, testFrames);
        EXPECT_EQ (probeReader (*reader).headerRepaired, c.repaired);
        reader.reset();
        EXPECT_EQ (validateForProcessing (manager, f, true, 0, 0, false), "");
    }

    // Audible, so not empty; the preflight's line says the header was repaired.
    ProcessingSettings settings;
    // Default settings: nothing is converted, so the run further down only copies and its log
    // shows the files as they came in.
    const auto result = runPreflight (makePreflightRequest (settings, folder.getFullPathName()), manager);
    ASSERT_TRUE (result.has_value());
    const auto text = juce::StringArray (result->terminalLines.data(), static_cast<int> (result->terminalLines.size())).joinIntoString ("\n");
    EXPECT_TRUE (text.contains ("riffSize7.wav (mono, size 0MB, header repaired)")) << text;
    EXPECT_TRUE (text.contains ("fmtAfterData.wav (mono, size 0MB)")) << text;
    EXPECT_FALSE (text.containsIgnoreCase ("empty file")) << text;

    // The run copies the file as it is; its log block says the header was repaired.
    juce::StringArray paths;
    for (const auto& f : result->files)
        paths.add (f.getFullPathName());
    ProcessingRun run (makeProcessingRequest (settings, folder.getFullPathName(), paths), manager, {});
    ASSERT_EQ (run.run(), ProcessingRun::Outcome::Finished);
    const auto logs = folder.getChildFile ("plx").findChildFiles (juce::File::findFiles, false, "plx log *.txt");
    ASSERT_EQ (logs.size(), 1);
    const auto log = logs[0].loadFileAsString();
    // 005 is the file's place in name order, after dataSize0Placeholder,
    // dataSizeFfffffffPlaceholder, fmtAfterData and rf64Ds64Size0. Its 3000 frames at 8000 Hz last
    // 0.375 seconds, which the log gives as 0s. A renamed or added case can change the number.
    EXPECT_TRUE (log.contains ("Processed: 005 riffSize7.wav -> Mono -> Copied\nPath: /" + folder.getFileName()
                               + "/riffSize7.wav\nSample Rate: 8000 | Bit Depth: 16 | Channels: 1 | Duration: 0s\n"
                               + headerRepairedText + "\n"))
        << log;
    int repairedBlocks = 0;
    // Starts each search one character after the last hit; indexOf returns -1 when there are no
    // more, which ends the loop.
    for (auto at = log.indexOf (headerRepairedText); at >= 0; at = log.indexOf (at + 1, headerRepairedText))
        ++repairedBlocks;
    // One for each case above with repaired set to true. A new case of that kind raises this
    // number.
    EXPECT_EQ (repairedBlocks, 5);
}

/** A format whose reader runs out of memory while it is made: after its base class has taken
    the stream (JUCE's readers then delete it as they unwind), or before (nothing is taken). */
class OutOfMemoryFormat final : public juce::AudioFormat
{
public:
    explicit OutOfMemoryFormat (bool afterTakingStream) : juce::AudioFormat ("OOM", ".wav"), late (afterTakingStream) {}

    juce::Array<int> getPossibleSampleRates() override { return { 48000 }; }
    juce::Array<int> getPossibleBitDepths() override { return { 16 }; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int, const juce::StringPairArray&, int) override
    {
        return nullptr;
    }

    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool) override
    {
        // Nothing has taken the stream at this point, so the caller still owns it and has to
        // delete it.
        if (! late)
            throw std::bad_alloc();
        return new Reader (stream);
    }

private:
    struct Reader final : juce::AudioFormatReader
    {
        // The base class is complete when the body throws, so its destructor runs and deletes the
        // stream it was given. A caller that deleted the stream as well would free it twice.
        explicit Reader (juce::InputStream* stream) : juce::AudioFormatReader (stream, "OOM") { throw std::bad_alloc(); }
        bool readSamples (int* const*, int, int, juce::int64, int) override { return false; }
    };

    const bool late;
};

TEST_F (AudioInputFiles, AReaderThatRunsOutOfMemoryWhileMadeLeavesTheStreamDeletedOnce)
{
    // JUCE's own AudioFormatManager::createReaderFor deletes such a stream a second time (a crash
    // seen with many jobs under a memory limit). With room left, the file counts as unreadable.
    const auto wav = writeAudio ("ok.wav", 2, 16);
    for (const bool late : { true, false })
    {
        SCOPED_TRACE (late ? "after taking the stream" : "before");
        juce::AudioFormatManager failing;
        // The manager takes ownership of the format. Being the only one registered, it is the one
        // that gets asked for ".wav".
        failing.registerFormat (new OutOfMemoryFormat (late), true);
        EXPECT_EQ (openAudioReader (failing, wav), nullptr);
        EXPECT_EQ (validateForProcessing (failing, wav, true, 0, 0, false), "Could not open audio file.");
    }
}

TEST_F (AudioInputFiles, OtherExtensionsGoToTheRegisteredFormats)
{
    const auto wav = writeAudio ("plain.wav", 1, 16);
    const auto other = file ("plain.bwf"); // handled by JUCE's WAV format, not by the checked path
    ASSERT_TRUE (wav.copyFileTo (other));
    auto reader = openAudioReader (manager, other);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->getFormatName(), "WAV file");
    EXPECT_EQ (openAudioReader (manager, writeFile ("noise.xyz", juce::MemoryBlock (100, true))), nullptr);
}
} // namespace

namespace
{
TEST_F (AudioInputFiles, FloatSamplesThatAreNotFiniteMakeTheFileDamaged)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();

    for (const float bad : { inf, -inf, nan })
    {
        SCOPED_TRACE (bad);
        const auto f = file ("bad.wav");
        ASSERT_TRUE (plexatest::writeRawWav (f, plexatest::makeBuffer (2, testFrames, testSample), testRate, 32, true));
        auto bytes = plexatest::fileBytes (f);
        const auto* raw = static_cast<const char*> (bytes.getData());
        const char* const tag = "data";
        // Looks for the chunk by its tag and not at a fixed offset, so the test does not depend on
        // the header's length. search returns the end of the range if it finds nothing, which the
        // next line catches.
        const auto data = std::search (raw, raw + bytes.getSize(), tag, tag + 4) - raw;
        ASSERT_LT (static_cast<size_t> (data), bytes.getSize());
        // Skips the 8-byte chunk header, then goes to frame 2990, channel 1: (2990 * 2 + 1) * 4 =
        // 23924 bytes into the samples. So late a position shows that the whole file is examined,
        // and the right channel that both channels are.
        const auto at = static_cast<size_t> (data) + 8 + (static_cast<size_t> (testFrames - 10) * 2 + 1) * 4; // right channel, near the end
        juce::uint32 bits = 0;
        // Copies the bit pattern instead of converting the value, because infinity and NaN have no
        // integer value. The file wants it little-endian.
        std::memcpy (&bits, &bad, 4);
        const auto littleEndian = juce::ByteOrder::swapIfBigEndian (bits);
        bytes.copyFrom (&littleEndian, static_cast<int> (at), 4);
        ASSERT_TRUE (plexatest::writeBytes (f, bytes));

        EXPECT_EQ (validateForProcessing (manager, f, true, 0, 0, false), juce::String (nonFiniteSamplesText));

        auto reader = openAudioReader (manager, f);
        ASSERT_NE (reader, nullptr);
        juce::AudioBuffer<float> head (2, 4096);
        EXPECT_TRUE (readBlockChecked (*reader, head, 1000, 0)); // the frames before it are sound
        // The full read reaches frame 2990 and fails, and readChecked turns that into an empty
        // buffer.
        EXPECT_EQ (readChecked (*reader).getNumSamples(), 0);
        EXPECT_FALSE (readBlockChecked (*reader, head, 1000, 0)); // and the reader stays failed
    }

    // Finite floats of any size are audio, even far beyond full scale.
    const auto loud = file ("loud.wav");
    // 3.0e38 is just below the largest float, about 3.4e38. Only infinity and NaN count as damage,
    // not loudness.
    ASSERT_TRUE (plexatest::writeRawWav (loud, plexatest::makeBuffer (1, testFrames, [] (int, int i) { return i == 5 ? 3.0e38f : 0.1f; }),
                                         testRate, 32, true));
    EXPECT_EQ (validateForProcessing (manager, loud, true, 0, 0, false), "");
}

TEST_F (AudioInputFiles, AbsurdSampleRatesAreDamagedHeaders)
{
    const auto mono = plexatest::makeBuffer (1, testFrames, testSample);

    struct Case
    {
        int rate;
        bool opens;
    };
    // The two middle cases pin the limit: 768000 Hz is still accepted and 768001 is not.
    // 2147483647 is the largest value the int holds.
    for (const auto& c : { Case { 2147483647, false }, Case { 768001, false }, Case { 768000, true }, Case { 8000, true } })
    {
        SCOPED_TRACE (c.rate);
        const auto f = file ("rate.wav");
        ASSERT_TRUE (plexatest::writeRawWav (f, mono, c.rate, 16, false));
        EXPECT_EQ (openAudioReader (manager, f) != nullptr, c.opens);
        EXPECT_EQ (validateForProcessing (manager, f, true, 0, 0, false), c.opens ? "" : "Could not open audio file.");
    }
}
} // namespace

namespace
{
// clang-format off
TEST_F (AudioInputFiles, ChunksAfterTheSampleDataAreReadOnlyWhenTheyFitInTheFile)
{
    // A "smpl" chunk after the sample data: JUCE's reader sizes its buffer by the chunk's claim.
    juce::MemoryOutputStream smplBody;
    for (int i = 0; i < 9; ++i)
        smplBody.writeInt (i == 3 ? 60 : 0);   // MIDI unity note 60 in the fourth field

    // Puts the smpl chunk last with the given size in its header; -1 writes the true one, 36
    // bytes.
    const auto withTrailer = [&] (juce::int64 declaredSize)
    {
        auto bytes = container ("RIFF", "WAVE", { { "fmt ", fmtChunk (2, 16, false) }, { "data", pcm16 (2, testFrames, false) },
                                                  { "smpl", smplBody.getMemoryBlock(), declaredSize } }, false);
        return bytes;
    };

    const auto sound = writeFile ("sound.wav", withTrailer (-1));
    // Claims almost 4 GiB where 36 bytes follow. The data chunk before it is intact, so the file
    // stays usable and only the trailer is ignored.
    const auto lying = writeFile ("lying.wav", withTrailer (0xfffffff0));

    auto soundReader = openAudioReader (manager, sound);
    auto lyingReader = openAudioReader (manager, lying);
    ASSERT_NE (soundReader, nullptr);
    ASSERT_NE (lyingReader, nullptr);
    // Shows that the value is read when the chunk is sound; without this the empty result on the
    // next line could just mean that the reader never looks for it.
    EXPECT_EQ (soundReader->metadataValues["MidiUnityNote"], "60");
    EXPECT_EQ (lyingReader->metadataValues["MidiUnityNote"], "");   // the chunk that does not fit is not read
    EXPECT_EQ (lyingReader->lengthInSamples, testFrames);
    expectSameAudio (readChecked (*lyingReader), readChecked (*soundReader));
}
// clang-format on
} // namespace

namespace
{
// clang-format off
TEST_F (AudioInputFiles, MetadataChunksWithMoreEntriesThanTheReadersCanTakeAreSkipped)
{
    // JUCE's readers turn every marker or cue point into metadata keys and merge them one by one:
    // 65535 markers claimed by a tiny chunk kept one open busy for tens of seconds.
    const auto marks = [] (int claimed, int present)
    {
        juce::MemoryOutputStream out;
        plexatest::put16 (out, claimed, true);
        for (int i = 0; i < present; ++i)
        {
            plexatest::put16 (out, i + 1, true);
            plexatest::put32 (out, i * 10, true);
            out.writeByte (1);   // Pascal string "m", odd length with its count: no pad
            out.writeByte ('m');
        }
        return out.getMemoryBlock();
    };
    // Here the count is honest: 4 bytes plus 24 for each cue point. 2000 of them make 48004 bytes
    // that really are in the file, so a check of size against count alone would let them through.
    const auto cues = [] (int count)
    {
        juce::MemoryOutputStream out;
        plexatest::put32 (out, count, false);
        for (int i = 0; i < count; ++i)
            for (const juce::int64 v : { static_cast<juce::int64> (i) + 1, static_cast<juce::int64> (i), static_cast<juce::int64> (0x61746164), static_cast<juce::int64> (0), static_cast<juce::int64> (0), static_cast<juce::int64> (i) * 2 })
                plexatest::put32 (out, v, false);
        return out.getMemoryBlock();
    };
    const auto aiffWith = [&] (const juce::MemoryBlock& mark)
    {
        return container ("FORM", "AIFF", { { "COMM", commChunk (2, testFrames, 16) }, { "MARK", mark },
                                            { "SSND", ssndChunk (pcm16 (2, testFrames, true)) } }, true);
    };
    const auto wavWith = [&] (const juce::MemoryBlock& cue)
    {
        return container ("RIFF", "WAVE", { { "fmt ", fmtChunk (2, 16, false) }, { "cue ", cue }, { "data", pcm16 (2, testFrames, false) } }, false);
    };

    // cuePoints is the NumCuePoints value expected in the metadata. It is empty where the chunk
    // has to be skipped, because a missing key reads as an empty text.
    struct Case { const char* name; juce::MemoryBlock bytes; juce::String cuePoints; };
    const Case cases[] {
        { "fewMarkers.aif", aiffWith (marks (2, 2)), "2" },
        { "markersClaimedBeyondTheChunk.aif", aiffWith (marks (65535, 1)), "" },
        { "fewCues.wav", wavWith (cues (2)), "2" },
        { "cuesFillingALargeChunk.wav", wavWith (cues (2000)), "" },
    };

    // A file with the same samples and no extra chunks gives the reference, since skipping
    // metadata must not move or change the audio.
    auto reference = openAudioReader (manager, writeFile ("plain.aif", aiffFile()));
    ASSERT_NE (reference, nullptr);
    const auto expected = readChecked (*reference);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto reader = openAudioReader (manager, writeFile (c.name, c.bytes));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->metadataValues["NumCuePoints"], c.cuePoints);
        // WAV and AIFF store the same 16-bit integers here; the tolerance of one 16-bit step
        // allows for the two decoders scaling them differently.
        expectSameAudio (readChecked (*reader), expected, 1.0f / 32768.0f);
    }
}
// clang-format on
} // namespace

TEST_F (AudioInputFiles, AFileStreamGivesTheFilesBytesWhateverTheSizesAndMovesOfItsReads)
{
    // Small reads are served from one read ahead, larger ones straight from the file; every
    // mixture of the two, and of moves inside and outside what was read ahead, gives the bytes
    // at the position, and stops at the end.
    juce::MemoryBlock data (20000);
    // The added i / 251 shifts the pattern as it goes on, so it does not simply repeat every 256
    // bytes and a read that is off by a whole multiple of 256 shows up too.
    for (size_t i = 0; i < data.getSize(); ++i)
        data[i] = static_cast<char> ((i * 131 + i / 251) & 0xff);
    const auto f = file ("bytes.bin");
    ASSERT_TRUE (f.replaceWithData (data.getData(), data.getSize()));

    auto stream = openRegularFileStream (f);
    ASSERT_NE (stream, nullptr);
    EXPECT_EQ (stream->getTotalLength(), 20000);

    struct Step
    {
        juce::int64 moveTo; // -1: read on from where the stream is
        int bytes;
    };
    // Begins with small reads like those of a header parser, then mixes in large ones, jumps both
    // ways and sizes of 255 and 256. The last steps reach the end: after 4 bytes at 19990 only 6
    // of the next 100 exist, and at 20000 there are none.
    const Step steps[] = { { -1, 4 }, { -1, 4 }, { -1, 12 }, { 36, 4 }, { 0, 12 }, { -1, 3000 }, { -1, 2 }, { 10, 8 }, { 4100, 8 }, { -1, 5000 }, { 9000, 255 }, { -1, 256 }, { 8990, 300 }, { 19990, 4 }, { -1, 100 }, { 19999, 1 }, { 20000, 4 } };
    std::vector<char> got (6000);
    // The position kept by the test itself, so the stream's own account of where it stands is
    // checked and not trusted.
    juce::int64 at = 0;
    for (const auto& step : steps)
    {
        if (step.moveTo >= 0)
        {
            ASSERT_TRUE (stream->setPosition (step.moveTo));
            at = step.moveTo;
        }
        // What is left in the file limits the count: at 19994 a request for 100 gives 6, and at
        // 20000 a request for 4 gives 0, which is the end and not an error.
        const auto expected = static_cast<int> (std::min<juce::int64> (step.bytes, 20000 - at));
        ASSERT_EQ (stream->read (got.data(), step.bytes), expected) << "at " << at;
        EXPECT_EQ (std::memcmp (got.data(), static_cast<const char*> (data.getData()) + at, static_cast<size_t> (expected)), 0)
            << "at " << at;
        at += expected;
        EXPECT_EQ (stream->getPosition(), at);
    }
    // The last step stood at 20000 and read nothing, so the stream has to report its end here.
    EXPECT_TRUE (stream->isExhausted());
}
