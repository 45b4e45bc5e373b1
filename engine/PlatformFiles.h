#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/** The file operations whose calls differ between POSIX and Windows, each written once here with
    its two forms side by side: exclusive create of a file or a folder, opening a regular file for
    reading, a move that never replaces, free space, the limit on open files, and the system's
    error texts.

    Every reason given is the system's own, in the words of the C library (a Windows code is named
    by the text of the errno value for the same cause), so a reason reads the same everywhere. */

/** The C library's text for an errno value ("Permission denied"). */
[[nodiscard]] juce::String systemErrorText (int error);

#if JUCE_WINDOWS
/** A Windows error code in the words the C library uses for the same cause; codes without such a
    cause are named by number. */
[[nodiscard]] juce::String windowsErrorText (unsigned long error);
#endif

/** The text of an error code of this platform's own kind: errno on POSIX, GetLastError on Windows. */
[[nodiscard]] juce::String platformErrorText (int code);

/** What an exclusive create did. */
enum class CreateOutcome
{
    created,
    nameTaken, // an entry of that name exists (a link to nothing included)
    failed
};

#if JUCE_WINDOWS
using NativeFileHandle = void*; // a HANDLE
#else
using NativeFileHandle = int; // a file descriptor
#endif

/** Writes all size bytes to a file open for writing, in as many writes as it takes. Empty on
    success, else the system's reason (a write that takes nothing: no space left). */
[[nodiscard]] juce::String writeAllTo (NativeFileHandle file, const char* bytes, size_t size);

/** Creates an empty regular file only when no entry of that name exists (O_EXCL, CREATE_NEW), so
    that two claims on one name never both succeed. reason: the system's, when not created. */
[[nodiscard]] CreateOutcome createFileExclusively (const juce::File& file, juce::String& reason);

/** Creates a regular file only when no entry of that name exists, as createFileExclusively does, and
    writes the bytes through the handle that made it. A file that could not be written in full is
    this call's own and is removed again, rather than pass for complete (failed, with the reason). */
[[nodiscard]] CreateOutcome writeNewFileExclusively (const juce::File& file, const void* data, size_t size,
                                                     juce::String& reason);

/** Creates a folder only when no entry of that name exists. */
[[nodiscard]] CreateOutcome createFolderExclusively (const juce::File& folder, juce::String& reason);

/** Opens a file for reading only when it is a regular file (links followed): a named pipe, a
    device or a socket gives null at once instead of an open or a read that may wait for ever. The
    check is made on the opened handle, so the file cannot be swapped in between. The stream reads
    the file directly; reads of a few bytes are served from one small read ahead. */
[[nodiscard]] std::unique_ptr<juce::InputStream> openRegularFileForReading (const juce::File& file);

/** The error code (platformErrorText) of the calling thread's last open or read through
    openRegularFileForReading that the system refused, 0 when none since clearLastFileError. */
[[nodiscard]] int lastFileError() noexcept;
void clearLastFileError() noexcept;

/** What a move without replacing did. */
enum class MoveOutcome
{
    moved,
    destinationExists,
    failed
};

/** Moves the file to a name that must not exist (renameat2 with RENAME_NOREPLACE, renamex_np, a
    hard link and unlink, or MoveFileEx without MOVEFILE_REPLACE_EXISTING): nothing is ever
    replaced. reason: the system's, on failure. */
[[nodiscard]] MoveOutcome moveWithoutReplacing (const juce::File& from, const juce::File& to, juce::String& reason);

/** The bytes this user may still write on the volume that holds the folder; -1 when unknown. */
[[nodiscard]] juce::int64 freeSpaceBytes (const juce::File& folder);

/** What to say when a file ended up shorter than what was written to it and the system named no
    cause: on a volume with less than 64 KiB free, the system's text for a full disk. */
[[nodiscard]] juce::String shortWriteReason (const juce::File& file);

/** Raises this process's soft limit on open files towards its hard limit (at most to
    openFileLimitWanted), as far as the system allows; a higher soft limit is left as it is.
    Windows has no such limit: nothing is done there. */
void raiseOpenFileLimit() noexcept;

/** The soft limit on open files that raiseOpenFileLimit asks for at most: enough for every job
    plexa-batch takes, with plenty to spare. */
inline constexpr juce::int64 openFileLimitWanted = 65536;

/** This process's soft limit on open files; -1 when there is none to speak of (Windows, no limit,
    or at least openFileLimitWanted). */
[[nodiscard]] juce::int64 openFileLimit() noexcept;

/** How many more files this process may open now: openFileLimit less the descriptors it holds;
    -1 when openFileLimit is -1. */
[[nodiscard]] juce::int64 spareFileDescriptors() noexcept;
