#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Keeps the program's windows painting where the system never reports a display refresh.

    The framework's Windows windows collect repaint requests and hand them to the system only on
    a display refresh (vblank) signal. Where no such signal ever comes (wine, some remote
    sessions and virtual displays), a window would paint once and then never again. This watches
    the refresh signals of one window; when none has arrived for a while, it passes the pending
    repaints of every window to the system itself on each tick, and it stops doing so as soon as
    the signal comes back. Where the signal arrives, it does nothing but watch. Message thread
    only. */
class RepaintFallback final : private juce::Timer,
                              private juce::ComponentPeer::VBlankListener
{
public:
    /** Watches the refresh signals of the window's peer (whichever peer it has at each tick). */
    explicit RepaintFallback (juce::Component& window);
    ~RepaintFallback() override;

    /** True while repaints are passed on by this object because refresh signals are missing. */
    [[nodiscard]] bool isActive() const noexcept { return active; }

    /** How long without a refresh signal before repaints are passed on here. */
    static constexpr juce::uint32 graceMs = 250;
    /** How often pending repaints are passed on while active: the animations' own tick. */
    static constexpr int tickMs = 16;

private:
    void timerCallback() override;
    void onVBlank() override;
    void attachTo (juce::ComponentPeer* peer);

    juce::Component& window;
    juce::ComponentPeer* attachedPeer = nullptr;
    juce::uint32 lastSignalMs = 0;
    bool active = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RepaintFallback)
};
