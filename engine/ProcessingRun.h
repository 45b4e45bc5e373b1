#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "app/ProcessingSettings.h"
#include "engine/OutputWriting.h"
#include "preflight/LRPairs.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

class RunLogWriter;

/** What one processing run counted; the footer of its log shows these. */
struct ProcessingCounters
{
    int dualMonoConverted = 0;     // dual-mono files written
    int pairsJoined = 0;           // L/R pairs written
    int oneSidedConverted = 0;     // one-sided files written
    int pannedConverted = 0;       // panned-mono files written
    int rewritten = 0;             // every output written anew (conversions, rewrites, resamples, joins)
    int monoCopied = 0;
    int stereoCopied = 0;
    int emptySkipped = 0;
    int duplicatesSkipped = 0;
    int multiChannelSkipped = 0;
    int errors = 0;                // every failure logged for a file
    int written = 0;               // every output on disk, copies included
};

/** One processing run over the files of a ProcessingRequest, on the calling thread:

    1. admission: every file, and every L/R pair to be joined, must pass preflightCheck (and the
       pair the memory test), or the run is refused through onError before anything is written;
    2. the output folders and the run log are created;
    3. the files are handled one by one in list order, one log block each, and the log footer
       and onFinished follow, also after a stop request.

    The callbacks are called on the calling thread; any of them may be empty. A stop is requested
    when the stop flag (if given) is set or the calling juce::Thread is asked to exit. The engine's
    reads and writes themselves only notice the juce thread's exit flag, so work in progress is cut
    short only when the run is on a juce::Thread and that thread is signalled; the stop flag alone
    is seen between steps. A run object is used once. */
class ProcessingRun
{
public:
    enum class ErrorKind
    {
        OutputFolder,   // the output folders could not be made
        Processing      // a file or pair refused before the run, or memory exhausted
    };

    using LogLineCallback = std::function<void (const juce::String& text)>;
    using ProgressCallback = std::function<void (int position, int total, const juce::String& fileName)>;
    using OutputReadyCallback = std::function<void (const juce::File& outputBase, const juce::File& logFile)>;
    using FinishedCallback = std::function<void (const juce::File& outputBase, const juce::File& logFile,
                                                 int written, int total)>;
    using ErrorCallback = std::function<void (ErrorKind kind, const juce::String& text)>;

    struct Callbacks
    {
        LogLineCallback onLogLine;          // every run-log line as it is written
        ProgressCallback onProgress;        // before each file: 1-based position, file count, file name
        OutputReadyCallback onOutputReady;  // once the output folders and the log exist
        FinishedCallback onFinished;        // at the end of phase 3, also after a stop
        ErrorCallback onError;              // a run-level failure; the run ends
    };

    enum class Outcome
    {
        Finished,   // phase 3 ran (perhaps cut short by a stop): footer written, onFinished called
        Stopped,    // stopped before any output was made; nothing was reported
        Failed      // onError was called
    };

    /** The format manager must have the basic formats registered and belong to the calling thread.
        stopFlag may be null; it must outlive the run. */
    ProcessingRun (ProcessingRequest request, juce::AudioFormatManager& formatManager, Callbacks callbacks,
                   const std::atomic<bool>* stopFlag = nullptr);
    virtual ~ProcessingRun();

    /** Performs the whole run. Out of memory anywhere is caught here and reported through
        onError (Processing, outOfMemoryMessage); outputs already finished stay. */
    Outcome run();

    [[nodiscard]] const ProcessingCounters& getCounters() const noexcept { return counters; }
    /** One entry per output written, in order. */
    [[nodiscard]] const std::vector<int>& getWrittenBitDepths() const noexcept { return writtenBitDepths; }
    /** Set once the output folders exist. */
    [[nodiscard]] const juce::File& getOutputBase() const noexcept { return folders.base; }
    [[nodiscard]] const juce::File& getLogFile() const noexcept { return logFile; }

    static constexpr const char* outOfMemoryMessage =
        "Not enough memory to finish safely. Completed outputs are retained; the incomplete file was not published.";

protected:
    /** The verified byte-for-byte copy of an unchanged file; copyFileVerified unless a test
        replaces it. */
    [[nodiscard]] virtual CopyOutcome copyOutput (const juce::File& source, const juce::File& destination);

private:
    struct FileContext;

    [[nodiscard]] bool stopRequested() const;
    Outcome runPhases();
    [[nodiscard]] Outcome admit();
    [[nodiscard]] bool prepareOutput();
    /** false when a stop request ends the loop without a block for this file. */
    [[nodiscard]] bool processFile (int index);
    void joinPair (const LRPair& pair);
    [[nodiscard]] bool processMono (FileContext&);
    [[nodiscard]] bool processStereo (FileContext&);
    void writeFooter();

    void writeBlock (const FileContext&, const juce::String& decision, double correlation, double sideMidDb,
                     int activeChunks, int silentChunks, int totalChunks, const juce::File* monoOutput,
                     const juce::File* stereoOutput);
    void countWritten (int bitDepth, bool isCopy, int* decisionCounter);
    void reportError (ErrorKind kind, const juce::String& text);
    void reportLogFailure();

    ProcessingRequest request;
    juce::AudioFormatManager& formatManager;
    Callbacks callbacks;
    const std::atomic<bool>* stopFlag = nullptr;

    juce::File targetFolder;
    std::vector<juce::File> files;
    OutputFolders folders;
    juce::File logFile;
    std::unique_ptr<RunLogWriter> log;

    ProcessingCounters counters;
    ReservedOutputNames reservedNames;
    std::set<juce::String> seenHashes;
    std::set<juce::String> pairMembers;             // full paths of the files of accepted pairs
    std::map<juce::String, LRPair> pairsByLeftFile; // keyed by the left file's full path
    std::vector<LRPair> acceptedPairs;
    std::vector<int> writtenBitDepths;
    bool used = false;

    JUCE_DECLARE_NON_COPYABLE (ProcessingRun)
};
