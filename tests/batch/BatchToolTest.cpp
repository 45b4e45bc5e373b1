/*
 * Runs the built batch tool as a child process on small generated audio folders and checks what
 * its user sees: the exit code, both output streams and the files left in plx. Tests write tones
 * into target and mostly go through runTool; those that need a terminal, a signal or a closing
 * pipe start the tool in their own way. The exit codes pinned here are 0 for success, 1 for a
 * blocked preflight, 2 for a usage error, 3 for a run-level error, 4 for failed files and 128 plus
 * the signal number after a stop. Tests that lock target or mount over it undo that themselves.
 */
#include "BatchFolderTest.h"

#include "app/ProcessingSettings.h"
#include "preflight/Preflight.h"
#include "batch/ConsoleControl.h"

#include "common/Portable.h"

#include <csignal>
#include <iostream>

#ifndef _WIN32
 #include <fcntl.h>
 #include <spawn.h>
 #include <sys/wait.h>
 #include <unistd.h>

// POSIX leaves it to the program to declare this. It is handed to posix_spawn below, so that the
// child gets the test's own environment.
extern char** environ;
#else
 #include <windows.h>
#endif

namespace
{
using plexatest::runTool;
using plexatest::ToolResult;

// Ends each line, the last included, with a newline, so the text can be compared with the tool's
// output as a whole.
juce::String joinLines (const std::vector<juce::String>& lines)
{
    juce::String text;
    for (const auto& l : lines)
        text << l << "\n";
    return text;
}

class BatchTool : public plexatest::BatchFolderTest
{
protected:
    // Both channels carry the same sine, so the gains alone set them apart: 1.0 and 1.0 make a
    // dual-mono file, 1.0 and -0.3 one that stays stereo. The default of 4800 frames is a tenth of
    // a second. A failed write is reported, but the ASSERT leaves only this helper and the calling
    // test goes on.
    void writeStereo (const juce::String& name, float leftGain, float rightGain, int frames = 4800)
    {
        const auto buffer = plexatest::makeBuffer (2, frames, [=] (int c, int i) {
            return plexatest::sine (i, 48000.0, 440.0, 0.5) * (c == 0 ? leftGain : rightGain);
        });
        ASSERT_TRUE (plexatest::writeAudioFile (target.getChildFile (name), buffer, 48000.0, 24));
    }

    /** The preflight's terminal text for the batch tool's default settings, made in this process. */
    juce::String expectedPreflightText() const
    {
        ProcessingSettings s;
        // Set to the tool's own default. The other fields keep the struct's values, which have to
        // agree with what the parser gives for a bare folder, or the two texts would differ.
        s.skipEmptyAndDup = true;
        juce::AudioFormatManager fm;
        // The manager knows no formats until they are registered, and the preflight could not open
        // the files.
        fm.registerBasicFormats();
        const auto result = runPreflight (makePreflightRequest (s, target.getFullPathName()), fm);
        return result.has_value() ? joinLines (result->terminalLines) : juce::String();
    }
};

// Colours and the bar's line clearing both begin with this character, so a single test covers
// them.
bool hasEscape (const juce::String& s) { return s.containsChar (static_cast<juce::juce_wchar> (0x1b)); }
} // namespace

TEST_F (BatchTool, PreflightOnlyPrintsThePreflightTextAndWritesNothing)
{
    writeStereo ("Dual.wav", 1.0f, 1.0f);
    writeStereo ("Wide.wav", 1.0f, -0.3f);

    const auto r = runTool ({ "--preflight-only", target.getFullPathName() }, scratch);
    EXPECT_EQ (r.exitCode, 0) << r.err;
    // The expected text is made after the run here, which works because --preflight-only leaves no
    // plx folder for the preflight to mention.
    EXPECT_EQ (r.out, expectedPreflightText());
    EXPECT_TRUE (r.err.isEmpty()) << r.err;
    EXPECT_FALSE (hasEscape (r.out) || hasEscape (r.err));
    EXPECT_FALSE (target.getChildFile ("plx").exists());
}

TEST_F (BatchTool, RunPrintsPreflightThenEveryLogLineThenTheSummary)
{
    writeStereo ("Dual.wav", 1.0f, 1.0f);
    writeStereo ("Wide.wav", 1.0f, -0.3f);

    // Taken before the run: afterwards the preflight also names the plx folder it leaves out.
    const auto preflightText = expectedPreflightText();
    // Kept outside target, so that the report does not become an entry of the folder being
    // processed.
    const auto report = scratch.getChildFile ("report.txt");
    const auto r = runTool ({ "--report", report.getFullPathName(), target.getFullPathName() }, scratch);
    ASSERT_EQ (r.exitCode, 0) << r.err;
    EXPECT_TRUE (r.err.isEmpty()) << r.err;
    EXPECT_FALSE (hasEscape (r.out));

    const auto plx = target.getChildFile ("plx");
    ASSERT_TRUE (plx.isDirectory());
    const auto logs = plx.findChildFiles (juce::File::findFiles, false, "plx log *.txt");
    ASSERT_EQ (logs.size(), 1);

    // An ASSERT, because cutting the preflight's length off the output below makes sense only if
    // the output begins with that text.
    ASSERT_TRUE (r.out.startsWith (preflightText));
    const auto rest = r.out.substring (preflightText.length());
    // Ties the terminal to the log: what follows the preflight is the log file's content,
    // character for character, and then the summary, which the log does not hold.
    EXPECT_EQ (rest, logs[0].loadFileAsString() + "2 output files completed successfully from 2 source files.\n");
    EXPECT_TRUE (report.existsAsFile());
    EXPECT_GT (report.getSize(), 0);
}

TEST_F (BatchTool, EmptyFolderSucceedsWithoutARun)
{
    const auto r = runTool ({ target.getFullPathName() }, scratch);
    // A folder with nothing to process counts as success, and no plx folder is made for it.
    EXPECT_EQ (r.exitCode, 0) << r.err;
    EXPECT_EQ (r.out, expectedPreflightText());
    EXPECT_FALSE (target.getChildFile ("plx").exists());
}

TEST_F (BatchTool, BlockedPreflightExitsOneWithTheReasonOnStderr)
{
    // 32-bit float output cannot be written as FLAC while the original format is preserved.
    const auto buffer = plexatest::makeBuffer (1, 4800, [] (int, int i) { return plexatest::sine (i, 48000.0, 440.0, 0.5); });
    ASSERT_TRUE (plexatest::writeAudioFile (target.getChildFile ("Tone.flac"), buffer, 48000.0, 24));

    // Both ways must end alike: asking for the preflight alone does not turn a blocked one into a
    // success.
    for (const bool preflightOnly : { true, false })
    {
        juce::StringArray args { "--bit-depth", "32f", target.getFullPathName() };
        if (preflightOnly)
            args.insert (0, "--preflight-only");
        const auto r = runTool (args, scratch);
        EXPECT_EQ (r.exitCode, 1);
        EXPECT_EQ (r.err, "Cannot start: resolve the file or output-setting errors shown in preflight.\n");
        EXPECT_TRUE (r.out.contains ("32-bit float requires WAV output.")) << r.out;
        EXPECT_FALSE (target.getChildFile ("plx").exists());
    }
}

TEST_F (BatchTool, UnwritableTargetIsFoundByThePreflightAndExitsOne)
{
    writeStereo ("Dual.wav", 1.0f, 1.0f);

    // Root ignores a read-only mode; an immutable folder stops even root from adding entries.
    const auto quoted = target.getFullPathName().quoted ('\'');
    const bool immutable = std::system (("chattr +i " + quoted + " 2>/dev/null").toRawUTF8()) == 0;
    // The mode bits are only the second choice, for places where chattr does not work; which lock
    // was used decides the reason expected below.
    if (! immutable)
    {
        ASSERT_TRUE (target.setReadOnly (true, false));
    }
    // A trial file shows whether the lock holds for this user; if it does not, the tool is not run
    // at all.
    const bool writable = target.getChildFile ("probe").create().wasOk();
    target.getChildFile ("probe").deleteFile();

    ToolResult r;
    if (! writable)
        r = runTool ({ target.getFullPathName() }, scratch);

    // The lock is taken off before the results are looked at, and the immutable flag goes first
    // because it also blocks a change of mode.
    if (immutable)
    {
        ASSERT_EQ (std::system (("chattr -i " + quoted).toRawUTF8()), 0);
    }
    target.setReadOnly (false, false);
    // GTEST_SKIP returns from the test, so it has to stand behind the unlocking.
    if (writable)
        GTEST_SKIP() << "could not make the target folder unwritable here (no chattr, running as root)";

    // The preflight finds it, with the system's reason, and blocks the run before anything is made.
    EXPECT_EQ (r.exitCode, 1);
    EXPECT_EQ (r.err, "Cannot start: resolve the file or output-setting errors shown in preflight.\n");
    // The system's words depend on the lock: adding to an immutable folder fails with EPERM, while
    // missing write permission gives EACCES.
    EXPECT_TRUE (r.out.contains (juce::String ("\nThe plx output folder cannot be created in the target folder: ")
                                 + (immutable ? "Operation not permitted." : "Permission denied.") + "\n"))
        << r.out;
    EXPECT_FALSE (target.getChildFile ("plx").exists());
}

TEST_F (BatchTool, UsageErrorsExitTwoOnStderrOnly)
{
    // Besides bad values and an unknown option, a missing folder argument and a folder that does
    // not exist also count as usage errors.
    for (const auto& args : { juce::StringArray { "--pan-bias", "2.5", target.getFullPathName() },
                              juce::StringArray { "--sample-rate", "22050", target.getFullPathName() },
                              juce::StringArray { "--jobs", "-2", target.getFullPathName() },
                              juce::StringArray { "--bogus" },
                              juce::StringArray {},
                              juce::StringArray { target.getChildFile ("missing").getFullPathName() } })
    {
        SCOPED_TRACE (args.joinIntoString (" "));
        const auto r = runTool (args, scratch);
        EXPECT_EQ (r.exitCode, 2);
        // Standard output stays empty, so a caller that redirects it does not find an error
        // message among the results.
        EXPECT_TRUE (r.out.isEmpty()) << r.out;
        EXPECT_TRUE (r.err.startsWith ("plexa-batch: ")) << r.err;
    }
    // Help that was asked for is no error: it goes to standard output and the exit code is 0.
    const auto help = runTool ({ "--help" }, scratch);
    EXPECT_EQ (help.exitCode, 0);
    EXPECT_TRUE (help.out.startsWith ("Usage: plexa-batch [OPTIONS] FOLDER"));
}

TEST_F (BatchTool, TerminalOutputIsColouredWithAProgressBar)
{
    if (std::system ("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no 'script' command to give the tool a terminal";
    writeStereo ("Dual.wav", 1.0f, 1.0f);

    // script(1) runs the tool on a pseudo-terminal and copies what it shows into the file.
    const auto shown = scratch.getChildFile ("typescript.txt");
    // Quoted twice over: single quotes keep the folder's path whole in the shell that script
    // starts, and the double quotes added below hold the entire command together in the outer
    // shell.
    const auto inner = juce::String (PLEXA_BATCH_EXECUTABLE) + " " + target.getFullPathName().quoted ('\'');
    const auto command = "script -qec " + inner.quoted ('"') + " " + shown.getFullPathName().quoted ('\'') + " >/dev/null 2>&1";
    // The -e option makes script return the exit code of the command it ran, so 0 here also says
    // that the tool succeeded.
    ASSERT_EQ (std::system (command.toRawUTF8()), 0);
    const auto text = shown.loadFileAsString();
    EXPECT_TRUE (text.contains ("\x1b[38;2;211;102;172m")) << text;
    // The count in this form belongs to the progress bar; log lines number the files as 001.
    EXPECT_TRUE (text.contains ("1/1 Dual.wav")) << text;
}

// The bar goes to standard error, so standard error's own terminal decides it; colours follow the
// stream they are written to; NO_COLOR (any non-empty value) and TERM=dumb turn both off.
TEST_F (BatchTool, ColoursAndTheBarFollowTheirStreamAndTheEnvironment)
{
    if (std::system ("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no 'script' command to give the tool a terminal";
    writeStereo ("Dual.wav", 1.0f, 1.0f);

    const auto shown = scratch.getChildFile ("typescript.txt");
    const auto outFile = scratch.getChildFile ("out.txt");
    const auto errFile = scratch.getChildFile ("err.txt");
    const auto tool = juce::String (PLEXA_BATCH_EXECUTABLE) + " " + target.getFullPathName().quoted ('\'');
    // One way of starting the tool, with what the terminal should then have received.
    struct Case
    {
        const char* name;
        juce::String inner;
        bool barOnTerminal, colourOnTerminal, colourInOut;
    };
    // The variables are set inside the command that script runs, so they hold for the tool and not
    // for script itself. With standard output in a file the terminal still gets the bar but no
    // coloured line, and with standard error in a file it is the other way round.
    const Case cases[] = {
        { "stdout to a file", tool + " > " + outFile.getFullPathName().quoted ('\''), true, false, false },
        { "stderr to a file", tool + " 2> " + errFile.getFullPathName().quoted ('\''), false, true, false },
        { "NO_COLOR=1", "NO_COLOR=1 " + tool, false, false, false },
        { "NO_COLOR empty", "NO_COLOR= " + tool, true, true, false },
        { "TERM=dumb", "TERM=dumb " + tool, false, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // What the row before left is removed: an existing plx folder would be named in the
        // preflight, and old redirect files would be read again below.
        target.getChildFile ("plx").deleteRecursively();
        outFile.deleteFile();
        errFile.deleteFile();
        const auto command = "script -qec " + c.inner.quoted ('"') + " " + shown.getFullPathName().quoted ('\'') + " >/dev/null 2>&1";
        ASSERT_EQ (std::system (command.toRawUTF8()), 0);
        const auto onTerminal = shown.loadFileAsString();
        EXPECT_EQ (onTerminal.contains ("1/1 Dual.wav"), c.barOnTerminal) << onTerminal;
        EXPECT_EQ (onTerminal.contains ("\x1b[38;2;211;102;172m"), c.colourOnTerminal) << onTerminal;
        // With both turned off not one escape may be left, so the cursor and clearing codes are
        // covered as well as the colours.
        if (! c.barOnTerminal && ! c.colourOnTerminal)
        {
            EXPECT_FALSE (hasEscape (onTerminal)) << onTerminal;
        }
        // JUCE gives an empty string for a file that does not exist, so rows that redirect nothing
        // pass these two checks.
        EXPECT_FALSE (hasEscape (outFile.loadFileAsString()));
        EXPECT_FALSE (hasEscape (errFile.loadFileAsString()));
    }
}

TEST (BatchConsole, NoColorAndDumbTerminalsTurnDecorationsOff)
{
    // The first argument is the value of NO_COLOR, the second that of TERM; a null pointer is a
    // variable that is not set, and that forbids nothing.
    EXPECT_TRUE (decorationsAllowedBy (nullptr, nullptr));
    EXPECT_TRUE (decorationsAllowedBy ("", "xterm-256color"));
    EXPECT_FALSE (decorationsAllowedBy ("1", "xterm"));
    // Only being empty or not counts, so "0" turns decorations off just as "1" does.
    EXPECT_FALSE (decorationsAllowedBy ("0", nullptr));
    EXPECT_FALSE (decorationsAllowedBy (nullptr, "dumb"));
}

TEST_F (BatchTool, QuietPrintsNothingForACleanRunAndTheSummaryOfAFailedOne)
{
    writeStereo ("Dual.wav", 1.0f, 1.0f);
    const auto clean = runTool ({ "--quiet", target.getFullPathName() }, scratch);
    EXPECT_EQ (clean.exitCode, 0);
    EXPECT_TRUE (clean.out.isEmpty()) << clean.out;
    EXPECT_TRUE (clean.err.isEmpty()) << clean.err;
    // Quiet touches the messages only: the output is still written.
    EXPECT_TRUE (target.getChildFile ("plx/Mono Files/Dual.wav").existsAsFile());

    // A refused file: its line and the blocking message, on standard error, and the same exit code.
    ASSERT_TRUE (target.getChildFile ("Broken.wav").replaceWithText ("RIFF not audio"));
    // The run without --quiet is the yardstick: the quiet one must end with the same exit code,
    // and its standard error must finish with the same text.
    const auto loud = runTool ({ target.getFullPathName() }, scratch);
    const auto blocked = runTool ({ "--quiet", target.getFullPathName() }, scratch);
    EXPECT_EQ (blocked.exitCode, loud.exitCode);
    EXPECT_EQ (blocked.exitCode, 1);
    EXPECT_TRUE (blocked.out.isEmpty()) << blocked.out;
    EXPECT_TRUE (blocked.err.startsWith ("001 Broken.wav")) << blocked.err;
    EXPECT_TRUE (blocked.err.endsWith (loud.err)) << blocked.err;
    // Two lines in all, the refused file's and the blocking message; the sound file Dual.wav must
    // not be listed.
    EXPECT_EQ (juce::StringArray::fromLines (blocked.err.trimEnd()).size(), 2) << blocked.err;
}

#ifndef _WIN32
TEST_F (BatchTool, AFolderNamedLikeAnOptionFollowsTheEndOfOptions)
{
    const auto dashed = target.getChildFile ("-dashed");
    ASSERT_TRUE (dashed.createDirectory().wasOk());
    const auto buffer = plexatest::makeBuffer (1, 4800, [] (int, int i) { return plexatest::sine (i, 48000.0, 440.0, 0.5); });
    ASSERT_TRUE (plexatest::writeAudioFile (dashed.getChildFile ("Mono.wav"), buffer, 48000.0, 24));

    // The folder has to be given by its relative name, hence the cd: a full path begins with a
    // slash and could not be mistaken for an option.
    const auto command = "cd " + target.getFullPathName().quoted ('\'') + " && " + juce::String (PLEXA_BATCH_EXECUTABLE)
                         + " --jobs=2 --sample-rate=44100 -- -dashed >/dev/null 2>&1";
    EXPECT_EQ (std::system (command.toRawUTF8()), 0);
    EXPECT_TRUE (dashed.getChildFile ("plx/Mono Files/Mono.wav").existsAsFile());
}
#endif

// Folder and file names outside ASCII reach the tool whole (on Windows as UTF-16, not through the
// ANSI code page) and come out as UTF-8 when standard output is redirected.
TEST_F (BatchTool, AccentedAndCjkFolderNamesAreFoundAndPrintedAsTheyAre)
{
    // Written as UTF-8 bytes, so the name does not depend on the encoding the compiler assumes for
    // the source text.
    const auto named = target.getChildFile (juce::CharPointer_UTF8 ("M\xc3\xbcller \xe6\x97\xa5\xe6\x9c\xac"));
    const juce::String name (juce::CharPointer_UTF8 ("Caf\xc3\xa9 \xe9\x9f\xb3.wav"));
    ASSERT_TRUE (named.createDirectory().wasOk());
    const auto buffer = plexatest::makeBuffer (1, 4800, [] (int, int i) { return plexatest::sine (i, 48000.0, 440.0, 0.5); });
    ASSERT_TRUE (plexatest::writeAudioFile (named.getChildFile (name), buffer, 48000.0, 24));

    const auto r = runTool ({ named.getFullPathName() }, scratch);
    EXPECT_EQ (r.exitCode, 0) << r.err;
    EXPECT_TRUE (r.out.contains (named.getFullPathName())) << r.out;
    EXPECT_TRUE (r.out.contains ("001 " + name + " (mono")) << r.out;
    // Finding the file under its own name shows that the output path kept the characters too, not
    // just the printed text.
    EXPECT_TRUE (named.getChildFile ("plx/Mono Files").getChildFile (name).existsAsFile());
}

// One row of the stop test: which signal is sent and which exit code must follow.
struct StopSignalCase
{
    // Also becomes the ending of the test's name, where googletest allows only letters, digits and
    // underscores.
    const char* name;
    int signalNumber;
    // By the shell's custom, 128 plus the signal's number: SIGINT is 2, which gives 130.
    int exitCode;
};

// Found by googletest through the argument's type; without it a failure would print the struct as
// raw bytes.
static void PrintTo (const StopSignalCase& c, std::ostream* os)
{
    *os << c.name;
}

// BatchTool derives from an ordinary fixture, so the parameter is added through WithParamInterface
// instead of TestWithParam.
class BatchToolStopSignal : public BatchTool, public ::testing::WithParamInterface<StopSignalCase>
{
};

// Ctrl+C, a closed terminal and a polite kill all stop the run the way STOP does.
TEST_P (BatchToolStopSignal, StopsLikeStopAndLeavesNoPartialFile)
{
    const auto& param = GetParam();
    // Twelve files of four seconds each give the run enough work to be caught halfway. The right
    // gain falls from 0.50 to 0.39 in steps of 0.01.
    for (int n = 0; n < 12; ++n)
        writeStereo ("Tone" + juce::String (n).paddedLeft ('0', 2) + ".wav", 1.0f, 0.5f - 0.01f * static_cast<float> (n),
                     48000 * 4); // no two alike: a duplicate would be skipped, not processed

    const auto outFile = scratch.getChildFile ("stdout.txt");
    // runTool hands back a finished run, but here the tool has to be reached while it is still
    // working.
    plexatest::ChildProcess tool;
    ASSERT_TRUE (tool.start ({ PLEXA_BATCH_EXECUTABLE, "--sample-rate", "44100", "--normalise", "-1",
                               target.getFullPathName() },
                             outFile, {}, true));

    // Interrupt as soon as the first file has been handled.
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;
    // Standard output goes to a file that is read again every 5 ms. The wait ends after 20 seconds
    // at the latest; the signal is then sent regardless and the checks below tell what went wrong.
    while (! outFile.loadFileAsString().contains ("Processed: 001") && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (5);
#if defined(_WIN32)
    if (param.signalNumber != SIGINT)
        GTEST_SKIP() << "Windows has no " << param.name << " signal to send; Ctrl+C is tested";
    if (! tool.interrupt())
        GTEST_SKIP() << "this platform could not send the tool an interrupt";
#else
    ASSERT_EQ (::kill (static_cast<pid_t> (tool.processId()), param.signalNumber), 0);
#endif
    // Together with the footer checked below, this code shows that the tool caught the signal and
    // ended on its own terms, within a minute.
    EXPECT_EQ (tool.waitForExit (60000), param.exitCode);

    const auto out = outFile.loadFileAsString();
    // The footer is written after a stop, and it and the summary say the run was stopped.
    EXPECT_TRUE (out.contains ("\nOrvane Plexa | Process stopped after ")) << out;
    EXPECT_TRUE (out.contains ("\nStopped after ")) << out;
    EXPECT_FALSE (out.contains ("Process complete")) << out;
    // 012 would be the last of the twelve files. If it shows up, the signal came too late and the
    // test has proved nothing.
    EXPECT_FALSE (out.contains ("Processed: 012")) << "the run went to the end before the interrupt";

    // Every file left in plx is the log or a complete output that opens and reads.
    juce::AudioFormatManager fm;
    fm.registerBasicFormats();
    int outputs = 0;
    for (const auto& f : target.getChildFile ("plx").findChildFiles (juce::File::findFiles, true, "*"))
    {
        if (f.getFileName().startsWith ("plx log "))
        {
            const auto log = f.loadFileAsString();
            // Trimmed first, because the newline at the end would otherwise leave an empty last
            // line to be checked in place of the footer.
            const auto lines = juce::StringArray::fromLines (log.trimEnd());
            EXPECT_TRUE (lines[lines.size() - 1].startsWith ("Orvane Plexa | Process stopped after ")) << log;
            EXPECT_TRUE (log.endsWith (" of 12 source files.\n") || log.endsWith (" failed.\n")) << log;
            continue;
        }
        SCOPED_TRACE (f.getFullPathName());
        EXPECT_FALSE (f.getFileName().contains ("_temp")) << "a temporary file was left behind";
        EXPECT_EQ (f.getFileExtension(), ".wav");
        juce::AudioBuffer<float> buffer;
        double rate = 0;
        int bits = 0;
        EXPECT_TRUE (plexatest::readAudioFile (f, buffer, rate, bits));
        EXPECT_EQ (static_cast<int> (rate), 44100);
        // Four seconds at the new rate are 44100 * 4 = 176400 samples, so a file cut short by the
        // stop would show here even if it opens.
        EXPECT_EQ (buffer.getNumSamples(), 44100 * 4);
        ++outputs;
    }
    // Counts whole outputs only, the log having been passed over above; fewer than the twelve
    // sources means that the stop did take effect.
    EXPECT_LT (outputs, 12);
}

#ifndef SIGHUP
 #define SIGHUP 1 // Windows has no hang-up signal; its row skips there
#endif

// The last argument names each instance after its row, so a failure reads Interrupt, Hangup or
// Terminate instead of a bare index.
INSTANTIATE_TEST_SUITE_P (Signals, BatchToolStopSignal,
                          ::testing::Values (StopSignalCase { "Interrupt", SIGINT, 130 },
                                             StopSignalCase { "Hangup", SIGHUP, 129 },
                                             StopSignalCase { "Terminate", SIGTERM, 143 }),
                          [] (const ::testing::TestParamInfo<StopSignalCase>& row) { return std::string (row.param.name); });

TEST_F (BatchTool, ReaderThatGoesAwayOnlyLosesStandardOutput)
{
    // plexa-batch DIR | head -1: the pipe closes after the first line.
    for (int n = 0; n < 4; ++n)
        writeStereo ("Tone" + juce::String (n) + ".wav", 1.0f, 0.2f + 0.1f * static_cast<float> (n), 48000);

#if defined(_WIN32)
    // The same through a Windows pipe: writes to it fail once the reader has gone.
    SECURITY_ATTRIBUTES inherit { sizeof (SECURITY_ATTRIBUTES), nullptr, TRUE };
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE (CreatePipe (&readEnd, &writeEnd, &inherit, 0));
    // The child must not inherit the read end. With a copy of it in the child the pipe would still
    // have a reader after the test closes its own, and the writes would not fail.
    ASSERT_TRUE (SetHandleInformation (readEnd, HANDLE_FLAG_INHERIT, 0));
    const auto nul = CreateFileW (L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE (nul, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup {};
    startup.cb = sizeof (startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = writeEnd;
    startup.hStdError = nul;
    auto commandLine = juce::String ("\"" PLEXA_BATCH_EXECUTABLE "\" --normalise -1 \"" + target.getFullPathName() + "\"");
    // CreateProcessW may write into the command line it is given, so it needs a buffer of its own
    // and not a constant string.
    std::wstring commandText (commandLine.toWideCharPointer());
    PROCESS_INFORMATION child {};
    ASSERT_TRUE (CreateProcessW (nullptr, commandText.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child));
    // The child has its own copy by now. While this one stayed open, ReadFile would not see the
    // end of the pipe if the child quit without writing.
    CloseHandle (writeEnd);
    CloseHandle (nul);
    CloseHandle (child.hThread);

    char first[64] = {};
    DWORD got = 0;
    EXPECT_TRUE (ReadFile (readEnd, first, sizeof (first), &got, nullptr) && got > 0);
    // Closed after the first bytes have come, which makes the test the reader that goes away.
    CloseHandle (readEnd);

    ASSERT_EQ (WaitForSingleObject (child.hProcess, 600000), WAIT_OBJECT_0);
    // Starts at a failure value, so a call that does not fill it in cannot pass for a clean exit.
    DWORD exitCode = 1;
    GetExitCodeProcess (child.hProcess, &exitCode);
    CloseHandle (child.hProcess);
    EXPECT_EQ (exitCode, 0u);
#else
    int fds[2] = {};
    ASSERT_EQ (pipe (fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // The file actions run in the child before the program starts, in the order they were added:
    // the pipe becomes its standard output, then the child's copy of the read end is closed so
    // that the test holds the only one.
    posix_spawn_file_actions_adddup2 (&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose (&actions, fds[0]);
    posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> storage { PLEXA_BATCH_EXECUTABLE, "--normalise", "-1", target.getFullPathName().toStdString() };
    std::vector<char*> raw;
    // raw points into the strings of storage, which therefore must neither change nor go away
    // before the spawn.
    for (auto& a : storage)
        raw.push_back (a.data());
    // The argument list has to end with a null pointer.
    raw.push_back (nullptr);
    pid_t pid = 0;
    ASSERT_EQ (posix_spawn (&pid, raw[0], &actions, nullptr, raw.data(), environ), 0);
    posix_spawn_file_actions_destroy (&actions);
    // Leaves the child as the only writer, so the read below returns 0 instead of hanging if the
    // tool ends without a word.
    close (fds[1]);

    char first[64] = {};
    EXPECT_GT (read (fds[0], first, sizeof (first)), 0);
    // From here on the tool's writes to the pipe meet SIGPIPE or EPIPE.
    close (fds[0]);

    int status = 0;
    waitpid (pid, &status, 0);
    // SIGPIPE kills a process by default, so a normal exit shows that the tool does not let the
    // signal end it.
    ASSERT_TRUE (WIFEXITED (status)) << "killed by signal " << WTERMSIG (status);
    EXPECT_EQ (WEXITSTATUS (status), 0);
#endif

    const auto plx = target.getChildFile ("plx");
    const auto logs = plx.findChildFiles (juce::File::findFiles, false, "plx log *.txt");
    ASSERT_EQ (logs.size(), 1);
    // The log and the four outputs prove that the run went on to its end after nobody was
    // listening any more.
    EXPECT_TRUE (logs[0].loadFileAsString().endsWith ("Orvane Plexa | Process complete.\n"));
    EXPECT_EQ (plx.findChildFiles (juce::File::findFiles, true, "*.wav").size(), 4);
}

TEST_F (BatchTool, ReportNeverReplacesAFile)
{
    writeStereo ("Dual.wav", 1.0f, 1.0f);
    const auto source = target.getChildFile ("Dual.wav");
    const auto sourceBytes = plexatest::fileBytes (source);
    const auto notes = scratch.getChildFile ("notes.txt");
    ASSERT_TRUE (notes.replaceWithText ("mine"));
    // A link to a file that does not exist. A check that follows links would take the name for
    // free, and writing to it would create nowhere.txt.
    const auto dangling = scratch.getChildFile ("dangling.txt");
#if defined(_WIN32)
    std::vector<juce::File> names { source, notes };
    // Creates the link at dangling, pointing to nowhere.txt. Where that is refused, the other two
    // names are still tested.
    if (scratch.getChildFile ("nowhere.txt").createSymbolicLink (dangling, false))
        names.push_back (dangling);
    else
        std::cout << "[ NOT CHECKED ] a dangling link as the report's name: creating symbolic links needs a privilege on Windows that this account lacks\n";
#else
    ASSERT_EQ (symlink (scratch.getChildFile ("nowhere.txt").getFullPathName().toRawUTF8(),
                        dangling.getFullPathName().toRawUTF8()),
               0);
    const std::vector<juce::File> names { source, notes, dangling };
#endif

    // Three names that are taken: a source file, an unrelated file and, where it could be made,
    // the link.
    for (const auto& taken : names)
    {
        SCOPED_TRACE (taken.getFileName());
        const auto r = runTool ({ "--report", taken.getFullPathName(), target.getFullPathName() }, scratch);
        EXPECT_EQ (r.exitCode, 2);
        EXPECT_EQ (r.err, "plexa-batch: --report: " + taken.getFullPathName()
                              + " exists; the report is only ever written to a new file\n");
        EXPECT_TRUE (r.out.isEmpty());
        EXPECT_FALSE (target.getChildFile ("plx").exists()) << "nothing is processed";
    }
    // The message alone is no proof, so the contents are compared with those from before, and the
    // link's target must still be missing.
    EXPECT_EQ (plexatest::fileBytes (source), sourceBytes);
    EXPECT_EQ (notes.loadFileAsString(), "mine");
    EXPECT_FALSE (scratch.getChildFile ("nowhere.txt").exists());
}

TEST_F (BatchTool, FinishedRunWithFailedFilesExitsFour)
{
    // The dual-mono source's name fits, its output name with _MONO (4 bytes more than 255) cannot.
    // The wide file's name of 255 bytes is copied: its temporary name must fit too.
    writeStereo (juce::String::repeatedString ("n", 247) + ".wav", 1.0f, 1.0f);
    // 251 letters and .wav make exactly 255 bytes, the longest name common file systems take, so a
    // temporary name that merely added something to it would not fit.
    const auto wideName = juce::String::repeatedString ("w", 251) + ".wav";
    writeStereo (wideName, 1.0f, -0.3f);

    const auto r = runTool ({ "--append-mono", target.getFullPathName() }, scratch);
    // Not 1 or 3: nothing stopped the run, and the other file was still processed.
    EXPECT_EQ (r.exitCode, 4) << r.err;
#if defined(_WIN32)
    // Windows versions (and wine) name an over-long name in different words; a cause is still given.
    EXPECT_TRUE (r.out.contains ("Decision: Dual mono -> Conversion FAILED: ")) << r.out;
#else
    EXPECT_TRUE (r.out.contains ("Decision: Dual mono -> Conversion FAILED: File name too long")) << r.out;
#endif
    EXPECT_TRUE (r.out.contains ("Decision: Stereo -> Copied")) << r.out;
    EXPECT_TRUE (target.getChildFile ("plx/Stereo Files/" + wideName).existsAsFile());
    // The failed file is left out of the outputs but stays in the count of sources; a single
    // output also takes the singular "file".
    EXPECT_TRUE (r.out.contains ("1 output file completed successfully from 2 source files.")) << r.out;

    const auto help = runTool ({ "--help" }, scratch);
    EXPECT_TRUE (help.out.contains ("4 the run finished, but one or more files failed")) << help.out;
}

TEST_F (BatchTool, FullDiskIsARunLevelErrorNamingTheLog)
{
    if (plexatest::onWindows)
        GTEST_SKIP() << "Windows has no tmpfs to mount as a small disk";
    if (! plexatest::runningAsRoot())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // The mount covers target with an empty file system of 1 MB, so the source file is written
    // only after it.
    const auto mounted = std::system (("mount -t tmpfs -o size=1m plexabatch " + target.getFullPathName().quoted ('\'')
                                       + " 2>/dev/null")
                                          .toRawUTF8())
                         == 0;
    if (! mounted)
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    // Its destructor takes the mount off on every way out of the test, including an ASSERT that
    // returns early.
    struct Unmount
    {
        juce::File dir;
        ~Unmount() { (void) std::system (("umount " + dir.getFullPathName().quoted ('\'') + " 2>/dev/null").toRawUTF8()); }
    } unmount { target };

    writeStereo ("Wide.wav", 1.0f, -0.3f);
    {
        // Nothing is left for the run: not even its log.
        juce::FileOutputStream filler (target.getChildFile ("filler.bin"));
        const juce::MemoryBlock block (4096, true);
        // Flushed after each block, because the stream buffers its writes and would otherwise
        // notice the full disk late. The loop ends with the first write or status that fails.
        while (filler.write (block.getData(), block.getSize()) && filler.getStatus().wasOk())
            filler.flush();
    }

    const auto r = runTool ({ target.getFullPathName() }, scratch);
    const auto plxLeft = target.getChildFile ("plx").exists();

    // A run-level error, because without its log the run cannot go ahead; code 4 would mean that
    // it had finished.
    EXPECT_EQ (r.exitCode, 3);
    const auto errLines = juce::StringArray::fromLines (r.err.trimEnd());
    // The message and the log's path with the system's reason take one line each; a third would be
    // an error reported twice or a stray summary.
    ASSERT_EQ (errLines.size(), 2) << r.err;
    EXPECT_EQ (errLines[0], "Could not write the run log.");
    EXPECT_TRUE (errLines[1].startsWith (target.getChildFile ("plx").getChildFile ("plx log ").getFullPathName())) << r.err;
    EXPECT_TRUE (errLines[1].endsWith (": No space left on device")) << r.err;
    EXPECT_FALSE (r.out.contains ("Log file: ")) << "no footer claims a log";
    EXPECT_FALSE (r.out.contains ("completed successfully"));
    EXPECT_FALSE (plxLeft) << "the unused output folder is taken back";
}
