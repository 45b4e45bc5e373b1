#include "preflight/ContentHash.h"

#include "engine/AudioInput.h"
#include "engine/MonoConversion.h"
#include "engine/PlatformFiles.h"

#include <cmath>
#include <optional>
#include <set>
#include <utility>

namespace
{
constexpr juce::uint64 fnv1a64Prime = 0x100000001b3ULL;
constexpr int hashBlockBytes = 65536;

// Files up to this length are told apart by their length alone; longer ones by samples too.
constexpr juce::int64 sampledFileMinBytes = 1 << 20;
constexpr int sampleBytes = 4096;
constexpr int samplePlaces = 5;

/** The FNV-1a hash of a long file's bytes at its sample places; nothing when a read fails. */
std::optional<juce::uint64> sampledBytesHash (const juce::File& file, juce::int64 length)
{
    const auto stream = openRegularFileStream (file);
    if (stream == nullptr)
        return std::nullopt;

    juce::HeapBlock<juce::uint8> buffer (static_cast<size_t> (sampleBytes));
    auto hash = fnv1a64OffsetBasis;
    for (int place = 0; place < samplePlaces; ++place)
    {
        const auto offset = (length - sampleBytes) * place / (samplePlaces - 1);
        if (! stream->setPosition (offset) || stream->read (buffer.get(), sampleBytes) != sampleBytes)
            return std::nullopt;
        hash = fnv1a64Update (hash, buffer.get(), static_cast<size_t> (sampleBytes));
    }
    return hash;
}

/** Marks the files of each group that share their key with another file of the group. */
template <typename Key>
void markSharedKeys (const std::vector<std::pair<Key, size_t>>& keyed, std::vector<char>& marks)
{
    std::map<Key, int> counts;
    for (const auto& [key, index] : keyed)
        ++counts[key];
    for (const auto& [key, index] : keyed)
        marks[index] = counts[key] > 1 ? 1 : 0;
}
} // namespace

std::vector<char> filesThatMayHaveCopies (const std::vector<juce::File>& files, const std::function<bool()>& shouldStop)
{
    std::vector<char> marks (files.size(), 1);
    const auto stopping = [&shouldStop] { return juce::Thread::currentThreadShouldExit() || (shouldStop && shouldStop()); };

    // Unknown lengths keep their mark; the rest are marked by length first.
    std::vector<std::pair<juce::int64, size_t>> byLength;
    for (size_t i = 0; i < files.size(); ++i)
    {
        if (stopping())
            return std::vector<char> (files.size(), 1);
        if (files[i].existsAsFile())
            byLength.emplace_back (files[i].getSize(), i);
    }
    markSharedKeys (byLength, marks);

    // Long files that share their length are told apart by their samples where those differ.
    // A length with a file that could not be sampled keeps all its marks.
    std::vector<std::pair<std::pair<juce::int64, juce::uint64>, size_t>> bySamples;
    std::set<juce::int64> unsampledLengths;
    for (const auto& [length, index] : byLength)
    {
        if (marks[index] == 0 || length <= sampledFileMinBytes)
            continue;
        if (stopping())
            return std::vector<char> (files.size(), 1);
        if (const auto sampled = sampledBytesHash (files[index], length))
            bySamples.push_back ({ { length, *sampled }, index });
        else
            unsampledLengths.insert (length);
    }
    markSharedKeys (bySamples, marks);
    for (const auto& [key, index] : bySamples)
        if (unsampledLengths.count (key.first) > 0)
            marks[index] = 1;
    return marks;
}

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

juce::String fileContentHash (const juce::File& file, juce::String& refusal)
{
    clearLastFileError();
    auto hash = fileContentHash (file);
    refusal = hash.isEmpty() && ! juce::Thread::currentThreadShouldExit() ? systemRefusalOr (contentHashFailedText) : juce::String();
    return hash;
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
