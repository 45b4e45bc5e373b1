/*
 * Checks how terminal text is wrapped at 75 characters, split into spans with or without an
 * accent, and shown with its control characters escaped. The tests go from plain wrapping, through
 * the accent of many kinds of line, to names that hold terminal sequences. The last test ties the
 * three functions together: spans and wrapped lines must come out already escaped, without the
 * caller escaping first.
 */
#include <gtest/gtest.h>

#include "preflight/TerminalLines.h"

namespace
{
juce::String repeat (const char* s, int n) { return juce::String::repeatedString (s, n); }

/** The accent runs of a line, joined by '|', for compact expectations. */
juce::String accentText (const juce::String& line)
{
    juce::StringArray parts;
    for (const auto& span : terminalSpans (line))
        if (span.accent)
            parts.add (span.text);
    return parts.joinIntoString ("|");
}
} // namespace

TEST (TerminalLines, WrapsAtSeventyFiveCharacters)
{
    // The limit is inclusive: 75 characters stay on one line.
    EXPECT_EQ (wrapTerminalLine (repeat ("a", 75)), juce::StringArray (repeat ("a", 75)));

    // With neither a prefix nor a space to break at, the cut falls after character 75 and the rest
    // gets no indent.
    const auto hard = wrapTerminalLine (repeat ("b", 76));
    ASSERT_EQ (hard.size(), 2);
    EXPECT_EQ (hard[0], repeat ("b", 75));
    EXPECT_EQ (hard[1], "b");
}

TEST (TerminalLines, PrefixedLinesCutHardAndIndentContinuations)
{
    // The prefix takes 6 characters, so the first line has room for 69 of the 74; the other 5 go
    // under an indent as wide as the prefix.
    const auto line = "Path: " + repeat ("x", 74);
    ASSERT_EQ (line.length(), 80);
    const auto wrapped = wrapTerminalLine (line);
    ASSERT_EQ (wrapped.size(), 2);
    EXPECT_EQ (wrapped[0], "Path: " + repeat ("x", 69));
    EXPECT_EQ (wrapped[1], "      " + repeat ("x", 5));
}

TEST (TerminalLines, BreaksAfterTheLastSpaceThatFits)
{
    // The prefix is 17 characters and each word with its space is 5. Eleven words end at 72 with
    // their space; the twelfth would end at 76, so it moves to the next line, under 17 spaces.
    const auto line = "Output settings: " + repeat ("word ", 14) + "tail";
    const auto wrapped = wrapTerminalLine (line);
    ASSERT_EQ (wrapped.size(), 2);
    EXPECT_TRUE (wrapped[0].startsWith ("Output settings: word"));
    EXPECT_LE (wrapped[0].length(), 75);
    EXPECT_FALSE (wrapped[0].endsWithChar (' '));
    EXPECT_TRUE (wrapped[1].startsWith (repeat (" ", 17) + "word"));
    EXPECT_TRUE (wrapped[1].endsWith ("tail"));
}

TEST (TerminalLines, AccentRunsByLineKind)
{
    struct Case
    {
        const char* line;
        const char* accent;
    };
    // Positions of three, four and five digits are all left out of the accent. The near misses
    // matter as much: a path ending in a slash, a "Found" line without its colon and a number with
    // no details after the name must give no accent.
    const Case cases[] = {
        { "Preflight summary:", "Preflight summary:" },
        { "Orvane Plexa run log", "Orvane Plexa run log" },
        { "Orvane Plexa | Process complete.", "Orvane Plexa | Process complete." },
        { "Orvane Plexa | Process stopped after 2 of 6 source files.", "Orvane Plexa | Process stopped after 2 of 6 source files." },
        { "Processed: 012 Kick.wav -> Mono -> Copied", "Kick.wav" },
        { "Processed: Kick.wav -> Mono -> Copied", "Kick.wav" },
        { "Path: Drums/Kick.wav", "Kick.wav" },
        { "Path: Drums/", "" },
        { "Output (Stereo): plx/Stereo Files/Pad.wav", "Pad.wav" },
        { "007 Snare.wav (stereo, size 12.3MB)", "Snare.wav" },
        { "999 Snare.wav (stereo, size 12.3MB)", "Snare.wav" },
        { "1000 Snare.wav (stereo, size 12.3MB)", "Snare.wav" },
        { "12345 Snare.wav (stereo, size 12.3MB)", "Snare.wav" },
        { "Processed: 999 Kick.wav -> Mono -> Copied", "Kick.wav" },
        { "Processed: 1000 Kick.wav -> Mono -> Copied", "Kick.wav" },
        { "Processed: 12345 Kick.wav -> Mono -> Copied", "Kick.wav" },
        { "1000 Snare.wav \xe2\x80\x94 Could not open audio file.", "Snare.wav \xe2\x80\x94 Could not open audio file." },
        { "007 Snare.wav \xe2\x80\x94 Could not open audio file.", "Snare.wav \xe2\x80\x94 Could not open audio file." },
        { "Found 12 audio files in Session:", "Session" },
        { "Found 12 audio files in Session", "" },
        { "12 Snare.wav", "" },
        { "Nothing special here", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        EXPECT_EQ (accentText (juce::String::fromUTF8 (c.line)), juce::String::fromUTF8 (c.accent));

        // The spans, accented or not, must add up to the whole line, so that splitting loses and
        // repeats nothing.
        juce::String joined;
        for (const auto& span : terminalSpans (juce::String::fromUTF8 (c.line)))
            joined << span.text;
        EXPECT_EQ (joined, juce::String::fromUTF8 (c.line));
    }
}

TEST (TerminalLines, ControlCharactersInNamesAreShownEscaped)
{
    const struct
    {
        juce::String raw, shown;
    } cases[] {
        { "Kick.wav", "Kick.wav" },
        { "\x1b]0;owned\x07.wav", "\\x1B]0;owned\\x07.wav" }, // retitles the terminal
        { "a\x1b[2Jb.wav", "a\\x1B[2Jb.wav" },                // clears the screen
        { "tab\there\rcr\nnl", "tab\\x09here\\x0Dcr\\x0Anl" },
        { juce::String ("del") + juce::String::charToString (0x7f), "del\\x7F" },
        { juce::String ("c1") + juce::String::charToString (0x9b) + "2J", "c1\\x9B2J" }, // the one-byte CSI
        { juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9 \xe2\x80\x94 \\x41.wav")),
          juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9 \xe2\x80\x94 \\x41.wav")) }, // printable text untouched
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (escapeControlCharacters (c.raw), c.shown);
        // The backslash is not escaped itself, so escaping a second time changes nothing and text
        // may pass through more than once.
        EXPECT_EQ (escapeControlCharacters (c.shown), c.shown); // nothing left to escape
    }

    // What the window draws and the batch tool colours: the runs and the wrapped lines are escaped,
    // and the name run is still told apart.
    const juce::String line ("001 evil\x1b[2J.wav (mono, size 1MB)");
    EXPECT_EQ (accentText (line), "evil\\x1B[2J.wav");
    juce::String joined;
    for (const auto& span : terminalSpans (line))
        joined << span.text;
    EXPECT_EQ (joined, "001 evil\\x1B[2J.wav (mono, size 1MB)");
    // Wrapping counts the escaped text, so no display line grows past the width.
    const auto wrapped = wrapTerminalLine ("Path: /music/" + repeat ("\x1b", 40));
    // Each raw character becomes four, so 7 + 160 = 167 characters follow the prefix. At 69 per
    // line that takes three lines.
    juce::String unwrapped;
    for (const auto& l : wrapped)
    {
        EXPECT_LE (l.length(), 75);
        // Six characters are the prefix on the first line and the indent on the others, so what is
        // left joins up to the escaped path.
        unwrapped << l.substring (6);
    }
    EXPECT_EQ (wrapped.size(), 3);
    EXPECT_EQ (unwrapped, "/music/" + repeat ("\\x1B", 40));
}
