#pragma once

#include "batch/BatchOptions.h"
#include "preflight/Preflight.h"
#include "preflight/RunLogWriter.h"

#include <optional>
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
    file without an opened record (refused by the check) has its header read once more. */
[[nodiscard]] JsonPreflight jsonPreflightFrom (const PreflightResult& result, const PreflightFindings& findings,
                                               const juce::File& target, bool includeSubfolders,
                                               juce::AudioFormatManager& formatManager);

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

/** The run as its log lines tell it, gathered while it goes. */
class JsonRunCollector
{
public:
    /** The preflight's files, in order, and the target folder the log's paths are relative to. */
    JsonRunCollector (const juce::File& target, size_t numFiles);

    void addLogLine (const juce::String& line);
    void setOutputFolder (const juce::File& base) { outputBase = base; }

    /** The log shows each control character of a name as "\xNN", which a name may also hold as
        text; once the run has ended, each output named that way is looked up in the output folder
        (which the run made, so it holds only its outputs) and given its exact name. Where two
        names on disk read the same in the log, the one holding the source's own name and not yet
        given to another output is taken. An output no longer there is unescaped. sourceFiles are
        the preflight's files in order. */
    void findExactOutputNames (const std::vector<juce::File>& sourceFiles);

    [[nodiscard]] const juce::File& getOutputFolder() const noexcept { return outputBase; }
    [[nodiscard]] const std::vector<std::optional<JsonRunSource>>& sources() const noexcept { return logged; }

private:
    juce::File target, outputBase;
    std::vector<std::optional<JsonRunSource>> logged; // per file: its block of the log, if it got one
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

/** The whole document: the preflight part always, the run part when run is given. */
[[nodiscard]] juce::String batchJsonDocument (const BatchOptions& options, const juce::File& target,
                                              const juce::File& outputRoot, const JsonPreflight& preflight,
                                              const JsonRunCollector* run, const JsonRunEnd* end);
