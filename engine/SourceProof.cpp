/*
 * Checks, before an output is published, that its source is still the file it was proven to be.
 * Reads made under a SourceWatch feed its SourceReadHash, and publishedSourceIsProven later
 * compares the file's identity and, if bytes were read, their digest with the watch's reference.
 * The watches of a thread form a linked list headed by currentWatch, so they must be destroyed on
 * the thread that made them, newest first. The hash has its own mutex; the other fields of a watch
 * have no lock.
 */
#include "engine/SourceProof.h"

#include "engine/OutputWriting.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <array>
#include <vector>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <sys/stat.h>
#endif

// Any failure returns an identity with known false, which equals nothing, not even itself, so a
// file that cannot be queried counts as changed.
SourceIdentity sourceIdentityOf (const juce::File& file)
{
    SourceIdentity id;
    const auto path = file.getFullPathName();
    if (path.isEmpty())
        return id;

#if JUCE_WINDOWS
    // Asking only for attributes and sharing everything lets the query succeed while other handles
    // read or write the file.
    const auto handle = CreateFileW (path.toWideCharPointer(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return id;

    // Two queries are needed because BY_HANDLE_FILE_INFORMATION has no change time; FileBasicInfo
    // supplies it.
    BY_HANDLE_FILE_INFORMATION info {};
    FILE_BASIC_INFO basic {};
    const bool ok = GetFileInformationByHandle (handle, &info) != 0
                    && GetFileInformationByHandleEx (handle, FileBasicInfo, &basic, sizeof (basic)) != 0;
    CloseHandle (handle);
    if (! ok)
        return id;

    id.known = true;
    id.device = info.dwVolumeSerialNumber;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    id.fileNumber = (static_cast<juce::uint64> (info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = static_cast<juce::int64> ((static_cast<juce::uint64> (info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    id.modified = static_cast<juce::int64> (basic.LastWriteTime.QuadPart);
    id.changed = static_cast<juce::int64> (basic.ChangeTime.QuadPart);
#else
    struct stat info
    {};
    if (::stat (path.toRawUTF8(), &info) != 0)
        return id;

    id.known = true;
    id.device = static_cast<juce::uint64> (info.st_dev);
    id.fileNumber = static_cast<juce::uint64> (info.st_ino);
    id.size = static_cast<juce::int64> (info.st_size);
 #if JUCE_MAC
    const auto& m = info.st_mtimespec;
    const auto& c = info.st_ctimespec;
 #else
    const auto& m = info.st_mtim;
    const auto& c = info.st_ctim;
 #endif
    // 2 s and 5 ns become 2000000005; widening first keeps the product from overflowing where
    // time_t is 32 bits.
    id.modified = static_cast<juce::int64> (m.tv_sec) * 1000000000 + static_cast<juce::int64> (m.tv_nsec);
    id.changed = static_cast<juce::int64> (c.tv_sec) * 1000000000 + static_cast<juce::int64> (c.tv_nsec);
#endif
    return id;
}

//==============================================================================
struct SourceReadHash::State
{
    XXH3_state_t xxh {};
};

SourceReadHash::SourceReadHash() : state (std::make_unique<State>())
{
    XXH3_64bits_reset (&state->xxh);
}

// Defaulted here, where State is complete, because unique_ptr cannot delete the incomplete type
// the header declares.
SourceReadHash::~SourceReadHash() = default;

// The caller must hold mutex. The hash state and upTo advance together, so upTo is exactly the
// number of bytes hashed.
void SourceReadHash::feedLocked (const void* data, size_t numBytes)
{
    XXH3_64bits_update (&state->xxh, data, numBytes);
    upTo += static_cast<juce::int64> (numBytes);
}

void SourceReadHash::seen (juce::int64 offset, const void* data, juce::int64 numBytes)
{
    if (numBytes <= 0 || offset < 0)
        return;

    const std::lock_guard<std::mutex> lock (mutex);
    if (digest.has_value() || offset > upTo || offset + numBytes <= upTo)
        return; // beyond what is hashed (the stream reads that gap in first), or hashed already

    // With upTo at 100, a 50-byte block at offset 80 skips 20 bytes, feeds 30 and moves upTo to
    // 130. The test above guarantees that skip is at least 0 and below numBytes.
    const auto skip = upTo - offset;
    feedLocked (static_cast<const char*> (data) + skip, static_cast<size_t> (numBytes - skip));
}

juce::int64 SourceReadHash::hashedUpTo() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return upTo;
}

// Failure is kept like the digest, so a later call does not retry. The mutex stays held during the
// reads, so seen() and hashedUpTo() on other threads wait.
std::optional<juce::uint64> SourceReadHash::finish (const juce::File& file, juce::int64 size)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (digest.has_value() || finishFailed)
        return digest;

    if (upTo > size)
    {
        finishFailed = true; // more was read than the file holds: it grew and shrank since
        return {};
    }

    if (upTo < size)
    {
        // Opened directly: a stream of the program's own would feed this hash while it is locked.
        juce::FileInputStream in (file);
        if (! in.openedOk() || ! in.setPosition (upTo))
        {
            // Only a refused open stores a reason; after a failed seek finishRefusal stays empty
            // and failureText falls back to sourceChangedText.
            finishFailed = true;
            if (! in.openedOk())
                finishRefusal = in.getStatus().getErrorMessage();
            return {};
        }

        std::vector<char> block (1 << 16);
        while (upTo < size)
        {
            // The minimum is taken in 64 bits, so the cast to int cannot overflow: 70000 remaining
            // bytes are read as 65536, then 4464.
            const auto want = static_cast<int> (std::min<juce::int64> (size - upTo, static_cast<juce::int64> (block.size())));
            const auto got = in.read (block.data(), want);
            if (got != want)
            {
                finishFailed = true;
                return {};
            }
            feedLocked (block.data(), static_cast<size_t> (got));
        }
    }

    digest = static_cast<juce::uint64> (XXH3_64bits_digest (&state->xxh));
    return digest;
}

juce::String SourceReadHash::refusal() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return finishRefusal;
}

juce::uint64 SourceReadHash::ofBytes (const void* data, size_t numBytes)
{
    return static_cast<juce::uint64> (XXH3_64bits (data, numBytes));
}

std::optional<juce::uint64> fileBytesHash (const juce::File& file)
{
    SourceReadHash hash;
    return hash.finish (file, file.getSize());
}

//==============================================================================
namespace
{
thread_local SourceWatch* currentWatch = nullptr;
}

SourceWatch::SourceWatch (const juce::File& source, SourceProof reference)
    : file (source), path (source.getFullPathName()), proof (std::move (reference)), previous (currentWatch)
{
    currentWatch = this;
}

// With no earlier watch on the thread, alongsidePrevious stays false and this acts as an ordinary
// watch.
SourceWatch::SourceWatch (const juce::File& source, SourceProof reference, Alongside)
    : SourceWatch (source, std::move (reference))
{
    alongsidePrevious = previous != nullptr;
}

SourceWatch::~SourceWatch()
{
    currentWatch = previous;
}

SourceWatch* SourceWatch::current()
{
    return currentWatch;
}

SourceWatch* SourceWatch::forFile (const juce::File& source)
{
    const auto wanted = source.getFullPathName();
    // The walk ends after the first watch not made alongside its predecessor. If B replaced A and
    // C joined B, then C and B are searched but A is not.
    for (auto* watch = currentWatch; watch != nullptr; watch = watch->alongsidePrevious ? watch->previous : nullptr)
        if (watch->path == wanted)
            return watch;
    return nullptr;
}

bool SourceWatch::sourceStillAsProven (bool checkBytes)
{
    if (failed)
        return false;

    // The identity is compared first because it is cheap: a source that already differs fails
    // without the rest of its bytes being read.
    const auto now = sourceIdentityOf (file);
    if (now != proof.identity)
    {
        failed = true;
        return false;
    }

    if (checkBytes)
    {
        const auto digest = hash.finish (file, proof.identity.size);
        if (! digest.has_value() || (proof.hash.has_value() && *proof.hash != *digest))
        {
            failed = true;
            return false;
        }
        // A reference that came without a hash adopts this digest, and reference() returns it from
        // then on.
        proof.hash = digest;

        // The rest of the file was read after the identity was taken: it must not have changed since.
        if (sourceIdentityOf (file) != proof.identity)
        {
            failed = true;
            return false;
        }
    }
    return true;
}

juce::String SourceWatch::failureText() const
{
    const auto reason = hash.refusal();
    return reason.isEmpty() ? juce::String (sourceChangedText) : reason;
}

bool publishedSourceIsProven()
{
    for (auto* watch = SourceWatch::current(); watch != nullptr;
         watch = watch->alongsidePrevious ? watch->previous : nullptr)
    {
        // A source with no bytes hashed is judged by identity alone, which avoids reading it
        // whole. The first failing watch ends the loop, so only its reason is noted.
        if (! watch->sourceStillAsProven (watch->readHash().hashedUpTo() > 0))
        {
            noteOutputFailureReason (watch->failureText());
            return false;
        }
    }
    return true;
}

// Files and identities are copied, so the returned function uses neither the watches nor
// thread-local state and may outlive them. It compares no bytes.
std::function<bool()> sourceIdentityCheck()
{
    std::vector<std::pair<juce::File, SourceIdentity>> watched;
    for (auto* watch = SourceWatch::current(); watch != nullptr;
         watch = watch->alongsidePrevious ? watch->previous : nullptr)
        watched.emplace_back (watch->sourceFile(), watch->reference().identity);
    // Callers must test the result before calling it, as invoking an empty std::function throws.
    if (watched.empty())
        return {};
    if (watched.size() == 1)
        return [file = watched.front().first, identity = watched.front().second] { return sourceIdentityOf (file) == identity; };
    return [watched = std::move (watched)] {
        for (const auto& [file, identity] : watched)
            if (sourceIdentityOf (file) != identity)
                return false;
        return true;
    };
}
