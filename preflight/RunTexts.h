#pragma once

#include <juce_core/juce_core.h>

/** What a preflight shows, the window's status says and a run's log holds for a folder without
    audio. */
inline constexpr const char* noSupportedFilesText = "No supported audio files found.";

/** What the window's status and plexa-batch say when the preflight found errors that block START. */
inline constexpr const char* cannotStartText = "Cannot start: resolve the file or output-setting errors shown in preflight.";

/** The lines of one text the processing run reports for its log: split at "\n" or "\r\n"; an
    empty text is one blank line of the log. */
[[nodiscard]] inline juce::StringArray runLogLines (const juce::String& text)
{
    juce::StringArray lines;
    lines.addLines (text);

    if (lines.isEmpty())
        lines.add ({});

    return lines;
}
