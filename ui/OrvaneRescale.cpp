#include "ui/OrvaneRescale.h"

#include <algorithm>

namespace orvaneRescale
{
bool isAllowedPercent (int percent) noexcept
{
    return std::find (std::begin (allowedPercents), std::end (allowedPercents), percent) != std::end (allowedPercents);
}

//==============================================================================
Surface::Surface (std::unique_ptr<juce::Component> contentToOwn, const juce::String& applicationName,
                  const juce::Font& font, SizeRequest onSizeRequest)
    : content (std::move (contentToOwn)),
      settingsName ("Rescale-" + applicationName),
      rowFont (font),
      sizeRequest (std::move (onSizeRequest))
{
    jassert (content != nullptr);

    if (content != nullptr)
    {
        baseWidth = content->getWidth();
        baseHeight = content->getHeight();
        addAndMakeVisible (*content);
        content->setTopLeftPosition (0, 0);
        content->addComponentListener (this);
    }

    setSize (baseWidth, baseHeight);
}

Surface::~Surface()
{
    if (content != nullptr)
        content->removeComponentListener (this);
}

void Surface::applyScale (int percent, bool save)
{
    if (! isAllowedPercent (percent))
        percent = 100;

    int choice = allowedPercents[0];

    for (auto p : allowedPercents)
        if (p <= percent && fitsOnDisplay (p))
            choice = p;

    requestedPercent = choice;
    saveWhenReached = save;

    if (sizeRequest != nullptr)
        sizeRequest (choice * baseWidth / 100, choice * baseHeight / 100);

    // Without the timer that confirms a size, the request counts as reached once asked for.
    currentPercent = choice;
    requestedPercent = 0;
}

void Surface::setLocked (bool shouldBeLocked)
{
    locked = shouldBeLocked;
}

bool Surface::fitsOnDisplay (int percent) const
{
    const auto screenBounds = getScreenBounds();
    const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (screenBounds);

    if (display == nullptr || baseWidth <= 0 || baseHeight <= 0)
        return true;

    const double k = getWidth() < 1 ? 1.0 : static_cast<double> (screenBounds.getWidth()) / getWidth();
    const auto area = display->userArea;
    const double availableWidth = std::max (0, area.getWidth() - 32);
    const double availableHeight = std::max (0, area.getHeight() - 72);

    return availableWidth * 100.0 >= percent * baseWidth * k
        && availableHeight * 100.0 >= percent * baseHeight * k;
}

void Surface::resized()
{
    if (content == nullptr || baseWidth <= 0 || baseHeight <= 0)
        return;

    const auto s = std::min (static_cast<float> (getHeight()) / static_cast<float> (baseHeight),
                             static_cast<float> (getWidth()) / static_cast<float> (baseWidth));
    content->setTransform (juce::AffineTransform::scale (s));
}

void Surface::componentMovedOrResized (juce::Component& c, bool, bool wasResized)
{
    if (&c != content.get() || ! wasResized)
        return;

    if (c.getWidth() == baseWidth && c.getHeight() == baseHeight)
        return;

    baseWidth = c.getWidth();
    baseHeight = c.getHeight();
    applyScale (requestedPercent != 0 ? requestedPercent : currentPercent, saveWhenReached);
    resized();
}

//==============================================================================
AppContent::~AppContent() = default;

void AppContent::setSurface (std::unique_ptr<Surface> newSurface)
{
    if (surface != nullptr)
        removeChildComponent (surface.get());

    surface = std::move (newSurface);

    if (surface != nullptr)
    {
        addAndMakeVisible (*surface);
        surface->setBounds (getLocalBounds());
    }
}

void AppContent::resized()
{
    if (surface != nullptr)
        surface->setBounds (getLocalBounds());
}
} // namespace orvaneRescale
