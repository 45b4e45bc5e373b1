#pragma once

#include <juce_core/juce_core.h>

/** The two standard streams plexa-batch writes text to. */
enum class BatchStream
{
    out,
    err
};

/** What the standard streams are connected to, found once at the start. */
struct BatchConsoleModes
{
    bool outIsTerminal = false;
    bool errIsTerminal = false;
    bool decorationsAllowed = true; // false under NO_COLOR (any non-empty value) or TERM=dumb

    [[nodiscard]] bool isTerminal (BatchStream stream) const noexcept
    {
        return stream == BatchStream::out ? outIsTerminal : errIsTerminal;
    }

    /** Colours on a stream, and the progress bar on standard error: only on a terminal, and only
        when the environment allows them. */
    [[nodiscard]] bool decorates (BatchStream stream) const noexcept { return decorationsAllowed && isTerminal (stream); }
};

/** Whether the environment allows colours and the progress bar: NO_COLOR set to anything but the
    empty text, or TERM=dumb, turns them off. The variables are passed in so tests can vary them. */
[[nodiscard]] bool decorationsAllowedBy (const char* noColor, const char* term);

/** Readies the standard streams for plexa-batch and says what they are connected to.

    On Windows also: both streams write "\n" line ends as on every other platform (no text-mode CR
    insertion, so piped output is the same bytes everywhere); a console gets virtual-terminal
    processing switched on before colours are used, and a stream counts as a terminal only when
    that worked; Ctrl+C, Ctrl+Break and closing the console window request a stop the way STOP
    does (batchStopRequested), and the close event waits for the run to write its footer. */
BatchConsoleModes prepareBatchConsole();

/** Writes text to a standard stream and flushes it. On a Windows console the text goes as UTF-16
    through the console's own call, so every name reads as it is whatever the console's code page;
    everywhere else (and on Windows when redirected) the stream gets the text's UTF-8 bytes. */
void writeToStream (BatchStream stream, const juce::String& text);

/** Tells a pending console-close event that the run has ended and the process may go. */
void batchConsoleFinished();
