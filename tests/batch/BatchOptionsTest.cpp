/*
 * Checks the batch tool's command line and output text in-process, without starting the tool.
 * Argument lists go through parseBatchArguments, and the tests read back either the settings it
 * filled in or the error text it gave; the help text is held against the same option table, so the
 * two cannot drift apart. Further tests cover the job count, the colour and progress formatting
 * and, on Windows, the way of text into a real console. Two tests change process-wide state, the
 * CPU affinity and the standard output handle, and restore it before they assert on the result.
 */
#include <gtest/gtest.h>

#include "batch/BatchOptions.h"
#include "batch/BatchOutput.h"

#include <algorithm>
#include <thread>

#if defined(__linux__)
 #include <sched.h>
#endif
#if defined(_WIN32)
 #include "batch/ConsoleControl.h"
 #include <windows.h>
#endif

namespace
{
// Fills the StringArray that parseBatchArguments takes. There is no program name in front: the
// first element is already an option or the folder.
BatchParseResult parse (std::initializer_list<const char*> args)
{
    juce::StringArray a;
    for (const auto* s : args)
        a.add (s);
    return parseBatchArguments (a);
}
} // namespace

TEST (BatchOptions, DefaultsAreTheWindowDefaults)
{
    // A lone folder is the shortest valid command line, so whatever the settings hold here are the
    // defaults.
    const auto r = parse ({ "/music" });
    ASSERT_TRUE (r.ok()) << r.error;
    const auto& s = r.options.settings;
    EXPECT_EQ (r.options.folder, "/music");
    EXPECT_FALSE (r.options.preflightOnly);
    // The default is one job, not 0, which would ask for one per usable core.
    EXPECT_EQ (r.options.jobs, 1);
    EXPECT_EQ (s.targetSampleRate, 0);
    EXPECT_EQ (s.targetBitDepth, 0);
    EXPECT_EQ (s.normaliseOn, 0);
    // The option for this setting works the other way round: --convert-to-wav takes the 1 to 0, as
    // the next test shows.
    EXPECT_EQ (s.preserveOriginalFormat, 1);
    EXPECT_TRUE (s.skipEmptyAndDup);
    EXPECT_TRUE (s.detectDupEmpty);
    EXPECT_TRUE (s.detectClipped);
    EXPECT_TRUE (s.includeSubfolders);
    EXPECT_FALSE (s.prefixSequential || s.keepSameFolder || s.appendMono || s.joinLRMonoPairs || s.stripSilentStereoSide);
    EXPECT_DOUBLE_EQ (s.chunkSeconds, 3.0);
    EXPECT_DOUBLE_EQ (s.corrThreshold, 0.99);
    EXPECT_DOUBLE_EQ (s.midSideTrigger, -50.0);
    EXPECT_DOUBLE_EQ (s.pannedMonoMaxDiffDb, 0.0);
}

TEST (BatchOptions, EveryOptionSetsItsSetting)
{
    // The values differ from the defaults on purpose, so an option that is accepted but not stored
    // shows: 0.95 against 0.99, -60 against -50, 0.5 against 3.0.
    const auto r = parse ({ "--preflight-only", "--report", "r.txt", "--sample-rate", "44100", "--bit-depth", "32f",
                            "--normalise", "-1.5", "--prefix", "--same-folder", "--append-mono", "--join-lr",
                            "--strip-silent-side", "--convert-to-wav", "--no-detect-clipped", "--no-subfolders",
                            "--corr-threshold", "0.95", "--mid-side-trigger", "-60", "--chunk-seconds", "0.5",
                            "--pan-bias", "6", "--jobs", "4", "dir" });
    ASSERT_TRUE (r.ok()) << r.error;
    const auto& s = r.options.settings;
    EXPECT_TRUE (r.options.preflightOnly);
    EXPECT_EQ (r.options.reportFile, "r.txt");
    EXPECT_EQ (r.options.jobs, 4);
    EXPECT_EQ (s.targetSampleRate, 44100);
    // The command line spells this depth with its letter, 32f, but the setting holds the plain
    // number; "32" alone is refused among the bad values below.
    EXPECT_EQ (s.targetBitDepth, 32);
    // --normalise has no separate switch: giving the level also turns normalising on, so flag and
    // level are checked together.
    EXPECT_EQ (s.normaliseOn, 1);
    EXPECT_DOUBLE_EQ (s.normaliseTargetDb, -1.5);
    EXPECT_TRUE (s.prefixSequential && s.keepSameFolder && s.appendMono && s.joinLRMonoPairs && s.stripSilentStereoSide);
    EXPECT_EQ (s.preserveOriginalFormat, 0);
    EXPECT_FALSE (s.detectClipped);
    EXPECT_FALSE (s.includeSubfolders);
    EXPECT_DOUBLE_EQ (s.corrThreshold, 0.95);
    EXPECT_DOUBLE_EQ (s.midSideTrigger, -60.0);
    EXPECT_DOUBLE_EQ (s.chunkSeconds, 0.5);
    EXPECT_DOUBLE_EQ (s.pannedMonoMaxDiffDb, 6.0);
}

TEST (BatchOptions, SkippingNeedsDetection)
{
    EXPECT_FALSE (parse ({ "--no-skip", "d" }).options.settings.skipEmptyAndDup);
    // A file can be skipped as empty or duplicate only once it has been found to be one, so
    // turning detection off has to take skipping with it.
    const auto r = parse ({ "--no-detect-dup-empty", "d" });
    EXPECT_FALSE (r.options.settings.detectDupEmpty);
    EXPECT_FALSE (r.options.settings.skipEmptyAndDup);
}

TEST (BatchOptions, BadValuesAreUsageErrorsNamingTheOption)
{
    struct Case
    {
        std::vector<const char*> args;
        // A part of the error text: the option's name, or in some rows the permitted range, so
        // that the message also tells the user what would be accepted.
        const char* mentions;
    };
    // Some rows are wrong in a less obvious way. -3.05 lies within -24..0 but between two steps of
    // 0.1, and 2.5 lies between whole numbers. 1e1 would be 10 and in range, but is refused for
    // its spelling. 4294967300 is 2^32 + 4, which would wrap to a valid 4 if it were cut down to
    // 32 bits.
    const Case cases[] = {
        { { "--sample-rate", "44000", "d" }, "--sample-rate" },
        { { "--bit-depth", "32", "d" }, "--bit-depth" },
        { { "--normalise", "1", "d" }, "-24..0" },
        { { "--normalise", "-3.05", "d" }, "--normalise" },
        { { "--normalise", "loud", "d" }, "--normalise" },
        { { "--corr-threshold", "1.0", "d" }, "0.5..0.99" },
        { { "--corr-threshold", "0.49", "d" }, "--corr-threshold" },
        { { "--mid-side-trigger", "0", "d" }, "-90..-1" },
        { { "--chunk-seconds", "0.001", "d" }, "0.01..10" },
        { { "--chunk-seconds", "11", "d" }, "--chunk-seconds" },
        { { "--pan-bias", "2.5", "d" }, "0..24" },
        { { "--pan-bias", "25", "d" }, "--pan-bias" },
        { { "--pan-bias", "1e1", "d" }, "--pan-bias" },
        { { "--pan-bias" }, "--pan-bias: missing value" },
        { { "--jobs", "-1", "d" }, "--jobs: expected a whole number in 0..256 (0: one per core), got \"-1\"" },
        { { "--jobs", "two", "d" }, "--jobs" },
        { { "--jobs", "1.5", "d" }, "--jobs" },
        { { "--jobs", "+2", "d" }, "--jobs" },
        { { "--jobs", " 2", "d" }, "--jobs" },
        { { "--jobs", "", "d" }, "--jobs" },
        { { "--jobs", "257", "d" }, "--jobs" },
        { { "--jobs", "4294967300", "d" }, "--jobs" },
        { { "--jobs" }, "--jobs: missing value" },
        { { "--frobnicate", "d" }, "unknown option --frobnicate" },
        { { "a", "b" }, "only one FOLDER" },
        { {}, "missing FOLDER" },
    };
    for (const auto& c : cases)
    {
        // parse takes an initializer_list, which cannot be made from a vector at run time, so the
        // array is filled by hand here.
        juce::StringArray a;
        for (const auto* s : c.args)
            a.add (s);
        SCOPED_TRACE (a.joinIntoString (" "));
        const auto r = parseBatchArguments (a);
        EXPECT_FALSE (r.ok());
        EXPECT_TRUE (r.error.contains (c.mentions)) << r.error;
    }
}

TEST (BatchOptions, ValuesOnTheirStepsAndBoundsAreAccepted)
{
    // Both ends of the range count as valid. -3.1 has no exact double, so a step check that asked
    // for a remainder of exactly zero would refuse it.
    for (const char* v : { "-24", "0", "-0.1", "-3.1" })
        EXPECT_TRUE (parse ({ "--normalise", v, "d" }).ok()) << v;
    // 0.9876 sits on the step of 0.0001 that the help gives for this option.
    for (const char* v : { "0.5", "0.99", "0.9876" })
        EXPECT_TRUE (parse ({ "--corr-threshold", v, "d" }).ok()) << v;
    for (const char* v : { "0", "24", "3" })
        EXPECT_TRUE (parse ({ "--pan-bias", v, "d" }).ok()) << v;
    // Being accepted is not enough, the stored number counts too. EXPECT_DOUBLE_EQ allows four
    // units in the last place, so rounding may show but a neighbouring step may not.
    EXPECT_DOUBLE_EQ (parse ({ "--normalise", "-3.1", "d" }).options.settings.normaliseTargetDb, -3.1);

    struct Jobs
    {
        const char* text;
        int jobs;
    };
    // Leading zeros do not change the number: 004 is 4, and 000 is 0, the value that asks for one
    // job per core. 256 is the top of the range, and 257 is refused above.
    for (const auto& j : { Jobs { "0", 0 }, Jobs { "1", 1 }, Jobs { "256", 256 }, Jobs { "004", 4 }, Jobs { "000", 0 } })
    {
        const auto r = parse ({ "--jobs", j.text, "d" });
        ASSERT_TRUE (r.ok()) << j.text << ": " << r.error;
        EXPECT_EQ (r.options.jobs, j.jobs) << j.text;
    }
}

TEST (BatchOptions, ValuesJoinedWithEqualsAndTheEndOfOptions)
{
    // The first equals sign ends the option's name and the rest is the value, so --report=r=1.txt
    // gives the file name r=1.txt.
    auto r = parse ({ "--jobs=2", "--normalise=-1.5", "--bit-depth=24", "--report=r=1.txt", "d" });
    ASSERT_TRUE (r.ok()) << r.error;
    EXPECT_EQ (r.options.jobs, 2);
    EXPECT_DOUBLE_EQ (r.options.settings.normaliseTargetDb, -1.5);
    EXPECT_EQ (r.options.settings.targetBitDepth, 24);
    EXPECT_EQ (r.options.reportFile, "r=1.txt");

    // After -- nothing is read as an option: the folder may be called --join-lr and the setting of
    // that name stays off, while --prefix in front of it still counts.
    r = parse ({ "--prefix", "--", "--join-lr" });
    ASSERT_TRUE (r.ok()) << r.error;
    EXPECT_EQ (r.options.folder, "--join-lr");
    EXPECT_FALSE (r.options.settings.joinLRMonoPairs);
    EXPECT_TRUE (r.options.settings.prefixSequential);

    // A value that looks like an option is still the value of the option before it.
    r = parse ({ "--normalise", "-2", "--", "-" });
    ASSERT_TRUE (r.ok()) << r.error;
    // A lone dash is kept as the folder's name, just as it was given.
    EXPECT_EQ (r.options.folder, "-");

    // With an equals sign and nothing after it the value is empty rather than missing, so --jobs=
    // gets the "expected" message while a bare --jobs gets "missing value". An unknown option is
    // named without its value: --bogus=3 is reported as --bogus.
    for (const auto& [args, error] : { std::pair (std::vector<const char*> { "--prefix=1", "d" }, "--prefix: takes no value"),
                                       std::pair (std::vector<const char*> { "--jobs=", "d" }, "--jobs: expected"),
                                       std::pair (std::vector<const char*> { "--report=", "d" }, "--report: missing file name"),
                                       std::pair (std::vector<const char*> { "--output=", "d" }, "--output: missing folder name"),
                                       std::pair (std::vector<const char*> { "--bogus=3", "d" }, "unknown option --bogus"),
                                       std::pair (std::vector<const char*> { "--", "a", "b" }, "only one FOLDER"),
                                       std::pair (std::vector<const char*> { "d", "--" }, "") })
    {
        juce::StringArray a;
        for (const auto* x : args)
            a.add (x);
        SCOPED_TRACE (a.joinIntoString (" "));
        const auto p = parseBatchArguments (a);
        // A row without error text has to parse, which a trailing -- after the folder does. The
        // others are matched from the start of the message, so the option's name must come first
        // in it.
        EXPECT_TRUE (juce::String (error).isEmpty() ? p.ok() : p.error.startsWith (error)) << p.error;
    }
}

TEST (BatchOptions, HelpListsEveryRowOfTheTableWithItsRangeAndDefault)
{
    const auto help = batchUsageText();
    for (const auto& row : batchOptionTable())
    {
        SCOPED_TRACE (row.name);
        // The heading is searched with two spaces before and one after it, so that an option is
        // not taken for a longer one that begins the same way. A row missing from the help leaves
        // an empty line here, with nothing for the checks below to match.
        const auto line = help.fromFirstOccurrenceOf ("  " + row.heading() + " ", false, false).upToFirstOccurrenceOf ("\n", false, false);
        EXPECT_TRUE (line.contains (row.help)) << line;
        EXPECT_TRUE (line.contains (row.allowedText())) << line;
        if (row.defaultShown().isNotEmpty())
        {
            EXPECT_TRUE (line.contains ("(default " + row.defaultShown() + ")")) << line;
        }
        // The parser knows every row.
        const auto parsed = parseBatchArguments ({ row.name, row.takesValue() ? "x" : "d", "d" });
        // The parse may fail for another reason, which is fine here: x is no number, and an option
        // that takes no value is followed by two folders.
        EXPECT_FALSE (parsed.error.startsWith ("unknown option")) << parsed.error;
    }
    EXPECT_TRUE (help.contains ("corr-threshold X          ")) << "value names are padded into one column";
    // Pins how numbers are printed as well: the step appears as 0.0001, not in exponent form.
    EXPECT_TRUE (help.contains ("0.5..0.99 in steps of 0.0001 (default 0.99)"));
}

TEST (BatchOptions, NoJobsMeansOnePerUsableCore)
{
    BatchOptions o;
    o.jobs = 3;
    // A count given by the user is taken as it is, even on a machine with fewer cores.
    EXPECT_EQ (resolvedJobs (o), 3);
    o.jobs = 0;
    EXPECT_EQ (resolvedJobs (o), usableCoreCount());
    EXPECT_GE (usableCoreCount(), 1);
    // hardware_concurrency may return 0 when the number is not known, hence the lower limit of 1.
    EXPECT_LE (usableCoreCount(), static_cast<int> (std::max (1u, std::thread::hardware_concurrency())));

#if defined(__linux__)
    // Under taskset (or a container's CPU set) only the cores this process may use count.
    cpu_set_t saved;
    // Saved because the affinity would otherwise stay changed for the tests that run later in this
    // process. The 0 means the calling thread.
    ASSERT_EQ (sched_getaffinity (0, sizeof (saved), &saved), 0);
    size_t first = 0;
    // Looks for the lowest core this process may use instead of taking core 0, which a container's
    // CPU set may leave out; pinning to such a core would fail.
    while (first < CPU_SETSIZE && ! CPU_ISSET (first, &saved))
        ++first;
    cpu_set_t one;
    CPU_ZERO (&one);
    CPU_SET (first, &one);
    ASSERT_EQ (sched_setaffinity (0, sizeof (one), &one), 0);
    // The count is only stored while pinned and is checked once the old mask is back, so a wrong
    // count cannot leave the process on one core.
    const auto pinned = usableCoreCount();
    ASSERT_EQ (sched_setaffinity (0, sizeof (saved), &saved), 0);
    EXPECT_EQ (pinned, 1);
#endif
}

TEST (BatchOutput, ColourWrapsOnlyTheAccentRuns)
{
    const juce::String line ("Processed: 012 Kick.wav -> Mono -> Copied");
    EXPECT_EQ (formatOutputLine (line, false), line);
    // The name is wrapped in a 24-bit foreground colour and a reset, while the label, the position
    // and the steps after the arrow stay bare.
    EXPECT_EQ (formatOutputLine (line, true),
               "Processed: 012 \x1b[38;2;211;102;172mKick.wav\x1b[0m -> Mono -> Copied");
    // A line without a position and a name has nothing to accent and gets no escapes, even with
    // colour on.
    EXPECT_EQ (formatOutputLine ("plain", true), "plain");

    // Positions keep growing past three digits; the name stays the accent.
    for (const char* position : { "999", "1000", "12345" })
    {
        const juce::String p (position);
        EXPECT_EQ (formatOutputLine ("Processed: " + p + " Kick.wav -> Copied", true),
                   "Processed: " + p + " \x1b[38;2;211;102;172mKick.wav\x1b[0m -> Copied");
        // A line that starts with the position itself, as in the preflight's list, ends the name
        // at the opening bracket instead of the arrow.
        EXPECT_EQ (formatOutputLine (p + " Snare.wav (stereo, size 1MB)", true),
                   p + " \x1b[38;2;211;102;172mSnare.wav\x1b[0m (stereo, size 1MB)");
    }
}

TEST (BatchOutput, ProgressLine)
{
    // The fraction is dropped, 65.4 s being 1 min 5 s. 3725 s is 3600 + 2 * 60 + 5, and once there
    // are hours the minutes are padded to two digits.
    EXPECT_EQ (formatElapsed (65.4), "1:05");
    EXPECT_EQ (formatElapsed (3725), "1:02:05");
    // One of four on a bar 8 wide fills 8 * 1 / 4 = 2 places. The carriage return overwrites the
    // line before, and the closing escape clears what a longer name left behind.
    EXPECT_EQ (formatProgressLine (1, 4, "Kick.wav", 5.0, 8), "\r[##------] 1/4 Kick.wav 0:05\x1b[K");
}

TEST (BatchOptions, DitherIsOffUnlessAsked)
{
    EXPECT_FALSE (parse ({ "dir" }).options.settings.ditherOn);
    const auto r = parse ({ "--bit-depth", "16", "--dither", "dir" });
    ASSERT_TRUE (r.ok()) << r.error;
    EXPECT_TRUE (r.options.settings.ditherOn);
    // Parsing the flag is not enough: it also has to arrive in the request made from the settings.
    EXPECT_TRUE (makeProcessingRequest (r.options.settings, "/dir", {}).ditherOn);
}

#if defined(_WIN32)
// Text written to a console goes as UTF-16, so names outside the console's code page read as they
// are: the test gives itself a console, writes to it as standard output and reads the cells back.
TEST (BatchConsole, NamesReachAWindowsConsoleAsTheyAre)
{
    // A console of the test's own, whatever it was started with (under wine: none that works).
    FreeConsole();
    // AllocConsole fails for a process that still has a console, so the old one is let go first.
    const bool allocated = AllocConsole() != 0;
    // A fresh buffer, opened for reading as well, because the cells are read back from it below.
    const auto console = CreateConsoleScreenBuffer (GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                    nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    DWORD mode = 0;
    // GetConsoleMode fails for a handle that is no working console, so it doubles as the check
    // that the buffer can be used.
    if (console == INVALID_HANDLE_VALUE || GetConsoleMode (console, &mode) == 0)
    {
        if (allocated)
            FreeConsole();
        GTEST_SKIP() << "no console could be had for the test (error " << GetLastError() << ")";
    }
    const auto saved = GetStdHandle (STD_OUTPUT_HANDLE);
    SetStdHandle (STD_OUTPUT_HANDLE, console);

    CONSOLE_SCREEN_BUFFER_INFO before {};
    // The cursor's place before the write is where the text will begin, and so where the reading
    // starts.
    GetConsoleScreenBufferInfo (console, &before);
    const juce::String name (juce::CharPointer_UTF8 ("M\xc3\xbcller \xe6\x97\xa5\xe6\x9c\xac/Caf\xc3\xa9.wav"));
    writeToStream (BatchStream::out, name + "\n");

    // One cell more than the name has characters; it stays zero and ends the string for
    // CharPointer_UTF16.
    std::vector<wchar_t> cells (static_cast<size_t> (name.length()) + 1, 0);
    DWORD read = 0;
    const bool readBack = ReadConsoleOutputCharacterW (console, cells.data(), static_cast<DWORD> (name.length()),
                                                       before.dwCursorPosition, &read)
                          != 0;
    // Restored ahead of the assertions, since a failing ASSERT leaves the function and later tests
    // would write to a closed handle.
    SetStdHandle (STD_OUTPUT_HANDLE, saved);
    CloseHandle (console);
    if (allocated)
        FreeConsole();

    ASSERT_TRUE (readBack);
    const juce::String shown (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (cells.data())));
    EXPECT_EQ (shown, name);
}
#endif
