#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

/* Proof that a source is the one the preflight read.

   The preflight records, for each source, its identity (what the file system says about it) and a
   hash of its bytes taken while it reads it. The run trusts a source whose identity is unchanged
   and uses the preflight's findings for it; while it reads a source again (to copy or rewrite it)
   it hashes what it reads, and before an output takes its final name the source's identity and
   that hash must still be the recorded ones, or the output is discarded with sourceChangedText. */

/** The cause given for an output whose source changed while or after the run read it. */
inline constexpr const char* sourceChangedText = "Source changed during the run";

/** What the file system says identifies a file and its last change. On POSIX systems: the device
    and inode numbers, the size and the modification and status-change times in nanoseconds. On
    Windows: the volume serial number and file index, the size, and the last-write and change times
    (in 100 ns units). Two identities are equal only when both are known and every field agrees. */
struct SourceIdentity
{
    bool known = false;
    juce::uint64 device = 0;
    juce::uint64 fileNumber = 0;
    juce::int64 size = -1;
    juce::int64 modified = 0;
    juce::int64 changed = 0;

    [[nodiscard]] bool operator== (const SourceIdentity& other) const noexcept
    {
        return known && other.known && device == other.device && fileNumber == other.fileNumber && size == other.size
               && modified == other.modified && changed == other.changed;
    }
    [[nodiscard]] bool operator!= (const SourceIdentity& other) const noexcept { return ! operator== (other); }
};

/** The identity of the file at this path now (links followed); not known when it cannot be asked. */
[[nodiscard]] SourceIdentity sourceIdentityOf (const juce::File&);

/** A 64-bit xxHash (XXH3) of a file's bytes in file order, made from the reads of whoever reads the
    file: bytes a reader skips are read in by the hash when the reader moves past them, bytes read
    again are not hashed twice, and finish() reads whatever no reader reached. Safe to feed from
    several streams of the same file. */
class SourceReadHash
{
public:
    SourceReadHash();
    ~SourceReadHash();

    /** The bytes of the file at offset, as a stream has just read them. */
    void seen (juce::int64 offset, const void* data, juce::int64 numBytes);

    /** The end of what is hashed: bytes 0 … hashedUpTo() - 1 are in the hash. */
    [[nodiscard]] juce::int64 hashedUpTo() const;

    /** Reads the bytes of the file from hashedUpTo() to its end (size, as its identity gave it)
        into the hash and gives the digest; nothing when the file could not be read that far. The
        digest is kept: later calls give it again without reading. */
    [[nodiscard]] std::optional<juce::uint64> finish (const juce::File& file, juce::int64 size);

    /** Why finish() gave nothing when the system would not open the file for it ("Too many open
        files"); empty when it gave a digest, or when what it read showed the file changed. */
    [[nodiscard]] juce::String refusal() const;

    /** The hash of a whole byte range held in memory, as finish() would give for such a file. */
    [[nodiscard]] static juce::uint64 ofBytes (const void* data, size_t numBytes);

private:
    void feedLocked (const void* data, size_t numBytes);

    struct State;
    std::unique_ptr<State> state;
    mutable std::mutex mutex;
    juce::int64 upTo = 0;
    std::optional<juce::uint64> digest;
    bool finishFailed = false;
    juce::String finishRefusal;

    JUCE_DECLARE_NON_COPYABLE (SourceReadHash)
};

/** The hash of the file's bytes as SourceReadHash gives it; nothing when it cannot be read whole. */
[[nodiscard]] std::optional<juce::uint64> fileBytesHash (const juce::File&);

/** What a source was proven to be: its identity and, when known, the hash of its bytes. */
struct SourceProof
{
    SourceIdentity identity;
    std::optional<juce::uint64> hash;
};

/** While one exists on a thread, every stream that thread opens on the source (through
    openRegularFileStream) feeds the watch's hash, and an output published on that thread is first
    checked with sourceStillAsProven(). Watches do not nest: a new one stands in for the one before
    until it ends, unless it is made alongside it (an output made from two sources, such as a joined
    L/R pair): then both are active, each for its own file, and the output needs both proven. */
class SourceWatch
{
public:
    /** Marks a watch that joins the calling thread's current one instead of standing in for it. */
    enum class Alongside
    {
        previous
    };

    SourceWatch (const juce::File& source, SourceProof reference);
    SourceWatch (const juce::File& source, SourceProof reference, Alongside);
    ~SourceWatch();

    /** The active watch of the calling thread that watches this file, else null. */
    [[nodiscard]] static SourceWatch* forFile (const juce::File& file);
    /** The watch of the calling thread made last, or null. */
    [[nodiscard]] static SourceWatch* current();

    [[nodiscard]] SourceReadHash& readHash() noexcept { return hash; }

    /** true when the source's identity is still the reference's and, with checkBytes, the hash of
        the whole file (what was read under this watch, and the rest read now) is the reference's
        hash; a reference without a hash takes this one. Once false, always false. */
    [[nodiscard]] bool sourceStillAsProven (bool checkBytes);

    /** What a source that sourceStillAsProven found wanting fails with: sourceChangedText, or the
        system's reason when the system refused the read that would have proven it. */
    [[nodiscard]] juce::String failureText() const;

    [[nodiscard]] const SourceProof& reference() const noexcept { return proof; }
    [[nodiscard]] const juce::File& sourceFile() const noexcept { return file; }

private:
    juce::File file;
    juce::String path;
    SourceProof proof;
    SourceReadHash hash;
    bool failed = false;
    SourceWatch* previous = nullptr;
    bool alongsidePrevious = false; // previous is active too

    friend bool publishedSourceIsProven();
    friend std::function<bool()> sourceIdentityCheck();

    JUCE_DECLARE_NON_COPYABLE (SourceWatch)
};

/** Called just before an output takes its final name: true when no watch is active on this thread
    or every active watch's source is still as proven (its bytes checked when any were read under
    the watch); otherwise records the watch's failureText() (sourceChangedText, or the system's
    reason) as the output's cause and gives false. */
[[nodiscard]] bool publishedSourceIsProven();

/** The identity check of the calling thread's active watches, to be made later on any thread: true
    while every watched source's identity is still the one proven. Empty when no watch is active. */
[[nodiscard]] std::function<bool()> sourceIdentityCheck();
