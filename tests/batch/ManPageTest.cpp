// The manual page of plexa-batch as the build writes it (its OPTIONS entries made from the option
// table) against the table and the built program's own --help text. Windows builds have no manual
// page.

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include "batch/BatchOptions.h"
#include "preflight/DisplayText.h"
#include "preflight/RunLogWriter.h"

#include <set>

#if defined(PLEXA_BATCH_MAN_PAGE)

namespace
{
/** Runs a program and returns what it printed (standard output, and standard error if asked). */
juce::String runAndRead (const juce::StringArray& command, bool withErrors, int& exitCode)
{
    juce::ChildProcess process;
    // Stays -1 when the program cannot be started or has not ended within the wait below, so a
    // caller that expects 0 fails in those cases too.
    exitCode = -1;
    const int streams = juce::ChildProcess::wantStdOut | (withErrors ? juce::ChildProcess::wantStdErr : 0);
    if (! process.start (command, streams))
        return {};
    // The output is read to its end before the wait. A program that fills the pipe blocks until
    // somebody reads it, so waiting first could use up the 30 seconds.
    const auto output = process.readAllProcessOutput();
    if (process.waitForProcessToFinish (30000))
        exitCode = static_cast<int> (process.getExitCode());
    return output;
}

juce::String helpText()
{
    int exitCode = -1;
    const auto text = runAndRead ({ PLEXA_BATCH_EXECUTABLE, "--help" }, false, exitCode);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns text. The caller goes on with whatever was printed.
    EXPECT_EQ (exitCode, 0) << "plexa-batch --help failed";
    return text;
}

juce::StringArray manPageLines()
{
    const juce::File page (PLEXA_BATCH_MAN_PAGE);
    EXPECT_TRUE (page.existsAsFile()) << page.getFullPathName();
    juce::StringArray lines;
    // A page that cannot be read gives no lines, so the tests go on with an empty page after the
    // failure recorded above.
    lines.addLines (page.loadFileAsString());
    return lines;
}

/** The lines of one section (".SH NAME" up to the next ".SH"). */
juce::StringArray section (const juce::StringArray& page, const juce::String& name)
{
    juce::StringArray lines;
    bool inside = false;
    for (const auto& line : page)
    {
        if (line.startsWith (".SH "))
        {
            // Both .SH NAME and .SH "EXIT STATUS" are matched by their bare name. Any other
            // heading switches the copying off again, and the heading line itself is not kept.
            inside = line.substring (4).unquoted().trim() == name;
            continue;
        }
        if (inside)
            lines.add (line);
    }
    return lines;
}

/** A roff line as plain words: no macro name, font escapes or quotes, "\-" as "-". */
juce::StringArray plainWords (juce::String line)
{
    // A macro line without an argument, such as .PP, has no space and so becomes empty, which adds
    // no words.
    if (line.startsWithChar ('.'))
        line = line.fromFirstOccurrenceOf (" ", false, false);
    // For example, .B \-\-size \fIMB\fR gives the two words --size and MB, the same form a line of
    // --help has.
    line = line.replace ("\\-", "-").replace ("\\fB", "").replace ("\\fI", "").replace ("\\fR", "").replace ("\\fP", "");
    line = line.removeCharacters ("\"");
    auto words = juce::StringArray::fromTokens (line, " \t", "");
    words.removeEmptyStrings();
    return words;
}

/** "--option" or "--option VALUE" from the words of an option's heading. */
juce::String optionWithValue (const juce::StringArray& words)
{
    // A page heading that is no option gives an empty string. manPageOptions() still inserts it,
    // so it counts as an extra entry when the two sets are compared.
    if (words.isEmpty() || ! words[0].startsWithChar ('-'))
        return {};
    // A value name is a word made of capitals alone: "--size MB Sets it" gives "--size MB", while
    // "--quiet Prints less" gives "--quiet". A description on the same line must therefore not
    // begin with a word in capitals.
    const bool hasValue = words.size() > 1 && words[1].isNotEmpty()
                          && words[1].containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    return hasValue ? words[0] + " " + words[1] : words[0];
}

std::set<juce::String> helpOptions (const juce::String& help)
{
    std::set<juce::String> options;
    juce::StringArray lines;
    lines.addLines (help);
    // An option line is indented and begins with a dash. Usage lines at the margin and continued
    // descriptions are passed over.
    for (const auto& line : lines)
        if (line.startsWith (" ") && line.trimStart().startsWithChar ('-'))
        {
            auto words = juce::StringArray::fromTokens (line.trim(), " ", "");
            words.removeEmptyStrings();
            options.insert (optionWithValue (words));
        }
    return options;
}

/** The heading line after every ".TP" of the OPTIONS section. */
std::set<juce::String> manPageOptions (const juce::StringArray& page)
{
    std::set<juce::String> options;
    const auto lines = section (page, "OPTIONS");
    // The bound leaves out a .TP on the last line, which has no heading after it.
    for (int i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == ".TP")
            options.insert (optionWithValue (plainWords (lines[i + 1])));
    return options;
}

/** Every whole number in the text from `marker` up to the first empty line after it. */
std::set<int> numbersAfter (const juce::String& text, const juce::String& marker)
{
    std::set<int> numbers;
    // The marker is found in upper or lower case. Without it the paragraph is empty and so is the
    // result, and without an empty line the paragraph runs to the end of the text.
    auto paragraph = text.fromFirstOccurrenceOf (marker, false, true);
    paragraph = paragraph.upToFirstOccurrenceOf ("\n\n", false, false);
    // "0 success, 2: bad input" gives 0 and 2. A word such as 2-4 is not split and holds more than
    // digits, so it adds nothing.
    for (const auto& word : juce::StringArray::fromTokens (paragraph, " \n,.:;()", ""))
        if (word.isNotEmpty() && word.containsOnly ("0123456789"))
            numbers.insert (word.getIntValue());
    return numbers;
}

/** The plain text of the OPTIONS entry whose heading is heading: its lines up to the next ".TP". */
juce::String manPageEntry (const juce::StringArray& page, const juce::String& heading)
{
    const auto lines = section (page, "OPTIONS");
    juce::StringArray words;
    bool inside = false;
    for (int i = 0; i < lines.size(); ++i)
    {
        if (lines[i] == ".TP")
        {
            if (inside)
                break;
            // With .TP at index 4 the heading is at 5. The extra step below passes it, so the
            // entry's text starts at 6 and does not repeat the heading.
            inside = i + 1 < lines.size() && optionWithValue (plainWords (lines[i + 1])) == heading;
            ++i;
            continue;
        }
        if (inside)
            words.addArray (plainWords (lines[i]));
    }
    // Single spaces between the words let a caller find a phrase that the page breaks over two
    // lines.
    return words.joinIntoString (" ");
}

juce::String listed (const std::set<juce::String>& items)
{
    juce::StringArray all;
    for (const auto& item : items)
        all.add (item);
    return all.joinIntoString (", ");
}
} // namespace

TEST (ManPage, DocumentsExactlyTheOptionsOfHelpWithTheirValueNames)
{
    const auto fromHelp = helpOptions (helpText());
    const auto fromPage = manPageOptions (manPageLines());
    // Two empty sets would compare as equal, so the test first makes sure that the parser found
    // options in --help.
    ASSERT_GT (fromHelp.size(), 5u) << "no option list found in --help";

    // The value name is part of each item, so an option with two different value names appears in
    // both lists.
    std::set<juce::String> missing, extra;
    for (const auto& o : fromHelp)
        if (fromPage.count (o) == 0)
            missing.insert (o);
    for (const auto& o : fromPage)
        if (fromHelp.count (o) == 0)
            extra.insert (o);
    EXPECT_TRUE (missing.empty()) << "in --help but not in the manual page: " << listed (missing);
    EXPECT_TRUE (extra.empty()) << "in the manual page but not in --help: " << listed (extra);
}

TEST (ManPage, GivesEveryOptionTheRangeAndDefaultOfTheOptionTable)
{
    const auto page = manPageLines();
    for (const auto& row : batchOptionTable())
    {
        SCOPED_TRACE (row.name);
        EXPECT_NE (row.manual, nullptr) << "the row has no text for the manual page";
        const auto entry = manPageEntry (page, row.heading());
        // A missing entry ends the test here, since each check below would fail for the same
        // reason. Later rows are then not looked at.
        ASSERT_TRUE (entry.isNotEmpty()) << "no entry for " << row.heading();
        EXPECT_FALSE (entry.containsAnyOf ("`*{}")) << "markup left in: " << entry;

        if (const auto byDefault = row.defaultShown(); byDefault.isNotEmpty())
        {
            EXPECT_TRUE (entry.contains ("Default: " + byDefault)) << entry;
        }
        if (row.range != nullptr)
        {
            const auto bounds = "from " + optionNumberText (row.range->minimum) + " to " + optionNumberText (row.range->maximum);
            EXPECT_TRUE (entry.contains (bounds)) << "no \"" << bounds << "\" in: " << entry;
            // Fractional steps have to be stated in the entry. For steps of 1 or more nothing is
            // required.
            if (row.range->step < 1.0)
            {
                EXPECT_TRUE (entry.contains ("steps of " + optionNumberText (row.range->step))) << entry;
            }
        }
        for (int i = 0; i < row.numChoices; ++i)
            EXPECT_TRUE (entry.contains (juce::String (row.choices[i].optionText))) << entry;
    }
}

TEST (ManPage, TheOptionsSectionIsTheListTheOptionTableGives)
{
    // The page was written by the build from the table this test links, so a stale or hand-edited
    // page shows up here.
    juce::StringArray entries;
    // Roff comment lines are left out, and the remaining lines must match the table's text exactly
    // and in order.
    for (const auto& line : section (manPageLines(), "OPTIONS"))
        if (! line.startsWith (".\\\""))
            entries.add (line);
    EXPECT_EQ (entries.joinIntoString ("\n"), batchManPageOptions().trimEnd());
}

TEST (ManPage, ListsEveryExitCodeOfHelpAndTheProgramsVersion)
{
    const auto page = manPageLines();

    std::set<int> documented;
    const auto status = section (page, "EXIT STATUS");
    for (int i = 0; i + 1 < status.size(); ++i)
        if (status[i] == ".TP")
            documented.insert (plainWords (status[i + 1])[0].getIntValue());
    EXPECT_EQ (documented.count (0), 1u);

    const auto help = helpText();
    // This goes one way: the page may document a code that --help does not list. Code 0 is checked
    // separately above, whether or not --help names it.
    for (int code : numbersAfter (help, "Exit codes"))
        EXPECT_EQ (documented.count (code), 1u) << "exit code " << code << " of --help is not in the manual page";

    int exitCode = -1;
    const auto version = runAndRead ({ PLEXA_BATCH_EXECUTABLE, "--version" }, false, exitCode).trim();
    ASSERT_EQ (exitCode, 0);
    // The search includes the line break before .TH, so the page needs at least one line above it.
    // The last word of the --version output must then stand in the heading as "Plexa <version>",
    // quotes included.
    const auto heading = page.joinIntoString ("\n").fromFirstOccurrenceOf ("\n.TH ", false, false).upToFirstOccurrenceOf ("\n", false, false);
    EXPECT_TRUE (heading.contains ("\"Plexa " + version.fromLastOccurrenceOf (" ", false, false) + "\""))
        << "the page's heading (" << heading << ") does not carry the version of " << version;
}

TEST (ManPage, QuotesTheRunSummariesAndTheLogsLastLinesAsTheProgramWritesThem)
{
    // The whole page becomes one line of words, so a quoted summary matches wherever the page
    // breaks it. Roff's escape for a double quote turns into a space, which keeps it from sticking
    // to the word beside it.
    juce::StringArray words;
    for (const auto& line : manPageLines())
        words.addArray (plainWords (line.replace ("\\(dq", " ")));
    const auto text = words.joinIntoString (" ");

    // written, total, failed, done, stopped
    for (const RunEnding& ending : { RunEnding { 3, 5, 0, 5, false }, RunEnding { 3, 5, 1, 5, false },
                                     RunEnding { 2, 5, 0, 2, true } })
        EXPECT_TRUE (text.contains (runEndingText (ending))) << runEndingText (ending);
    // The numbers must be those of the examples in the page. Changing an example there, or the
    // wording of either function, means changing the other side as well.
    for (const RunEnding& ending : { RunEnding { 4, 4, 0, 4, false }, RunEnding { 2, 4, 2, 4, false },
                                     RunEnding { 2, 6, 1, 3, true } })
        EXPECT_TRUE (text.contains (runLogEndLine (ending))) << runLogEndLine (ending);
}

TEST (ManPage, FormatsWithoutWarnings)
{
    int exitCode = -1;
    // The shell's exit code tells whether groff is on the path. It also stays -1 if sh itself
    // cannot run, and the test is skipped then too.
    runAndRead ({ "sh", "-c", "command -v groff" }, false, exitCode);
    if (exitCode != 0)
        GTEST_SKIP() << "groff is not installed";

    // -ww turns every warning on; -z formats and throws the result away, so only warnings remain.
    const auto warnings = runAndRead ({ "groff", "-man", "-ww", "-z", "-Tutf8", PLEXA_BATCH_MAN_PAGE }, true, exitCode);
    // groff can print warnings and still exit with 0, so both the code and the text are checked.
    EXPECT_EQ (exitCode, 0);
    EXPECT_TRUE (warnings.trim().isEmpty()) << warnings;
}

#endif
