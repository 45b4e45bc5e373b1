// The real Plexa on a private X server with a folder of 20,000 files: the preflight completes,
// STOP during a preflight is honoured within a second, and closing the window during one quits
// promptly. The folder is chosen through a stand-in `zenity`; the terminal is read back through
// SAVE LOG. Screenshots land in the build folder's test-artefacts/large-folder.

#include "common/Portable.h"
#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#if defined(_WIN32)
// The Windows build registers the same suite and test name, so the test shows up there as skipped,
// with its reason, instead of being absent from the results.
TEST (LargeFolderLaunch, PreflightStopAndCloseOverTwentyThousandFiles)
{
    GTEST_SKIP() << "drives the real window on a private X server (Xvfb, xdotool, zenity): Linux only";
}
#else
 #include <chrono>
 #include <cstdio>
 #include <cstdlib>
 #include <cstring>
 #include <functional>
 #include <string>
 #include <thread>
 #include <vector>

 #include "app/PrivateXServer.h"
 #include "app/XClientSupport.h"

 #include <signal.h>
 #include <spawn.h>
 #include <sys/wait.h>

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;
// Tied to literals further down: files go 5,000 to a folder, so 20,000 of them fill Part 1 to Part
// 4, and the test looks for "20000 Part 4/Tiny 20000.wav". Another count needs those texts changed
// as well.
constexpr int fileCount = 20'000;

juce::String run (const juce::String& command)
{
    return juce::String (plexatest::runShellCommand (command.toStdString()).output);
}

bool hasCommand (const char* name)
{
    return plexatest::runShellCommand (std::string ("command -v ") + name + " >/dev/null 2>&1").exitCode == 0;
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0, and
// a slow condition or the last sleep can carry the wait past timeoutMs. A step of 0 suits a
// condition that does its own waiting, as in chooseLibrary.
bool waitFor (const std::function<bool()>& condition, int timeoutMs, int stepMs = 50)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! condition())
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (stepMs));
    }
    return true;
}

/** Tiny distinct 16-bit stereo WAVs (16 frames), 5,000 to a subfolder, written byte by byte. */
void writeTinyFolder (const juce::File& dir)
{
    constexpr unsigned frames = 16;
    unsigned char bytes[44 + frames * 4] = {};
    // Stores the low bytes of value first, as WAV headers and samples need on a machine of either
    // byte order: 48000 is 0xBB80, so four bytes at offset 24 become 80 BB 00 00.
    const auto put = [&] (size_t at, unsigned value, int size) {
        for (int b = 0; b < size; ++b)
            bytes[at + static_cast<size_t> (b)] = static_cast<unsigned char> (value >> (8 * b));
    };
    std::memcpy (bytes, "RIFF", 4);
    // The RIFF size leaves out the first 8 bytes of the file: 16 frames of 4 bytes are 64 bytes of
    // data, so the field holds 100 and the whole file has 108 bytes.
    put (4, 36 + frames * 4, 4);
    std::memcpy (bytes + 8, "WAVEfmt ", 8);
    put (16, 16, 4);
    put (20, 1, 2);
    put (22, 2, 2);
    put (24, 48000, 4);
    put (28, 48000 * 4, 4);
    put (32, 4, 2);
    put (34, 16, 2);
    std::memcpy (bytes + 36, "data", 4);
    put (40, frames * 4, 4);

    for (int i = 0; i < fileCount; ++i)
    {
        const auto part = dir.getChildFile ("Part " + juce::String (i / 5000 + 1));
        if (i % 5000 == 0)
        {
            ASSERT_TRUE (part.createDirectory());
        }
        const auto index = static_cast<unsigned> (i);
        for (unsigned n = 0; n < frames; ++n)
        {
            // The file's index is the first sample in both channels, so no two files hold the same
            // audio: file 0 starts with 0, file 19,999 with 19,999. The index stays below 65,536,
            // so the mask does not fold two indices together.
            put (44 + n * 4, (n == 0 ? index : n * 311u) & 0xffffu, 2);
            put (46 + n * 4, (n * 977u + index) & 0xffffu, 2);
        }
        const auto path = part.getChildFile ("Tiny " + juce::String (i + 1).paddedLeft ('0', 5) + ".wav").getFullPathName();
        auto* f = std::fopen (path.toRawUTF8(), "wb");
        ASSERT_NE (f, nullptr) << path;
        EXPECT_EQ (std::fwrite (bytes, 1, sizeof (bytes), f), sizeof (bytes));
        std::fclose (f);
    }
}

/** A child process started with extra environment; killed on destruction unless it has ended. */
struct Child
{
    Child (const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment, int signalToStop = SIGKILL)
        : stopSignal (signalToStop)
    {
        std::vector<std::string> env (extraEnvironment);
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);
            // The name keeps its "=", so an extra "HOME=..." replaces the inherited HOME but
            // leaves a variable whose name merely begins with HOME. Without this filter the child
            // would get the same variable twice.
            const auto name = entry.substr (0, entry.find ('=') + 1);
            bool replaced = false;
            for (const auto& extra : extraEnvironment)
                replaced = replaced || extra.rfind (name, 0) == 0;
            if (! replaced)
                env.push_back (entry);
        }
        // These arrays point into the strings of env and argCopy, so they are filled once those
        // vectors have stopped growing; a reallocation would leave the pointers dangling. Both end
        // with the null pointer that posix_spawn needs.
        std::vector<char*> envp, args;
        for (auto& e : env)
            envp.push_back (e.data());
        envp.push_back (nullptr);
        auto argCopy = argv;
        for (auto& a : argCopy)
            args.push_back (a.data());
        args.push_back (nullptr);
        if (posix_spawn (&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0)
            pid = -1;
    }

    ~Child()
    {
        // Once hasEnded has collected the process, its number may belong to another one, so no
        // signal is sent then. Otherwise the wait after the signal makes sure that the process is
        // gone and leaves no zombie.
        if (pid > 0 && ! ended)
        {
            kill (pid, stopSignal);
            waitpid (pid, nullptr, 0);
        }
    }

    Child (const Child&) = delete;
    Child& operator= (const Child&) = delete;

    bool hasEnded()
    {
        // With WNOHANG, waitpid returns 0 while the child runs and its pid once, when it has
        // ended. That one call also fills status, so the result is kept in ended and waitpid is
        // not asked again.
        if (! ended && pid > 0 && waitpid (pid, &status, WNOHANG) == pid)
            ended = true;
        return ended;
    }

    int stopSignal;
    pid_t pid = -1;
    bool ended = false;
    int status = 0;
};

class LargeFolderLaunch : public plexatest::TempFolderTest
{
};
} // namespace

TEST_F (LargeFolderLaunch, PreflightStopAndCloseOverTwentyThousandFiles)
{
    for (const char* tool : { "Xvfb", "xdotool", "import", "timeout" })
        if (! hasCommand (tool))
            GTEST_SKIP() << tool << " is not installed";

    const auto library = file ("Library");
    ASSERT_TRUE (library.createDirectory());
    writeTinyFolder (library);
    // An ASSERT inside writeTinyFolder returns from that function alone, so the test has to stop
    // itself here instead of going on with a partly written folder.
    if (HasFatalFailure())
        return;

    const auto bin = file ("bin");
    const auto home = file ("home");
    const auto savedLog = file ("saved/log.txt");
    const auto chooserCalls = file ("chooser-calls.txt");
    ASSERT_TRUE (bin.createDirectory() && home.getChildFile (".config").createDirectory() && savedLog.getParentDirectory().createDirectory());
    const auto zenity = bin.getChildFile ("zenity");
    // Each call appends its arguments to the call log, then prints one path: the log file if
    // "--save" is among the arguments, the library otherwise. The spaces around $* let the pattern
    // match a first or last argument too. Plain "\n" line ends matter, as a "\r" after /bin/sh
    // would spoil the interpreter's name.
    ASSERT_TRUE (zenity.replaceWithText ("#!/bin/sh\necho \"$*\" >> " + chooserCalls.getFullPathName().quoted ('\'')
                                             + "\ncase \" $* \" in\n  *\" --save \"*) echo " + savedLog.getFullPathName().quoted ('\'')
                                             + " ;;\n  *) echo " + library.getFullPathName().quoted ('\'') + " ;;\nesac\n",
                                         false, false, "\n"));
    ASSERT_TRUE (zenity.setExecutePermission (true));

    const auto artefacts = juce::File (PLEXA_TEST_ARTEFACTS).getChildFile ("large-folder");
    (void) artefacts.deleteRecursively();
    ASSERT_TRUE (artefacts.createDirectory());

    // Declared before the client and the app, so it is destroyed after them: the app is stopped
    // while its display still exists.
    const PrivateXServer display (1920, 1200);
    ASSERT_TRUE (display.isRunning()) << "no private X server could be started";
    XClient x (display.name.c_str());
    ASSERT_TRUE (x.isOpen());
    x.createWindowManagerAtoms();

    const auto homePath = home.getFullPathName().toStdString();
    Child app ({ PLEXA_APP_EXECUTABLE },
               { "DISPLAY=" + display.name, "PATH=" + bin.getFullPathName().toStdString() + ":" + std::getenv ("PATH"),
                 "HOME=" + homePath, "XDG_CONFIG_HOME=" + homePath + "/.config", "PLEXA_APPDATA=" + homePath + "/.config" });
    ASSERT_GT (app.pid, 0);

    juce::String window;
    ASSERT_TRUE (waitFor ([&] {
        window = run (display.with ("xdotool search --onlyvisible --name '^Plexa$' 2>/dev/null")).trim();
        // xdotool prints one window id per line, so a line break left after trimming means several
        // matches, and the wait goes on until exactly one remains.
        return window.isNotEmpty() && ! window.containsChar ('\n');
    },
                          20000, 200))
        << "no single window titled Plexa appeared";

    int width = 0, height = 0;
    EXPECT_TRUE (waitFor ([&] {
        const auto geometry = run (display.with ("xdotool getwindowgeometry --shell " + window.toStdString()));
        width = geometry.fromFirstOccurrenceOf ("WIDTH=", false, false).getIntValue();
        height = geometry.fromFirstOccurrenceOf ("HEIGHT=", false, false).getIntValue();
        // Cross-multiplying compares the proportions in whole numbers without rounding: 940 x 700
        // passes, as both products are 789,600. The lower limit on the width keeps out 0 x 0,
        // which would pass as well when the geometry could not be read.
        return width >= 400 && width * 840 == height * 1128;
    },
                          10000));
    // Turns design positions into window positions: at a width of 940 the scale is 0.833, and the
    // drop zone's (216, 204) is clicked at (180, 170).
    const double scale = width / 1128.0;
    std::this_thread::sleep_for (std::chrono::milliseconds (2500)); // the start-up splash

    const auto click = [&] (int px, int py) {
        (void) run (display.with (("xdotool mousemove --window " + window + " " + juce::String (juce::roundToInt (px * scale)) + " "
                                   + juce::String (juce::roundToInt (py * scale)) + " click 1")
                                      .toStdString()));
    };
    const auto screenshot = [&] (const char* name) {
        (void) run (display.with ("import -window root " + artefacts.getChildFile (name).getFullPathName().quoted ('\'').toStdString() + " 2>/dev/null"));
    };
    /** Clicks the drop zone; its chooser answers with the library, whose preflight starts. */
    const auto chooseLibrary = [&] {
        // The call log grows with each chooser, so a longer text than before proves that this
        // click opened one, even on the second and third use. Before the first call the file is
        // missing and counts as length 0.
        const auto callsBefore = chooserCalls.loadFileAsString().length();
        return waitFor ([&] {
            click (216, 204);
            return waitFor ([&] { return chooserCalls.loadFileAsString().length() > callsBefore; }, 1500);
        },
                        15000, 0);
    };
    /** SAVE LOG: the terminal's text, or nothing while SAVE LOG is not there yet. */
    const auto saveLog = [&]() -> juce::String {
        (void) savedLog.deleteFile();
        click (1008, 80);
        if (! waitFor ([&] { return savedLog.existsAsFile(); }, 2000))
            return {};
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        click (564, 482); // OK of the notice
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        return savedLog.loadFileAsString();
    };

    // The preflight of all 20,000 files completes.
    ASSERT_TRUE (chooseLibrary()) << "clicking the drop zone opened no folder chooser";
    const auto started = Clock::now();
    juce::String text;
    const bool completed = waitFor ([&] {
        text = saveLog();
        // Both texts are required, so a log saved with just one of them sends the wait into
        // another round of saveLog. The time measured below therefore includes that polling.
        return text.contains ("Found " + juce::String (fileCount) + " audio files in Library:") && text.contains ("Preflight summary:");
    },
                                    120000, 200);
    const auto seconds = std::chrono::duration<double> (Clock::now() - started).count();
    screenshot ("01-after-preflight.png");
    ASSERT_TRUE (completed) << "the preflight did not complete; last saved: " << text.substring (0, 400);
    std::cout << "[ MEASURED ] preflight of " << fileCount << " files shown complete after " << seconds << " s\n";
    EXPECT_TRUE (text.contains ("20000 Part 4/Tiny 20000.wav (stereo, size 0.0MB)") || text.contains ("20000 Part 4/Tiny 20000.wav (stereo, size 0MB)"))
        << text.fromLastOccurrenceOf ("Tiny 19999", true, false).substring (0, 300);

    // STOP during a preflight: honoured within a second.
    ASSERT_TRUE (chooseLibrary());
    // Lets the preflight get under way, so that the next click meets it at work.
    std::this_thread::sleep_for (std::chrono::milliseconds (400));
    screenshot ("02-during-preflight.png");
    click (120, 624);
    std::this_thread::sleep_for (std::chrono::milliseconds (1000));
    screenshot ("03-after-stop.png");
    text = saveLog();
    EXPECT_TRUE (text.contains ("Preflight stopped. Please select another target folder, or press START")) << text.substring (0, 400);

    // Closing the window during a preflight quits promptly.
    ASSERT_TRUE (chooseLibrary());
    std::this_thread::sleep_for (std::chrono::milliseconds (400));
    ASSERT_TRUE (x.requestClose (window.toStdString()));
    const auto closing = Clock::now();
    EXPECT_TRUE (waitFor ([&] { return app.hasEnded(); }, 5000, 20)) << "the window did not close within 5 s";
    std::cout << "[ MEASURED ] closed " << std::chrono::duration<double> (Clock::now() - closing).count() << " s after the request\n";
    if (app.ended)
    {
        // hasEnded filled in status, which means something only after the process has ended. A
        // death by signal fails here, as does an exit code other than 0.
        EXPECT_TRUE (WIFEXITED (app.status) && WEXITSTATUS (app.status) == 0) << app.status;
    }
}
#endif
