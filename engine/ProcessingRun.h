#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "engine/MonoConversion.h"
#include "engine/OutputWriting.h"
#include "engine/FileMeasurements.h"
#include "preflight/PreflightRecords.h"
#include "preflight/RunLogWriter.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

struct ProcessingRequest;
class SharedMemoryBudget;

/** What a processing run is asked to do, in the engine's own terms; made once from the request. */
struct RunSettings
{
    juce::File targetFolder;
    juce::File outputRoot;         // where the plx folder is made: the target folder unless the request names another
    std::vector<juce::File> files; // in preflight order
    bool appendMono = false;
    bool prefixSequential = false;
    bool keepSameFolder = false;
    bool joinLRMonoPairs = false;
    bool ditherOn = false;           // TPDF dither for integer outputs shallower than their source
    CheckSettings checks;            // the target rate, depth, normalisation and chunk length among them
    double normaliseTargetDb = -3.0; // dBFS, when checks.normaliseOn

    /** How a file is written anew under these settings; clipFix and knownPeak are decided file by file. */
    [[nodiscard]] ConversionOptions conversion() const;
};

/** The one conversion from the window's request; defined beside checkSettingsFrom. */
[[nodiscard]] RunSettings runSettingsFrom (const ProcessingRequest& request);

/** One processing run over the files of a ProcessingRequest, on the calling thread:

    1. admission: every file, and every L/R pair to be joined, must pass preflightCheck (and the
       pair the memory test), or the run is refused through onError before anything is written;
    2. the output folders and the run log are created;
    3. the files are handled in list order, one log block each, and the log footer and
       onFinished follow, also after a stop request.

    In phase 3 a file is read once for its peak, its one-sided test and its stereo analysis
    together; a file that is resampled is read whole for them, and its write uses that audio. Its
    content hash is taken only when another file could be a copy of it (filesThatMayHaveCopies).

    With more than one job (setJobs), the checks of phase 1 and the reading, analysis and writing
    of phase 3 run on that many job threads, each with a format manager of its own; duplicates and
    output names are still settled in list order on the calling thread before a file's output is
    started, and blocks, log lines and onProgress follow in list order, a finished file waiting
    for the ones before it. Whole-file buffers of all jobs together stay within the memory budget:
    a write waits for the others to give memory back rather than go over it, and a file whose
    audio cannot be kept for its write is measured by a read of its own. A stop signals every job; each ends its
    file as one job would, and the files they finished are logged in list order (a file whose
    output was not yet started has no block).

    The callbacks are called on the calling thread; any of them may be empty. A stop is requested
    when the stop flag (if given) is set or the calling juce::Thread is asked to exit. The engine's
    reads and writes themselves only notice the juce thread's exit flag, so with one job work in
    progress is cut short only when the run is on a juce::Thread and that thread is signalled; the
    stop flag alone is seen between steps. Job threads are signalled by the run whichever of the
    two it sees. A run object is used once. */
class ProcessingRun
{
public:
    enum class ErrorKind
    {
        OutputFolder, // the output folders could not be made
        Processing    // a file or pair refused before the run, or memory exhausted
    };

    using LogLineCallback = std::function<void (const juce::String& text)>;
    using ProgressCallback = std::function<void (int position, int total, const juce::String& fileName)>;
    using OutputReadyCallback = std::function<void (const juce::File& outputBase, const juce::File& logFile)>;
    /** ending says how many outputs were written from how many files, how many failed, and whether a
        stop ended the run early (and after how many files). */
    using FinishedCallback = std::function<void (const juce::File& outputBase, const juce::File& logFile,
                                                 const RunEnding& ending)>;
    using ErrorCallback = std::function<void (ErrorKind kind, const juce::String& text)>;

    struct Callbacks
    {
        LogLineCallback onLogLine;         // every run-log line as it is written
        ProgressCallback onProgress;       // before each file: 1-based position, file count, file name
        OutputReadyCallback onOutputReady; // once the output folders and the log exist
        FinishedCallback onFinished;       // at the end of phase 3, also after a stop
        ErrorCallback onError;             // a run-level failure; the run ends
    };

    enum class Outcome
    {
        Finished, // phase 3 ran (perhaps cut short by a stop): footer written, onFinished called
        Stopped,  // stopped before any output was made; nothing was reported
        Failed    // onError was called
    };

    /** The format manager must have the basic formats registered and belong to the calling thread.
        stopFlag may be null; it must outlive the run. */
    ProcessingRun (const ProcessingRequest& request, juce::AudioFormatManager& formatManager, Callbacks callbacks,
                   const std::atomic<bool>* stopFlag = nullptr);
    virtual ~ProcessingRun();

    /** Performs the whole run. This is the run's outermost frame: out of memory anywhere in it is
        caught here, once, and reported through onError (Processing, outOfMemoryMessage), as the
        engine's out-of-memory rule in engine/AudioInput.h asks; outputs already finished stay. */
    Outcome run();

    /** How many files are processed at once (1 unless set; less than 1 counts as 1). Whatever the
        number, output names, outputs, log blocks and their order are the same as with one. Set
        before run(). */
    void setJobs (int numJobs) noexcept { jobs = std::max (1, numJobs); }

    /** The findings of the preflight that listed the run's files. A file whose record was made
        under the run's settings and whose identity is unchanged when the run comes to check it is
        trusted: its admission verdict, measurements and content hash are the record's, and it is
        not read for them again. Every file, trusted or not, must still be what the run first saw
        when its output takes its name (its identity, and the hash of the bytes the output was
        made from), or the output is discarded and the file fails (sourceChangedText). Set before
        run(). */
    void setPreflightRecords (PreflightRecords records);
    /** The same, shared with its owner (the window keeps them for a second START); null: none. */
    void setPreflightRecords (std::shared_ptr<const PreflightRecords> records);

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
        replaces it. With several jobs it is called on the job threads, several at once. */
    [[nodiscard]] virtual CopyOutcome copyOutput (const juce::File& source, const juce::File& destination);

    /** The bytes of whole-file work the jobs may hold at once: memoryBudgetBytes unless a test
        replaces it. */
    [[nodiscard]] virtual double jobsMemoryBudget() const;

private:
    struct FileContext;

    /** An accepted L/R pair, as the run joins and logs it. */
    struct PairToJoin
    {
        StereoPairSources sources;
        juce::String baseName;     // the joined file is named from it
        int leftIndex = 0;         // 0-based position of the left file in the input list
        int bitsPerSample = 0;     // the left file's, as the pair scan saw it
        bool needsPadding = false; // the two lengths differ
        SourceProof leftProof;     // what each file was proven to be: its identity at admission and the
        SourceProof rightProof;    // hash of its bytes (the preflight's, or the admission's own read's)
    };

    /** The run's stop request, as seen from the run's thread or from one of its jobs: the stop
        flag, the calling thread's exit flag, or the job thread's own. */
    [[nodiscard]] bool stopRequested() const;
    Outcome runPhases();
    [[nodiscard]] Outcome finishRun (int total);
    [[nodiscard]] Outcome admit();
    [[nodiscard]] Outcome admitFilesInTurn();
    [[nodiscard]] Outcome admitFilesInJobs();
    /** The admission check of one file; empty when it may be processed, else the reason. */
    [[nodiscard]] juce::String admitFile (juce::AudioFormatManager&, size_t index);
    /** The record a file is trusted by, or null. */
    [[nodiscard]] const PreflightFileRecord* trustedRecord (size_t index) const;
    [[nodiscard]] MeasureRequest measureRequest() const;
    [[nodiscard]] Outcome admitPairs();
    [[nodiscard]] bool prepareOutput();

    /** What becomes of a file once its audio has been looked at. */
    enum class Action
    {
        None,     // the file's result is already known
        JoinPair, // the left file of an accepted pair
        Mono,
        Stereo, // not yet analysed
        OneSidedLeft,
        OneSidedRight,
        DualMono,
        PannedMono,
        KeepStereo
    };

    struct FileResult;
    struct FilePlan;

    /** One file on the run's thread, up to its result (which applyResult logs). */
    [[nodiscard]] FileResult processFile (int index);
    /** The failed form of a result whose output did not take its name after all. */
    [[nodiscard]] FileResult unpublished (const FileResult&) const;
    /** The text a file's output gets when it fails at its last step. */
    [[nodiscard]] juce::String failedDecisionFor (const FilePlan&) const;
    /** The files one after the other, or with several jobs (one after the other when no job's
        thread could be started); false when the log could no longer be written. */
    [[nodiscard]] bool processFilesInTurn (int total);
    [[nodiscard]] bool processFilesInJobs (int total);
    struct JobsState;
    void queuePlan (JobsState&, size_t index);
    void queueWrite (JobsState&, size_t index);
    /** Queues the writes that wait, in file order, as far as the memory allows. */
    void queueWaitingWrites (JobsState&);
    /** Counts and logs a finished file; false for the result of a stop request. */
    [[nodiscard]] bool releaseFile (JobsState&, size_t index, int total);

    // A file's work, in this order. screenFile and analyseFile read but write nothing and may run
    // on any job; checkDuplicate and reserveName run on the run's thread in file order; writeFile
    // makes the output on any job; applyResult counts and logs on the run's thread in file order.
    void screenFile (FilePlan&, int index, juce::AudioFormatManager&) const;
    void screenSource (FilePlan&, juce::AudioFormatManager&) const;
    void screenPairMember (FilePlan&) const;
    /** The peak, the one-sided test and the stereo analysis, as the settings ask, from one read. */
    void measureFile (FilePlan&, std::unique_ptr<juce::AudioFormatReader> reader, juce::AudioFormatManager&) const;
    /** Reads a file that is resampled whole for its measurements, keeping the audio for its write;
        false when it is not kept (the read failed, or with several jobs the memory is taken). */
    [[nodiscard]] bool measureLoaded (FilePlan&, const MeasureRequest&, juce::AudioFormatManager&) const;
    /** Gives back a plan's memory and the audio it holds. */
    void releaseHeld (FilePlan&) const;
    /** Judges the measured peak and hashes the file where the settings ask; whether it clips. Sets
        the plan's result when the file is skipped or fails. */
    [[nodiscard]] bool screenLevels (FilePlan&) const;
    void checkDuplicate (FilePlan&);
    void analyseFile (FilePlan&) const;
    void reserveName (FilePlan&);
    [[nodiscard]] FileResult writeFile (const FilePlan&, juce::AudioFormatManager&);
    [[nodiscard]] FileResult writeFileNow (const FilePlan&, juce::AudioFormatManager&);
    /** false for the result of a stop request. Waits for the result's output to be finished. */
    [[nodiscard]] bool applyResult (const FileResult&);
    /** The bytes of whole-file buffers a file's write needs; 0 for streamed work. */
    [[nodiscard]] double wholeFileBytes (const FilePlan&) const;
    /** Those of a file of this shape that is resampled (or a pair joined at this rate). */
    [[nodiscard]] double inMemoryBytes (double frames, double sampleRate, double channels) const;

    [[nodiscard]] FileResult joinPair (const PairToJoin&, const juce::File& destination, juce::AudioFormatManager&) const;
    [[nodiscard]] FileResult writeMono (const FileContext&, const juce::File& destination, juce::AudioFormatManager&);
    [[nodiscard]] FileResult convertOneSided (const FileContext&, bool keptLeft, const juce::File& destination,
                                              juce::AudioFormatManager&);
    [[nodiscard]] FileResult convertDualMono (const FileContext&, const StereoAnalysisResult&,
                                              const juce::File& destination, juce::AudioFormatManager&);
    [[nodiscard]] FileResult convertPannedMono (const FileContext&, const StereoAnalysisResult&,
                                                const juce::File& destination, juce::AudioFormatManager&);
    [[nodiscard]] FileResult keepStereo (const FileContext&, const StereoAnalysisResult&, const juce::File& destination,
                                         juce::AudioFormatManager&);

    /** A file block; a FAILED decision gets its cause, which is this thread's, so it is made right
        after the work that failed. */
    [[nodiscard]] FileResult blockResult (const FileContext&, const juce::String& decision, const LoggedAnalysis&,
                                          const juce::File* monoOutput, const juce::File* stereoOutput) const;
    /** The block of a file whose audio could not be read (an error), or a stop when a stop request
        caused it. */
    [[nodiscard]] FileResult readFailure (const juce::File& file, const juce::String& text) const;
    /** One output decision: the output (mono or stereo) when it was written, else an error. */
    [[nodiscard]] FileResult outputResult (const FileContext&, const StereoAnalysisResult* analysis, bool written,
                                           const juce::String& decision, const juce::File& destination,
                                           bool stereoOutput, int ProcessingCounters::*decisionCounter) const;
    static void markWritten (FileResult&, int bitDepth, bool isCopy, int ProcessingCounters::*decisionCounter);
    [[nodiscard]] juce::File prefixedCandidate (const FileContext&, const juce::File& folder) const;
    [[nodiscard]] ConversionOptions conversionFor (const FileContext&) const;
    /** With the peak of what the conversion writes, when it was measured. */
    [[nodiscard]] ConversionOptions conversionFor (const FileContext&, std::optional<double> writtenPeak) const;
    /** A resampled conversion; guard receives guardText for the level the guard against full
        scale took off the output ("" when it took none). */
    [[nodiscard]] InMemoryOutcome convertFileInMemory (juce::AudioFormatManager&, const FileContext&,
                                                       const juce::File& destination, InMemoryShape shape,
                                                       int keptChannel, juce::String& guard) const;
    void writeFooter (const RunEnding&);

    void reportError (ErrorKind kind, const juce::String& text);
    void reportLogFailure();

    RunSettings settings;
    int jobs = 1;
    juce::AudioFormatManager& formatManager;
    Callbacks callbacks;
    const std::atomic<bool>* stopFlag = nullptr;
    juce::Thread* callingThread = nullptr; // the thread run() was called on, when a juce::Thread

    const juce::File& targetFolder;
    const std::vector<juce::File>& files;
    OutputFolders folders;
    juce::File logFile;
    std::unique_ptr<RunLogWriter> log;

    ProcessingCounters counters;
    ReservedOutputNames reservedNames;
    SharedMemoryBudget* sharedMemory = nullptr; // the jobs' budget, while several jobs run
    std::vector<char> mayHaveCopies;            // per file, when duplicates are skipped: whether it is hashed
    std::set<juce::String> seenHashes;
    std::set<juce::String> pairMembers;                 // full paths of the files of accepted pairs
    std::map<juce::String, PairToJoin> pairsByLeftFile; // keyed by the left file's full path
    std::vector<int> writtenBitDepths;
    bool used = false;

    std::unique_ptr<OutputFinisher> finisher; // syncs and moves outputs while the files are processed

    // The preflight's findings (never null) and what the run proved of each source (by file index).
    std::shared_ptr<const PreflightRecords> records = std::make_shared<const PreflightRecords>();
    std::vector<const PreflightFileRecord*> trustedRecords; // null: the file is not trusted
    std::vector<SourceProof> proofs;                        // set by the admission of each file

    JUCE_DECLARE_NON_COPYABLE (ProcessingRun)
};
