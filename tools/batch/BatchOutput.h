#pragma once

#include <juce_core/juce_core.h>

/** One text line for standard output: with colour (standard output is a terminal), the terminal
    view's accent runs are wrapped in a 24-bit colour escape and a reset, and control characters
    are escaped; without, the line is returned unchanged. */
[[nodiscard]] juce::String formatOutputLine (const juce::String& line, bool colour);

/** The progress line drawn on standard error while a run goes on (no line end; it starts with a
    carriage return and clears to the end of the line), the name's control characters escaped.
    width is the bar's width in characters. */
[[nodiscard]] juce::String formatProgressLine (int position, int total, const juce::String& fileName,
                                               double elapsedSeconds, int width = 30);

/** Elapsed time as m:ss, or h:mm:ss from an hour on. */
[[nodiscard]] juce::String formatElapsed (double seconds);
