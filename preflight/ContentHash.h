#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <vector>

/** The 64-bit FNV-1a hash of the file's bytes (headers included) as 16 lowercase hex digits, read
    in blocks of 64 KiB. Empty when the file cannot be opened or read, or when the calling thread is
    asked to exit. */
[[nodiscard]] juce::String fileContentHash (const juce::File& file);

/** What is said of a file whose content hash could not be made when the system gave no reason. */
inline constexpr const char* contentHashFailedText = "Could not read the whole file to compare it with the others.";

/** fileContentHash, and when it gives no hash although the calling thread was not asked to exit,
    why not in refusal: the system's reason after systemRefusalPrefix ("The file could not be
    read: Too many open files"), else contentHashFailedText. refusal is empty whenever a hash is
    given. A file without a hash cannot be told unique: the callers refuse it rather than take it
    for one. */
[[nodiscard]] juce::String fileContentHash (const juce::File& file, juce::String& refusal);

/** Which of the files could have a byte-for-byte copy among the others, told without reading
    any of them whole: a file whose length no other file has cannot, and neither can a file
    longer than 1 MiB whose bytes at a few places spread over it (the first, the last and three
    between) differ from those of every other file of its length. Only the files marked 1 need
    their content hash for the duplicate groups: the others would each have a group of their
    own. A file whose length or bytes could not be read is marked 1, as are all files once
    shouldStop says so (it may be empty). */
[[nodiscard]] std::vector<char> filesThatMayHaveCopies (const std::vector<juce::File>& files,
                                                        const std::function<bool()>& shouldStop);

/** The FNV-1a 64-bit offset basis and the hash of no bytes. */
constexpr juce::uint64 fnv1a64OffsetBasis = 0xcbf29ce484222325ULL;

/** Continues an FNV-1a 64-bit hash over the given bytes, so a stream can be hashed in pieces. */
[[nodiscard]] juce::uint64 fnv1a64Update (juce::uint64 hash, const void* data, size_t numBytes) noexcept;

/** A hash as 16 lowercase hex digits, high 32 bits first. */
[[nodiscard]] juce::String contentHashText (juce::uint64 hash);

/** Content hash to the display paths of the files with that hash, in file order. Ordered by hash
    text, which is the order in which duplicate groups are reported. */
using DuplicateGroups = std::map<juce::String, std::vector<juce::String>>;

/** Adds displayPath to the group of hash; a file without a hash (empty text) is not grouped. */
void addToDuplicateGroups (DuplicateGroups& groups, const juce::String& hash, const juce::String& displayPath);

/** The number of groups with two or more members. */
[[nodiscard]] int duplicateGroupCount (const DuplicateGroups& groups);

/** Every copy after the first: the sum over groups of (members − 1). */
[[nodiscard]] int duplicateFileCount (const DuplicateGroups& groups);

/** A file is empty when its linear peak is at or below emptyThreshold (-90 dBFS). false for a peak that is not a
    finite number (a failed read is not an empty file). */
[[nodiscard]] bool isEmptyPeak (double peak);

/** A file is clipped when its linear peak is above clipThreshold (-0.1 dBFS). false for a peak that is not finite. */
[[nodiscard]] bool isClippedPeak (double peak);
