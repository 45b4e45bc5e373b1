// The real Plexa on a private X server, used as a new user would: the folder is chosen in the
// window's folder chooser (answered by a stand-in `zenity` early on PATH), the preflight and the
// run are watched through SAVE LOG, and the result is compared with what plexa-batch makes of a
// copy of the same folder. Screenshots of the window land in the build folder's test-artefacts.

#include "app/MainComponent.h"
#include "common/Portable.h"
#include "common/TestSupport.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
// A private X server, xdotool and a stand-in zenity exist only on Linux.
TEST (EndToEndTest, ChooseStartAndFinishInTheRealWindow)
{
    GTEST_SKIP() << "drives the real window on a private X server (Xvfb, xdotool, zenity): Linux only";
}
#else
 #include <chrono>
 #include <cstdio>
 #include <cstdlib>
 #include <map>
 #include <memory>
 #include <string>
 #include <thread>

 #include <signal.h>
 #include <sys/wait.h>

 #include "app/PrivateXServer.h"

namespace
{
juce::String runCommand (const juce::String& command, int* exitCode = nullptr)
{
    const auto result = plexatest::runShellCommand (command.toStdString());
    if (exitCode != nullptr)
        *exitCode = result.exitCode;
    return juce::String (result.output);
}

bool hasCommand (const char* name)
{
    int code = -1;
    (void) runCommand (juce::String ("command -v ") + name + " >/dev/null 2>&1", &code);
    return code == 0;
}

bool waitFor (const std::function<bool()>& condition, int timeoutMs, int stepMs = 100)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (stepMs));
    }
    return true;
}

/** Lines of a text with "\r\n" or "\n" ends, without the empty ones. */
juce::StringArray nonEmptyLines (const juce::String& text)
{
    juce::StringArray lines;
    lines.addLines (text);
    lines.removeEmptyStrings (false);
    return lines;
}

/** Relative path to bytes of every file below dir, leaving out the run logs. */
std::map<juce::String, juce::MemoryBlock> outputFiles (const juce::File& dir)
{
    std::map<juce::String, juce::MemoryBlock> out;
    for (const auto& f : dir.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
        if (! f.getFileName().startsWith ("plx log "))
            out[f.getRelativePathFrom (dir)] = plexatest::fileBytes (f);
    return out;
}

/** A command started in the background through the shell, in a session of its own; killed on
    destruction. */
class Background
{
public:
    explicit Background (const juce::String& command, int signalToStop = SIGKILL) : stopSignal (signalToStop)
    {
        pid = static_cast<pid_t> (runCommand ("setsid " + command + " </dev/null & echo $!").trim().getIntValue());
    }

    ~Background()
    {
        if (pid > 0)
            kill (pid, stopSignal);
    }

    Background (const Background&) = delete;
    Background& operator= (const Background&) = delete;

    pid_t pid = -1;
    int stopSignal;
};

class EndToEndTest : public plexatest::TempFolderTest
{
protected:
    void TearDown() override
    {
        app.reset();
        display.reset();
        plexatest::TempFolderTest::TearDown();
    }

    /** A folder with one file of each kind the run tells apart. */
    void writeSession (const juce::File& dir)
    {
        constexpr double rate = 48000.0;
        constexpr int frames = 48000 * 12;
        using plexatest::makeBuffer;
        using plexatest::sine;
        ASSERT_TRUE (dir.getChildFile ("Drums").createDirectory());

        ASSERT_TRUE (plexatest::writeAudioFile (dir.getChildFile ("Kick.wav"),
                                                makeBuffer (2, frames, [] (int, int n) { return sine (n, rate, 60.0, 0.7); }), rate, 24));
        ASSERT_TRUE (plexatest::writeAudioFile (dir.getChildFile ("Pad.wav"),
                                                makeBuffer (2, frames, [] (int c, int n) { return sine (n, rate, c == 0 ? 220.0 : 331.0, 0.4); }), rate, 16));
        ASSERT_TRUE (plexatest::writeAudioFile (dir.getChildFile ("Vox.aif"),
                                                makeBuffer (1, frames, [] (int, int n) { return sine (n, rate, 440.0, 0.5); }), rate, 16));
        ASSERT_TRUE (plexatest::writeAudioFile (dir.getChildFile ("Drums").getChildFile ("Snare.flac"),
                                                makeBuffer (2, frames, [] (int c, int n) { return c == 0 ? sine (n, rate, 180.0, 0.6) : 0.0f; }), rate, 16));
        ASSERT_TRUE (plexatest::writeAudioFile (dir.getChildFile ("Drums").getChildFile ("Tom.wav"),
                                                makeBuffer (2, frames, [] (int c, int n) { return sine (n, rate, 120.0, c == 0 ? 0.6 : 0.3); }), rate, 16));
    }

    juce::String window;
    std::unique_ptr<PrivateXServer> display;
    std::unique_ptr<Background> app;
    double scale = 1.0;

    void click (int x, int y)
    {
        const auto cmd = "xdotool mousemove --window " + window + " " + juce::String (juce::roundToInt (x * scale)) + " "
                         + juce::String (juce::roundToInt (y * scale)) + " click 1";
        (void) runCommand (display->with (cmd.toStdString()));
    }

    void screenshot (const juce::File& png)
    {
        (void) png.getParentDirectory().createDirectory();
        (void) runCommand (display->with ("import -window root " + png.getFullPathName().quoted ('\'').toStdString() + " 2>/dev/null"));
    }
};
} // namespace

TEST_F (EndToEndTest, ChooseStartAndFinishInTheRealWindow)
{
    for (const char* tool : { "Xvfb", "xdotool", "import" })
        if (! hasCommand (tool))
            GTEST_SKIP() << tool << " is not installed";

    const auto session = file ("Session");
    const auto copy = file ("Copy of Session");
    writeSession (session);
    ASSERT_TRUE (session.copyDirectoryTo (copy));
    // A long silent file, first in order, keeps the run busy long enough to be seen at work; it
    // takes no disk space, so each folder gets its own.
    for (const auto& dir : { session, copy })
        ASSERT_TRUE (plexatest::writeSparseWav (dir.getChildFile ("Ambience.wav"), 2, 150'000'000));

    // The stand-in chooser: the folder for a folder chooser, the log path for a save chooser.
    const auto bin = file ("bin");
    const auto home = file ("home");
    const auto savedLog = file ("saved/log.txt");
    ASSERT_TRUE (bin.createDirectory() && home.getChildFile (".config").createDirectory() && savedLog.getParentDirectory().createDirectory());
    const auto zenity = bin.getChildFile ("zenity");
    const auto chooserCalls = file ("chooser-calls.txt");
    ASSERT_TRUE (zenity.replaceWithText ("#!/bin/sh\necho \"$*\" >> " + chooserCalls.getFullPathName().quoted ('\'')
                                             + "\ncase \" $* \" in\n  *\" --save \"*) echo " + savedLog.getFullPathName().quoted ('\'')
                                             + " ;;\n  *) echo " + session.getFullPathName().quoted ('\'') + " ;;\nesac\n",
                                         false, false, "\n"));
    ASSERT_TRUE (zenity.setExecutePermission (true));

    const auto artefacts = juce::File (PLEXA_TEST_ARTEFACTS).getChildFile ("end-to-end");
    (void) artefacts.deleteRecursively();

    ASSERT_TRUE (artefacts.createDirectory());
    display = std::make_unique<PrivateXServer> (1920, 1200);
    ASSERT_TRUE (display->isRunning()) << "no private X server could be started";

    const auto q = [] (const juce::String& text) { return text.quoted ('\''); };
    app = std::make_unique<Background> ("env DISPLAY=" + juce::String (display->name) + " " + q ("PATH=" + bin.getFullPathName() + ":" + juce::String (std::getenv ("PATH")))
                                        + " " + q ("HOME=" + home.getFullPathName()) + " " + q ("XDG_CONFIG_HOME=" + home.getFullPathName() + "/.config")
                                        + " " + q ("PLEXA_APPDATA=" + home.getFullPathName() + "/.config")
                                        + " " + q (PLEXA_APP_EXECUTABLE) + " >" + q (artefacts.getChildFile ("app-output.txt").getFullPathName()) + " 2>&1");
    ASSERT_GT (app->pid, 0);

    ASSERT_TRUE (waitFor ([this] {
        window = runCommand (display->with ("xdotool search --onlyvisible --name '^Plexa$' 2>/dev/null")).trim();
        return window.isNotEmpty() && ! window.containsChar ('\n');
    },
                          20000, 200))
        << "no single window titled Plexa appeared";

    // Positions below are in the window's design size; the window may open at a smaller interface
    // size. It is mapped before its first size is applied, so wait for the proportions of a whole
    // interface size.
    int width = 0, height = 0;
    EXPECT_TRUE (waitFor ([&] {
        const auto geometry = runCommand (display->with ("xdotool getwindowgeometry --shell " + window.toStdString()));
        width = geometry.fromFirstOccurrenceOf ("WIDTH=", false, false).getIntValue();
        height = geometry.fromFirstOccurrenceOf ("HEIGHT=", false, false).getIntValue();
        return width >= 400 && width * 840 == height * 1128;
    },
                          10000, 50))
        << width << " x " << height;
    scale = width / 1128.0;
    std::this_thread::sleep_for (std::chrono::milliseconds (2500)); // the start-up splash

    /** Clicks SAVE LOG, dismisses the "Log saved" notice and returns the saved text, or nothing
        while SAVE LOG is not there yet. */
    const auto saveLog = [&]() -> juce::String {
        (void) savedLog.deleteFile();
        click (1008, 80);
        if (! waitFor ([&] { return savedLog.existsAsFile(); }, 1500, 50))
            return {};
        std::this_thread::sleep_for (std::chrono::milliseconds (400));
        click (564, 482); // OK of the notice
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        return savedLog.loadFileAsString();
    };

    // Click the drop zone: the chooser answers with the folder and the preflight runs. Clicks are
    // ignored until the start-up splash has gone, so the first may need repeating.
    ASSERT_TRUE (waitFor ([&] {
        click (216, 204);
        return waitFor ([&] { return chooserCalls.existsAsFile(); }, 1500, 50);
    },
                          15000, 0))
        << "clicking the drop zone opened no folder chooser" << (screenshot (artefacts.getChildFile ("failed-chooser.png")), "");
    EXPECT_TRUE (chooserCalls.loadFileAsString().contains ("--directory"));
    juce::String preflightText;
    const bool preflightShown = waitFor ([&] {
        preflightText = saveLog();
        return preflightText.contains ("Found 6 audio files in Session:");
    },
                                         30000, 200);
    if (! preflightShown)
        screenshot (artefacts.getChildFile ("failed-preflight.png"));
    ASSERT_TRUE (preflightShown) << "the preflight text never reached the terminal; last saved: " << preflightText;
    EXPECT_TRUE (preflightText.contains ("\r\n"));
    EXPECT_FALSE (preflightText.contains ("\r\r"));
    screenshot (artefacts.getChildFile ("01-after-preflight.png"));

    // START: the run writes into Session/plx; its end shows the summary notice.
    click (120, 624);
    std::this_thread::sleep_for (std::chrono::milliseconds (250));
    screenshot (artefacts.getChildFile ("02-during-run.png"));

    const auto plx = session.getChildFile ("plx");
    juce::File runLog;
    ASSERT_TRUE (waitFor ([&] {
        const auto logs = plx.findChildFiles (juce::File::findFiles, false, "plx log *.txt");
        if (logs.size() != 1)
            return false;
        runLog = logs[0];
        return runLog.loadFileAsString().contains ("Orvane Plexa | Process complete.");
    },
                          60000, 200))
        << "the run did not finish";
    std::this_thread::sleep_for (std::chrono::milliseconds (800));
    screenshot (artefacts.getChildFile ("03-summary.png"));
    click (564, 482); // OK of the summary
    std::this_thread::sleep_for (std::chrono::milliseconds (400));
    screenshot (artefacts.getChildFile ("04-after-summary.png"));

    // The terminal ends with the run log, line for line (as the terminal wraps them).
    const auto terminalText = saveLog();
    ASSERT_TRUE (terminalText.isNotEmpty());
    auto shown = nonEmptyLines (terminalText);
    juce::StringArray logLines;
    for (const auto& line : nonEmptyLines (runLog.loadFileAsString()))
        logLines.addArray (MainComponent::wrapTerminalLine (line));
    ASSERT_GE (shown.size(), logLines.size());
    shown.removeRange (0, shown.size() - logLines.size());
    EXPECT_EQ (shown.joinIntoString ("\n"), logLines.joinIntoString ("\n"));
    EXPECT_TRUE (nonEmptyLines (terminalText)[0] == "Target folder path:");

    app.reset();

    // plexa-batch makes the same files of a copy of the folder.
    int batchExit = -1;
    (void) runCommand (juce::String ("HOME=") + home.getFullPathName().quoted ('\'') + " " + PLEXA_BATCH_EXECUTABLE + " "
                           + copy.getFullPathName().quoted ('\'') + " >/dev/null 2>&1",
                       &batchExit);
    EXPECT_EQ (batchExit, 0);
    const auto windowOutputs = outputFiles (plx);
    const auto batchOutputs = outputFiles (copy.getChildFile ("plx"));
    EXPECT_GE (windowOutputs.size(), 5u);
    ASSERT_EQ (windowOutputs.size(), batchOutputs.size());
    for (const auto& [path, bytes] : windowOutputs)
    {
        SCOPED_TRACE (path.toStdString());
        const auto it = batchOutputs.find (path);
        ASSERT_TRUE (it != batchOutputs.end());
        EXPECT_TRUE (bytes == it->second);
    }
}
#endif
