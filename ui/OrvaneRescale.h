#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace orvaneRescale
{
/** The interface sizes offered, as percentages of the content's own (base) size. */
inline constexpr int allowedPercents[] = { 75, 100, 150, 200 };

[[nodiscard]] bool isAllowedPercent (int percent) noexcept;

/** Keeps one content component at its base size and shows it through a uniform scale transform;
    asks its host, through the size-request callback, for the window size a percentage needs. */
class Surface final : public juce::Component,
                      private juce::ComponentListener
{
public:
    using SizeRequest = std::function<void (int width, int height)>;

    /** Takes sole ownership of content, which must already have its base size. */
    Surface (std::unique_ptr<juce::Component> content, const juce::String& applicationName,
             const juce::Font& rowFont, SizeRequest onSizeRequest);
    ~Surface() override;

    /** Asks for the size of the given percentage (100 when it is not an allowed one), shrunk to the
        largest allowed value that fits on the display. */
    void applyScale (int percent, bool save);

    /** While locked the interface size cannot be changed by the user. */
    void setLocked (bool shouldBeLocked);
    [[nodiscard]] bool isLocked() const noexcept { return locked; }

    /** True when the content at that percentage fits on the display showing the surface; also true
        when the display or the surface's on-screen size cannot be determined. */
    [[nodiscard]] bool fitsOnDisplay (int percent) const;

    [[nodiscard]] juce::Component* getContent() const noexcept { return content.get(); }
    [[nodiscard]] int getCurrentPercent() const noexcept { return currentPercent; }
    [[nodiscard]] int getRequestedPercent() const noexcept { return requestedPercent; }
    [[nodiscard]] juce::String getSettingsName() const { return settingsName; }

    void resized() override;

private:
    void componentMovedOrResized (juce::Component&, bool wasMoved, bool wasResized) override;

    std::unique_ptr<juce::Component> content;
    juce::String settingsName;
    juce::Font rowFont;
    SizeRequest sizeRequest;

    int baseWidth = 0;
    int baseHeight = 0;
    int currentPercent = 100;
    int requestedPercent = 0;
    bool saveWhenReached = false;
    bool locked = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Surface)
};

/** The window's content: owns the surface and gives it its full bounds. */
class AppContent final : public juce::Component
{
public:
    AppContent() = default;
    ~AppContent() override;

    /** Takes the surface (the previous one, if any, is deleted) and shows it over the whole area. */
    void setSurface (std::unique_ptr<Surface> newSurface);
    [[nodiscard]] Surface* getSurface() const noexcept { return surface.get(); }

    void resized() override;

private:
    std::unique_ptr<Surface> surface;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AppContent)
};
} // namespace orvaneRescale
