#pragma once

#include "batch/BatchOptions.h"
#include "preflight/Preflight.h"
#include "preflight/RunLogWriter.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/** The version of the layout of the --json document; it grows when a key changes meaning or goes. */
inline constexpr int batchJsonSchemaVersion = 1;

/** What the preflight measured on one file, as its verdict was made from it. Absent values were
    not measured (not asked for by the settings, or not a stereo file). */
struct JsonMeasurements
{
    std::optional<double> peak, peakDbfs; // the highest sample of any channel (1 is full scale); -999 dBFS for silence
    // Stereo analysis: the medians over the active chunks, none when no chunk was active.
    std::optional<double> correlation, sideMidDb, lrDiffDb;
    juce::String louderSide; // "L" or "R", with lrDiffDb
    std::optional<int> activeChunks, silentChunks, totalChunks;
    // The one-sided test (when silent sides are stripped), whole-file levels of each side.
    std::optional<double> leftPeakDbfs, rightPeakDbfs, leftRmsDbfs, rightRmsDbfs;
};

/** What the document says about one file the preflight found. Absent values are left empty. */
struct JsonFileRecord
{
    std::optional<int> position;   // 1-based place in file order; none for a name that is not UTF-8
    juce::String path;             // relative to the source folder, '/' between folders
    bool pathIsUtf8 = true;        // false: path shows every byte that is not UTF-8 as \xNN
    juce::String pathBytes;        // with pathIsUtf8 false: the path's exact bytes in hexadecimal
    juce::String format;           // "WAV", "AIFF", "FLAC"; empty when the file could not be opened
    std::optional<int> sampleRate; // Hz
    std::optional<int> bitDepth;
    std::optional<bool> floatingPoint;
    std::optional<int> channels;
    std::optional<juce::int64> frames;
    std::optional<juce::int64> sizeBytes;
    juce::String verdict; // see the README: "mono", "dualMono", "refused", ...
    juce::String reason;  // the preflight's text for the verdict, empty when it has none
    bool clipped = false;
    bool large = false;
    juce::String pairedWith;  // the other file of an L/R pair that will be joined
    juce::String duplicateOf; // the first file of its duplicate group
    std::optional<int> panPercent;
    juce::String panSide;                         // "L" or "R" for a panned mono file
    juce::String keptSide;                        // "LEFT" or "RIGHT" for a one-sided stereo file
    std::optional<JsonMeasurements> measurements; // none when the file was not measured
};

struct JsonPair
{
    juce::String left, right, output;
};

struct JsonPreflight
{
    std::vector<JsonFileRecord> files;
    std::vector<JsonPair> pairs;
    std::vector<std::vector<juce::String>> duplicateGroups;            // paths, first the one that is kept
    std::vector<std::pair<juce::String, juce::String>> folderProblems; // folder, reason
    bool startBlocked = false;
};

/** The adapter from what a finished preflight gives (its file list, its texts, its findings and
    its per-file records) to the document's records; the only place that knows how those are
    spelt. Format, rate, depth, channels, frames and the measurements come from the records; a
    file without an opened record (refused by the check) has its header read once more. The
    records are made one at a time, when asked for, so a document of any size is written without
    holding them all; the adapter holds the preflight's result and findings by reference. */
class JsonPreflightAdapter
{
public:
    JsonPreflightAdapter (const PreflightResult& result, const PreflightFindings& findings, const juce::File& target,
                          bool includeSubfolders, juce::AudioFormatManager& formatManager);

    /** The folders that could not be read and whether START is blocked; its files are the names
        that could not be read (no position), which come first. Its pairs and groups stay empty. */
    [[nodiscard]] const JsonPreflight& parts() const noexcept { return summary; }
    void forEachPair (const std::function<void (const JsonPair&)>& use) const;
    void forEachDuplicateGroup (const std::function<void (const std::vector<juce::String>&)>& use) const;

    [[nodiscard]] size_t numFiles() const noexcept { return result.files.size(); }
    /** The record of the preflight's file at index (its position is index + 1). */
    [[nodiscard]] JsonFileRecord fileRecord (size_t index) const;
    /** The index of the other file of its L/R pair, -1 when it is in none. */
    [[nodiscard]] int pairedIndex (size_t index) const;

private:
    [[nodiscard]] juce::String displayPath (size_t index) const;
    /** The text after the entry's "NNN path". */
    [[nodiscard]] juce::String findingText (const std::vector<juce::String>& list, int entry, size_t index) const;
    /** The right file's name as the pair line of the file at index shows it. */
    [[nodiscard]] juce::String pairRight (size_t index) const;
    /** The index of the file a pair line (withPairs) or a duplicate group names, -1 when none. */
    [[nodiscard]] std::function<int (const juce::String&)> indexOfShown (bool withPairs) const;

    const PreflightResult& result;
    const juce::File target;
    const bool includeSubfolders;
    juce::AudioFormatManager& formatManager;
    const PreflightFindings& findings;
    JsonPreflight summary;

    /** What the texts say of one file, by index: where its own terminal line and findings entries
        are (-1: none), and which lists name it. */
    struct Found
    {
        int line = -1, silent = -1, panned = -1, pairLine = -1, pairRight = -1, record = -1, paired = -1, duplicateOf = -1;
        bool multi = false, dual = false, empty = false, clipped = false, large = false, unreadable = false;
    };
    std::vector<Found> found;
};

/** What the document says about one source after the run. */
struct JsonRunSource
{
    juce::String outcome;  // "copied", "rewritten", "joined", "skipped", "failed", "notReached"
    juce::String decision; // the run log's decision text
    juce::String cause;    // for "failed": the decision text
    std::vector<juce::String> conversions;
    std::vector<juce::String> outputs;     // relative to the output folder, the exact names (see outputBytes)
    std::vector<juce::String> outputBytes; // per output: empty, or the exact bytes in hex of a name that is not UTF-8
    std::optional<double> correlation, sideMidDb, lrDiffDb;
};

/** The run as its log lines tell it, gathered while it goes. Each source's block is kept packed
    (its decision text stored once for all the sources that share it), so a run of any size keeps
    little more than its output names. */
class JsonRunCollector
{
public:
    /** The preflight's files, in order, and the target folder the log's paths are relative to. */
    JsonRunCollector (const juce::File& target, size_t numFiles);

    void addLogLine (const juce::String& line);
    void setOutputFolder (const juce::File& base);

    /** The log shows each control character of a name as "\xNN", which a name may also hold as
        text; once the run has ended, each output named that way is looked up in the output folder
        (which the run made, so it holds only its outputs) and given its exact name. Where two
        names on disk read the same in the log, the one holding the source's own name and not yet
        given to another output is taken. An output no longer there is unescaped. sourceFiles are
        the preflight's files in order. */
    void findExactOutputNames (const std::vector<juce::File>& sourceFiles);

    [[nodiscard]] const juce::File& getOutputFolder() const noexcept { return outputBase; }
    [[nodiscard]] size_t numSources() const noexcept { return offsets.size(); }
    /** The file's block of the log, if it got one. */
    [[nodiscard]] std::optional<JsonRunSource> source (size_t index) const;
    [[nodiscard]] bool hasSource (size_t index) const noexcept
    {
        return index < offsets.size() && (offsets[index] >= 0 || static_cast<int> (index) == current);
    }

private:
    void keepCurrent();
    [[nodiscard]] JsonRunSource unpacked (size_t index) const;

    juce::File target, outputBase;
    juce::String outputPrefix;           // the log's text of the output folder, and "/"
    std::vector<juce::int64> offsets;    // per file: where its block starts in packed, -1 when it got none
    std::string packed;                  // the blocks kept so far
    std::vector<juce::String> decisions; // each decision text once
    std::map<juce::String, juce::uint32> decisionIndex;
    std::map<std::pair<size_t, size_t>, std::pair<juce::String, juce::String>> exactNames; // (file, output): name, bytes
    JsonRunSource building;                                                                // the block of current, until the next one starts
    int current = -1;
};

/** How a run ended, for the document. */
struct JsonRunEnd
{
    juce::String ended; // "completed", "completedWithFailures", "stopped", "runLevelError"
    juce::String error; // the run-level error's text
    juce::String summary;
    juce::File logFile;
    ProcessingCounters counters;
};

/** Where a document's text goes as it is made, in pieces of whole lines: false when a piece could
    not be taken (the rest of the document is then dropped). */
using JsonSink = std::function<bool (const char* utf8, size_t size)>;

/** Writes the document to a sink as it is made: the head and the preflight part when the preflight
    has ended, the run part when the run has, so neither the document nor its records are ever
    held whole. Between the two parts it keeps a few numbers per file. */
class JsonDocumentStream
{
public:
    explicit JsonDocumentStream (JsonSink sink);
    ~JsonDocumentStream();

    /** The head and the preflight part, the records made one at a time by the adapter. */
    void writePreflight (const BatchOptions& options, const juce::File& target, const juce::File& outputRoot,
                         const JsonPreflightAdapter& preflight);
    /** The same from records already made (preflight.files). */
    void writePreflight (const BatchOptions& options, const juce::File& target, const juce::File& outputRoot,
                         const JsonPreflight& preflight);
    /** The run part; pathOf gives the path of the file with the given index among the files with
        a position (the preflight's files), as the preflight part gave it. */
    void writeRun (const BatchOptions& options, const JsonRunCollector& run, const JsonRunEnd& end,
                   const std::function<juce::String (size_t)>& pathOf);
    /** Closes the document; false when the sink did not take all of it. */
    bool finish();

private:
    struct State;
    std::unique_ptr<State> state;
};

/** '/' between folders, relative to the target folder, as the document gives a file's path. */
[[nodiscard]] juce::String jsonRelativePath (const juce::File& file, const juce::File& target);

/** The whole document as one text: the preflight part always, the run part when run is given. */
[[nodiscard]] juce::String batchJsonDocument (const BatchOptions& options, const juce::File& target,
                                              const juce::File& outputRoot, const JsonPreflight& preflight,
                                              const JsonRunCollector* run, const JsonRunEnd* end);
