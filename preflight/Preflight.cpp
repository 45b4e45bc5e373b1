#include "preflight/Preflight.h"
#include "engine/SourceProof.h"

#include "engine/AudioInput.h"
#include "engine/EngineBasics.h"
#include "engine/FileMeasurements.h"
#include "engine/JobThreads.h"
#include "engine/MonoConversion.h"
#include "engine/OutputWriting.h"
#include "engine/StereoAnalysis.h"
#include "preflight/ContentHash.h"
#include "preflight/DisplayText.h"
#include "preflight/LRPairs.h"
#include "preflight/OutputPlace.h"
#include "preflight/RunTexts.h"
#include "preflight/PreflightReport.h"
#include "preflight/TerminalLines.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <dirent.h>
 #include <sys/stat.h>
#endif

namespace
{
/** Files of at least 512 MiB are listed in the large-file warning. */
constexpr juce::int64 largeFileLimitBytes = 536870911;

/** Deeper folder chains than this are not searched. */
constexpr int maxFolderDepth = 128;

/** The engine's stop test, or the caller's own cancel request when there is one. */
[[nodiscard]] bool stopOrCancelRequested (const std::function<bool()>& cancelRequested)
{
    return stopRequested() || (cancelRequested != nullptr && cancelRequested());
}

/** The bytes read as UTF-8 text. */
[[nodiscard]] juce::String utf8Text (const std::string& bytes)
{
    return juce::String::fromUTF8 (bytes.data(), static_cast<int> (bytes.size()));
}

/** Strict UTF-8 throughout (utf8SequenceLengthAt). */
[[nodiscard]] bool isValidUtf8 (const std::string& s)
{
    for (size_t i = 0; i < s.size();)
    {
        const auto n = utf8SequenceLengthAt (s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

/** The bytes as text: valid UTF-8 kept, every other byte written as "\xNN". */
[[nodiscard]] juce::String textOfBytes (const std::string& s)
{
    return escapeControlCharacters (utf8Text (bytesShownAsText (s)));
}

/** A name the folder walk takes as an audio file: the bytes from its last '.' name one of the
    engine's formats, in any letter case. Only printable ASCII counts: the engine's rule alone would
    also take an extension followed by spaces, or one with letters that lower-case to ASCII. */
[[nodiscard]] bool hasSupportedExtension (const std::string& name)
{
    const auto dot = name.rfind ('.');
    if (dot == std::string::npos)
        return false;

    const auto ext = name.substr (dot);
    const bool printableAscii = std::all_of (ext.begin(), ext.end(), [] (char c) { return c > ' ' && c < '\x7f'; });
    return printableAscii && audioFileKindForExtension (juce::String (ext.c_str())) != AudioFileKind::other;
}

[[nodiscard]] bool startsWithPlx (const std::string& name)
{
    const auto lower = [&name] (size_t i) { return std::tolower (static_cast<unsigned char> (name[i])); };
    return name.size() >= 3 && lower (0) == 'p' && lower (1) == 'l' && lower (2) == 'x';
}

/** What a path leads to, links followed; the id names a real folder (device and inode, or volume
    and file index). */
struct EntryStatus
{
    juce::String failure; // when the entry could not be looked at: the system's reason, or empty when it is gone
    bool isFolder = false, isRegular = false;
    std::pair<juce::uint64, juce::uint64> id;
};

// What the folder walk asks of the file system:
//   statEntry      what the path leads to; false when it is gone or a link to nothing
//   isFolderLink   the entry itself is a link (it is searched after the real folders)
//   folderPrefix   the folder's path ending in a separator
//   listFolder     the names of the folder's entries apart from "." and "..", in listing order,
//                  testing stopNow before each; false when the folder could not be listed in full
#if JUCE_WINDOWS
[[nodiscard]] std::wstring widePath (const std::string& path)
{
    return utf8Text (path).toWideCharPointer();
}

[[nodiscard]] bool statEntry (const std::string& path, EntryStatus& status)
{
    const auto wide = widePath (path);
    const auto handle = CreateFileW (wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
    {
        // Gone, or a link to nothing, says nothing; a path too long for the system does.
        const auto error = GetLastError();
        const bool gone = error == ERROR_FILE_NOT_FOUND || (error == ERROR_PATH_NOT_FOUND && wide.size() < MAX_PATH);
        status.failure = gone ? juce::String() : windowsErrorText (error);
        return false;
    }

    BY_HANDLE_FILE_INFORMATION info {};
    const bool known = GetFileInformationByHandle (handle, &info) != 0;
    const auto type = GetFileType (handle);
    CloseHandle (handle);

    if (! known)
        return false;

    status.isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status.isRegular = ! status.isFolder && type == FILE_TYPE_DISK;
    status.id = { static_cast<juce::uint64> (info.dwVolumeSerialNumber),
                  (static_cast<juce::uint64> (info.nFileIndexHigh) << 32) | info.nFileIndexLow };
    return true;
}

/** Symbolic links, junctions and mounted folders are all reparse points. */
[[nodiscard]] bool isFolderLink (const std::string& path)
{
    const auto attributes = GetFileAttributesW (widePath (path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

[[nodiscard]] std::string folderPrefix (const std::string& folder)
{
    return (! folder.empty() && (folder.back() == '\\' || folder.back() == '/')) ? folder : folder + "\\";
}

/** UTF-16 names, kept as UTF-8. */
[[nodiscard]] bool listFolder (const std::string& folder, std::vector<std::string>& names,
                               const std::function<bool()>& stopNow)
{
    bool listed = false;
    WIN32_FIND_DATAW found {};
    const auto search = FindFirstFileW (widePath (folderPrefix (folder) + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;

    for (;;)
    {
        if (stopNow())
            break;
        const auto name = juce::String (found.cFileName).toStdString();
        if (name != "." && name != "..")
            names.push_back (name);
        if (! FindNextFileW (search, &found))
        {
            listed = GetLastError() == ERROR_NO_MORE_FILES;
            break;
        }
    }
    FindClose (search);
    return listed;
}
#else
[[nodiscard]] bool statEntry (const std::string& path, EntryStatus& status)
{
    struct stat info
    {};
    if (::stat (path.c_str(), &info) != 0)
    {
        // Gone, or a link to nothing (or to itself), says nothing; a path too long for the
        // system, or one it may not look at, does.
        const auto error = errno;
        const bool gone = error == ENOENT || error == ENOTDIR || error == ELOOP;
        status.failure = gone ? juce::String() : juce::String (std::strerror (error));
        return false;
    }

    status.isFolder = S_ISDIR (info.st_mode);
    status.isRegular = S_ISREG (info.st_mode);
    status.id = { static_cast<juce::uint64> (info.st_dev), static_cast<juce::uint64> (info.st_ino) };
    return true;
}

[[nodiscard]] bool isFolderLink (const std::string& path)
{
    struct stat own
    {};
    return ::lstat (path.c_str(), &own) == 0 && S_ISLNK (own.st_mode);
}

[[nodiscard]] std::string folderPrefix (const std::string& folder)
{
    return (! folder.empty() && folder.back() == '/') ? folder : folder + "/";
}

/** The names as bytes, as the file system holds them. */
[[nodiscard]] bool listFolder (const std::string& folder, std::vector<std::string>& names,
                               const std::function<bool()>& stopNow)
{
    bool listed = false;
    auto* dir = ::opendir (folder.c_str());
    if (dir == nullptr)
        return false;

    for (;;)
    {
        if (stopNow())
            break;
        errno = 0;
        const auto* entry = ::readdir (dir);
        if (entry == nullptr)
        {
            listed = errno == 0;
            break;
        }
        const std::string name (entry->d_name);
        if (name != "." && name != "..")
            names.push_back (name);
    }
    ::closedir (dir);
    return listed;
}
#endif

/** Walks the folders as the file system names them. Only regular files are candidates (links
    followed), so a named pipe, a device or a socket is never opened. Every real folder is
    searched once: first the folders that are really inside the target, then, in order, those that
    only links lead to, each on the first link path that reaches it; entries are taken in byte
    order, so the path chosen does not depend on the listing order. */
class FolderWalker
{
public:
    FolderWalker (bool recursiveToUse, const std::function<bool()>& stopToUse, AudioFolderScan& scanToFill)
        : recursive (recursiveToUse), shouldStop (stopToUse), scan (scanToFill) {}

    void walkRoot (const std::string& root)
    {
        EntryStatus info;
        if (! statEntry (root, info) || ! info.isFolder)
            return;

        visited.insert (info.id);
        walk (root, {}, 0);

        // Folders reached only through links, breadth first so that the shortest link path wins.
        for (size_t next = 0; next < linkedFolders.size() && ! stopped; ++next)
        {
            const auto pending = linkedFolders[next];
            EntryStatus target;
            if (! statEntry (pending.path, target) || ! target.isFolder)
                continue;
            if (visited.insert (target.id).second)
                walk (pending.path, pending.relative, pending.depth);
        }
    }

    bool stopped = false;

private:
    struct PendingFolder
    {
        std::string path, relative;
        int depth = 0;
    };

    [[nodiscard]] bool stopNow()
    {
        stopped = stopped || stopOrCancelRequested (shouldStop);
        return stopped;
    }

    void walk (const std::string& folder, const std::string& relative, int depth)
    {
        std::vector<std::string> names;
        const bool listed = listFolder (folder, names, [this] { return stopNow(); });
        if (stopped)
            return;
        if (! listed)
        {
            // A folder that cannot be listed may hold files; they are not dropped in silence.
            scan.unreadableFolders.push_back (relative.empty() ? textOfBytes (folder) : textOfBytes (relative));
            return;
        }

        std::sort (names.begin(), names.end());
        const auto prefix = folderPrefix (folder);

        for (const auto& name : names)
        {
            if (stopNow())
                return;

            const auto path = prefix + name;
            EntryStatus info;
            if (! statEntry (path, info))
            {
                if (info.failure.isNotEmpty() && (recursive || hasSupportedExtension (name)))
                    scan.unopenablePaths.emplace_back (textOfBytes (recursive ? relative + name : name), info.failure);
                continue;
            }

            if (info.isFolder)
            {
                enterFolder (path, name, info, relative, depth);
                if (stopped)
                    return;
            }
            else if (info.isRegular && hasSupportedExtension (name))
            {
                addFile (path, name, relative);
            }
        }
    }

    void enterFolder (const std::string& path, const std::string& name, const EntryStatus& info,
                      const std::string& relative, int depth)
    {
        if (! recursive)
            return;
        if (startsWithPlx (name) || depth + 1 >= maxFolderDepth)
        {
            // Left out on purpose, and said so.
            (startsWithPlx (name) ? scan.plxFolders : scan.tooDeepFolders).push_back (textOfBytes (relative + name + "/"));
            return;
        }

        if (isFolderLink (path))
        {
            linkedFolders.push_back ({ path, relative + name + "/", depth + 1 });
            return;
        }

        if (! visited.insert (info.id).second)
            return; // a bind mount of a folder searched already

        walk (path, relative + name + "/", depth + 1);
    }

    void addFile (const std::string& path, const std::string& name, const std::string& relative)
    {
        if (isValidUtf8 (path))
            scan.files.emplace_back (utf8Text (path));
        else
            scan.unreadableNames.push_back (textOfBytes (recursive ? relative + name : name));
    }

    const bool recursive;
    const std::function<bool()>& shouldStop;
    AudioFolderScan& scan;
    std::set<std::pair<juce::uint64, juce::uint64>> visited;
    std::vector<PendingFolder> linkedFolders;
};

/** A file's place in the sorted list: its path relative to the target, one folder or name at a
    time, each compared without regard to case and then, between names that differ only in case,
    as written. The separator never takes part, so "kit/..." comes before "kit2/..." on every
    platform (as '/' would sort before '2' but '\\' after it). */
struct SortKey
{
    explicit SortKey (const juce::String& relativePath)
    {
        parts.addTokens (relativePath, "/\\", {});
        for (const auto& part : parts)
            upperParts.add (part.toUpperCase());
    }

    [[nodiscard]] bool operator<(const SortKey& other) const
    {
        const auto n = std::min (parts.size(), other.parts.size());
        for (int i = 0; i < n; ++i)
            if (const auto c = upperParts[i].compare (other.upperParts[i]); c != 0)
                return c < 0;
        if (parts.size() != other.parts.size())
            return parts.size() < other.parts.size();
        for (int i = 0; i < n; ++i)
            if (const auto c = parts[i].compare (other.parts[i]); c != 0)
                return c < 0;
        return false;
    }

    juce::StringArray parts, upperParts;
};

void sortByRelativePath (std::vector<juce::File>& files, const juce::File& targetFolder)
{
    std::vector<std::pair<SortKey, juce::File>> keyed;
    keyed.reserve (files.size());
    for (auto& f : files)
        keyed.emplace_back (SortKey (f.getRelativePathFrom (targetFolder)), std::move (f));

    std::sort (keyed.begin(), keyed.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });

    files.clear();
    for (auto& [key, f] : keyed)
        files.push_back (std::move (f));
}

/** " — " (an em dash with a space on each side) between a file and its admission error. */
[[nodiscard]] juce::String emDashSeparator()
{
    return juce::String (juce::CharPointer_UTF8 (" \xe2\x80\x94 "));
}

/** The depth a report line says a file is written at. */
[[nodiscard]] juce::String depthTextFor (int targetBitDepth)
{
    return targetBitDepth > 0 ? juce::String (targetBitDepth) + "-bit" : juce::String ("original bit depth");
}
} // namespace

bool isSupportedAudioFile (const juce::File& file)
{
    // The engine's rule, less its tolerance of spaces after the extension.
    const auto ext = file.getFileExtension();
    return ext == ext.trimEnd() && audioFileKindForExtension (ext) != AudioFileKind::other;
}

AudioFolderScan scanAudioFolder (const juce::File& targetFolder, bool includeSubfolders, const std::function<bool()>& shouldStop)
{
    AudioFolderScan scan;
    const auto rootText = targetFolder.getFullPathName();
    const std::string root (rootText.toRawUTF8()); // the bytes as they are, valid or not
    if (root.empty())
        return scan;

    FolderWalker walker (includeSubfolders, shouldStop, scan);
    walker.walkRoot (root);

    sortByRelativePath (scan.files, targetFolder);
    std::sort (scan.unreadableNames.begin(), scan.unreadableNames.end(),
               [] (const juce::String& a, const juce::String& b) { return a.toUpperCase().compare (b.toUpperCase()) < 0; });
    return scan;
}

std::vector<juce::File> collectAudioFiles (const juce::File& targetFolder, bool includeSubfolders,
                                           const std::function<bool()>& shouldStop)
{
    return scanAudioFolder (targetFolder, includeSubfolders, shouldStop).files;
}

juce::String displayableText (const juce::String& text)
{
    const std::string bytes (text.toRawUTF8());
    return isValidUtf8 (bytes) ? escapeControlCharacters (text) : textOfBytes (bytes);
}

bool deliverPreflightOutOfMemory (const PreflightLiveTextCallback& onLiveText, const PreflightFinishedCallback& onFinished)
{
    try
    {
        const juce::String message (preflightOutOfMemoryText);
        if (onLiveText != nullptr)
            onLiveText (message);
        if (onFinished != nullptr)
            onFinished ({}, { message }, { message }, true);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        // Not even the message fits; the controller sees a preflight that never finished.
        return false;
    }
}

//==============================================================================
/** The file being examined and how it is named. */
struct PreflightRun::FileInCheck
{
    FileInCheck (const juce::File& fileToCheck, const juce::String& path, int number)
        : file (fileToCheck), displayPath (path), entry (positionText (number) + " " + path) {}

    const juce::File& file;
    juce::String displayPath; // as the terminal and the report name it
    juce::String entry;       // its number and display path
    juce::int64 sizeBytes = 0;
    juce::String sizeText;
    bool inPair = false;     // a member of an L/R pair that will be joined
    bool mayHaveCopy = true; // its content hash may find it a duplicate group
};

/** What examining one file found. The run puts it into its texts and findings in file order,
    whichever job examined the file. */
struct PreflightRun::FileOutcome
{
    bool cancelled = false;
    bool outOfMemory = false;              // met on a job's thread; the run's thread rethrows it
    std::vector<juce::String> lineUpdates; // the file's terminal line, each state in turn
    juce::String reportLine;
    std::optional<juce::String> contentHash; // for the duplicate groups
    PreflightFindings found;                 // this file's entries alone
    PreflightFileRecord record;              // the same findings as data
};

/** One examination in progress: the format manager of the thread that makes it, that thread's
    stop test, and what it found. */
struct PreflightRun::Examination
{
    juce::AudioFormatManager& manager;
    std::function<bool()> stopNow;
    FileOutcome out;
};

PreflightRun::PreflightRun (PreflightRequest requestToUse, juce::AudioFormatManager& manager, PreflightCallbacks callbacksToUse)
    : request (std::move (requestToUse)),
      checks (checkSettingsFrom (request)),
      targetFolder (request.targetFolder),
      formatManager (manager),
      callbacks (std::move (callbacksToUse))
{
}

bool PreflightRun::stopRequested() const
{
    return stopOrCancelRequested (callbacks.shouldStop);
}

void PreflightRun::flushLiveText (bool forced)
{
    if (callbacks.onLiveText == nullptr)
        return;

    const juce::uint32 now = callbacks.clock != nullptr ? callbacks.clock() : juce::Time::getMillisecondCounter();
    if (! forced && lastLiveTextMs != 0 && now - lastLiveTextMs < liveTextIntervalMs)
        return;

    lastLiveTextMs = now;

    size_t length = 0;
    for (const auto& line : terminalLines)
        length += line.getNumBytesAsUTF8() + 1;

    // Gathered as bytes: appending to a juce::String measures the whole string each time.
    std::string bytes;
    bytes.reserve (length);
    for (const auto& line : terminalLines)
    {
        bytes.append (line.toRawUTF8(), line.getNumBytesAsUTF8());
        bytes.push_back ('\n');
    }

    callbacks.onLiveText (juce::String (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size())));
}

bool PreflightRun::run()
{
    try
    {
        return runSteps();
    }
    catch (const std::bad_alloc&)
    {
    }

    // The run's own storage is released first so that the message has room.
    releaseRunStorage();
    return deliverPreflightOutOfMemory (callbacks.onLiveText, callbacks.onFinished);
}

void PreflightRun::releaseRunStorage() noexcept
{
    std::vector<juce::String>().swap (terminalLines);
    result = PreflightResult();
    findings = PreflightFindings();
    pairMembers.clear();
}

bool PreflightRun::runSteps()
{
    auto listing = scanAudioFolder (targetFolder, request.includeSubfolders, callbacks.shouldStop);
    // A listing cut short by a stop request is not a folder without files.
    if (stopRequested())
        return false;

    writeOpening (listing);
    result.files = std::move (listing.files);

    if (result.files.empty())
    {
        finishWithoutFiles (! listing.unreadableNames.empty() || ! listing.unreadableFolders.empty()
                            || ! listing.unopenablePaths.empty());
        return true;
    }

    // START would fail at its first step: it is said now, and START is blocked.
    const auto outputPlace = request.outputRoot.isEmpty() ? targetFolder : juce::File (request.outputRoot);
    if (const auto problem = outputPlaceProblem (outputPlace); problem.isNotEmpty())
    {
        addBlockingLine (outputPlaceBlockedText + problem + ".");
        flushLiveText (true);
    }

    if (request.joinLRMonoPairs)
        collectPairs();

    // Only a file that may have a copy is hashed: a group of one is never shown.
    if (request.detectDupEmpty)
        mayHaveCopies = filesThatMayHaveCopies (result.files, callbacks.shouldStop);
    if (stopRequested())
        return false;

    if (! examineFiles())
        return false;

    appendReportTail (request, findings, terminalLines, result.reportLines);
    flushLiveText (true);
    finish();
    return true;
}

void PreflightRun::writeOpening (const AudioFolderScan& listing)
{
    const auto numFound = listing.files.size() + listing.unreadableNames.size();

    // The folder's own path may not be UTF-8 either; it is shown, never taken apart as text.
    const auto folderPath = displayableText (targetFolder.getFullPathName());
    const auto folderName = folderPath.fromLastOccurrenceOf (juce::File::getSeparatorString(), false, false);

    terminalLines.clear();
    terminalLines.push_back ("Target folder path:");
    terminalLines.push_back (folderPath);
    terminalLines.emplace_back();
    terminalLines.push_back ("Found " + juce::String (static_cast<int> (numFound)) + " audio files in " + folderName + ":");
    terminalLines.emplace_back();

    auto& reportLines = result.reportLines;
    reportLines.push_back ("Preflight summary");
    reportLines.push_back ("Folder: " + folderPath);
    reportLines.push_back ("Supported audio files found: " + juce::String (static_cast<int> (numFound)));
    reportLines.emplace_back();

    // Files found but impossible to name, and folders that could not be listed, are never
    // dropped in silence: they block START.
    for (const auto& name : listing.unreadableFolders)
        addBlockingLine (name + emDashSeparator() + unreadableFolderText);
    for (const auto& name : listing.unreadableNames)
        addBlockingLine (name + emDashSeparator() + unreadableNameText);
    for (const auto& [name, reason] : listing.unopenablePaths)
        addBlockingLine (name + emDashSeparator() + unopenablePathText + reason);

    // Folders left out on purpose are named (the first few of each kind) without blocking START.
    for (const auto& [folders, reason] : { std::pair (&listing.plxFolders, plxFolderLeftOutText),
                                           std::pair (&listing.tooDeepFolders, tooDeepFolderLeftOutText) })
    {
        std::vector<juce::String> lines;
        for (size_t i = 0; i < folders->size() && i < static_cast<size_t> (maxLeftOutFoldersNamed); ++i)
            lines.push_back ((*folders)[i] + emDashSeparator() + reason);
        if (folders->size() > static_cast<size_t> (maxLeftOutFoldersNamed))
            lines.push_back ("... and " + juce::String (static_cast<int> (folders->size()) - maxLeftOutFoldersNamed)
                             + " more folders left out for the same reason.");
        for (const auto& line : lines)
        {
            terminalLines.push_back (line);
            reportLines.push_back (line);
        }
    }
    flushLiveText (true);
}

void PreflightRun::finishWithoutFiles (bool anyUnreadable)
{
    for (auto* lines : { &terminalLines, &result.reportLines })
    {
        if (! anyUnreadable)
            lines->push_back (noSupportedFilesText);
        lines->emplace_back();
    }

    flushLiveText (true);
    finish();
}

void PreflightRun::collectPairs()
{
    const bool relativeNames = request.includeSubfolders;
    const auto scan = findLRPairs (formatManager, result.files, targetFolder, relativeNames);
    for (const auto& pair : scan.pairs)
    {
        pairMembers.insert (pair.left);
        pairMembers.insert (pair.right);
    }

    for (const auto& pair : scan.pairs)
    {
        const auto leftName = displayPathFor (pair.left, targetFolder, relativeNames);
        const auto rightName = displayPathFor (pair.right, targetFolder, relativeNames);

        if (! pairFitsInMemory (pair, request.targetSampleRate))
            addBlockingLine (leftName + " + " + rightName + lrPairTooLargeText);

        findings.pairLines.push_back (positionText (pair.leftIndex + 1) + " " + leftName + " + " + rightName + " -> "
                                      + pair.baseName + "_ST"
                                      + outputExtensionFor (pair.left, request.preserveOriginalFormat != 0));
    }
    findings.pairWarnings = scan.warnings;
}

//==============================================================================
/** The jobs of a run with more than one: the engine's job threads, each with its own format
    manager, examine the files in file order and leave what they found for the run's thread, which
    puts the outcomes together in file order. Whole-file work is held to the memory budget summed
    over the jobs: a job waits for room before it starts on a file (a job alone never waits).
    Destroying the jobs asks every one to stop, which ends its reads at their next block, and
    waits for them. */
class PreflightRun::ExaminationJobs
{
public:
    ExaminationJobs (const PreflightRun& runToServe, int numJobs)
        : run (runToServe), outcomes (runToServe.result.files.size()), memory (memoryBudgetBytes()),
          bytesPerFile (bytesPerExamination (runToServe.request.chunkSeconds)), threads (numJobs, examinations())
    {
    }

    [[nodiscard]] bool started() const noexcept { return threads.getNumStarted() > 0; }

    /** Waits for the outcome of the file; false when the run is asked to stop first. */
    [[nodiscard]] bool waitFor (size_t index, FileOutcome& outcome)
    {
        std::unique_lock<std::mutex> guard (lock);
        while (! outcomes[index].has_value())
        {
            guard.unlock();
            if (run.stopRequested())
                return false;
            guard.lock();
            if (! outcomes[index].has_value())
                delivered.wait_for (guard, std::chrono::milliseconds (10));
        }

        outcome = std::move (*outcomes[index]);
        outcomes[index].reset();
        return true;
    }

private:
    /** Every file's examination, in file order: the jobs' first tasks. */
    [[nodiscard]] std::deque<JobThreads::Task> examinations()
    {
        std::deque<JobThreads::Task> all;
        for (size_t i = 0; i < outcomes.size(); ++i)
            all.push_back ([this, i] (juce::AudioFormatManager& manager) { examine (i, manager); });
        return all;
    }

    /** The most a job holds while it examines one file: the analysis chunk at the highest input
        rate in two channels of floats, and the readers' own buffers. */
    [[nodiscard]] static double bytesPerExamination (double chunkSeconds)
    {
        const double frames = std::clamp (std::round (maxInputSampleRate * chunkSeconds), 1.0,
                                          static_cast<double> (maxAnalysisChunkFrames));
        return frames * 2.0 * sizeof (float) + 4.0 * 1048576.0;
    }

    /** One file on a job thread. A stop while it waits for memory leaves the file without an
        outcome: the run's thread stops waiting for it too. */
    void examine (size_t index, juce::AudioFormatManager& manager)
    {
        if (! memory.take (bytesPerFile, [] { return ::stopRequested(); }))
            return;

        FileOutcome outcome;
        try
        {
            Examination exam { manager, [] { return ::stopRequested(); }, {} };
            run.examineFile (index, exam);
            outcome = std::move (exam.out);
        }
        catch (const std::bad_alloc&)
        {
            outcome = FileOutcome();
            outcome.outOfMemory = true;
        }
        memory.giveBack (bytesPerFile);

        {
            const std::lock_guard<std::mutex> guard (lock);
            outcomes[index] = std::move (outcome);
        }
        delivered.notify_all();
    }

    const PreflightRun& run;
    std::mutex lock; // guards outcomes
    std::condition_variable delivered;
    std::vector<std::optional<FileOutcome>> outcomes;
    SharedMemoryBudget memory;
    const double bytesPerFile;
    JobThreads threads; // last: its threads end before what they use goes
};

bool PreflightRun::examineFiles()
{
    const auto numFiles = result.files.size();
    const int numJobs = static_cast<int> (std::min<size_t> (static_cast<size_t> (jobs), numFiles));

    if (numJobs > 1)
    {
        ExaminationJobs examinations (*this, numJobs);
        if (examinations.started())
        {
            for (size_t i = 0; i < numFiles; ++i)
            {
                FileOutcome outcome;
                if (! startFile (i) || ! examinations.waitFor (i, outcome) || ! finishFile (i, outcome))
                    return false;
            }
            return true;
        }
    }

    for (size_t i = 0; i < numFiles; ++i)
    {
        if (! startFile (i))
            return false;

        Examination exam { formatManager, [this] { return stopRequested(); }, {} };
        examineFile (i, exam);
        if (! finishFile (i, exam.out))
            return false;
    }
    return true;
}

bool PreflightRun::startFile (size_t index)
{
    if (stopRequested())
        return false;

    const auto& file = result.files[index];
    if (callbacks.onProgress != nullptr)
        callbacks.onProgress (static_cast<int> (index) + 1, static_cast<int> (result.files.size()));

    terminalLines.push_back ("Reading " + displayPathFor (file, targetFolder, request.includeSubfolders) + "...");
    flushLiveText (false);
    return true;
}

bool PreflightRun::finishFile (size_t index, FileOutcome& outcome)
{
    if (outcome.outOfMemory)
        throw std::bad_alloc();
    if (outcome.cancelled)
        return false;

    result.reportLines.push_back (std::move (outcome.reportLine));

    auto& found = outcome.found;
    findings.startBlocked = findings.startBlocked || found.startBlocked;
    findings.convertsToWav = findings.convertsToWav || found.convertsToWav;
    findings.supportedCount += found.supportedCount;

    for (auto [list, part] : { std::pair (&findings.multiChannel, &found.multiChannel),
                               std::pair (&findings.silentSide, &found.silentSide),
                               std::pair (&findings.dualMono, &found.dualMono),
                               std::pair (&findings.pannedMono, &found.pannedMono),
                               std::pair (&findings.largeFiles, &found.largeFiles),
                               std::pair (&findings.emptyFiles, &found.emptyFiles),
                               std::pair (&findings.clippedFiles, &found.clippedFiles),
                               std::pair (&findings.resample, &found.resample),
                               std::pair (&findings.bitDepth, &found.bitDepth),
                               std::pair (&findings.unreadable, &found.unreadable),
                               std::pair (&findings.noFrames, &found.noFrames) })
        list->insert (list->end(), part->begin(), part->end());

    records.push_back (std::move (outcome.record));

    if (outcome.contentHash.has_value())
        addToDuplicateGroups (findings.duplicateGroups, *outcome.contentHash,
                              displayPathFor (result.files[index], targetFolder, request.includeSubfolders));

    // The file's line is the last one pushed; each of its states is shown in turn.
    for (auto& line : outcome.lineUpdates)
    {
        terminalLines.back() = std::move (line);
        flushLiveText (false);
    }
    return true;
}

void PreflightRun::examineFile (size_t index, Examination& exam) const
{
    // A copy of its own: the run's thread names the same File while this one asks the file
    // system about it, and on Windows each question converts the path inside the object asked.
    const juce::File file = result.files[index];
    auto& record = exam.out.record;
    record.file = file;
    record.checks = checks;

    // The identity is taken before the first byte is read, and the bytes are hashed as the
    // examination reads them; a file that changed meanwhile keeps no proof.
    record.proof.identity = sourceIdentityOf (file);
    SourceWatch watch (file, {});
    examineSource (index, file, exam);

    if (exam.out.cancelled || record.checkText.isNotEmpty() || ! record.proof.identity.known)
        return;
    record.proof.hash = watch.readHash().finish (file, record.proof.identity.size);
    if (! record.proof.hash.has_value() || sourceIdentityOf (file) != record.proof.identity)
        record.proof = {};
}

void PreflightRun::examineSource (size_t index, const juce::File& file, Examination& exam) const
{
    auto& out = exam.out;
    auto& record = out.record;
    FileInCheck check (file, displayPathFor (file, targetFolder, request.includeSubfolders), static_cast<int> (index) + 1);

    check.sizeBytes = file.getSize();
    check.sizeText = formatSizeMB (check.sizeBytes);
    check.inPair = pairMembers.count (file) > 0;
    check.mayHaveCopy = mayHaveCopies.empty() || mayHaveCopies[index] != 0;
    record.inPair = check.inPair;
    record.mayHaveCopy = check.mayHaveCopy;

    // The check reads a FLAC or float file whole; the measurements ride along on that read.
    FileMeasurements measured;
    const MeasureRequest wanted = measureRequestFor (check.inPair);
    const WholeFileRead measureOnTheWay = [&measured, &wanted] (juce::AudioFormatReader& reader) {
        measured = measureInOnePass (reader, wanted);
        return ! measured.readFailed;
    };

    record.checkText = preflightCheck (exam.manager, file, checks, check.inPair, measureOnTheWay);
    if (exam.stopNow())
    {
        out.cancelled = true;
        return;
    }

    if (record.checkText.isEmpty())
    {
        auto reader = openAudioReader (exam.manager, file);
        juce::String hashRefusal;
        // An open cut short by the stop says nothing of the file, nor does a read it cut short.
        if (reader != nullptr)
            hashRefusal = measureAudio (check, std::move (reader), measured, record);
        if ((reader == nullptr || readFailsFor (check, record)) && exam.stopNow())
        {
            out.cancelled = true;
            return;
        }
        // A file the system refused since its check (no descriptor left, say) is not corrupt.
        if (! record.opened)
            if (const auto reason = lastFileSystemReason(); reason.isNotEmpty())
                record.checkText = systemRefusalPrefix + reason;
        // Nor is one that could not be read again for its hash; but without the hash nobody can
        // tell whether it is a copy of another file, so it blocks the start like any refusal.
        if (hashRefusal.isNotEmpty())
            record.checkText = hashRefusal;
    }

    describeFile (check, record, out);
}

MeasureRequest PreflightRun::measureRequestFor (bool inPair) const
{
    return ::measureRequestFor (checks, ! inPair && (request.detectDupEmpty || request.detectClipped));
}

bool PreflightRun::levelsWantedFor (const FileInCheck& check) const
{
    return ! check.inPair && (request.detectDupEmpty || request.detectClipped);
}

juce::String PreflightRun::measureAudio (const FileInCheck& check, std::unique_ptr<juce::AudioFormatReader> reader,
                                         FileMeasurements& measured, PreflightFileRecord& record) const
{
    record.opened = true;
    record.probe = probeReader (*reader);
    const int channels = record.probe.numChannels;
    if (channels != 1 && channels != 2)
        return {};

    juce::String hashRefusal;
    if (request.detectDupEmpty && ! check.inPair && check.mayHaveCopy)
        if (auto hash = fileContentHash (check.file, hashRefusal); hash.isNotEmpty())
            record.contentHash = std::move (hash);

    // A file the check did not read whole (integer PCM) is read here, once, when anything is measured.
    if (! measured.made && (levelsWantedFor (check) || channels == 2))
        measured = measureInOnePass (*reader, measureRequestFor (check.inPair));
    reader.reset();

    record.measuredWith = measureRequestFor (check.inPair);
    record.measured = measured;
    const bool clipped = measured.peak.has_value() && isClippedPeak (*measured.peak);
    record.reasons = rewriteReasonsFor (check.file, record.probe, clipped, checks);
    if (channels == 2 && measured.made && ! measured.readFailed)
        record.stereo = stereoDecisionOf (measured, request.stripSilentStereoSide);
    return hashRefusal;
}

bool PreflightRun::readFailsFor (const FileInCheck& check, const PreflightFileRecord& record) const
{
    // A failed read fails the first step that reads: the levels when they are measured, else the
    // stereo analysis.
    const auto& measured = record.measured;
    const auto channels = record.probe.numChannels;
    if (! record.opened || (channels != 1 && channels != 2))
        return false;
    const bool levelsFail = measured.readFailed || ! measured.peak.has_value() || ! std::isfinite (*measured.peak);
    return (levelsWantedFor (check) && levelsFail) || (channels == 2 && measured.readFailed);
}

void PreflightRun::describeFile (const FileInCheck& check, const PreflightFileRecord& record, FileOutcome& out) const
{
    auto& found = out.found;
    if (record.checkText.isNotEmpty())
    {
        found.startBlocked = true;
        out.reportLine = check.entry + emDashSeparator() + record.checkText;
        out.lineUpdates.push_back (out.reportLine);
        return;
    }

    const bool preserveFormat = request.preserveOriginalFormat != 0;
    out.reportLine = check.displayPath + " -> " + outputExtensionFor (check.file, preserveFormat) + " ("
                     + depthTextFor (request.targetBitDepth) + ")";

    if (! record.opened)
    {
        out.lineUpdates.push_back (check.entry + " (corrupt, size " + check.sizeText + ")");
        found.unreadable.push_back (check.entry);
        return;
    }

    const auto& probe = record.probe;
    const int channels = probe.numChannels;
    const char* kind = channels == 1 ? "mono" : (channels == 2 ? "stereo" : "multi");
    // What the run will do with a file without frames (skip it), and a repaired header, are said here.
    out.lineUpdates.push_back (check.entry + " (" + kind + ", size " + check.sizeText + (probe.headerRepaired ? ", header repaired" : "")
                               + (probe.lengthInSamples == 0 ? ", no audio frames: will be skipped" : "") + ")");

    if (channels != 1 && channels != 2)
    {
        found.multiChannel.push_back (check.entry);
        return;
    }

    ++found.supportedCount;
    out.contentHash = record.contentHash;

    if (probe.lengthInSamples == 0)
        found.noFrames.push_back (check.entry);

    if (check.sizeBytes > largeFileLimitBytes)
        found.largeFiles.push_back (check.entry + " (" + check.sizeText + ")");

    if (levelsWantedFor (check) && ! measureLevels (check, record.measured, found))
        return readFailed (check, out);

    if (record.reasons.resample && probe.sampleRateHz > 0)
        found.resample.push_back (check.entry);

    if (request.targetBitDepth > 0 && probe.bitsPerSample > 0 && probe.bitsPerSample != request.targetBitDepth)
        found.bitDepth.push_back (check.entry);

    if (channels == 2 && ! examineStereo (check, record.measured, found))
        return readFailed (check, out);

    if (record.reasons.formatChange)
        found.convertsToWav = true;
}

bool PreflightRun::measureLevels (const FileInCheck& check, const FileMeasurements& measured, PreflightFindings& found) const
{
    if (measured.readFailed || ! measured.peak.has_value() || ! std::isfinite (*measured.peak))
        return false;

    const double peak = *measured.peak;

    if (request.detectDupEmpty && isEmptyPeak (peak))
        found.emptyFiles.push_back (check.entry);
    if (request.detectClipped && isClippedPeak (peak))
        found.clippedFiles.push_back (check.entry);
    return true;
}

bool PreflightRun::examineStereo (const FileInCheck& check, const FileMeasurements& measured, PreflightFindings& found) const
{
    if (measured.readFailed)
        return false;

    const auto& analysis = measured.stereo;
    switch (stereoDecisionOf (measured, request.stripSilentStereoSide))
    {
        case StereoDecision::OneSided:
            found.silentSide.push_back (check.entry + " -> mono from " + (measured.oneSided.keptSide == 0 ? "LEFT" : "RIGHT"));
            break;
        case StereoDecision::DualMono: found.dualMono.push_back (check.entry); break;
        case StereoDecision::PannedMono:
            found.pannedMono.push_back (check.entry + " -> _MONO_pan" + (analysis.leftLouder ? "L" : "R")
                                        + juce::String (analysis.panPercent));
            break;
        case StereoDecision::TrueStereo: break;
    }
    return true;
}

void PreflightRun::readFailed (const FileInCheck& check, FileOutcome& out) const
{
    // The file is shown as unreadable and the rest of its steps are skipped.
    out.lineUpdates.push_back (check.entry + " (audio read failed)");
    out.found.unreadable.push_back (check.entry);
}

void PreflightRun::addBlockingLine (const juce::String& line)
{
    findings.startBlocked = true;
    terminalLines.push_back (line);
    result.reportLines.push_back (line);
}

void PreflightRun::finish()
{
    result.terminalLines = std::move (terminalLines);
    result.startBlocked = findings.startBlocked;
    if (callbacks.onRecords != nullptr)
        callbacks.onRecords (std::move (records));
    if (callbacks.onFinished != nullptr)
        callbacks.onFinished (std::move (result.files), std::move (result.terminalLines), std::move (result.reportLines),
                              result.startBlocked);
}

std::optional<PreflightResult> runPreflight (const PreflightRequest& request, juce::AudioFormatManager& formatManager,
                                             PreflightProgressCallback onProgress, PreflightLiveTextCallback onLiveText,
                                             std::function<bool()> shouldStop)
{
    std::optional<PreflightResult> delivered;

    PreflightCallbacks callbacks;
    callbacks.onProgress = std::move (onProgress);
    callbacks.onLiveText = std::move (onLiveText);
    callbacks.shouldStop = std::move (shouldStop);
    PreflightRecords records;
    callbacks.onRecords = [&records] (PreflightRecords made) { records = std::move (made); };
    callbacks.onFinished = [&delivered] (std::vector<juce::File> files, std::vector<juce::String> terminalLines,
                                         std::vector<juce::String> reportLines, bool startBlocked) {
        delivered = PreflightResult { std::move (files), std::move (terminalLines), std::move (reportLines), startBlocked, {} };
    };

    PreflightRun run (request, formatManager, std::move (callbacks));
    if (! run.run())
        return std::nullopt;
    if (delivered.has_value())
        delivered->records = std::move (records);
    return delivered;
}
