#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/** A run of one display line drawn in one colour: the accent colour for names and headings,
    otherwise the terminal's ordinary text colour. The window and the batch tool map these to
    their own colours. */
struct TerminalSpan
{
    juce::String text;
    bool accent = false;

    bool operator== (const TerminalSpan& other) const { return text == other.text && accent == other.accent; }
};

/** Wraps one text line to display lines of at most 75 characters; continuation lines of a known
    prefix ("Path: ", "Output (Mono): ", ...) are indented by the prefix's width. */
[[nodiscard]] juce::StringArray wrapTerminalLine (const juce::String& line);

/** Splits one display line into its coloured runs (file and folder names, headings). */
[[nodiscard]] std::vector<TerminalSpan> terminalSpans (const juce::String& displayLine);
