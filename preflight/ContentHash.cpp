#include "preflight/ContentHash.h"

#include "engine/AudioInput.h"
#include "engine/MonoConversion.h"

#include <cmath>

namespace
{
constexpr juce::uint64 fnv1a64Prime = 0x100000001b3ULL;
constexpr int hashBlockBytes = 65536;
} // namespace

juce::uint64 fnv1a64Update (juce::uint64 hash, const void* data, size_t numBytes) noexcept
{
    auto* bytes = static_cast<const juce::uint8*> (data);
    auto* const end = bytes + numBytes;

    // The hash is one serial chain of xor and multiply; unrolling only saves the loop overhead.
    while (end - bytes >= 8)
    {
        hash = (hash ^ bytes[0]) * fnv1a64Prime;
        hash = (hash ^ bytes[1]) * fnv1a64Prime;
        hash = (hash ^ bytes[2]) * fnv1a64Prime;
        hash = (hash ^ bytes[3]) * fnv1a64Prime;
        hash = (hash ^ bytes[4]) * fnv1a64Prime;
        hash = (hash ^ bytes[5]) * fnv1a64Prime;
        hash = (hash ^ bytes[6]) * fnv1a64Prime;
        hash = (hash ^ bytes[7]) * fnv1a64Prime;
        bytes += 8;
    }
    while (bytes < end)
        hash = (hash ^ *bytes++) * fnv1a64Prime;

    return hash;
}

juce::String contentHashText (juce::uint64 hash)
{
    return juce::String::toHexString (static_cast<juce::uint32> (hash >> 32)).paddedLeft ('0', 8)
           + juce::String::toHexString (static_cast<juce::uint32> (hash & 0xffffffffULL)).paddedLeft ('0', 8);
}

juce::String fileContentHash (const juce::File& file)
{
    // Only a regular file is hashed: a named pipe would wait for a writer for ever.
    const auto stream = openRegularFileStream (file);
    if (stream == nullptr)
        return {};
    auto& in = *stream;

    juce::HeapBlock<juce::uint8> buffer (static_cast<size_t> (hashBlockBytes));
    auto hash = fnv1a64OffsetBasis;

    for (;;)
    {
        if (juce::Thread::currentThreadShouldExit())
            return {};

        const auto count = in.read (buffer.get(), hashBlockBytes);
        if (count < 0)
            return {};
        if (count == 0)
            break;

        hash = fnv1a64Update (hash, buffer.get(), static_cast<size_t> (count));
    }

    return contentHashText (hash);
}

void addToDuplicateGroups (DuplicateGroups& groups, const juce::String& hash, const juce::String& displayPath)
{
    if (hash.isNotEmpty())
        groups[hash].push_back (displayPath);
}

int duplicateGroupCount (const DuplicateGroups& groups)
{
    int count = 0;
    for (const auto& entry : groups)
        if (entry.second.size() >= 2)
            ++count;
    return count;
}

int duplicateFileCount (const DuplicateGroups& groups)
{
    int count = 0;
    for (const auto& entry : groups)
        if (! entry.second.empty())
            count += static_cast<int> (entry.second.size()) - 1;
    return count;
}

bool isEmptyPeak (double peak)
{
    return std::isfinite (peak) && peak <= emptyThreshold;
}

bool isClippedPeak (double peak)
{
    return std::isfinite (peak) && peak > clipThreshold;
}
