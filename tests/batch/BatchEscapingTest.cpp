/*
 * Checks that control characters in file names become visible text for a terminal, while piped
 * lines keep them, and that the progress line escapes them too.
 */
#include <gtest/gtest.h>

#include "batch/BatchOutput.h"

TEST (BatchEscaping, TerminalOutputShowsControlCharactersEscapedAndPipedOutputKeepsThem)
{
    const juce::String line ("Processed: 001 a\x1b]0;x\x07.wav -> a.wav");
    EXPECT_EQ (formatOutputLine (line, false), line);
    EXPECT_EQ (formatOutputLine (line, true),
               "Processed: 001 \x1b[38;2;211;102;172ma\\x1B]0;x\\x07.wav\x1b[0m -> a.wav");
    EXPECT_EQ (formatProgressLine (1, 1, "b\x1b[2J.wav", 0.0, 2), "\r[##] 1/1 b\\x1B[2J.wav 0:00\x1b[K");
}
