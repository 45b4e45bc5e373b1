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
    EXPECT_EQ (wrapTerminalLine (repeat ("a", 75)), juce::StringArray (repeat ("a", 75)));

    const auto hard = wrapTerminalLine (repeat ("b", 76));
    ASSERT_EQ (hard.size(), 2);
    EXPECT_EQ (hard[0], repeat ("b", 75));
    EXPECT_EQ (hard[1], "b");
}

TEST (TerminalLines, PrefixedLinesCutHardAndIndentContinuations)
{
    const auto line = "Path: " + repeat ("x", 74);
    ASSERT_EQ (line.length(), 80);
    const auto wrapped = wrapTerminalLine (line);
    ASSERT_EQ (wrapped.size(), 2);
    EXPECT_EQ (wrapped[0], "Path: " + repeat ("x", 69));
    EXPECT_EQ (wrapped[1], "      " + repeat ("x", 5));
}

TEST (TerminalLines, BreaksAfterTheLastSpaceThatFits)
{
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
    struct Case { const char* line; const char* accent; };
    const Case cases[] = {
        { "Preflight summary:", "Preflight summary:" },
        { "Orvane Plexa run log", "Orvane Plexa run log" },
        { "Processed: 012 Kick.wav -> Mono -> Copied", "Kick.wav" },
        { "Processed: Kick.wav -> Mono -> Copied", "Kick.wav" },
        { "Path: Drums/Kick.wav", "Kick.wav" },
        { "Path: Drums/", "" },
        { "Output (Stereo): plx/Stereo Files/Pad.wav", "Pad.wav" },
        { "007 Snare.wav (stereo, size 12.3MB)", "Snare.wav" },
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

        juce::String joined;
        for (const auto& span : terminalSpans (juce::String::fromUTF8 (c.line)))
            joined << span.text;
        EXPECT_EQ (joined, juce::String::fromUTF8 (c.line));
    }
}
