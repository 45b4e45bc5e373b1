#include "preflight/RunLogWriter.h"

#include "preflight/DisplayText.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace
{
const juce::String separatorLine (juce::String::repeatedString ("=", 60));

juce::String twoDigits (int value)
{
    return juce::String (value).paddedLeft ('0', 2);
}

juce::String ordinalSuffix (int day)
{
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
    return path.replaceCharacter (juce::File::getSeparatorChar(), '/');
}
} // namespace

juce::String runLogFileName (juce::Time runStart)
{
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
    if (fullPath.equalsIgnoreCase (targetFolder.getFullPathName()))
        return "/" + targetFolder.getFileName();
    if (file.isAChildOf (targetFolder))
        return "/" + targetFolder.getFileName() + "/" + withSlashes (file.getRelativePathFrom (targetFolder));
    return withSlashes (fullPath);
}

juce::String formatDuration (double seconds)
{
    // Not a number counts as 0; the upper clamp keeps the millisecond count inside int64.
    if (! std::isfinite (seconds) || seconds < 0.0)
        seconds = 0.0;
    seconds = std::min (seconds, 9.0e15);
    const auto t = static_cast<juce::int64> (std::llround (seconds * 1000.0));
    const auto h = t / 3600000;
    const auto m = t / 60000 - 60 * h;
    const auto s = t / 1000 - 60 * (t / 60000);
    const auto pad = [] (juce::int64 v) { return juce::String (v).paddedLeft ('0', 2); };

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
    if (std::abs (k - nearest) < 0.000001)
        return juce::String (static_cast<juce::int64> (nearest)) + "k";
    return juce::String (k, 1) + "k";
}

juce::String formatOutputBits (const std::vector<int>& outputBitDepths)
{
    const std::set<int> distinct (outputBitDepths.begin(), outputBitDepths.end());
    if (distinct.empty())
        return "n/a";
    if (distinct.size() == 1)
        return juce::String (*distinct.begin()) + "bit";
    return "mixed";
}

RunLogWriter::RunLogWriter (const juce::File& logFileToUse, const juce::File& targetFolderToUse,
                            const juce::File& outputRootToUse, LineCallback onLineToUse)
    : logFile (logFileToUse), targetFolder (targetFolderToUse), outputRoot (outputRootToUse), onLine (std::move (onLineToUse))
{
    const auto parent = logFile.getParentDirectory();
    if (! parent.isDirectory())
        (void) parent.createDirectory();

    // A directory of that name would "open" as a failed stream; only a plain file or no file will do.
    if (! logFile.isDirectory())
    {
        // FileOutputStream appends to an existing file: its position starts at the file's end.
        stream = std::make_unique<juce::FileOutputStream> (logFile, 32768);
        if (! stream->openedOk() || stream->failedToOpen() || stream->getStatus().failed())
            stream.reset();
    }

    if (stream == nullptr && onLine)
        onLine ("WARNING: Could not create log file: " + logFile.getFullPathName());
}

RunLogWriter::~RunLogWriter() = default;

bool RunLogWriter::isWritingToFile() const
{
    return stream != nullptr;
}

void RunLogWriter::writeLine (const juce::String& text)
{
    if (stream != nullptr)
    {
        const auto line = text + "\n";
        const auto ok = stream->write (line.toRawUTF8(), line.getNumBytesAsUTF8());
        stream->flush();
        if (! ok || stream->getStatus().failed())
            stream.reset();
    }

    if (onLine)
        onLine (text);
}

void RunLogWriter::writeHeader (double corrThreshold, double midSideTrigger, double chunkSeconds, int targetSampleRate,
                                int targetBitDepth, bool normaliseOn, double normaliseTargetDb, double pannedMonoMaxDiffDb,
                                bool joinLRMonoPairs, bool stripSilentStereoSide)
{
    writeLine (separatorLine);
    writeLine ("Orvane Plexa run log");
    writeLine ("Started: " + formatLogDate (juce::Time::getCurrentTime()));
    writeLine ("plx folder path: " + outputRoot.getFullPathName());
    writeLine ("Correlation threshold: " + juce::String (corrThreshold, 4));
    writeLine ("Side/Mid dB threshold: " + juce::String (midSideTrigger, 1));
    writeLine ("Chunk seconds: " + juce::String (chunkSeconds, 2));
    writeLine ("Panned mono detection: "
               + (pannedMonoMaxDiffDb > 0.0
                      ? juce::String (static_cast<juce::int64> (std::llround (pannedMonoMaxDiffDb))) + "dB max L/R RMS difference"
                      : juce::String ("OFF")));
    writeLine ("Join L/R mono pairs: " + onOff (joinLRMonoPairs));
    writeLine ("Strip silent stereo side: " + onOff (stripSilentStereoSide));
    writeLine (targetSampleRate < 1 ? juce::String ("Target sample rate: preserve original")
                                    : "Target sample rate: " + juce::String (targetSampleRate) + "Hz");

    switch (targetBitDepth)
    {
        case 16: writeLine ("Target bit depth: 16-bit"); break;
        case 24: writeLine ("Target bit depth: 24-bit"); break;
        case 32: writeLine ("Target bit depth: 32-bit float"); break;
        default: writeLine ("Target bit depth: preserve original"); break;
    }

    writeLine (normaliseOn ? "Normalise ON, with target of " + juce::String (normaliseTargetDb, 1) + "dBFS peak"
                           : juce::String ("Normalise OFF"));
    writeLine (separatorLine);
    writeLine ({});
}

void RunLogWriter::setFileNumber (int n)
{
    fileNumber = juce::jmax (0, n);
}

void RunLogWriter::writeFileBlock (const juce::File& file, int sampleRate, int bitsPerSample, int channels,
                                   double durationSeconds, double correlation, double medianSideMidDb, int activeChunks,
                                   int ignoredSilentChunks, int totalChunks, const juce::String& decision,
                                   const std::optional<juce::File>& monoOutput,
                                   const std::optional<juce::File>& stereoOutput)
{
    writeLine ("Processed: " + positionText (fileNumber) + " " + file.getFileName() + " -> " + decision);
    writeLine ("Path: " + logPathText (file, targetFolder));
    writeLine ("Sample Rate: " + juce::String (sampleRate) + " | Bit Depth: "
               + (bitsPerSample < 1 ? juce::String ("Unknown") : juce::String (bitsPerSample))
               + " | Channels: " + juce::String (channels) + " | Duration: " + formatDuration (durationSeconds));

    const auto chunkCounts = " | Active chunks: " + juce::String (activeChunks) + " | Ignored silent chunks: "
                             + juce::String (ignoredSilentChunks) + " | Total chunks: " + juce::String (totalChunks);
    if (totalChunks < 1)
        writeLine ("Analysis: n/a");
    else if (activeChunks < 1)
        writeLine ("Analysis: no active chunks" + chunkCounts);
    else
        writeLine ("Measured correlation: " + fixedText (correlation, 4) + " | Median Side/Mid: "
                   + fixedText (medianSideMidDb, 2) + " dB" + chunkCounts);

    writeLine ("Decision: " + decision);
    if (monoOutput.has_value())
        writeLine ("Output (Mono): " + logPathText (*monoOutput, targetFolder));
    if (stereoOutput.has_value())
        writeLine ("Output (Stereo): " + logPathText (*stereoOutput, targetFolder));
    writeLine ({});
    writeLine ({});
}

void RunLogWriter::writeReadFailedBlock (const juce::File& file, const juce::String& decision)
{
    writeLine ("Processed: " + positionText (fileNumber) + " " + file.getFileName() + " -> Read FAILED");
    writeLine ("Path: " + logPathText (file, targetFolder));
    writeLine ("Decision: " + decision);
    writeLine ({});
    writeLine ({});
}

void RunLogWriter::writeFooter (int convertedToMono, int lrPairsJoined, int silentSideConverted, int pannedMonoConverted,
                                int filesRewritten, int monoFilesCopied, int stereoFilesCopied, int emptySkipped,
                                int duplicatesSkipped, int multiChannelSkipped, int errors,
                                const juce::String& outputRateText, const juce::String& outputBitsText,
                                const juce::File& footerOutputRoot, const juce::File& footerLogFile)
{
    writeLine (separatorLine);
    writeLine ("Deets");
    writeLine ("  File converted to mono: " + juce::String (convertedToMono));
    writeLine ("  L/R mono pairs joined: " + juce::String (lrPairsJoined));
    writeLine ("  Silent-side stereo converted: " + juce::String (silentSideConverted));
    writeLine ("  Panned-mono stereo converted: " + juce::String (pannedMonoConverted));
    writeLine ("  Files rewritten: " + juce::String (filesRewritten));
    writeLine ("  Mono files copied: " + juce::String (monoFilesCopied));
    writeLine ("  Stereo files copied: " + juce::String (stereoFilesCopied));
    writeLine ("  Empty files skipped: " + juce::String (emptySkipped));
    writeLine ("  Duplicate files skipped: " + juce::String (duplicatesSkipped));
    writeLine ("  Multi-channel skipped: " + juce::String (multiChannelSkipped));
    writeLine ("  Errors: " + juce::String (errors));
    writeLine ("  Output sample rate: " + outputRateText);
    writeLine ("  Output bitrate: " + outputBitsText);
    writeLine ("Finished: " + formatLogDate (juce::Time::getCurrentTime()));
    writeLine (separatorLine);
    writeLine ("plx path: " + footerOutputRoot.getFullPathName());
    writeLine ("Log file: " + footerLogFile.getFullPathName());
    writeLine (separatorLine);
    writeLine ("Orvane Plexa | Process complete.");
}
