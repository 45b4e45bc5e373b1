/*
 * Encodes small FLAC streams in memory, then checks that the strict reader delivers exact samples
 * from sound files, refuses unsupported ones and detects damage. FlacShape describes a stream,
 * encodeFlac fills it from testValue, and the tests recompute testValue to know what each decoded
 * sample must be. Damage cases patch the encoded bytes before they are written to disk. Files are
 * read through the shared opener, through StrictFlacReader directly, or through both. Several
 * tests depend on the order of their reads, because a reader keeps its position and its failed
 * state between calls.
 */
#include "common/TestSupport.h"
#include "engine/AudioInput.h"
#include "engine/StrictFlacReader.h"

#include <FLAC/stream_encoder.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
using plexatest::TempFolderTest;

// Filled by position in the tests, as in { 1, 16, 44100, 5000 }, so reordering or inserting fields
// silently changes those shapes.
struct FlacShape
{
    int channels = 2;
    int bits = 16;
    int rate = 48000;
    // The damage cases spell this default out as 20000 + 1500 and 20000 - 1500, so a change here
    // must be made there too.
    int frames = 20000;
    bool lengthKnown = true;
    int blockSize = 1152;
};

// A sine at 60% of full scale whose frequency grows with the channel number, so swapped or
// mixed-up channels give different values. Counting from frame + 1 keeps the first sample off
// zero: channel 0, frame 0 at 16 bits is 0.6 * 32767 * sin (0.01), rounded to 197.
int testValue (int channel, int frame, int bits)
{
    // Capping at 31 keeps the shift within int: 32 bits would need 1 << 31. A 32-bit stream is
    // therefore filled from a 31-bit full scale, which is enough for a case that only has to be
    // refused.
    const auto full = static_cast<double> ((1 << (std::min (bits, 31) - 1)) - 1);
    return static_cast<int> (std::lround (0.6 * full * std::sin (0.01 * (frame + 1) * (channel + 1))));
}

// Serves the stream without seeking: bytes arrive strictly in order, so appending is enough and no
// position is kept.
FLAC__StreamEncoderWriteStatus appendToBlock (const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                              uint32_t, uint32_t, void* clientData)
{
    static_cast<juce::MemoryBlock*> (clientData)->append (buffer, bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

/** Encodes with libFLAC itself, which makes the depths and shapes JUCE's writer refuses. Without
    a known length the stream is written without seeking back, so STREAMINFO keeps 0 samples. */
juce::MemoryBlock encodeFlac (const FlacShape& s)
{
    juce::MemoryBlock out;
    auto* encoder = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels (encoder, static_cast<uint32_t> (s.channels));
    FLAC__stream_encoder_set_bits_per_sample (encoder, static_cast<uint32_t> (s.bits));
    FLAC__stream_encoder_set_sample_rate (encoder, static_cast<uint32_t> (s.rate));
    // With the subset restriction on, the encoder may refuse shapes that the format itself allows,
    // and the tests need such shapes.
    FLAC__stream_encoder_set_streamable_subset (encoder, false);
    FLAC__stream_encoder_set_compression_level (encoder, 0);
    FLAC__stream_encoder_set_blocksize (encoder, static_cast<uint32_t> (s.blockSize));
    FLAC__stream_encoder_set_total_samples_estimate (encoder, s.lengthKnown ? static_cast<FLAC__uint64> (s.frames) : 0);

    // A seekable in-memory sink lets the encoder rewrite STREAMINFO (MD5, length) at the end.
    struct Sink
    {
        juce::MemoryBlock* block;
        size_t pos = 0;
    } sink { &out };
    // Captures nothing, so it converts to the plain function pointer libFLAC takes; the sink comes
    // in through the client data.
    const auto write = [] (const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t, uint32_t, void* data) {
        auto& k = *static_cast<Sink*> (data);

        // Grows the block only when writing past its end. After a seek back, the rewritten
        // STREAMINFO bytes replace the old ones in place and the size stays as it was. The growth
        // must come before copyFrom, which clips to the block's current size.
        if (k.pos + bytes > k.block->getSize())
            k.block->setSize (k.pos + bytes);

        k.block->copyFrom (buffer, static_cast<int> (k.pos), bytes);
        k.pos += bytes;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    const auto seek = [] (const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
        static_cast<Sink*> (data)->pos = static_cast<size_t> (offset);
        return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    };
    const auto tell = [] (const FLAC__StreamEncoder*, FLAC__uint64* offset, void* data) {
        *offset = static_cast<Sink*> (data)->pos;
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    };

    // The client data must match the callbacks: a Sink for the seekable set, the MemoryBlock
    // itself for appendToBlock. Both cast it blindly from void*.
    const auto status = s.lengthKnown ? FLAC__stream_encoder_init_stream (encoder, write, seek, tell, nullptr, &sink)
                                      : FLAC__stream_encoder_init_stream (encoder, appendToBlock, nullptr, nullptr, nullptr, &out);
    // EXPECT rather than ASSERT, here and below, because ASSERT returns without a value and cannot
    // be used in a function that returns the block.
    EXPECT_EQ (status, FLAC__STREAM_ENCODER_INIT_STATUS_OK);

    std::vector<FLAC__int32> interleaved (static_cast<size_t> (s.frames) * static_cast<size_t> (s.channels));

    for (int i = 0; i < s.frames; ++i)
        for (int c = 0; c < s.channels; ++c)
            interleaved[static_cast<size_t> (i * s.channels + c)] = testValue (c, i, s.bits);

    EXPECT_TRUE (FLAC__stream_encoder_process_interleaved (encoder, interleaved.data(), static_cast<uint32_t> (s.frames)));
    // Flushes the last partial block, which for 20000 frames in blocks of 1152 holds 416 frames.
    // With a known length it also seeks back to complete STREAMINFO, so the sink must still be
    // alive and the bytes are not final before this call.
    EXPECT_TRUE (FLAC__stream_encoder_finish (encoder));
    FLAC__stream_encoder_delete (encoder);
    return out;
}

// STREAMINFO is the first metadata block: its fields start at byte 8 of the file.
constexpr size_t totalSamplesByte = 21; // low 4 bits of this byte, then bytes 22..25
// From byte 8, 10 bytes of block and frame sizes and 8 bytes of rate, channels, depth and total
// samples come first: 8 + 10 + 8 = 26. The signature takes 16 bytes, up to byte 41.
constexpr size_t md5Byte = 26;

// Patches the 36-bit big-endian sample count and nothing else. The high 4 bits of the first byte
// belong to the bit depth and are kept. A total of 21500 (0x53FC) gives a low nibble of 0 and then
// the bytes 00 00 53 FC.
void setTotalSamples (juce::MemoryBlock& bytes, juce::uint64 total)
{
    auto* b = static_cast<juce::uint8*> (bytes.getData());
    b[totalSamplesByte] = static_cast<juce::uint8> ((b[totalSamplesByte] & 0xf0) | ((total >> 32) & 0x0f));

    for (int i = 0; i < 4; ++i)
        b[totalSamplesByte + 1 + static_cast<size_t> (i)] = static_cast<juce::uint8> (total >> (24 - 8 * i));
}

// XOR with a nonzero value changes the byte whatever it held, so the damage can't turn out to be a
// no-op.
void flipByte (juce::MemoryBlock& bytes, size_t offset)
{
    static_cast<juce::uint8*> (bytes.getData())[offset] ^= 0x5a;
}

class StrictFlacFiles : public plexatest::AudioFilesTest
{
protected:
    juce::File write (const juce::String& name, const juce::MemoryBlock& bytes) const { return writeFile (name, bytes); }

    static std::unique_ptr<StrictFlacReader> openStrict (const juce::File& f)
    {
        return std::make_unique<StrictFlacReader> (new juce::FileInputStream (f));
    }

    /** Frames [start, start + n) of every channel as raw integers, or empty when the read fails. */
    static std::vector<int> readRange (juce::AudioFormatReader& reader, juce::int64 start, int n)
    {
        const auto channels = static_cast<int> (reader.numChannels);
        // Channels lie one after another, not interleaved: frame i of channel c is at c * n + i,
        // so with n = 100 frame 5 of channel 1 is at 105. An n of 0 would also give an empty
        // vector and look like a failed read.
        std::vector<int> data (static_cast<size_t> (channels * n));
        std::vector<int*> chans;

        for (int c = 0; c < channels; ++c)
            chans.push_back (data.data() + static_cast<size_t> (c * n));

        if (! reader.readSamples (chans.data(), channels, 0, start, n))
            return {};

        return data;
    }
};

//==============================================================================
// clang-format off
TEST_F (StrictFlacFiles, DeliversLeftJustifiedSamplesOfEveryShape)
{
    // The 384000 Hz case sits exactly on the upper rate limit; its counterpart just above is among
    // the refused cases.
    struct Case { const char* name; FlacShape shape; };
    const Case cases[] { { "mono16", { 1, 16, 44100, 5000 } }, { "stereo24", { 2, 24, 96000, 9000 } },
                         { "eight24", { 8, 24, 48000, 3000 } }, { "maxRate16", { 2, 16, 384000, 5000 } } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto f = write (juce::String (c.name) + ".flac", encodeFlac (c.shape));
        auto reader = openAudioReader (manager, f);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->getFormatName(), "FLAC");
        EXPECT_EQ (static_cast<int> (reader->numChannels), c.shape.channels);
        EXPECT_EQ (static_cast<int> (reader->bitsPerSample), c.shape.bits);
        EXPECT_EQ (reader->lengthInSamples, c.shape.frames);
        EXPECT_FALSE (reader->usesFloatingPointData);

        const auto all = readRange (*reader, 0, c.shape.frames);
        ASSERT_FALSE (all.empty());

        // Samples fill the top bits of a 32-bit int: 16-bit values are multiplied by 65536 and
        // 24-bit ones by 256, so a 16-bit 197 must arrive as 12910592. Multiplying avoids shifting
        // negative values. The step of 97 shares no factor with the block size of 1152, so checks
        // fall at varying places within blocks.
        for (int ch = 0; ch < c.shape.channels; ++ch)
            for (int i = 0; i < c.shape.frames; i += 97)
                ASSERT_EQ (all[static_cast<size_t> (ch * c.shape.frames + i)], testValue (ch, i, c.shape.bits) * (1 << (32 - c.shape.bits)))
                    << "channel " << ch << " frame " << i;
    }
}
// clang-format on

struct RefusedCase
{
    const char* name;
    // A function instead of finished bytes, so that encoding and its EXPECT checks run inside the
    // test that uses them.
    std::function<juce::MemoryBlock()> make;
};

// GoogleTest finds this by overload lookup and prints the name; without it, a failure would show
// the parameter as raw bytes.
static void PrintTo (const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedFlac : public StrictFlacFiles, public ::testing::WithParamInterface<RefusedCase>
{};

// A refusal must show in three places: the shared opener, the reader's own isOk, and the text
// given to the user. The metadata case is cut to 30 bytes, which ends inside the signature at
// bytes 26 to 41.
TEST_P (RefusedFlac, DoesNotOpen)
{
    const auto f = write ("refused.flac", GetParam().make());
    // No bytes write no file; the empty case is an empty file, not a missing one.
    ASSERT_TRUE (f.existsAsFile() || f.create());
    EXPECT_EQ (openAudioReader (manager, f), nullptr);
    EXPECT_FALSE (openStrict (f)->isOk());
    EXPECT_EQ (validateForProcessing (manager, f, true, 0, 0, false),
               "Unsupported or damaged FLAC. Supported: 16/24-bit, known length, up to 384 kHz.");
}

// FLAC's STREAMINFO holds the channel count in 3 bits, so more than 8 channels cannot be written.
INSTANTIATE_TEST_SUITE_P (StrictFlac, RefusedFlac,
                          ::testing::Values (RefusedCase { "Bits8", [] { return encodeFlac ({ 2, 8 }); } },
                                             RefusedCase { "Bits20", [] { return encodeFlac ({ 2, 20 }); } },
                                             RefusedCase { "Bits32", [] { return encodeFlac ({ 2, 32 }); } },
                                             RefusedCase { "RateAbove384k", [] { return encodeFlac ({ 2, 16, 392000 }); } },
                                             RefusedCase { "UnknownLength", [] { return encodeFlac ({ 2, 16, 48000, 20000, false }); } },
                                             RefusedCase { "NotFlac", [] { return juce::MemoryBlock (5000, true); } },
                                             RefusedCase { "CutInsideMetadata", [] { auto b = encodeFlac ({}); b.setSize (30); return b; } },
                                             RefusedCase { "Empty", [] { return juce::MemoryBlock(); } }),
                          [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

//==============================================================================
struct DamageCase
{
    const char* name;
    std::function<void (juce::MemoryBlock&)> damage;
};

static void PrintTo (const DamageCase& c, std::ostream* os)
{
    *os << c.name;
}

class DamagedFlac : public StrictFlacFiles, public ::testing::WithParamInterface<DamageCase>
{};

// Here the header stays readable, so opening succeeds and only decoding can reveal the damage.
// That is why the expected text differs from the one for refused files.
TEST_P (DamagedFlac, OpensButFailsVerificationAndTheLastRead)
{
    const FlacShape shape {};
    auto bytes = encodeFlac (shape);
    GetParam().damage (bytes);
    const auto f = write ("damaged.flac", bytes);

    auto reader = openStrict (f);
    ASSERT_TRUE (reader->isOk());
    EXPECT_FALSE (reader->verifyWholeFile());
    EXPECT_TRUE (reader->hasFailed());
    // These first frames may well be intact, as with a patched signature; the read must fail
    // because the reader already has.
    EXPECT_TRUE (readRange (*reader, 0, 10).empty()); // stays failed

    // A second reader is needed because the first is already failed. It asks for the declared
    // length, 21500 or 18500 frames in the two patched-total cases, so this one read has to reach
    // the end check.
    auto fresh = openStrict (f);
    ASSERT_TRUE (fresh->isOk());
    EXPECT_TRUE (readRange (*fresh, 0, static_cast<int> (fresh->lengthInSamples)).empty());

    EXPECT_EQ (validateForProcessing (manager, f, true, 0, 0, false), "FLAC integrity check failed or was cancelled.");
}

INSTANTIATE_TEST_SUITE_P (StrictFlac, DamagedFlac,
                          ::testing::Values (DamageCase { "Md5SignaturePatched", [] (juce::MemoryBlock& b) { flipByte (b, md5Byte + 3); } },
                                             DamageCase { "ByteFlippedInAFrame", [] (juce::MemoryBlock& b) { flipByte (b, b.getSize() / 2); } },
                                             DamageCase { "FewerFramesThanDeclared", [] (juce::MemoryBlock& b) { setTotalSamples (b, 20000 + 1500); } },
                                             DamageCase { "MoreFramesThanDeclared", [] (juce::MemoryBlock& b) { setTotalSamples (b, 20000 - 1500); } },
                                             DamageCase { "CutAfterAFrame", [] (juce::MemoryBlock& b) { b.setSize (b.getSize() - 300); } }),
                          [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

// The signature covers the whole stream, so the first 15000 frames are delivered although it is
// wrong. The next 5000 complete the 20000 and must fail: an early successful read says nothing
// about the file's integrity.
TEST_F (StrictFlacFiles, Md5MismatchShowsOnlyOnceTheLastFrameIsRead)
{
    auto bytes = encodeFlac ({});
    flipByte (bytes, md5Byte);
    auto reader = openStrict (write ("md5.flac", bytes));
    ASSERT_TRUE (reader->isOk());
    EXPECT_FALSE (readRange (*reader, 0, 15000).empty());
    EXPECT_TRUE (readRange (*reader, 15000, 5000).empty());
}

//==============================================================================
TEST_F (StrictFlacFiles, BackwardReadRestartsAndGivesTheSameSamples)
{
    // With blocks of 4096 frames, 30000 frames make seven full blocks and a last one of 1328. The
    // range 4090 to 4099 below crosses from the first block into the second.
    const FlacShape shape { 2, 24, 48000, 30000, true, 4096 };
    const auto f = write ("back.flac", encodeFlac (shape));
    auto reference = openStrict (f);
    const auto all = readRange (*reference, 0, shape.frames);
    ASSERT_FALSE (all.empty());

    // ASSERT in here leaves only the lambda, so the later ranges still run after a mismatch.
    const auto expectRange = [&] (StrictFlacReader& r, juce::int64 start, int n) {
        SCOPED_TRACE ("range at " + std::to_string (start));
        const auto got = readRange (r, start, n);
        ASSERT_FALSE (got.empty());

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                ASSERT_EQ (got[static_cast<size_t> (c * n + i)], all[static_cast<size_t> (c * shape.frames + static_cast<int> (start) + i)]);
    };

    // One reader takes all the ranges in this order, since each depends on where the one before
    // left it. The reference came from another reader in a single forward read.
    auto reader = openStrict (f);
    expectRange (*reader, 20000, 3000);
    expectRange (*reader, 100, 5000);   // before the held block: restart
    expectRange (*reader, 4090, 10);    // inside the held block
    expectRange (*reader, 25000, 5000); // to the end: end check passes
    expectRange (*reader, 0, 30000);    // after the end check: restart
    EXPECT_TRUE (reader->verifyWholeFile());
    EXPECT_FALSE (reader->hasFailed());
    // Frame 29999 exists and 30000 does not, so a partly valid range fails as a whole. This comes
    // last so that the checks above see the reader before it.
    EXPECT_TRUE (readRange (*reader, 29999, 2).empty()); // past the end
}

TEST_F (StrictFlacFiles, DestinationChannelsBeyondTheFileAreZeroed)
{
    const auto f = write ("mono.flac", encodeFlac ({ 1, 16, 48000, 2000 }));
    auto reader = openStrict (f);
    // Prefilled with 7, so a channel the reader leaves untouched can't pass for a zeroed one.
    std::vector<int> a (100, 7), b (100, 7);
    int* chans[] { a.data(), b.data() };
    ASSERT_TRUE (reader->readSamples (chans, 2, 0, 0, 100));
    EXPECT_EQ (b, std::vector<int> (100, 0));
    EXPECT_EQ (a[50], testValue (0, 50, 16) * 65536);
}

TEST_F (StrictFlacFiles, StopRequestFailsReadsAndVerification)
{
    const auto f = write ("stop.flac", encodeFlac ({}));
    auto reader = openStrict (f);
    ASSERT_TRUE (reader->isOk());
    // Both start as true, so the test also fails if the worker never gets to set them.
    bool readOk = true, verifyOk = true;

    struct Worker final : juce::Thread
    {
        std::function<void()> fn;
        Worker() : juce::Thread ("stopped") {}
        void run() override
        {
            // The thread asks itself to stop before it touches the reader, so the request is in
            // place from the first read and the result doesn't depend on timing.
            signalThreadShouldExit();
            fn();
        }
    } worker;

    worker.fn = [&] {
        readOk = ! readRange (*reader, 0, 100).empty();
        verifyOk = reader->verifyWholeFile();
    };
    worker.startThread();
    // The wait must come before the flags are read: the worker writes them through references to
    // this function's locals.
    ASSERT_TRUE (worker.waitForThreadToExit (10000));
    EXPECT_FALSE (readOk);
    EXPECT_FALSE (verifyOk);
}
} // namespace
