#include <gtest/gtest.h>
#include "app/RepaintFallback.h"
#include "ui/WindowTestSupport.h"

namespace
{
struct PaintCounter final : juce::Component
{
    int paints = 0;
    void paint (juce::Graphics& g) override
    {
        ++paints;
        g.fillAll (juce::Colours::black);
    }
};

/** Runs the message loop until the condition holds or the time is up; returns the condition. */
template <typename Condition>
bool pumpUntil (Condition condition, int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (milliseconds);
    while (! condition() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    return condition();
}
} // namespace

// Under wine the system never reports a display refresh, so without the fallback a window painted
// once would never paint a later change; elsewhere the refresh signal does the work.
TEST (RepaintFallback, EveryRepaintOfAShownWindowIsPainted)
{
    if (! plexatest::hasDisplay())
        GTEST_SKIP() << "DISPLAY is not set; the window needs one";
    ASSERT_TRUE (plexatest::ensureWindowManagerAtoms());

    PaintCounter window;
    window.setBounds (100, 100, 240, 160);
    window.addToDesktop (juce::ComponentPeer::windowIsTemporary);
    window.setVisible (true);
    RepaintFallback fallback (window);

    ASSERT_TRUE (pumpUntil ([&] { return window.paints > 0; }, 3000)) << "the window never painted at all";
    pumpUntil ([] { return false; }, 2 * static_cast<int> (RepaintFallback::graceMs));

    for (int round = 0; round < 3; ++round)
    {
        const int before = window.paints;
        window.repaint (10, 10, 20, 20);
        EXPECT_TRUE (pumpUntil ([&] { return window.paints > before; }, 1000))
            << "repaint " << round << " was not painted (fallback active: " << fallback.isActive() << ")";
    }
#if ! JUCE_WINDOWS
    // A message thread held up for longer than the grace time passes for a missing signal until
    // the next one arrives, so this waits for that one.
    EXPECT_TRUE (pumpUntil ([&] { return ! fallback.isActive(); }, 1000)) << "the X11 window reports its refreshes";
#endif
    window.removeFromDesktop();
}

TEST (RepaintFallback, TakesOverWithoutRefreshSignalsAndFollowsANewPeer)
{
    if (! plexatest::hasDisplay())
        GTEST_SKIP() << "DISPLAY is not set; the window needs one";
    ASSERT_TRUE (plexatest::ensureWindowManagerAtoms());

    // Not on the desktop: no peer, so no refresh signal ever arrives.
    PaintCounter window;
    window.setBounds (100, 100, 240, 160);
    RepaintFallback fallback (window);
    EXPECT_FALSE (fallback.isActive());
    EXPECT_TRUE (pumpUntil ([&] { return fallback.isActive(); }, 3 * static_cast<int> (RepaintFallback::graceMs)));

    // Shown later, the window's new peer is watched; where it reports refreshes, the fallback steps back.
    window.addToDesktop (juce::ComponentPeer::windowIsTemporary);
    window.setVisible (true);
    EXPECT_TRUE (pumpUntil ([&] { return window.paints > 0; }, 3000));
#if ! JUCE_WINDOWS
    EXPECT_TRUE (pumpUntil ([&] { return ! fallback.isActive(); }, 1000));
#endif
    // The peer goes before the fallback does: the fallback must not touch it afterwards.
    window.removeFromDesktop();
    pumpUntil ([] { return false; }, 50);
}
