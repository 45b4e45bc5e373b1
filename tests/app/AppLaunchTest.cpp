// Starts the real application under the current X display and drives its window from outside.

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include "PlexaVersion.h"
#include "app/AppWindowSupport.h"
#include "ui/WindowTestSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Portable.h"

#if defined(_WIN32)
 #include <windows.h>
#else
 #include <signal.h>
 #include <spawn.h>
 #include <sys/wait.h>
 #include <unistd.h>
#endif

using plexatest::hasDisplay;

TEST (PlexaApplicationShell, IdentityAndCommandTable)
{
    PlexaApplication app;
    EXPECT_EQ (app.getApplicationName(), "Plexa");
    EXPECT_EQ (app.getApplicationVersion(), plexaVersion);
    EXPECT_TRUE (app.moreThanOneInstanceAllowed());
    EXPECT_FALSE (app.backButtonPressed());
    EXPECT_EQ (app.getNextCommandTarget(), nullptr);
    EXPECT_TRUE (app.getMenuBarNames().isEmpty());
    EXPECT_EQ (app.getMenuForIndex (0, {}).getNumItems(), 0);

    juce::Array<juce::CommandID> commands;
    app.getAllCommands (commands);
    ASSERT_EQ (commands, (juce::Array<juce::CommandID> { 0x2001, 0x2000 }));

    struct Row
    {
        juce::CommandID id;
        const char* name;
        const char* description;
        const char* category;
        juce::KeyPress key;
    };
    const Row rows[] = {
        { 0x2001, "Open...", "Select input folder", "File", juce::KeyPress ('o', juce::ModifierKeys::commandModifier, 0) },
        { 0x2000, "Settings...", "Open or close Settings", "Application", juce::KeyPress (',', juce::ModifierKeys::commandModifier, 0) },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        juce::ApplicationCommandInfo info (row.id);
        app.getCommandInfo (row.id, info);
        EXPECT_EQ (info.shortName, row.name);
        EXPECT_EQ (info.description, row.description);
        EXPECT_EQ (info.categoryName, row.category);
        EXPECT_EQ (info.flags, 0);
        ASSERT_EQ (info.defaultKeypresses.size(), 1);
        EXPECT_EQ (info.defaultKeypresses[0], row.key);
    }
}

#if defined(_WIN32)
namespace
{
/** The visible top-level windows titled "Plexa" that belong to the process. */
std::vector<HWND> plexaWindowsOf (DWORD processId)
{
    struct Search
    {
        DWORD pid;
        std::vector<HWND> found;
    } search { processId, {} };
    for (int attempt = 0; attempt < 600 && search.found.empty(); ++attempt)
    {
        juce::Thread::sleep (50);
        EnumWindows ([] (HWND w, LPARAM p) -> BOOL {
            auto& s = *reinterpret_cast<Search*> (p);
            DWORD pid = 0;
            GetWindowThreadProcessId (w, &pid);
            wchar_t title[64] = {};
            GetWindowTextW (w, title, 64);
            if (pid == s.pid && IsWindowVisible (w) && juce::String (title) == "Plexa")
                s.found.push_back (w);
            return TRUE;
        },
                     reinterpret_cast<LPARAM> (&search));
    }
    return search.found;
}

std::pair<int, int> clientSize (HWND w)
{
    RECT r {};
    GetClientRect (w, &r);
    return { static_cast<int> (r.right - r.left), static_cast<int> (r.bottom - r.top) };
}
} // namespace

TEST (AppLaunch, TwoIndependentWindowsThatQuitWhenClosed)
{
    // wine (which CI runs the Windows build under) is slow to start a GUI program and takes
    // about 13 s to let one end after its window closed; real Windows takes well under a second.
    const bool underWine = GetProcAddress (GetModuleHandleW (L"ntdll.dll"), "wine_get_version") != nullptr;
    const int exitTimeoutMs = underWine ? 60000 : 10000;
    const auto scratch = plexatest::makeUniqueTempFolder ("plexa-launch-");
    ASSERT_TRUE (scratch.isDirectory());
    plexatest::ChildProcess first, second;
    ASSERT_TRUE (first.start ({ PLEXA_APP_EXECUTABLE }, scratch.getChildFile ("first.txt"), {}));
    const auto firstWindows = plexaWindowsOf (static_cast<DWORD> (first.processId()));
    ASSERT_EQ (firstWindows.size(), 1u) << "the first copy shows no single window titled Plexa";
    const auto size = clientSize (firstWindows[0]);
    EXPECT_EQ (size.first * 840, size.second * 1128) << size.first << " x " << size.second << " is no interface size";

    // Any number of copies may run side by side, each with its own window.
    ASSERT_TRUE (second.start ({ PLEXA_APP_EXECUTABLE }, scratch.getChildFile ("second.txt"), {}));
    const auto secondWindows = plexaWindowsOf (static_cast<DWORD> (second.processId()));
    ASSERT_EQ (secondWindows.size(), 1u) << "the second copy shows no window of its own";
    EXPECT_NE (secondWindows[0], firstWindows[0]);
    EXPECT_TRUE (first.isRunning());

    // Closing a window (the message the title bar's close button sends) quits that copy only.
    ASSERT_TRUE (PostMessageW (secondWindows[0], WM_CLOSE, 0, 0));
    EXPECT_EQ (second.waitForExit (exitTimeoutMs), 0) << "closing the window did not quit";
    EXPECT_TRUE (first.isRunning());
    ASSERT_TRUE (PostMessageW (firstWindows[0], WM_CLOSE, 0, 0));
    EXPECT_EQ (first.waitForExit (exitTimeoutMs), 0) << "closing the window did not quit";
    scratch.deleteRecursively();
}
#else
// X's headers define macros (None, Status, ...) that the tests above use as names: they come last.
 #include "app/XClientSupport.h"

extern char** environ;

namespace
{
using plexatest::CommandResult;

CommandResult runCommand (const std::string& command)
{
    return plexatest::runShellCommand (command);
}

std::vector<std::string> lines (const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in (text);
    for (std::string line; std::getline (in, line);)
        if (! line.empty())
            out.push_back (line);
    return out;
}

/** One running copy of the application; killed on destruction if it has not ended by then. */
class LaunchedApp
{
public:
    LaunchedApp() = default;
    LaunchedApp (const LaunchedApp&) = delete;
    LaunchedApp& operator= (const LaunchedApp&) = delete;

    ~LaunchedApp()
    {
        if (pid > 0 && ! reaped)
        {
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }
    }

    bool start()
    {
        std::string path = PLEXA_APP_EXECUTABLE;
        char* argv[] = { path.data(), nullptr };
        return posix_spawn (&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0;
    }

    /** True when the process ended within the time; exitStatus then holds its wait status. */
    bool waitForExit (std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;

        while (std::chrono::steady_clock::now() < deadline)
        {
            if (waitpid (pid, &exitStatus, WNOHANG) == pid)
            {
                reaped = true;
                return true;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        return false;
    }

    [[nodiscard]] bool isRunning()
    {
        if (reaped)
            return false;
        if (waitpid (pid, &exitStatus, WNOHANG) == pid)
            reaped = true;
        return ! reaped;
    }

    pid_t pid = -1;
    int exitStatus = 0;

private:
    bool reaped = false;
};

/** The visible windows titled exactly "Plexa" that belong to the process, waiting up to 20 s. */
std::vector<std::string> plexaWindowsOf (pid_t pid)
{
    // xdotool gives up at once when a window of another process vanishes while it walks the tree
    // (other window tests may run beside this one), so the search is repeated until it succeeds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    for (;;)
    {
        const auto result = runCommand ("timeout 5 xdotool search --all --sync --onlyvisible --pid " + std::to_string (pid)
                                        + " --name '^Plexa$' 2>/dev/null");
        auto found = lines (result.output);
        if (! found.empty() || std::chrono::steady_clock::now() > deadline)
            return found;
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
}

std::pair<int, int> windowSize (const std::string& window)
{
    const auto result = runCommand ("xdotool getwindowgeometry --shell " + window + " 2>/dev/null");
    juce::StringPairArray values;
    for (const auto& line : lines (result.output))
    {
        const juce::String l (line);
        values.set (l.upToFirstOccurrenceOf ("=", false, false), l.fromFirstOccurrenceOf ("=", false, false));
    }
    return { values["WIDTH"].getIntValue(), values["HEIGHT"].getIntValue() };
}

/** The window's size once it equals expected, or the last size seen after 10 s. The window is
    mapped before the server has applied its first size (it shows at the framework's default size
    for a moment, longer on a loaded or instrumented machine), so one look straight after it
    appears can catch the default. */
std::pair<int, int> settledWindowSize (const std::string& window, std::pair<int, int> expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    for (;;)
    {
        const auto size = windowSize (window);
        if (size == expected || std::chrono::steady_clock::now() > deadline)
            return size;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
}

/** The window size the application should open at: its design size when that fits on the screen
    with room for window decorations, else the smallest interface size. */
std::pair<int, int> expectedWindowSize()
{
    const auto parts = juce::StringArray::fromTokens (juce::String (runCommand ("xdotool getdisplaygeometry").output), false);
    const int w = parts.size() > 0 ? parts[0].getIntValue() : 0;
    const int h = parts.size() > 1 ? parts[1].getIntValue() : 0;

    if (w - 32 >= 1128 && h - 72 >= 840)
        return { 1128, 840 };

    return { 1128 * 75 / 100, 840 * 75 / 100 };
}
/** One connection, opened before main() and so before the framework's own, that creates the
    window-manager atoms and holds them for the life of the test process. */
XClient* windowManagerAtoms()
{
    static XClient* client = [] {
        if (! hasDisplay())
            return static_cast<XClient*> (nullptr);

        auto* c = new XClient(); // deliberately kept until exit: closing it could reset the server
        if (c->isOpen())
            c->createWindowManagerAtoms();
        return c;
    }();
    return client;
}

[[maybe_unused]] XClient* const atomsBeforeMain = windowManagerAtoms();
} // namespace

TEST (AppLaunch, TwoIndependentWindowsThatQuitWhenClosed)
{
    const char* display = std::getenv ("DISPLAY");
    if (! hasDisplay())
        GTEST_SKIP() << "DISPLAY is not set; tools/test.sh starts Xvfb for this test";
    if (runCommand ("command -v xdotool >/dev/null 2>&1").exitCode != 0)
        GTEST_SKIP() << "xdotool is not installed";

    ASSERT_TRUE (windowManagerAtoms() != nullptr && windowManagerAtoms()->isOpen())
        << "cannot open the display " << display;
    auto& x = *windowManagerAtoms();

    LaunchedApp first, second;
    ASSERT_TRUE (first.start());

    const auto firstWindows = plexaWindowsOf (first.pid);
    ASSERT_EQ (firstWindows.size(), 1u) << "the first copy shows no single window titled Plexa";

    const auto expected = expectedWindowSize();
    EXPECT_EQ (settledWindowSize (firstWindows[0], expected), expected);

    // Any number of copies may run side by side, each with its own window.
    ASSERT_TRUE (second.start());
    const auto secondWindows = plexaWindowsOf (second.pid);
    ASSERT_EQ (secondWindows.size(), 1u) << "the second copy shows no window of its own";
    EXPECT_NE (secondWindows[0], firstWindows[0]);
    EXPECT_EQ (settledWindowSize (secondWindows[0], expected), expected);
    EXPECT_TRUE (first.isRunning());

    // Closing a window quits that copy at once, and only that one.
    ASSERT_TRUE (x.requestClose (secondWindows[0]));
    ASSERT_TRUE (second.waitForExit (std::chrono::seconds (10))) << "closing the window did not quit";
    EXPECT_TRUE (WIFEXITED (second.exitStatus) && WEXITSTATUS (second.exitStatus) == 0);
    EXPECT_TRUE (first.isRunning());

    ASSERT_TRUE (x.requestClose (firstWindows[0]));
    ASSERT_TRUE (first.waitForExit (std::chrono::seconds (10))) << "closing the window did not quit";
    EXPECT_TRUE (WIFEXITED (first.exitStatus) && WEXITSTATUS (first.exitStatus) == 0);
}
#endif

TEST (PlexaApplicationShell, WindowRoutesCommandsUnlessADialogIsOpen)
{
    if (! hasDisplay())
        GTEST_SKIP() << "DISPLAY is not set; the main window needs one";

#if ! defined(_WIN32)
    // Without a window manager the framework's windows need these atoms (see XClient).
    ASSERT_TRUE (windowManagerAtoms() != nullptr && windowManagerAtoms()->isOpen());
#endif

    PlexaApplication app;
    app.initialise ({});

    PlexaApplication::MainWindow* window = nullptr;
    auto* main = findShownMainComponent (window);
    ASSERT_NE (main, nullptr);
    EXPECT_EQ (window->getName(), "Plexa");
    EXPECT_TRUE (window->isVisible());
    EXPECT_FALSE (window->isResizable());
    EXPECT_TRUE (window->isUsingNativeTitleBar());
    EXPECT_EQ (window->getContentComponent()->getBounds().getWidth() * 840,
               window->getContentComponent()->getBounds().getHeight() * 1128); // a whole interface size

    auto* content = dynamic_cast<orvaneRescale::AppContent*> (window->getContentComponent());
    ASSERT_NE (content, nullptr);
    EXPECT_EQ (content->getSurface()->isLocked(), main->isUiLocked());

    const juce::ApplicationCommandTarget::InvocationInfo toggle (CommandIDs::toggleSettings);
    const bool wasVisible = main->isAdvancedOverlayVisible();
    EXPECT_TRUE (app.perform (toggle));
    EXPECT_NE (main->isAdvancedOverlayVisible(), wasVisible);
    EXPECT_TRUE (app.perform (toggle));
    EXPECT_EQ (main->isAdvancedOverlayVisible(), wasVisible);

    // While an embedded dialog is up, the command is swallowed but reported as handled.
    auto dialog = std::make_unique<juce::Component>();
    auto* dialogPtr = dialog.get();
    main->showEmbeddedDialog (std::move (dialog));
    ASSERT_GE (main->getModalDepth(), 1);
    EXPECT_TRUE (app.perform (toggle));
    EXPECT_EQ (main->isAdvancedOverlayVisible(), wasVisible);
    main->dismissEmbeddedDialog (dialogPtr);
    EXPECT_EQ (main->getModalDepth(), 0);

    app.shutdown();
    EXPECT_FALSE (app.perform (toggle)); // no window, no target
}
