/*
 * Tests what happens to a sound file's metadata when the engine rewrites, converts, joins or
 * appends to it. The fixture functions put WAV, RIFX and AIFF files together byte by byte, the
 * engine processes them, and small chunk readers written here check the bytes on disk, so an error
 * in JUCE's reader or writer cannot hide one in the engine. Many tests then read the same output
 * through JUCE as a second opinion. The expected offsets in the tests come straight from the
 * layouts the fixture functions write, so a change to a fixture means a change to the numbers that
 * read it. The last tests feed in false counts and damaged chunks and check that the output stays
 * small and well formed.
 */
#include "common/ByteWriters.h"
#include "common/TestSupport.h"

#include "app/ProcessingSettings.h"
#include "engine/AudioMetadata.h"
#include "engine/MonoConversion.h"
#include "engine/OutputWriting.h"
#include "engine/ProcessingRun.h"
#include "preflight/LRPairs.h"

#include <map>
#include <vector>

using namespace plexatest;

namespace
{
//==============================================================================
// A WAV file put together chunk by chunk, so the fixtures hold exactly the metadata a test needs
// (JUCE's writer cannot write some of it, and would not write a lying chunk).
juce::MemoryBlock bytes (std::initializer_list<juce::uint32> words)
{
    // Packs the words little-endian, four bytes each, as the body of a chunk. Tests use it to
    // state counts that the rest of the body does not back up.
    juce::MemoryOutputStream out;
    for (auto w : words)
        put32 (out, w);
    return out.getMemoryBlock();
}

// One INFO entry: the text with its terminating NUL, wrapped as a chunk of its own.
juce::MemoryBlock textEntry (const char* id, const juce::String& text)
{
    // The + 1 takes in the NUL that ends the UTF-8 text, so "Kick" gives a body of 5 bytes and
    // "Ann" one of 4.
    juce::MemoryBlock body (text.toRawUTF8(), text.getNumBytesAsUTF8() + 1);
    return chunk (id, body);
}

/** bext of the given version: description, originator, time reference, a UMID, loudness values
    (read as such from version 2) and a coding history. */
juce::MemoryBlock bextChunk (juce::uint64 timeReference, short version = 1)
{
    juce::MemoryOutputStream out;
    // Writes a field of exactly n bytes: the text first, then zeros. Longer text is cut at n bytes
    // and then has no NUL. The fixed widths put every later field at a known offset, which the
    // tests read by number.
    const auto field = [&out] (const juce::String& s, size_t n) {
        std::vector<char> f (n, 0);
        std::copy_n (s.toRawUTF8(), std::min (n, s.getNumBytesAsUTF8()), f.begin());
        out.write (f.data(), n);
    };
    field ("Kick drum, close mic", 256);
    field ("Plexa tests", 32);
    field ("REF-0001", 32);
    field ("2024-05-06", 10);
    field ("12:34:56", 8);
    // The five text fields take 256 + 32 + 32 + 10 + 8 = 338 bytes, so the low word of the time
    // reference lies at 338, the high word at 342 and the version at 346.
    put32 (out, static_cast<juce::uint32> (timeReference & 0xffffffff));
    put32 (out, static_cast<juce::uint32> (timeReference >> 32));
    out.writeShort (version);
    // The UMID fills bytes 348 to 411 with 1 to 64. Each byte tells its own position and none is
    // zero, so a lost or shifted UMID shows up in a single comparison.
    for (int i = 0; i < 64; ++i)
        out.writeByte (static_cast<char> (i + 1));
    // Five 16-bit values at 412 to 421, written whatever the version is. The 180 zero bytes after
    // them bring the fixed part to 602 bytes, where the coding history starts.
    for (const int loudness : { -2300, 700, -100, -50, -1800 })
        out.writeShort (static_cast<short> (loudness));
    out.writeRepeatedByte (0, 180);
    // Exactly the 20 characters of the line, without a NUL: the history runs to the end of the
    // chunk.
    out.write ("A=PCM,F=48000,W=16\r\n", 20);
    return chunk ("bext", out.getMemoryBlock());
}

/** INFO entries of odd and even lengths (with their NULs): 5, 4 and 7 bytes. */
juce::MemoryBlock infoList()
{
    // The list type comes first in the body, so the entries start at byte 4. The entry order INAM,
    // IART, ICMT is what InfoEntriesKeepTheSourcesOrder expects to find again.
    juce::MemoryOutputStream out;
    out.write ("INFO", 4);
    out << textEntry ("INAM", "Kick") << textEntry ("IART", "Ann") << textEntry ("ICMT", "Hello!");
    return chunk ("LIST", out.getMemoryBlock());
}

/** Cue points (identifier, sample offset), with dwPosition = offset. */
juce::MemoryBlock cueChunk (const std::vector<std::pair<juce::uint32, juce::uint32>>& cues)
{
    // A count, then 24 bytes per point: identifier, position, "data", two zero words and the
    // sample offset. Point n therefore starts at 4 + 24n and has its sample offset 20 bytes
    // further on, which is 24 for the first point and 48 for the second.
    juce::MemoryOutputStream out;
    put32 (out, static_cast<juce::uint32> (cues.size()));
    for (const auto& [id, offset] : cues)
    {
        put32 (out, id);
        put32 (out, offset);
        out.write ("data", 4);
        put32 (out, 0);
        put32 (out, 0);
        put32 (out, offset);
    }
    return chunk ("cue ", out.getMemoryBlock());
}

// Labels for cue points 1 and 2 and a note on point 2, tied to the points by identifier and not by
// order. They only mean something beside a cue chunk that holds those identifiers.
juce::MemoryBlock adtlList()
{
    juce::MemoryOutputStream out;
    out.write ("adtl", 4);
    // Each entry's body is the cue identifier followed by NUL-terminated text. In the LIST body
    // the first entry has its id at 4, its size at 8, its cue identifier at 12 and its text at 16.
    const auto sub = [&out] (const char* id, juce::uint32 cueId, const juce::String& text) {
        juce::MemoryOutputStream body;
        put32 (body, cueId);
        body.write (text.toRawUTF8(), text.getNumBytesAsUTF8() + 1);
        out << chunk (id, body.getMemoryBlock());
    };
    sub ("labl", 1, "Attack");
    sub ("labl", 2, "Tail");
    sub ("note", 2, "fades out");
    return chunk ("LIST", out.getMemoryBlock());
}

/** A sampler chunk at 48 kHz (period 20833 ns) with one forward loop. */
juce::MemoryBlock smplChunk (juce::uint32 loopStart, juce::uint32 loopEnd)
{
    // Nine words make the 36-byte header: the period is at byte 8 (1,000,000,000 / 48000 =
    // 20833.3), the unity note at 12, the loop count at 28 and the number of vendor bytes at 32.
    auto body = bytes ({ 0, 0, 20833, 60, 0, 0, 0, 1, 0 });
    // The loop takes 24 bytes from offset 36, with its start at 36 + 8 and its end at 36 + 12. The
    // end is the last frame played, so 4800 to 9599 is a loop of 4800 frames.
    body.append (bytes ({ 7, 0, loopStart, loopEnd, 0, 0 }).getData(), 24);
    return chunk ("smpl", body);
}

/** A 16-bit PCM WAV of a quiet tone with the given chunks before its data. */
bool writeWavWithChunks (const juce::File& file, int channels, int rate, int frames, const juce::MemoryBlock& chunks)
{
    // Every channel gets the same sample, so a two-channel file is dual mono and its left channel
    // alone holds all of its audio. The tone peaks at 8000 of 32767.
    juce::MemoryOutputStream data;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            data.writeShort (static_cast<short> (juce::roundToInt (8000.0 * std::sin (0.05 * i))));

    juce::MemoryOutputStream body;
    body.write ("WAVE", 4);
    // The metadata goes between the format and the data chunk. With a 16-byte format body it
    // starts at 12 + 8 + 16 = 36, an offset that DamagedChunksNeverGiveMoreThanTheFileHolds relies
    // on. An empty block gives a plain WAV.
    body << chunk ("fmt ", fmtBody (1, channels, rate, 16)) << chunks << chunk ("data", data.getMemoryBlock());

    return writeBytes (file, chunk ("RIFF", body.getMemoryBlock()));
}

/** The same file as RIFX: every size, number and sample big-endian. The chunks are given as
    (id, little-endian body, word layout) and have their 32-bit words swapped. */
bool writeRifxWithCueAndInfo (const juce::File& file, int rate, int frames)
{
    // The last argument of put32 and chunk switches to big-endian order. Chunk ids and text are
    // written as they are, since byte order applies to numbers only.
    const auto be32 = [] (juce::MemoryOutputStream& out, juce::uint32 v) { put32 (out, v, true); };
    const auto beChunk = [] (const char* id, const juce::MemoryBlock& body) { return chunk (id, body, true); };

    // One cue point with identifier 5 at frame 1200, in the same 24-byte layout as cueChunk.
    juce::MemoryOutputStream cue;
    be32 (cue, 1);
    for (juce::uint32 v : { 5u, 1200u })
        be32 (cue, v);
    cue.write ("data", 4);
    for (juce::uint32 v : { 0u, 0u, 1200u })
        be32 (cue, v);

    juce::MemoryOutputStream info;
    info.write ("INFO", 4);
    // The sizes 4, 7 and 4 count the NUL of each literal, so the odd-sized "Endian" entry also
    // exercises the pad byte.
    info << beChunk ("INAM", juce::MemoryBlock ("Big", 4)) << beChunk ("ICMT", juce::MemoryBlock ("Endian", 7))
         << beChunk ("IART", juce::MemoryBlock ("Ann", 4));

    juce::MemoryOutputStream data;
    for (int i = 0; i < frames; ++i)
        data.writeShortBigEndian (static_cast<short> (juce::roundToInt (8000.0 * std::sin (0.05 * i))));

    juce::MemoryOutputStream body;
    body.write ("WAVE", 4);
    body << beChunk ("fmt ", fmtBody (1, 1, rate, 16, true)) << beChunk ("cue ", cue.getMemoryBlock())
         << beChunk ("LIST", info.getMemoryBlock()) << beChunk ("data", data.getMemoryBlock());

    return writeBytes (file, beChunk ("RIFX", body.getMemoryBlock()));
}

// One of each kind of metadata chunk handled here: a time reference of one hour at 48 kHz
// (172,800,000 samples), INFO texts, two cue points with labels and a note, and a sampler loop.
// The content is the same on every call, so a second call can be used to learn its size.
juce::MemoryBlock fullMetadata()
{
    juce::MemoryOutputStream out;
    out << bextChunk (48000ull * 3600) << infoList() << cueChunk ({ { 1, 4800 }, { 2, 24000 } }) << adtlList()
        << smplChunk (4800, 9599);
    return out.getMemoryBlock();
}

//==============================================================================
// An independent reader: the file's chunks as they lie on disk.
struct Chunk
{
    juce::String id;
    // The content without the 8-byte header and without the pad byte. The body of a LIST chunk
    // still begins with its 4-byte type, so its entries start at offset 4.
    juce::MemoryBlock body;

    // Reads a little-endian word. Past the end of the body it returns a marker value, so that a
    // chunk that is too short fails its comparison instead of reading outside the block.
    [[nodiscard]] juce::uint32 u32 (size_t at) const
    {
        if (at + 4 > body.getSize())
            return 0xdeadbeef;
        const auto* p = static_cast<const juce::uint8*> (body.getData()) + at;
        return static_cast<juce::uint32> (p[0]) | static_cast<juce::uint32> (p[1]) << 8 | static_cast<juce::uint32> (p[2]) << 16 | static_cast<juce::uint32> (p[3]) << 24;
    }
    [[nodiscard]] juce::String text (size_t at, size_t n) const
    {
        // Limits n to the bytes left after at: in a body of 20 bytes, asking for 7 at offset 16
        // reads 4. The text then ends at the first NUL within those bytes, so padded fields come
        // back without their zeros.
        n = std::min (n, body.getSize() - std::min (at, body.getSize()));
        const auto* p = static_cast<const char*> (body.getData()) + at;
        return juce::String (juce::CharPointer_UTF8 (p), juce::CharPointer_UTF8 (p + strnlen (p, n)));
    }
};

/** Top-level chunks of a RIFF file (LIST chunks are named "LIST/" + their type), checking that
    every chunk lies inside the RIFF size and the file. Empty when the structure is broken. */
std::vector<Chunk> riffChunks (const juce::File& file)
{
    const auto data = fileBytes (file);
    const auto* p = static_cast<const juce::uint8*> (data.getData());
    const auto size = data.getSize();
    // Has no range check of its own, so each use below comes after a test that the bytes are
    // there.
    const auto u32 = [p] (size_t at) { return static_cast<juce::uint32> (p[at]) | static_cast<juce::uint32> (p[at + 1]) << 8 | static_cast<juce::uint32> (p[at + 2]) << 16 | static_cast<juce::uint32> (p[at + 3]) << 24; };

    std::vector<Chunk> chunks;
    // The length test must stay first because the others read the first 12 bytes. The RIFF size
    // has to match the file exactly, so chunks appended without updating it make the whole result
    // empty.
    if (size < 12 || memcmp (p, "RIFF", 4) != 0 || memcmp (p + 8, "WAVE", 4) != 0 || u32 (4) + 8 != size)
        return {};

    for (size_t at = 12; at < size;)
    {
        if (at + 8 > size)
            return {};
        const auto length = u32 (at + 4);
        if (at + 8 + length > size)
            return {};
        Chunk c { juce::String (reinterpret_cast<const char*> (p) + at, 4), juce::MemoryBlock (p + at + 8, length) };
        // Adds the list type to the name so that find can tell the INFO list from the adtl list.
        // The body is left unchanged.
        if (c.id == "LIST" && length >= 4)
            c.id += "/" + juce::String (reinterpret_cast<const char*> (p) + at + 8, 4);
        chunks.push_back (std::move (c));
        // An odd body is followed by a pad byte that its size does not count: a body of 67 bytes
        // moves on by 8 + 67 + 1 = 76.
        at += 8 + length + (length & 1);
    }
    return chunks;
}

// Returns the first chunk with this id, or null. The pointer leads into the vector, so the caller
// must keep the vector in a variable for as long as it uses the chunk.
const Chunk* find (const std::vector<Chunk>& chunks, const juce::String& id)
{
    for (const auto& c : chunks)
        if (c.id == id)
            return &c;
    return nullptr;
}

// Finds duplicates, which find cannot show because it stops at the first match.
int count (const std::vector<Chunk>& chunks, const juce::String& id)
{
    return static_cast<int> (std::count_if (chunks.begin(), chunks.end(), [&] (const Chunk& c) { return c.id == id; }));
}

/** The INFO entries of a LIST/INFO chunk, read with the pad byte skipped. */
std::map<juce::String, juce::String> infoEntries (const Chunk& list)
{
    // The map sorts by id and a repeated id keeps its last text, so this checks content only. Use
    // infoIdsInFileOrder where order matters.
    std::map<juce::String, juce::String> entries;
    // Starts after the "INFO" type and stops when fewer than the 8 bytes of an entry header are
    // left.
    for (size_t at = 4; at + 8 <= list.body.getSize();)
    {
        const auto length = list.u32 (at + 4);
        entries[list.text (at, 4)] = list.text (at + 8, length);
        at += 8 + length + (length & 1);
    }
    return entries;
}

/** Top-level chunks of an AIFF file (big-endian sizes), checking that the FORM size matches the
    file and every chunk lies inside it. Empty when the structure is broken. */
std::vector<Chunk> aiffChunks (const juce::File& file)
{
    // Works like riffChunks, but with big-endian sizes. The bodies are copied unchanged, so their
    // numbers need be16 and not Chunk::u32, while Chunk::text works for both kinds of file.
    const auto data = fileBytes (file);
    const auto* p = static_cast<const juce::uint8*> (data.getData());
    const auto size = data.getSize();
    const auto be32 = [p] (size_t at) { return static_cast<juce::uint32> (p[at]) << 24 | static_cast<juce::uint32> (p[at + 1]) << 16 | static_cast<juce::uint32> (p[at + 2]) << 8 | p[at + 3]; };

    std::vector<Chunk> chunks;
    if (size < 12 || memcmp (p, "FORM", 4) != 0 || be32 (4) + 8 != size)
        return {};
    for (size_t at = 12; at < size;)
    {
        // The order matters: the size field is read only once the 8 header bytes are known to be
        // inside the file.
        if (at + 8 > size || at + 8 + be32 (at + 4) > size)
            return {};
        const auto length = be32 (at + 4);
        chunks.push_back ({ juce::String (reinterpret_cast<const char*> (p) + at, 4), juce::MemoryBlock (p + at + 8, length) });
        at += 8 + length + (length & 1);
    }
    return chunks;
}

/** Appends big-endian text chunks to an AIFF file and fixes its FORM size. */
bool appendAiffText (const juce::File& file, const std::vector<std::pair<const char*, juce::String>>& texts)
{
    // Reads the whole file, adds the chunks at its end and writes it back. The file must be
    // complete and closed by its writer before this is called.
    auto data = fileBytes (file);
    juce::MemoryOutputStream out;
    out << data;
    for (const auto& [id, text] : texts)
    {
        out.write (id, 4);
        // The size counts the text alone, without NUL or pad: "Ann" is stored as 3 and followed by
        // one zero byte, "take 3" as 6 with nothing after it.
        out.writeIntBigEndian (static_cast<int> (text.getNumBytesAsUTF8()));
        out.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
        if ((text.getNumBytesAsUTF8() & 1) != 0)
            out.writeByte (0);
    }
    auto result = out.getMemoryBlock();
    // The FORM size leaves out its own 8-byte header. It goes into bytes 4 to 7 with the highest
    // byte first; without this step aiffChunks would reject the file.
    const auto formSize = static_cast<juce::uint32> (result.getSize()) - 8;
    auto* bytes = static_cast<juce::uint8*> (result.getData());
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = static_cast<juce::uint8> (formSize >> (24 - 8 * i));
    return writeBytes (file, result);
}

// Gives each test a format manager with JUCE's basic formats, on top of the temporary folder of
// the base class.
class MetadataTest : public TempFolderTest
{
protected:
    juce::AudioFormatManager formatManager;

    void SetUp() override
    {
        // The base class sets up first. The formats must be registered before a test runs, since a
        // manager without formats creates no reader.
        TempFolderTest::SetUp();
        formatManager.registerBasicFormats();
    }

    // What JUCE's own reader finds in the file. An unreadable file gives an empty array, so
    // lookups return empty strings and comparisons with real values fail.
    juce::StringPairArray juceMetadata (const juce::File& f)
    {
        std::unique_ptr<juce::AudioFormatReader> reader (formatManager.createReaderFor (f));
        return reader != nullptr ? reader->metadataValues : juce::StringPairArray();
    }

    /** No temporary file is left beside the outputs. */
    void expectNoLeftovers (const juce::File& dir)
    {
        // Looks at the files directly in dir and not in its subfolders. The match is
        // case-sensitive.
        for (const auto& f : dir.findChildFiles (juce::File::findFiles, false))
            EXPECT_FALSE (f.getFileName().contains ("temp")) << f.getFileName();
    }
};
} // namespace

//==============================================================================
TEST_F (MetadataTest, RewriteKeepsEveryChunkOfTheSource)
{
    const auto source = file ("Kick.wav");
    ASSERT_TRUE (writeWavWithChunks (source, 2, 48000, 48000, fullMetadata()));

    // A dual-mono conversion at the same rate, 24-bit.
    const auto out = file ("out/Kick_MONO.wav");
    // Taking the left channel loses nothing because both channels are equal. With no normalisation
    // and no change of rate, positions and sample values must come through unchanged.
    ASSERT_TRUE (rewriteStreaming (formatManager, source, out, StreamedChannels::LeftOnly, ConversionOptions {}.withChunkSeconds (3.0).withBitDepth (24).withNormalisation (false, -1.0)));

    const auto chunks = riffChunks (out);
    ASSERT_FALSE (chunks.empty());

    const auto* bext = find (chunks, "bext");
    ASSERT_NE (bext, nullptr);
    EXPECT_EQ (bext->text (0, 256), "Kick drum, close mic");
    EXPECT_EQ (bext->text (256, 32), "Plexa tests");
    // 172,800,000 fits in 32 bits, so the low word alone holds the whole time reference here.
    EXPECT_EQ (bext->u32 (338), 48000u * 3600u);
    EXPECT_EQ (bext->u32 (346) & 0xffff, 1u);                                   // version
    EXPECT_EQ (static_cast<const juce::uint8*> (bext->body.getData())[348], 1); // UMID
    // The history says what the source was and, after it, what the rewrite made of it.
    EXPECT_EQ (bext->text (602, 100), "A=PCM,F=48000,W=16\r\nA=PCM,F=48000,W=24,M=mono,T=Plexa\r\n");

    const auto* info = find (chunks, "LIST/INFO");
    ASSERT_NE (info, nullptr);
    EXPECT_EQ (infoEntries (*info), (std::map<juce::String, juce::String> { { "IART", "Ann" }, { "ICMT", "Hello!" }, { "INAM", "Kick" } }));

    const auto* cue = find (chunks, "cue ");
    ASSERT_NE (cue, nullptr);
    EXPECT_EQ (cue->u32 (0), 2u);
    // The exact size shows that the count and the points agree: 4 + 2 x 24 = 52 bytes.
    EXPECT_EQ (cue->body.getSize(), 4u + 2u * 24u);
    EXPECT_EQ (cue->u32 (4 + 20), 4800u);
    EXPECT_EQ (cue->u32 (28 + 20), 24000u);

    const auto* adtl = find (chunks, "LIST/adtl");
    ASSERT_NE (adtl, nullptr);
    EXPECT_EQ (adtl->text (4, 4), "labl");
    EXPECT_EQ (adtl->text (16, 7), "Attack");

    const auto* smpl = find (chunks, "smpl");
    ASSERT_NE (smpl, nullptr);
    EXPECT_EQ (smpl->u32 (8), 20833u);
    EXPECT_EQ (smpl->u32 (28), 1u);
    EXPECT_EQ (smpl->u32 (36 + 8), 4800u);
    EXPECT_EQ (smpl->u32 (36 + 12), 9599u);

    // The checks above look at the first chunk of each id only, so a second copy would go
    // unnoticed without this count.
    for (const char* id : { "bext", "LIST/INFO", "cue ", "LIST/adtl", "smpl" })
        EXPECT_EQ (count (chunks, id), 1) << id;
    EXPECT_EQ (count (chunks, "data"), 1);

    // JUCE reads the same back, and the audio is intact.
    const auto values = juceMetadata (out);
    // JUCE numbers its keys from 0, so Cue1 and CueLabel1 are the second point and the second
    // label.
    EXPECT_EQ (values["INAM"], "Kick");
    EXPECT_EQ (values["IART"], "Ann");
    EXPECT_EQ (values["ICMT"], "Hello!");
    EXPECT_EQ (values[juce::WavAudioFormat::bwavDescription], "Kick drum, close mic");
    EXPECT_EQ (values["NumCuePoints"], "2");
    EXPECT_EQ (values["Cue1Offset"], "24000");
    EXPECT_EQ (values["CueLabel1Text"], "Tail");
    EXPECT_EQ (values["CueNote0Text"], "fades out");
    EXPECT_EQ (values["Loop0End"], "9599");

    juce::AudioBuffer<float> written, original;
    double rate = 0.0;
    int bits = 0;
    ASSERT_TRUE (readAudioFile (out, written, rate, bits));
    ASSERT_TRUE (readAudioFile (source, original, rate, bits));
    ASSERT_EQ (written.getNumSamples(), 48000);
    // Exact equality is right here: a 16-bit sample keeps its value when stored with 24 bits. The
    // step of 997 gives 49 checks spread over the second of audio.
    for (int i = 0; i < 48000; i += 997)
        ASSERT_EQ (written.getSample (0, i), original.getSample (0, i));
}

TEST_F (MetadataTest, PositionsFollowTheNewRate)
{
    struct Row
    {
        // Expected values for one target rate. At 44100 the loop end is 9599 x 0.91875 = 8819.1,
        // so 8819, and the period 1,000,000,000 / 44100 = 22675.7, so 22676. The cue at 60000
        // would land on 55125, beyond the 44100 frames of output, and becomes 44100.
        int to, cue0, cue1, loopStart, loopEnd, period;
        juce::int64 timeReference;
    };
    // 48000 -> 44100: x 0.91875; 48000 -> 96000: x 2. The cue past the end is clamped to it.
    for (const auto& row : { Row { 44100, 4410, 44100, 4410, 8819, 22676, 44100ll * 3600 },
                             Row { 96000, 9600, 96000, 9600, 19198, 10417, 96000ll * 3600 } })
    {
        SCOPED_TRACE (row.to);
        const auto source = file ("Loop.wav");
        juce::MemoryOutputStream chunks;
        chunks << bextChunk (48000ull * 3600) << cueChunk ({ { 1, 4800 }, { 2, 60000 } }) << adtlList() << smplChunk (4800, 9599);
        ASSERT_TRUE (writeWavWithChunks (source, 1, 48000, 48000, chunks.getMemoryBlock()));

        const auto out = file ("out/Loop " + juce::String (row.to) + ".wav");
        // Tests that change the rate go through convertInMemory; rewriteStreaming is used here for
        // output at the source's own rate.
        ASSERT_EQ (convertInMemory (formatManager, source, out, InMemoryShape::AsRead, 0, ConversionOptions {}.withSampleRate (row.to).withBitDepth (16).withNormalisation (false, -1.0)),
                   InMemoryOutcome::Written);

        const auto chunksOut = riffChunks (out);
        const auto* cue = find (chunksOut, "cue ");
        const auto* smpl = find (chunksOut, "smpl");
        const auto* bext = find (chunksOut, "bext");
        ASSERT_TRUE (cue != nullptr && smpl != nullptr && bext != nullptr);
        EXPECT_EQ (cue->u32 (4 + 4), static_cast<juce::uint32> (row.cue0));  // dwPosition
        EXPECT_EQ (cue->u32 (4 + 20), static_cast<juce::uint32> (row.cue0)); // sample offset
        EXPECT_EQ (cue->u32 (28 + 20), static_cast<juce::uint32> (row.cue1));
        EXPECT_EQ (smpl->u32 (8), static_cast<juce::uint32> (row.period));
        EXPECT_EQ (smpl->u32 (36 + 8), static_cast<juce::uint32> (row.loopStart));
        EXPECT_EQ (smpl->u32 (36 + 12), static_cast<juce::uint32> (row.loopEnd));
        // Joins the low word at 338 and the high word at 342. The time reference scales with the
        // rate so that it still means one hour.
        EXPECT_EQ (static_cast<juce::int64> (bext->u32 (338)) | static_cast<juce::int64> (bext->u32 (342)) << 32, row.timeReference);

        const auto values = juceMetadata (out);
        EXPECT_EQ (values["Cue0Offset"], juce::String (row.cue0));
        EXPECT_EQ (values["Loop0Start"], juce::String (row.loopStart));
        out.deleteFile();
    }
}

TEST_F (MetadataTest, CountsAreBoundedByWhatTheFileHolds)
{
    // A 4-byte cue chunk claiming 178,956,971 points (24 bytes each wrap a 32-bit size to almost
    // nothing), a sampler chunk claiming 15 million loops and no room for one, labels for cue
    // points that do not exist.
    juce::MemoryOutputStream crafted;
    // 178,956,971 x 24 = 4,294,967,304, which is 8 more than 2^32, so a size worked out in 32 bits
    // would come to 8 bytes and seem to fit. The INFO list is sound and must survive beside the
    // damaged chunks.
    crafted << chunk ("cue ", bytes ({ 178956971u })) << chunk ("smpl", bytes ({ 0, 0, 20833, 60, 0, 0, 0, 15000000u, 0 }))
            << adtlList() << infoList();
    const auto source = file ("Crafted.wav");
    ASSERT_TRUE (writeWavWithChunks (source, 2, 48000, 4800, crafted.getMemoryBlock()));

    // The false counts have to be gone at the reading stage already, before anything is converted.
    const auto values = readSourceMetadata (source);
    EXPECT_EQ (values["NumCuePoints"], "0");
    EXPECT_EQ (values["NumSampleLoops"], "0");

    // Dual mono at its own rate, the same resampled, and the file as the left side of a pair.
    const auto dualMono = file ("out/Crafted_MONO.wav");
    ASSERT_TRUE (rewriteStreaming (formatManager, source, dualMono, StreamedChannels::LeftOnly, ConversionOptions {}.withChunkSeconds (3.0).withBitDepth (0).withNormalisation (false, -1.0)));
    const auto resampled = file ("out/Crafted_44.wav");
    ASSERT_EQ (convertInMemory (formatManager, source, resampled, InMemoryShape::DualMonoLeft, 0, ConversionOptions {}.withSampleRate (44100).withBitDepth (0).withNormalisation (true, -1.0)),
               InMemoryOutcome::Written);

    const auto left = file ("pair/Crafted L.wav");
    const auto right = file ("pair/Crafted R.wav");
    ASSERT_TRUE (file ("pair").createDirectory().wasOk());
    ASSERT_TRUE (writeWavWithChunks (left, 1, 48000, 4800, crafted.getMemoryBlock()));
    // The right side carries no metadata, so the INFO entries found in the joined file can only
    // come from the left side.
    ASSERT_TRUE (writeWavWithChunks (right, 1, 48000, 4800, {}));
    LRPair pair { left, right, "Crafted", 0, 48000, 16, 4800, 0, false };
    const auto joined = file ("out/Crafted_ST.wav");
    ASSERT_TRUE (joinPairToStereo (formatManager, { pair.left, pair.right, pair.lengthInSamples, pair.sampleRate }, joined, ConversionOptions {}.withSampleRate (0).withBitDepth (0).withNormalisation (false, -1.0), true));

    for (const auto& out : { dualMono, resampled, joined })
    {
        SCOPED_TRACE (out.getFileName());
        // The 4800 frames take 19,200 bytes as 16-bit stereo. The limit leaves room for that and
        // for the real metadata, but not for space set aside from a claimed count.
        EXPECT_LT (out.getSize(), 30000);
        const auto chunks = riffChunks (out);
        ASSERT_FALSE (chunks.empty());
        EXPECT_EQ (find (chunks, "cue "), nullptr);
        EXPECT_EQ (find (chunks, "LIST/adtl"), nullptr); // labels without cue points are orphans
        ASSERT_NE (find (chunks, "smpl"), nullptr);      // the sampler chunk the file has, without loops
        // 36 bytes is the sampler header with no loop after it.
        EXPECT_EQ (find (chunks, "smpl")->body.getSize(), 36u);
        ASSERT_NE (find (chunks, "LIST/INFO"), nullptr);
        EXPECT_EQ (infoEntries (*find (chunks, "LIST/INFO")).size(), 3u);
        EXPECT_EQ (juceMetadata (out)["INAM"], "Kick");
    }
    expectNoLeftovers (file ("out"));
}

TEST_F (MetadataTest, WriterNeverTrustsACountItIsGiven)
{
    // The raw map JUCE's reader makes of such a file, handed straight to the writers.
    juce::StringPairArray raw;
    // The counts stand alone, with no Cue0 or CueLabel0 entries behind them. The writers therefore
    // have to go by the entries they find and not by the number.
    raw.set ("MetaDataSource", "WAV");
    raw.set ("NumCuePoints", "178956971");
    raw.set ("NumCueLabels", "15000000");
    EXPECT_TRUE (riffMetadataChunks (raw).isEmpty());

    raw.set ("MetaDataSource", "AIFF");
    // The default value "none" tells a missing key apart from one with an empty value: the count
    // itself must be removed.
    EXPECT_EQ (aiffWriterMetadata (raw).getValue ("NumCuePoints", "none"), "none");

    const auto buffer = makeBuffer (1, 1000, [] (int, int i) { return 0.1f * std::sin (0.1f * static_cast<float> (i)); });
    EXPECT_TRUE (writeBufferToFile (file ("a.wav"), ".wav", buffer, 48000, 16, raw));
    EXPECT_TRUE (writeBufferToFile (file ("a.aif"), ".aif", buffer, 48000, 16, raw));
    // 1000 mono frames of 16 bits are 2000 bytes, which leaves less than 2000 for headers and
    // everything else.
    EXPECT_LT (file ("a.wav").getSize(), 4000);
    EXPECT_LT (file ("a.aif").getSize(), 4000);
}

TEST_F (MetadataTest, AiffMarkersAndLoopsBecomeCuePointsAndSamplerLoops)
{
    // JUCE's AIFF writer: two named markers, a forward sustain loop between them, a comment on the
    // second marker and one on none.
    juce::StringPairArray aiff;
    // Labels, notes and loops refer to markers by identifier, not by index. The note with
    // identifier 0 belongs to no marker, and Loop1 has type 0, which means no loop, so just one
    // loop should reach the sampler chunk.
    aiff.set ("NumCuePoints", "2");
    aiff.set ("Cue0Identifier", "1");
    aiff.set ("Cue0Offset", "1000");
    aiff.set ("Cue1Identifier", "2");
    aiff.set ("Cue1Offset", "3000");
    aiff.set ("NumCueLabels", "2");
    aiff.set ("CueLabel0Identifier", "1");
    aiff.set ("CueLabel0Text", "Start");
    aiff.set ("CueLabel1Identifier", "2");
    aiff.set ("CueLabel1Text", "End");
    aiff.set ("NumCueNotes", "2");
    aiff.set ("CueNote0Identifier", "2");
    aiff.set ("CueNote0Text", "loop end");
    aiff.set ("CueNote1Identifier", "0");
    aiff.set ("CueNote1Text", "recorded live");
    aiff.set ("MidiUnityNote", "62");
    aiff.set ("LowNote", "0");
    aiff.set ("HighNote", "127");
    aiff.set ("Loop0Type", "1");
    aiff.set ("Loop0StartIdentifier", "1");
    aiff.set ("Loop0EndIdentifier", "2");
    aiff.set ("Loop1Type", "0");

    const auto source = file ("Pad.aif");
    {
        // The block ends the writer's life here. JUCE's writer completes the header and closes its
        // stream when it is destroyed, and appendAiffText needs the finished file.
        const auto buffer = makeBuffer (1, 4000, [] (int, int i) { return 0.1f * std::sin (0.1f * static_cast<float> (i)); });
        juce::AiffAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (source), 44100, 1, 16, aiff, 0));
        ASSERT_NE (writer, nullptr);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, 4000));
    }
    ASSERT_TRUE (appendAiffText (source, { { "NAME", "Warm pad" }, { "AUTH", "Ann" }, { "ANNO", "take 3" } }));

    // To WAV at the same rate, and back to AIFF (format preserved) at 48 kHz.
    const auto wav = file ("out/Pad.wav");
    // The same rate keeps the frame numbers as they are, so the checks below show the change of
    // format alone.
    ASSERT_TRUE (rewriteStreaming (formatManager, source, wav, StreamedChannels::All, ConversionOptions {}.withChunkSeconds (3.0).withBitDepth (24).withNormalisation (false, -1.0)));
    const auto chunks = riffChunks (wav);
    ASSERT_FALSE (chunks.empty());

    const auto* cue = find (chunks, "cue ");
    ASSERT_NE (cue, nullptr);
    EXPECT_EQ (cue->u32 (0), 2u);
    EXPECT_EQ (cue->u32 (28 + 20), 3000u);
    const auto* smpl = find (chunks, "smpl");
    ASSERT_NE (smpl, nullptr);
    EXPECT_EQ (smpl->u32 (12), 62u);    // unity note
    EXPECT_EQ (smpl->u32 (28), 1u);     // the active loop only
    EXPECT_EQ (smpl->u32 (36 + 4), 0u); // forward
    EXPECT_EQ (smpl->u32 (36 + 8), 1000u);
    EXPECT_EQ (smpl->u32 (36 + 12), 2999u); // the frame before the end marker
    ASSERT_NE (find (chunks, "inst"), nullptr);
    const auto info = infoEntries (*find (chunks, "LIST/INFO"));
    // The annotation and the comment without a marker share one ICMT entry, joined by a line
    // break. The comment on marker 2 stays a cue note, which is why NumCueNotes is 1 further down.
    EXPECT_EQ (info.at ("ICMT"), "take 3\nrecorded live");
    EXPECT_EQ (info.at ("INAM"), "Warm pad");
    EXPECT_EQ (info.at ("IART"), "Ann");

    const auto values = juceMetadata (wav);
    EXPECT_EQ (values["CueLabel0Text"], "Start");
    EXPECT_EQ (values["CueLabel1Text"], "End");
    EXPECT_EQ (values["NumCueNotes"], "1");
    EXPECT_EQ (values["CueNote0Identifier"], "2");

    const auto aif = file ("out/Pad 48k.aif");
    ASSERT_EQ (convertInMemory (formatManager, source, aif, InMemoryShape::AsRead, 0, ConversionOptions {}.withSampleRate (48000).withBitDepth (16).withNormalisation (false, -1.0)),
               InMemoryOutcome::Written);
    const auto back = juceMetadata (aif);
    EXPECT_EQ (back["NumCuePoints"], "2");
    EXPECT_EQ (back["Cue1Offset"], "3265"); // 3000 x 48000 / 44100 = 3265.3
    EXPECT_EQ (back["CueLabel1Text"], "End");
    // Back in AIFF the loop is again a pair of marker identifiers, so it follows the moved markers
    // without positions of its own.
    EXPECT_EQ (back["Loop0StartIdentifier"], "1");
    const auto aifChunks = aiffChunks (aif);
    ASSERT_FALSE (aifChunks.empty());
    ASSERT_NE (find (aifChunks, "NAME"), nullptr);
    EXPECT_EQ (find (aifChunks, "NAME")->text (0, 100), "Warm pad");
    EXPECT_EQ (find (aifChunks, "AUTH")->text (0, 100), "Ann");
    // In AIFF output the annotation stays alone and the comment is not merged into it as it is in
    // the WAV.
    EXPECT_EQ (find (aifChunks, "ANNO")->text (0, 100), "take 3");
    for (const char* id : { "COMM", "SSND", "MARK", "INST", "COMT" })
        EXPECT_EQ (count (aifChunks, id), 1) << id;

    // An AIFF without markers or instrument data gives a WAV without any of these chunks.
    const auto plain = file ("Plain.aif");
    ASSERT_TRUE (writeAudioFile (plain, makeBuffer (1, 100, [] (int, int) { return 0.1f; }), 44100, 16));
    const auto plainWav = file ("out/Plain.wav");
    ASSERT_TRUE (rewriteStreaming (formatManager, plain, plainWav, StreamedChannels::All, ConversionOptions {}.withChunkSeconds (3.0).withBitDepth (24).withNormalisation (false, -1.0)));
    const auto plainChunks = riffChunks (plainWav);
    ASSERT_FALSE (plainChunks.empty());
    // JUNK is allowed because JUCE's WAV writer reserves such a chunk for the larger sizes of an
    // RF64 file.
    for (const auto& c : plainChunks)
        EXPECT_TRUE (c.id == "fmt " || c.id == "data" || c.id == "JUNK") << c.id;
}

namespace
{
/** The ids of a LIST/INFO chunk's entries, in the order they lie in it. */
juce::StringArray infoIdsInFileOrder (const Chunk& list)
{
    // Walks the entries as infoEntries does, but keeps their order and any repeated ids, which the
    // map would lose.
    juce::StringArray ids;
    for (size_t at = 4; at + 8 <= list.body.getSize();)
    {
        const auto length = list.u32 (at + 4);
        ids.add (list.text (at, 4));
        at += 8 + length + (length & 1);
    }
    return ids;
}

// Copies the ids, so it can be given a temporary vector.
juce::StringArray chunkIds (const std::vector<Chunk>& chunks)
{
    juce::StringArray ids;
    for (const auto& c : chunks)
        ids.add (c.id);
    return ids;
}

// Reads a big-endian 16-bit number, as AIFF bodies use, without a range check. Callers assert the
// size of the block first.
juce::uint32 be16 (const juce::MemoryBlock& b, size_t at)
{
    const auto* p = static_cast<const juce::uint8*> (b.getData());
    return static_cast<juce::uint32> (p[at]) << 8 | p[at + 1];
}
} // namespace

TEST_F (MetadataTest, SamplerVendorDataIsKeptUnlessTheRateChanges)
{
    // One loop, then seven bytes of the vendor's own (an odd size: the chunk gets a pad byte).
    auto body = bytes ({ 0, 0, 20833, 60, 0, 0, 0, 1, 7 });
    body.append (bytes ({ 7, 0, 4800, 9599, 0, 0 }).getData(), 24);
    body.append ("VENDOR!", 7);
    const auto source = file ("Loop.wav");
    ASSERT_TRUE (writeWavWithChunks (source, 1, 48000, 48000, chunk ("smpl", body)));

    const auto sameRate = file ("out/Loop.wav");
    ASSERT_TRUE (rewriteStreaming (formatManager, source, sameRate, StreamedChannels::All, ConversionOptions {}.withBitDepth (24)));
    const auto sameRateChunks = riffChunks (sameRate);
    const auto* smpl = find (sameRateChunks, "smpl");
    ASSERT_NE (smpl, nullptr);
    // 36 + 24 + 7 = 67 bytes, so the vendor bytes start at offset 60 and the pad byte is not part
    // of the size.
    EXPECT_EQ (smpl->body.getSize(), 36u + 24u + 7u);
    EXPECT_EQ (smpl->u32 (32), 7u);
    EXPECT_EQ (smpl->text (60, 7), "VENDOR!");
    EXPECT_EQ (smpl->u32 (36 + 12), 9599u);

    const auto resampled = file ("out/Loop 96k.wav");
    ASSERT_EQ (convertInMemory (formatManager, source, resampled, InMemoryShape::AsRead, 0, ConversionOptions {}.withSampleRate (96000).withBitDepth (24)),
               InMemoryOutcome::Written);
    const auto resampledChunks = riffChunks (resampled);
    smpl = find (resampledChunks, "smpl");
    ASSERT_NE (smpl, nullptr);
    // After resampling, the vendor bytes are gone and the count at offset 32 is 0. The two have to
    // change together, or the chunk would claim data it does not hold. The loop end doubles from
    // 9599 to 19198.
    EXPECT_EQ (smpl->body.getSize(), 36u + 24u);
    EXPECT_EQ (smpl->u32 (32), 0u);
    EXPECT_EQ (smpl->u32 (36 + 12), 19198u);

    // A chunk that claims more vendor bytes than it holds keeps its loops and drops the rest.
    auto cut = bytes ({ 0, 0, 20833, 60, 0, 0, 0, 1, 400 });
    cut.append (bytes ({ 7, 0, 4800, 9599, 0, 0 }).getData(), 24);
    cut.append ("VENDOR!", 7);
    const auto damaged = file ("Cut.wav");
    ASSERT_TRUE (writeWavWithChunks (damaged, 1, 48000, 48000, chunk ("smpl", cut)));
    const auto cutOut = file ("out/Cut.wav");
    ASSERT_TRUE (rewriteStreaming (formatManager, damaged, cutOut, StreamedChannels::All, ConversionOptions {}.withBitDepth (24)));
    const auto cutChunks = riffChunks (cutOut);
    smpl = find (cutChunks, "smpl");
    ASSERT_NE (smpl, nullptr);
    EXPECT_EQ (smpl->body.getSize(), 36u + 24u);
    EXPECT_EQ (smpl->u32 (32), 0u);
}

TEST_F (MetadataTest, RewrittenAiffMarkerNamesAndCommentsEndWithoutANul)
{
    // Names of odd and even length (a Pascal string is padded when the two are even together).
    juce::StringPairArray aiff;
    // "Start" and its count byte make 6 bytes and need no pad; "Tail" and its count byte make 5
    // and get one.
    aiff.set ("NumCuePoints", "2");
    aiff.set ("Cue0Identifier", "1");
    aiff.set ("Cue0Offset", "100");
    aiff.set ("Cue1Identifier", "2");
    aiff.set ("Cue1Offset", "300");
    aiff.set ("NumCueLabels", "2");
    aiff.set ("CueLabel0Identifier", "1");
    aiff.set ("CueLabel0Text", "Start");
    aiff.set ("CueLabel1Identifier", "2");
    aiff.set ("CueLabel1Text", "Tail");
    aiff.set ("NumCueNotes", "1");
    aiff.set ("CueNote0Identifier", "2");
    aiff.set ("CueNote0Text", "fade");
    const auto source = file ("Hit.aif");
    {
        juce::AiffAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (source), 44100, 1, 16, aiff, 0));
        ASSERT_NE (writer, nullptr);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (makeBuffer (1, 400, [] (int, int) { return 0.25f; }), 0, 400));
    }

    const auto out = file ("out/Hit.aif");
    // The output stays AIFF at the same rate, so the marker positions should come back as 100 and
    // 300.
    ASSERT_TRUE (rewriteStreaming (formatManager, source, out, StreamedChannels::All, ConversionOptions {}.withBitDepth (24)));
    const auto chunks = aiffChunks (out);
    const auto* mark = find (chunks, "MARK");
    const auto* comt = find (chunks, "COMT");
    ASSERT_TRUE (mark != nullptr && comt != nullptr);
    EXPECT_EQ (count (chunks, "MARK"), 1);
    EXPECT_EQ (count (chunks, "COMT"), 1);

    // MARK: count, then id, position, count byte and name (+ pad) per marker.
    const auto& m = mark->body;
    const auto* p = static_cast<const char*> (m.getData());
    // 2 + 12 + 12 = 26 bytes. The first marker starts at 2, with its count byte at 8 and name at
    // 9; the second starts at 14, with its count byte at 20 and name at 21. A NUL stored with a
    // name would change both the count and the total.
    ASSERT_EQ (m.getSize(), 2u + (6 + 1 + 5) + (6 + 1 + 4 + 1));
    EXPECT_EQ (be16 (m, 0), 2u);
    EXPECT_EQ (static_cast<int> (p[8]), 5);
    EXPECT_EQ (juce::String (p + 9, 5), "Start");
    EXPECT_EQ (static_cast<int> (p[20]), 4);
    EXPECT_EQ (juce::String (p + 21, 4), "Tail");
    // COMT: count, then time stamp, marker id, count and text per comment.
    ASSERT_EQ (comt->body.getSize(), 2u + 8u + 4u);
    EXPECT_EQ (be16 (comt->body, 6), 2u);
    EXPECT_EQ (be16 (comt->body, 8), 4u);
    EXPECT_EQ (comt->text (10, 4), "fade");

    const auto back = juceMetadata (out);
    EXPECT_EQ (back["CueLabel0Text"], "Start");
    EXPECT_EQ (back["CueLabel1Text"], "Tail");
    EXPECT_EQ (back["Cue1Offset"], "300");
    EXPECT_EQ (back["CueNote0Text"], "fade");
}

TEST_F (MetadataTest, CodingHistoryGainsALineForTheRewrite)
{
    struct Case
    {
        const char* name;
        const char* history; // as the source holds it
        int rate, bits;
        const char* expected; // empty: no history
    };
    // The second history lacks its line ending, which must be added before the new line, or the
    // two would run together. The new line gives the rate and depth of the output, and 32 bits
    // adds a remark about float. A source without a history does not gain one.
    const Case cases[] = {
        { "resampled", "A=PCM,F=48000,W=16\r\n", 44100, 24, "A=PCM,F=48000,W=16\r\nA=PCM,F=44100,W=24,M=mono,T=Plexa\r\n" },
        { "unterminated, float", "A=PCM,F=48000,W=16", 96000, 32, "A=PCM,F=48000,W=16\r\nA=PCM,F=96000,W=32,M=mono,T=Plexa; 32-bit float\r\n" },
        { "none", "", 44100, 24, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::MemoryOutputStream bext;
        // The 602 zero bytes stand for all fixed fields, so that the history starts at its proper
        // offset. For the "none" case the chunk ends there.
        bext.writeRepeatedByte (0, 602);
        bext.write (c.history, strlen (c.history));
        const auto source = file (juce::String (c.name) + ".wav");
        ASSERT_TRUE (writeWavWithChunks (source, 1, 48000, 4800, chunk ("bext", bext.getMemoryBlock())));

        const auto out = file ("out/" + juce::String (c.name) + ".wav");
        ASSERT_EQ (convertInMemory (formatManager, source, out, InMemoryShape::AsRead, 0, ConversionOptions {}.withSampleRate (c.rate).withBitDepth (c.bits)),
                   InMemoryOutcome::Written);
        EXPECT_EQ (juceMetadata (out)[juce::WavAudioFormat::bwavCodingHistory], juce::String (c.expected));
    }
}

TEST_F (MetadataTest, InfoEntriesKeepTheSourcesOrder)
{
    // WAV: INAM, IART, ICMT as the fixture lays them out.
    const auto wav = file ("Kick.wav");
    ASSERT_TRUE (writeWavWithChunks (wav, 1, 48000, 4800, infoList()));
    const auto wavOut = file ("out/Kick.wav");
    // Order is checked on the bytes, because a map or a sorted list on the way would give IART,
    // ICMT, INAM instead.
    ASSERT_TRUE (rewriteStreaming (formatManager, wav, wavOut, StreamedChannels::All, ConversionOptions {}.withBitDepth (24)));
    const auto wavChunks = riffChunks (wavOut);
    const auto* info = find (wavChunks, "LIST/INFO");
    ASSERT_NE (info, nullptr);
    EXPECT_EQ (infoIdsInFileOrder (*info), juce::StringArray ({ "INAM", "IART", "ICMT" }));

    // AIFF: AUTH, ANNO, NAME, into a WAV and into an AIFF.
    const auto aif = file ("Pad.aif");
    ASSERT_TRUE (writeAudioFile (aif, makeBuffer (1, 400, [] (int, int) { return 0.1f; }), 44100, 16));
    // The order is chosen so that it differs from an alphabetical one, both as AIFF ids and as the
    // INFO ids they turn into: AUTH becomes IART, ANNO becomes ICMT and NAME becomes INAM.
    ASSERT_TRUE (appendAiffText (aif, { { "AUTH", "Ann" }, { "ANNO", "take 3" }, { "NAME", "Warm pad" } }));

    const auto asWav = file ("out/Pad.wav");
    ASSERT_TRUE (rewriteStreaming (formatManager, aif, asWav, StreamedChannels::All, ConversionOptions {}.withBitDepth (24)));
    const auto asWavChunks = riffChunks (asWav);
    info = find (asWavChunks, "LIST/INFO");
    ASSERT_NE (info, nullptr);
    EXPECT_EQ (infoIdsInFileOrder (*info), juce::StringArray ({ "IART", "ICMT", "INAM" }));

    const auto asAiff = file ("out/Pad.aif");
    ASSERT_TRUE (rewriteStreaming (formatManager, aif, asAiff, StreamedChannels::All, ConversionOptions {}.withBitDepth (24)));
    auto ids = chunkIds (aiffChunks (asAiff));
    // With the format and sound chunks taken out, the text chunks must be all that is left, so an
    // unexpected extra chunk fails the comparison too.
    ids.removeString ("COMM");
    ids.removeString ("SSND");
    EXPECT_EQ (ids, juce::StringArray ({ "AUTH", "ANNO", "NAME" }));
}

TEST_F (MetadataTest, BextVersionIsKeptAndLoudnessIsNotCarriedIntoARewrite)
{
    // Version 2 adds loudness values, which no longer describe a rewritten (mixed, resampled,
    // normalised) file: it is written as version 1, with the UMID and nothing in their place.
    for (const auto& [version, written] : { std::pair<short, juce::uint32> { 0, 0 }, { 1, 1 }, { 2, 1 } })
    {
        SCOPED_TRACE (version);
        const auto source = file ("Take " + juce::String (version) + ".wav");
        ASSERT_TRUE (writeWavWithChunks (source, 1, 48000, 4800, bextChunk (1234, version)));
        const auto out = file ("out/Take " + juce::String (version) + ".wav");
        ASSERT_TRUE (rewriteStreaming (formatManager, source, out, StreamedChannels::All, ConversionOptions {}.withChunkSeconds (3.0).withBitDepth (24).withNormalisation (true, -1.0)));

        const auto chunks = riffChunks (out);
        const auto* bext = find (chunks, "bext");
        ASSERT_NE (bext, nullptr);
        EXPECT_EQ (bext->u32 (346) & 0xffff, written);
        EXPECT_EQ (bext->u32 (338), 1234u);
        // The last byte of the UMID and the first of the loudness values are neighbours, at 411
        // and 412. Checking both sides shows that clearing the values stops at the right byte.
        EXPECT_EQ (static_cast<const juce::uint8*> (bext->body.getData())[411], 64); // UMID kept
        EXPECT_EQ (bext->u32 (412), 0u);                                             // no loudness
        EXPECT_EQ (juceMetadata (out)[juce::WavAudioFormat::bwavOriginatorRef], "REF-0001");
    }
}

TEST_F (MetadataTest, BigEndianSourcesGiveTheSameMetadata)
{
    const auto source = file ("Rifx.wav");
    ASSERT_TRUE (writeRifxWithCueAndInfo (source, 44100, 4410));

    // Numbers and texts must read as they would from a little-endian file. INFO entries appear
    // under keys with the prefix "INFO:".
    const auto values = readSourceMetadata (source);
    EXPECT_EQ (values["NumCuePoints"], "1");
    EXPECT_EQ (values["Cue0Identifier"], "5");
    EXPECT_EQ (values["Cue0Offset"], "1200");
    EXPECT_EQ (values["INFO:INAM"], "Big");
    EXPECT_EQ (values["INFO:ICMT"], "Endian");
    EXPECT_EQ (values["INFO:IART"], "Ann");

    // Written out little-endian at 48 kHz: 1200 x 48000 / 44100 = 1306.1.
    const auto chunks = riffMetadataChunks (metadataForOutput (values, 44100, 48000, 4800, ".wav"));
    const auto out = file ("out.wav");
    ASSERT_TRUE (writeAudioFile (out, makeBuffer (1, 4800, [] (int, int) { return 0.0f; }), 48000, 16));
    ASSERT_TRUE (appendChunks (out, chunks));
    const auto written = riffChunks (out);
    const auto* cue = find (written, "cue ");
    ASSERT_NE (cue, nullptr);
    EXPECT_EQ (cue->u32 (4), 5u);
    EXPECT_EQ (cue->u32 (4 + 20), 1306u);
}

TEST_F (MetadataTest, AppendingUpdatesTheSizeOfRiffAndRf64Files)
{
    juce::StringPairArray values;
    values.set ("MetaDataSource", "WAV");
    values.set ("INFO:INAM", "Name");
    const auto chunks = riffMetadataChunks (values);
    // List header 8, type 4, entry header 8, and "Name" with its NUL and a pad byte 6: 26 bytes in
    // all.
    ASSERT_EQ (chunks.getSize(), 8u + 4u + 8u + 6u);

    // RF64 keeps its RIFF size in the ds64 chunk (the header's size is 0xffffffff).
    juce::MemoryOutputStream rf64;
    // A minimal RF64 file of 60 bytes. The ds64 body of 28 bytes holds the RIFF size, the data
    // size (4), the sample count (2) and an empty table. The RIFF size starts as 0, so a correct
    // value later must have been written by appendChunks.
    rf64.write ("RF64", 4);
    put32 (rf64, 0xffffffffu);
    rf64.write ("WAVE", 4);
    rf64.write ("ds64", 4);
    put32 (rf64, 28);
    rf64.writeInt64 (0);
    rf64.writeInt64 (4);
    rf64.writeInt64 (2);
    put32 (rf64, 0);
    rf64.write ("data", 4);
    put32 (rf64, 0xffffffffu);
    put32 (rf64, 0x00010001u);
    const auto file64 = file ("big.wav");
    ASSERT_TRUE (writeBytes (file64, rf64.getMemoryBlock()));
    ASSERT_TRUE (appendChunks (file64, chunks));
    const auto bytes64 = fileBytes (file64);
    ASSERT_EQ (bytes64.getSize(), rf64.getDataSize() + chunks.getSize());
    // The 64-bit RIFF size lies at 12 + 8 = 20. After appending, the file has 60 + 26 = 86 bytes
    // and the size must be 78.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt64 (static_cast<const char*> (bytes64.getData()) + 20),
               static_cast<juce::int64> (bytes64.getSize()) - 8);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (static_cast<const char*> (bytes64.getData()) + 4), 0xffffffffu);

    // Not a WAV: nothing is appended.
    const auto text = file ("notes.txt");
    ASSERT_TRUE (text.replaceWithText ("not audio at all"));
    // A refusal must also leave the file as it was, which the next check confirms.
    EXPECT_FALSE (appendChunks (text, chunks));
    EXPECT_EQ (text.loadFileAsString(), "not audio at all");
}

TEST_F (MetadataTest, RunOverCraftedFilesFinishesWithItsFooter)
{
    // Default settings with pair joining: a dual-mono file and the left file of a pair carry the
    // cue chunk that claims 178,956,971 points.
    const auto target = file ("target");
    ASSERT_TRUE (target.createDirectory().wasOk());
    const auto crafted = chunk ("cue ", bytes ({ 178956971u }));
    // Two equal channels make this the dual-mono file of the run, while Kick L and Kick R form the
    // pair.
    ASSERT_TRUE (writeWavWithChunks (target.getChildFile ("Pad.wav"), 2, 48000, 4800, crafted));
    ASSERT_TRUE (writeWavWithChunks (target.getChildFile ("Kick L.wav"), 1, 48000, 4800, crafted));
    ASSERT_TRUE (writeWavWithChunks (target.getChildFile ("Kick R.wav"), 1, 48000, 4800, {}));

    ProcessingRequest request;
    request.targetFolder = target.getFullPathName();
    for (const char* name : { "Kick L.wav", "Kick R.wav", "Pad.wav" })
        request.files.add (target.getChildFile (name).getFullPathName());
    request.joinLRMonoPairs = true;

    juce::StringArray log;
    ProcessingRun::Callbacks callbacks;
    // The callback holds a reference to log, so log has to outlive the run.
    callbacks.onLogLine = [&log] (const juce::String& line) { log.add (line); };
    ProcessingRun run (request, formatManager, callbacks);
    ASSERT_EQ (run.run(), ProcessingRun::Outcome::Finished);

    // One conversion, one joined pair and no errors account for all three files. The line looked
    // for in the log belongs to the footer, so the run got to its end.
    EXPECT_EQ (run.getCounters().dualMonoConverted, 1);
    EXPECT_EQ (run.getCounters().pairsJoined, 1);
    EXPECT_EQ (run.getCounters().errors, 0);
    EXPECT_TRUE (log.joinIntoString ("\n").contains ("L/R mono pairs joined: 1"));

    // Searches the subfolders too, unlike expectNoLeftovers, and checks every file of the output.
    for (const auto& out : run.getOutputBase().findChildFiles (juce::File::findFiles, true))
    {
        EXPECT_FALSE (out.getFileName().containsIgnoreCase ("temp")) << out.getFullPathName();
        EXPECT_LT (out.getSize(), 40000) << out.getFullPathName();
        if (out.hasFileExtension ("wav"))
        {
            const auto chunks = riffChunks (out);
            EXPECT_FALSE (chunks.empty()) << out.getFullPathName();
            EXPECT_EQ (find (chunks, "cue "), nullptr);
        }
    }
}

TEST_F (MetadataTest, DamagedChunksNeverGiveMoreThanTheFileHolds)
{
    // Random bytes of the metadata chunks overwritten, or the file cut short, a few hundred times:
    // whatever is read, the chunks written from it are well formed and no larger than the
    // source's metadata.
    const auto source = file ("Source.wav");
    ASSERT_TRUE (writeWavWithChunks (source, 1, 48000, 64, fullMetadata()));
    const auto original = fileBytes (source);
    // The RIFF header takes 12 bytes and the format chunk 8 + 16, so the metadata starts at 36.
    // The damage stays within the metadata and leaves the header and format readable.
    const auto metadataStart = static_cast<size_t> (12) + 8 + 16;
    const auto metadataBytes = fullMetadata().getSize();

    const auto base = file ("base.wav");
    ASSERT_TRUE (writeAudioFile (base, makeBuffer (1, 64, [] (int, int) { return 0.0f; }), 48000, 16));
    // A sound WAV held in memory. Each round starts from a fresh copy, because appending makes the
    // file grow.
    const auto baseBytes = fileBytes (base);

    // The fixed seed makes each run repeat the same damage, so the round number in a failure
    // message is enough to find the case again.
    juce::Random random (20240506);
    for (int round = 0; round < 250; ++round)
    {
        auto damaged = original;
        auto* p = static_cast<juce::uint8*> (damaged.getData());
        for (int k = 0, n = 1 + random.nextInt (8); k < n; ++k)
        {
            const auto at = metadataStart + static_cast<size_t> (random.nextInt (static_cast<int> (metadataBytes)));
            // About half of the 1 to 8 hits write 0xff, which turns sizes and counts into very
            // large numbers far more often than random bytes would.
            p[at] = random.nextBool() ? static_cast<juce::uint8> (random.nextInt (256)) : static_cast<juce::uint8> (0xff);
        }
        // Every fifth round cuts the file somewhere in its metadata. The data chunk is then
        // missing and the RIFF size claims more than is there.
        if (round % 5 == 0)
            damaged.setSize (metadataStart + static_cast<size_t> (random.nextInt (static_cast<int> (metadataBytes))));
        ASSERT_TRUE (writeBytes (source, damaged));

        // The length is that of 64 frames taken from 48000 to 44100: 64 x 0.91875 = 58.8, so 59.
        // It is also the highest cue position allowed below.
        const auto forOutput = metadataForOutput (readSourceMetadata (source), 48000, 44100, 59, ".wav");
        const auto chunks = riffMetadataChunks (forOutput);
        EXPECT_LE (chunks.getSize(), metadataBytes + 64) << "round " << round;

        const auto out = file ("out.wav");
        ASSERT_TRUE (writeBytes (out, baseBytes));
        ASSERT_TRUE (appendChunks (out, chunks));
        const auto written = riffChunks (out);
        // riffChunks returns nothing if a size is wrong anywhere, so this one check covers the
        // structure of all appended chunks.
        ASSERT_FALSE (written.empty()) << "round " << round;
        if (const auto* cue = find (written, "cue "))
        {
            // The count must match the size of the body exactly, which also keeps the loop below
            // within the chunk. A position equal to the length passes, since cues past the end are
            // moved to the end.
            EXPECT_EQ (static_cast<size_t> (cue->u32 (0)) * 24 + 4, cue->body.getSize());
            for (juce::uint32 i = 0; i < cue->u32 (0); ++i)
                EXPECT_LE (cue->u32 (4 + i * 24 + 20), 59u);
        }
        if (const auto* smpl = find (written, "smpl"))
        {
            // After the 36-byte header there must be 24 bytes for each loop counted and nothing
            // else: vendor bytes are dropped because the rate changes.
            EXPECT_EQ (static_cast<size_t> (smpl->u32 (28)) * 24 + 36, smpl->body.getSize());
        }
    }
}
