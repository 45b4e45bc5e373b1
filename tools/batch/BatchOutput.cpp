/*
 * Turns log lines, run progress and elapsed seconds into finished strings; nothing here writes to
 * a stream or keeps state between calls. The progress line embeds the elapsed-time text and has
 * its control characters escaped before any length is measured.
 */
#include "batch/BatchOutput.h"

#include "preflight/TerminalLines.h"

#include <cmath>

namespace
{
// The accent colour of the window's terminal (0xD366AC) as a 24-bit foreground colour.
const char* const accentEscape = "\x1b[38;2;211;102;172m";
const char* const resetEscape = "\x1b[0m";
} // namespace

juce::String formatOutputLine (const juce::String& line, bool colour)
{
    if (! colour)
        return line;

    juce::String out;
    for (const auto& span : terminalSpans (line))
        out << (span.accent ? accentEscape + span.text + resetEscape : span.text);
    return out;
}

juce::String formatElapsed (double seconds)
{
    // Fractions are dropped and negatives count as zero: 59.9 gives 0:59, 3725 gives 1:02:05.
    const auto total = static_cast<juce::int64> (std::floor (juce::jmax (0.0, seconds)));
    const auto h = total / 3600, m = (total / 60) % 60, s = total % 60;
    if (h > 0)
        return juce::String (h) + ":" + juce::String (m).paddedLeft ('0', 2) + ":" + juce::String (s).paddedLeft ('0', 2);
    return juce::String (m) + ":" + juce::String (s).paddedLeft ('0', 2);
}

juce::String formatProgressLine (int position, int total, const juce::String& fileName, double elapsedSeconds, int width)
{
    // A total of 0 gives an empty bar, not a division by zero, and the clamp keeps width - filled
    // from going negative.
    const double fraction = total < 1 ? 0.0 : juce::jlimit (0.0, 1.0, static_cast<double> (position) / total);
    const int filled = juce::roundToInt (fraction * width);
    auto name = escapeControlCharacters (fileName);
    // 41 characters become 39 plus "~", 40 in all.
    if (name.length() > 40)
        name = name.substring (0, 39) + "~";
    return "\r[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", width - filled) + "] "
           + juce::String (position) + "/" + juce::String (total) + " " + name + " " + formatElapsed (elapsedSeconds)
           + "\x1b[K";
}
