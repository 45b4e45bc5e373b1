#pragma once

#include "preflight/DisplayText.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

/** "plx log " + the time formatted "%Y-%m-%d %H.%M.%S" + ".txt", the name of a run's log file. */
[[nodiscard]] juce::String runLogFileName (juce::Time runStart);

/** Day of the month with its English ordinal suffix, then "<Month> <Year> at HH.MM" in local time
    (15th December 2026 at 06.37). */
[[nodiscard]] juce::String formatLogDate (juce::Time time);

/** How the log names a file: "/" + target folder name (+ "/" + the path inside it) for the folder and
    what lies inside it, else the full path; always with '/' between folders. */
[[nodiscard]] juce::String logPathText (const juce::File& file, const juce::File& targetFolder);

/** A length in seconds, rounded to milliseconds, as 7s, 3m07s or 1h02m03s. Negative counts as 0. */
[[nodiscard]] juce::String formatDuration (double seconds);

/** The footer's output rate: "preserved original" for 0 or less, else kHz as 48k or 44.1k. */
[[nodiscard]] juce::String formatOutputRate (int targetSampleRate);

/** The footer's output depth from one entry per written file: "n/a", "24bit" or "mixed". */
[[nodiscard]] juce::String formatOutputBits (const std::vector<int>& outputBitDepths);

/** What one processing run counted; the footer of its log shows these (all but written, in this
    order). */
struct ProcessingCounters
{
    int dualMonoConverted = 0; // dual-mono files written
    int pairsJoined = 0;       // L/R pairs written
    int oneSidedConverted = 0; // one-sided files written
    int pannedConverted = 0;   // panned-mono files written
    int rewritten = 0;         // every output written anew (conversions, rewrites, resamples, joins)
    int monoCopied = 0;
    int stereoCopied = 0;
    int emptySkipped = 0;
    int duplicatesSkipped = 0;
    int multiChannelSkipped = 0;
    int errors = 0;    // every failure logged for a file
    int written = 0;   // every output on disk, copies included
    int filesDone = 0; // source files whose handling ended (each with its block, or as a pair's right file)
};

/** The settings a run log's header shows. */
struct RunLogHeader
{
    double corrThreshold = 0.99;
    double midSideTrigger = -50.0;
    double chunkSeconds = 3.0;
    int targetSampleRate = 0; // Hz; below 1 keeps each file's rate
    int targetBitDepth = 0;   // 16, 24, 32 (float); anything else is preserve
    bool normaliseOn = false;
    double normaliseTargetDb = -3.0;
    double pannedMonoMaxDiffDb = 0.0; // 0 or less means off
    bool joinLRMonoPairs = false;
    bool stripSilentStereoSide = false;
    bool ditherOn = false; // shown only when on, so a default run's header stays as it always was
};

/** The source facts a file block's "Sample Rate" line shows. */
struct LoggedSource
{
    juce::File file;
    int sampleRate = 0;
    int bitsPerSample = 0; // below 1 is shown as "Unknown"
    int channels = 0;
    double durationSeconds = 0.0;
    bool headerRepaired = false; // the block says so in a line of its own
};

/** The stereo measurements a file block shows. */
struct LoggedAnalysis
{
    double correlation = 0.0;
    double medianSideMidDb = -999.0;
    int activeChunks = 0;
    int ignoredSilentChunks = 0;
    int totalChunks = 0; // below 1 gives "Analysis: n/a"
};

/** What became of a file, as its block shows it. */
struct LoggedDecision
{
    juce::String decision;
    std::optional<juce::File> monoOutput;
    std::optional<juce::File> stereoOutput;
};

/** What a run log's footer shows. */
struct RunLogFooter
{
    ProcessingCounters counters;
    juce::String outputRateText; // formatOutputRate
    juce::String outputBitsText; // formatOutputBits
    juce::File outputRoot;
    juce::File logFile;
    int totalFiles = 0;   // source files in the run
    bool stopped = false; // a stop request ended the run before every file was handled
};

/** The last line of a run log: "Orvane Plexa | Process complete." when every file was handled
    without a failure; "Orvane Plexa | Process complete with errors: 4 files failed." or
    "Orvane Plexa | Process stopped after 3 of 6 source files." (with ", 1 file failed" when
    some did) otherwise. */
[[nodiscard]] juce::String runLogEndLine (const RunEnding& ending);

/** The run log of one processing run: a UTF-8 text file (no byte-order mark, "\n" line ends).
    Each line goes to the operating system in one write as it is written, so another reader (or
    what is left after the program dies) sees the log complete up to its last line; the file is
    synced to the disk once, after the footer (which a stopped run writes too) or on destruction. Every line also goes to onLine, if set; when the file cannot be created onLine
    gets a warning and the writer carries on with onLine alone, as it does after a failed write.
    The file is always a new one: an existing entry of that name is never appended to or replaced.
    Used by one thread only; onLine runs on it. */
class RunLogWriter final
{
public:
    using LineCallback = std::function<void (const juce::String&)>;

    /** Creates logFile's parent folder if needed and creates the file, which must not exist yet. */
    RunLogWriter (const juce::File& logFile, const juce::File& targetFolder, const juce::File& outputRoot,
                  LineCallback onLine = {});
    ~RunLogWriter();

    /** Whether lines still reach the file (false when it could not be created or a write failed). */
    [[nodiscard]] bool isWritingToFile() const;

    /** Why lines stopped reaching the file, in the system's words ("File exists", "No space left
        on device"); empty while they do. */
    [[nodiscard]] const juce::String& getFailureReason() const noexcept { return failureReason; }

    [[nodiscard]] const juce::File& getLogFile() const noexcept { return logFile; }

    /** Writes text + "\n" through to the operating system (no sync), then hands text to onLine;
        control characters (a newline or an escape sequence in a name) are escaped first, as the
        terminal shows them (escapeControlCharacters). */
    void writeLine (const juce::String& text);

    /** Syncs the file to the disk; a failed sync ends the writing to the file like a failed write.
        Called by writeFooter and the destructor; once synced, later lines are synced again by the
        next call only. */
    void syncToDisk();

    void writeHeader (const RunLogHeader& header);

    /** The number shown in the next block; negative counts as 0. */
    void setFileNumber (int n);

    void writeFileBlock (const LoggedSource& source, const LoggedAnalysis& analysis, const LoggedDecision& decision);

    void writeReadFailedBlock (const juce::File& file, const juce::String& decision);

    void writeFooter (const RunLogFooter& footer);

private:
    juce::File logFile;
    juce::File targetFolder;
    juce::File outputRoot;
    std::unique_ptr<juce::FileOutputStream> stream;
    LineCallback onLine;
    int fileNumber = 0;
    juce::int64 bytesWritten = 0;
    juce::String failureReason;
    bool syncPending = false;

    void fail (juce::String reason);

    JUCE_DECLARE_NON_COPYABLE (RunLogWriter)
};
