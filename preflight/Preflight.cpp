#include "preflight/Preflight.h"

#include "engine/AudioInput.h"
#include "engine/MonoConversion.h"
#include "engine/StereoAnalysis.h"
#include "preflight/ContentHash.h"
#include "preflight/DisplayText.h"
#include "preflight/LRPairs.h"
#include "preflight/PreflightReport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <new>
#include <set>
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
/** Files of at least 512 MiB get the large-file warning (resampling loads a whole file). */
constexpr juce::int64 largeFileLimitBytes = 536870911;

/** Deeper folder chains than this are not searched. */
constexpr int maxFolderDepth = 128;

[[nodiscard]] bool listingStopped (const std::function<bool()>& shouldStop)
{
    return juce::Thread::currentThreadShouldExit() || (shouldStop != nullptr && shouldStop());
}

/** Strict UTF-8: no stray or missing continuation bytes, no overlong forms, no surrogates,
    nothing above U+10FFFF. */
[[nodiscard]] size_t validUtf8SequenceAt (const std::string& s, size_t i)
{
    const auto byte = [&s] (size_t k) { return k < s.size() ? (unsigned char) s[k] : 0u; };
    const auto cont = [&byte] (size_t k) { return (byte (k) & 0xc0u) == 0x80u; };
    const auto b0 = byte (i);

    if (b0 < 0x80)
        return 1;
    if (b0 >= 0xc2 && b0 <= 0xdf)
        return cont (i + 1) ? 2 : 0;
    if (b0 >= 0xe0 && b0 <= 0xef)
    {
        const auto b1 = byte (i + 1);
        const bool ok = cont (i + 1) && cont (i + 2) && ! (b0 == 0xe0 && b1 < 0xa0) && ! (b0 == 0xed && b1 >= 0xa0);
        return ok ? 3 : 0;
    }
    if (b0 >= 0xf0 && b0 <= 0xf4)
    {
        const auto b1 = byte (i + 1);
        const bool ok = cont (i + 1) && cont (i + 2) && cont (i + 3) && ! (b0 == 0xf0 && b1 < 0x90) && ! (b0 == 0xf4 && b1 >= 0x90);
        return ok ? 4 : 0;
    }
    return 0;
}

[[nodiscard]] bool isValidUtf8 (const std::string& s)
{
    for (size_t i = 0; i < s.size();)
    {
        const auto n = validUtf8SequenceAt (s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

/** The bytes as text: valid UTF-8 kept, every other byte written as "\xNN". */
[[nodiscard]] juce::String textOfBytes (const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size();)
    {
        if (const auto n = validUtf8SequenceAt (s, i); n > 0)
        {
            out.append (s, i, n);
            i += n;
            continue;
        }

        static const char* const hex = "0123456789ABCDEF";
        const auto b = (unsigned char) s[i++];
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}

[[nodiscard]] bool hasSupportedExtension (const std::string& name)
{
    const auto dot = name.rfind ('.');
    if (dot == std::string::npos)
        return false;

    auto ext = name.substr (dot);
    for (auto& c : ext)
        c = (char) std::tolower ((unsigned char) c);
    return ext == ".wav" || ext == ".wave" || ext == ".aif" || ext == ".aiff" || ext == ".flac";
}

[[nodiscard]] bool startsWithPlx (const std::string& name)
{
    return name.size() >= 3 && std::tolower ((unsigned char) name[0]) == 'p' && std::tolower ((unsigned char) name[1]) == 'l'
           && std::tolower ((unsigned char) name[2]) == 'x';
}

#if JUCE_WINDOWS
/** What a path leads to, links followed; the volume and file index name a real folder. */
struct EntryStatus
{
    bool isFolder = false, isRegular = false;
    std::pair<juce::uint64, juce::uint64> id;
};

[[nodiscard]] std::wstring widePath (const std::string& path)
{
    return juce::String::fromUTF8 (path.data(), (int) path.size()).toWideCharPointer();
}

[[nodiscard]] bool statEntry (const std::string& path, EntryStatus& status)
{
    const auto handle = CreateFileW (widePath (path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;

    BY_HANDLE_FILE_INFORMATION info {};
    const bool known = GetFileInformationByHandle (handle, &info) != 0;
    const auto type = GetFileType (handle);
    CloseHandle (handle);

    if (! known)
        return false;

    status.isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status.isRegular = ! status.isFolder && type == FILE_TYPE_DISK;
    status.id = { (juce::uint64) info.dwVolumeSerialNumber, ((juce::uint64) info.nFileIndexHigh << 32) | info.nFileIndexLow };
    return true;
}

/** Symbolic links, junctions and mounted folders are all reparse points. */
[[nodiscard]] bool isReparsePoint (const std::string& path)
{
    const auto attributes = GetFileAttributesW (widePath (path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

/** Walks the folders as the file system names them (UTF-16 names, kept as UTF-8). Only regular
    files are candidates (links followed). Every real folder (volume and file index) is searched
    once: first the folders that are really inside the target, then, in order, those that only
    links lead to, each on the first link path that reaches it; entries are taken in name order. */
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
        stopped = stopped || listingStopped (shouldStop);
        return stopped;
    }

    void walk (const std::string& folder, const std::string& relative, int depth)
    {
        const auto prefix = (! folder.empty() && (folder.back() == '\\' || folder.back() == '/')) ? folder : folder + "\\";
        std::vector<std::string> names;
        bool listed = false;
        WIN32_FIND_DATAW found {};
        const auto search = FindFirstFileW (widePath (prefix + "*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE)
        {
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
        }
        if (stopped)
            return;
        if (! listed)
        {
            // A folder that cannot be listed may hold files; they are not dropped in silence.
            scan.unreadableFolders.push_back (relative.empty() ? textOfBytes (folder) : textOfBytes (relative));
            return;
        }

        std::sort (names.begin(), names.end());

        for (const auto& name : names)
        {
            if (stopNow())
                return;

            const auto path = prefix + name;
            EntryStatus info;
            if (! statEntry (path, info))
                continue;   // gone, or a link to nothing

            if (info.isFolder)
            {
                if (! recursive || startsWithPlx (name) || depth + 1 >= maxFolderDepth)
                    continue;

                if (isReparsePoint (path))
                {
                    linkedFolders.push_back ({ path, relative + name + "/", depth + 1 });
                    continue;
                }

                if (! visited.insert (info.id).second)
                    continue;

                walk (path, relative + name + "/", depth + 1);
                if (stopped)
                    return;
            }
            else if (info.isRegular && hasSupportedExtension (name))
            {
                if (isValidUtf8 (path))
                    scan.files.emplace_back (juce::String::fromUTF8 (path.data(), (int) path.size()));
                else
                    scan.unreadableNames.push_back (textOfBytes (recursive ? relative + name : name));
            }
        }
    }

    const bool recursive;
    const std::function<bool()>& shouldStop;
    AudioFolderScan& scan;
    std::set<std::pair<juce::uint64, juce::uint64>> visited;
    std::vector<PendingFolder> linkedFolders;
};
#else
/** Walks the folders on their bytes, as the file system names them. Only regular files are
    candidates (links followed), so a named pipe, a device or a socket is never opened. Every real
    folder (device and inode) is searched once: first the folders that are really inside the
    target, then, in order, those that only links lead to, each on the first link path that reaches
    it; entries are taken in byte order, so the path chosen does not depend on the listing order. */
class FolderWalker
{
public:
    FolderWalker (bool recursiveToUse, const std::function<bool()>& stopToUse, AudioFolderScan& scanToFill)
        : recursive (recursiveToUse), shouldStop (stopToUse), scan (scanToFill) {}

    void walkRoot (const std::string& root)
    {
        struct stat info {};
        if (::stat (root.c_str(), &info) != 0 || ! S_ISDIR (info.st_mode))
            return;

        visited.insert ({ info.st_dev, info.st_ino });
        walk (root, {}, 0);

        // Folders reached only through links, breadth first so that the shortest link path wins.
        for (size_t next = 0; next < linkedFolders.size() && ! stopped; ++next)
        {
            const auto pending = linkedFolders[next];
            struct stat target {};
            if (::stat (pending.path.c_str(), &target) != 0 || ! S_ISDIR (target.st_mode))
                continue;
            if (visited.insert ({ target.st_dev, target.st_ino }).second)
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
        stopped = stopped || listingStopped (shouldStop);
        return stopped;
    }

    void walk (const std::string& folder, const std::string& relative, int depth)
    {
        std::vector<std::string> names;
        bool listed = false;
        if (auto* dir = ::opendir (folder.c_str()))
        {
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
        }
        if (stopped)
            return;
        if (! listed)
        {
            // A folder that cannot be listed may hold files; they are not dropped in silence.
            scan.unreadableFolders.push_back (relative.empty() ? textOfBytes (folder) : textOfBytes (relative));
            return;
        }

        std::sort (names.begin(), names.end());
        const auto prefix = (! folder.empty() && folder.back() == '/') ? folder : folder + "/";

        for (const auto& name : names)
        {
            if (stopNow())
                return;

            const auto path = prefix + name;
            struct stat info {};
            if (::stat (path.c_str(), &info) != 0)
                continue;   // gone, or a link to nothing

            if (S_ISDIR (info.st_mode))
            {
                if (! recursive || startsWithPlx (name) || depth + 1 >= maxFolderDepth)
                    continue;

                struct stat own {};
                if (::lstat (path.c_str(), &own) == 0 && S_ISLNK (own.st_mode))
                {
                    linkedFolders.push_back ({ path, relative + name + "/", depth + 1 });
                    continue;
                }

                if (! visited.insert ({ info.st_dev, info.st_ino }).second)
                    continue;   // a bind mount of a folder searched already

                walk (path, relative + name + "/", depth + 1);
                if (stopped)
                    return;
            }
            else if (S_ISREG (info.st_mode) && hasSupportedExtension (name))
            {
                if (isValidUtf8 (path))
                    scan.files.emplace_back (juce::String::fromUTF8 (path.data(), (int) path.size()));
                else
                    scan.unreadableNames.push_back (textOfBytes (recursive ? relative + name : name));
            }
        }
    }

    const bool recursive;
    const std::function<bool()>& shouldStop;
    AudioFolderScan& scan;
    std::set<std::pair<dev_t, ino_t>> visited;
    std::vector<PendingFolder> linkedFolders;
};
#endif

void sortByRelativePath (std::vector<juce::File>& files, const juce::File& targetFolder)
{
    std::vector<std::pair<juce::String, juce::File>> keyed;
    keyed.reserve (files.size());
    for (auto& f : files)
        keyed.emplace_back (f.getRelativePathFrom (targetFolder).toUpperCase(), std::move (f));

    std::sort (keyed.begin(), keyed.end(), [] (const auto& a, const auto& b) { return a.first.compare (b.first) < 0; });

    files.clear();
    for (auto& [key, f] : keyed)
        files.push_back (std::move (f));
}

[[nodiscard]] bool isWavExtension (const juce::File& file)
{
    const auto ext = file.getFileExtension();
    return ext.equalsIgnoreCase (".wav") || ext.equalsIgnoreCase (".wave");
}

/** " — " (an em dash with a space on each side) between a file and its admission error. */
[[nodiscard]] juce::String emDashSeparator()
{
    return juce::String (juce::CharPointer_UTF8 (" \xe2\x80\x94 "));
}
} // namespace

bool isSupportedAudioFile (const juce::File& file)
{
    const auto path = file.getFullPathName();
    const int lastDot = path.lastIndexOfChar ('.');
    if (lastDot < 0 || lastDot < path.lastIndexOfChar (juce::File::getSeparatorChar()))
        return false;

    const auto ext = path.substring (lastDot).toLowerCase();
    return ext == ".wav" || ext == ".wave" || ext == ".aif" || ext == ".aiff" || ext == ".flac";
}

AudioFolderScan scanAudioFolder (const juce::File& targetFolder, bool includeSubfolders, const std::function<bool()>& shouldStop)
{
    AudioFolderScan scan;
    const auto rootText = targetFolder.getFullPathName();
    const std::string root (rootText.toRawUTF8());   // the bytes as they are, valid or not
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
    return isValidUtf8 (bytes) ? text : textOfBytes (bytes);
}

//==============================================================================
PreflightRun::PreflightRun (PreflightRequest requestToUse, juce::AudioFormatManager& manager, PreflightCallbacks callbacksToUse)
    : request (std::move (requestToUse)), formatManager (manager), callbacks (std::move (callbacksToUse))
{
}

bool PreflightRun::stopRequested() const
{
    return juce::Thread::currentThreadShouldExit() || (callbacks.shouldStop != nullptr && callbacks.shouldStop());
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

    juce::String text;
    text.preallocateBytes (length + 1);
    for (const auto& line : terminalLines)
        text << line << "\n";

    callbacks.onLiveText (text);
}

void PreflightRun::finish (PreflightResult&& result)
{
    if (callbacks.onFinished != nullptr)
        callbacks.onFinished (std::move (result.files), std::move (result.terminalLines), std::move (result.reportLines),
                              result.startBlocked);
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
    std::vector<juce::String>().swap (terminalLines);

    try
    {
        const juce::String message ("Not enough memory to complete preflight safely.");
        if (callbacks.onLiveText != nullptr)
            callbacks.onLiveText (message);

        PreflightResult result;
        result.terminalLines.push_back (message);
        result.reportLines.push_back (message);
        result.startBlocked = true;
        finish (std::move (result));
        return true;
    }
    catch (const std::bad_alloc&)
    {
        // Not even the message fits; the controller sees a preflight that never finished.
        return false;
    }
}

bool PreflightRun::runSteps()
{
    const juce::File targetFolder (request.targetFolder);
    const bool relativeNames = request.includeSubfolders;
    const bool preserveFormat = request.preserveOriginalFormat != 0;

    PreflightResult result;
    PreflightFindings findings;
    auto& reportLines = result.reportLines;

    auto listing = scanAudioFolder (targetFolder, request.includeSubfolders, callbacks.shouldStop);
    // A listing cut short by a stop request is not a folder without files.
    if (stopRequested())
        return false;

    result.files = std::move (listing.files);
    const auto& files = result.files;
    const int numFiles = static_cast<int> (files.size());
    const int numFound = numFiles + static_cast<int> (listing.unreadableNames.size());
    const bool anyUnreadable = numFound > numFiles || ! listing.unreadableFolders.empty();
    const auto emDash = emDashSeparator();

    // The folder's own path may not be UTF-8 either; it is shown, never taken apart as text.
    const auto folderPath = displayableText (targetFolder.getFullPathName());
    const auto folderName = folderPath.fromLastOccurrenceOf (juce::File::getSeparatorString(), false, false);

    terminalLines.clear();
    terminalLines.push_back ("Target folder path:");
    terminalLines.push_back (folderPath);
    terminalLines.emplace_back();
    terminalLines.push_back ("Found " + juce::String (numFound) + " audio files in " + folderName + ":");
    terminalLines.emplace_back();

    reportLines.push_back ("Preflight summary");
    reportLines.push_back ("Folder: " + folderPath);
    reportLines.push_back ("Supported audio files found: " + juce::String (numFound));
    reportLines.emplace_back();

    // Files found but impossible to name, and folders that could not be listed, are never
    // dropped in silence: they block START.
    for (const auto& name : listing.unreadableFolders)
    {
        findings.startBlocked = true;
        terminalLines.push_back (name + emDash + unreadableFolderText);
        reportLines.push_back (terminalLines.back());
    }
    for (const auto& name : listing.unreadableNames)
    {
        findings.startBlocked = true;
        terminalLines.push_back (name + emDash + unreadableNameText);
        reportLines.push_back (terminalLines.back());
    }
    flushLiveText (true);

    if (numFiles == 0)
    {
        if (! anyUnreadable)
            for (auto* lines : { &terminalLines, &reportLines })
            {
                lines->push_back ("No supported audio files found.");
                lines->emplace_back();
            }
        else
            for (auto* lines : { &terminalLines, &reportLines })
                lines->emplace_back();

        flushLiveText (true);
        result.terminalLines = std::move (terminalLines);
        result.startBlocked = findings.startBlocked;
        finish (std::move (result));
        return true;
    }

    std::set<juce::File> pairMembers;
    if (request.joinLRMonoPairs)
    {
        const auto scan = findLRPairs (formatManager, files, targetFolder, relativeNames);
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
            {
                findings.startBlocked = true;
                const auto line = leftName + " + " + rightName
                                + ": L/R pair is too large for safe joining. Disable L/R joining or use shorter files.";
                terminalLines.push_back (line);
                reportLines.push_back (line);
            }

            findings.pairLines.push_back (positionText (pair.leftIndex + 1) + " " + leftName + " + " + rightName + " -> "
                                          + pair.baseName + "_ST" + outputExtensionFor (pair.left, preserveFormat));
        }
        findings.pairWarnings = scan.warnings;
    }

    const juce::String depthText = request.targetBitDepth > 0 ? juce::String (request.targetBitDepth) + "-bit"
                                                              : juce::String ("original bit depth");

    for (int i = 0; i < numFiles; ++i)
    {
        if (stopRequested())
            return false;

        const auto& file = files[static_cast<size_t> (i)];
        if (callbacks.onProgress != nullptr)
            callbacks.onProgress (i + 1, numFiles);

        const auto displayPath = displayPathFor (file, targetFolder, relativeNames);
        const auto entry = positionText (i + 1) + " " + displayPath;

        terminalLines.push_back ("Reading " + displayPath + "...");
        const auto pending = terminalLines.size() - 1;
        flushLiveText (false);

        const auto sizeBytes = file.getSize();
        const auto sizeText = formatSizeMB (sizeBytes);
        const bool inPair = pairMembers.count (file) > 0;

        const auto error = preflightCheck (formatManager, file, request, inPair);
        if (stopRequested())
            return false;

        if (error.isNotEmpty())
        {
            findings.startBlocked = true;
            terminalLines[pending] = entry + emDashSeparator() + error;
            reportLines.push_back (terminalLines[pending]);
            flushLiveText (false);
            continue;
        }

        reportLines.push_back (displayPath + " -> " + outputExtensionFor (file, preserveFormat) + " (" + depthText + ")");

        auto reader = openAudioReader (formatManager, file);
        if (reader == nullptr)
        {
            terminalLines[pending] = entry + " (corrupt, size " + sizeText + ")";
            findings.unreadable.push_back (entry);
            flushLiveText (false);
            continue;
        }

        const auto probe = probeReader (*reader);
        const int channels = probe.numChannels;
        const char* kind = channels == 1 ? "mono" : (channels == 2 ? "stereo" : "multi");
        terminalLines[pending] = entry + " (" + kind + ", size " + sizeText + ")";
        flushLiveText (false);

        if (channels != 1 && channels != 2)
        {
            findings.multiChannel.push_back (entry);
            continue;
        }

        ++findings.supportedCount;

        // A failed read while a stop is requested ends the run (false); otherwise the file is
        // shown as unreadable and the rest of its steps are skipped.
        const auto failRead = [&]
        {
            if (stopRequested())
                return false;
            terminalLines[pending] = entry + " (audio read failed)";
            findings.unreadable.push_back (entry);
            flushLiveText (false);
            return true;
        };

        if (request.detectDupEmpty && ! inPair)
            addToDuplicateGroups (findings.duplicateGroups, fileContentHash (file), displayPath);

        if (sizeBytes > largeFileLimitBytes)
            findings.largeFiles.push_back (entry + " (" + sizeText + ")");

        if (! inPair && (request.detectDupEmpty || request.detectClipped))
        {
            const auto measured = measurePeak (*reader, channels);
            if (! measured)
            {
                if (! failRead())
                    return false;
                continue;
            }
            const double peak = *measured;
            if (request.detectDupEmpty && isEmptyPeak (peak))
                findings.emptyFiles.push_back (entry);
            if (request.detectClipped && isClippedPeak (peak))
                findings.clippedFiles.push_back (entry);
        }
        reader.reset();

        if (request.targetSampleRate > 0 && probe.sampleRateHz > 0 && probe.sampleRateHz != request.targetSampleRate)
            findings.resample.push_back (entry);

        if (request.targetBitDepth > 0 && probe.bitsPerSample > 0 && probe.bitsPerSample != request.targetBitDepth)
            findings.bitDepth.push_back (entry);

        if (channels == 2)
        {
            bool silentSideFound = false;
            if (request.stripSilentStereoSide)
            {
                const auto oneSided = detectOneSidedStereo (formatManager, file, request.chunkSeconds);
                if (oneSided.readFailed)
                {
                    if (! failRead())
                        return false;
                    continue;
                }
                if (oneSided.oneSided)
                {
                    silentSideFound = true;
                    findings.silentSide.push_back (entry + " -> mono from " + (oneSided.keptSide == 0 ? "LEFT" : "RIGHT"));
                }
            }

            const auto analysis = analyseStereo (formatManager, file, request.chunkSeconds, request.corrThreshold,
                                                 request.midSideTrigger, request.pannedMonoMaxDiffDb, silentSideFound);
            if (analysis.readFailed)
            {
                if (! failRead())
                    return false;
                continue;
            }

            if (! silentSideFound)
            {
                if (analysis.dualMono)
                    findings.dualMono.push_back (entry);
                else if (analysis.pannedMono)
                    findings.pannedMono.push_back (entry + " -> _MONO_pan" + (analysis.leftLouder ? "L" : "R")
                                                   + juce::String (analysis.panPercent));
            }
        }

        if (! preserveFormat && ! isWavExtension (file))
            findings.convertsToWav = true;
    }

    appendReportTail (request, findings, terminalLines, reportLines);
    flushLiveText (true);

    result.terminalLines = std::move (terminalLines);
    result.startBlocked = findings.startBlocked;
    finish (std::move (result));
    return true;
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
    callbacks.onFinished = [&delivered] (std::vector<juce::File> files, std::vector<juce::String> terminalLines,
                                         std::vector<juce::String> reportLines, bool startBlocked)
    {
        delivered = PreflightResult { std::move (files), std::move (terminalLines), std::move (reportLines), startBlocked };
    };

    PreflightRun run (request, formatManager, std::move (callbacks));
    if (! run.run())
        return std::nullopt;
    return delivered;
}
