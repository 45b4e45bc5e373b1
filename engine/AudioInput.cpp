#include "engine/AudioInput.h"

#include "engine/EngineBasics.h"
#include "engine/PlatformFiles.h"
#include "engine/RifxReader.h"
#include "engine/StrictFlacReader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <limits>
#include <new>
#include <vector>


namespace
{
constexpr int maxPieceFrames = 4096;
constexpr juce::int64 maxReadAheadBytes = 1 << 20;

// JUCE's WAV and AIFF readers decode through a 5760-byte scratch buffer; a frame wider than that
// makes their read loop spin forever, so such files are refused before any read.
constexpr int maxPcmChannels = 1024;


[[nodiscard]] bool readExactly (juce::InputStream& in, void* dest, int numBytes)
{
    return in.read (dest, numBytes) == numBytes;
}

[[nodiscard]] bool readUInt32 (juce::InputStream& in, bool bigEndian, juce::uint32& value)
{
    juce::uint8 b[4];

    if (! readExactly (in, b, 4))
        return false;

    value = bigEndian ? juce::ByteOrder::bigEndianInt (b) : juce::ByteOrder::littleEndianInt (b);
    return true;
}

[[nodiscard]] bool readUInt16 (juce::InputStream& in, bool bigEndian, juce::uint16& value)
{
    juce::uint8 b[2];

    if (! readExactly (in, b, 2))
        return false;

    value = bigEndian ? juce::ByteOrder::bigEndianShort (b) : juce::ByteOrder::littleEndianShort (b);
    return true;
}

[[nodiscard]] bool readInt64LE (juce::InputStream& in, juce::int64& value)
{
    juce::uint8 b[8];

    if (! readExactly (in, b, 8))
        return false;

    value = static_cast<juce::int64> (juce::ByteOrder::littleEndianInt64 (b));
    return true;
}

[[nodiscard]] bool idIs (const char* id, const char* name)
{
    return std::memcmp (id, name, 4) == 0;
}

/** What the container walk found: the byte count of the sample data it accepted ("data" for WAV,
    the sound bytes of "SSND" for AIFF), or -1 when unknown. */
struct ContainerFacts
{
    juce::int64 soundBytes = -1;
    bool aiff = false;
    /** Where the last chunk that lies wholly inside the file ends (at least the end of the sample
        data): a chunk after the sample data that claims more bytes than the file holds is not
        shown to the readers, which would otherwise size a buffer by its claim. -1: the whole file. */
    juce::int64 readableLength = -1;
    /** Offsets of metadata chunks whose entries would swamp JUCE's readers (they turn every entry
        into a few metadata keys and merge the keys one by one, so the cost grows with the square of
        the entries): the readers see these chunks under the id "JUNK" and skip them. */
    std::vector<juce::int64> hiddenChunks;

    /** WAV only: a "fmt " chunk lies after the "data" chunk (allowed, if rare); where it ends. */
    juce::int64 formatAfterDataEnd = -1;
    /** WAV only: where the RIFF size field (for RF64 and BW64: the one in ds64) lies and what it says. */
    juce::int64 riffSizeOffset = -1;
    juce::int64 declaredRiffSize = -1;
    /** WAV only: the end of the "data" chunk. */
    juce::int64 dataEnd = -1;
    /** RIFF and RIFX only: where a "data" chunk's placeholder size (0 or 0xffffffff) lies, read
        as the rest of the file. -1: none. */
    juce::int64 placeholderDataSizeOffset = -1;
    /** RIFX: the WAV's sizes are big-endian. */
    bool rifx = false;
    /** RF64 only: where an empty "data" chunk's 32-bit size (0xffffffff, the size is in ds64)
        lies; JUCE's reader takes that size as the chunk's when ds64 says 0. -1: none. */
    juce::int64 emptyRf64DataSizeOffset = -1;
};

/** More entries than this in one marker, comment or cue chunk are not read as metadata. */
constexpr juce::int64 maxMetadataEntries = 1024;

/** Whether the chunk at pos (id already read, size known) holds more metadata entries than the
    readers should be given: AIFF "MARK" and "COMT" (JUCE reads as many as the count says, inside
    the chunk or not), WAV "cue " (as many as fit in the chunk) and WAV "LIST" of type "adtl" (one
    label per 12 bytes or more). Leaves the stream anywhere. */
[[nodiscard]] bool swampsTheReader (juce::InputStream& in, const char* id, juce::int64 pos, juce::int64 size, bool aiff, bool bigEndian)
{
    const auto at = [&] (juce::int64 offset) { return in.setPosition (pos + 8 + offset); };

    if (aiff && (idIs (id, "MARK") || idIs (id, "COMT")))
    {
        juce::uint16 count = 0;
        return size >= 2 && at (0) && readUInt16 (in, true, count) && count > maxMetadataEntries;
    }

    if (! aiff && idIs (id, "cue "))
    {
        juce::uint32 count = 0;
        return size >= 4 && at (0) && readUInt32 (in, bigEndian, count)
               && std::min (static_cast<juce::int64> (count), (size - 4) / 24) > maxMetadataEntries;
    }

    if (! aiff && idIs (id, "LIST") && size / 12 > maxMetadataEntries)
    {
        char type[4];
        return size >= 4 && at (0) && readExactly (in, type, 4) && idIs (type, "adtl");
    }

    return false;
}

/** The end of the run of complete chunks that starts at pos, but never less than minimum. */
[[nodiscard]] juce::int64 endOfCompleteChunks (juce::InputStream& in, juce::int64 pos, juce::int64 total, bool bigEndian,
                                               juce::int64 minimum, bool aiff, std::vector<juce::int64>& hiddenChunks,
                                               juce::int64* formatChunkEnd = nullptr)
{
    auto end = std::min (pos, total);

    while (pos + 8 <= total && ! stopRequested())
    {
        char id[4];
        juce::uint32 size = 0;

        if (! in.setPosition (pos) || ! readExactly (in, id, 4) || ! readUInt32 (in, bigEndian, size)
            || size == 0xffffffffu || static_cast<juce::int64> (size) > total - (pos + 8))
            break;

        if (swampsTheReader (in, id, pos, static_cast<juce::int64> (size), aiff, bigEndian))
            hiddenChunks.push_back (pos);

        if (formatChunkEnd != nullptr && *formatChunkEnd < 0 && idIs (id, "fmt "))
            *formatChunkEnd = pos + 8 + static_cast<juce::int64> (size);

        pos += 8 + static_cast<juce::int64> (size);
        end = pos;
        pos += static_cast<juce::int64> (size & 1);
    }

    return std::max (end, minimum);
}

/** What the first twelve bytes say the file is. */
struct ContainerForm
{
    bool wave = false;
    bool aiff = false; // AIFF or AIFC
    bool aifc = false;
    bool rf64 = false;      // RF64 or BW64
    bool bigEndian = false; // AIFF, AIFC and RIFX
};

/** Reads the container's header; false when it is none of the forms walked here, or too short to
    hold a chunk. */
[[nodiscard]] bool readContainerForm (juce::InputStream& in, juce::int64 total, ContainerForm& form)
{
    if (total < 12 || ! in.setPosition (0))
        return false;

    char header[12];

    if (! readExactly (in, header, 12))
        return false;

    form.wave = idIs (header + 8, "WAVE");
    form.aiff = idIs (header, "FORM") && (idIs (header + 8, "AIFF") || idIs (header + 8, "AIFC"));
    form.aifc = form.aiff && idIs (header + 8, "AIFC");
    form.rf64 = form.wave && (idIs (header, "RF64") || idIs (header, "BW64"));
    form.bigEndian = form.aiff || idIs (header, "RIFX");

    if (! (form.aiff || (form.wave && (idIs (header, "RIFF") || idIs (header, "RIFX") || form.rf64))))
        return false;

    return total > 19;
}

/** The walk over the chunks of a WAV or AIFF container, one member per chunk kind it reads. */
class ContainerWalk
{
public:
    ContainerWalk (juce::InputStream& stream, juce::int64 totalLength, const ContainerForm& containerForm, ContainerFacts& result)
        : in (stream), total (totalLength), form (containerForm), facts (result) {}

    [[nodiscard]] bool run()
    {
        facts.aiff = form.aiff;
        facts.rifx = form.wave && form.bigEndian;

        for (juce::int64 pos = 12;;)
        {
            if (stopRequested() || ! in.setPosition (pos))
                return false;

            char id[4];
            juce::int64 size = 0;

            if (! readChunkHeader (id, size))
                return false;

            if (isPlaceholderDataSize (id, pos, size))
            {
                // The size a recorder writes before it knows it (0, or the most 32 bits hold) and
                // never replaces when it dies: the audio runs to the end of the file.
                facts.placeholderDataSizeOffset = pos + 4;
                size = total - (pos + 8);
            }

            if (size < 0 || size > total - (pos + 8) || ! in.setPosition (pos + 8))
                return false;

            if (swampsTheReader (in, id, pos, size, form.aiff, form.bigEndian))
                facts.hiddenChunks.push_back (pos);

            if (! in.setPosition (pos + 8))
                return false;

            const auto step = readChunk (id, pos, size);

            if (step != Step::next)
                return step == Step::accept;

            if (pos + 8 + size == total)
                return false;

            pos += 8 + size + (size & 1);

            if (pos > total - 8)
                return false;
        }
    }

private:
    enum class Step
    {
        next,
        accept,
        reject
    };

    /** A RIFF or RIFX "data" chunk whose size says 0 or 0xffffffff while bytes follow it that are no
        chunk (an id of four printable characters whose size fits in the file) to the end of the
        file, at most 0xfffffffe of them. */
    [[nodiscard]] bool isPlaceholderDataSize (const char* id, juce::int64 pos, juce::int64 size)
    {
        const auto rest = total - (pos + 8);
        if (! form.wave || form.rf64 || ! idIs (id, "data") || (size != 0 && size != 0xffffffff) || rest < 0
            || rest > 0xfffffffe)
            return false;
        if (size == 0xffffffff)
            return true;
        if (rest < 1)
            return false; // an empty data chunk at the end of the file, as it says

        char next[8];
        if (rest < 8 || ! in.setPosition (pos + 8) || ! readExactly (in, next, 8))
            return true;
        const auto printable = std::all_of (next, next + 4, [] (char c) { return c >= 0x20 && c < 0x7f; });
        const auto nextSize = static_cast<juce::int64> (form.bigEndian ? juce::ByteOrder::bigEndianInt (next + 4)
                                                                       : juce::ByteOrder::littleEndianInt (next + 4));
        return ! (printable && nextSize <= rest - 8);
    }

    /** The id and the size of the chunk at the stream's position; an RF64 size of 0xffffffff is
        taken from the ds64 chunk. */
    [[nodiscard]] bool readChunkHeader (char* id, juce::int64& size)
    {
        juce::uint32 size32 = 0;

        if (! readExactly (in, id, 4) || ! readUInt32 (in, form.bigEndian, size32))
            return false;

        size = static_cast<juce::int64> (size32);

        if (! form.rf64 || size32 != 0xffffffffu)
            return true;

        if (idIs (id, "data"))
        {
            size = ds64DataSize;
            return true;
        }

        return ds64TableSize (id, size);
    }

    /** The size the ds64 table gives the chunk id; -1 when the table is empty. */
    [[nodiscard]] bool ds64TableSize (const char* id, juce::int64& size)
    {
        if (! in.setPosition (ds64TablePosition))
            return false;

        size = -1;

        for (juce::uint32 i = 0; i < ds64TableCount; ++i)
        {
            char entryId[4];
            juce::int64 entrySize = 0;

            if (! readExactly (in, entryId, 4) || ! readInt64LE (in, entrySize))
                return false;

            if (idIs (entryId, id))
            {
                size = entrySize;
                return true;
            }
        }

        return ds64TableCount == 0;
    }

    /** Reads what the walk needs from the chunk whose body starts at the stream's position. */
    [[nodiscard]] Step readChunk (const char* id, juce::int64 pos, juce::int64 size)
    {
        if (form.rf64 && idIs (id, "ds64") && ! readDs64 (size))
            return Step::reject;

        if (form.wave && idIs (id, "fmt "))
            formatSeen = true;

        if (form.wave && idIs (id, "data"))
        {
            facts.soundBytes = size;
            facts.dataEnd = pos + 8 + size;
            if (form.rf64 && size == 0)
                facts.emptyRf64DataSizeOffset = pos + 4;
            facts.readableLength = endOfCompleteChunks (in, pos + 8 + size + (size & 1), total, form.bigEndian, pos + 8 + size,
                                                        false, facts.hiddenChunks, formatSeen ? nullptr : &facts.formatAfterDataEnd);
            return Step::accept;
        }

        if (form.aiff && idIs (id, "COMM") && ! readComm (pos, size))
            return Step::reject;

        if (form.aiff && idIs (id, "SSND") && ! readSsnd (size))
            return Step::reject;

        if (form.aiff && expectedSoundBytes >= 0 && soundBytes >= 0)
        {
            facts.soundBytes = soundBytes;
            facts.readableLength = endOfCompleteChunks (in, pos + 8 + size + (size & 1), total, true, pos + 8 + size,
                                                        true, facts.hiddenChunks);
            return soundBytes >= expectedSoundBytes ? Step::accept : Step::reject;
        }

        return Step::next;
    }

    [[nodiscard]] bool readDs64 (juce::int64 size)
    {
        if (size < 28)
            return false;

        juce::int64 riffSize = 0, dataSize = 0, sampleCount = 0;
        juce::uint32 tableCount = 0;
        facts.riffSizeOffset = in.getPosition();

        if (! readInt64LE (in, riffSize) || ! readInt64LE (in, dataSize) || ! readInt64LE (in, sampleCount)
            || ! readUInt32 (in, false, tableCount))
            return false;

        facts.declaredRiffSize = riffSize;
        ds64DataSize = dataSize;
        ds64TableCount = tableCount;
        ds64TablePosition = in.getPosition();

        return (size - 28) / 12 >= static_cast<juce::int64> (ds64TableCount) && ds64DataSize >= 0;
    }

    /** The sound bytes the COMM chunk promises: 0 for compressed AIFC, whose size is unknown. */
    [[nodiscard]] bool readComm (juce::int64 pos, juce::int64 size)
    {
        if (size < 18)
            return false;

        juce::uint16 channels = 0, bits = 0;
        juce::uint32 frames = 0;

        if (! readUInt16 (in, true, channels) || ! readUInt32 (in, true, frames) || ! readUInt16 (in, true, bits))
            return false;

        if (channels == 0 || bits == 0)
            return false;

        expectedSoundBytes = static_cast<juce::int64> (frames) * static_cast<juce::int64> ((bits + 7) / 8)
                             * static_cast<juce::int64> (channels);

        if (! form.aifc)
            return true;

        if (size < 22 || ! in.setPosition (pos + 26))
            return false;

        char compression[4];

        if (! readExactly (in, compression, 4))
            return false;

        const bool plain = idIs (compression, "NONE") || idIs (compression, "twos") || idIs (compression, "sowt")
                           || idIs (compression, "fl32") || idIs (compression, "FL32");

        if (! plain)
            expectedSoundBytes = 0;

        return true;
    }

    [[nodiscard]] bool readSsnd (juce::int64 size)
    {
        if (size < 8)
            return false;

        juce::uint32 offset = 0;

        if (! readUInt32 (in, true, offset) || size - 8 < static_cast<juce::int64> (offset))
            return false;

        soundBytes = size - static_cast<juce::int64> (offset) - 8;
        return true;
    }

    juce::InputStream& in;
    const juce::int64 total;
    const ContainerForm form;
    ContainerFacts& facts;

    juce::int64 ds64DataSize = -1;
    juce::int64 ds64TablePosition = 0;
    juce::uint32 ds64TableCount = 0;
    juce::int64 expectedSoundBytes = -1;
    juce::int64 soundBytes = -1;
    bool formatSeen = false;
};

[[nodiscard]] bool walkPcmContainer (juce::InputStream& in, ContainerFacts& facts)
{
    const auto total = in.getTotalLength();
    ContainerForm form;

    if (! readContainerForm (in, total, form))
        return false;

    if (form.wave && ! form.rf64)
    {
        juce::uint32 riffSize = 0;
        if (! in.setPosition (4) || ! readUInt32 (in, form.bigEndian, riffSize))
            return false;
        facts.riffSizeOffset = 4;
        facts.declaredRiffSize = static_cast<juce::int64> (riffSize);
    }

    return ContainerWalk (in, total, form, facts).run();
}

/** The RIFF size a WAV reader should be shown so that it reads every chunk it needs, or -1 when the
    file's own will do. A size field that stops short of the sample data (a recorder that died
    before it wrote the final sizes leaves such headers) is read as the chunks' own sizes say. */
[[nodiscard]] juce::int64 repairedRiffSize (const ContainerFacts& facts)
{
    if (facts.aiff || facts.riffSizeOffset < 0 || facts.dataEnd < 0)
        return -1;

    const auto needed = std::max (facts.dataEnd, facts.formatAfterDataEnd);
    const auto end = std::max (facts.readableLength, needed);

    // The size counts from the end of the size field of a RIFF header (offset 8).
    // (Compared as needed - 8: a 64-bit ds64 size can sit at the top of its range.)
    return facts.declaredRiffSize < 0 || facts.declaredRiffSize < needed - 8 ? end - 8 : -1;
}


/** Shows the reader other four-byte ids at given offsets of the file, and the file's bytes
    everywhere else: a BW64 file as the RF64 file it is in every other respect (JUCE's WAV reader
    knows only the latter), and chunks that would swamp the reader as "JUNK", which it skips. */
class IdRewritingStream final : public juce::InputStream
{
public:
    struct Rewrite
    {
        juce::int64 offset;
        const char* id; // four characters, or bytes.size() when null
        std::array<char, 8> bytes {};
        int length = 4;
    };

    IdRewritingStream (std::unique_ptr<juce::InputStream> source, std::vector<Rewrite> idRewrites)
        : inner (std::move (source)), rewrites (std::move (idRewrites)) {}

    juce::int64 getTotalLength() override { return inner->getTotalLength(); }
    bool isExhausted() override { return inner->isExhausted(); }
    juce::int64 getPosition() override { return inner->getPosition(); }
    bool setPosition (juce::int64 newPosition) override { return inner->setPosition (newPosition); }

    int read (void* destBuffer, int maxBytesToRead) override
    {
        const auto start = inner->getPosition();
        const auto got = inner->read (destBuffer, maxBytesToRead);
        auto* dest = static_cast<char*> (destBuffer);

        for (const auto& rewrite : rewrites)
            for (auto i = std::max (rewrite.offset, start); i < rewrite.offset + rewrite.length && i - start < got; ++i)
                dest[i - start] = rewrite.id != nullptr ? rewrite.id[i - rewrite.offset] : rewrite.bytes[static_cast<size_t> (i - rewrite.offset)];

        return got;
    }

private:
    std::unique_ptr<juce::InputStream> inner;
    std::vector<Rewrite> rewrites;
};

[[nodiscard]] bool startsWithBw64 (juce::InputStream& in)
{
    char id[4];
    return in.setPosition (0) && readExactly (in, id, 4) && idIs (id, "BW64") && in.setPosition (0);
}

/** Checks of what JUCE's WAV and AIFF readers made of the header that they do not do themselves:
    a depth they cannot decode delivers garbage, a frame too wide for their scratch buffer hangs,
    and the length they report must lie inside the sample data the container walk accepted. */
[[nodiscard]] bool pcmReaderIsSound (const juce::AudioFormatReader& reader, const ContainerFacts& facts)
{
    const auto bits = static_cast<int> (reader.bitsPerSample);
    const auto channels = static_cast<int> (reader.numChannels);

    if (reader.usesFloatingPointData ? bits != 32 : (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return false;

    if (channels < 1 || channels > maxPcmChannels)
        return false;

    // A rate beyond any real recording is a damaged header; it would also size every buffer that
    // is measured in seconds of audio.
    if (! std::isfinite (reader.sampleRate) || reader.sampleRate <= 0.0 || reader.sampleRate > maxInputSampleRate
        || reader.lengthInSamples < 0)
        return false;

    if (facts.soundBytes >= 0)
    {
        const auto bytesPerFrame = static_cast<juce::int64> (channels) * (bits / 8);

        if (reader.lengthInSamples > facts.soundBytes / bytesPerFrame)
            return false;
    }

    return true;
}

/** The kind the file's extension names, taken exactly as written: an extension with spaces
    around it names none. */
[[nodiscard]] AudioFileKind kindAsWritten (const juce::File& file)
{
    const auto ext = file.getFileExtension();
    return ext == ext.trim() ? audioFileKindForExtension (ext) : AudioFileKind::other;
}

[[nodiscard]] std::unique_ptr<juce::AudioFormatReader> openFlac (const juce::File& file)
{
    auto stream = openRegularFileStream (file);

    if (stream == nullptr)
        return nullptr;

    auto reader = std::make_unique<StrictFlacReader> (stream.release());

    if (! reader->isOk() || reader->hasFailed())
        return nullptr;

    return reader;
}

/** A file of none of the kinds checked here, opened by the first registered format that takes it. */
[[nodiscard]] std::unique_ptr<juce::AudioFormatReader> openOtherFormat (juce::AudioFormatManager& manager, const juce::File& file)
{
    for (int i = 0; i < manager.getNumKnownFormats(); ++i)
    {
        auto* format = manager.getKnownFormat (i);

        if (format == nullptr || ! format->canHandleFile (file))
            continue;

        auto stream = openRegularFileStream (file);

        if (stream == nullptr)
            continue;

        if (auto* reader = format->createReaderFor (stream.release(), true))
            return std::unique_ptr<juce::AudioFormatReader> (reader);
    }

    return nullptr;
}

/** The stream the WAV and AIFF readers (JUCE's and RifxReader) are given: BW64 shown as RF64,
    swamping chunks hidden, repaired sizes in the file's byte order, and the file cut after its last
    complete chunk; at position 0. Null when it cannot be put there. */
[[nodiscard]] std::unique_ptr<juce::InputStream> streamForJuceReader (std::unique_ptr<juce::InputStream> source,
                                                                      const ContainerFacts& facts)
{
    std::vector<IdRewritingStream::Rewrite> rewrites;

    if (startsWithBw64 (*source))
        rewrites.push_back ({ 0, "RF64" });

    for (const auto offset : facts.hiddenChunks)
        rewrites.push_back ({ offset, "JUNK" });

    if (facts.emptyRf64DataSizeOffset >= 0)
        rewrites.push_back ({ facts.emptyRf64DataSizeOffset, nullptr }); // four zero bytes

    if (facts.placeholderDataSizeOffset >= 0)
    {
        IdRewritingStream::Rewrite size { facts.placeholderDataSizeOffset, nullptr };
        const auto value = static_cast<juce::uint32> (facts.soundBytes);
        for (int b = 0; b < 4; ++b)
            size.bytes[static_cast<size_t> (facts.rifx ? 3 - b : b)] = static_cast<char> ((value >> (8 * b)) & 0xff);
        rewrites.push_back (size);
    }

    if (const auto riffSize = repairedRiffSize (facts); riffSize >= 0)
    {
        IdRewritingStream::Rewrite size { facts.riffSizeOffset, nullptr };
        const auto value = static_cast<juce::uint64> (riffSize);
        size.length = facts.riffSizeOffset == 4 ? 4 : 8; // RIFF: 32 bits; ds64: 64 bits
        for (int b = 0; b < size.length; ++b)
            size.bytes[static_cast<size_t> (facts.rifx ? size.length - 1 - b : b)] = static_cast<char> ((value >> (8 * b)) & 0xff);
        rewrites.push_back (size);
    }

    if (! rewrites.empty())
        source = std::make_unique<IdRewritingStream> (std::move (source), std::move (rewrites));

    if (facts.readableLength >= 0 && facts.readableLength < source->getTotalLength())
        source = std::make_unique<juce::SubregionStream> (source.release(), 0, facts.readableLength, true);

    if (! source->setPosition (0))
        return nullptr;

    return source;
}

/** The first reader one of the manager's formats makes of the stream, in registration order, as
    AudioFormatManager::createReaderFor does, but safe when memory runs out: a JUCE reader whose
    constructor throws has already deleted the stream it was given (its base class owns it), so
    the manager's own call would delete it a second time. Null (stream deleted) when none reads it. */
[[nodiscard]] juce::AudioFormatReader* createJuceReader (juce::AudioFormatManager& manager,
                                                         std::unique_ptr<CheckedPcmInputStream> source)
{
    bool deleted = false;
    auto stream = std::move (source); // destroyed before the flag it sets
    stream->destroyed = &deleted;
    const auto start = stream->getPosition();

    for (int i = 0; i < manager.getNumKnownFormats(); ++i)
    {
        auto* format = manager.getKnownFormat (i);
        juce::AudioFormatReader* reader = nullptr;

        try
        {
            reader = format->createReaderFor (stream.get(), false);
        }
        catch (...)
        {
            if (deleted)
                (void) stream.release();
            throw;
        }

        if (reader != nullptr)
        {
            stream.release()->destroyed = nullptr;
            return reader;
        }

        if (! stream->setPosition (start))
            return nullptr;
    }

    return nullptr;
}

[[nodiscard]] std::unique_ptr<juce::AudioFormatReader> openPcm (juce::AudioFormatManager& manager, const juce::File& file)
{
    auto stream = openRegularFileStream (file);

    if (stream == nullptr)
        return nullptr;

    ContainerFacts facts;

    if (! walkPcmContainer (*stream, facts) || ! stream->setPosition (0))
        return nullptr;

    // JUCE's WAV reader cannot read RIFX (big-endian WAV). RifxReader does, behind the same
    // checked stream and reader wrappers and the same checks of what the reader made of the header.
    const bool rifx = RifxReader::isRifxStream (*stream);
    auto source = streamForJuceReader (std::move (stream), facts);

    if (source == nullptr)
        return nullptr;

    const auto headerRepaired = repairedRiffSize (facts) >= 0 || facts.placeholderDataSizeOffset >= 0;

    if (rifx)
    {
        auto reader = openRifxReader (std::move (source));

        if (reader == nullptr || ! pcmReaderIsSound (*reader, facts))
            return nullptr;

        if (auto* checkedReader = dynamic_cast<CheckedPcmReader*> (reader.get()))
            checkedReader->headerRepaired = headerRepaired;
        return reader;
    }

    auto checked = std::make_unique<CheckedPcmInputStream> (std::move (source));
    auto* checkedStream = checked.get();
    std::unique_ptr<juce::AudioFormatReader> inner (createJuceReader (manager, std::move (checked)));

    if (inner == nullptr)
        return nullptr;

    // JUCE's reader counts the frames when it meets "data", so with "fmt " after it (an order the
    // format allows) it counts none; the count is the data chunk's whole frames.
    if (facts.formatAfterDataEnd >= 0 && inner->lengthInSamples == 0 && facts.soundBytes > 0)
        if (const auto bytesPerFrame = static_cast<juce::int64> (inner->numChannels) * (inner->bitsPerSample / 8); bytesPerFrame > 0)
            inner->lengthInSamples = facts.soundBytes / bytesPerFrame;

    if (! pcmReaderIsSound (*inner, facts))
        return nullptr;

    auto reader = std::make_unique<CheckedPcmReader> (std::move (inner), checkedStream);
    reader->headerRepaired = headerRepaired;
    return reader;
}

[[nodiscard]] std::unique_ptr<juce::AudioFormatReader> openChecked (juce::AudioFormatManager& manager, const juce::File& file)
{
    switch (kindAsWritten (file))
    {
        case AudioFileKind::flac: return openFlac (file);
        case AudioFileKind::wav:
        case AudioFileKind::aiff: return openPcm (manager, file);
        case AudioFileKind::other: break;
    }

    return openOtherFormat (manager, file);
}

/** Reads every frame once, in pieces, into a small buffer; false on any failed read or a stop. */
[[nodiscard]] bool readsToTheEnd (juce::AudioFormatReader& reader)
{
    const auto total = reader.lengthInSamples;
    juce::AudioBuffer<float> piece (static_cast<int> (juce::jlimit (1u, static_cast<unsigned int> (maxPcmChannels), reader.numChannels)),
                                    static_cast<int> (std::min<juce::int64> (maxPieceFrames, std::max<juce::int64> (total, 1))));

    for (juce::int64 start = 0; start < total; start += maxPieceFrames)
        if (! readBlockChecked (reader, piece, static_cast<int> (std::min<juce::int64> (maxPieceFrames, total - start)), start))
            return false;

    return ! stopRequested();
}
} // namespace

//==============================================================================
std::unique_ptr<juce::InputStream> openRegularFileStream (const juce::File& file)
{
    return openRegularFileForReading (file);
}
AudioProbeResult probeReader (const juce::AudioFormatReader& reader)
{
    AudioProbeResult result;
    result.formatName = reader.getFormatName();
    result.sampleRate = reader.sampleRate;

    if (std::isfinite (reader.sampleRate) && std::abs (reader.sampleRate) < 2147483647.0)
        result.sampleRateHz = static_cast<int> (std::round (reader.sampleRate)); // std::round takes halves away from zero

    result.bitsPerSample = static_cast<int> (reader.bitsPerSample);
    result.numChannels = static_cast<int> (reader.numChannels);
    result.lengthInSamples = reader.lengthInSamples;
    result.usesFloatingPointData = reader.usesFloatingPointData;
    result.durationSeconds = result.sampleRateHz >= 1 ? static_cast<double> (result.lengthInSamples) / static_cast<double> (result.sampleRateHz) : 0.0;
    if (const auto* pcm = dynamic_cast<const CheckedPcmReader*> (&reader))
        result.headerRepaired = pcm->headerRepaired;
    return result;
}

//==============================================================================
CheckedPcmInputStream::CheckedPcmInputStream (std::unique_ptr<juce::InputStream> innerStream)
    : inner (std::move (innerStream))
{
    jassert (inner != nullptr);
}

CheckedPcmInputStream::~CheckedPcmInputStream()
{
    if (destroyed != nullptr)
        *destroyed = true;
}

juce::int64 CheckedPcmInputStream::getTotalLength()
{
    return inner->getTotalLength();
}

bool CheckedPcmInputStream::isExhausted()
{
    return bufferedBytes() == 0 && inner->isExhausted();
}

int CheckedPcmInputStream::read (void* destBuffer, int maxBytesToRead)
{
    int expected = maxBytesToRead;

    if (! strictByteCount)
    {
        const auto left = inner->getTotalLength() - getPosition();
        expected = static_cast<int> (std::max (static_cast<juce::int64> (0), std::min (static_cast<juce::int64> (maxBytesToRead), left)));
    }

    const auto got = readThrough (static_cast<char*> (destBuffer), maxBytesToRead);

    if (armed && got != expected)
        failed = true;

    return got;
}

int CheckedPcmInputStream::readThrough (char* dest, int numBytes)
{
    if (numBytes <= 0)
        return inner->read (dest, numBytes);

    const int done = std::min (numBytes, bufferedBytes());
    if (done > 0) // an empty buffer has no data pointer to copy from
        std::memcpy (dest, buffer.data() + bufferPos, static_cast<size_t> (done));
    bufferPos += done;

    if (done == numBytes)
        return done;

    const auto wanted = numBytes - done;
    const auto ahead = armed ? static_cast<int> (std::min<juce::int64> (readAhead, maxReadAheadBytes)) : 0;

    if (ahead > wanted)
    {
        if (buffer.size() < static_cast<size_t> (ahead))
            buffer.resize (static_cast<size_t> (ahead));

        const auto got = inner->read (buffer.data(), ahead);
        if (got < 0)
            return done > 0 ? done : got;

        readAhead -= got;
        bufferEnd = got;
        bufferPos = std::min (wanted, got);
        std::memcpy (dest + done, buffer.data(), static_cast<size_t> (bufferPos));
        return done + bufferPos;
    }

    const auto got = inner->read (dest + done, wanted);
    if (got < 0)
        return done > 0 ? done : got;

    readAhead -= got;
    return done + got;
}

bool CheckedPcmInputStream::dropReadAhead()
{
    readAhead = 0;
    const auto unused = bufferedBytes();
    bufferPos = bufferEnd = 0;
    return unused == 0 || inner->setPosition (inner->getPosition() - unused);
}

juce::int64 CheckedPcmInputStream::getPosition()
{
    return inner->getPosition() - bufferedBytes();
}

bool CheckedPcmInputStream::setPosition (juce::int64 newPosition)
{
    if (armed && firstArmedSeek < 0)
        firstArmedSeek = newPosition;

    // Within what was read ahead only the place in the buffer moves.
    const auto innerPosition = inner->getPosition();
    if (bufferEnd > 0 && newPosition >= innerPosition - bufferEnd && newPosition <= innerPosition)
    {
        bufferPos = bufferEnd - static_cast<int> (innerPosition - newPosition);
        return true;
    }

    bufferPos = bufferEnd = 0;
    const bool moved = inner->setPosition (newPosition);

    if (armed && ! moved)
        failed = true;

    return moved;
}

//==============================================================================
CheckedPcmReader::CheckedPcmReader (std::unique_ptr<juce::AudioFormatReader> innerReader, CheckedPcmInputStream* stream)
    : juce::AudioFormatReader (nullptr, innerReader->getFormatName()),
      inner (std::move (innerReader)),
      checkedStream (stream)
{
    sampleRate = inner->sampleRate;
    bitsPerSample = inner->bitsPerSample;
    lengthInSamples = inner->lengthInSamples;
    numChannels = inner->numChannels;
    usesFloatingPointData = inner->usesFloatingPointData;
    metadataValues = inner->metadataValues;

    if (checkedStream != nullptr)
    {
        const auto& name = inner->getFormatName();
        checkedStream->strictByteCount = (name == "WAV file" || name == "AIFF file");
#if JUCE_LITTLE_ENDIAN
        // Only JUCE's little-endian reader: the big-endian one goes by the same format name.
        decodesPacked = name == "WAV file" && dynamic_cast<const RifxReader*> (inner.get()) == nullptr && ! usesFloatingPointData
                        && (bitsPerSample == 16 || bitsPerSample == 24) && numChannels >= 1;
#endif
    }
}

CheckedPcmReader::~CheckedPcmReader() = default;

bool CheckedPcmReader::readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                    juce::int64 startSampleInFile, int numSamples)
{
    if (checkedStream == nullptr || checkedStream->failed || stopRequested())
        return false;

    // The call reads the frames from startSampleInFile up to the end of the data at most.
    const auto frames = std::max<juce::int64> (0, std::min<juce::int64> (numSamples, lengthInSamples - startSampleInFile));
    checkedStream->setReadAhead (frames * static_cast<juce::int64> (numChannels) * static_cast<juce::int64> (bitsPerSample / 8));
    checkedStream->armed = true;
    auto innerOk = false;
    if (decodesPacked && dataStart >= 0)
        innerOk = readPackedIntegers (destChannels, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples);
    else
    {
        checkedStream->firstArmedSeek = -1;
        innerOk = inner->readSamples (destChannels, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples);
        // JUCE's reader seeks to its data start plus the first frame's place, once per call.
        if (decodesPacked && innerOk && frames > 0 && checkedStream->firstArmedSeek >= 0)
            dataStart = checkedStream->firstArmedSeek - startSampleInFile * static_cast<juce::int64> (numChannels * (bitsPerSample / 8));
    }
    checkedStream->armed = false;
    if (! checkedStream->dropReadAhead())
        checkedStream->failed = true;

    if (innerOk && usesFloatingPointData && ! samplesAreFinite (destChannels, numDestChannels, startOffsetInDestBuffer, numSamples))
    {
        nonFinite = true;
        checkedStream->failed = true;
    }

    return innerOk && ! checkedStream->failed && ! stopRequested();
}

bool CheckedPcmReader::readPackedIntegers (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                           juce::int64 startSampleInFile, int numSamples)
{
    // The steps of JUCE's WAV reader: clear what lies beyond the data, seek, read in pieces (a short
    // piece padded with zeros; the checked stream has marked it failed), and take every
    // destination channel from its source channel or clear it. Each sample is the little-endian
    // value shifted to the top of 32 bits, as JUCE's integer conversion gives it.
    clearSamplesBeyondAvailableLength (destChannels, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples,
                                       lengthInSamples);
    if (numSamples <= 0)
        return true;

    const auto bytesPerSample = static_cast<int> (bitsPerSample / 8);
    const auto bytesPerFrame = static_cast<int> (numChannels) * bytesPerSample;
    const auto piece = std::max (1, std::min (maxPieceFrames, (1 << 20) / bytesPerFrame));
    packed.resize (static_cast<size_t> (piece * bytesPerFrame + 4)); // a 4-byte load at the last sample stays inside

    (void) checkedStream->setPosition (dataStart + startSampleInFile * bytesPerFrame);

    while (numSamples > 0)
    {
        const auto frames = std::min (piece, numSamples);
        const auto bytes = frames * bytesPerFrame;
        const auto got = std::max (0, checkedStream->read (packed.data(), bytes));
        if (got < bytes)
            std::fill (packed.begin() + got, packed.begin() + bytes, 0);

        for (int c = 0; c < numDestChannels; ++c)
        {
            int* dest = destChannels[c];
            if (dest == nullptr)
                continue;
            dest += startOffsetInDestBuffer;

            if (c >= static_cast<int> (numChannels))
            {
                std::fill (dest, dest + frames, 0);
                continue;
            }

            const char* src = packed.data() + c * bytesPerSample;
            const auto shift = 32 - 8 * bytesPerSample;
            for (int i = 0; i < frames; ++i, src += bytesPerFrame)
            {
                juce::uint32 word = 0;
                std::memcpy (&word, src, sizeof (word));
                dest[i] = static_cast<int> (word << shift);
            }
        }

        startOffsetInDestBuffer += frames;
        numSamples -= frames;
    }

    return true;
}

bool CheckedPcmReader::samplesAreFinite (const int* const* channels, int numChannelsToCheck, int offset, int numSamples)
{
    // Float samples travel in the int buffers; all exponent bits set is an infinity or a NaN.
    for (int c = 0; c < numChannelsToCheck; ++c)
    {
        if (channels[c] == nullptr)
            continue;

        const auto* bits = reinterpret_cast<const juce::uint32*> (channels[c] + offset);
        juce::uint32 anyNonFinite = 0;

        for (int i = 0; i < numSamples; ++i)
            anyNonFinite |= static_cast<juce::uint32> ((bits[i] & 0x7f800000u) == 0x7f800000u);

        if (anyNonFinite != 0)
            return false;
    }

    return true;
}

//==============================================================================
std::unique_ptr<juce::AudioFormatReader> openAudioReader (juce::AudioFormatManager& manager, const juce::File& file)
{
    clearLastFileError();

    // JUCE's readers keep their metadata in containers that write through a null pointer when
    // memory runs out: they are not started on without room.
    requireMemoryHeadroom();

    std::unique_ptr<juce::AudioFormatReader> reader;
    try
    {
        reader = openChecked (manager, file);
    }
    catch (const std::bad_alloc&)
    {
        // A header that asks for more than can be had says the file is damaged; memory that has
        // run out says nothing of the file.
        requireMemoryHeadroom();
        return nullptr;
    }

    // The FLAC and RIFX readers take their own out of memory for a damaged header.
    if (reader == nullptr)
        requireMemoryHeadroom();
    return reader;
}

juce::String lastFileSystemReason()
{
    return lastFileError() != 0 ? platformErrorText (lastFileError()) : juce::String();
}

juce::String systemRefusalOr (const juce::String& otherwise)
{
    const auto reason = lastFileSystemReason();
    return reason.isEmpty() ? otherwise : juce::String (systemRefusalPrefix) + reason;
}

bool checkPcmContainer (juce::InputStream& stream)
{
    ContainerFacts facts;
    return walkPcmContainer (stream, facts);
}

juce::String validateForProcessing (juce::AudioFormatManager& manager, const juce::File& file, bool preserveOriginalFormat,
                                    int targetBitDepth, int targetSampleRate, bool forceMemoryCheck,
                                    const WholeFileRead& wholeFileRead)
{
    const auto kind = kindAsWritten (file);
    const bool isAiff = kind == AudioFileKind::aiff;
    const bool isFlac = kind == AudioFileKind::flac;

    if (preserveOriginalFormat && targetBitDepth == 32 && (isFlac || isAiff))
        return "32-bit float requires WAV output. Turn off Preserve original format, or choose Preserve, 16-bit or 24-bit.";

    auto reader = openAudioReader (manager, file);

    if (reader == nullptr)
        return systemRefusalOr (isFlac ? "Unsupported or damaged FLAC. Supported: 16/24-bit, known length, up to 384 kHz."
                                       : "Could not open audio file.");

    if (! preserveOriginalFormat && targetBitDepth == 0 && isAiff && reader->bitsPerSample == 32
        && ! reader->usesFloatingPointData)
        return "32-bit integer AIFF cannot be converted to WAV with Bit depth set to Preserve. Choose 16-bit, 24-bit or 32-bit float.";

    // After the caller's read to the end the FLAC's end check (frame count and MD5) has been made;
    // verifyWholeFile then only reports it.
    if (auto* flac = dynamic_cast<StrictFlacReader*> (reader.get());
        flac != nullptr && ((wholeFileRead != nullptr && ! wholeFileRead (*flac)) || ! flac->verifyWholeFile()))
        return systemRefusalOr ("FLAC integrity check failed or was cancelled.");

    if (auto* pcm = dynamic_cast<CheckedPcmReader*> (reader.get()); pcm != nullptr && pcm->usesFloatingPointData)
    {
        // Integer samples are finite by construction; float data has to be read to know.
        const bool readAll = wholeFileRead != nullptr ? wholeFileRead (*pcm) && ! stopRequested() : readsToTheEnd (*pcm);
        if (! readAll)
            return pcm->foundNonFiniteSamples() ? nonFiniteSamplesText : systemRefusalOr (incompleteReadText);
    }

    // Resampling and joining stream a block at a time, so no length is refused for memory.
    juce::ignoreUnused (targetSampleRate, forceMemoryCheck);

    return {};
}

bool readBlockCheckedAt (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& buffer, int startInBuffer, int numSamples,
                         juce::int64 startSampleInFile)
{
    if (numSamples < 0 || startInBuffer < 0 || numSamples > buffer.getNumSamples() - startInBuffer
        || (numSamples > 0 && buffer.getNumChannels() < 1))
        return false;

    for (int offset = 0; offset < numSamples;)
    {
        if (stopRequested())
            return false;

        const auto n = std::min (maxPieceFrames, numSamples - offset);

        if (! reader.read (&buffer, startInBuffer + offset, n, startSampleInFile + offset, true, true))
            return false;

        offset += n;
    }

    return ! stopRequested();
}

bool readBlockChecked (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& buffer, int numSamples,
                       juce::int64 startSampleInFile)
{
    return readBlockCheckedAt (reader, buffer, 0, numSamples, startSampleInFile);
}

bool fitsWholeFileRead (const juce::AudioFormatReader& reader)
{
    const auto channels = static_cast<int> (reader.numChannels);
    const auto rate = reader.sampleRate;
    const auto length = reader.lengthInSamples;

    if (channels < 1 || channels > 64)
        return false;

    if (! std::isfinite (rate) || rate <= 0.0 || rate > 2147483646.5)
        return false;

    if (length < 1 || length > 2147483647)
        return false;

    return static_cast<double> (channels) * static_cast<double> (length) * 4.0 <= memoryBudgetBytes() * 0.25;
}

namespace
{
/** readWholeFile's work; on false the caller empties the buffer. */
[[nodiscard]] bool readWholeFileInto (juce::AudioFormatManager& manager, const juce::File& file, juce::AudioBuffer<float>& buffer,
                                      int& sampleRateHz, int& bitsPerSample, int& numChannels, juce::StringPairArray* metadata,
                                      WholeFilePieces* pieces)
{
    auto reader = openAudioReader (manager, file);

    if (reader == nullptr || ! fitsWholeFileRead (*reader))
        return false;

    const auto channels = static_cast<int> (reader->numChannels);
    const auto rate = reader->sampleRate;
    const auto length = reader->lengthInSamples;

    // Not cleared first: every frame is read into it, or it is emptied.
    const auto frames = static_cast<int> (length);
    buffer.setSize (channels, frames);

    const int step = pieces != nullptr ? juce::jlimit (1, frames, pieces->pieceLength (channels, length)) : frames;
    for (int start = 0; start < frames; start += step)
    {
        const int n = std::min (step, frames - start);
        if (! readBlockCheckedAt (*reader, buffer, start, n, start))
            return false;
        if (pieces != nullptr)
            pieces->pieceRead (buffer, start, n);
    }

    sampleRateHz = static_cast<int> (std::round (rate));
    bitsPerSample = static_cast<int> (reader->bitsPerSample);
    numChannels = channels;

    if (metadata != nullptr)
        *metadata = reader->metadataValues;

    return true;
}
} // namespace

bool readWholeFile (juce::AudioFormatManager& manager, const juce::File& file, juce::AudioBuffer<float>& buffer,
                    int& sampleRateHz, int& bitsPerSample, int& numChannels, juce::StringPairArray* metadata,
                    WholeFilePieces* pieces)
{
    // Whatever goes wrong, no earlier contents or partial result is left in the buffer; out of
    // memory is passed on to the thread's handler with the buffer emptied as well.
    try
    {
        if (readWholeFileInto (manager, file, buffer, sampleRateHz, bitsPerSample, numChannels, metadata, pieces))
            return true;
    }
    catch (...)
    {
        buffer.setSize (0, 0);
        throw;
    }

    buffer.setSize (0, 0);
    return false;
}

double memoryBudgetBytesFor (juce::int64 physicalMemoryMiB)
{
    const auto budgetMiB = juce::jlimit (static_cast<juce::int64> (256), static_cast<juce::int64> (2048), (std::max (static_cast<juce::int64> (0), physicalMemoryMiB) + 1) / 4);
    return static_cast<double> (budgetMiB) * 1024.0 * 1024.0;
}

double memoryBudgetBytes()
{
    auto mib = static_cast<juce::int64> (juce::SystemStats::getMemorySizeInMegabytes());

    if (mib <= 0)
    {
        // Fall back to the kernel's own figure when the framework could not ask.
        // clang-format off
        const auto memTotal = juce::File ("/proc/meminfo").loadFileAsString()
                                  .fromFirstOccurrenceOf ("MemTotal:", false, false)
                                  .upToFirstOccurrenceOf ("\n", false, false)
                                  .trim();
        // clang-format on
        mib = memTotal.getLargeIntValue() >> 10; // the kernel gives kB
    }

    return memoryBudgetBytesFor (mib);
}

juce::String outputExtensionFor (const juce::File& file, bool preserveOriginalFormat)
{
    if (! preserveOriginalFormat)
        return ".wav";

    const auto path = file.getFullPathName();
    const auto dot = path.lastIndexOfChar ('.');
    const auto separator = path.lastIndexOfChar (juce::File::getSeparatorChar());

    if (dot < 0 || dot < separator)
        return {};

    return path.substring (dot).toLowerCase();
}
