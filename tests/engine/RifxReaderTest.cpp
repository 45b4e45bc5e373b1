/*
 * Builds small WAV images in memory in either byte order and checks that the big-endian ones read
 * back bit for bit like their little-endian twins. An image goes from waveBytes, often through a
 * patch, into a temporary file, and from there through openAudioReader and readBlockChecked into a
 * float buffer. Other tests hand a stream straight to RifxReader, so that its own state can be
 * asked for. Beyond good files they cover refused headers, data that goes missing after opening,
 * which must fail the reader for good, and stop requests, which must not.
 */
#include "common/ByteWriters.h"
#include "common/TestSupport.h"
#include "engine/AudioInput.h"
#include "engine/RifxReader.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{
using plexatest::TempFolderTest;

constexpr int testRate = 44100;
constexpr int testFrames = 9001; // odd, so 8-bit mono data needs its pad byte

// One file layout to generate. The two trailing flags have defaults, so most rows can leave them
// out.
struct Shape
{
    const char* name;
    int channels;
    int bits;
    bool floatingPoint;
    bool extensible = false;
    bool extraChunk = false; // an odd-sized chunk between "fmt " and "data"
};

/** A WAV file written byte by byte in either byte order (RIFX when bigEndian), quantised as
    writeRawWav quantises: rounded, halves away from zero, clamped; 8-bit data is unsigned. */
juce::MemoryBlock waveBytes (bool bigEndian, const Shape& s, const juce::AudioBuffer<float>& buffer)
{
    using plexatest::put16;
    using plexatest::put32;
    // Format tags of the WAV standard: 3 is IEEE float, 1 is integer PCM.
    const int tag = s.floatingPoint ? 3 : 1;

    juce::MemoryOutputStream fmt;
    // An extensible header carries 0xfffe here and moves the real tag into the sub-format GUID
    // below.
    fmt << plexatest::fmtBody (s.extensible ? 0xfffe : tag, s.channels, testRate, s.bits, bigEndian);

    if (s.extensible)
    {
        // The extension size leaves out its own two bytes: 2 for valid bits, 4 for the speaker
        // mask and 16 for the GUID make 22.
        put16 (fmt, 22, bigEndian);
        put16 (fmt, s.bits, bigEndian);
        // Speaker mask: 4 is front centre, 3 is front left plus front right. The extensible shapes
        // in these tests have one or two channels, so no other mask is needed.
        put32 (fmt, s.channels == 1 ? 4 : 3, bigEndian);
        put32 (fmt, tag, bigEndian); // sub-format GUID 0000000t-0000-0010-8000-00aa00389b71
        put16 (fmt, 0, bigEndian);
        put16 (fmt, 0x10, bigEndian);
        // The last eight GUID bytes are a plain byte sequence, so unlike the three fields before
        // them they do not depend on bigEndian.
        const juce::uint8 tail[8] { 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
        fmt.write (tail, 8);
    }

    juce::MemoryOutputStream samples;
    // Frames on the outside and channels on the inside give the interleaved order that WAV data
    // has.
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        for (int c = 0; c < s.channels; ++c)
            plexatest::putSample (samples, buffer.getSample (c, i), s.bits, s.floatingPoint, bigEndian);

    // The chunks are gathered first because the outer RIFF or RIFX header must state their total
    // size, including the four bytes of "WAVE".
    juce::MemoryOutputStream body;
    body.write ("WAVE", 4);
    body << plexatest::chunk ("fmt ", fmt.getMemoryBlock(), bigEndian);
    if (s.extraChunk)
        body << plexatest::chunk ("junk", juce::MemoryBlock ("abcde", 5), bigEndian);
    body << plexatest::chunk ("data", samples.getMemoryBlock(), bigEndian);

    return plexatest::chunk (bigEndian ? "RIFX" : "RIFF", body.getMemoryBlock(), bigEndian);
}

// Writes big-endian whatever the image is, so it suits RIFX images only. The block is taken by
// value, which leaves the caller's undamaged image ready for the next case. Nothing checks the
// offset: both bytes must lie inside the block.
juce::MemoryBlock patched16 (juce::MemoryBlock bytes, size_t offset, int value)
{
    auto* d = static_cast<juce::uint8*> (bytes.getData());
    d[offset] = static_cast<juce::uint8> ((value >> 8) & 0xff);
    d[offset + 1] = static_cast<juce::uint8> (value & 0xff);
    return bytes;
}

// The high half goes first, as big-endian order wants: 0x7ffffff0 at offset 40 becomes 0x7fff at
// 40 and 0xfff0 at 42.
juce::MemoryBlock patched32 (juce::MemoryBlock bytes, size_t offset, juce::uint32 value)
{
    return patched16 (patched16 (std::move (bytes), offset, static_cast<int> (value >> 16)), offset + 2, static_cast<int> (value & 0xffff));
}

/** Full scale at both ends, silence, and a different sine on each channel. */
juce::AudioBuffer<float> testSignal (int channels)
{
    return plexatest::makeBuffer (channels, testFrames, [] (int c, int i) {
        if (i < 3)
            return i == 0 ? -1.0f : (i == 1 ? 1.0f : 0.0f);

        // Offsets of opposite sign and frequencies of 440, 550, 660 Hz and so on make swapped
        // channels show up. With amplitude 0.9 the sum stays within 0.95, so nothing but the first
        // two frames reaches full scale.
        return plexatest::sine (i, testRate, 440.0 + 110.0 * c, 0.9) + (c == 0 ? 0.05f : -0.05f);
    });
}

class RifxFiles : public plexatest::AudioFilesTest
{
protected:
    juce::File write (const juce::String& name, const juce::MemoryBlock& bytes) const { return writeFile (name, bytes); }

    /** The whole file through openAudioReader and readBlockChecked; no channels when that fails. */
    juce::AudioBuffer<float> readChecked (const juce::File& f)
    {
        auto reader = openAudioReader (manager, f);

        if (reader == nullptr)
            return {};

        // The size comes from the header as the reader understood it, so a wrong length or channel
        // count shows up in the buffer's shape.
        juce::AudioBuffer<float> buffer (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));

        if (! readBlockChecked (*reader, buffer, buffer.getNumSamples(), 0))
            return {};

        return buffer;
    }

    // Compares bit patterns, not values, so even 0.0 against -0.0 is a difference. Two empty
    // buffers count as identical, which is why the big sample comparison asserts the reference's
    // length first.
    static void expectIdentical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        // A failed ASSERT leaves just this helper, which is enough to keep the loop below from
        // asking for channels or samples that b does not have.
        ASSERT_EQ (a.getNumChannels(), b.getNumChannels());
        ASSERT_EQ (a.getNumSamples(), b.getNumSamples());

        for (int c = 0; c < a.getNumChannels(); ++c)
            EXPECT_EQ (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * static_cast<size_t> (a.getNumSamples())), 0)
                << "channel " << c;
    }
};

/** Runs a function on a juce::Thread that has been asked to stop. */
class StoppedThread final : public juce::Thread
{
public:
    explicit StoppedThread (std::function<void()> work) : juce::Thread ("stopped"), fn (std::move (work)) {}

    void run() override
    {
        // The request is made from inside the running thread, because startThread clears an
        // earlier one. It comes before the work, so code that polls the current thread sees it at
        // its first check.
        signalThreadShouldExit();
        fn();
    }

private:
    std::function<void()> fn;
};

/** A memory stream that misbehaves once armed: reads beyond shortFrom come back short, or every
    seek fails. */
class FaultyStream final : public juce::InputStream
{
public:
    // The inner stream keeps its own copy of the data. Faults are off until armed is set, so a
    // reader can parse the header undisturbed.
    FaultyStream (const juce::MemoryBlock& data, bool failSeeks) : inner (data, true), seeksFail (failSeeks) {}

    juce::int64 getTotalLength() override { return inner.getTotalLength(); }
    bool isExhausted() override { return inner.isExhausted(); }
    juce::int64 getPosition() override { return inner.getPosition(); }
    bool setPosition (juce::int64 p) override { return ! (armed && seeksFail) && inner.setPosition (p); }

    int read (void* dest, int n) override
    {
        // Cuts the request down to what lies before shortFrom: 12000 bytes wanted at position 8044
        // with shortFrom at 12044 become 4000. From shortFrom on the result is 0, not negative.
        // The total length still counts all bytes, so the loss shows in the read count alone.
        if (armed && ! seeksFail)
            n = static_cast<int> (std::max (static_cast<juce::int64> (0), std::min (static_cast<juce::int64> (n), shortFrom - inner.getPosition())));

        return inner.read (dest, n);
    }

    bool armed = false;
    juce::int64 shortFrom = 0;

private:
    juce::MemoryInputStream inner;
    bool seeksFail;
};

//==============================================================================
TEST_F (RifxFiles, ReadsTheSameSamplesAsLittleEndianWav)
{
    // With 9001 frames the mono24 data is 27003 bytes, odd like the mono8 data. The extra chunk
    // has five bytes, so a reader that skips it by its bare size misses "data" by the pad byte.
    const Shape shapes[] {
        { "mono16", 1, 16, false },
        { "stereo16", 2, 16, false },
        { "stereo24Extra", 2, 24, false, false, true },
        { "mono24", 1, 24, false },
        { "stereo32Int", 2, 32, false },
        { "monoFloat", 1, 32, true },
        { "stereoFloatExtra", 2, 32, true, false, true },
        { "stereo24Extensible", 2, 24, false, true, true },
        { "monoFloatExtensible", 1, 32, true, true },
        { "mono8", 1, 8, false },
        { "six16", 6, 16, false, false, true },
    };

    for (const auto& s : shapes)
    {
        SCOPED_TRACE (s.name);
        const auto signal = testSignal (s.channels);

        // JUCE's own WAV reader on the same samples in little-endian order is the reference.
        juce::File reference = file (juce::String (s.name) + "-le.wav");

        if (s.bits == 8)
            ASSERT_TRUE (plexatest::writeBytes (reference, waveBytes (false, s, signal)));
        else
            ASSERT_TRUE (plexatest::writeRawWav (reference, signal, testRate, s.bits, s.floatingPoint));

        const auto rifx = write (juce::String (s.name) + ".wav", waveBytes (true, s, signal));
        const auto expected = readChecked (reference);
        // Without this check a reference that could not be read would compare equal to a RIFX file
        // that could not be read either.
        ASSERT_EQ (expected.getNumSamples(), testFrames);
        const auto got = readChecked (rifx);
        expectIdentical (got, expected);

        auto reader = openAudioReader (manager, rifx);
        ASSERT_NE (reader, nullptr);
        const auto probe = probeReader (*reader);
        // RIFX goes by the same format name as an ordinary WAV, so callers need not tell them
        // apart.
        EXPECT_EQ (probe.formatName, "WAV file");
        EXPECT_EQ (probe.sampleRateHz, testRate);
        EXPECT_EQ (probe.bitsPerSample, s.bits);
        EXPECT_EQ (probe.numChannels, s.channels);
        EXPECT_EQ (probe.lengthInSamples, testFrames);
        EXPECT_EQ (probe.usesFloatingPointData, s.floatingPoint);
        // The cast matters: as integers 9001 / 44100 would be 0.
        EXPECT_NEAR (probe.durationSeconds, static_cast<double> (testFrames) / testRate, 1e-12);

        // A read that runs past the end delivers the last frames and zeros after them, as JUCE's readers do.
        const float zero = 0.0f;
        // Starts at frame 8991, so entries 0 to 9 hold the file's last ten frames and entries 10
        // to 19 lie past the end.
        juce::AudioBuffer<float> tail (s.channels, 20);
        ASSERT_TRUE (reader->read (&tail, 0, 20, testFrames - 10, true, true));

        for (int c = 0; c < s.channels; ++c)
            for (int i = 0; i < 20; ++i)
                EXPECT_EQ (std::memcmp (tail.getReadPointer (c, i), i < 10 ? expected.getReadPointer (c, testFrames - 10 + i) : &zero, sizeof (float)), 0)
                    << "channel " << c << " frame " << i;
    }
}

TEST_F (RifxFiles, DamagedOrUnsupportedHeadersAreRefused)
{
    const Shape stereo16 { "stereo16", 2, 16, false };
    const Shape extensible { "extensible", 2, 16, false, true };
    const auto signal = testSignal (2);
    const auto plain = waveBytes (true, stereo16, signal);
    const auto ext = waveBytes (true, extensible, signal);

    // Offsets in a file whose "fmt " chunk comes first: tag 20, channels 22, rate 24, block align 32,
    // bits 34, sub-format GUID 44; a plain file's data size sits at 40.
    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
    };
    // Each case breaks one property and keeps the others in step, so that the refusal has one
    // cause: 65 channels of 16 bits come with block align 130, 64-bit stereo float with 16. Offset
    // 46 is the low half of the GUID's first field, and byte 15 is the space that ends "fmt ", so
    // changing it leaves no chunk of that name. Tag 0xfffe in a plain file promises a GUID that
    // its short "fmt " body does not hold.
    const Case cases[] {
        { "unknownTag", patched16 (plain, 20, 2) },
        { "badBlockAlign", patched16 (plain, 32, 5) },
        { "noChannels", patched16 (plain, 22, 0) },
        { "65Channels", patched16 (patched16 (plain, 22, 65), 32, 130) },
        { "zeroRate", patched32 (plain, 24, 0) },
        { "12Bit", patched16 (patched16 (plain, 34, 12), 32, 2) },
        { "64BitFloat", patched16 (patched16 (patched16 (plain, 20, 3), 34, 64), 32, 16) },
        { "extensibleTagInShortFmt", patched16 (plain, 20, 0xfffe) },
        { "extensibleUnknownGuid", patched16 (ext, 46, 2) },
        { "noFmtChunk", [&] { auto b = plain; static_cast<char*> (b.getData())[15] = 'X'; return b; }() },
        { "dataPastEnd", patched32 (plain, 40, 0x7ffffff0u) },
        { "truncatedInData", [&] { auto b = plain; b.setSize (b.getSize() / 2); return b; }() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (openAudioReader (manager, write (juce::String (c.name) + ".wav", c.bytes)), nullptr);

        // Building the reader directly shows that RifxReader itself reports the damage, not just
        // that openAudioReader returns null.
        RifxReader direct (new juce::MemoryInputStream (c.bytes, true));
        EXPECT_FALSE (direct.isOk());
    }

    // The same headers undamaged do open, and the sub-format GUID may also come in RIFF byte order.
    EXPECT_NE (openAudioReader (manager, write ("plain.wav", plain)), nullptr);
    // Only the first eight GUID bytes differ between the byte orders, so replacing those at offset
    // 44 is enough.
    auto leGuid = ext;
    const juce::uint8 guidLittleEndian[8] { 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00 };
    std::memcpy (static_cast<char*> (leGuid.getData()) + 44, guidLittleEndian, 8);
    expectIdentical (readChecked (write ("leGuid.wav", leGuid)), readChecked (write ("ext.wav", ext)));
}

TEST_F (RifxFiles, FileThatShrinksWhileReadFailsItsRead)
{
    const auto f = write ("shrink.wav", waveBytes (true, { "stereo24", 2, 24, false }, testSignal (2)));
    auto reader = openAudioReader (manager, f);
    ASSERT_NE (reader, nullptr);

    {
        // The stream opens the existing file without emptying it, and truncate cuts at the current
        // position. The block closes the file again before anything is read. Of the samples, bytes
        // 44 to 199 remain, which is 26 whole frames of six bytes.
        juce::FileOutputStream out (f);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (out.setPosition (200));
        ASSERT_TRUE (out.truncate().wasOk());
    }

    juce::AudioBuffer<float> buffer (2, testFrames);
    EXPECT_FALSE (readBlockChecked (*reader, buffer, testFrames, 0));
    // These ten frames are still in the file, so this read fails because of the earlier failure,
    // not for lack of data.
    EXPECT_FALSE (readBlockChecked (*reader, buffer, 10, 0)); // stays failed
}

TEST (RifxReader, ShortReadOrFailedSeekFailsAndLatches)
{
    const Shape s { "stereo16", 2, 16, false };
    const auto bytes = waveBytes (true, s, testSignal (2));

    for (const bool failSeeks : { false, true })
    {
        SCOPED_TRACE (failSeeks ? "failed seek" : "short read");
        // The bare pointer is kept so that faults can be switched on once the reader holds the
        // stream.
        auto* stream = new FaultyStream (bytes, failSeeks);
        RifxReader reader (stream);
        ASSERT_TRUE (reader.isOk());

        std::vector<int> left (5000), right (5000);
        int* chans[] { left.data(), right.data() };
        // A good read first, so that the failure below can be put down to the armed fault.
        ASSERT_TRUE (reader.readSamples (chans, 2, 0, 0, 100));

        stream->armed = true;
        // The header takes 44 bytes and a 16-bit stereo frame 4. This limit has no effect in the
        // failed-seek round.
        stream->shortFrom = 44 + 4 * 3000; // frames from 3000 on are missing
        // Wants frames 2000 to 4999, of which the first 1000 are there. The start does not follow
        // on from frames 0 to 99 read before, so the stream has to be moved, which is what the
        // failed-seek round relies on.
        EXPECT_FALSE (reader.readSamples (chans, 2, 0, 2000, 3000));
        EXPECT_TRUE (reader.hasFailed());

        // The stream works again, yet the reader must go on refusing.
        stream->armed = false;
        EXPECT_FALSE (reader.readSamples (chans, 2, 0, 0, 100));
    }
}

TEST_F (RifxFiles, StopRequestFailsReadsButIsNoDamage)
{
    const auto f = write ("stop.wav", waveBytes (true, { "stereo16", 2, 16, false }, testSignal (2)));
    auto reader = openAudioReader (manager, f);
    ASSERT_NE (reader, nullptr);
    // A second reader on the same file, held as a RifxReader so that hasFailed can be asked.
    RifxReader direct (new juce::FileInputStream (f));
    ASSERT_TRUE (direct.isOk());

    // All start as true, so the expectations below hold only if the worker really ran and stored
    // its results.
    bool blockRead = true, directRead = true, opened = true;
    juce::AudioBuffer<float> buffer (2, testFrames);

    StoppedThread thread ([&] {
        blockRead = readBlockChecked (*reader, buffer, testFrames, 0);
        // The float channels serve as plain 32-bit storage here; the values left in them are not
        // looked at.
        int* chans[] { reinterpret_cast<int*> (buffer.getWritePointer (0)), reinterpret_cast<int*> (buffer.getWritePointer (1)) };
        directRead = direct.readSamples (chans, 2, 0, 0, 100);
        opened = openAudioReader (manager, f) != nullptr;
    });
    thread.startThread();
    ASSERT_TRUE (thread.waitForThreadToExit (10000));

    EXPECT_FALSE (blockRead);
    EXPECT_FALSE (directRead);
    EXPECT_FALSE (opened);
    EXPECT_FALSE (direct.hasFailed());
    // The reader that was stopped works again on a thread without a stop request, where a short
    // read would have left it failed.
    EXPECT_TRUE (readBlockChecked (*reader, buffer, testFrames, 0));
}

TEST_F (RifxFiles, ValidateForProcessingAcceptsRifx)
{
    const auto f = write ("ok.wav", waveBytes (true, { "stereo24", 2, 24, false }, testSignal (2)));
    // An empty text means that the file is accepted.
    EXPECT_EQ (validateForProcessing (manager, f, true, 0, 0, false), "");
    EXPECT_EQ (validateForProcessing (manager, f, false, 32, 48000, true), "");
    EXPECT_EQ (outputExtensionFor (f, true), ".wav");

    // Zeros to start with, so the values checked below must come from readWholeFile.
    int rate = 0, bits = 0, channels = 0;
    juce::AudioBuffer<float> whole;
    ASSERT_TRUE (readWholeFile (manager, f, whole, rate, bits, channels, nullptr));
    EXPECT_EQ (rate, testRate);
    EXPECT_EQ (bits, 24);
    EXPECT_EQ (channels, 2);
    EXPECT_EQ (whole.getNumSamples(), testFrames);
}
} // namespace
