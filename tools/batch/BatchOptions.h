#pragma once

#include "app/ProcessingSettings.h"

#include <vector>

/** What one command line of plexa-batch asks for. Defaults are the window's defaults. */
struct BatchOptions
{
    ProcessingSettings settings = firstStartSettings();
    juce::String folder;
    juce::String reportFile;   // empty: no report file
    juce::String jsonFile;     // empty: no JSON document; "-": standard output
    juce::String outputFolder; // empty: the output folder is made inside the source folder
    int jobs = 1;              // files examined and processed at once; 0: one per usable core
    bool preflightOnly = false;
    bool quiet = false;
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
    not a number, or off the option's step is an error. A value follows its option as the next
    argument or after '=' in the same one (--jobs=4); "--" ends the options, so every argument
    after it is the folder. */
[[nodiscard]] BatchParseResult parseBatchArguments (const juce::StringArray& args);

/** One option of plexa-batch. The parser, --help and the manual page's option list are all made
    from the one table of these, batchOptionTable(). Exactly one of the set... functions is given;
    a row with a range or choices takes its allowed values and its default from the settings
    table. */
struct BatchOptionRow
{
    const char* name;      // "--sample-rate"
    const char* alias;     // another spelling ("-h"), or nullptr
    const char* valueName; // "RATE"; nullptr for an option without a value
    const char* help;      // what it does, for --help

    /** What it does, for the manual page: sentences, each on a line of its own ('\n' between
        them). `word` is set in bold, *WORD* in italics; {allowed} stands for the allowed values
        ("from -24 to 0 in steps of 0.1", "one of preserve, 16, 24 or 32f") and {rangeDefault} for
        the range's default. */
    const char* manual = nullptr;
    /** What the manual page's "Default:" sentence says after defaultShown(), or in its place for
        an option without one ("off", "(each file keeps its rate)"); nullptr: nothing more. */
    const char* manualDefault = nullptr;

    const SettingRange* range = nullptr;    // a number option: its bounds, step and default
    const SettingChoice* choices = nullptr; // a choice option: the words it allows; the first is the default
    int numChoices = 0;
    const char* defaultText = nullptr; // the default as shown, where the range's own would mislead

    void (*setFlag) (BatchOptions&) = nullptr;
    void (*setNumber) (BatchOptions&, double) = nullptr;
    void (*setChoice) (BatchOptions&, int) = nullptr;
    juce::String (*setText) (BatchOptions&, const juce::String&) = nullptr; // the usage error, or empty

    [[nodiscard]] bool takesValue() const noexcept { return valueName != nullptr; }
    /** "--jobs N", or the name alone. */
    [[nodiscard]] juce::String heading() const;
    /** "-24..0 in steps of 0.1", "preserve|16|24|32f", or empty. */
    [[nodiscard]] juce::String allowedText() const;
    /** The default as --help and the manual page show it ("-50", "preserve", "off"), or empty. */
    [[nodiscard]] juce::String defaultShown() const;
};

/** Every option, in the order --help lists them. */
[[nodiscard]] const std::vector<BatchOptionRow>& batchOptionTable();

/** A number as the options show it: the fewest decimals that give it back (0.0001, -24, 10). */
[[nodiscard]] juce::String optionNumberText (double value);

/** The largest --jobs value accepted. */
inline constexpr int maximumBatchJobs = 256;

/** How many cores this process may run on (its affinity, so a taskset or a container's CPU set
    counts), at least 1: the number of jobs that --jobs 0 stands for. */
[[nodiscard]] int usableCoreCount();

/** The number of jobs to run with: options.jobs, or usableCoreCount() when it is 0. */
[[nodiscard]] int resolvedJobs (const BatchOptions& options);

/** resolvedJobs lowered to what spare free file descriptors serve (jobsTheseDescriptorsServe;
    spare below 0: no limit) under the process's limit on open files. notice: when lowered, the
    line that says so, else empty. */
[[nodiscard]] int jobsTheOpenFileLimitServes (const BatchOptions& options, juce::int64 spare, juce::int64 limit,
                                              juce::String& notice);

/** The --help text. */
[[nodiscard]] juce::String batchUsageText();

/** The entries of the manual page's OPTIONS section, in roff: for every row of the table its
    heading, its manual text and its "Default:" sentence. */
[[nodiscard]] juce::String batchManPageOptions();
