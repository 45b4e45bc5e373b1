// plexa-batch on folders as strangers hand them over: names with escape sequences, names that
// are not UTF-8, named pipes.
#include "common/TestSupport.h"

#include "batch/BatchOutput.h"

#include <cstdlib>
#include <string>

#if ! defined(_WIN32)
 #include <sys/stat.h>
 #include <sys/wait.h>
 #include <unistd.h>
#endif

namespace
{
// Calls the formatting functions directly, with no tool and no terminal, so this case runs on
// Windows too.
TEST (BatchEscaping, TerminalOutputShowsControlCharactersEscapedAndPipedOutputKeepsThem)
{
    const juce::String line ("Processed: 001 a\x1b]0;x\x07.wav -> a.wav");
    EXPECT_EQ (formatOutputLine (line, false), line);
    // The doubled backslashes expect visible text such as \x1B where the name held the real byte.
    // The single ones are real escape codes that colour the name, so the escaping must change the
    // name's bytes and leave these intact.
    EXPECT_EQ (formatOutputLine (line, true),
               "Processed: 001 \x1b[38;2;211;102;172ma\\x1B]0;x\\x07.wav\x1b[0m -> a.wav");
    // The leading carriage return and the closing erase-to-end-of-line code belong to the progress
    // line and stay raw; only the sequence from the name is escaped.
    EXPECT_EQ (formatProgressLine (1, 1, "b\x1b[2J.wav", 0.0, 2), "\r[##] 1/1 b\\x1B[2J.wav 0:00\x1b[K");
}

#if defined(_WIN32)
// Each case needs a name or a file that Windows cannot hold, and a POSIX shell to start the tool.
TEST (BatchHostileInput, NamedPipeIsSkippedAndTheRunFinishes)
{
    GTEST_SKIP() << "Windows has no named pipes inside folders (mkfifo)";
}

TEST (BatchHostileInput, NamesThatAreNotUtf8BlockTheRunInsteadOfVanishing)
{
    GTEST_SKIP() << "Windows names files in UTF-16: a name that is not valid text cannot be made";
}

TEST (BatchHostileInput, EscapeSequencesInNamesReachTheTerminalEscaped)
{
    GTEST_SKIP() << "Windows file names cannot hold control characters";
}
#else
class BatchHostileInput : public plexatest::TempFolderTest
{
protected:
    // The ASSERT inside only leaves this helper, not the test that called it, so after a failed
    // write the test goes on without its file.
    void writeWav (const juce::File& f)
    {
        f.getParentDirectory().createDirectory();
        ASSERT_TRUE (plexatest::writeAudioFile (f, plexatest::makeBuffer (1, 800, [] (int, int i) { return plexatest::sine (i, 8000.0, 440.0, 0.5); }),
                                                8000.0, 16));
    }

    /** Runs the tool under timeout(1) on a command line of raw bytes; the exit code (124 when it hung). */
    int run (const std::string& arguments, const juce::String& prefix = {})
    {
        const auto out = folder.getChildFile ("out.txt").getFullPathName().toStdString();
        // The shell parses this string, so arguments must arrive already quoted, as raw() does.
        // Standard error joins standard output in one file, and KILL cannot be caught, so a hung
        // tool ends after 60 seconds.
        const auto command = prefix.toStdString() + "timeout -s KILL 60 " + PLEXA_BATCH_EXECUTABLE + " " + arguments
                             + " >'" + out + "' 2>&1 </dev/null";
        const int status = std::system (command.c_str());
        shown = folder.getChildFile ("out.txt").loadFileAsString();
        // std::system returns a wait status, not an exit code; -1 means the shell itself did not
        // exit normally.
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }

    // Stays in std::string because bytes that are not UTF-8 must reach the shell unchanged. The
    // single quotes keep escape bytes and spaces literal, so the path must not contain a single
    // quote.
    [[nodiscard]] std::string raw (const std::string& relative) const
    {
        return "'" + std::string (folder.getFullPathName().toRawUTF8()) + "/" + relative + "'";
    }

    // Replaced by each run(), so it holds the text of the latest one only.
    juce::String shown;
};

TEST_F (BatchHostileInput, NamedPipeIsSkippedAndTheRunFinishes)
{
    writeWav (folder.getChildFile ("target/real.wav"));
    // Nothing ever opens the pipe for writing, so a tool that opened it to read would block until
    // the timeout killed it.
    ASSERT_EQ (::mkfifo (folder.getChildFile ("target/pipe.wav").getFullPathName().toRawUTF8(), 0600), 0);

    EXPECT_EQ (run (raw ("target")), 0) << shown;
    EXPECT_TRUE (shown.contains ("Found 1 audio files in target:")) << shown;
    EXPECT_TRUE (folder.getChildFile ("target/plx/Mono Files/real.wav").existsAsFile()) << shown;
}

TEST_F (BatchHostileInput, NamesThatAreNotUtf8BlockTheRunInsteadOfVanishing)
{
    writeWav (folder.getChildFile ("a.wav"));
    ASSERT_EQ (::mkdir ((folder.getFullPathName().toStdString() + "/fold\xe9r").c_str(), 0700), 0);
    // The file is made under a plain name and moved with POSIX calls, which take any bytes. 0xE9
    // opens a three-byte UTF-8 sequence, but a letter or a dot follows it here, so both names are
    // invalid.
    ASSERT_EQ (::rename (folder.getChildFile ("a.wav").getFullPathName().toRawUTF8(),
                         (folder.getFullPathName().toStdString() + "/fold\xe9r/caf\xe9.wav").c_str()),
               0);

    EXPECT_EQ (run (raw ("fold\xe9r")), 1) << shown;
    EXPECT_TRUE (shown.contains ("Found 1 audio files in fold\\xE9r:")) << shown;
    EXPECT_TRUE (shown.contains ("caf\\xE9.wav")) << shown;
    EXPECT_TRUE (shown.contains ("Cannot start")) << shown;
    // This message would mean the file had been dropped silently and the folder taken for an empty
    // one.
    EXPECT_FALSE (shown.contains ("No supported audio files found.")) << shown;
}

TEST_F (BatchHostileInput, EscapeSequencesInNamesReachTheTerminalEscaped)
{
    if (std::system ("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no 'script' command to give the tool a terminal";

    writeWav (folder.getChildFile ("target/evil\x1b[2J\x1b]0;owned\x07.wav"));
    const auto typescript = folder.getChildFile ("typescript.txt").getFullPathName().toStdString();
    const auto inner = std::string (PLEXA_BATCH_EXECUTABLE) + " --preflight-only " + raw ("target");
    // script runs the tool on a pseudo-terminal and records what it prints. With -e it passes on
    // the tool's exit code, so the check for 0 below covers the tool as well.
    const auto command = "timeout -s KILL 60 script -qec \"" + inner + "\" '" + typescript + "' >/dev/null 2>&1";
    ASSERT_EQ (std::system (command.c_str()), 0);
    const auto onTerminal = juce::File (typescript).loadFileAsString();
    EXPECT_TRUE (onTerminal.contains ("evil\\x1B[2J\\x1B]0;owned\\x07.wav")) << onTerminal;
    // Looks for the name's own sequences rather than for any escape byte, because the colour codes
    // are allowed here.
    EXPECT_FALSE (onTerminal.contains ("\x1b[2J")) << onTerminal;
    EXPECT_FALSE (onTerminal.contains ("\x1b]0;")) << onTerminal;

    // Without colours (NO_COLOR) the terminal still gets the name escaped.
    const auto plain = "NO_COLOR=1 timeout -s KILL 60 script -qec \"" + inner + "\" '" + typescript + "' >/dev/null 2>&1";
    ASSERT_EQ (std::system (plain.c_str()), 0);
    const auto uncoloured = juce::File (typescript).loadFileAsString();
    EXPECT_TRUE (uncoloured.contains ("evil\\x1B[2J\\x1B]0;owned\\x07.wav")) << uncoloured;
    // With colours off, no escape byte at all may remain, a stricter check than the coloured run
    // allows.
    EXPECT_FALSE (uncoloured.contains ("\x1b")) << uncoloured;

    // Piped, the name is escaped the same way (as the run log has it); the file keeps its name.
    EXPECT_EQ (run ("--preflight-only " + raw ("target")), 0) << shown;
    EXPECT_TRUE (shown.contains ("evil\\x1B[2J\\x1B]0;owned\\x07.wav")) << shown;
    EXPECT_FALSE (shown.containsChar ('\x1b')) << shown;
    EXPECT_TRUE (folder.getChildFile ("target/evil\x1b[2J\x1b]0;owned\x07.wav").existsAsFile());
}
#endif
} // namespace
