#include "app/RepaintFallback.h"

RepaintFallback::RepaintFallback (juce::Component& windowToWatch)
    : window (windowToWatch),
      lastSignalMs (juce::Time::getMillisecondCounter())
{
    attachTo (window.getPeer());
    startTimer (tickMs);
}

RepaintFallback::~RepaintFallback()
{
    stopTimer();
    attachTo (nullptr);
}

void RepaintFallback::attachTo (juce::ComponentPeer* peer)
{
    if (peer == attachedPeer)
        return;

    // A peer the window has replaced (a change of title bar, say) may be gone already.
    if (attachedPeer != nullptr && juce::ComponentPeer::isValidPeer (attachedPeer))
        attachedPeer->removeVBlankListener (this);

    attachedPeer = peer;

    if (attachedPeer != nullptr)
        attachedPeer->addVBlankListener (this);
}

void RepaintFallback::onVBlank()
{
    lastSignalMs = juce::Time::getMillisecondCounter();
    active = false;
}

void RepaintFallback::timerCallback()
{
    attachTo (window.getPeer());

    if (juce::Time::getMillisecondCounter() - lastSignalMs < graceMs)
        return;

    active = true;

    // Painting one window can open or close another, so the list is read again at every step.
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        if (auto* peer = juce::ComponentPeer::getPeer (i))
            peer->performAnyPendingRepaintsNow();
}
