#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "app/ProcessingSettings.h"
#include "engine/MonoConversion.h"
#include "preflight/PreflightRecords.h"
#include "preflight/PreflightReport.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

/** What a finished preflight delivers. */
struct PreflightResult
{
    std::vector<juce::File> files;           // every supported file found, sorted; nothing filtered out
    std::vector<juce::String> terminalLines; // the terminal lines as they stand at the end
    std::vector<juce::String> reportLines;   // the full preflight report
    bool startBlocked = false;               // a file error, a name that cannot be read, or an L/R pair too large for joining
    PreflightRecords records {};             // what was found about each file examined, in file order
};

/** True for the extensions ".wav", ".wave", ".aif", ".aiff" and ".flac" in any letter case. The
    extension is taken from the last '.' of the path, only when it lies after the last separator. */
[[nodiscard]] bool isSupportedAudioFile (const juce::File&);

/** What a folder scan finds: the supported audio files, the supported audio files that cannot be
    read because their path is not valid UTF-8 text (the program's file names are text), and the
    folders that could not be listed at all. */
struct AudioFolderScan
{
    std::vector<juce::File> files;               // sorted by path relative to the target folder, ignoring case
    std::vector<juce::String> unreadableNames;   // display paths, every byte that is not UTF-8 as "\xNN"
    std::vector<juce::String> unreadableFolders; // folders that could not be listed: the path relative to the
                                                 // target with a trailing '/', or the target's own full path
    // Entries the system could not look at (a path longer than it takes, say): the display path
    // and the system's reason.
    std::vector<std::pair<juce::String, juce::String>> unopenablePaths;
    std::vector<juce::String> plxFolders;     // folders left out for their plx name, as "sub/plx/"
    std::vector<juce::String> tooDeepFolders; // folders left out for their depth, as "a/b/.../z/"
};

/** The supported audio files of the target folder (and, with includeSubfolders, of its subfolders,
    depth first, skipping every folder whose name starts with "plx" in any letter case). Only regular
    files are taken (links followed); every real folder is searched once, however many links lead
    to it. Nothing is found when the folder is not an existing directory. Before each directory
    entry the calling juce thread's exit flag and shouldStop (when given) are tested; when either is
    set the listing stops and what was gathered so far is returned (sorted). */
[[nodiscard]] AudioFolderScan scanAudioFolder (const juce::File& targetFolder, bool includeSubfolders,
                                               const std::function<bool()>& shouldStop = {});

/** The files of scanAudioFolder alone. */
[[nodiscard]] std::vector<juce::File> collectAudioFiles (const juce::File& targetFolder, bool includeSubfolders,
                                                         const std::function<bool()>& shouldStop = {});

/** The message shown for a supported file whose path is not valid UTF-8; such a file blocks START. */
inline constexpr const char* unreadableNameText =
    "Name is not valid UTF-8 text, so the file cannot be read. Rename the file or its folder.";

/** What is shown before the system's reason for an entry it cannot open; it blocks START. */
inline constexpr const char* unopenablePathText = "The system cannot open this path: ";

/** The reasons shown for folders left out of the search (they do not block START). */
inline constexpr const char* plxFolderLeftOutText = "Folder left out: a name starting with plx is kept for output folders.";
inline constexpr const char* tooDeepFolderLeftOutText = "Folder left out: more than 128 folders deep.";

/** At most this many folders left out for one reason are named; the rest are counted. */
inline constexpr int maxLeftOutFoldersNamed = 5;

/** The message shown for a folder that could not be listed; it blocks START. */
inline constexpr const char* unreadableFolderText = "Folder could not be read, so its files cannot be listed.";

/** The message of a preflight that ran out of memory; it blocks START. */
inline constexpr const char* preflightOutOfMemoryText = "Not enough memory to complete preflight safely.";

/** The text itself when it is valid UTF-8, else its bytes with every invalid one as "\xNN". */
[[nodiscard]] juce::String displayableText (const juce::String& text);

using PreflightProgressCallback = std::function<void (int current, int total)>;
using PreflightFinishedCallback = std::function<void (std::vector<juce::File> files,
                                                      std::vector<juce::String> terminalLines,
                                                      std::vector<juce::String> reportLines,
                                                      bool startBlocked)>;
using PreflightLiveTextCallback = std::function<void (const juce::String& text)>;

/** The callbacks and hooks a preflight run is driven by. All are called on the thread that calls
    PreflightRun::run. Any of them may be empty. */
struct PreflightCallbacks
{
    /** current: the 1-based number of the file about to be examined; total: the number of files. */
    PreflightProgressCallback onProgress;
    /** Once at the end of a run that was not cancelled; the three vectors are moved into it. */
    PreflightFinishedCallback onFinished;
    /** The whole terminal text, every line followed by "\n"; at most once per 125 ms apart from
        the forced pushes after the header, after the no-files lines and at the end. */
    PreflightLiveTextCallback onLiveText;
    /** A cancel request besides the calling juce thread's exit flag (which is always tested). */
    std::function<bool()> shouldStop;
    /** Once at the end of a run that was not cancelled, just before onFinished: the record of
        every file examined, in file order. */
    std::function<void (PreflightRecords)> onRecords;
    /** Millisecond counter for the live-text throttle; juce::Time::getMillisecondCounter when empty. */
    std::function<juce::uint32()> clock;
};

/** Delivers a preflight that ran out of memory: the message to onLiveText, then to onFinished as
    the only terminal and report line, with no files and START blocked. Either may be empty.
    Returns false when not even the message fits. */
bool deliverPreflightOutOfMemory (const PreflightLiveTextCallback& onLiveText, const PreflightFinishedCallback& onFinished);

/** One read-only preflight over a target folder: discovery, admission checks, per-file
    classification, the terminal and report texts and the report tail. Writes nothing to disk.
    Runs on the calling thread; reads stop at their next block when the calling juce thread is
    asked to exit. A run object is used once. */
struct MeasureRequest;
struct FileMeasurements;

class PreflightRun final
{
public:
    /** The format manager must have the basic formats registered and belong to the calling thread. */
    PreflightRun (PreflightRequest request, juce::AudioFormatManager& formatManager, PreflightCallbacks callbacks);

    /** Performs the whole run. Out of memory anywhere is caught here and delivered as the message
        "Not enough memory to complete preflight safely." with an empty file list and START
        blocked. Returns true when onFinished was called, false when the run was cancelled. */
    bool run();

    /** How many files are examined at once (1 unless set; less than 1 counts as 1), each job on a
        thread of its own with its own format manager. Whatever the number, the callbacks, the
        texts, their order and the result are the same as with one; a stop ends every job at its
        next block. Set before run(). */
    void setJobs (int numJobs) noexcept { jobs = std::max (1, numJobs); }

    /** Pushes the terminal text to onLiveText: always when forced, otherwise only when no push was
        made yet or at least 125 ms have passed since the last one. */
    void flushLiveText (bool forced);

    static constexpr juce::uint32 liveTextIntervalMs = 125;

    /** What the run found per category, as the report tail is built from it; complete once run()
        has delivered its result. */
    [[nodiscard]] const PreflightFindings& getFindings() const noexcept { return findings; }

private:
    struct FileInCheck;
    struct FileOutcome;
    struct Examination;
    class ExaminationJobs;

    // The steps of a run, in order. runSteps, examineFiles, startFile and finishFile return false
    // when the run is cancelled; measureLevels and examineStereo return false when a read fails.
    [[nodiscard]] bool runSteps();
    void writeOpening (const AudioFolderScan& listing);
    void finishWithoutFiles (bool anyUnreadable);
    void collectPairs();
    [[nodiscard]] bool examineFiles();
    [[nodiscard]] bool startFile (size_t index);                        // progress and the "Reading" line
    [[nodiscard]] bool finishFile (size_t index, FileOutcome& outcome); // the outcome into the texts

    // The examination of one file, on any job's thread: it reads the run's settings and writes
    // only into the examination's outcome.
    void examineFile (size_t index, Examination& exam) const;
    void examineSource (size_t index, const juce::File& file, Examination& exam) const;
    /** What the file's reader gives: its probe, content hash and measurements, into its record.
        Returns why a content hash that was wanted could not be made (empty when made or not wanted). */
    [[nodiscard]] juce::String measureAudio (const FileInCheck& file, std::unique_ptr<juce::AudioFormatReader> reader,
                                             FileMeasurements& measured, PreflightFileRecord& record) const;
    /** The file's terminal lines, report line and findings, made from its record alone. */
    void describeFile (const FileInCheck& file, const PreflightFileRecord& record, FileOutcome& out) const;
    /** The record shows a read that failed (which a stop request may have caused). */
    [[nodiscard]] bool readFailsFor (const FileInCheck& file, const PreflightFileRecord& record) const;
    [[nodiscard]] bool levelsWantedFor (const FileInCheck& file) const;
    [[nodiscard]] MeasureRequest measureRequestFor (bool inPair) const;
    [[nodiscard]] bool measureLevels (const FileInCheck& file, const FileMeasurements& measured, PreflightFindings& found) const;
    [[nodiscard]] bool examineStereo (const FileInCheck& file, const FileMeasurements& measured, PreflightFindings& found) const;
    void readFailed (const FileInCheck& file, FileOutcome& out) const;
    void finish();

    void addBlockingLine (const juce::String& line);
    void releaseRunStorage() noexcept;
    [[nodiscard]] bool stopRequested() const;

    PreflightRequest request;
    int jobs = 1;
    const CheckSettings checks; // the request in the admission check's terms, made once
    const juce::File targetFolder;
    juce::AudioFormatManager& formatManager;
    PreflightCallbacks callbacks;
    std::vector<juce::String> terminalLines;
    juce::uint32 lastLiveTextMs = 0; // 0: never pushed

    // What the run gathers on its way; delivered by finish().
    PreflightResult result;
    PreflightFindings findings;
    std::set<juce::File> pairMembers; // the files of the L/R pairs that will be joined
    std::vector<char> mayHaveCopies;  // per file, when duplicates are looked for: whether it is hashed
    PreflightRecords records;         // per file examined, in file order

    JUCE_DECLARE_NON_COPYABLE (PreflightRun)
};

/** Runs a preflight on the calling thread and returns its result, or nothing when it was
    cancelled. For tools and tests that need no thread of their own. */
[[nodiscard]] std::optional<PreflightResult> runPreflight (const PreflightRequest& request,
                                                           juce::AudioFormatManager& formatManager,
                                                           PreflightProgressCallback onProgress = {},
                                                           PreflightLiveTextCallback onLiveText = {},
                                                           std::function<bool()> shouldStop = {});
