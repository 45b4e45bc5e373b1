#include "preflight/Preflight.h"

#include "engine/AudioInput.h"
#include "engine/MonoConversion.h"
#include "engine/StereoAnalysis.h"
#include "preflight/ContentHash.h"
#include "preflight/DisplayText.h"
#include "preflight/LRPairs.h"
#include "preflight/PreflightReport.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <set>
#include <utility>

namespace
{
/** Files of at least 512 MiB get the large-file warning (resampling loads a whole file). */
constexpr juce::int64 largeFileLimitBytes = 536870911;

/** Deeper folder chains than this are not searched: a guard against link structures that the
    cycle test cannot see through. */
constexpr int maxFolderDepth = 128;

[[nodiscard]] bool listingStopped (const std::function<bool()>& shouldStop)
{
    return juce::Thread::currentThreadShouldExit() || (shouldStop != nullptr && shouldStop());
}

/** The folder a directory entry really is: links followed (a chain of at most 32). */
[[nodiscard]] juce::File realFolderOf (const juce::File& realParent, const juce::File& entry)
{
    auto real = realParent.getChildFile (entry.getFileName());
    for (int hops = 0; hops < 32 && real.isSymbolicLink(); ++hops)
        real = real.getLinkedTarget();
    return real;
}

void collectRecursively (const juce::File& folder, const juce::File& realFolder, std::vector<juce::File>& realChain,
                         std::vector<juce::File>& found, const std::function<bool()>& shouldStop, bool& stopped)
{
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
    {
        if (listingStopped (shouldStop))
        {
            stopped = true;
            return;
        }

        const auto file = entry.getFile();
        if (file.isDirectory())
        {
            if (file.getFileName().startsWithIgnoreCase ("plx"))
                continue;

            // A folder that is reached again through a link would be searched without end.
            const auto realChild = realFolderOf (realFolder, file);
            if (std::find (realChain.begin(), realChain.end(), realChild) != realChain.end()
                || static_cast<int> (realChain.size()) >= maxFolderDepth)
                continue;

            realChain.push_back (realChild);
            collectRecursively (file, realChild, realChain, found, shouldStop, stopped);
            realChain.pop_back();
            if (stopped)
                return;
        }
        else if (file.existsAsFile() && isSupportedAudioFile (file))
        {
            found.push_back (file);
        }
    }
}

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

std::vector<juce::File> collectAudioFiles (const juce::File& targetFolder, bool includeSubfolders,
                                           const std::function<bool()>& shouldStop)
{
    std::vector<juce::File> found;
    if (! targetFolder.isDirectory())
        return found;

    if (includeSubfolders)
    {
        auto realRoot = targetFolder;
        for (int hops = 0; hops < 32 && realRoot.isSymbolicLink(); ++hops)
            realRoot = realRoot.getLinkedTarget();

        std::vector<juce::File> realChain { realRoot };
        bool stopped = false;
        collectRecursively (targetFolder, realRoot, realChain, found, shouldStop, stopped);
    }
    else
    {
        for (const auto& entry : juce::RangedDirectoryIterator (targetFolder, false, "*", juce::File::findFiles))
        {
            if (listingStopped (shouldStop))
                break;

            const auto file = entry.getFile();
            if (file.isDirectory() || ! file.exists())
                continue;
            if (isSupportedAudioFile (file))
                found.push_back (file);
        }
    }

    sortByRelativePath (found, targetFolder);
    return found;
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

    result.files = collectAudioFiles (targetFolder, request.includeSubfolders, callbacks.shouldStop);
    // A listing cut short by a stop request is not a folder without files.
    if (stopRequested())
        return false;

    const auto& files = result.files;
    const int numFiles = static_cast<int> (files.size());

    terminalLines.clear();
    terminalLines.push_back ("Target folder path:");
    terminalLines.push_back (targetFolder.getFullPathName());
    terminalLines.emplace_back();
    terminalLines.push_back ("Found " + juce::String (numFiles) + " audio files in " + targetFolder.getFileName() + ":");
    terminalLines.emplace_back();
    flushLiveText (true);

    reportLines.push_back ("Preflight summary");
    reportLines.push_back ("Folder: " + targetFolder.getFullPathName());
    reportLines.push_back ("Supported audio files found: " + juce::String (numFiles));
    reportLines.emplace_back();

    if (numFiles == 0)
    {
        for (auto* lines : { &terminalLines, &reportLines })
        {
            lines->push_back ("No supported audio files found.");
            lines->emplace_back();
        }
        flushLiveText (true);
        result.terminalLines = std::move (terminalLines);
        result.startBlocked = false;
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
            const double peak = measurePeak (*reader, channels);
            if (! std::isfinite (peak))
            {
                if (! failRead())
                    return false;
                continue;
            }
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
