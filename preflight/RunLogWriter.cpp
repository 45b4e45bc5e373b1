/*
 * Builds the text of a run's log and writes it line by line to a newly created file and to an
 * optional callback. The free functions turn dates, paths, durations and output formats into short
 * texts; the header, block and footer writers join these into whole lines. Every such line passes
 * through writeLine, which escapes it, writes it, checks the file and then calls the callback. A
 * null stream means the file is out of use, and from then on the callback alone gets the lines.
 * The expected order is header, then setFileNumber and one block per file, then the footer, which
 * also syncs the file.
 */
#include "preflight/RunLogWriter.h"

#include "engine/AudioInput.h"

#include "preflight/DisplayText.h"
#include "preflight/TerminalLines.h"

#include "engine/OutputWriting.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <sys/statvfs.h>
 #include <unistd.h>
#endif

namespace
{
const juce::String separatorLine (juce::String::repeatedString ("=", 60));

juce::String twoDigits (int value)
{
    // The padding only adds zeros and never cuts, so 7 becomes "07" and a longer number stays
    // whole.
    return juce::String (value).paddedLeft ('0', 2);
}

juce::String ordinalSuffix (int day)
{
    // 11, 12 and 13 take "th" although their last digits would say otherwise, so they are caught
    // before the switch: 11 gives "th", while 21 reaches case 1 and gives "st".
    const auto lastTwo = day % 100;
    if (lastTwo >= 11 && lastTwo <= 13)
        return "th";
    switch (day % 10)
    {
        case 1: return "st";
        case 2: return "nd";
        case 3: return "rd";
        default: return "th";
    }
}

juce::String onOff (bool on)
{
    return on ? "ON" : "OFF";
}

juce::String withSlashes (const juce::String& path)
{
    // Where the separator is already '/', this changes nothing; on Windows it turns the
    // backslashes round.
    return path.replaceCharacter (juce::File::getSeparatorChar(), '/');
}

/** Creates the file only when no entry of that name exists; the system's reason otherwise. */
juce::String createNewFile (const juce::File& file)
{
    juce::String reason;
    // An empty result stands for success, which is how the constructor reads it.
    return createFileExclusively (file, reason) == CreateOutcome::created ? juce::String() : reason;
}

/** What a look at the log's path finds: a regular file (links followed) and its length. One call
    to the system per line on POSIX, where JUCE's existsAsFile and getSize would make three. */
struct LogFileState
{
    bool isFile = false;
    juce::int64 size = 0;
};

LogFileState logFileState (const juce::File& file)
{
#if ! JUCE_WINDOWS
    struct stat info
    {};
    // A missing file, a failed look and a path that now leads to a directory all give the default
    // state, which writeLine reports as the log having been removed.
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return {};
    return { true, static_cast<juce::int64> (info.st_size) };
#else
    return { file.existsAsFile(), file.getSize() };
#endif
}

juce::String shortLogReason (const juce::File& file)
{
    return shortWriteReason (file);
}
} // namespace

juce::String runLogEndLine (const RunEnding& ending)
{
    // Built up front because two of the three endings use it: 1 gives "1 file failed", 4 gives "4
    // files failed".
    const auto failed = juce::String (ending.failed) + (ending.failed == 1 ? " file failed" : " files failed");
    // Being stopped is tested before failures, so a stopped run that also had failures names both
    // in one sentence. All three endings share the opening words by which terminalSpans recognises
    // the line and accents it whole.
    if (ending.stopped)
        return "Orvane Plexa | Process stopped after " + juce::String (ending.done) + " of " + juce::String (ending.total)
               + (ending.total == 1 ? " source file" : " source files") + (ending.failed > 0 ? ", " + failed : juce::String())
               + ".";
    if (ending.failed > 0)
        return "Orvane Plexa | Process complete with errors: " + failed + ".";
    return "Orvane Plexa | Process complete.";
}

juce::String runLogFileName (juce::Time runStart)
{
    // Dots instead of colons keep the time valid in a Windows file name, and with the year first
    // the names sort by time.
    return "plx log " + runStart.formatted ("%Y-%m-%d %H.%M.%S") + ".txt";
}

juce::String formatLogDate (juce::Time time)
{
    const auto day = juce::jmax (0, time.getDayOfMonth());
    // getMonthName (false) is JUCE's own English table, independent of the C locale.
    return juce::String (day) + ordinalSuffix (day) + " " + time.getMonthName (false) + " " + juce::String (time.getYear())
           + " at " + twoDigits (time.getHours()) + "." + twoDigits (time.getMinutes());
}

juce::String logPathText (const juce::File& file, const juce::File& targetFolder)
{
    const auto fullPath = file.getFullPathName();
    // The folder itself needs its own test, as isAChildOf is false for a folder compared with
    // itself.
    if (fullPath.equalsIgnoreCase (targetFolder.getFullPathName()))
        return "/" + targetFolder.getFileName();
    // With the target folder /music/Stems, the file /music/Stems/Drums/kick.wav is shown as
    // "/Stems/Drums/kick.wav".
    if (file.isAChildOf (targetFolder))
        return "/" + targetFolder.getFileName() + "/" + withSlashes (file.getRelativePathFrom (targetFolder));
    return withSlashes (fullPath);
}

juce::String formatDuration (double seconds)
{
    // Not a number counts as 0; the upper clamp keeps the millisecond count inside int64.
    if (! std::isfinite (seconds) || seconds < 0.0)
        seconds = 0.0;
    // 9.0e15 seconds make 9.0e18 milliseconds, just below the int64 limit of about 9.22e18.
    seconds = std::min (seconds, 9.0e15);
    // Rounding happens once, before the split into units, so a carry reaches the minutes: 59.9996
    // seconds become 60000 ms and show as "1m00s", not "60s". Milliseconds left after the split
    // are dropped, so 59.9 seconds show as "59s".
    const auto t = static_cast<juce::int64> (std::llround (seconds * 1000.0));
    const auto h = t / 3600000;
    const auto m = t / 60000 - 60 * h;
    const auto s = t / 1000 - 60 * (t / 60000);
    const auto pad = [] (juce::int64 v) { return juce::String (v).paddedLeft ('0', 2); };

    // The largest unit shown is not padded and the ones below it are, even when zero: 3605 seconds
    // give "1h00m05s".
    if (h > 0)
        return juce::String (h) + "h" + pad (m) + "m" + pad (s) + "s";
    if (m > 0)
        return juce::String (m) + "m" + pad (s) + "s";
    return juce::String (s) + "s";
}

juce::String formatOutputRate (int targetSampleRate)
{
    if (targetSampleRate <= 0)
        return "preserved original";
    const auto k = targetSampleRate / 1000.0;
    const auto nearest = std::round (k);
    // The rate is a whole number of hertz, so a rate that is not a whole number of kilohertz is at
    // least 0.001 away and cannot fall within the tolerance. 48000 gives "48k"; 44100 is 0.1 away
    // from 44 and gives "44.1k".
    if (std::abs (k - nearest) < 0.000001)
        return juce::String (static_cast<juce::int64> (nearest)) + "k";
    return juce::String (k, 1) + "k";
}

juce::String formatOutputBits (const std::vector<int>& outputBitDepths)
{
    // The set drops repeats, so its size tells the cases apart: 24, 24 leaves one entry and gives
    // "24bit", while 24, 16, 24 leaves two and gives "mixed".
    const std::set<int> distinct (outputBitDepths.begin(), outputBitDepths.end());
    if (distinct.empty())
        return "n/a";
    if (distinct.size() == 1)
        return juce::String (*distinct.begin()) + "bit";
    return "mixed";
}

// The file is created first and opened second. A failure in either step leaves stream null and a
// reason in failureReason, and the writer stays usable through onLine.
RunLogWriter::RunLogWriter (const juce::File& logFileToUse, const juce::File& targetFolderToUse,
                            const juce::File& outputRootToUse, LineCallback onLineToUse)
    : logFile (logFileToUse), targetFolder (targetFolderToUse), outputRoot (outputRootToUse), onLine (std::move (onLineToUse))
{
    // The result of creating the folder is ignored because a missing folder makes the file's
    // creation fail next, and that failure supplies the reason.
    const auto parent = logFile.getParentDirectory();
    if (! parent.isDirectory())
        (void) parent.createDirectory();

    // Created exclusively: another run's log, or anything else of that name, is never written into.
    failureReason = createNewFile (logFile);
    if (failureReason.isEmpty())
    {
        // No buffer: every write goes straight to write(2), so each line reaches the operating
        // system whole and a short write is reported by write() itself. flush() would fsync.
        stream = std::make_unique<juce::FileOutputStream> (logFile, 0);
        if (! stream->openedOk() || stream->failedToOpen() || stream->getStatus().failed())
        {
            // The message is fetched before reset(), which destroys the stream that holds it.
            failureReason = stream->getStatus().failed() ? stream->getStatus().getErrorMessage()
                                                         : juce::String ("the file could not be opened");
            stream.reset();
        }
        else if (stream->getPosition() != 0)
        {
            // FileOutputStream opens an existing file at its end, so a position other than 0 means
            // something was written between creation and opening. bytesWritten starts at 0 and
            // relies on the file having been empty.
            failureReason = "the new file was not empty";
            stream.reset();
        }
    }

    // One warning covers a file that could not be created, could not be opened or was not empty.
    // The callback runs here while the writer is still being constructed, so it must not use the
    // writer.
    if (stream == nullptr && onLine)
        onLine ("WARNING: Could not create log file: " + logFile.getFullPathName() + ": " + failureReason);
}

RunLogWriter::~RunLogWriter()
{
    // Covers a run that ends without a footer. After writeFooter nothing is pending unless more
    // lines followed, and the call returns at once.
    syncToDisk();
}

void RunLogWriter::syncToDisk()
{
    if (stream == nullptr || ! syncPending)
        return;

    // Cleared before the sync, which covers all lines written so far; the next writeLine sets it
    // again.
    syncPending = false;
    stream->flush(); // nothing is buffered: this is the fsync alone
    if (stream->getStatus().failed())
        fail (stream->getStatus().getErrorMessage());
}

// Ends the writing to the file for good, since nothing opens the stream again.
void RunLogWriter::fail (juce::String reason)
{
    // reason is a copy: it may have come from the stream that is closed here.
    stream.reset();
    // The first reason is kept, and an empty one is replaced, so that getFailureReason has
    // something to say once the file is given up.
    if (failureReason.isEmpty())
        failureReason = reason.isNotEmpty() ? reason : juce::String ("write failed");
}

bool RunLogWriter::isWritingToFile() const
{
    return stream != nullptr;
}

void RunLogWriter::writeLine (const juce::String& rawText)
{
    // A name holding a newline or an escape sequence stays on its one line, and what the log holds
    // is what the terminal shows.
    const auto text = escapeControlCharacters (rawText);

    if (stream != nullptr)
    {
        // Text and line break are joined beforehand so that a single write carries both.
        const auto line = text + "\n";
        const auto ok = stream->write (line.toRawUTF8(), line.getNumBytesAsUTF8());
        // Counts the bytes handed over, not those accepted, so after a partial write the file is
        // shorter than this total and the length check below notices.
        bytesWritten += static_cast<juce::int64> (line.getNumBytesAsUTF8());
        syncPending = true;

        // A write that the file system takes only in part returns false; the file's length also
        // tells when the file was truncated or replaced behind the writer's back.
        if (stream->getStatus().failed())
        {
            // The stream's own error is looked at first because it carries the system's reason,
            // which the checks on the path cannot give.
            fail (stream->getStatus().getErrorMessage());
        }
        else if (const auto state = logFileState (logFile); ! state.isFile)
        {
            // On POSIX an open file can be deleted and writes to it still succeed, so only a look
            // at the path reveals this.
            fail ("the log file was removed during the run");
        }
        else if (! ok || state.size < bytesWritten)
        {
            // Only a file that is too short counts as failed: with 200 bytes written, a length of
            // 150 ends the writing and a length of 250 does not.
            fail (shortLogReason (logFile));
        }
    }

    // Runs whether or not the file took the line. A write failure is not announced here; callers
    // learn of it from isWritingToFile and getFailureReason.
    if (onLine)
        onLine (text);
}

void RunLogWriter::writeHeader (const RunLogHeader& header)
{
    writeLine (separatorLine);
    writeLine ("Orvane Plexa run log");
    // This is the time of the call, which may differ from the start time given to runLogFileName.
    writeLine ("Started: " + formatLogDate (juce::Time::getCurrentTime()));
    writeLine ("plx folder path: " + outputRoot.getFullPathName());
    writeLine ("Correlation threshold: " + juce::String (header.corrThreshold, 4));
    writeLine ("Side/Mid dB threshold: " + juce::String (header.midSideTrigger, 1));
    writeLine ("Chunk seconds: " + juce::String (header.chunkSeconds, 2));
    // The limit is rounded to whole decibels for display, so 12.6 is shown as 13dB.
    writeLine ("Panned mono detection: "
               + (header.pannedMonoMaxDiffDb > 0.0
                      ? juce::String (static_cast<juce::int64> (std::llround (header.pannedMonoMaxDiffDb))) + "dB max L/R RMS difference"
                      : juce::String ("OFF")));
    writeLine ("Join L/R mono pairs: " + onOff (header.joinLRMonoPairs));
    writeLine ("Strip silent stereo side: " + onOff (header.stripSilentStereoSide));
    writeLine (header.targetSampleRate < 1 ? juce::String ("Target sample rate: preserve original")
                                           : "Target sample rate: " + juce::String (header.targetSampleRate) + "Hz");

    switch (header.targetBitDepth)
    {
        case 16: writeLine ("Target bit depth: 16-bit"); break;
        case 24: writeLine ("Target bit depth: 24-bit"); break;
        case 32: writeLine ("Target bit depth: 32-bit float"); break;
        default: writeLine ("Target bit depth: preserve original"); break;
    }
    if (header.ditherOn)
        writeLine ("Dither: TPDF, where the bit depth is reduced");

    writeLine (header.normaliseOn ? "Normalise ON, with target of " + juce::String (header.normaliseTargetDb, 1) + "dBFS peak"
                                  : juce::String ("Normalise OFF"));
    writeLine (separatorLine);
    // An empty text still makes a line, here the blank one between the header and the first block.
    writeLine ({});
}

void RunLogWriter::setFileNumber (int n)
{
    // The block writers read this number and never advance it, so it has to be set before each
    // block.
    fileNumber = juce::jmax (0, n);
}

void RunLogWriter::writeFileBlock (const LoggedSource& source, const LoggedAnalysis& analysis,
                                   const LoggedDecision& decision)
{
    // terminalSpans takes this line apart again, accenting what stands between the file position
    // and " -> ", so its wording and the parsing there must change together.
    writeLine ("Processed: " + positionText (fileNumber) + " " + source.file.getFileName() + " -> " + decision.decision);
    writeLine ("Path: " + logPathText (source.file, targetFolder));
    writeLine ("Sample Rate: " + juce::String (source.sampleRate) + " | Bit Depth: "
               + (source.bitsPerSample < 1 ? juce::String ("Unknown") : juce::String (source.bitsPerSample))
               + " | Channels: " + juce::String (source.channels) + " | Duration: "
               + formatDuration (source.durationSeconds));
    if (source.headerRepaired)
        writeLine (headerRepairedText);

    const auto chunkCounts = " | Active chunks: " + juce::String (analysis.activeChunks) + " | Ignored silent chunks: "
                             + juce::String (analysis.ignoredSilentChunks)
                             + " | Total chunks: " + juce::String (analysis.totalChunks);
    // The measurements are printed only when at least one chunk was active; otherwise the defaults
    // of LoggedAnalysis could pass for results. With 12 chunks, all silent, the line reads
    // "Analysis: no active chunks | Active chunks: 0 | Ignored silent chunks: 12 | Total chunks:
    // 12".
    if (analysis.totalChunks < 1)
        writeLine ("Analysis: n/a");
    else if (analysis.activeChunks < 1)
        writeLine ("Analysis: no active chunks" + chunkCounts);
    else
        writeLine ("Measured correlation: " + fixedText (analysis.correlation, 4) + " | Median Side/Mid: "
                   + fixedText (analysis.medianSideMidDb, 2) + " dB" + chunkCounts);

    writeLine ("Decision: " + decision.decision);
    // The two outputs are independent: a block shows one, both or neither, depending on which
    // paths are set.
    if (decision.monoOutput.has_value())
        writeLine ("Output (Mono): " + logPathText (*decision.monoOutput, targetFolder));
    if (decision.stereoOutput.has_value())
        writeLine ("Output (Stereo): " + logPathText (*decision.stereoOutput, targetFolder));
    writeLine ({});
    writeLine ({});
}

void RunLogWriter::writeReadFailedBlock (const juce::File& file, const juce::String& decision)
{
    // Has the outline of a normal block but leaves out the format and analysis lines, which need a
    // file that was read. The first line always says "Read FAILED"; the caller's own wording
    // appears under "Decision".
    writeLine ("Processed: " + positionText (fileNumber) + " " + file.getFileName() + " -> Read FAILED");
    writeLine ("Path: " + logPathText (file, targetFolder));
    writeLine ("Decision: " + decision);
    writeLine ({});
    writeLine ({});
}

void RunLogWriter::writeFooter (const RunLogFooter& footer)
{
    // written and filesDone have no line of their own in the list and serve only the closing line.
    const auto& counts = footer.counters;
    writeLine (separatorLine);
    writeLine ("Deets");
    writeLine ("  File converted to mono: " + juce::String (counts.dualMonoConverted));
    writeLine ("  L/R mono pairs joined: " + juce::String (counts.pairsJoined));
    writeLine ("  Silent-side stereo converted: " + juce::String (counts.oneSidedConverted));
    writeLine ("  Panned-mono stereo converted: " + juce::String (counts.pannedConverted));
    writeLine ("  Files rewritten: " + juce::String (counts.rewritten));
    writeLine ("  Mono files copied: " + juce::String (counts.monoCopied));
    writeLine ("  Stereo files copied: " + juce::String (counts.stereoCopied));
    writeLine ("  Empty files skipped: " + juce::String (counts.emptySkipped));
    writeLine ("  Duplicate files skipped: " + juce::String (counts.duplicatesSkipped));
    writeLine ("  Multi-channel skipped: " + juce::String (counts.multiChannelSkipped));
    writeLine ("  Errors: " + juce::String (counts.errors));
    writeLine ("  Output sample rate: " + footer.outputRateText);
    writeLine ("  Output bitrate: " + footer.outputBitsText);
    writeLine ("Finished: " + formatLogDate (juce::Time::getCurrentTime()));
    writeLine (separatorLine);
    writeLine ("plx path: " + footer.outputRoot.getFullPathName());
    writeLine ("Log file: " + footer.logFile.getFullPathName());
    writeLine (separatorLine);
    // The values are matched to the members of RunEnding by position, so their order must follow
    // its declaration.
    writeLine (runLogEndLine ({ counts.written, footer.totalFiles, counts.errors, counts.filesDone, footer.stopped }));
    // Comes after the last line so that one sync covers the whole log, footer included.
    syncToDisk();
}
