#include "batch/BatchOptions.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#if JUCE_WINDOWS
 #include <windows.h>
#elif JUCE_LINUX || JUCE_BSD
 #include <sched.h>
#endif

namespace
{
struct NumberRule
{
    const char* option;
    const SettingRange& range;
    const char* rangeText; // as shown to the user
};

const NumberRule normaliseRule { "--normalise", SettingRanges::normaliseTargetDb, "-24..0 in steps of 0.1" };
const NumberRule corrRule { "--corr-threshold", SettingRanges::corrThreshold, "0.5..0.99 in steps of 0.0001" };
const NumberRule midSideRule { "--mid-side-trigger", SettingRanges::midSideTrigger, "-90..-1 in steps of 0.1" };
const NumberRule chunkRule { "--chunk-seconds", SettingRanges::chunkSeconds, "0.01..10 in steps of 0.01" };
const NumberRule panRule { "--pan-bias", SettingRanges::pannedMonoMaxDiffDb, "0..24 in whole dB" };

/** A plain decimal number: optional sign, digits, at most one point. No exponent, no spaces. */
[[nodiscard]] bool isDecimal (const juce::String& text)
{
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
    return digits;
}

[[nodiscard]] juce::String checkNumber (const NumberRule& rule, const juce::String& text, double& value)
{
    const auto problem = juce::String (rule.option) + ": expected a number in " + rule.rangeText + ", got \"" + text + "\"";
    if (! isDecimal (text))
        return problem;
    const auto& range = rule.range;
    value = text.getDoubleValue();
    const double tolerance = range.step * 1e-6;
    if (value < range.minimum - tolerance || value > range.maximum + tolerance)
        return problem;
    // Every step is 1/n of a unit, so value * n must be whole; dividing the rounded count by n
    // again gives the double nearest the decimal text (-3.1 stays -3.1).
    const double perUnit = std::round (1.0 / range.step);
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
    if (digits.length() > 3 || digits.getIntValue() > maximumBatchJobs)
        return problem;
    jobs = digits.getIntValue();
    return {};
}

/** The choice whose command-line word is text, or an error naming every word the option allows
    ("--bit-depth: expected preserve, 16, 24 or 32f, got ..."). */
template <size_t numChoices>
[[nodiscard]] juce::String parseChoice (const char* option, const SettingChoice (&choices)[numChoices],
                                        const juce::String& text, int& value)
{
    juce::String allowed;
    for (size_t i = 0; i < numChoices; ++i)
    {
        if (text == choices[i].optionText)
        {
            value = choices[i].value;
            return {};
        }
        allowed << (i == 0 ? "" : (i + 1 == numChoices ? " or " : ", ")) << choices[i].optionText;
    }
    return juce::String (option) + ": expected " + allowed + ", got \"" + text + "\"";
}
} // namespace

namespace
{
/** Applies a flag (an option without a value); false when arg is none. */
[[nodiscard]] bool applyFlag (const juce::String& arg, BatchOptions& o, bool& noSkip)
{
    auto& s = o.settings;
    const std::pair<const char*, std::function<void()>> flags[] = {
        { "--help", [&o] { o.showHelp = true; } },
        { "-h", [&o] { o.showHelp = true; } },
        { "--version", [&o] { o.showVersion = true; } },
        { "--preflight-only", [&o] { o.preflightOnly = true; } },
        { "--prefix", [&s] { s.prefixSequential = true; } },
        { "--same-folder", [&s] { s.keepSameFolder = true; } },
        { "--append-mono", [&s] { s.appendMono = true; } },
        { "--join-lr", [&s] { s.joinLRMonoPairs = true; } },
        { "--strip-silent-side", [&s] { s.stripSilentStereoSide = true; } },
        { "--convert-to-wav", [&s] { s.preserveOriginalFormat = 0; } },
        { "--dither", [&s] { s.ditherOn = true; } },
        { "--no-skip", [&noSkip] { noSkip = true; } },
        { "--no-detect-dup-empty", [&s] { s.detectDupEmpty = false; } },
        { "--no-detect-clipped", [&s] { s.detectClipped = false; } },
        { "--no-subfolders", [&s] { s.includeSubfolders = false; } },
    };

    for (const auto& [name, apply] : flags)
    {
        if (arg == name)
        {
            apply();
            return true;
        }
    }
    return false;
}

[[nodiscard]] bool takesValue (const juce::String& arg)
{
    return arg == "--report" || arg == "--sample-rate" || arg == "--bit-depth" || arg == "--normalise"
           || arg == "--corr-threshold" || arg == "--mid-side-trigger" || arg == "--chunk-seconds"
           || arg == "--pan-bias" || arg == "--jobs";
}

/** Applies an option's value; the usage error, or empty. */
[[nodiscard]] juce::String applyValue (const juce::String& arg, const juce::String& value, BatchOptions& o)
{
    auto& s = o.settings;
    double number = 0.0;

    if (arg == "--report")
    {
        o.reportFile = value;
        return value.isEmpty() ? juce::String ("--report: missing file name") : juce::String();
    }
    if (arg == "--sample-rate")
        return parseChoice ("--sample-rate", SettingRanges::sampleRates, value, s.targetSampleRate);
    if (arg == "--bit-depth")
        return parseChoice ("--bit-depth", SettingRanges::bitDepths, value, s.targetBitDepth);
    if (arg == "--jobs")
        return checkJobs (value, o.jobs);

    const std::pair<const char*, std::pair<const NumberRule*, double*>> numbers[] = {
        { "--normalise", { &normaliseRule, &s.normaliseTargetDb } },
        { "--corr-threshold", { &corrRule, &s.corrThreshold } },
        { "--mid-side-trigger", { &midSideRule, &s.midSideTrigger } },
        { "--chunk-seconds", { &chunkRule, &s.chunkSeconds } },
        { "--pan-bias", { &panRule, &s.pannedMonoMaxDiffDb } },
    };

    for (const auto& [name, target] : numbers)
    {
        if (arg != name)
            continue;
        auto problem = checkNumber (*target.first, value, number);
        *target.second = number;
        if (arg == "--normalise")
            s.normaliseOn = 1;
        return problem;
    }
    return {};
}
} // namespace

BatchParseResult parseBatchArguments (const juce::StringArray& args)
{
    BatchParseResult result;
    auto& o = result.options;
    bool noSkip = false;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        if (applyFlag (arg, o, noSkip))
            continue;

        if (takesValue (arg))
        {
            if (i + 1 >= args.size())
                result.error = arg + ": missing value";
            else
                result.error = applyValue (arg, args[++i], o);

            if (result.error.isNotEmpty())
                return result;
            continue;
        }

        if (arg.startsWith ("-") && arg != "-")
            result.error = "unknown option " + arg;
        else if (o.folder.isNotEmpty())
            result.error = "only one FOLDER may be given";
        else
            o.folder = arg;

        if (result.error.isNotEmpty())
            return result;
    }

    // As in the window: skipping needs detection, so it is off whenever detection is.
    o.settings.skipEmptyAndDup = ! noSkip && o.settings.detectDupEmpty;

    if (o.folder.isEmpty() && ! o.showHelp && ! o.showVersion)
        result.error = "missing FOLDER";
    return result;
}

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
        if (GetProcessAffinityMask (GetCurrentProcess(), &processMask, &systemMask) != 0)
            for (; processMask != 0; processMask &= processMask - 1)
                ++count;
    }
#elif JUCE_LINUX || JUCE_BSD
    cpu_set_t set;
    CPU_ZERO (&set);
    if (sched_getaffinity (0, sizeof (set), &set) == 0)
        count = CPU_COUNT (&set);
#endif
    if (count < 1)
        count = static_cast<int> (std::thread::hardware_concurrency());
    return std::max (1, count);
}

int resolvedJobs (const BatchOptions& options)
{
    return options.jobs > 0 ? options.jobs : usableCoreCount();
}

juce::String batchUsageText()
{
    return "Usage: plexa-batch [OPTIONS] FOLDER\n"
           "\n"
           "Runs Plexa's preflight over FOLDER and then, unless START would be blocked or nothing\n"
           "was found, the processing run, writing into a new plx folder inside FOLDER.\n"
           "\n"
           "  --preflight-only            preflight only\n"
           "  --report FILE               also write the preflight's full report lines to FILE (a new file)\n"
           "  --sample-rate RATE          preserve|44100|48000|88200|96000|192000 (default preserve)\n"
           "  --bit-depth DEPTH           preserve|16|24|32f (default preserve)\n"
           "  --dither                    add TPDF dither where the bit depth is reduced (default off)\n"
           "  --normalise DB              normalise peaks to DB, -24..0 in steps of 0.1\n"
           "  --prefix                    add a sequential number prefix\n"
           "  --same-folder               mono and stereo files in the same folder\n"
           "  --append-mono               append _MONO to mono output names\n"
           "  --join-lr                   join L/R mono pairs\n"
           "  --strip-silent-side         strip the silent side of one-sided stereo files\n"
           "  --convert-to-wav            write WAV for all files\n"
           "  --no-skip                   do not skip empty files and duplicates\n"
           "  --no-detect-dup-empty       do not detect duplicates and empty files\n"
           "  --no-detect-clipped         do not detect clipped files\n"
           "  --no-subfolders             do not scan and process subfolders\n"
           "  --corr-threshold X          correlation threshold, 0.5..0.99 (default 0.99)\n"
           "  --mid-side-trigger DB       mid/side trigger, -90..-1 (default -50)\n"
           "  --chunk-seconds S           analysis chunk length, 0.01..10 (default 3)\n"
           "  --pan-bias DB               pan bias, 0..24 whole dB (default 0)\n"
           "  --jobs N                    work on N files at once, 0..256 (default 1; 0: one per core)\n"
           "  --help                      show this text\n"
           "  --version                   show the version\n"
           "\n"
           "Exit codes: 0 success (every file succeeded), 1 START blocked or a file refused,\n"
           "2 usage error, 3 the output folder or the run log could not be created or written,\n"
           "4 the run finished, but one or more files failed, 130 interrupted (Ctrl+C),\n"
           "129 terminal closed, 143 terminated.\n";
}
