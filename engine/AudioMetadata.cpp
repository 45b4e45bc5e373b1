/*
 * Carries descriptive data (texts, markers, loops, instrument values) from a WAV or AIFF source
 * over to an output file. The source's chunks are read within bounds into a flat string map, whose
 * "MetaDataSource" entry tells the later steps whether it uses the WAV or the AIFF keys. The map
 * is then converted to the output's format where needed, and its positions are scaled to the new
 * rate and held within the new length. Finally it is turned into raw chunk bytes. These go behind
 * the audio data when the wrapping writer is destroyed, because the container's size field can be
 * set right only after the inner writer has closed the file.
 */
#include "engine/AudioMetadata.h"

#include "engine/AudioInput.h"
#include "engine/EngineBasics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <vector>

namespace
{
using Map = std::map<juce::String, juce::String>;
using juce::int64;
using juce::uint16;
using juce::uint32;
using juce::uint8;

/** No metadata chunk is read beyond this many bytes (about 43000 cue points), so a crafted file
    costs little memory however large its chunks claim to be. */
constexpr int64 maxChunkBytes = 1 << 20;

// Holds "WAV" or "AIFF", and is set only when something else was read, so a source without
// metadata gives an empty map. The two formats use the same "Cue" and "Loop" keys with different
// fields, so this entry has to be looked at before the others are interpreted.
const juce::String sourceKey ("MetaDataSource");
// INFO texts are stored as this prefix plus the four-character id, for example "INFO:INAM". AIFF
// text chunks are filed under the same ids, which lets aiffToWav copy them over unchanged.
const juce::String infoPrefix ("INFO:");
// A std::map sorts by key, so the file's own order would be lost without this entry. "IARTINAM"
// stands for IART, then INAM; the fixed width makes a separator unnecessary.
const juce::String infoOrderKey ("INFO order"); // the INFO ids in the source's order, four characters each

//==============================================================================
/** Bounded reads from one chunk's bytes: anything past the end reads as 0. */
struct ChunkBytes
{
    // Borrowed, not owned: it points into the caller's header array or memory block, so whatever a
    // visitor wants to keep must be copied out before that block goes away.
    const uint8* data = nullptr;
    size_t size = 0;
    bool bigEndian = false;

    // Tested as a subtraction because at + n could wrap round for a huge claimed length. With size
    // 20, at 18 and n 4, the test is 4 <= 2, so the answer is false. The first comparison keeps
    // size - at from wrapping.
    [[nodiscard]] bool has (size_t at, size_t n) const noexcept { return at <= size && n <= size - at; }

    // A field beyond the end and a stored 0 look the same to the caller, so readers that must tell
    // them apart ask has() first.
    [[nodiscard]] uint32 u32 (size_t at) const noexcept
    {
        if (! has (at, 4))
            return 0;
        const auto* p = data + at;
        // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more
        // shifted by 24 would run into the sign bit.
        return bigEndian ? static_cast<uint32> (p[0]) << 24 | static_cast<uint32> (p[1]) << 16 | static_cast<uint32> (p[2]) << 8 | p[3]
                         : static_cast<uint32> (p[3]) << 24 | static_cast<uint32> (p[2]) << 16 | static_cast<uint32> (p[1]) << 8 | p[0];
    }

    [[nodiscard]] uint16 u16 (size_t at) const noexcept
    {
        if (! has (at, 2))
            return 0;
        const auto* p = data + at;
        return static_cast<uint16> (bigEndian ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
    }

    [[nodiscard]] uint8 u8 (size_t at) const noexcept { return has (at, 1) ? data[at] : 0; }

    /** Text of at most n bytes from at, ending at the first NUL: UTF-8 when it is valid UTF-8,
        else Latin-1. */
    [[nodiscard]] juce::String text (size_t at, size_t n) const
    {
        // Besides answering for an empty range, this keeps the subtraction below from wrapping
        // when at lies past the end.
        if (at >= size)
            return {};
        // The length usually comes from the file, so it is cut to what the chunk really holds.
        n = std::min (n, size - at);
        const auto* p = reinterpret_cast<const char*> (data + at);
        size_t length = 0;
        while (length < n && p[length] != 0)
            ++length;

        if (juce::CharPointer_UTF8::isValidString (p, static_cast<int> (length)))
            return juce::String::fromUTF8 (p, static_cast<int> (length));

        // In Latin-1 a byte's value is its code point, so 0xe9 becomes U+00E9. The cast through
        // uint8 keeps such bytes from turning negative where char is signed. Twice the length is
        // enough room, since code points up to 0xff take at most two bytes in UTF-8.
        juce::String latin;
        latin.preallocateBytes (length * 2);
        for (size_t i = 0; i < length; ++i)
            latin += juce::String::charToString (static_cast<juce::juce_wchar> (static_cast<uint8> (p[i])));
        return latin;
    }
};

// Gives the characters back in file order, provided bigEndian is the order the number was read
// with. "LIST" read little-endian is 0x5453494c, whose lowest byte 0x4c is the 'L'; read
// big-endian it is 0x4c495354, and the highest byte comes first.
juce::String fourCC (uint32 id, bool bigEndian)
{
    char c[4];
    for (int i = 0; i < 4; ++i)
        c[i] = static_cast<char> (bigEndian ? (id >> (24 - 8 * i)) & 0xff : (id >> (8 * i)) & 0xff);
    return juce::String (c, 4);
}

// Applied when INFO entries are read and again when they are written, since the writer puts out
// exactly four bytes per id. An id with a NUL in it becomes a shorter String and fails the length
// test.
[[nodiscard]] bool isPrintableId (const juce::String& id)
{
    if (id.length() != 4)
        return false;
    for (auto c : id)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

// Map values are strings, so binary pieces travel as hex digits; the 0 asks for no spaces between
// groups. bytesOfHex is the way back.
juce::String hexOf (const uint8* p, size_t n) { return juce::String::toHexString (p, static_cast<int> (n), 0); }

juce::MemoryBlock bytesOfHex (const juce::String& hex)
{
    juce::MemoryBlock block;
    block.loadFromHexString (hex);
    return block;
}

// The fallback stands in for a missing key only. A key that is there with an empty or non-numeric
// text gives 0.
int64 valueOf (const Map& m, const juce::String& key, int64 fallback = 0)
{
    const auto it = m.find (key);
    return it == m.end() ? fallback : it->second.getLargeIntValue();
}

[[nodiscard]] bool hasKey (const Map& m, const juce::String& key) { return m.find (key) != m.end(); }

juce::String textOf (const Map& m, const juce::String& key)
{
    const auto it = m.find (key);
    return it == m.end() ? juce::String() : it->second;
}

// Gives exact, case-sensitive keys and quick lookups, which matters because presentEntries probes
// one key per entry. If a key came twice, the first value would stay.
Map toMap (const juce::StringPairArray& array)
{
    Map m;
    const auto& keys = array.getAllKeys();
    const auto& values = array.getAllValues();
    for (int i = 0; i < keys.size(); ++i)
        m.emplace (keys[i], values[i]);
    return m;
}

juce::StringPairArray toArray (const Map& m)
{
    juce::StringPairArray array;
    array.addMap (m);
    return array;
}

/** How many consecutive entries prefix + i + field exist, for i from 0, at most the claimed count
    when there is one. */
int presentEntries (const Map& m, const juce::String& countKey, const juce::String& prefix, const juce::String& field)
{
    // With entries 0, 1 and 2 present, a claimed count of 5 gives 3, a count of 2 gives 2, and no
    // count gives 3. A gap ends the run, so code that fills a map has to number its entries
    // without holes.
    const auto claimed = hasKey (m, countKey) ? std::max<int64> (0, valueOf (m, countKey)) : std::numeric_limits<int64>::max();
    int n = 0;
    while (n < claimed && n < std::numeric_limits<int>::max() && hasKey (m, prefix + juce::String (n) + field))
        ++n;
    return n;
}

//==============================================================================
/** Calls visit (id, bytes) for every wanted chunk between start and end whose size is at most
    maxChunkBytes, with the bytes of it that the file holds. RF64 data chunks take their size from the ds64 chunk. */
template <typename Visit>
void forEachChunk (juce::InputStream& in, int64 start, int64 end, bool bigEndian, const std::set<juce::String>& wanted,
                   Visit&& visit)
{
    // The position is tracked here and sought anew for each chunk, so it does not matter how much
    // of the previous chunk was read or whether it was skipped.
    int64 pos = start;
    int64 rf64DataSize = -1;

    while (pos + 8 <= end)
    {
        uint8 header[8];
        // A failed seek or short read ends the walk quietly; what earlier chunks gave has already
        // reached the visitor and stays valid.
        if (! in.setPosition (pos) || in.read (header, 8) != 8)
            return;

        const ChunkBytes h { header, 8, bigEndian };
        const auto id = fourCC (h.u32 (0), bigEndian);
        int64 size = h.u32 (4);
        const auto dataStart = pos + 8;

        // 0xffffffff is RF64's sign that the real size is in ds64. It can be replaced only when
        // the ds64 chunk came before the data chunk; otherwise the number is taken as it stands.
        if (id == "data" && size == 0xffffffff && rf64DataSize >= 0)
            size = rf64DataSize;
        if (size < 0)
            return; // a ds64 size beyond any file: nothing after it can be found

        // A last chunk cut off by the end of the file is still visited, with what is left of it:
        // 100 bytes claimed with 40 remaining gives the visitor 40.
        const auto available = std::min (size, end - dataStart);

        // The limit is tested against the claimed size, so an oversized chunk is skipped whole
        // instead of being handed over cut. ds64 is read for this function's own use and is not
        // passed to the visitor.
        if (id == "ds64" || (wanted.count (id) > 0 && size <= maxChunkBytes))
        {
            juce::MemoryBlock body;
            const auto toRead = static_cast<size_t> (std::max<int64> (0, std::min (available, maxChunkBytes)));
            if (toRead > 0)
            {
                body.setSize (toRead);
                if (in.read (body.getData(), static_cast<int> (toRead)) != static_cast<int> (toRead))
                    return;
            }

            const ChunkBytes bytes { static_cast<const uint8*> (body.getData()), body.getSize(), bigEndian };
            if (id == "ds64")
            {
                // ds64 starts with the 64-bit container size, so the data size sits at offset 8,
                // low word first. A low word of 0 and a high word of 1 mean 4294967296 bytes.
                if (bytes.has (8, 8))
                    rf64DataSize = static_cast<int64> (static_cast<juce::uint64> (bytes.u32 (12)) << 32 | bytes.u32 (8));
            }
            else
            {
                visit (id, bytes);
            }
        }

        // Chunks start at even positions and the pad byte is not part of the size. A chunk at 12
        // with size 7 has its data at 20, and the next one starts at 28. The header alone moves
        // the position by 8, so empty chunks cannot stall the loop.
        pos = dataStart + size + (size & 1);
    }
}

//==============================================================================
void readBext (const ChunkBytes& b, Map& m)
{
    // The text fields take 256 + 32 + 32 + 10 + 8 = 338 bytes, and a chunk without all of them is
    // ignored. Later fields may be missing: a time reference or version past the end reads as 0.
    if (! b.has (0, 338))
        return;

    m[juce::WavAudioFormat::bwavDescription] = b.text (0, 256);
    m[juce::WavAudioFormat::bwavOriginator] = b.text (256, 32);
    m[juce::WavAudioFormat::bwavOriginatorRef] = b.text (288, 32);
    m[juce::WavAudioFormat::bwavOriginationDate] = b.text (320, 10);
    m[juce::WavAudioFormat::bwavOriginationTime] = b.text (330, 8);
    // The time reference is an unsigned 64-bit sample count stored low word first. It is capped at
    // the largest int64, because valueOf and the scaling work with signed numbers.
    const auto timeReference = static_cast<juce::uint64> (b.u32 (342)) << 32 | b.u32 (338);
    m[juce::WavAudioFormat::bwavTimeReference] = juce::String (static_cast<int64> (std::min<juce::uint64> (timeReference, static_cast<juce::uint64> (std::numeric_limits<int64>::max()))));
    m["bwav version"] = juce::String (b.u16 (346));

    // An unset UMID is all zeros and gets no key. bextChunk fills the field with zeros in that
    // case, so the bytes written are the same.
    if (b.has (348, 64) && std::any_of (b.data + 348, b.data + 412, [] (uint8 v) { return v != 0; }))
        m["bwav umid"] = hexOf (b.data + 348, 64);

    // The coding history has no fixed length and starts behind the UMID and 190 further bytes: 348
    // + 64 + 190 = 602.
    if (b.size > 602)
        m[juce::WavAudioFormat::bwavCodingHistory] = b.text (602, b.size - 602);
}

void readInfoList (const ChunkBytes& b, Map& m)
{
    // Entries follow the "INFO" type; each is padded to an even length.
    for (size_t at = 4; b.has (at, 8);)
    {
        const auto id = fourCC (b.u32 (at), b.bigEndian);
        const size_t length = b.u32 (at + 4);
        const auto dataAt = at + 8;
        const auto value = b.text (dataAt, length);

        // The first non-empty text for an id wins. The id joins the order entry in the same step,
        // so a repeated id is listed once.
        if (isPrintableId (id) && value.isNotEmpty() && ! hasKey (m, infoPrefix + id))
        {
            m[infoPrefix + id] = value;
            m[infoOrderKey] += id;
        }

        // An entry that claims more than the chunk holds is the last one. Its cut text has been
        // taken above, but there is no telling where a next entry would start.
        if (length > b.size - std::min (b.size, dataAt))
            break;
        at = dataAt + length + (length & 1);
    }
}

void readCue (const ChunkBytes& b, Map& m)
{
    if (hasKey (m, "NumCuePoints"))
        return; // the first cue chunk counts

    // The claimed count is limited to the whole 24-byte records behind the 4-byte count. A chunk
    // of 100 bytes that claims 10 cue points gives (100 - 4) / 24 = 4.
    const auto claimed = static_cast<size_t> (b.u32 (0));
    const auto present = std::min (claimed, (b.size - std::min<size_t> (b.size, 4)) / 24);
    // Stored even when it is 0, since the key's presence is what makes a later cue chunk be
    // ignored.
    m["NumCuePoints"] = juce::String (static_cast<int> (present));

    for (size_t i = 0; i < present; ++i)
    {
        // Only the identifier, play order and sample offset are kept. The fields between them (the
        // data chunk's id and two start values) are filled in with fixed values by cueAndAdtl.
        const auto at = 4 + i * 24;
        const auto prefix = "Cue" + juce::String (static_cast<int> (i));
        m[prefix + "Identifier"] = juce::String (b.u32 (at));
        m[prefix + "Order"] = juce::String (b.u32 (at + 4));
        m[prefix + "Offset"] = juce::String (b.u32 (at + 20));
    }
}

// Lives in readWav for the whole walk, so a second adtl list goes on numbering where the first one
// stopped instead of overwriting its entries.
struct AdtlCounts
{
    int labels = 0, notes = 0, regions = 0;
};

void readAdtlList (const ChunkBytes& b, Map& m, AdtlCounts& counts)
{
    for (size_t at = 4; b.has (at, 8);)
    {
        const auto id = fourCC (b.u32 (at), b.bigEndian);
        const size_t length = b.u32 (at + 4);
        const auto dataAt = at + 8;
        // A view of this one entry, so that an unterminated text ends with the entry and does not
        // run into the next one.
        const ChunkBytes sub { b.data + dataAt, std::min (length, b.size - std::min (b.size, dataAt)), b.bigEndian };

        // The counter goes up only for entries long enough to hold an identifier. That keeps the
        // numbering free of gaps, which presentEntries depends on.
        if ((id == "labl" || id == "note") && sub.has (0, 4))
        {
            const auto prefix = (id == "labl" ? "CueLabel" + juce::String (counts.labels++)
                                              : "CueNote" + juce::String (counts.notes++));
            m[prefix + "Identifier"] = juce::String (sub.u32 (0));
            m[prefix + "Text"] = sub.text (4, sub.size - 4);
        }
        else if (id == "ltxt" && sub.has (0, 20))
        {
            // The fixed part of a region is 20 bytes: identifier, length and purpose at four bytes
            // each, then four 16-bit values. The optional text follows at offset 20.
            const auto prefix = "CueRegion" + juce::String (counts.regions++);
            m[prefix + "Identifier"] = juce::String (sub.u32 (0));
            m[prefix + "SampleLength"] = juce::String (sub.u32 (4));
            m[prefix + "Purpose"] = juce::String (sub.u32 (8));
            m[prefix + "Country"] = juce::String (sub.u16 (12));
            m[prefix + "Language"] = juce::String (sub.u16 (14));
            m[prefix + "Dialect"] = juce::String (sub.u16 (16));
            m[prefix + "CodePage"] = juce::String (sub.u16 (18));
            m[prefix + "Text"] = sub.text (20, sub.size - 20);
        }

        if (length > b.size - std::min (b.size, dataAt))
            break;
        at = dataAt + length + (length & 1);
    }
}

void readSmpl (const ChunkBytes& b, Map& m)
{
    // The fixed part is nine 32-bit words, 36 bytes: the seven fields named below, the loop count
    // and the number of vendor bytes. As with cue, the first complete chunk counts.
    if (! b.has (0, 36) || hasKey (m, "smpl chunk"))
        return;

    // Marks that the source had a sampler chunk. Without this key smplChunk writes nothing,
    // whatever other sampler values are in the map.
    m["smpl chunk"] = "1";
    const char* const fields[] = { "Manufacturer", "Product", "SamplePeriod", "MidiUnityNote", "MidiPitchFraction",
                                   "SmpteFormat", "SmpteOffset" };
    for (size_t i = 0; i < 7; ++i)
        m[fields[i]] = juce::String (b.u32 (i * 4));

    // Loops take 24 bytes each, so a chunk of 84 bytes holds (84 - 36) / 24 = 2 of them even if it
    // claims more.
    const auto present = std::min (static_cast<size_t> (b.u32 (28)), (b.size - 36) / 24);
    m["NumSampleLoops"] = juce::String (static_cast<int> (present));

    // In the order of the words in the file, because the index gives the offset: the End of loop 1
    // is read at 36 + 24 + 3 * 4 = 72. smplChunk writes the same order.
    const char* const loopFields[] = { "Identifier", "Type", "Start", "End", "Fraction", "PlayCount" };
    for (size_t i = 0; i < present; ++i)
        for (size_t f = 0; f < 6; ++f)
            m["Loop" + juce::String (static_cast<int> (i)) + loopFields[f]] = juce::String (b.u32 (36 + i * 24 + f * 4));

    // The vendor's own data follows every loop the chunk claims; kept only when all of it is there.
    const auto vendorBytes = static_cast<size_t> (b.u32 (32));
    // Points to the vendor data only when no claimed loop was left out, hence the comparison of
    // the two counts below.
    const auto vendorAt = 36 + present * 24;
    if (vendorBytes > 0 && present == static_cast<size_t> (b.u32 (28)) && b.has (vendorAt, vendorBytes))
        m["SamplerData"] = hexOf (b.data + vendorAt, vendorBytes);
}

Map readWav (juce::InputStream& in, int64 fileLength, bool bigEndian)
{
    Map m;
    AdtlCounts counts;
    const std::set<juce::String> wanted { "bext", "LIST", "cue ", "smpl", "inst", "acid", "iXML", "axml" };

    // Starts behind the 12 bytes of container id, size and form. The walk is bounded by the file's
    // length, not by the container's size field, so chunks beyond a size field that is too small
    // are still found. Of inst and acid exactly 7 and 24 bytes are kept, the sizes sampledChunk
    // insists on when writing.
    forEachChunk (in, 12, fileLength, bigEndian, wanted, [&] (const juce::String& id, const ChunkBytes& b) {
        if (id == "bext")
            readBext (b, m);
        else if (id == "LIST")
        {
            const auto type = fourCC (b.u32 (0), bigEndian);
            if (type == "INFO" || type == "info")
                readInfoList (b, m);
            else if (type == "adtl")
                readAdtlList (b, m, counts);
        }
        else if (id == "cue ")
            readCue (b, m);
        else if (id == "smpl")
            readSmpl (b, m);
        else if ((id == "inst" && b.size >= 7) || (id == "acid" && b.size >= 24))
            m[id + " chunk"] = hexOf (b.data, id == "inst" ? 7 : 24);
        else if (id == "iXML" || id == "axml")
        {
            const auto text = b.text (0, b.size);
            if (text.isNotEmpty())
                m[id + " chunk"] = text;
        }
    });

    // Set after the walk, when every adtl list has added to the counters. A count of zero leaves
    // no key.
    if (counts.labels > 0) m["NumCueLabels"] = juce::String (counts.labels);
    if (counts.notes > 0) m["NumCueNotes"] = juce::String (counts.notes);
    if (counts.regions > 0) m["NumCueRegions"] = juce::String (counts.regions);
    if (! m.empty())
        m[sourceKey] = "WAV";
    return m;
}

//==============================================================================
/** The records of an AIFF "MARK" or "COMT" chunk: a 16-bit count, then records of fixedBytes
    and a text whose length lengthOf reads, each padded to an even length. Calls record (index,
    offset, text length) for as many as the chunk holds, at most the count it claims; returns how
    many. */
template <typename LengthOf, typename Record>
int forEachAiffRecord (const ChunkBytes& b, size_t fixedBytes, LengthOf&& lengthOf, Record&& record)
{
    // The claimed count is an upper bound only; the walk stops at the first record that does not
    // fit whole.
    const int claimed = b.u16 (0);
    size_t at = 2;
    int n = 0;
    for (; n < claimed && b.has (at, fixedBytes); ++n)
    {
        // lengthOf may read anywhere in the fixed part, which the loop condition has just found to
        // be present.
        const size_t length = lengthOf (at);
        if (! b.has (at + fixedBytes, length))
            break;
        record (n, at, length);
        // The pad byte depends on fixed part and text together: a marker with a 4-byte name takes
        // 7 + 4 = 11 bytes, so the next record starts 12 further on.
        at += fixedBytes + length + ((fixedBytes + length) & 1);
    }
    return n;
}

/** AIFF "MARK": id, position and a Pascal-string name per marker. */
void readAiffMarkers (const ChunkBytes& b, Map& m)
{
    // Seven fixed bytes: a 16-bit identifier, a 32-bit position and the name's length byte at
    // offset 6. Each marker gets a label under its own index, even one with an empty name, because
    // the AIFF keys pair them by number.
    const auto n = forEachAiffRecord (
        b, 7, [&b] (size_t at) { return static_cast<size_t> (b.u8 (at + 6)); },
        [&] (int index, size_t at, size_t nameLength) {
            const auto prefix = juce::String (index);
            m["Cue" + prefix + "Identifier"] = juce::String (b.u16 (at));
            m["Cue" + prefix + "Offset"] = juce::String (b.u32 (at + 2));
            m["CueLabel" + prefix + "Identifier"] = juce::String (b.u16 (at));
            m["CueLabel" + prefix + "Text"] = b.text (at + 7, nameLength);
        });
    // Set even for an empty chunk, so that readAiff passes over any later MARK.
    m["NumCuePoints"] = juce::String (n);
    m["NumCueLabels"] = juce::String (n);
}

/** AIFF "COMT": time stamp, marker id and text per comment. */
void readAiffComments (const ChunkBytes& b, Map& m)
{
    // Eight fixed bytes: a 32-bit time stamp, the 16-bit marker identifier and the 16-bit text
    // length at offset 6.
    const auto n = forEachAiffRecord (
        b, 8, [&b] (size_t at) { return static_cast<size_t> (b.u16 (at + 6)); },
        [&] (int index, size_t at, size_t length) {
            const auto prefix = "CueNote" + juce::String (index);
            m[prefix + "TimeStamp"] = juce::String (b.u32 (at));
            m[prefix + "Identifier"] = juce::String (b.u16 (at + 4));
            m[prefix + "Text"] = b.text (at + 8, length);
        });
    m["NumCueNotes"] = juce::String (n);
}

/** AIFF "INST" (at least 20 bytes): the instrument values and both loops. */
void readAiffInstrument (const ChunkBytes& b, Map& m)
{
    // These fields are signed bytes, so a detune stored as 0xce has to come out as -50, not 206.
    const auto s8 = [&b] (size_t at) { return juce::String (static_cast<int> (static_cast<juce::int8> (b.u8 (at)))); };
    m["MidiUnityNote"] = s8 (0);
    m["Detune"] = s8 (1);
    m["LowNote"] = s8 (2);
    m["HighNote"] = s8 (3);
    m["LowVelocity"] = s8 (4);
    m["HighVelocity"] = s8 (5);
    m["Gain"] = juce::String (static_cast<int> (static_cast<juce::int16> (b.u16 (6))));
    m["NumSampleLoops"] = "2";
    for (int loop = 0; loop < 2; ++loop)
    {
        // The loops sit at offsets 8 and 14 with three 16-bit values each, which ends at 20, the
        // size readAiff asks for. Start and end are marker identifiers here, not positions;
        // aiffInstrumentToSampler looks the positions up.
        const auto at = static_cast<size_t> (8 + loop * 6);
        const auto prefix = "Loop" + juce::String (loop);
        m[prefix + "Type"] = juce::String (b.u16 (at));
        m[prefix + "StartIdentifier"] = juce::String (b.u16 (at + 2));
        m[prefix + "EndIdentifier"] = juce::String (b.u16 (at + 4));
    }
}

Map readAiff (juce::InputStream& in, int64 fileLength)
{
    Map m;
    const std::set<juce::String> wanted { "MARK", "COMT", "INST", "NAME", "AUTH", "(c) ", "ANNO" };
    juce::StringArray annotations;

    // AIFF and AIFC chunk headers are big-endian whatever the order of the samples, so the byte
    // order is fixed here.
    forEachChunk (in, 12, fileLength, true, wanted, [&] (const juce::String& id, const ChunkBytes& b) {
        if (id == "MARK" && ! hasKey (m, "NumCuePoints"))
            readAiffMarkers (b, m);
        else if (id == "COMT" && ! hasKey (m, "NumCueNotes"))
            readAiffComments (b, m);
        else if (id == "INST" && b.has (0, 20) && ! hasKey (m, "MidiUnityNote"))
            readAiffInstrument (b, m);
        else if (id == "ANNO")
        {
            const auto text = b.text (0, b.size);
            if (text.isNotEmpty())
            {
                // All annotations end up in one comment text, so its id joins the order once, at
                // the place of the first non-empty one.
                if (annotations.isEmpty())
                    m[infoOrderKey] += "ICMT";
                annotations.add (text);
            }
        }
        else if (id == "NAME" || id == "AUTH" || id == "(c) ")
        {
            // The AIFF text chunks are filed under the INFO ids of the same meaning.
            // aiffTextChunks holds the reverse mapping, and the two have to agree.
            const auto key = infoPrefix + (id == "NAME" ? "INAM" : id == "AUTH" ? "IART"
                                                                                : "ICOP");
            const auto text = b.text (0, b.size);
            if (text.isNotEmpty() && ! hasKey (m, key))
            {
                m[key] = text;
                m[infoOrderKey] += key.substring (infoPrefix.length());
            }
        }
    });

    // Joined only after the walk, since a file may hold several ANNO chunks.
    if (! annotations.isEmpty())
        m[infoPrefix + "ICMT"] = annotations.joinIntoString ("\n");
    if (! m.empty())
        m[sourceKey] = "AIFF";
    return m;
}

//==============================================================================
/** The AIFF markers as cue points labelled with their names; gives each marker's position by
    its identifier. */
std::map<int64, int64> aiffMarkersToCues (const Map& a, Map& w)
{
    std::map<int64, int64> markerPositions;
    const auto numMarkers = presentEntries (a, "NumCuePoints", "Cue", "Offset");
    int labels = 0;
    for (int i = 0; i < numMarkers; ++i)
    {
        const auto prefix = "Cue" + juce::String (i);
        const auto id = valueOf (a, prefix + "Identifier");
        const auto offset = valueOf (a, prefix + "Offset");
        // When an identifier occurs twice, emplace keeps the first position for the loops that
        // refer to it, while both markers still become cue points.
        markerPositions.emplace (id, offset);
        w[prefix + "Identifier"] = juce::String (id);
        // The order is set to the same value as the offset; rescaleWav takes that equality as the
        // sign to move both together.
        w[prefix + "Order"] = juce::String (offset);
        w[prefix + "Offset"] = juce::String (offset);

        // JUCE's AIFF keys pair label i with marker i.
        const auto label = textOf (a, "CueLabel" + juce::String (i) + "Text");
        if (label.isNotEmpty())
        {
            // Labels are numbered apart from the markers, since unnamed markers get none. If only
            // markers 0 and 2 have names, they become CueLabel0 and CueLabel1, and the identifier
            // still ties each to its cue point.
            const auto lp = "CueLabel" + juce::String (labels++);
            w[lp + "Identifier"] = juce::String (id);
            w[lp + "Text"] = label;
        }
    }
    if (numMarkers > 0)
        w["NumCuePoints"] = juce::String (numMarkers);
    if (labels > 0)
        w["NumCueLabels"] = juce::String (labels);
    return markerPositions;
}

/** Comments on a marker become its notes; the others join the comment text. */
void aiffCommentsToNotes (const Map& a, const std::map<int64, int64>& markerPositions, Map& w)
{
    int notes = 0;
    juce::StringArray looseComments;
    for (int i = 0, n = presentEntries (a, "NumCueNotes", "CueNote", "Text"); i < n; ++i)
    {
        const auto prefix = "CueNote" + juce::String (i);
        const auto id = valueOf (a, prefix + "Identifier");
        const auto text = textOf (a, prefix + "Text");
        if (text.isEmpty())
            continue;
        // In AIFF an identifier of 0 means that the comment belongs to no marker. A comment naming
        // a marker that is not there is treated the same way, so its text is kept.
        if (id != 0 && markerPositions.count (id) > 0)
        {
            const auto np = "CueNote" + juce::String (notes++);
            w[np + "Identifier"] = juce::String (id);
            w[np + "Text"] = text;
        }
        else
        {
            looseComments.add (text);
        }
    }
    if (notes > 0)
        w["NumCueNotes"] = juce::String (notes);
    if (! looseComments.isEmpty())
    {
        // Loose comments go behind an existing comment text, which aiffToWav must have copied
        // before. The order entry need not change: infoIdsInOrder puts ids not listed there at the
        // end.
        auto& comment = w[infoPrefix + "ICMT"];
        comment = comment.isEmpty() ? looseComments.joinIntoString ("\n")
                                    : comment + "\n" + looseComments.joinIntoString ("\n");
    }
}

/** The INST values as an inst chunk, and the active sustain and release loops between two
    markers as sampler loops. */
void aiffInstrumentToSampler (const Map& a, const std::map<int64, int64>& markerPositions, double sourceRate, Map& w)
{
    // Each value is held to a signed byte's range and then stored by its bit pattern; the fallback
    // applies when the source gave no such value.
    const auto clamp8 = [&a] (const char* key, int64 fallback) {
        return static_cast<uint8> (static_cast<juce::int8> (juce::jlimit<int64> (-128, 127, valueOf (a, key, fallback))));
    };
    // The inst chunk has the gain third, whereas the AIFF chunk has it behind the velocities, so
    // this order must not be lined up with readAiffInstrument.
    const uint8 inst[7] = { clamp8 ("MidiUnityNote", 60), clamp8 ("Detune", 0), clamp8 ("Gain", 0),
                            clamp8 ("LowNote", 0), clamp8 ("HighNote", 127), clamp8 ("LowVelocity", 1),
                            clamp8 ("HighVelocity", 127) };
    w["inst chunk"] = hexOf (inst, 7);

    // AIFF play modes: 1 forward, 2 forward/backward; the end marker lies after the loop's
    // last frame, where the sampler chunk names the last frame itself.
    int loops = 0;
    for (int loop = 0; loop < 2; ++loop)
    {
        const auto prefix = "Loop" + juce::String (loop);
        const auto mode = valueOf (a, prefix + "Type");
        const auto begin = markerPositions.find (valueOf (a, prefix + "StartIdentifier"));
        const auto end = markerPositions.find (valueOf (a, prefix + "EndIdentifier"));
        // A loop is dropped when it is not active, when either marker is missing, or when the end
        // does not lie behind the start.
        if ((mode != 1 && mode != 2) || begin == markerPositions.end() || end == markerPositions.end()
            || end->second <= begin->second)
            continue;

        // Numbered by the loops accepted so far: if only the second AIFF loop is active, it
        // becomes Loop0, and presentEntries finds it.
        const auto lp = "Loop" + juce::String (loops);
        w[lp + "Identifier"] = juce::String (loops);
        w[lp + "Type"] = mode == 1 ? "0" : "1";
        w[lp + "Start"] = juce::String (begin->second);
        // Markers at 1000 and 5000 enclose the frames 1000 to 4999, so End is 4999.
        w[lp + "End"] = juce::String (end->second - 1);
        w[lp + "Fraction"] = "0";
        w[lp + "PlayCount"] = "0";
        ++loops;
    }

    // The sampler chunk is made only for the sake of loops; without one, the inst chunk alone
    // carries the note values.
    if (loops > 0)
    {
        w["smpl chunk"] = "1";
        w["MidiUnityNote"] = juce::String (juce::jlimit<int64> (0, 127, valueOf (a, "MidiUnityNote", 60)));
        // The length of one frame in nanoseconds: 44100 Hz gives 22675.7, stored as 22676. An
        // unknown rate, such as the 0.0 that riffMetadataChunks passes, gives 0.
        w["SamplePeriod"] = sourceRate > 0.0 ? juce::String (static_cast<int64> (std::llround (1.0e9 / sourceRate))) : "0";
        w["NumSampleLoops"] = juce::String (loops);
    }
}

/** An AIFF-keyed map in the WAV keys: markers become cue points (labelled with their names),
    comments on a marker become its notes (the others join the comment text), active sustain and
    release loops between two markers become sampler loops, the INST values an inst chunk. */
Map aiffToWav (const Map& a, double sourceRate)
{
    Map w;
    // The texts have to be copied first, because aiffCommentsToNotes may add to the comment among
    // them.
    for (const auto& [key, value] : a)
        if (key.startsWith (infoPrefix) || key == infoOrderKey)
            w[key] = value;

    // Comments and loops both refer to markers by identifier, so the table of positions is made
    // before either is converted.
    const auto markerPositions = aiffMarkersToCues (a, w);
    aiffCommentsToNotes (a, markerPositions, w);

    // The note value is among the keys readAiffInstrument sets, so its presence tells that the
    // source had an instrument chunk.
    if (hasKey (a, "MidiUnityNote"))
        aiffInstrumentToSampler (a, markerPositions, sourceRate, w);

    if (! w.empty())
        w[sourceKey] = "WAV";
    return w;
}

/** Positions in a map after a rate change: scaled, rounded to the nearest frame, clamped. */
struct Rescale
{
    double ratio = 1.0; // outputRate / sourceRate
    double outputRate = 0.0;
    bool rateChanges = false;
    int64 outputFrames = 0;

    [[nodiscard]] int64 position (int64 p, int64 limit) const
    {
        // Frame 44100 at a ratio of 48000 / 44100 becomes 48000. Without a rate change the number
        // skips the trip through double, but the clamp below still applies.
        const auto scaled = rateChanges ? static_cast<int64> (std::llround (static_cast<double> (p) * ratio)) : p;
        // Held to the 32 bits that chunk fields have. A limit of -1, which the loops pass for an
        // output without frames, is treated as 0, since std::clamp needs an upper bound no lower
        // than the lower one.
        return std::clamp<int64> (scaled, 0, std::max<int64> (0, std::min<int64> (limit, 0xffffffff)));
    }
};

void rescaleWav (Map& w, const Rescale& r)
{
    const auto frames = r.outputFrames;

    // Scaled but not held to the file's length: it places the recording on an outside timeline and
    // may be far larger than the number of frames.
    if (hasKey (w, juce::WavAudioFormat::bwavTimeReference) && r.rateChanges)
    {
        const auto t = valueOf (w, juce::WavAudioFormat::bwavTimeReference);
        w[juce::WavAudioFormat::bwavTimeReference] = juce::String (static_cast<int64> (std::llround (static_cast<double> (t) * r.ratio)));
    }
    // Version 2 of the chunk would announce loudness values, which readBext does not keep and
    // bextChunk leaves as zeros, so the version is held to 1 at most.
    if (hasKey (w, "bwav version"))
        w["bwav version"] = juce::String (std::min<int64> (1, valueOf (w, "bwav version"))); // no loudness values

    // A cue point may lie right at the end, so the limit is the number of frames, not the last
    // frame.
    for (int i = 0, n = presentEntries (w, "NumCuePoints", "Cue", "Offset"); i < n; ++i)
    {
        const auto prefix = "Cue" + juce::String (i);
        const auto offset = valueOf (w, prefix + "Offset");
        const auto order = valueOf (w, prefix + "Order", offset);
        w[prefix + "Offset"] = juce::String (r.position (offset, frames));
        // The play-order position is a sample position too when it equals the offset.
        if (order == offset)
            w[prefix + "Order"] = w[prefix + "Offset"];
    }

    for (int i = 0, n = presentEntries (w, "NumCueRegions", "CueRegion", "Identifier"); i < n; ++i)
    {
        const auto key = "CueRegion" + juce::String (i) + "SampleLength";
        w[key] = juce::String (r.position (valueOf (w, key), frames));
    }

    if (hasKey (w, "smpl chunk"))
    {
        if (r.rateChanges)
        {
            // The period of one sample in nanoseconds: exact for the new rate when the source's
            // matched its own rate, else scaled with it.
            const auto period = valueOf (w, "SamplePeriod");
            // The source rate is not stored in Rescale and is worked out from the other two;
            // rateChanges guarantees that neither is 0.
            const auto sourceRate = r.outputRate / r.ratio;
            // From 44100 to 88200 Hz, a period of 22676 is within 1 of the true 22675.7 and
            // becomes 1e9 / 88200, stored as 11338. A period of 10000 matches no such rate and is
            // divided by the ratio, giving 5000.
            const auto scaled = std::abs (static_cast<double> (period) - 1.0e9 / sourceRate) <= 1.0 ? 1.0e9 / r.outputRate
                                                                                                    : static_cast<double> (period) / r.ratio;
            w["SamplePeriod"] = juce::String (std::clamp<int64> (std::llround (scaled), 0, 0xffffffff));
        }

        for (int i = 0, n = presentEntries (w, "NumSampleLoops", "Loop", "Start"); i < n; ++i)
        {
            const auto prefix = "Loop" + juce::String (i);
            // End names the last frame that is played, hence the limit frames - 1. The start is
            // then held to the end, so a loop that reaches past the output cannot come out
            // reversed.
            const auto end = r.position (valueOf (w, prefix + "End"), frames - 1);
            const auto start = std::min (end, r.position (valueOf (w, prefix + "Start"), frames - 1));
            w[prefix + "Start"] = juce::String (start);
            w[prefix + "End"] = juce::String (end);
            // The fraction is a part of one source frame and means nothing once the end has been
            // rounded to a frame of the new rate.
            if (r.rateChanges)
                w[prefix + "Fraction"] = "0";
        }
    }

    // The XML texts may state the rate, sample-based time stamps and durations; the sampler's
    // vendor data may hold positions in a form only its vendor knows.
    if (r.rateChanges)
    {
        w.erase ("iXML chunk");
        w.erase ("axml chunk");
        w.erase ("SamplerData");
    }
}

void rescaleAiff (Map& a, const Rescale& r)
{
    // Markers are the only positions in an AIFF map. The instrument loops name markers by
    // identifier and so move along without a change.
    for (int i = 0, n = presentEntries (a, "NumCuePoints", "Cue", "Offset"); i < n; ++i)
    {
        const auto key = "Cue" + juce::String (i) + "Offset";
        a[key] = juce::String (r.position (valueOf (a, key), r.outputFrames));
    }
}

/** AIFF keys with every count bounded by the entries present and identifiers in the range a
    marker can have. */
Map boundedAiff (const Map& a)
{
    Map out;
    for (const auto& [key, value] : a)
        if (key.startsWith (infoPrefix) || key == infoOrderKey || key == sourceKey)
            out[key] = value;

    const auto numMarkers = presentEntries (a, "NumCuePoints", "Cue", "Offset");
    int kept = 0;
    // The marker count is stored in 16 bits, and holding it to 0x7fff keeps it positive as a
    // signed number as well.
    for (int i = 0; i < numMarkers && kept < 0x7fff; ++i)
    {
        // The fallback of -1 makes a marker without an identifier fail the range test below.
        const auto id = valueOf (a, "Cue" + juce::String (i) + "Identifier", -1);
        if (id <= 0 || id >= 0x7fff)
            continue; // an AIFF marker's identifier is positive
        // Markers that are kept close up over those left out: if marker 1 is dropped, marker 2
        // becomes entry 1 and takes its label along, so the numbering stays free of gaps.
        const auto from = juce::String (i), to = juce::String (kept++);
        out["Cue" + to + "Identifier"] = juce::String (id);
        out["Cue" + to + "Offset"] = juce::String (std::clamp<int64> (valueOf (a, "Cue" + from + "Offset"), 0, 0x7fffffff));
        out["CueLabel" + to + "Identifier"] = juce::String (id);
        out["CueLabel" + to + "Text"] = textOf (a, "CueLabel" + from + "Text");
    }
    if (kept > 0)
    {
        out["NumCuePoints"] = juce::String (kept);
        out["NumCueLabels"] = juce::String (kept);
    }

    int notes = 0;
    for (int i = 0, n = presentEntries (a, "NumCueNotes", "CueNote", "Text"); i < n && notes < 0x7fff; ++i)
    {
        // Comments without a marker have the identifier 0, so here 0 is allowed, unlike for the
        // markers themselves.
        const auto from = "CueNote" + juce::String (i), to = "CueNote" + juce::String (notes++);
        out[to + "TimeStamp"] = textOf (a, from + "TimeStamp");
        out[to + "Identifier"] = juce::String (juce::jlimit<int64> (0, 0x7fff, valueOf (a, from + "Identifier")));
        out[to + "Text"] = textOf (a, from + "Text");
    }
    if (notes > 0)
        out["NumCueNotes"] = juce::String (notes);

    // Copies only the values that are there, so nothing is made up for a source without an
    // instrument chunk.
    if (hasKey (a, "MidiUnityNote"))
        for (const char* key : { "MidiUnityNote", "Detune", "LowNote", "HighNote", "LowVelocity", "HighVelocity", "Gain",
                                 "Loop0Type", "Loop0StartIdentifier", "Loop0EndIdentifier", "Loop1Type",
                                 "Loop1StartIdentifier", "Loop1EndIdentifier" })
            if (hasKey (a, key))
                out[key] = textOf (a, key);

    return out;
}

/** The ids of the map's INFO texts: first in the source's order, then any others by id. */
std::vector<juce::String> infoIdsInOrder (const Map& m)
{
    std::vector<juce::String> ids;
    // Skips ids without text and those already listed, so an order entry that repeats an id or
    // names a missing text does no harm.
    const auto addIfText = [&] (const juce::String& id) {
        if (textOf (m, infoPrefix + id).isNotEmpty() && std::find (ids.begin(), ids.end(), id) == ids.end())
            ids.push_back (id);
    };
    // An order of "IARTINAM" with a further ICMT text gives IART, INAM, ICMT. Leftover characters
    // short of a full id are ignored.
    const auto order = textOf (m, infoOrderKey);
    for (int at = 0; at + 4 <= order.length(); at += 4)
        addIfText (order.substring (at, at + 4));
    // The order entry's own key begins with "INFO " and not "INFO:", so it is not taken for a
    // text.
    for (const auto& [key, value] : m)
        if (key.startsWith (infoPrefix))
            addIfText (key.substring (infoPrefix.length()));
    return ids;
}

//==============================================================================
void writeU32 (juce::MemoryOutputStream& out, int64 v) { out.writeInt (static_cast<int> (static_cast<uint32> (std::clamp<int64> (v, 0, 0xffffffff)))); }

// An empty body writes nothing at all, so the functions that build bodies can return an empty
// block to say that the chunk is not wanted.
void writeChunk (juce::MemoryOutputStream& out, const char* id, const juce::MemoryBlock& body)
{
    if (body.isEmpty() || body.getSize() > 0xfffffff0)
        return;
    out.write (id, 4);
    writeU32 (out, static_cast<int64> (body.getSize()));
    out.write (body.getData(), body.getSize());
    // Pads to an even position for the next chunk. The size written above does not count this
    // byte, just as forEachChunk expects.
    if ((body.getSize() & 1) != 0)
        out.writeByte (0);
}

/** A fixed-size text field: the UTF-8 bytes, cut to the field, NUL-filled. */
void writeField (juce::MemoryOutputStream& out, const juce::String& text, size_t size)
{
    // A text that fills the field is left without a closing NUL, which ChunkBytes::text accepts
    // because it also stops at the field's length.
    std::vector<char> field (size, 0);
    const auto utf8 = text.toUTF8();
    std::copy_n (utf8.getAddress(), std::min (size, text.getNumBytesAsUTF8()), field.begin());
    out.write (field.data(), size);
}

juce::MemoryBlock bextChunk (const Map& w)
{
    const auto description = textOf (w, juce::WavAudioFormat::bwavDescription);
    const auto originator = textOf (w, juce::WavAudioFormat::bwavOriginator);
    const auto originatorRef = textOf (w, juce::WavAudioFormat::bwavOriginatorRef);
    const auto date = textOf (w, juce::WavAudioFormat::bwavOriginationDate);
    const auto time = textOf (w, juce::WavAudioFormat::bwavOriginationTime);
    const auto history = textOf (w, juce::WavAudioFormat::bwavCodingHistory);
    const auto timeReference = valueOf (w, juce::WavAudioFormat::bwavTimeReference);
    const auto umid = bytesOfHex (textOf (w, "bwav umid"));
    const auto hasVersion = hasKey (w, "bwav version");

    // The version key counts by its presence, so a bext chunk whose fields are all empty in the
    // source is still written.
    if (description.isEmpty() && originator.isEmpty() && originatorRef.isEmpty() && date.isEmpty() && time.isEmpty()
        && history.isEmpty() && timeReference == 0 && umid.isEmpty() && ! hasVersion)
        return {};

    juce::MemoryOutputStream out;
    writeField (out, description, 256);
    writeField (out, originator, 32);
    writeField (out, originatorRef, 32);
    writeField (out, date, 10);
    writeField (out, time, 8);
    // Split into two words, low one first, to mirror readBext: 4294967297 is written as 1 and 1.
    const auto t = static_cast<juce::uint64> (std::max<int64> (0, timeReference));
    out.writeInt (static_cast<int> (static_cast<uint32> (t & 0xffffffff)));
    out.writeInt (static_cast<int> (static_cast<uint32> (t >> 32)));
    out.writeShort (static_cast<short> (static_cast<uint16> (juce::jlimit<int64> (0, 1, valueOf (w, "bwav version")))));
    // A missing or short UMID leaves the rest of the 64 bytes zero, so the fields behind it keep
    // their offsets.
    uint8 umidField[64] = {};
    std::copy_n (static_cast<const uint8*> (umid.getData()), std::min<size_t> (64, umid.getSize()), umidField);
    out.write (umidField, 64);
    // Brings the fixed part to 338 + 8 + 2 + 64 + 190 = 602 bytes, where readBext looks for the
    // history.
    out.writeRepeatedByte (0, 190);
    if (history.isNotEmpty())
        out.write (history.toRawUTF8(), history.getNumBytesAsUTF8());
    return out.getMemoryBlock();
}

juce::MemoryBlock infoList (const Map& w)
{
    juce::MemoryOutputStream out;
    for (const auto& id : infoIdsInOrder (w))
    {
        const auto value = textOf (w, infoPrefix + id);
        if (! isPrintableId (id))
            continue;
        // The list type is written along with the first entry. With no usable entry the block
        // stays empty, and writeChunk leaves out the whole list.
        if (out.getDataSize() == 0)
            out.write ("INFO", 4);
        out.write (id.toRawUTF8(), 4);
        // The text and its NUL, padded to an even length that the entry's size includes: readers
        // that do not skip a pad byte (JUCE's among them) then stay in step.
        const auto length = value.getNumBytesAsUTF8() + 1;
        // "Test" takes 5 bytes with its NUL and is given a size of 6; a 3-character ASCII text
        // takes 4 and needs no padding.
        const auto padded = length + (length & 1);
        writeU32 (out, static_cast<int64> (padded));
        out.write (value.toRawUTF8(), length);
        if (padded != length)
            out.writeByte (0);
    }
    return out.getMemoryBlock();
}

// All or nothing: these chunks have a fixed layout, so hex that does not give exactly the expected
// size yields an empty block and thus no chunk. A missing key ends the same way.
juce::MemoryBlock sampledChunk (const juce::String& hex, size_t size)
{
    auto block = bytesOfHex (hex);
    if (block.getSize() != size)
        return {};
    return block;
}

juce::MemoryBlock textChunk (const juce::String& text)
{
    juce::MemoryBlock block;
    if (text.isNotEmpty())
        block.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
    return block;
}

/** The cue chunk and the adtl list, from the cue points present; labels, notes and regions only
    for identifiers that have a cue point. */
void cueAndAdtl (const Map& w, juce::MemoryBlock& cue, juce::MemoryBlock& adtl)
{
    const auto numCues = presentEntries (w, "NumCuePoints", "Cue", "Offset");
    // Filled while the cue points are written and then used to drop labels, notes and regions that
    // refer to none of them. Without cue points the set is empty, and so is the adtl list.
    std::set<int64> ids;

    if (numCues > 0)
    {
        juce::MemoryOutputStream out;
        writeU32 (out, numCues);
        for (int i = 0; i < numCues; ++i)
        {
            const auto prefix = "Cue" + juce::String (i);
            const auto id = valueOf (w, prefix + "Identifier");
            const auto offset = valueOf (w, prefix + "Offset");
            ids.insert (id);
            writeU32 (out, id);
            writeU32 (out, valueOf (w, prefix + "Order", offset));
            // The fields readCue passes over: the sample data is in the "data" chunk, with both
            // start values 0. Each record comes to 24 bytes.
            out.write ("data", 4);
            writeU32 (out, 0);
            writeU32 (out, 0);
            writeU32 (out, offset);
        }
        cue = out.getMemoryBlock();
    }

    juce::MemoryOutputStream out;
    // Called before every entry but writes the list type only once, so a list without entries
    // stays empty and is left out.
    const auto begin = [&out] {
        if (out.getDataSize() == 0)
            out.write ("adtl", 4);
    };

    // Labels and notes share one layout (identifier, then text with NUL) and differ only in their
    // keys and chunk id.
    for (const char* kind : { "CueLabel", "CueNote" })
    {
        const juce::String k (kind);
        for (int i = 0, n = presentEntries (w, k == "CueLabel" ? "NumCueLabels" : "NumCueNotes", k, "Identifier"); i < n; ++i)
        {
            const auto prefix = k + juce::String (i);
            const auto id = valueOf (w, prefix + "Identifier");
            const auto text = textOf (w, prefix + "Text");
            if (ids.count (id) == 0 || text.isEmpty())
                continue;
            begin();
            out.write (k == "CueLabel" ? "labl" : "note", 4);
            // Here the size leaves out the pad byte, unlike in infoList. "Verse" takes 6 bytes
            // with its NUL, giving a size of 10 and no padding; "Intro 1" takes 8, giving 12.
            const auto length = text.getNumBytesAsUTF8() + 1;
            writeU32 (out, static_cast<int64> (4 + length));
            writeU32 (out, id);
            out.write (text.toRawUTF8(), length);
            if ((length & 1) != 0)
                out.writeByte (0);
        }
    }

    for (int i = 0, n = presentEntries (w, "NumCueRegions", "CueRegion", "Identifier"); i < n; ++i)
    {
        const auto prefix = "CueRegion" + juce::String (i);
        const auto id = valueOf (w, prefix + "Identifier");
        if (ids.count (id) == 0)
            continue;
        begin();
        const auto text = textOf (w, prefix + "Text");
        // A region may go without a text, and then not even a NUL is written and its size is
        // exactly 20.
        const auto textBytes = text.isEmpty() ? static_cast<size_t> (0) : text.getNumBytesAsUTF8() + 1;
        out.write ("ltxt", 4);
        writeU32 (out, static_cast<int64> (20 + textBytes));
        writeU32 (out, id);
        writeU32 (out, valueOf (w, prefix + "SampleLength"));
        writeU32 (out, valueOf (w, prefix + "Purpose"));
        out.writeShort (static_cast<short> (static_cast<uint16> (valueOf (w, prefix + "Country"))));
        out.writeShort (static_cast<short> (static_cast<uint16> (valueOf (w, prefix + "Language"))));
        out.writeShort (static_cast<short> (static_cast<uint16> (valueOf (w, prefix + "Dialect"))));
        out.writeShort (static_cast<short> (static_cast<uint16> (valueOf (w, prefix + "CodePage"))));
        if (textBytes > 0)
            out.write (text.toRawUTF8(), textBytes);
        if ((textBytes & 1) != 0)
            out.writeByte (0);
    }

    adtl = out.getMemoryBlock();
}

juce::MemoryBlock smplChunk (const Map& w)
{
    if (! hasKey (w, "smpl chunk"))
        return {};

    juce::MemoryOutputStream out;
    // The order of the words in the chunk, which has to match the field list in readSmpl.
    for (const char* key : { "Manufacturer", "Product", "SamplePeriod", "MidiUnityNote", "MidiPitchFraction", "SmpteFormat",
                             "SmpteOffset" })
        writeU32 (out, valueOf (w, key));

    // The loops are counted afresh from the map, so the number in the header is the number of
    // loops written below it.
    const auto loops = presentEntries (w, "NumSampleLoops", "Loop", "Start");
    const auto vendorData = bytesOfHex (textOf (w, "SamplerData"));
    writeU32 (out, loops);
    writeU32 (out, static_cast<int64> (vendorData.getSize()));
    for (int i = 0; i < loops; ++i)
        for (const char* field : { "Identifier", "Type", "Start", "End", "Fraction", "PlayCount" })
            writeU32 (out, valueOf (w, "Loop" + juce::String (i) + field));
    out.write (vendorData.getData(), vendorData.getSize());
    return out.getMemoryBlock();
}

/** The first bytes of the text's UTF-8, at most maxBytes, never ending inside a character. */
juce::MemoryBlock utf8Prefix (const juce::String& text, size_t maxBytes)
{
    const auto* utf8 = text.toRawUTF8();
    auto n = std::min (maxBytes, text.getNumBytesAsUTF8());
    // If the first byte left out is a continuation byte (10xxxxxx), the cut lies inside a
    // character and moves back to its start. For the bytes 61 c3 a9 and a limit of 2, the byte at
    // 2 is a9, so one byte remains.
    if (n < text.getNumBytesAsUTF8())
        while (n > 0 && (static_cast<uint8> (utf8[n]) & 0xc0) == 0x80)
            --n;
    return juce::MemoryBlock (utf8, n);
}

/** AIFF "MARK" and "COMT" chunks of an AIFF-keyed map whose markers and comments are bounded.
    Marker names are Pascal strings and comment texts counted strings: their counts are the
    text's own bytes, without the NUL that JUCE's writer adds and counts. */
juce::MemoryBlock aiffMarkerChunks (const Map& a)
{
    juce::MemoryOutputStream out;
    // Writes a finished body as a big-endian AIFF chunk; the body is built separately because its
    // size has to come first.
    const auto chunkOf = [&out] (const char* id, const juce::MemoryOutputStream& body) {
        out.write (id, 4);
        out.writeIntBigEndian (static_cast<int> (body.getDataSize()));
        out << body.getMemoryBlock();
        if ((body.getDataSize() & 1) != 0)
            out.writeByte (0);
    };

    // Expects the result of boundedAiff, where the marker count and identifiers fit a signed
    // 16-bit field and positions a signed 32-bit one.
    if (const auto markers = presentEntries (a, "NumCuePoints", "Cue", "Offset"); markers > 0)
    {
        juce::MemoryOutputStream mark;
        mark.writeShortBigEndian (static_cast<short> (markers));
        for (int i = 0; i < markers; ++i)
        {
            const auto prefix = juce::String (i);
            // A Pascal string keeps its length in one byte, hence at most 255 bytes of name.
            const auto name = utf8Prefix (textOf (a, "CueLabel" + prefix + "Text"), 255);
            mark.writeShortBigEndian (static_cast<short> (valueOf (a, "Cue" + prefix + "Identifier")));
            mark.writeIntBigEndian (static_cast<int> (valueOf (a, "Cue" + prefix + "Offset")));
            mark.writeByte (static_cast<char> (name.getSize()));
            mark << name;
            if ((name.getSize() & 1) == 0) // the count byte and the text take an even number of bytes
                mark.writeByte (0);
        }
        chunkOf ("MARK", mark);
    }

    if (const auto notes = presentEntries (a, "NumCueNotes", "CueNote", "Text"); notes > 0)
    {
        juce::MemoryOutputStream comt;
        comt.writeShortBigEndian (static_cast<short> (notes));
        for (int i = 0; i < notes; ++i)
        {
            const auto prefix = "CueNote" + juce::String (i);
            const auto text = utf8Prefix (textOf (a, prefix + "Text"), 65535);
            // AIFF counts seconds from 1904, so present-day stamps are above 2^31. The cast
            // through uint32 keeps their bits on the way into a signed int.
            comt.writeIntBigEndian (static_cast<int> (static_cast<uint32> (valueOf (a, prefix + "TimeStamp"))));
            comt.writeShortBigEndian (static_cast<short> (valueOf (a, prefix + "Identifier")));
            comt.writeShortBigEndian (static_cast<short> (static_cast<uint16> (text.getSize())));
            comt << text;
            if ((text.getSize() & 1) != 0)
                comt.writeByte (0);
        }
        chunkOf ("COMT", comt);
    }
    return out.getMemoryBlock();
}

juce::MemoryBlock aiffTextChunks (const Map& m)
{
    juce::MemoryOutputStream out;
    // INFO ids not in this table have no counterpart here and are left out. The table is applied
    // whatever the map's origin, since both key schemes hold their texts under INFO ids.
    const std::map<juce::String, const char*> chunkIds { { "INAM", "NAME" }, { "IART", "AUTH" }, { "ICOP", "(c) " }, { "ICMT", "ANNO" } };
    for (const auto& info : infoIdsInOrder (m))
    {
        const auto found = chunkIds.find (info);
        if (found == chunkIds.end())
            continue;
        const auto* id = found->second;
        const auto text = textOf (m, infoPrefix + info);
        const auto length = text.getNumBytesAsUTF8();
        if (length == 0 || length > 0xfffffff0)
            continue;
        // The text is written without a NUL; its length is the chunk's size, and a pad byte
        // follows when that is odd.
        out.write (id, 4);
        out.writeIntBigEndian (static_cast<int> (static_cast<uint32> (length)));
        out.write (text.toRawUTF8(), length);
        if ((length & 1) != 0)
            out.writeByte (0);
    }
    return out.getMemoryBlock();
}

//==============================================================================
class AppendingWriter final : public juce::AudioFormatWriter
{
public:
    // The base gets no stream because the inner writer owns the output. It is set up before the
    // members, so the properties are still read from innerWriter before that is moved into inner.
    // failedFlag is held by reference and has to outlive this writer.
    AppendingWriter (std::unique_ptr<juce::AudioFormatWriter> innerWriter, const juce::File& outputFile,
                     juce::MemoryBlock chunksToAppend, bool& failedFlag)
        : juce::AudioFormatWriter (nullptr, innerWriter->getFormatName(), innerWriter->getSampleRate(),
                                   static_cast<unsigned int> (innerWriter->getNumChannels()),
                                   static_cast<unsigned int> (innerWriter->getBitsPerSample())),
          inner (std::move (innerWriter)),
          file (outputFile),
          chunks (std::move (chunksToAppend)),
          writeFailed (failedFlag)
    {
        // The base constructor takes no such argument, yet the base's own conversion goes by this
        // flag: left false, float output would be handed integer samples.
        usesFloatingPointData = inner->isFloatingPoint();
    }

    ~AppendingWriter() override
    {
        // The inner writer writes its header and closes the file; the chunks go after its data.
        inner.reset();
        // A destructor cannot return a result, so failure is reported through the caller's flag.
        // When the flag is already set, the file is left as it is and nothing is appended.
        if (! writeFailed && ! appendChunks (file, chunks))
            writeFailed = true;
    }

    bool write (const int** samplesToWrite, int numSamples) override { return inner->write (samplesToWrite, numSamples); }
    bool flush() override { return inner->flush(); }

private:
    std::unique_ptr<juce::AudioFormatWriter> inner;
    juce::File file;
    juce::MemoryBlock chunks;
    // Can change as late as the destructor, so the caller learns the final result only after
    // destroying the writer.
    bool& writeFailed;
};
} // namespace

//==============================================================================
juce::StringPairArray readSourceMetadata (const juce::File& file)
{
    // Regular files only, as for the audio: a pipe in a source's place must not block the run.
    const auto source = openRegularFileStream (file);
    if (source == nullptr)
        return {};
    auto& in = *source;

    uint8 header[12] = {};
    // A file too short for a container header has no metadata to offer; that is an empty result,
    // not an error.
    if (in.read (header, 12) != 12)
        return {};

    // The id and form are compared as characters, which works before the byte order is known; the
    // id is what settles it, RIFX being the big-endian variant.
    const auto id = juce::String (reinterpret_cast<const char*> (header), 4);
    const auto form = juce::String (reinterpret_cast<const char*> (header + 8), 4);
    const auto length = in.getTotalLength();

    if ((id == "RIFF" || id == "RIFX" || id == "RF64" || id == "BW64") && form == "WAVE")
        return toArray (readWav (in, length, id == "RIFX"));
    if (id == "FORM" && (form == "AIFF" || form == "AIFC"))
        return toArray (readAiff (in, length));
    return {};
}

juce::StringPairArray metadataForOutput (const juce::StringPairArray& source, double sourceRate, double outputRate,
                                         juce::int64 outputFrames, const juce::String& outputExtension)
{
    const auto kind = audioFileKindForExtension (outputExtension);
    const auto m = toMap (source);
    const auto origin = textOf (m, sourceKey);

    Rescale rescale;
    // A rate that is 0 or negative counts as no change, which leaves positions unscaled and keeps
    // the division below from meeting a zero. The small tolerance covers rounding in the two
    // doubles.
    rescale.rateChanges = sourceRate > 0.0 && outputRate > 0.0 && std::abs (sourceRate - outputRate) > 1e-9;
    rescale.ratio = rescale.rateChanges ? outputRate / sourceRate : 1.0;
    rescale.outputRate = outputRate;
    rescale.outputFrames = std::max<int64> (0, outputFrames);

    if (kind == AudioFileKind::wav)
    {
        Map w;
        if (origin == "WAV")
            w = m;
        else if (origin == "AIFF")
            w = aiffToWav (m, sourceRate);
        else
            return {};

        // Runs after the conversion from AIFF, so one function handles the positions of both
        // origins. aiffToWav uses the source rate for the sample period, which is then recognised
        // as matching and set exactly for the new rate. It also runs without a rate change,
        // because positions must fit the output's length.
        rescaleWav (w, rescale);
        return toArray (w);
    }

    // Metadata is carried into AIFF only from AIFF; a WAV source falls through to the empty
    // result.
    if (kind == AudioFileKind::aiff && origin == "AIFF")
    {
        auto a = boundedAiff (m);
        rescaleAiff (a, rescale);
        return toArray (a);
    }

    return {};
}

juce::StringPairArray outputMetadataFrom (const juce::File& sourceFile, double sourceRate, double outputRate,
                                          juce::int64 outputFrames, const juce::String& outputExtension)
{
    return metadataForOutput (readSourceMetadata (sourceFile), sourceRate, outputRate, outputFrames, outputExtension);
}

juce::MemoryBlock riffMetadataChunks (const juce::StringPairArray& metadata)
{
    auto w = toMap (metadata);
    const auto origin = textOf (w, sourceKey);
    // Converts a map that still has the AIFF keys. The 0.0 says the source rate is not known here,
    // which affects only the sample period.
    if (origin == "AIFF")
        w = aiffToWav (w, 0.0);
    else if (origin != "WAV")
        return {};

    juce::MemoryBlock cue, adtl;
    cueAndAdtl (w, cue, adtl);

    juce::MemoryOutputStream out;
    // The chunks may be written unconditionally, since writeChunk skips empty bodies. The two LIST
    // chunks are told apart by the type in their first four bytes.
    writeChunk (out, "bext", bextChunk (w));
    writeChunk (out, "LIST", infoList (w));
    writeChunk (out, "cue ", cue);
    writeChunk (out, "LIST", adtl);
    writeChunk (out, "smpl", smplChunk (w));
    writeChunk (out, "inst", sampledChunk (textOf (w, "inst chunk"), 7));
    writeChunk (out, "acid", sampledChunk (textOf (w, "acid chunk"), 24));
    writeChunk (out, "iXML", textChunk (textOf (w, "iXML chunk")));
    writeChunk (out, "axml", textChunk (textOf (w, "axml chunk")));
    return out.getMemoryBlock();
}

juce::StringPairArray withRewriteInCodingHistory (const juce::StringPairArray& metadata, double sampleRate,
                                                  int numChannels, int bitsPerSample)
{
    const auto key = juce::WavAudioFormat::bwavCodingHistory;
    auto history = metadata.getValue (key, {});
    // A line is added only to a history that already exists; other metadata is returned as it
    // came.
    if (metadata.getValue (sourceKey, {}) != "WAV" || history.trim().isEmpty())
        return metadata;

    // Each step of the history is a line ending in CR LF, so an unfinished last line is closed
    // before the new one is added.
    if (! history.endsWith ("\r\n"))
        history = history.trimEnd() + "\r\n";
    const auto mode = numChannels == 1 ? "mono" : numChannels == 2 ? "stereo"
                                                                   : "multichannel";
    // For 48000 Hz, two channels and 24 bits the line begins "A=PCM,F=48000,W=24,M=stereo".
    history << "A=PCM,F=" << juce::roundToInt (sampleRate) << ",W=" << bitsPerSample << ",M=" << mode
            << (bitsPerSample == 32 ? ",T=Plexa; 32-bit float" : ",T=Plexa") << "\r\n";

    auto result = metadata;
    result.set (key, history);
    return result;
}

juce::StringPairArray aiffWriterMetadata (const juce::StringPairArray& metadata)
{
    const auto m = toMap (metadata);
    if (textOf (m, sourceKey) != "AIFF")
        return {};

    // Markers and comments are written by aiffMarkerChunks: JUCE's writer ends their texts with a
    // NUL that it counts as part of them.
    auto bounded = boundedAiff (m);
    // The prefix "Cue" also covers the CueLabel and CueNote keys, and "NumCue" their counts. What
    // stays is the instrument values and texts, whose loops refer to the markers that
    // aiffMetadataChunks writes. erase returns the next entry, so the iterator remains valid.
    for (auto it = bounded.begin(); it != bounded.end();)
        it = it->first.startsWith ("Cue") || it->first.startsWith ("NumCue") ? bounded.erase (it) : std::next (it);
    return toArray (bounded);
}

juce::MemoryBlock aiffMetadataChunks (const juce::StringPairArray& metadata)
{
    const auto m = toMap (metadata);
    juce::MemoryOutputStream out;
    // Goes through boundedAiff just as aiffWriterMetadata does, so both see the same markers and
    // identifiers. The text chunks below are written for a map with WAV keys too.
    if (textOf (m, sourceKey) == "AIFF")
        out << aiffMarkerChunks (boundedAiff (m));
    out << aiffTextChunks (m);
    return out.getMemoryBlock();
}

bool appendChunks (const juce::File& audioFile, const juce::MemoryBlock& chunks)
{
    // Nothing to add counts as success, and the file is not even opened.
    if (chunks.isEmpty())
        return true;

    char header[20] = {};
    {
        // In a scope of its own, so the file is closed again before it is opened for writing.
        // Twenty bytes cover the container header and the header of the first chunk.
        juce::FileInputStream in (audioFile);
        if (! in.openedOk() || in.read (header, 20) != 20)
            return false;
    }

    const auto id = juce::String (header, 4);
    const auto form = juce::String (header + 8, 4);
    const bool rf64 = id == "RF64";
    const bool aiff = id == "FORM" && (form == "AIFF" || form == "AIFC");
    const bool riff = id == "RIFF" && form == "WAVE";
    // For RF64 the ds64 chunk must come first, because its size field is written at a fixed place
    // below: 12 bytes of container header plus 8 of chunk header put it at 20.
    if (! (aiff || riff || (rf64 && form == "WAVE" && juce::String (header + 12, 4) == "ds64")))
        return false;

    // JUCE opens an existing file with the position at its end, so the chunks land behind the
    // audio data without a seek.
    juce::FileOutputStream out (audioFile);
    if (! out.openedOk())
        return false;

    // An odd length means the last chunk lacks its pad byte; without it the new chunks would start
    // one byte before the place readers look.
    if ((out.getPosition() & 1) != 0)
        out.writeByte (0);
    out.write (chunks.getData(), chunks.getSize());

    // The container's size: RF64 keeps it in its ds64 chunk, RIFF and FORM in the header.
    const auto containerSize = out.getPosition() - 8;
    // The size leaves out the id and the size field itself: a file that ends at 1144 has a
    // container size of 1136. The position must be taken before the seeks below.
    if (rf64)
    {
        if (! out.setPosition (20))
            return false;
        out.writeInt64 (containerSize);
    }
    else
    {
        // RIFF and FORM have 32 bits for the size, so a larger file is reported as failed instead
        // of getting a wrapped number.
        if (containerSize > 0xffffffffLL || ! out.setPosition (4))
            return false;
        if (aiff)
            out.writeIntBigEndian (static_cast<int> (static_cast<uint32> (containerSize)));
        else
            out.writeInt (static_cast<int> (static_cast<uint32> (containerSize)));
    }

    // Writes may sit in the stream's buffer until now, so the status is asked for only after they
    // have been pushed out.
    out.flush();
    return out.getStatus().wasOk();
}

std::unique_ptr<juce::AudioFormatWriter> withAppendedChunks (std::unique_ptr<juce::AudioFormatWriter> writer,
                                                             const juce::File& audioFile, juce::MemoryBlock chunks,
                                                             bool& writeFailed)
{
    // A null writer is passed on for the caller to deal with, and without chunks the original
    // writer is enough; in both cases the flag is not touched here.
    if (writer == nullptr || chunks.isEmpty())
        return writer;
    return std::make_unique<AppendingWriter> (std::move (writer), audioFile, std::move (chunks), writeFailed);
}
