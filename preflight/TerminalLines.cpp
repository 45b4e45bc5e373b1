/*
 * Prepares text for display in a terminal-like view: it makes control characters and broken UTF-8
 * visible, wraps lines beyond 75 characters and splits a line into plain and accented spans.
 * Wrapping and splitting both escape their text, and escaping twice is harmless because the
 * escapes hold only printable characters. Lines are recognised by their fixed opening words, so a
 * change of wording where they are written needs the same change here. The functions keep no state
 * between calls.
 */
#include "preflight/TerminalLines.h"

namespace
{
constexpr int maxLineLength = 75;

// Continuation lines of these are indented to line up under the value. No entry is the beginning
// of another, so their order does not matter.
const char* const wrapPrefixes[] = { "Path: ", "Output (Mono): ", "Output (Stereo): ",
                                     "Output settings: ", "plx path: ", "Log file: " };

bool isDigitAt (const juce::String& s, int index)
{
    // An index outside the text counts as no digit, which also ends the scan in
    // positionPrefixLength at the end of the text.
    return index >= 0 && index < s.length() && juce::CharacterFunctions::isDigit (s[index]);
}

/** The length of a file position and its space ("007 ", "1000 ") starting at index `from`, or 0 when
    none stands there. Positions have at least three digits and grow beyond 999 files. */
int positionPrefixLength (const juce::String& s, int from)
{
    int end = from;
    while (isDigitAt (s, end))
        ++end;

    // "007 kick.wav" gives 4 and "1000 kick.wav" gives 5; "24 bit" has too few digits and
    // "007kick" no space, so both give 0.
    return end - from >= 3 && end < s.length() && s[end] == ' ' ? end + 1 - from : 0;
}

std::vector<TerminalSpan> spans (std::initializer_list<TerminalSpan> parts)
{
    // Escaping is done after the split, so the indexes worked out in terminalSpans refer to the
    // unescaped text.
    std::vector<TerminalSpan> result;
    for (const auto& p : parts)
        if (p.text.isNotEmpty())
            result.push_back ({ escapeControlCharacters (p.text), p.accent });
    return result;
}

bool isControlCharacter (juce::juce_wchar c)
{
    // Tabs and line breaks count too, as do DEL and the range 0x80 to 0x9f, where 0x9b can open an
    // escape sequence in some terminals.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}
} // namespace

juce::String escapeControlCharacters (const juce::String& text)
{
    auto p = text.getCharPointer();
    bool any = false;
    // The test has to stand left of ||, because it also advances q; the other way round, the first
    // hit would stop q from moving and the loop would never end.
    for (auto q = p; ! q.isEmpty();)
        any = isControlCharacter (q.getAndAdvance()) || any;

    if (! any)
        return text;

    juce::String out;
    out.preallocateBytes (text.getNumBytesAsUTF8() + 16);
    while (! p.isEmpty())
    {
        const auto c = p.getAndAdvance();
        // A line break, 0x0A, becomes the four characters \x0A. Backslashes already in the text
        // are not doubled, so the result cannot be reliably turned back.
        if (isControlCharacter (c))
            out << "\\x" << juce::String::toHexString (static_cast<int> (c)).toUpperCase().paddedLeft ('0', 2);
        else
            out += c;
    }
    return out;
}

size_t utf8SequenceLengthAt (const std::string& s, size_t i)
{
    // Past the end this gives 0, which is no continuation byte, so a sequence cut off by the end
    // of the text fails the checks without separate bounds tests.
    const auto byte = [&s] (size_t k) { return k < s.size() ? static_cast<unsigned char> (s[k]) : 0u; };
    const auto cont = [&byte] (size_t k) { return (byte (k) & 0xc0u) == 0x80u; };
    const auto b0 = byte (i);

    if (b0 < 0x80)
        return 1;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms.
    if (b0 >= 0xc2 && b0 <= 0xdf)
        return cont (i + 1) ? 2 : 0;
    if (b0 >= 0xe0 && b0 <= 0xef)
    {
        const auto b1 = byte (i + 1);
        // The extra tests on the second byte reject overlong forms after 0xe0 and surrogates after
        // 0xed.
        const bool ok = cont (i + 1) && cont (i + 2) && ! (b0 == 0xe0 && b1 < 0xa0) && ! (b0 == 0xed && b1 >= 0xa0);
        return ok ? 3 : 0;
    }
    if (b0 >= 0xf0 && b0 <= 0xf4)
    {
        const auto b1 = byte (i + 1);
        // Here they reject overlong forms after 0xf0 and values above U+10FFFF after 0xf4.
        const bool ok = cont (i + 1) && cont (i + 2) && cont (i + 3) && ! (b0 == 0xf0 && b1 < 0x90) && ! (b0 == 0xf4 && b1 >= 0x90);
        return ok ? 4 : 0;
    }
    return 0;
}

std::string bytesShownAsText (const std::string& bytes)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size();)
    {
        if (const auto n = utf8SequenceLengthAt (bytes, i); n > 0)
        {
            out.append (bytes, i, n);
            i += n;
            continue;
        }
        // Only one byte is escaped before the scan resumes, so valid text right after a bad byte
        // survives: the bytes C3 28 become "\xC3(".
        const auto b = static_cast<unsigned char> (bytes[i++]);
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

juce::StringArray wrapTerminalLine (const juce::String& rawLine)
{
    // Escaped before measuring, since each escape turns one character into four.
    const auto line = escapeControlCharacters (rawLine);
    if (line.length() <= maxLineLength)
        return juce::StringArray (line);

    juce::String prefix;
    for (const auto* p : wrapPrefixes)
        if (line.startsWith (p))
        {
            prefix = p;
            break;
        }

    // After "Path: ", 6 characters long, each piece may take 69, so prefix or indent and piece
    // together stay within 75.
    const int width = juce::jmax (1, maxLineLength - prefix.length());
    const auto rest = line.substring (prefix.length());
    const auto indent = juce::String::repeatedString (" ", prefix.length());
    const int length = rest.length();

    juce::StringArray out;
    int pos = 0;
    while (pos < length)
    {
        int end = juce::jmin (pos + width, length);
        if (end < length)
        {
            // Break after the last white space inside the piece; with none, cut hard at the width.
            int e = end;
            // Stops at pos + 1 at the latest, so each piece takes at least one character and the
            // outer loop moves on.
            while (e > pos + 1 && ! juce::CharacterFunctions::isWhitespace (rest[e - 1]))
                --e;
            if (juce::CharacterFunctions::isWhitespace (rest[e - 1]))
                end = e;
        }

        const auto piece = rest.substring (pos, end).trim();
        if (prefix.isEmpty())
            out.add (piece);
        else
            out.add ((out.isEmpty() ? prefix : indent) + piece);

        pos = end;
        // White space at the break is skipped so that it neither starts the next piece nor makes
        // an empty one.
        while (pos < length && juce::CharacterFunctions::isWhitespace (rest[pos]))
            ++pos;
    }

    if (out.isEmpty())
        out.add (line);
    return out;
}

std::vector<TerminalSpan> terminalSpans (const juce::String& text)
{
    if (text == "Deets" || text.startsWith ("Orvane Plexa | Process ") || text == "Orvane Plexa run log"
        || text == "Target folder path:" || text == "Preflight summary:")
        return spans ({ { text, true } });

    if (text.startsWith ("Processed: "))
    {
        // 11 is the length of "Processed: ". In "Processed: 007 kick.wav -> Mono", a is 15 and c
        // is 23, which accents "kick.wav". Without an arrow c is -1 and the line ends up plain.
        const int a = 11 + positionPrefixLength (text, 11);
        const int c = text.indexOf (" -> ");
        if (a < c)
            return spans ({ { text.substring (0, a), false }, { text.substring (a, c), true }, { text.substring (c), false } });
    }

    if (text.startsWith ("Path: ") || text.startsWith ("Output (Mono): ") || text.startsWith ("Output (Stereo): "))
    {
        // Accents the last part of the path; a path ending in '/' has none and stays plain.
        const int slash = text.lastIndexOfChar ('/');
        if (slash > 0 && slash < text.length() - 1)
            return spans ({ { text.substring (0, slash + 1), false }, { text.substring (slash + 1), true } });
    }

    if (const int p = positionPrefixLength (text, 0); p > 0)
    {
        // In "007 kick.wav (mono)", p is 4 and d is 12, so "kick.wav" is accented. With no bracket
        // d is -1 and everything after the position is accented.
        const int d = text.indexOf (" (");
        if (d <= p)
            return spans ({ { text.substring (0, p), false }, { text.substring (p), true } });
        return spans ({ { text.substring (0, p), false }, { text.substring (p, d), true }, { text.substring (d), false } });
    }

    if (text.startsWith ("Found ") && text.endsWithChar (':'))
    {
        const juce::String marker (" audio files in ");
        const int m = text.indexOf (marker);
        if (m > 0)
        {
            // In "Found 12 audio files in Stems:", m is 8 and nameStart 24, so "Stems" is accented
            // and the colon stays plain.
            const int nameStart = m + marker.length();
            return spans ({ { text.substring (0, nameStart), false },
                            { text.substring (nameStart, text.length() - 1), true },
                            { ":", false } });
        }
    }

    return spans ({ { text, false } });
}
