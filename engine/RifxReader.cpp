#include "engine/RifxReader.h"

#include "engine/EngineBasics.h"
#include "engine/AudioInput.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{
constexpr int maxRifxChannels = 64;

// One piece of file data; with at most 64 channels of 4 bytes a piece still holds 64 frames.
constexpr int scratchBytes = 16384;

constexpr juce::uint16 formatPcm = 1;
constexpr juce::uint16 formatIeeeFloat = 3;
constexpr juce::uint16 formatExtensible = 0xfffe;


[[nodiscard]] bool readExactly (juce::InputStream& in, void* dest, int numBytes)
{
    return in.read (dest, numBytes) == numBytes;
}

[[nodiscard]] bool idIs (const char* id, const char* name)
{
    return std::memcmp (id, name, 4) == 0;
}

/** The format tag that a WAVE_FORMAT_EXTENSIBLE sub-format GUID stands for, or 0 for any GUID
    other than the PCM and IEEE float ones. The first three GUID fields are taken in either byte
    order: writers of RIFX files disagree on whether the GUID is swapped with the other fields. */
[[nodiscard]] juce::uint16 extensibleSubFormat (const juce::uint8* guid)
{
    static const juce::uint8 tail[8] { 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
    static const juce::uint8 middleBigEndian[4] { 0x00, 0x00, 0x00, 0x10 };
    static const juce::uint8 middleLittleEndian[4] { 0x00, 0x00, 0x10, 0x00 };

    if (std::memcmp (guid + 8, tail, 8) != 0)
        return 0;

    juce::uint16 tag = 0;

    if (guid[0] == 0 && guid[1] == 0 && guid[2] == 0 && std::memcmp (guid + 4, middleBigEndian, 4) == 0)
        tag = guid[3];
    else if (guid[1] == 0 && guid[2] == 0 && guid[3] == 0 && std::memcmp (guid + 4, middleLittleEndian, 4) == 0)
        tag = guid[0];

    return tag == formatPcm || tag == formatIeeeFloat ? tag : 0;
}
} // namespace

//==============================================================================
RifxReader::RifxReader (juce::InputStream* stream)
    : juce::AudioFormatReader (stream, "WAV file")
{
    if (input == nullptr || ! parseHeader())
        return;

    // The constructor never throws, so that whoever hands over the stream knows who deletes it.
    try
    {
        framesPerPiece = scratchBytes / bytesPerFrame;
        scratch.resize (static_cast<size_t> (framesPerPiece * bytesPerFrame));
        ok = true;
    }
    catch (const std::bad_alloc&)
    {
        ok = false;
    }
}

bool RifxReader::isRifxStream (juce::InputStream& in)
{
    char header[12];

    if (! in.setPosition (0) || ! readExactly (in, header, 12))
        return false;

    return idIs (header, "RIFX") && idIs (header + 8, "WAVE") && in.setPosition (0);
}

bool RifxReader::parseHeader()
{
    const auto total = input->getTotalLength();

    if (total < 20 || ! isRifxStream (*input))
        return false;

    // Chunks follow the 12-byte header, each with an 8-byte head and padded to an even size. The
    // first "fmt " and the first "data" count, in whichever order they come.
    juce::int64 pos = 12;
    bool haveFormat = false;
    bool haveData = false;

    while (! (haveFormat && haveData))
    {
        if (stopRequested() || pos > total - 8 || ! input->setPosition (pos))
            return false;

        char id[4];
        juce::uint8 sizeBytes[4];

        if (! readExactly (*input, id, 4) || ! readExactly (*input, sizeBytes, 4))
            return false;

        const auto size = static_cast<juce::int64> (juce::ByteOrder::bigEndianInt (sizeBytes));

        if (size > total - (pos + 8))
            return false;

        if (! haveFormat && idIs (id, "fmt "))
        {
            if (! parseFormat (size))
                return false;

            haveFormat = true;
        }
        else if (! haveData && idIs (id, "data"))
        {
            dataStart = pos + 8;
            dataBytes = size;
            haveData = true;
        }

        pos += 8 + size + (size & 1);
    }

    lengthInSamples = dataBytes / bytesPerFrame;
    return true;
}

bool RifxReader::parseFormat (juce::int64 chunkSize)
{
    if (chunkSize < 16)
        return false;

    juce::uint8 f[16];

    if (! readExactly (*input, f, 16))
        return false;

    auto tag = juce::ByteOrder::bigEndianShort (f);
    const auto channels = static_cast<int> (juce::ByteOrder::bigEndianShort (f + 2));
    const auto rate = juce::ByteOrder::bigEndianInt (f + 4);
    const auto blockAlign = static_cast<int> (juce::ByteOrder::bigEndianShort (f + 12));
    const auto bits = static_cast<int> (juce::ByteOrder::bigEndianShort (f + 14));

    if (tag == formatExtensible)
    {
        // cbSize, valid bits and channel mask (8 bytes), then the 16-byte sub-format GUID. The
        // valid bits are not used: the samples are read at their container size, as JUCE does.
        juce::uint8 extension[24];

        if (chunkSize < 40 || ! readExactly (*input, extension, 24))
            return false;

        tag = extensibleSubFormat (extension + 8);
    }

    const bool floatingPoint = tag == formatIeeeFloat;

    if (tag != formatPcm && ! floatingPoint)
        return false;

    if (floatingPoint ? bits != 32 : (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return false;

    if (channels < 1 || channels > maxRifxChannels || rate == 0 || rate > 0x7fffffffu)
        return false;

    if (blockAlign != channels * (bits / 8))
        return false;

    numChannels = static_cast<unsigned int> (channels);
    sampleRate = static_cast<double> (rate);
    bitsPerSample = static_cast<unsigned int> (bits);
    usesFloatingPointData = floatingPoint;
    bytesPerFrame = blockAlign;
    return true;
}

bool RifxReader::readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                              juce::int64 startSampleInFile, int numSamples)
{
    if (! ok || failed || stopRequested() || startSampleInFile < 0 || numSamples < 0)
        return false;

    // As JUCE's readers do: what lies beyond the end of the file is delivered as zeros.
    clearSamplesBeyondAvailableLength (destChannels, numDestChannels, startOffsetInDestBuffer, startSampleInFile,
                                       numSamples, lengthInSamples);

    if (numSamples <= 0)
        return true;

    if (! input->setPosition (dataStart + startSampleInFile * bytesPerFrame))
    {
        failed = true;
        return false;
    }

    const auto fileChannels = static_cast<int> (numChannels);

    while (numSamples > 0)
    {
        if (stopRequested())
            return false;

        const auto n = std::min (framesPerPiece, numSamples);
        const auto bytes = n * bytesPerFrame;

        if (! readExactly (*input, scratch.data(), bytes))
        {
            failed = true;
            return false;
        }

        using juce::AudioData;
        const void* source = scratch.data();

        switch (bitsPerSample)
        {
            case 8:
                ReadHelper<AudioData::Int32, AudioData::UInt8, AudioData::BigEndian>::read (destChannels, startOffsetInDestBuffer, numDestChannels, source, fileChannels, n);
                break;
            case 16:
                ReadHelper<AudioData::Int32, AudioData::Int16, AudioData::BigEndian>::read (destChannels, startOffsetInDestBuffer, numDestChannels, source, fileChannels, n);
                break;
            case 24:
                ReadHelper<AudioData::Int32, AudioData::Int24, AudioData::BigEndian>::read (destChannels, startOffsetInDestBuffer, numDestChannels, source, fileChannels, n);
                break;
            case 32:
                if (usesFloatingPointData)
                    ReadHelper<AudioData::Float32, AudioData::Float32, AudioData::BigEndian>::read (destChannels, startOffsetInDestBuffer, numDestChannels, source, fileChannels, n);
                else
                    ReadHelper<AudioData::Int32, AudioData::Int32, AudioData::BigEndian>::read (destChannels, startOffsetInDestBuffer, numDestChannels, source, fileChannels, n);
                break;
            default:
                // The header parse admits no other depth.
                failed = true;
                return false;
        }

        startOffsetInDestBuffer += n;
        numSamples -= n;
    }

    return ! stopRequested();
}

//==============================================================================
std::unique_ptr<juce::AudioFormatReader> openRifxReader (std::unique_ptr<juce::InputStream> stream)
{
    if (stream == nullptr)
        return nullptr;

    auto checked = std::make_unique<CheckedPcmInputStream> (std::move (stream));
    auto* checkedStream = checked.get();
    auto reader = std::make_unique<RifxReader> (checkedStream); // does not throw once allocated
    checked.release();                                          // now owned by the reader

    if (! reader->isOk())
        return nullptr;

    return std::make_unique<CheckedPcmReader> (std::move (reader), checkedStream);
}
