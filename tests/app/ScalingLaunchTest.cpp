// Starts the real application on private X servers of chosen sizes and changes the interface size
// through its corner menu, as a user would, with xdotool.

#include <gtest/gtest.h>

#include <juce_graphics/juce_graphics.h>

#if defined(_WIN32)
// Private X servers, xdotool and POSIX child processes exist only on Linux.
TEST (ScalingLaunch, EachSizeFromTheMenuIsTakenStoredAndRestored)
{
    GTEST_SKIP() << "starts the application on private X servers (Xvfb, xdotool): Linux only";
}

TEST (ScalingLaunch, SmallDisplayOffersOnlyWhatFitsAndShrinksTheStoredSize)
{
    GTEST_SKIP() << "starts the application on private X servers (Xvfb, xdotool): Linux only";
}
#else
 #include "app/PrivateXServer.h"
 #include "common/Portable.h"

 #include <chrono>
 #include <cstdio>
 #include <string>
 #include <thread>
 #include <vector>

 #include <signal.h>
 #include <spawn.h>
 #include <sys/wait.h>
 #include <unistd.h>

namespace
{
using namespace std::chrono_literals;

constexpr int baseWidth = 1128, baseHeight = 840;

std::string run (const std::string& command)
{
    return plexatest::runShellCommand (command).output;
}

bool haveTool (const char* name)
{
    return run (std::string ("command -v ") + name + " 2>/dev/null").find (name) != std::string::npos;
}

/** A child process, killed and reaped on destruction. */
class Child
{
public:
    Child() = default;
    Child (const Child&) = delete;
    Child& operator= (const Child&) = delete;
    ~Child() { stop(); }

    bool start (const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back (const_cast<char*> (a.c_str()));
        for (auto& e : env)
            envp.push_back (const_cast<char*> (e.c_str()));
        argv.push_back (nullptr);
        envp.push_back (nullptr);
        return posix_spawnp (&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0;
    }

    void stop()
    {
        if (pid <= 0)
            return;
        kill (pid, SIGTERM);
        for (int i = 0; i < 100; ++i)
        {
            if (waitpid (pid, nullptr, WNOHANG) == pid)
            {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for (20ms);
        }
        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
        pid = -1;
    }

    pid_t pid = -1;
};

extern "C" char** environ;

std::vector<std::string> environmentWith (const std::vector<std::string>& overrides)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry (*e);
        const auto name = entry.substr (0, entry.find ('=') + 1);
        bool replaced = false;
        for (const auto& o : overrides)
            replaced = replaced || o.rfind (name, 0) == 0;
        if (! replaced)
            env.push_back (entry);
    }
    env.insert (env.end(), overrides.begin(), overrides.end());
    return env;
}

/** A fresh home folder, so each test has its own settings files. */
struct Home
{
    Home() : folder (juce::File::createTempFile ("home")) { (void) folder.getChildFile (".config/Orvane").createDirectory(); }
    ~Home() { (void) folder.deleteRecursively(); }

    [[nodiscard]] juce::File scaleFile() const { return folder.getChildFile (".config/Orvane/Rescale-Plexa.settings"); }

    [[nodiscard]] int storedPercent() const
    {
        auto xml = juce::parseXML (scaleFile());
        if (xml == nullptr)
            return -1;
        for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
            if (value->getStringAttribute ("name") == "percent")
                return value->getIntAttribute ("val");
        return -1;
    }

    void store (int percent) const
    {
        ASSERT_TRUE (scaleFile().replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n"
                                                  "  <VALUE name=\"percent\" val=\""
                                                      + juce::String (percent) + "\"/>\n"
                                                                                 "</PROPERTIES>\n",
                                                  false, false, "\n"));
    }

    juce::File folder;
};

/** One copy of Plexa on a private display, driven from outside. */
class Plexa
{
public:
    Plexa (const PrivateXServer& displayToUse, const Home& homeToUse) : display (displayToUse.name), home (homeToUse) {}

    bool start()
    {
        const auto h = home.folder.getFullPathName().toStdString();
        if (! app.start ({ PLEXA_APP_EXECUTABLE },
                         environmentWith ({ "DISPLAY=" + display, "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config",
                                            "XDG_DATA_HOME=" + h + "/.local/share", "PLEXA_APPDATA=" + h + "/.config" })))
            return false;

        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (window.empty() && std::chrono::steady_clock::now() < deadline)
        {
            const auto found = xdotool ("search --onlyvisible --pid " + std::to_string (app.pid) + " --name '^Plexa$'");
            window = juce::String (found).trim().upToFirstOccurrenceOf ("\n", false, false).toStdString();
            std::this_thread::sleep_for (100ms);
        }
        if (window.empty())
            return false;

        // The corner button appears once the start-up splash has gone (about two seconds).
        std::this_thread::sleep_for (3s);
        return true;
    }

    void quit()
    {
        app.stop();
        window.clear();
    }

    std::string xdotool (const std::string& args) const
    {
        return run ("DISPLAY=" + display + " timeout 10 xdotool " + args + " 2>/dev/null");
    }

    /** The window's position and size on the screen. */
    [[nodiscard]] juce::Rectangle<int> bounds() const
    {
        const auto text = juce::String (xdotool ("getwindowgeometry --shell " + window));
        const auto value = [&text] (const char* key) {
            return text.fromFirstOccurrenceOf (juce::String (key) + "=", false, false).upToFirstOccurrenceOf ("\n", false, false).getIntValue();
        };
        return { value ("X"), value ("Y"), value ("WIDTH"), value ("HEIGHT") };
    }

    [[nodiscard]] std::pair<int, int> size() const
    {
        const auto text = juce::String (xdotool ("getwindowgeometry --shell " + window));
        const auto value = [&text] (const char* key) {
            return text.fromFirstOccurrenceOf (juce::String (key) + "=", false, false).upToFirstOccurrenceOf ("\n", false, false).getIntValue();
        };
        return { value ("WIDTH"), value ("HEIGHT") };
    }

    /** The size once it equals expected, or the last one seen after the timeout. */
    [[nodiscard]] std::pair<int, int> sizeOnceItIs (std::pair<int, int> expected, std::chrono::milliseconds timeout = 3s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            const auto s = size();
            if (s == expected || std::chrono::steady_clock::now() > deadline)
                return s;
            std::this_thread::sleep_for (50ms);
        }
    }

    /** A click at a point of the interface's design coordinates, scaled to the window's size. */
    void clickDesign (double x, double y) const
    {
        const double scale = size().first / static_cast<double> (baseWidth);
        xdotool ("mousemove --window " + window + " " + std::to_string (static_cast<int> (x * scale)) + " "
                 + std::to_string (static_cast<int> (y * scale)) + " click 1");
    }

    /** Opens the "Interface size" menu and clicks its row `index`, for a menu of `rows` rows; tries
        again (after clicking elsewhere, which closes a menu left open) until the window shows
        the expected size, each time giving the menu longer to open, as a loaded machine may
        take more than the fade's time to show it. */
    bool chooseRow (int index, int rows, std::pair<int, int> expected) const
    {
        const double boxTop = baseHeight - (rows * 32 + 8) - 8;
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            clickDesign (1128 - 36 + 14, 840 - 34 + 14);         // the resize button
            std::this_thread::sleep_for (500ms * (attempt + 1)); // the menu fades in over 250 ms
            clickDesign (1128 - 36 - 84 + 40, boxTop + 4 + 32 * index + 16);
            if (sizeOnceItIs (expected) == expected)
                return true;
            clickDesign (700, 400); // closes a menu that is still open
            std::this_thread::sleep_for (500ms);
        }
        return false;
    }

    void screenshot (const juce::String& fileName) const
    {
        const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile ("test-artefacts");
        (void) folder.createDirectory();
        run ("DISPLAY=" + display + " import -window " + window + " '"
             + folder.getChildFile (fileName).getFullPathName().toStdString() + "' 2>/dev/null");
    }

    std::string display;
    const Home& home;
    Child app;
    std::string window;
};

std::pair<int, int> scaled (int percent)
{
    return { percent * baseWidth / 100, percent * baseHeight / 100 };
}

/** Whether the interface-size file holds the value, waiting a little for the write. */
int storedPercentOnceItIs (const Home& home, int expected)
{
    for (int i = 0; i < 40; ++i)
    {
        if (home.storedPercent() == expected)
            return expected;
        std::this_thread::sleep_for (50ms);
    }
    return home.storedPercent();
}

 #define SKIP_WITHOUT_TOOLS()                        \
  if (! haveTool ("Xvfb") || ! haveTool ("xdotool")) \
   GTEST_SKIP() << "needs Xvfb and xdotool (apt-get install xvfb xdotool)";
} // namespace

TEST (ScalingLaunch, EachSizeFromTheMenuIsTakenStoredAndRestored)
{
    SKIP_WITHOUT_TOOLS();
    PrivateXServer display (2400, 1800); // room for 200 %
    ASSERT_TRUE (display.isRunning());
    Home home;

    Plexa plexa (display, home);
    ASSERT_TRUE (plexa.start());
    EXPECT_EQ (plexa.sizeOnceItIs (scaled (100)), scaled (100));
    EXPECT_FALSE (home.scaleFile().exists());

    // A big display offers all four rows.
    const std::pair<int, int> choices[] = { { 75, 0 }, { 150, 2 }, { 200, 3 }, { 100, 1 }, { 150, 2 } };
    for (const auto& [percent, row] : choices)
    {
        SCOPED_TRACE (percent);
        ASSERT_TRUE (plexa.chooseRow (row, 4, scaled (percent))) << "window is " << plexa.size().first << " x " << plexa.size().second;
        EXPECT_EQ (storedPercentOnceItIs (home, percent), percent);

        if (percent == 150)
            plexa.screenshot ("window-150-percent.png");
    }

    // The choice is beside the processing settings and comes back at the next start.
    EXPECT_EQ (home.scaleFile().getParentDirectory(), home.folder.getChildFile (".config/Orvane"));
    plexa.quit();
    Plexa again (display, home);
    ASSERT_TRUE (again.start());
    EXPECT_EQ (again.sizeOnceItIs (scaled (150)), scaled (150));

    // Back to 100 % for a look at the advanced panel (opened from the logo).
    ASSERT_TRUE (again.chooseRow (1, 4, scaled (100)));
    again.clickDesign (200, 70);
    std::this_thread::sleep_for (800ms);
    again.screenshot ("window-100-percent-advanced.png");
}

TEST (ScalingLaunch, TheWindowStaysOnTheDisplayTitleBarFirst)
{
    SKIP_WITHOUT_TOOLS();
    {
        // Centred at 100 %, the window would keep its top-left corner at 150 % and reach 140 px
        // below the screen, hiding the resize button that undoes it.
        PrivateXServer display (1800, 1400);
        ASSERT_TRUE (display.isRunning());
        Home home;
        Plexa plexa (display, home);
        ASSERT_TRUE (plexa.start());
        EXPECT_EQ (plexa.sizeOnceItIs (scaled (100)), scaled (100));
        ASSERT_TRUE (plexa.chooseRow (2, 3, scaled (150)));
        std::this_thread::sleep_for (300ms);
        const auto b = plexa.bounds();
        EXPECT_TRUE (juce::Rectangle<int> (0, 0, 1800, 1400).contains (b)) << b.toString();
    }
    {
        // Nothing fits a 600 px high screen and 75 % is used: the window is taller than the
        // screen, and its top (where the title bar is) stays on it.
        PrivateXServer display (1280, 600);
        ASSERT_TRUE (display.isRunning());
        Home home;
        Plexa plexa (display, home);
        ASSERT_TRUE (plexa.start());
        EXPECT_EQ (plexa.sizeOnceItIs (scaled (75)), scaled (75));
        std::this_thread::sleep_for (300ms);
        const auto b = plexa.bounds();
        EXPECT_EQ (b.getY(), 0) << b.toString();
        EXPECT_TRUE (b.getX() >= 0 && b.getRight() <= 1280) << b.toString();
    }
}

TEST (ScalingLaunch, SmallDisplayOffersOnlyWhatFitsAndShrinksTheStoredSize)
{
    SKIP_WITHOUT_TOOLS();
    // 75 % and 100 % fit here (with room for the window's frame), 150 % does not.
    PrivateXServer display (1280, 1024);
    ASSERT_TRUE (display.isRunning());
    Home home;
    home.store (150);

    Plexa plexa (display, home);
    ASSERT_TRUE (plexa.start());
    EXPECT_EQ (plexa.sizeOnceItIs (scaled (100)), scaled (100));
    std::this_thread::sleep_for (600ms);
    EXPECT_EQ (home.storedPercent(), 150) << "the stored value stays until the user chooses one";

    // The menu has just two rows: where a four-row menu would show 150 % and 200 % (which do not
    // fit, so nothing would happen), these clicks land on 75 % and 100 %.
    ASSERT_TRUE (plexa.chooseRow (0, 2, scaled (75)));
    EXPECT_EQ (storedPercentOnceItIs (home, 75), 75);
    ASSERT_TRUE (plexa.chooseRow (1, 2, scaled (100)));
    EXPECT_EQ (storedPercentOnceItIs (home, 100), 100);

    plexa.clickDesign (1128 - 36 + 14, 840 - 34 + 14);
    std::this_thread::sleep_for (600ms);
    plexa.screenshot ("window-small-display-menu.png");
}
#endif
