/*
 * Drives a Surface through its public calls on a clock that only the tests move, then reads back
 * its percentages, menu state, layout and saved value. The Harness plays the window: each size
 * request lands in a list and, while windowFollows is set, is applied to the app content, where
 * the surface finds it on a later tick. A typical test asks for a scale or opens the menu, ticks,
 * and checks what changed. Percentages are stored in real settings files, one per surface name, so
 * the tests that check a file delete it first. Menu, lock and fit tests need a display and are
 * skipped without one.
 */
#include <gtest/gtest.h>

#include "ui/OrvaneLookAndFeel.h"
#include "app/SettingsStore.h"
#include "ui/OrvaneRescale.h"
#include "ui/WindowTestSupport.h"

namespace
{
using orvaneRescale::Surface;
using Phase = Surface::MenuPhase;

/** A surface inside its window content whose size requests the "window" follows at once (or
    ignores), on a clock the test moves by hand. */
struct Harness
{
    // The size callback and the clock both capture this, so a Harness must stay where it was built
    // and must not be copied or moved.
    explicit Harness (const juce::String& name, int baseWidth = 400, int baseHeight = 300)
    {
        auto c = std::make_unique<juce::Component>();
        c->setSize (baseWidth, baseHeight);
        // Taken before the unique_ptr is moved into the surface; afterwards this is the test's way
        // to the content.
        content = c.get();
        app.setSurface (std::make_unique<Surface> (std::move (c), name, uiFont (18.0f),
                                                   [this] (int w, int h) {
                                                       // Recorded before the resize, so a request shows up
                                                       // in the list even when the window ignores it.
                                                       requests.emplace_back (w, h);
                                                       if (windowFollows)
                                                           app.setSize (w, h);
                                                   }));
        surface = app.getSurface();
        surface->setClock ([this] { return now; });
    }

    /** Puts the content on the screen: the menu only stays open on a surface that is showing. */
    bool show()
    {
        // Must come before addToDesktop, which creates the native window that needs the atoms.
        // Without a display this fails and the caller has to skip.
        if (! plexatest::ensureWindowManagerAtoms())
            return false;
        app.addToDesktop (juce::ComponentPeer::windowIsTemporary);
        app.setVisible (true);
        return app.isShowing();
    }

    // Moves the clock first so the surface sees the new time in this very tick. The resize button
    // is not ticked here; tests that follow its own animation call its tick themselves.
    void tick (double ms)
    {
        now += ms;
        surface->tick();
    }

    /** Lets two 200 ms ticks pass: a request is confirmed on the second tick that sees its size. */
    void settle()
    {
        tick (200.0);
        tick (200.0);
    }

    // In milliseconds. This and the next two members are read or written by the surface's
    // callbacks; as they are declared before app, they are destroyed after it and stay valid while
    // the surface is torn down.
    double now = 10000.0;
    bool windowFollows = true;
    std::vector<std::pair<int, int>> requests;
    orvaneRescale::AppContent app;
    Surface* surface = nullptr;
    juce::Component* content = nullptr;
};

// The surface is given the bare name, so these helpers find its file only as long as it adds the
// same "Rescale-" prefix itself.
juce::File settingsFor (const juce::String& name)
{
    return orvaneRescale::settingsFile ("Rescale-" + name);
}

// Opens the file afresh, so the answer is what is on disk and not what a surface holds in memory.
// -1 means no file or no stored percent.
int storedPercent (const juce::String& name)
{
    juce::PropertiesFile file (settingsFor (name), orvaneRescale::settingsOptions ("Rescale-" + name));
    return file.getIntValue ("percent", -1);
}

// Takes a var so that a test can also store something that is not a number. The fatal assertion
// leaves only this helper; the calling test carries on.
void store (const juce::String& name, const juce::var& value)
{
    juce::PropertiesFile file (settingsFor (name), orvaneRescale::settingsOptions ("Rescale-" + name));
    file.setValue ("percent", value);
    ASSERT_TRUE (file.save());
}

/** The primary display's usable area, or an empty one when there is none. */
juce::Rectangle<int> primaryUserArea()
{
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        return display->userArea;
    return {};
}
} // namespace

// Pins the name, folder and format of the scale file. Changing any of them would make a surface
// miss the size a user saved earlier. The folder must also stay the one SettingsStore uses.
TEST (RescaleSettings, FileBesideTheProcessingSettings)
{
    const auto o = orvaneRescale::settingsOptions ("Rescale-Plexa");
    EXPECT_EQ (o.applicationName, "Rescale-Plexa");
    EXPECT_EQ (o.filenameSuffix, "settings");
    EXPECT_EQ (o.folderName, "Orvane");
    EXPECT_EQ (o.osxLibrarySubFolder, "Application Support");
    EXPECT_FALSE (o.commonToAllUsers);
    EXPECT_FALSE (o.ignoreCaseOfKeyNames);
    EXPECT_FALSE (o.doNotSave);
    EXPECT_EQ (o.millisecondsBeforeSaving, 3000);
    EXPECT_EQ (o.storageFormat, juce::PropertiesFile::storeAsXML);

    const auto file = orvaneRescale::settingsFile ("Rescale-Plexa");
    EXPECT_EQ (file.getFileName(), "Rescale-Plexa.settings");
    EXPECT_EQ (file.getParentDirectory().getFileName(), "Orvane");
    EXPECT_EQ (file.getParentDirectory(), SettingsStore::file().getParentDirectory());
}

TEST (RescaleSurface, RequestIsConfirmedThenSavedAndRestored)
{
    const juce::String name ("SurfaceSave");
    (void) settingsFor (name).deleteFile();

    {
        Harness h (name);
        EXPECT_EQ (h.surface->getCurrentPercent(), 100); // no file yet
        // Brings the window to its base size without saving, so the file is still absent when the
        // test checks for that below.
        h.surface->applyScale (100, false);
        h.settle();

        h.surface->applyScale (150, true);
        // 150 % of the 400 x 300 base: 400 * 1.5 = 600 and 300 * 1.5 = 450.
        EXPECT_EQ (h.requests.back(), std::make_pair (600, 450));
        EXPECT_EQ (h.surface->getRequestedPercent(), 150);

        h.tick (200.0); // size seen once: not yet taken
        EXPECT_EQ (h.surface->getCurrentPercent(), 100);
        EXPECT_FALSE (settingsFor (name).exists());
        h.tick (200.0);
        EXPECT_EQ (h.surface->getCurrentPercent(), 150);
        // Zero stands for no request waiting to be confirmed.
        EXPECT_EQ (h.surface->getRequestedPercent(), 0);
        // The file options allow a delay of 3000 ms in real time, which the test clock does not
        // advance, so the value is on disk here only if the surface saves it without waiting.
        EXPECT_EQ (storedPercent (name), 150);

        // A size applied without saving leaves the file alone.
        h.surface->applyScale (75, false);
        EXPECT_EQ (h.requests.back(), std::make_pair (300, 225));
        h.settle();
        EXPECT_EQ (h.surface->getCurrentPercent(), 75);
        EXPECT_EQ (storedPercent (name), 150);
    }

    // A new surface starts from the saved 150, not from the unsaved 75 that was shown last.
    Harness next (name);
    EXPECT_EQ (next.surface->getCurrentPercent(), 150);

    // Values outside the table, or not numbers, read as 100.
    for (const auto& bad : { juce::var (130), juce::var ("big"), juce::var (0) })
    {
        // Written before the Harness is built, since the percentage is checked straight after
        // construction. 130 is a number but no offered scale, and "big" has no integer value.
        store (name, bad);
        Harness h (name);
        EXPECT_EQ (h.surface->getCurrentPercent(), 100) << bad.toString();
    }
    (void) settingsFor (name).deleteFile();
}

TEST (RescaleSurface, WindowThatIgnoresTheRequestFallsBackAfter1500Milliseconds)
{
    const juce::String name ("SurfaceFallback");
    (void) settingsFor (name).deleteFile();
    Harness h (name);
    // Gives the surface a confirmed 400 x 300 to fall back to.
    h.surface->applyScale (100, false);
    h.settle();

    h.windowFollows = false;
    h.requests.clear();
    h.surface->applyScale (200, true);
    ASSERT_EQ (h.requests.size(), 1u);
    // 1400 ms is still inside the 1500 ms limit; the next tick makes it 1600 ms and gives the
    // request up.
    h.tick (1400.0);
    EXPECT_EQ (h.surface->getRequestedPercent(), 200);
    h.tick (200.0);
    EXPECT_EQ (h.surface->getRequestedPercent(), 0);
    EXPECT_EQ (h.surface->getCurrentPercent(), 100); // the last size the window showed
    ASSERT_EQ (h.requests.size(), 2u);
    EXPECT_EQ (h.requests.back(), std::make_pair (400, 300)); // asked for again
    // The request asked for saving, but a size that was never confirmed must not reach the file.
    EXPECT_FALSE (settingsFor (name).exists());
}

// No scale is requested here: the window is resized directly, as a host or user might do. One tick
// is then enough for the new size to count, where a request needs two.
TEST (RescaleSurface, SizeReachedByOtherMeansBecomesCurrent)
{
    Harness h ("SurfaceOther");
    h.app.setSize (300, 225);
    h.tick (200.0);
    EXPECT_EQ (h.surface->getCurrentPercent(), 75);
    // Both sides have to agree on the scale: 300 / 400 and 225 / 300 are each 0.75.
    EXPECT_EQ (h.surface->detectShownPercent(), 75);

    h.app.setSize (500, 300); // not a table size: the current value stays
    h.tick (200.0);
    // 500 / 400 is 1.25 but 300 / 300 is 1, so no percentage matches and the result is 0.
    EXPECT_EQ (h.surface->detectShownPercent(), 0);
    EXPECT_EQ (h.surface->getCurrentPercent(), 75);

    h.app.setSize (800, 600);
    h.tick (200.0);
    EXPECT_EQ (h.surface->getCurrentPercent(), 200);
}

TEST (RescaleSurface, ScalesContentAndCornerButtonTogether)
{
    Harness h ("SurfaceLayout");
    h.app.setSize (800, 600);
    // The content keeps its base bounds at every scale; only its transform grows, here to 800 /
    // 400 = 2.
    EXPECT_EQ (h.content->getBounds(), juce::Rectangle<int> (0, 0, 400, 300));
    EXPECT_FLOAT_EQ (h.content->getTransform().mat00, 2.0f);
    EXPECT_FLOAT_EQ (h.content->getTransform().mat11, 2.0f);

    auto& button = h.surface->getResizeButton();
    EXPECT_EQ (button.getName(), "Interface size");
    EXPECT_FALSE (button.getWantsKeyboardFocus());
    // Bounds before scaling: 28 square, 8 from the right edge (400 - 8 - 28 = 364) and 6 from the
    // bottom (300 - 6 - 28 = 266). In the parent all four numbers double.
    EXPECT_EQ (button.getBounds(), juce::Rectangle<int> (364, 266, 28, 28));
    EXPECT_EQ (button.getBoundsInParent(), juce::Rectangle<int> (728, 532, 56, 56));
    EXPECT_EQ (Surface::ResizeButton::makeIcon().getBounds(), juce::Rectangle<float> (4.0f, 4.0f, 16.0f, 16.0f));

    // A non-uniform window size uses the smaller factor.
    h.app.setSize (800, 450);
    // The width would allow 800 / 400 = 2, the height only 450 / 300 = 1.5; the smaller one keeps
    // the whole content visible.
    EXPECT_FLOAT_EQ (h.content->getTransform().mat00, 1.5f);

    // The content changing its own size re-applies the current scale at the new base.
    h.app.setSize (400, 300);
    // Confirms 100 % first, so the new base of 200 x 100 is asked for unscaled.
    h.settle();
    h.content->setSize (200, 100);
    EXPECT_EQ (h.requests.back(), std::make_pair (200, 100));
    EXPECT_EQ (button.getBounds(), juce::Rectangle<int> (164, 66, 28, 28));
}

TEST (RescaleSurface, MenuOffersRowsFadesAndCloses)
{
    const juce::String name ("SurfaceMenu");
    (void) settingsFor (name).deleteFile();
    Harness h (name);
    if (! h.show())
        GTEST_SKIP() << "the menu needs a display";
    // Makes 100 % the current size, which is why row 1 is the selected one below.
    h.surface->applyScale (100, false);
    h.settle();

    h.surface->toggleMenu();
    auto* box = h.surface->getMenuBox();
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (h.surface->getMenuPhase(), Phase::opening);
    // The box is modal from the start of the fade, while still fully transparent. False means it
    // need not be the foremost modal component to count.
    EXPECT_TRUE (box->isCurrentlyModal (false));
    EXPECT_FLOAT_EQ (box->getAlpha(), 0.0f);

    auto* menu = h.surface->getMenu();
    ASSERT_EQ (menu->getNumRows(), 4);
    EXPECT_EQ (menu->getWidth(), 80);
    // Four rows of 32 plus 4 above and 4 below, 136 in all; the first row therefore starts at y =
    // 4.
    EXPECT_EQ (menu->getHeight(), 4 * 32 + 8);
    // The right edge is at 360, 4 left of the button at 364, and the bottom edge is at 292, 8
    // above the bottom of the surface.
    EXPECT_EQ (box->getBounds(), juce::Rectangle<int> (364 - 84, 300 - 136 - 8, 80, 136));
    EXPECT_EQ (menu->getPosition(), juce::Point<int> (0, 0));

    const char* texts[] = { "75%", "100%", "150%", "200%" };
    for (int i = 0; i < 4; ++i)
    {
        auto& row = menu->getRow (i);
        EXPECT_EQ (row.getButtonText(), texts[i]);
        EXPECT_EQ (row.getBounds(), juce::Rectangle<int> (0, 32 * i + 4, 80, 32));
        EXPECT_EQ (row.isSelected(), i == 1);
        EXPECT_TRUE (row.isEnabled());
    }

    // The fade is linear over 250 ms; the button stays lit while the menu is up.
    h.tick (125.0);
    EXPECT_NEAR (box->getAlpha(), 0.5f, 0.01f);
    h.tick (125.0);
    EXPECT_EQ (h.surface->getMenuPhase(), Phase::open);
    EXPECT_FLOAT_EQ (box->getAlpha(), 1.0f);
    h.surface->getResizeButton().tick();
    EXPECT_FLOAT_EQ (h.surface->getResizeButton().getHighlight(), 1.0f);

    // Choosing a row closes with a fade, then asks for the size and saves it once reached.
    menu->getRow (2).onClick();
    EXPECT_EQ (h.surface->getMenuPhase(), Phase::closing);
    // Modality ends as soon as closing starts, so input is no longer held back while the box fades
    // out.
    EXPECT_FALSE (box->isCurrentlyModal (false));
    // The request is already out at the start of the fade, not after it.
    EXPECT_EQ (h.requests.back(), std::make_pair (600, 450));
    h.tick (125.0);
    EXPECT_NEAR (h.surface->getMenuBox()->getAlpha(), 0.5f, 0.01f);
    h.tick (125.0);
    // The surface drops the box once the fade is over, so the local box pointer must not be used
    // from here on.
    EXPECT_EQ (h.surface->getMenuBox(), nullptr);
    EXPECT_EQ (h.surface->getMenuPhase(), Phase::closed);
    h.settle();
    EXPECT_EQ (h.surface->getCurrentPercent(), 150);
    EXPECT_EQ (storedPercent (name), 150);

    // Escape, a click elsewhere, or the button again all close it.
    const std::vector<std::pair<const char*, std::function<void (Surface::MenuBox&)>>> closers = {
        { "escape", [] (Surface::MenuBox& b) { EXPECT_TRUE (b.keyPressed (juce::KeyPress (juce::KeyPress::escapeKey))); } },
        { "outside", [] (Surface::MenuBox& b) { b.inputAttemptWhenModal(); } },
        { "toggle", [&h] (Surface::MenuBox&) { h.surface->toggleMenu(); } },
    };
    for (const auto& [what, close] : closers)
    {
        SCOPED_TRACE (what);
        h.surface->toggleMenu();
        ASSERT_NE (h.surface->getMenuBox(), nullptr);
        EXPECT_TRUE (h.surface->getMenu()->getRow (2).isSelected());
        // Longer than the 250 ms fade, so each way of closing starts from a fully open menu.
        h.tick (300.0);
        close (*h.surface->getMenuBox());
        EXPECT_EQ (h.surface->getMenuPhase(), Phase::closing);
        h.tick (300.0);
        EXPECT_EQ (h.surface->getMenuBox(), nullptr);
    }

    // A menu that left the modal stack some other way starts closing on the next tick.
    h.surface->toggleMenu();
    // Ends the modal state behind the surface's back; the phase changes only when the next tick
    // notices.
    h.surface->getMenuBox()->exitModalState (0);
    h.tick (16.0);
    EXPECT_EQ (h.surface->getMenuPhase(), Phase::closing);
    h.surface->closeMenuNow();
    (void) settingsFor (name).deleteFile();
}

TEST (RescaleSurface, LockHidesTheButtonAndUnlockFadesItIn)
{
    Harness h ("SurfaceLock");
    if (! h.show())
        GTEST_SKIP() << "the menu needs a display";
    auto& button = h.surface->getResizeButton();

    // Opened so that locking has a menu to remove.
    h.surface->toggleMenu();
    h.surface->setLocked (true);
    EXPECT_TRUE (h.surface->isLocked());
    EXPECT_EQ (h.surface->getMenuBox(), nullptr); // closed at once, no fade
    EXPECT_EQ (h.surface->getMenuPhase(), Phase::closed);
    EXPECT_FALSE (button.isVisible());
    EXPECT_FALSE (button.isEnabled());
    EXPECT_FLOAT_EQ (button.getAlpha(), 0.0f);
    EXPECT_FALSE (button.isAnimating());

    h.surface->toggleMenu(); // cannot open while locked
    EXPECT_EQ (h.surface->getMenuBox(), nullptr);
    h.surface->setLocked (true); // same state: nothing happens

    h.surface->setLocked (false);
    EXPECT_TRUE (button.isVisible());
    EXPECT_TRUE (button.isEnabled());
    EXPECT_TRUE (button.isFadingIn());
    EXPECT_FLOAT_EQ (button.getAlpha(), 0.0f);
    // Only the button is ticked, so the steps add up to 125, 175 and 275 of 250 ms. With t * t *
    // (3 - 2 * t), t = 0.7 gives 0.49 * 1.6 = 0.784; the last step is past the end and gives 1.
    h.now += 125.0;
    button.tick();
    EXPECT_NEAR (button.getAlpha(), 0.5f, 0.01f); // smoothstep(0.5)
    h.now += 50.0;
    button.tick();
    EXPECT_NEAR (button.getAlpha(), 0.784f, 0.01f); // smoothstep(0.7)
    h.now += 100.0;
    button.tick();
    EXPECT_FLOAT_EQ (button.getAlpha(), 1.0f);
    EXPECT_FALSE (button.isFadingIn());
    EXPECT_FALSE (button.isAnimating());
}

TEST (RescaleSurface, OnlyWhatFitsIsOfferedAndTooLargeShrinks)
{
    const auto area = primaryUserArea();
    // Also keeps the base size below meaningful: an area 200 wide gives a base of 168, and 150 %
    // of that is 252, which is too wide.
    if (area.getWidth() < 200 || area.getHeight() < 200)
        GTEST_SKIP() << "no display to measure";

    // A base size for which 100 % just fits and 150 % does not.
    const int bw = area.getWidth() - 32, bh = area.getHeight() - 72;
    Harness h ("SurfaceFit", bw, bh);
    ASSERT_TRUE (h.show());
    EXPECT_TRUE (h.surface->fitsOnDisplay (100));
    EXPECT_FALSE (h.surface->fitsOnDisplay (150));
    EXPECT_EQ (h.surface->getOfferedPercents(), (std::vector<int> { 75, 100 }));

    h.surface->toggleMenu();
    ASSERT_NE (h.surface->getMenu(), nullptr);
    EXPECT_EQ (h.surface->getMenu()->getNumRows(), 2);
    EXPECT_EQ (h.surface->getMenuBox()->getHeight(), 2 * 32 + 8);
    h.surface->closeMenuNow();

    // Asking for more gives the largest that fits.
    h.surface->applyScale (200, false);
    // 200 % and 150 % do not fit, so the request comes out at the 100 % size.
    EXPECT_EQ (h.requests.back(), std::make_pair (bw, bh));
    h.settle();
    EXPECT_EQ (h.surface->getCurrentPercent(), 100);

    // Shown at 150 % by other means: shrunk back, once.
    h.requests.clear();
    // The window stays too large, so a surface that repeated its shrink request on each tick would
    // be caught by the second count.
    h.windowFollows = false;
    h.app.setSize (150 * bw / 100, 150 * bh / 100);
    h.tick (200.0);
    ASSERT_EQ (h.requests.size(), 1u);
    EXPECT_EQ (h.requests.back(), std::make_pair (bw, bh));
    h.tick (200.0);
    EXPECT_EQ (h.requests.size(), 1u);
    h.windowFollows = true;
    // Plays a window that obeys late, which lets the pending request be confirmed.
    h.app.setSize (bw, bh);
    h.settle();
    EXPECT_EQ (h.surface->getCurrentPercent(), 100);

    // When nothing fits, 75 % is all there is, and its row is disabled.
    Harness huge ("SurfaceHuge", area.getWidth() * 2, area.getHeight() * 2);
    ASSERT_TRUE (huge.show());
    EXPECT_EQ (huge.surface->getOfferedPercents(), std::vector<int> { 75 });
    huge.surface->applyScale (150, false);
    EXPECT_EQ (huge.requests.back(), std::make_pair (75 * area.getWidth() * 2 / 100, 75 * area.getHeight() * 2 / 100));
    huge.surface->toggleMenu();
    ASSERT_EQ (huge.surface->getMenu()->getNumRows(), 1);
    EXPECT_FALSE (huge.surface->getMenu()->getRow (0).isEnabled());
    huge.surface->closeMenuNow();
}
