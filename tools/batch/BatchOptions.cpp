/*
 * Keeps one table of the command-line options and derives from it the parsing, the usage errors,
 * the --help listing and the option list of the manual page, so a new option needs only a new row.
 * The parser finds the row for an argument and applies its value through the row's setter, which
 * writes into BatchOptions; numbers and choices are checked before the setter runs, while a text
 * setter does its own check. Checks report by returning a string, where empty means success. The
 * table is built on first use and not changed afterwards. Once parsing is done, the job count is
 * settled separately, from the cores the process may use and the file descriptors it has left.
 */
#include "batch/BatchOptions.h"

#include "engine/JobThreads.h"

#include <algorithm>
#include <cmath>
#include <thread>

#if JUCE_WINDOWS
 #include <windows.h>
#elif JUCE_LINUX || JUCE_BSD
 #include <sched.h>
#endif

namespace
{
/** A plain decimal number: optional sign, digits, at most one point. No exponent, no spaces. */
[[nodiscard]] bool isDecimal (const juce::String& text)
{
    // Digits may be missing on one side of the point, so "-.5" and "5." both pass, while "1e3"
    // stops at the 'e'.
    int i = 0;
    if (text.startsWithChar ('-') || text.startsWithChar ('+'))
        i = 1;
    bool digits = false, point = false;
    for (; i < text.length(); ++i)
    {
        const auto c = text[i];
        if (juce::CharacterFunctions::isDigit (c))
            digits = true;
        else if (c == '.' && ! point)
            point = true;
        else
            return false;
    }
    // Text without a digit, such as "", "-" or ".", gets through the loop without an objection and
    // is refused here.
    return digits;
}

// Returns the error text, or empty when value holds the accepted number. The row must have a
// range. value is already overwritten before the bounds are checked, so a caller may use it only
// when the result is empty.
[[nodiscard]] juce::String checkNumber (const BatchOptionRow& row, const juce::String& text, double& value)
{
    const auto problem = juce::String (row.name) + ": expected a number in " + row.allowedText() + ", got \"" + text + "\"";
    if (! isDecimal (text))
        return problem;
    const auto& range = *row.range;
    value = text.getDoubleValue();
    // A millionth of a step is allowed beyond each bound, so that rounding in the binary form of a
    // bound does not refuse the bound itself; the clamp at the end brings such a value back
    // inside.
    const double tolerance = range.step * 1e-6;
    if (value < range.minimum - tolerance || value > range.maximum + tolerance)
        return problem;
    // Every step is 1/n of a unit, so value * n must be whole; dividing the rounded count by n
    // again gives the double nearest the decimal text (-3.1 stays -3.1).
    const double perUnit = std::round (1.0 / range.step);
    // With a step of 0.1 perUnit is 10: "-3.1" gives about -31, which is whole, and becomes -31 /
    // 10; "-3.15" gives -31.5 and is refused. A range in the table must keep to steps of 1/n: with
    // a step above 2 perUnit would round to 0 and the division below would be 0 / 0.
    const double steps = value * perUnit;
    if (std::abs (steps - std::round (steps)) > 1e-6)
        return problem;
    value = range.clamp (std::round (steps) / perUnit);
    return {};
}

/** A whole number of jobs: digits only (no sign, point or spaces), at most maximumBatchJobs. */
[[nodiscard]] juce::String checkJobs (const juce::String& text, int& jobs)
{
    const auto problem = "--jobs: expected a whole number in 0.." + juce::String (maximumBatchJobs)
                         + " (0: one per core), got \"" + text + "\"";
    if (text.isEmpty() || ! text.containsOnly ("0123456789"))
        return problem;
    // Leading zeros are fine, but a long string of digits must not overflow on its way in.
    const auto digits = text.trimCharactersAtStart ("0");
    // At most three digits reach getIntValue, so it cannot overflow; this also means
    // maximumBatchJobs has to stay below 1000. "0008" is read as 8, and "0" is trimmed to an empty
    // string, which reads as 0.
    if (digits.length() > 3 || digits.getIntValue() > maximumBatchJobs)
        return problem;
    jobs = digits.getIntValue();
    return {};
}

/** The choice whose command-line word is text, or an error naming every word the option allows
    ("--bit-depth: expected preserve, 16, 24 or 32f, got ..."). */
[[nodiscard]] juce::String checkChoice (const BatchOptionRow& row, const juce::String& text, int& value)
{
    // The list of words grows while the search goes on, so it is complete exactly when no choice
    // matched and the error needs it. The comparison is case-sensitive: "32F" does not match
    // "32f".
    juce::String allowed;
    for (int i = 0; i < row.numChoices; ++i)
    {
        if (text == row.choices[i].optionText)
        {
            value = row.choices[i].value;
            return {};
        }
        allowed << (i == 0 ? "" : (i + 1 == row.numChoices ? " or " : ", ")) << row.choices[i].optionText;
    }
    return juce::String (row.name) + ": expected " + allowed + ", got \"" + text + "\"";
}

/** Stores a file or folder name; what is missing is named ("--report: missing file name"). */
[[nodiscard]] juce::String needsText (const char* option, const juce::String& value, juce::String& target,
                                      const char* what = "file name")
{
    // The target is set even when the value is empty, as with "--report="; the returned error then
    // ends the parsing.
    target = value;
    return value.isEmpty() ? juce::String (option) + ": missing " + what : juce::String();
}

/** The bounds --jobs shows; its values are checked by checkJobs. */
const SettingRange jobsRange { 0.0, static_cast<double> (maximumBatchJobs), 1.0, 1.0 };

// Builders for the rows of the table, one per kind of option.
BatchOptionRow flag (const char* name, const char* help, void (*set) (BatchOptions&), const char* alias = nullptr)
{
    BatchOptionRow row { name, alias, nullptr, help };
    row.setFlag = set;
    return row;
}

// The row keeps the address of range, not a copy, so the range must live as long as the table: a
// constant such as those in SettingRanges, not a temporary.
BatchOptionRow number (const char* name, const char* valueName, const SettingRange& range, const char* help,
                       void (*set) (BatchOptions&, double), const char* defaultText = nullptr)
{
    BatchOptionRow row { name, nullptr, valueName, help };
    row.range = &range;
    row.defaultText = defaultText;
    row.setNumber = set;
    return row;
}

// Taking the array by reference lets the compiler supply numChoices, so the count cannot drift
// from the list. Only a pointer to the array is kept, so the array must outlive the table.
template <size_t numChoices>
BatchOptionRow choice (const char* name, const char* valueName, const SettingChoice (&choices)[numChoices],
                       const char* help, void (*set) (BatchOptions&, int))
{
    BatchOptionRow row { name, nullptr, valueName, help };
    row.choices = choices;
    row.numChoices = static_cast<int> (numChoices);
    row.setChoice = set;
    return row;
}

// Unlike the other setters, this one returns a usage error itself, because applyValue passes it
// the text unchecked.
BatchOptionRow text (const char* name, const char* valueName, const char* help,
                     juce::String (*set) (BatchOptions&, const juce::String&), const char* defaultText)
{
    BatchOptionRow row { name, nullptr, valueName, help };
    row.defaultText = defaultText;
    row.setText = set;
    return row;
}

/** The row with the manual page's text added. */
BatchOptionRow documented (BatchOptionRow row, const char* manual, const char* manualDefault = nullptr)
{
    row.manual = manual;
    row.manualDefault = manualDefault;
    return row;
}

// The order of the rows is the order in which --help and the manual page list the options. The
// setters assign fixed values or the given one and do not toggle, so repeating a flag changes
// nothing and the last of several values for one option wins. The lambdas must stay without
// captures, as the rows hold plain function pointers.
[[nodiscard]] std::vector<BatchOptionRow> makeOptionTable()
{
    using S = BatchOptions;
    namespace R = SettingRanges;
    return {
        documented (flag ("--preflight-only", "preflight only", [] (S& o) { o.preflightOnly = true; }),
                    "Run the preflight only and write nothing into *FOLDER*."),
        documented (
            text (
                "--report", "FILE", "also write the preflight's full report lines to FILE (a new file)",
                [] (S& o, const juce::String& v) { return needsText ("--report", v, o.reportFile); }, nullptr),
            "Also write the preflight's full report lines to *FILE*, a new file: a name that exists (a link "
            "included) is a usage error, found before any work.",
            "no report file"),
        documented (
            text (
                "--json", "FILE", "write the results as one JSON document to FILE (a new file; - for standard output)",
                [] (S& o, const juce::String& v) { return needsText ("--json", v, o.jsonFile); }, nullptr),
            "Also write the results as one JSON document to *FILE*, a new file like the report's (a name that "
            "exists is a usage error, found before any work), or to standard output for `-`, in which case the "
            "text for people goes to standard error. The document is written as it is made, under a temporary "
            "name beginning `.plexa-batch-` beside *FILE* that becomes *FILE* only once it is complete.\n"
            "See `JSON DOCUMENT` below."),
        documented (
            text (
                "--output", "DIR", "make the plx folder inside DIR instead of inside FOLDER",
                [] (S& o, const juce::String& v) { return needsText ("--output", v, o.outputFolder, "folder name"); }, "FOLDER"),
            "Make the output folder (`plx`, `plx_2`, ...) inside *DIR* instead of inside *FOLDER*, with the same "
            "tree below it.\n"
            "*FOLDER* is then only read and may be read-only (an archive, a mounted backup, a shared drive).\n"
            "*DIR* must be a folder in which a file can be made, which is checked before the preflight (exit 3 "
            "when it cannot); a folder inside *FOLDER* is refused (exit 2), as its outputs would be scanned the "
            "next time, unless it is *FOLDER* itself."),
        documented (flag ("--quiet", "print nothing but errors and the summary of a run that did not complete cleanly",
                          [] (S& o) { o.quiet = true; }),
                    "Print nothing on standard output; on standard error print only errors (the preflight's lines "
                    "of the files that block the start among them) and, for a run that did not complete cleanly, "
                    "its one-line summary.\n"
                    "The exit status is the same as without it."),
        documented (choice ("--sample-rate", "RATE", R::sampleRates, "resample every file to RATE",
                            [] (S& o, int v) { o.settings.targetSampleRate = v; }),
                    "Resample every file to *RATE*: {allowed}.", "(each file keeps its rate)"),
        documented (choice ("--bit-depth", "DEPTH", R::bitDepths, "convert every file to DEPTH (32f: 32-bit float)",
                            [] (S& o, int v) { o.settings.targetBitDepth = v; }),
                    "Convert every file to *DEPTH*: {allowed} (32-bit floating point).",
                    "(each file keeps its depth)"),
        documented (
            number (
                "--normalise", "DB", R::normaliseTargetDb, "normalise peaks to DB dBFS",
                [] (S& o, double v) { o.settings.normaliseOn = 1; o.settings.normaliseTargetDb = v; }, "off"),
            "Normalise the peak of every file to *DB* dBFS, {allowed}.", "(the window starts with {rangeDefault})"),
        documented (flag ("--prefix", "add a sequential number prefix", [] (S& o) { o.settings.prefixSequential = true; }),
                    "Put a sequential number in front of every output name (`001 `, `002 `, ...).", "off"),
        documented (flag ("--same-folder", "mono and stereo files in the same folder",
                          [] (S& o) { o.settings.keepSameFolder = true; }),
                    "Write mono and stereo files into the same folder instead of `Mono Files` and `Stereo Files`.", "off"),
        documented (flag ("--append-mono", "append _MONO to mono output names", [] (S& o) { o.settings.appendMono = true; }),
                    "Append `_MONO` to the names of files made mono.", "off"),
        documented (flag ("--join-lr", "join L/R mono pairs", [] (S& o) { o.settings.joinLRMonoPairs = true; }),
                    "Join matching left/right mono files into one stereo file.", "off"),
        documented (flag ("--strip-silent-side", "strip the silent side of one-sided stereo files",
                          [] (S& o) { o.settings.stripSilentStereoSide = true; }),
                    "Reduce stereo files whose one side is silent to the side that carries the signal.", "off"),
        documented (flag ("--convert-to-wav", "write WAV for all files", [] (S& o) { o.settings.preserveOriginalFormat = 0; }),
                    "Write WAV for every file instead of keeping each file's format.", "off"),
        documented (flag ("--dither", "add TPDF dither where the bit depth is reduced", [] (S& o) { o.settings.ditherOn = true; }),
                    "Add TPDF dither where a file's bit depth is reduced (to 16 or 24 bits); the same file and "
                    "settings always give the same bits.\n"
                    "Copies and files that keep their depth are never dithered.",
                    "off (plain rounding to the nearest step)"),
        documented (flag ("--no-skip", "do not skip empty files and duplicates", [] (S& o) { o.settings.skipEmptyAndDup = false; }),
                    "Do not skip empty files and duplicates.", "they are skipped"),
        documented (flag ("--no-detect-dup-empty", "do not detect duplicates and empty files",
                          [] (S& o) { o.settings.detectDupEmpty = false; }),
                    "Do not look for duplicates and empty files; this also turns skipping them off.", "they are detected"),
        documented (flag ("--no-detect-clipped", "do not detect clipped files", [] (S& o) { o.settings.detectClipped = false; }),
                    "Do not look for clipped files.", "they are detected"),
        documented (flag ("--no-subfolders", "do not scan and process subfolders",
                          [] (S& o) { o.settings.includeSubfolders = false; }),
                    "Scan and process *FOLDER* alone, not its subfolders.", "subfolders are included"),
        documented (number ("--corr-threshold", "X", R::corrThreshold, "correlation threshold",
                            [] (S& o, double v) { o.settings.corrThreshold = v; }),
                    "The correlation at or above which the two channels of a stereo file can count as the same "
                    "signal, {allowed}."),
        documented (number ("--mid-side-trigger", "DB", R::midSideTrigger, "mid/side trigger in dB",
                            [] (S& o, double v) { o.settings.midSideTrigger = v; }),
                    "The side-to-mid level, in dB, at or below which two correlated channels count as the same "
                    "signal, {allowed}."),
        documented (number ("--chunk-seconds", "S", R::chunkSeconds, "analysis chunk length in seconds",
                            [] (S& o, double v) { o.settings.chunkSeconds = v; }),
                    "The length, in seconds, of the pieces the stereo analysis looks at, {allowed}."),
        documented (number ("--pan-bias", "DB", R::pannedMonoMaxDiffDb, "pan bias in dB (0: off)",
                            [] (S& o, double v) { o.settings.pannedMonoMaxDiffDb = v; }),
                    "The largest level difference between the two sides of a stereo file that counts as one mono "
                    "source panned off centre, in whole dB {allowed}; 0 turns that verdict off."),
        documented (
            [] {
                // This is a text row although its value is a number, so that checkJobs sees the
                // raw text and can refuse forms checkNumber would take, such as "+4" or "4.0".
                auto row = text (
                    "--jobs", "N", "work on N files at once (0: one per core)",
                    [] (S& o, const juce::String& v) { return checkJobs (v, o.jobs); }, nullptr);
                // The range serves display only: allowedText shows its bounds and, as defaultText
                // is null, defaultShown takes the default 1 from it. It does not send the value to
                // checkNumber, because applyValue looks at setText first.
                row.range = &jobsRange;
                return row;
            }(),
            "Work on *N* files at once, in the preflight and in the run, {allowed}; 0 stands for one job per "
            "core the program may run on.\n"
            "Whatever the number, the output names, the outputs, the log and everything printed are the same as "
            "with one job, in the same order.\n"
            "Each job holds a few files open at once: the soft limit on open files (`ulimit -n`) is raised to the "
            "hard limit first, and when what is left of it cannot serve *N* jobs, fewer are used and one line on "
            "standard error says so."),
        documented (flag (
                        "--help", "show this text (also -h)", [] (S& o) { o.showHelp = true; }, "-h"),
                    "Show the list of options and exit (also `-h`)."),
        documented (flag ("--version", "show the version", [] (S& o) { o.showVersion = true; }),
                    "Show the version and exit."),
    };
}

// Names must match exactly, so abbreviations such as "--rep" are unknown. The returned pointer
// stays valid for the rest of the program, since it points into the static table; null means no
// such option.
[[nodiscard]] const BatchOptionRow* findOption (const juce::String& name)
{
    for (const auto& row : batchOptionTable())
        if (name == row.name || (row.alias != nullptr && name == row.alias))
            return &row;
    return nullptr;
}

/** Applies an option's value; the usage error, or empty. */
[[nodiscard]] juce::String applyValue (const BatchOptionRow& row, const juce::String& value, BatchOptions& o)
{
    // Text comes first because the --jobs row has both a text setter and a range.
    if (row.setText != nullptr)
        return row.setText (o, value);
    if (row.setChoice != nullptr)
    {
        // The options are touched only after the check has succeeded, so a refused value leaves
        // the earlier setting in place.
        int chosen = 0;
        auto problem = checkChoice (row, value, chosen);
        if (problem.isEmpty())
            row.setChoice (o, chosen);
        return problem;
    }
    // Whatever is left is treated as a number, so a row that takes a value but has neither a text
    // nor a choice setter must have both range and setNumber.
    double number = 0.0;
    auto problem = checkNumber (row, value, number);
    if (problem.isEmpty())
        row.setNumber (o, number);
    return problem;
}
} // namespace

// Gives the shortest decimal text that reads back as the same value, so bounds and defaults appear
// as a person would type them: 3.0 becomes "3" and 0.25 becomes "0.25", not "0.250000".
juce::String optionNumberText (double value)
{
    if (std::abs (value - std::round (value)) < 1e-12)
        return juce::String (juce::roundToInt (value));
    // One decimal is tried first, then up to seven. For 0.25 the one-decimal text is off by 0.05
    // and is rejected, and the two-decimal text matches. A value that needs more decimals falls
    // through to JUCE's own formatting.
    for (int decimals = 1; decimals < 8; ++decimals)
    {
        const juce::String text (value, decimals);
        if (std::abs (text.getDoubleValue() - value) < 1e-12)
            return text;
    }
    return juce::String (value);
}

// Aliases are left out, which is why the help text of --help mentions -h itself.
juce::String BatchOptionRow::heading() const
{
    return valueName != nullptr ? juce::String (name) + " " + valueName : juce::String (name);
}

// Used both in the usage errors and in the --help listing, so the two state the same limits.
// Choices give "a|b|c"; a range from 0.5 to 10 with step 0.5 gives "0.5..10 in steps of 0.5"; a
// row with neither gives an empty string.
juce::String BatchOptionRow::allowedText() const
{
    if (choices != nullptr)
    {
        juce::StringArray words;
        for (int i = 0; i < numChoices; ++i)
            words.add (choices[i].optionText);
        return words.joinIntoString ("|");
    }
    if (range == nullptr)
        return {};
    const auto bounds = optionNumberText (range->minimum) + ".." + optionNumberText (range->maximum);
    return std::abs (range->step - 1.0) < 1e-12 ? bounds + " (whole numbers)" : bounds + " in steps of " + optionNumberText (range->step);
    return {};
}

// An explicit defaultText wins over the range, so --normalise shows "off" rather than its starting
// level. The value comes from the table and the ranges, not from BatchOptions, so a default
// changed in one place must be changed in the other too.
juce::String BatchOptionRow::defaultShown() const
{
    if (defaultText != nullptr)
        return defaultText;
    // The id counts from 1, hence the - 1. One id serves all the choice lists, so each list must
    // have its default at that same position.
    if (choices != nullptr)
        return choices[SettingRanges::defaultChoiceId - 1].optionText;
    if (range != nullptr)
        return optionNumberText (range->defaultValue);
    return {};
}

const std::vector<BatchOptionRow>& batchOptionTable()
{
    // A function-local static is built once, on the first call, and lives until the program ends,
    // so references and row pointers taken from it stay valid.
    static const auto table = makeOptionTable();
    return table;
}

// Parsing stops at the first error, and result.options then holds only what was set before it, so
// a caller must check the error before using the options.
BatchParseResult parseBatchArguments (const juce::StringArray& args)
{
    BatchParseResult result;
    auto& o = result.options;
    bool optionsEnded = false;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        // Only the first "--" is a separator. After it, a folder name may begin with '-', and a
        // second "--" would itself be taken as the folder.
        if (! optionsEnded && arg == "--")
        {
            optionsEnded = true;
            continue;
        }

        if (! optionsEnded && arg.startsWithChar ('-') && arg != "-")
        {
            // --name=value carries its value in the same argument.
            const bool inlineValue = arg.startsWith ("--") && arg.containsChar ('=');
            // The split is at the first '=', so "--report=a=b.txt" names the file "a=b.txt". Only
            // arguments with two dashes are split: "-h=1" is looked up whole and is unknown.
            const auto name = inlineValue ? arg.upToFirstOccurrenceOf ("=", false, false) : arg;
            const auto* row = findOption (name);

            // A value in the next argument is taken as it stands, even when it begins with '-':
            // this is what lets "--normalise -3" and "--json -" work, and it also means "--report
            // --quiet" names a file "--quiet". Taking it advances i, so the loop does not see the
            // value again as an option or a folder.
            if (row == nullptr)
                result.error = "unknown option " + name;
            else if (! row->takesValue())
            {
                if (inlineValue)
                    result.error = name + ": takes no value";
                else
                    row->setFlag (o);
            }
            else if (inlineValue)
                result.error = applyValue (*row, arg.fromFirstOccurrenceOf ("=", false, false), o);
            else if (i + 1 >= args.size())
                result.error = name + ": missing value";
            else
                result.error = applyValue (*row, args[++i], o);
        }
        else if (o.folder.isNotEmpty())
            result.error = "only one FOLDER may be given";
        else
            o.folder = arg;

        if (result.error.isNotEmpty())
            return result;
    }

    // As in the window: skipping needs detection, so it is off whenever detection is.
    o.settings.skipEmptyAndDup = o.settings.skipEmptyAndDup && o.settings.detectDupEmpty;

    // Help and version need no folder. An empty argument leaves o.folder empty, so it is reported
    // here as missing too.
    if (o.folder.isEmpty() && ! o.showHelp && ! o.showVersion)
        result.error = "missing FOLDER";
    return result;
}

// Counts the processors this process may run on where the system can tell, which can be fewer than
// the machine has. A count of 0 means the system gave no answer, and the general fallback below
// takes over.
int usableCoreCount()
{
    int count = 0;
#if JUCE_WINDOWS
    // An affinity mask covers one processor group; a machine with several has all of them counted.
    if (GetActiveProcessorGroupCount() > 1)
    {
        count = static_cast<int> (GetActiveProcessorCount (ALL_PROCESSOR_GROUPS));
    }
    else
    {
        DWORD_PTR processMask = 0, systemMask = 0;
        // Each round clears the lowest set bit, so the loop runs once per allowed processor: 1011
        // becomes 1010, 1000 and 0, which counts 3.
        if (GetProcessAffinityMask (GetCurrentProcess(), &processMask, &systemMask) != 0)
            for (; processMask != 0; processMask &= processMask - 1)
                ++count;
    }
#elif JUCE_LINUX || JUCE_BSD
    cpu_set_t set;
    CPU_ZERO (&set);
    // The call fails on a Linux machine whose processor mask is larger than cpu_set_t; count then
    // stays 0 and the fallback is used.
    if (sched_getaffinity (0, sizeof (set), &set) == 0)
        count = CPU_COUNT (&set);
#endif
    // hardware_concurrency may itself return 0 when the number is unknown, so the result is held
    // at 1 or more and there is always one job.
    if (count < 1)
        count = static_cast<int> (std::thread::hardware_concurrency());
    return std::max (1, count);
}

int resolvedJobs (const BatchOptions& options)
{
    return options.jobs > 0 ? options.jobs : usableCoreCount();
}

// spare decides how many jobs are served, while limit appears only in the message. notice is
// overwritten on each call and is empty when nothing was reduced. The descriptors should be
// counted after the soft limit has been raised, as main does, or fewer jobs are granted than the
// system would allow.
int jobsTheOpenFileLimitServes (const BatchOptions& options, juce::int64 spare, juce::int64 limit, juce::String& notice)
{
    const auto asked = resolvedJobs (options);
    const auto served = jobsTheseDescriptorsServe (asked, spare);
    notice = served < asked ? "plexa-batch: working on " + juce::String (served) + " files at once instead of " + juce::String (asked)
                                  + ": the limit on open files (" + juce::String (limit) + ") serves no more"
                            : juce::String();
    return served;
}

juce::String batchUsageText()
{
    juce::String text ("Usage: plexa-batch [OPTIONS] FOLDER\n"
                       "\n"
                       "Runs Plexa's preflight over FOLDER and then, unless START would be blocked or nothing\n"
                       "was found, the processing run, writing into a new plx folder inside FOLDER (or DIR).\n"
                       "A value follows its option or is joined to it with '=' (--jobs=4); -- ends the options.\n"
                       "\n");
    for (const auto& row : batchOptionTable())
    {
        // Padding does not shorten a long heading, so an option name and its value name must
        // together stay under 28 characters or the help text runs straight on from them.
        auto line = "  " + row.heading().paddedRight (' ', 28) + row.help;
        const auto allowed = row.allowedText();
        const auto byDefault = row.defaultShown();
        if (allowed.isNotEmpty())
            line << ", " << allowed;
        if (byDefault.isNotEmpty())
            line << " (default " << byDefault << ")";
        text << line << "\n";
    }
    // The codes are written out as text here, so a change to a code the program returns has to be
    // repeated in this list.
    return text
           + "\n"
             "Exit codes: 0 success (every file succeeded), 1 START blocked or a file refused,\n"
             "2 usage error, 3 the output folder or the run log could not be created or written,\n"
             "4 the run finished, but one or more files failed, 130 interrupted (Ctrl+C),\n"
             "129 terminal closed, 143 terminated.\n";
}

namespace
{
/** Text for a roff text line: '-' as "\-" (a minus, which man pages use in options and numbers
    alike), '\' as "\e". */
[[nodiscard]] juce::String roffEscaped (const juce::String& text)
{
    // Backslashes must be replaced first: "a-b" becomes "a\-b", and in the other order the
    // backslash just added would be escaped again, giving "a\e-b".
    return text.replace ("\\", "\\e").replace ("-", "\\-");
}

// The text is escaped before the font codes go round it, as escaping the result would turn the
// codes into printed text. The closing code returns to roman, not to whatever font was in use
// before.
[[nodiscard]] juce::String roffBold (const juce::String& text)
{
    return "\\fB" + roffEscaped (text) + "\\fR";
}

/** The values a row allows, as the manual page's sentences name them. */
[[nodiscard]] juce::String manualAllowed (const BatchOptionRow& row)
{
    // The result is finished roff in either case and must not be escaped again: the choices
    // already contain font codes, and the range text, which may hold a minus sign, is escaped on
    // return.
    if (row.choices != nullptr)
    {
        juce::String words ("one of ");
        for (int i = 0; i < row.numChoices; ++i)
            words << (i == 0 ? "" : (i + 1 == row.numChoices ? " or " : ", ")) << roffBold (row.choices[i].optionText);
        return words;
    }
    if (row.range == nullptr)
        return {};
    const auto& range = *row.range;
    auto text = "from " + optionNumberText (range.minimum) + " to " + optionNumberText (range.maximum);
    if (std::abs (range.step - 1.0) >= 1e-12)
        text << " in steps of " << optionNumberText (range.step);
    return roffEscaped (text);
}

/** Roff text lines from a row's manual markup: `bold`, *italic*, {allowed}, {rangeDefault}, and
    '\n' between sentences. A line that would start with a control character ('.' or ''') starts
    with "\&" instead, so it is printed as text. */
[[nodiscard]] juce::String manualRoff (const BatchOptionRow& row, const juce::String& markup)
{
    juce::String out;
    bool bold = false, italic = false;
    for (auto p = markup.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c == '`' || c == '*')
        {
            // Either mark switches its own font on and off, and closing one returns to roman. Bold
            // and italic therefore cannot be nested: closing the inner one would end the outer one
            // as well.
            auto& on = c == '`' ? bold : italic;
            on = ! on;
            out << (on ? (c == '`' ? "\\fB" : "\\fI") : "\\fR");
        }
        else if (c == '{')
        {
            // p already stands behind the '{', so skipping the name and one more character passes
            // the '}': 7 + 1 for "{allowed}". The inserted text goes straight to out and is not
            // scanned for markup.
            const juce::String rest (p);
            const auto name = rest.upToFirstOccurrenceOf ("}", false, false);
            jassert (rest.containsChar ('}') && (name == "allowed" || name == "rangeDefault"));
            if (name == "allowed")
                out << manualAllowed (row);
            else if (row.range != nullptr)
                out << roffEscaped (optionNumberText (row.range->defaultValue));
            p += name.length() + 1;
        }
        else
        {
            // The test looks at the output so far, not at the markup. A '.' straight after an
            // opening font code needs no guard, because that line already starts with a backslash.
            const auto lineStart = out.isEmpty() || out.endsWithChar ('\n');
            if (lineStart && (c == '.' || c == '\''))
                out << "\\&";
            out << roffEscaped (juce::String::charToString (c));
        }
    }
    // An unclosed mark would carry its font into the text that follows; debug builds stop here,
    // other builds do not check.
    jassert (! bold && ! italic);
    return out;
}

/** "Default: preserve (each file keeps its rate).", or empty for a row that states none. */
[[nodiscard]] juce::String manualDefault (const BatchOptionRow& row)
{
    // Joins the default shown by --help with the manual's own remark, either of which may be
    // missing. --normalise has both and gives "Default: off (the window starts with ...).";
    // --prefix is a flag without a shown default, so its remark alone gives "Default: off.".
    juce::StringArray parts;
    if (const auto shown = row.defaultShown(); shown.isNotEmpty())
    {
        const bool isChoice = row.choices != nullptr && row.defaultText == nullptr;
        // A default in capitals only is the name of another argument and is set in italics like
        // the value names; "off" and numbers fail this test and are printed plain.
        const bool isPlaceholder = shown.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZ"); // FOLDER
        parts.add (isChoice ? roffBold (shown) : (isPlaceholder ? "\\fI" + roffEscaped (shown) + "\\fR" : roffEscaped (shown)));
    }
    if (row.manualDefault != nullptr)
        parts.add (manualRoff (row, row.manualDefault));
    return parts.isEmpty() ? juce::String() : "Default: " + parts.joinIntoString (" ") + ".";
}
} // namespace

juce::String batchManPageOptions()
{
    juce::String roff;
    for (const auto& row : batchOptionTable())
    {
        // The .TP macro takes the next line as the hanging tag and the lines after it as the
        // indented text, so the name must follow at once and take exactly one line.
        roff << ".TP\n";
        // .BI sets its arguments alternately in bold and italic and joins them without a space, so
        // the space is put inside the quotes: .BI \-\-jobs " N".
        if (row.takesValue())
            roff << ".BI " << roffEscaped (row.name) << " \" " << row.valueName << "\"\n";
        else
            roff << ".B " << roffEscaped (row.name) << "\n";
        // A row without manual text falls back to its --help text, which is then read as markup
        // too, so a backquote, '*' or '{' in it would have its special meaning.
        roff << manualRoff (row, row.manual != nullptr ? row.manual : row.help) << "\n";
        if (const auto byDefault = manualDefault (row); byDefault.isNotEmpty())
            roff << byDefault << "\n";
    }
    return roff;
}
