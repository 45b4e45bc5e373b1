#include "engine/PlatformFiles.h"

#include "engine/EngineBasics.h"
#include "engine/SourceProof.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <cstdio>
 #include <fcntl.h>
 #include <sys/resource.h>
 #include <sys/stat.h>
 #include <sys/statvfs.h>
 #include <unistd.h>
 #if JUCE_LINUX || JUCE_BSD
  #include <sys/syscall.h>
 #endif
#endif

namespace
{
/** The calling thread's last refused open or read (see lastFileError). A plain int: with MinGW a
    thread_local object's destructor can run after the thread's storage for it has been freed. */
thread_local int threadFileError = 0;

void noteFileError (int error) noexcept
{
    if (error != 0)
        threadFileError = error;
}

#if JUCE_WINDOWS
/** A handle known to be a regular file: the few calls RegularFileInputStream needs. */
class NativeFile
{
public:
    using Handle = HANDLE;

    explicit NativeFile (HANDLE fileHandle) : handle (fileHandle) {}
    ~NativeFile() { close (handle); }

    static void close (HANDLE h) { CloseHandle (h); }

    [[nodiscard]] juce::int64 size() const
    {
        LARGE_INTEGER result {};
        return GetFileSizeEx (handle, &result) ? static_cast<juce::int64> (result.QuadPart) : -1;
    }

    [[nodiscard]] bool seek (juce::int64 position)
    {
        LARGE_INTEGER target {};
        target.QuadPart = position;
        return SetFilePointerEx (handle, target, nullptr, FILE_BEGIN) != 0;
    }

    /** The bytes read (0 at the end), or -1 on an error. */
    [[nodiscard]] juce::int64 readSome (char* dest, int numBytes)
    {
        DWORD got = 0;
        if (ReadFile (handle, dest, static_cast<DWORD> (numBytes), &got, nullptr))
            return static_cast<juce::int64> (got);
        noteFileError (static_cast<int> (GetLastError()));
        return -1;
    }

private:
    HANDLE handle;

    JUCE_DECLARE_NON_COPYABLE (NativeFile)
};
#else
/** A descriptor known to be a regular file: the few calls RegularFileInputStream needs. */
class NativeFile
{
public:
    using Handle = int;

    explicit NativeFile (int descriptor) : fd (descriptor) {}
    ~NativeFile() { close (fd); }

    static void close (int descriptor) { ::close (descriptor); }

    [[nodiscard]] juce::int64 size() const
    {
        struct stat info
        {};
        return ::fstat (fd, &info) == 0 ? static_cast<juce::int64> (info.st_size) : -1;
    }

    [[nodiscard]] bool seek (juce::int64 position)
    {
        return ::lseek (fd, static_cast<off_t> (position), SEEK_SET) == static_cast<off_t> (position);
    }

    /** The bytes read (0 at the end), or -1 on an error; an interrupted read is retried. */
    [[nodiscard]] juce::int64 readSome (char* dest, int numBytes)
    {
        for (;;)
        {
            const auto got = ::read (fd, dest, static_cast<size_t> (numBytes));

            if (got >= 0)
                return static_cast<juce::int64> (got);
            if (errno != EINTR)
            {
                noteFileError (errno);
                return -1;
            }
        }
    }

private:
    int fd;

    JUCE_DECLARE_NON_COPYABLE (NativeFile)
};
#endif

/** A stream on a handle or descriptor known to be a regular file. Reads of a few bytes (the
    headers and chunk ids that readers parse) are served from one small read of the file ahead of
    them; larger reads go to the file directly, never through a copy. */
class RegularFileInputStream final : public juce::InputStream
{
public:
    explicit RegularFileInputStream (NativeFile::Handle handle) : file (handle) {}

    /** Every byte read from the file from now on is also shown to the hash, in file order: bytes
        the reader skips over are read in for it first. */
    void feedHash (SourceReadHash* hashToFeed) noexcept { readHash = hashToFeed; }

    /** The size when first asked for: a reader parses and reads one unchanging length (a file
        cut short after that fails its reads). */
    juce::int64 getTotalLength() override
    {
        if (totalLength < 0)
            totalLength = file.size();
        return totalLength;
    }
    bool isExhausted() override { return position >= getTotalLength(); }
    juce::int64 getPosition() override { return position; }

    bool setPosition (juce::int64 newPosition) override
    {
        if (newPosition < 0)
            return false;

        if (newPosition == position)
            return true;

        // Within what is buffered (its end included, where the file is) nothing needs moving.
        if (newPosition >= bufferStart && newPosition <= bufferStart + bufferLength)
        {
            position = newPosition;
            return true;
        }

        if (! file.seek (newPosition))
            return false;

        position = newPosition;
        fileOffset = newPosition;
        bufferStart = position;
        bufferLength = 0;
        return true;
    }

    int read (void* destBuffer, int maxBytesToRead) override
    {
        if (maxBytesToRead <= 0)
            return 0;

        auto* dest = static_cast<char*> (destBuffer);
        int done = takeBuffered (dest, maxBytesToRead);

        if (done < maxBytesToRead && maxBytesToRead - done < smallRead && fillBuffer())
            done += takeBuffered (dest + done, maxBytesToRead - done);

        while (done < maxBytesToRead)
        {
            const auto got = readFile (dest + done, maxBytesToRead - done);

            if (got < 0)
                return done > 0 ? done : -1;

            if (got == 0)
                break;

            done += static_cast<int> (got);
            position += got;
            bufferStart = position;
            bufferLength = 0;
        }

        return done;
    }

private:
    static constexpr int smallRead = 256;

    /** One read of the file at its own position (fileOffset), shown to the hash. */
    juce::int64 readFile (char* dest, int numBytes)
    {
        if (readHash != nullptr && readHash->hashedUpTo() < fileOffset && ! hashSkippedBytes())
            readHash = nullptr; // the hash is not finished here; its own read of the rest will tell

        const auto got = file.readSome (dest, numBytes);
        if (got > 0)
        {
            if (readHash != nullptr)
                readHash->seen (fileOffset, dest, got);
            fileOffset += got;
        }
        return got;
    }

    /** Reads the bytes between the end of what the hash holds and the file's position into it,
        then puts the file back; false when that fails. */
    bool hashSkippedBytes()
    {
        auto from = readHash->hashedUpTo();
        if (! file.seek (from))
            return false;

        std::vector<char> gap (static_cast<size_t> (std::min<juce::int64> (fileOffset - from, 1 << 16)));
        while (from < fileOffset)
        {
            const auto want = static_cast<int> (std::min<juce::int64> (fileOffset - from, static_cast<juce::int64> (gap.size())));
            const auto got = file.readSome (gap.data(), want);
            if (got <= 0)
                break;
            readHash->seen (from, gap.data(), got);
            from += got;
        }
        return file.seek (fileOffset) && from == fileOffset;
    }

    /** Copies what the buffer holds from the position on. */
    int takeBuffered (char* dest, int maxBytes)
    {
        const auto available = bufferStart + bufferLength - position;
        const auto n = static_cast<int> (std::min<juce::int64> (available, maxBytes));
        if (n <= 0)
            return 0;
        std::memcpy (dest, buffer.data() + (position - bufferStart), static_cast<size_t> (n));
        position += n;
        return n;
    }

    /** Reads ahead from the position (where the file is once the buffer is used up). */
    [[nodiscard]] bool fillBuffer()
    {
        jassert (position == bufferStart + bufferLength);
        const auto got = readFile (buffer.data(), static_cast<int> (buffer.size()));
        bufferStart = position;
        bufferLength = got > 0 ? got : 0;
        return got > 0;
    }

    NativeFile file;
    SourceReadHash* readHash = nullptr;
    juce::int64 fileOffset = 0; // where the file itself is
    juce::int64 totalLength = -1;
    juce::int64 position = 0;
    // buffer[0 .. bufferLength) holds the file from bufferStart on; the file's own position is
    // bufferStart + bufferLength.
    std::array<char, 4096> buffer {};
    juce::int64 bufferStart = 0, bufferLength = 0;

    JUCE_DECLARE_NON_COPYABLE (RegularFileInputStream)
};
} // namespace

//==============================================================================
juce::String systemErrorText (int error)
{
    return juce::String (std::strerror (error));
}

#if JUCE_WINDOWS
juce::String windowsErrorText (unsigned long error)
{
    switch (error)
    {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return systemErrorText (ENOENT);
        case ERROR_ACCESS_DENIED: return systemErrorText (EACCES);
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return systemErrorText (EEXIST);
        case ERROR_FILENAME_EXCED_RANGE: return systemErrorText (ENAMETOOLONG);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return systemErrorText (ENOSPC);
        case ERROR_WRITE_PROTECT: return systemErrorText (EROFS);
        case ERROR_DIRECTORY: return systemErrorText (ENOTDIR);
        default: return "system error " + juce::String (static_cast<int> (error));
    }
}
#endif

juce::String platformErrorText (int code)
{
#if JUCE_WINDOWS
    return windowsErrorText (static_cast<unsigned long> (code));
#else
    return systemErrorText (code);
#endif
}

int lastFileError() noexcept
{
    return threadFileError;
}

void clearLastFileError() noexcept
{
    threadFileError = 0;
}

//==============================================================================
juce::String writeAllTo (NativeFileHandle file, const char* bytes, size_t size)
{
    while (size > 0)
    {
#if JUCE_WINDOWS
        DWORD n = 0;
        const auto piece = static_cast<DWORD> (std::min<size_t> (size, 1u << 20));
        if (! WriteFile (file, bytes, piece, &n, nullptr) || n == 0)
        {
            const auto error = GetLastError();
            return n == 0 && error == ERROR_SUCCESS ? systemErrorText (ENOSPC) : windowsErrorText (error);
        }
#else
        const auto n = ::write (file, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return systemErrorText (n < 0 ? errno : ENOSPC);
#endif
        bytes += n;
        size -= static_cast<size_t> (n);
    }
    return {};
}

CreateOutcome createFileExclusively (const juce::File& file, juce::String& reason)
{
    return writeNewFileExclusively (file, nullptr, 0, reason);
}

CreateOutcome writeNewFileExclusively (const juce::File& file, const void* data, size_t size, juce::String& reason)
{
    const auto* bytes = static_cast<const char*> (data);
    juce::String problem;
#if JUCE_WINDOWS
    const auto handle = CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
    {
        const auto error = GetLastError();
        reason = windowsErrorText (error);
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateOutcome::nameTaken : CreateOutcome::failed;
    }
    problem = writeAllTo (handle, bytes, size);
    if (! CloseHandle (handle) && problem.isEmpty())
        problem = windowsErrorText (GetLastError());
    if (problem.isNotEmpty())
        DeleteFileW (file.getFullPathName().toWideCharPointer());
#else
    const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        const auto error = errno;
        reason = systemErrorText (error);
        return error == EEXIST ? CreateOutcome::nameTaken : CreateOutcome::failed;
    }
    problem = writeAllTo (fd, bytes, size);
    if (::close (fd) != 0 && problem.isEmpty())
        problem = systemErrorText (errno);
    if (problem.isNotEmpty())
        ::unlink (file.getFullPathName().toRawUTF8());
#endif
    if (problem.isEmpty())
        return CreateOutcome::created;
    reason = problem;
    return CreateOutcome::failed;
}

CreateOutcome createFolderExclusively (const juce::File& folder, juce::String& reason)
{
#if JUCE_WINDOWS
    if (CreateDirectoryW (folder.getFullPathName().toWideCharPointer(), nullptr) != 0)
        return CreateOutcome::created;
    const auto error = GetLastError();
    reason = windowsErrorText (error);
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? CreateOutcome::nameTaken : CreateOutcome::failed;
#else
    if (::mkdir (folder.getFullPathName().toRawUTF8(), 0777) == 0)
        return CreateOutcome::created;
    const auto error = errno;
    reason = systemErrorText (error);
    return error == EEXIST ? CreateOutcome::nameTaken : CreateOutcome::failed;
#endif
}

//==============================================================================
std::unique_ptr<juce::InputStream> openRegularFileForReading (const juce::File& file)
{
    const auto path = file.getFullPathName();

    if (path.isEmpty())
        return nullptr;

#if JUCE_WINDOWS
    // Others may go on writing, renaming or deleting the file, as they may on other systems.
    const auto handle = CreateFileW (path.toWideCharPointer(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);

    if (handle == INVALID_HANDLE_VALUE)
    {
        // A folder cannot be opened this way (access denied): it is no file, not a refusal.
        const auto error = GetLastError();
        const auto attributes = GetFileAttributesW (path.toWideCharPointer());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            noteFileError (static_cast<int> (error));
        return nullptr;
    }

    BY_HANDLE_FILE_INFORMATION info {};

    // A pipe, a console or a device is not a disk file; a folder cannot be opened this way.
    if (GetFileType (handle) != FILE_TYPE_DISK || ! GetFileInformationByHandle (handle, &info)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    {
        CloseHandle (handle);
        return nullptr;
    }

    try
    {
        auto stream = std::make_unique<RegularFileInputStream> (handle);
        if (auto* watch = SourceWatch::forFile (file))
            stream->feedHash (&watch->readHash());
        return stream;
    }
    catch (const std::bad_alloc&)
    {
        CloseHandle (handle);
        throw;
    }
#else
    // Without O_NONBLOCK, opening a named pipe waits for a writer that may never come.
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    if (fd < 0)
    {
        noteFileError (errno);
        return nullptr;
    }

    struct stat info
    {};
    const int flags = ::fcntl (fd, F_GETFL);

    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode) || flags < 0 || ::fcntl (fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    {
        ::close (fd);
        return nullptr;
    }

    try
    {
        auto stream = std::make_unique<RegularFileInputStream> (fd);
        if (auto* watch = SourceWatch::forFile (file))
            stream->feedHash (&watch->readHash());
        return stream;
    }
    catch (const std::bad_alloc&)
    {
        ::close (fd);
        throw;
    }
#endif
}


//==============================================================================
MoveOutcome moveWithoutReplacing (const juce::File& from, const juce::File& to, juce::String& reason)
{
    if (to.exists())
        return MoveOutcome::destinationExists;

#if JUCE_WINDOWS
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the destination exists.
    if (MoveFileExW (from.getFullPathName().toWideCharPointer(), to.getFullPathName().toWideCharPointer(),
                     MOVEFILE_WRITE_THROUGH)
        != 0)
        return MoveOutcome::moved;
    const auto error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return MoveOutcome::destinationExists;
    reason = windowsErrorText (error);
    return MoveOutcome::failed;
#else
    const auto fromPath = from.getFullPathName().toRawUTF8();
    const auto toPath = to.getFullPathName().toRawUTF8();

 #if JUCE_LINUX && defined(SYS_renameat2)
    constexpr unsigned int renameNoReplace = 1; // RENAME_NOREPLACE
    if (syscall (SYS_renameat2, AT_FDCWD, fromPath, AT_FDCWD, toPath, renameNoReplace) == 0)
        return MoveOutcome::moved;
    if (errno == EEXIST)
        return MoveOutcome::destinationExists;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    {
        reason = systemErrorText (errno);
        return MoveOutcome::failed;
    }
 #elif JUCE_MAC
    if (renamex_np (fromPath, toPath, RENAME_EXCL) == 0)
        return MoveOutcome::moved;
    if (errno == EEXIST)
        return MoveOutcome::destinationExists;
    if (errno != ENOTSUP && errno != EINVAL)
    {
        reason = systemErrorText (errno);
        return MoveOutcome::failed;
    }
 #endif

    // A hard link fails when the name exists, so nothing can be replaced here either.
    if (::link (fromPath, toPath) != 0)
    {
        if (errno == EEXIST)
            return MoveOutcome::destinationExists;
        reason = systemErrorText (errno);
        return MoveOutcome::failed;
    }

    if (::unlink (fromPath) != 0)
    {
        reason = systemErrorText (errno);
        // Two names for one file: give the destination back so the caller can clean up.
        ::unlink (toPath);
        return MoveOutcome::failed;
    }
    return MoveOutcome::moved;
#endif
}

//==============================================================================
juce::int64 freeSpaceBytes (const juce::File& folder)
{
#if JUCE_WINDOWS
    ULARGE_INTEGER available {};
    if (GetDiskFreeSpaceExW (folder.getFullPathName().toWideCharPointer(), &available, nullptr, nullptr) == 0)
        return -1;
    return static_cast<juce::int64> (std::min<unsigned long long> (available.QuadPart, static_cast<unsigned long long> (std::numeric_limits<juce::int64>::max())));
#else
    struct statvfs info
    {};
    if (statvfs (folder.getFullPathName().toRawUTF8(), &info) != 0)
        return -1;
    return static_cast<juce::int64> (static_cast<juce::uint64> (info.f_bavail) * info.f_frsize);
#endif
}

juce::String shortWriteReason (const juce::File& file)
{
    const auto free = freeSpaceBytes (file.getParentDirectory());
    if (free >= 0 && free < 65536)
        return systemErrorText (ENOSPC);
    return "the file system stored less than was written";
}

//==============================================================================
void raiseOpenFileLimit() noexcept
{
#if ! JUCE_WINDOWS
    struct rlimit limit
    {};
    if (getrlimit (RLIMIT_NOFILE, &limit) != 0)
        return;
    const auto wanted = static_cast<rlim_t> (openFileLimitWanted);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted)
    {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min (limit.rlim_max, wanted);
        (void) setrlimit (RLIMIT_NOFILE, &limit);
    }
#endif
}

juce::int64 openFileLimit() noexcept
{
#if JUCE_WINDOWS
    return -1;
#else
    struct rlimit limit
    {};
    if (getrlimit (RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
        || limit.rlim_cur >= static_cast<rlim_t> (openFileLimitWanted))
        return -1;
    return static_cast<juce::int64> (limit.rlim_cur);
#endif
}

juce::int64 spareFileDescriptors() noexcept
{
    const auto limit = openFileLimit();
    if (limit < 0)
        return -1;
#if JUCE_WINDOWS
    return -1;
#else
    // Every descriptor below the limit that is open counts against it.
    juce::int64 held = 0;
    for (int fd = 0; fd < static_cast<int> (limit); ++fd)
        if (fcntl (fd, F_GETFD) != -1)
            ++held;
    return std::max<juce::int64> (0, limit - held);
#endif
}
