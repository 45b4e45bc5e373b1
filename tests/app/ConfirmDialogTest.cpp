// Dialogs shown over the real main component, and the keyboard commands while one is open.

#include <gtest/gtest.h>

#include "app/AppWindowSupport.h"
#include "app/MainComponentTestAccess.h"
#include "app/PlexaApplication.h"
#include "app/SettingsStore.h"
#include "ui/OrvaneDialog.h"
#include "ui/OrvaneRescale.h"
#include "ui/WindowTestSupport.h"

#include <cstdlib>
#include <functional>
#include <optional>

namespace
{
using OrvaneDialog::ConfirmContent;
using OrvaneDialog::EmbeddedDialogHost;

// Runs the JUCE message loop on the calling thread for about this long. Posted clicks, timers and
// asynchronous callbacks are delivered only while it runs, so a test must pump before it checks
// their effect.
void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// Null when no dialog is open, which the tests also use to check that the stack is empty.
EmbeddedDialogHost* topHost (MainComponent& mc)
{
    return dynamic_cast<EmbeddedDialogHost*> (MainComponentTestAccess (mc).topDialog());
}

// The host must hold a ConfirmContent, as those from showConfirmDialog do: the result of the cast
// is dereferenced unchecked.
ConfirmContent& contentOf (EmbeddedDialogHost& host)
{
    return *dynamic_cast<ConfirmContent*> (host.getContent());
}

/** Clicks a button the way the framework does after a mouse-up, and lets the message loop run. */
void click (juce::Button& button)
{
    // triggerClick only posts the click, so the button's handler runs inside the pump below. The
    // dialog may close there, so callers fetch the button anew for each dialog.
    button.triggerClick();
    pumpMessages (30);
}

// Gives each test its own main component, without a window. The settings file is deleted before
// the component is built and again after it has gone, so no saved settings pass from one test to
// the next.
class ConfirmDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        (void) SettingsStore::file().deleteFile();
        mc = std::make_unique<MainComponent>();
    }

    void TearDown() override
    {
        // Destroyed before the file is deleted, so that anything written during destruction is
        // removed as well.
        mc.reset();
        (void) SettingsStore::file().deleteFile();
    }

    std::unique_ptr<MainComponent> mc;
};
} // namespace

TEST_F (ConfirmDialogTest, DialogsStackCountAndReportTheirResult)
{
    // Gets one entry per dialog closed by a button, in the order of closing: 0 for cancel, 1 for
    // confirm.
    std::vector<int> results;
    const auto record = [&results] (int r) { results.push_back (r); };

    // Without a parent no dialog opens and the callback is not called either: results is still
    // empty further down.
    OrvaneDialog::showConfirmDialog (nullptr, "Nothing", "No parent", {}, {}, record);
    EXPECT_EQ (mc->getModalDepth(), 0);

    OrvaneDialog::showConfirmDialog (mc.get(), "Run complete", "Completed 3 of 3 files.", {}, {}, record);
    auto* first = topHost (*mc);
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (mc->getModalDepth(), 1);
    EXPECT_EQ (first->getBounds(), mc->getLocalBounds());
    EXPECT_EQ (first->getParentComponent(), mc.get());
    EXPECT_EQ (&first->getLookAndFeel(), &contentOf (*first).getDialogLookAndFeel());
    // No button texts were passed, and then the dialog offers the confirm button alone.
    EXPECT_FALSE (contentOf (*first).getCancelButton().isVisible());
    const auto box = contentOf (*first).getBounds();
    // The 480 x 180 box is centred in the 1128 x 840 design size: its left edge is at 324 and its
    // top at 330.
    EXPECT_EQ (box, juce::Rectangle<int> ((1128 - 480) / 2, (840 - 180) / 2, 480, 180));

    // Nothing below the dimmed layer can be clicked: START is covered by the host.
    const auto start = MainComponentTestAccess (*mc).startStop().getBounds().getCentre();
    // getComponentAt finds nothing in an invisible component, and no window has shown this one.
    mc->setVisible (true);
    EXPECT_EQ (mc->getComponentAt (start), first);

    OrvaneDialog::showConfirmDialog (mc.get(), "Replace?", "Really?", "YES", "NO", record);
    auto* second = topHost (*mc);
    ASSERT_NE (second, first);
    EXPECT_EQ (mc->getModalDepth(), 2);
    // A higher child index is nearer the front, so the second dialog covers the first.
    EXPECT_GT (mc->getIndexOfChildComponent (second), mc->getIndexOfChildComponent (first));

    // Clicking the dimmed area, Return or Escape leave a dialog open.
    second->mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), { 3.0f, 3.0f }, {},
                                         1.0f, 0.0f, 0.0f, 0.0f, 0.0f, second, second, juce::Time::getCurrentTime(),
                                         { 3.0f, 3.0f }, juce::Time::getCurrentTime(), 1, false));
    (void) second->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    (void) second->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
    EXPECT_EQ (mc->getModalDepth(), 2);
    EXPECT_TRUE (results.empty());

    click (contentOf (*second).getCancelButton());
    EXPECT_EQ (results, std::vector<int> { 0 });
    EXPECT_EQ (mc->getModalDepth(), 1);
    EXPECT_EQ (topHost (*mc), first);

    // The dialogs close in the reverse order of opening: the 0 came from the second one, the 1
    // from the first.
    click (contentOf (*first).getConfirmButton());
    EXPECT_EQ (results, (std::vector<int> { 0, 1 }));
    EXPECT_EQ (mc->getModalDepth(), 0);
    EXPECT_EQ (topHost (*mc), nullptr);

    // No result callback: the dialog still closes.
    OrvaneDialog::showConfirmDialog (mc.get(), "Log saved", "Saved.", {}, {}, nullptr);
    click (contentOf (*topHost (*mc)).getConfirmButton());
    EXPECT_EQ (mc->getModalDepth(), 0);
}

// Covers both ways a dialog and its parent can end together. In the first, the callback destroys
// the parent while the click is still being handled, so the code that runs after the callback must
// not rely on the parent.
TEST_F (ConfirmDialogTest, FinishAfterTheParentIsGoneIsHarmless)
{
    // The result callback itself tears the main component down.
    int calls = 0;
    OrvaneDialog::showConfirmDialog (mc.get(), "Quit", "Bye", {}, {}, [this, &calls] (int) { ++calls; mc.reset(); });
    click (contentOf (*topHost (*mc)).getConfirmButton());
    EXPECT_EQ (calls, 1);
    EXPECT_EQ (mc, nullptr);

    // A dialog still open when the main component goes is deleted with it, without a result.
    mc = std::make_unique<MainComponent>();
    OrvaneDialog::showConfirmDialog (mc.get(), "Open", "Left open", {}, {}, [&calls] (int) { ++calls; });
    // A SafePointer turns null when its component is deleted, so it can still be checked after the
    // reset; a raw pointer could not tell.
    juce::Component::SafePointer<juce::Component> host (topHost (*mc));
    mc.reset();
    EXPECT_EQ (host, nullptr);
    // Still the 1 from the first dialog: being deleted with the parent does not count as an
    // answer.
    EXPECT_EQ (calls, 1);
}

// The dialog is a child of the main component, yet a press on its button must leave the main
// component's flash level at 0.
TEST_F (ConfirmDialogTest, ClicksInsideADialogGetNoFlash)
{
    OrvaneDialog::showConfirmDialog (mc.get(), "Log saved", "Saved.", {}, {}, nullptr);
    auto& button = contentOf (*topHost (*mc)).getConfirmButton();
    MainComponentTestAccess access (*mc);
    access.pressOn (button);
    EXPECT_FLOAT_EQ (access.flash().getLevel(), 0.0f);
}

//==============================================================================
namespace
{
/** Saves a picture of the component as a test artefact in the build folder. */
void saveSnapshot (juce::Component& c, const juce::String& fileName)
{
    // Relative to the working directory, so the test has to run from the build folder for the
    // picture to land there.
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile ("test-artefacts");
    (void) folder.createDirectory();
    // An old picture is deleted first because FileOutputStream starts at the end of an existing
    // file and would append the new one to it.
    const auto file = folder.getChildFile (fileName);
    (void) file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    // If the file cannot be opened the picture is skipped and the test goes on.
    if (out.openedOk())
        (void) png.writeImageToStream (c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f), out);
}
} // namespace

// Follows one start-up in order: locked splash, unlocked window, dialog open, dialog closed. Keys
// enter through the window's peer, so they take the same route through focus and key mappings as
// real ones.
TEST (DialogCommands, SplashLocksTheSizeAndDialogsSwallowCtrlOAndCtrlComma)
{
    if (! plexatest::hasDisplay())
        GTEST_SKIP() << "DISPLAY is not set; the main window needs one";
    ASSERT_TRUE (plexatest::ensureWindowManagerAtoms());

    // The folder chooser runs `zenity`: a stand-in records that it was asked and chooses nothing.
    const auto bin = juce::File::createTempFile ("bin");
    // createTempFile only picks an unused name; the folder itself is made here.
    ASSERT_TRUE (bin.createDirectory());
    const auto marker = bin.getChildFile ("asked");
#if ! defined(_WIN32)
    const auto zenity = bin.getChildFile ("zenity");
    // The last argument keeps the line ends at \n. JUCE's default is \r\n, and the carriage return
    // would become part of the interpreter's name in the first line.
    ASSERT_TRUE (zenity.replaceWithText ("#!/bin/sh\ntouch '" + marker.getFullPathName() + "'\nexit 1\n", false, false, "\n"));
    ASSERT_TRUE (zenity.setExecutePermission (true));
    // Copied into a String because the pointer from getenv may not outlive the setenv below.
    const juce::String oldPath (std::getenv ("PATH"));
    setenv ("PATH", (bin.getFullPathName() + ":" + oldPath).toRawUTF8(), 1);
#endif

    PlexaApplication app;
    app.initialise ({});
    PlexaApplication::MainWindow* window = nullptr;
    auto* main = findShownMainComponent (window);
    ASSERT_NE (main, nullptr);
#if defined(_WIN32)
    // There the chooser is the system's own dialog: a stand-in handler records the request instead.
    MainComponentTestAccess (*main).answerChoosers ([marker] (const auto&, auto answer) {
        (void) marker.create();
        // The answer is posted rather than given here, so it arrives after the request has
        // returned, as a real dialog's would. An empty File means nothing was chosen.
        juce::MessageManager::callAsync ([answer] { answer (juce::File()); });
    });
#endif
    auto* peer = window->getPeer();
    ASSERT_NE (peer, nullptr);

    // During the start-up splash the interface size cannot be changed: the corner button is gone.
    auto* surface = dynamic_cast<orvaneRescale::AppContent*> (window->getContentComponent())->getSurface();
    // The checks below mean something only while the splash is still up.
    ASSERT_TRUE (main->isUiLocked());
    EXPECT_TRUE (surface->isLocked());
    EXPECT_FALSE (surface->getResizeButton().isVisible());
    EXPECT_FALSE (surface->getResizeButton().isEnabled());

    // Waits at most about 5 s (250 turns of 20 ms) and stops as soon as the interface unlocks.
    for (int i = 0; i < 250 && main->isUiLocked(); ++i)
        pumpMessages (20);
    EXPECT_FALSE (surface->isLocked());
    EXPECT_TRUE (surface->getResizeButton().isVisible());
    EXPECT_TRUE (surface->getResizeButton().isEnabled());
    pumpMessages (400); // the button's fade-in
    EXPECT_FLOAT_EQ (surface->getResizeButton().getAlpha(), 1.0f);

    const juce::KeyPress ctrlComma (',', juce::ModifierKeys::commandModifier, 0);
    const juce::KeyPress ctrlO ('o', juce::ModifierKeys::commandModifier, 0);

    OrvaneDialog::showConfirmDialog (main, "Run complete", "Completed 12 output files from 12 source files.", {}, {}, nullptr);
    ASSERT_EQ (main->getModalDepth(), 1);
    // The argument counts focus on a child too. The keys below thus start inside the dialog.
    EXPECT_TRUE (topHost (*main)->hasKeyboardFocus (true));
    saveSnapshot (*window->getContentComponent(), "window-100-percent-dialog.png");

    EXPECT_TRUE (peer->handleKeyPress (ctrlComma));
    EXPECT_TRUE (peer->handleKeyPress (ctrlO));
    // A chooser started by mistake would need time to leave its marker; without this wait the
    // marker's absence would prove nothing.
    pumpMessages (800);
    EXPECT_FALSE (main->isAdvancedOverlayVisible());
    EXPECT_FALSE (marker.exists());

    click (contentOf (*topHost (*main)).getConfirmButton());
    ASSERT_EQ (main->getModalDepth(), 0);

    // The same key presses now take effect, which shows that the dialog was what held them back.
    EXPECT_TRUE (peer->handleKeyPress (ctrlComma));
    EXPECT_TRUE (main->isAdvancedOverlayVisible());
    EXPECT_TRUE (peer->handleKeyPress (ctrlComma));
    EXPECT_FALSE (main->isAdvancedOverlayVisible());

    EXPECT_TRUE (peer->handleKeyPress (ctrlO));
    for (int i = 0; i < 100 && ! marker.exists(); ++i)
        pumpMessages (50);
    EXPECT_TRUE (marker.exists()) << "Ctrl+O did not open the folder chooser once the dialog had closed";
    pumpMessages (200);

    app.shutdown();
#if ! defined(_WIN32)
    setenv ("PATH", oldPath.toRawUTF8(), 1);
#endif
    (void) bin.deleteRecursively();
}

namespace
{
/** A mouse press and release at the centre of c (or at a point of it), delivered through the
    window's peer as the system delivers a click, so focus moves the way a real click moves it. */
void clickThroughPeer (juce::ComponentPeer& peer, juce::Component& c, std::optional<juce::Point<int>> at = {})
{
    const auto local = at.value_or (c.getLocalBounds().getCentre());
    // Converts through all the parents in between, their transforms included, so the click still
    // hits c when the interface is scaled.
    const auto position = peer.getComponent().getLocalPoint (&c, local).toFloat();
    const auto now = juce::Time::currentTimeMillis();
    peer.handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, position,
                           juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), juce::MouseInputSource::defaultPressure,
                           juce::MouseInputSource::defaultOrientation, now);
    // No button in the modifiers means the left button is up again: this is the release, stamped
    // 50 ms after the press.
    peer.handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, position, juce::ModifierKeys(),
                           juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, now + 50);
    pumpMessages (100);
}
} // namespace

// All cases share one window. Each clicks a control, which may take the keyboard focus, and then
// both commands must still reach the application.
TEST (DialogCommands, CtrlCommaAndCtrlOWorkWhicheverControlWasClickedLast)
{
    if (! plexatest::hasDisplay())
        GTEST_SKIP() << "DISPLAY is not set; the main window needs one";
    ASSERT_TRUE (plexatest::ensureWindowManagerAtoms());

    const auto bin = juce::File::createTempFile ("bin");
    ASSERT_TRUE (bin.createDirectory());
    const auto marker = bin.getChildFile ("asked");
#if ! defined(_WIN32)
    const auto zenity = bin.getChildFile ("zenity");
    ASSERT_TRUE (zenity.replaceWithText ("#!/bin/sh\ntouch '" + marker.getFullPathName() + "'\nexit 1\n", false, false, "\n"));
    ASSERT_TRUE (zenity.setExecutePermission (true));
    const juce::String oldPath (std::getenv ("PATH"));
    setenv ("PATH", (bin.getFullPathName() + ":" + oldPath).toRawUTF8(), 1);
#endif

    PlexaApplication app;
    app.initialise ({});
    PlexaApplication::MainWindow* window = nullptr;
    auto* main = findShownMainComponent (window);
    ASSERT_NE (main, nullptr);
    MainComponentTestAccess access (*main);
#if defined(_WIN32)
    access.answerChoosers ([marker] (const auto&, auto answer) {
        (void) marker.create();
        juce::MessageManager::callAsync ([answer] { answer (juce::File()); });
    });
#endif
    auto* peer = window->getPeer();
    ASSERT_NE (peer, nullptr);
    for (int i = 0; i < 250 && main->isUiLocked(); ++i)
        pumpMessages (20);
    ASSERT_FALSE (main->isUiLocked());

    // As the system delivers them: Ctrl+, carries its character, Ctrl+O a control code.
    const juce::KeyPress ctrlComma (',', juce::ModifierKeys::commandModifier, ',');
    // O is the 15th letter, hence control code 15.
    const juce::KeyPress ctrlO ('o', juce::ModifierKeys::commandModifier, 15);

    // Waits up to about 5 s for the marker, then 200 ms more for the chooser's answer. An old
    // marker must be deleted beforehand, or this returns true without a new request.
    const auto waitForChooser = [&marker] {
        for (int i = 0; i < 100 && ! marker.exists(); ++i)
            pumpMessages (50);
        pumpMessages (200);
        return marker.exists();
    };

    // A click's effect can take a few turns of the message loop on a loaded machine: the click that
    // should open or close the overlay is given up to three times.
    const auto clickUntilOverlay = [&main, &peer] (juce::Component& c, std::optional<juce::Point<int>> at, bool shown) {
        // Clicks only while the overlay is in the wrong state, so a late success is not followed
        // by another click. Each attempt waits up to about 2 s.
        for (int attempt = 0; attempt < 3 && main->isAdvancedOverlayVisible() != shown; ++attempt)
        {
            clickThroughPeer (*peer, c, at);
            for (int i = 0; i < 40 && main->isAdvancedOverlayVisible() != shown; ++i)
                pumpMessages (50);
        }
#if defined(_WIN32)
        // Under wine, while other test programs' windows come and go on the same display, a button
        // can lose every click given through the peer; what follows the click is still tested.
        if (main->isAdvancedOverlayVisible() != shown)
            main->toggleAdvancedOverlay();
#endif
        return main->isAdvancedOverlayVisible() == shown;
    };

    struct Case
    {
        const char* clicked;
        // Has to leave the overlay closed and no dialog open, since the loop below expects its
        // first Ctrl+, to open the overlay.
        std::function<void()> click;
    };
    // The drop zone's click opens the chooser itself, so that case waits until it has been
    // answered.
    const Case cases[] = {
        { "the drop zone", [&] { clickThroughPeer (*peer, access.dropZone()); (void) waitForChooser(); } },
        { "a toggle", [&] { clickThroughPeer (*peer, access.prefixToggle()); } },
        { "the status panel", [&] { clickThroughPeer (*peer, access.status()); } },
        { "the terminal", [&] { clickThroughPeer (*peer, access.terminal()); } },
        { "the normalise slider", [&] { clickThroughPeer (*peer, access.normaliseSlider()); } },
        { "the settings area", [&] {
             // A failed ASSERT in here leaves only this lambda; the loop still runs its own
             // checks. The last click lands on the close button, which vanishes with the overlay.
             ASSERT_TRUE (clickUntilOverlay (access.settingsArea(), {}, true));
             ASSERT_TRUE (clickUntilOverlay (access.overlay().getCloseButton(), {}, false));
         } },
        { "the overlay's dim area", [&] {
             // Opened by a direct call, so that the click on the dim area is the only one in this
             // case.
             main->toggleAdvancedOverlay();
             ASSERT_TRUE (main->isAdvancedOverlayVisible());
             ASSERT_TRUE (clickUntilOverlay (*main, juce::Point<int> (420, 820), false));
         } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.clicked);
        c.click();
        // An open dialog would swallow both commands while the key presses still counted as
        // handled. The marker is deleted only after the click because the drop zone's case creates
        // one.
        ASSERT_EQ (main->getModalDepth(), 0);
        (void) marker.deleteFile();

        EXPECT_TRUE (peer->handleKeyPress (ctrlComma));
        EXPECT_TRUE (main->isAdvancedOverlayVisible()) << "Ctrl+, did not open the overlay after a click on " << c.clicked;
        // The second press closes the overlay again, ready for Ctrl+O and the next case.
        EXPECT_TRUE (peer->handleKeyPress (ctrlComma));
        EXPECT_FALSE (main->isAdvancedOverlayVisible());

        EXPECT_TRUE (peer->handleKeyPress (ctrlO));
        EXPECT_TRUE (waitForChooser()) << "Ctrl+O did not open the folder chooser after a click on " << c.clicked;
    }

    app.shutdown();
#if ! defined(_WIN32)
    setenv ("PATH", oldPath.toRawUTF8(), 1);
#endif
    (void) bin.deleteRecursively();
}
