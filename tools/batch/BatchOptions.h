#pragma once

#include "app/ProcessingSettings.h"

/** What one command line of plexa-batch asks for. Defaults are the window's defaults. */
struct BatchOptions
{
    ProcessingSettings settings = firstStartSettings();
    juce::String folder;
    juce::String reportFile; // empty: no report file
    int jobs = 1;            // files examined and processed at once; 0: one per usable core
    bool preflightOnly = false;
    bool showHelp = false;
    bool showVersion = false;
};

/** The outcome of parsing: options, or a usage error naming the option and what it allows. */
struct BatchParseResult
{
    BatchOptions options;
    juce::String error; // empty on success

    [[nodiscard]] bool ok() const { return error.isEmpty(); }
};

/** Parses the arguments after the program name. Values are checked, never clamped: out of range,
    not a number, or off the option's step is an error. */
[[nodiscard]] BatchParseResult parseBatchArguments (const juce::StringArray& args);

/** The largest --jobs value accepted. */
inline constexpr int maximumBatchJobs = 256;

/** How many cores this process may run on (its affinity, so a taskset or a container's CPU set
    counts), at least 1: the number of jobs that --jobs 0 stands for. */
[[nodiscard]] int usableCoreCount();

/** The number of jobs to run with: options.jobs, or usableCoreCount() when it is 0. */
[[nodiscard]] int resolvedJobs (const BatchOptions& options);

/** The --help text. */
[[nodiscard]] juce::String batchUsageText();
