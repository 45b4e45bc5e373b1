#pragma once

#include <juce_core/juce_core.h>

#include <string>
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

/** The text as a terminal may show it: every control character (U+0000 to U+001F, U+007F and
    U+0080 to U+009F) becomes "\x" and two upper-case hex digits, so that a file name cannot move
    the cursor, retitle or clear the screen. Everything else, backslashes included, is unchanged;
    the result holds no control character, so escaping twice changes nothing more. Names go
    through it wherever they are shown (the preflight's lines, the run log, the window's
    dialogs), so a newline in a name never splits its line; the files themselves keep the real
    names. */
[[nodiscard]] juce::String escapeControlCharacters (const juce::String& text);

/** The length of the strict UTF-8 sequence at s[i] (no overlong forms, surrogates or code points
    above U+10FFFF), or 0 when the byte there starts none. */
[[nodiscard]] size_t utf8SequenceLengthAt (const std::string& s, size_t i);

/** A name's bytes as they are shown: valid UTF-8 kept, every other byte as "\xNN" (upper-case
    hex). Control characters are left as they are (escapeControlCharacters escapes them). */
[[nodiscard]] std::string bytesShownAsText (const std::string& bytes);

/** Wraps one text line to display lines of at most 75 characters; continuation lines of a known
    prefix ("Path: ", "Output (Mono): ", ...) are indented by the prefix's width. Control characters
    are escaped first (escapeControlCharacters). */
[[nodiscard]] juce::StringArray wrapTerminalLine (const juce::String& line);

/** Splits one display line into its coloured runs (file and folder names, headings), each with
    its control characters escaped. */
[[nodiscard]] std::vector<TerminalSpan> terminalSpans (const juce::String& displayLine);
