#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstddef>

namespace Orvane::ui
{
/** The parameters of one dark, glassy panel: two blurred shadow layers, a vertical body gradient,
    a light sheen over the top, a darker shade over the bottom and a thin light outline. */
struct PanelStyle
{
    juce::Colour shadow1Colour;
    int shadow1Radius = 0;
    float shadow1Spread = 0.0f;
    float shadow1OffsetY = 0.0f;

    juce::Colour shadow2Colour;
    int shadow2Radius = 0;
    float shadow2Spread = 0.0f;
    float shadow2OffsetY = 0.0f;

    juce::Colour bodyTopColour;
    juce::Colour bodyBottomColour;
    juce::Colour outlineColour;
    juce::Colour sheenColour;
    juce::Colour shadeColour;

    float cornerRadius = 0.0f;
    float outlineThickness = 0.0f;

    /** The program's panel look. */
    [[nodiscard]] static PanelStyle makeDefault();
};

/** Paints a panel over bounds (in the caller's coordinates). Everything, shadows included, is
    drawn inside the panel's rounded outline. The shadow masks are filled with the context's
    current fill, so set that before calling. */
void drawPanel (juce::Graphics& g, juce::Rectangle<float> bounds, const PanelStyle& style);

/** Fills the context's current fill through a blurred rounded-rectangle mask the size of bounds
    grown by spread and moved down by offsetY. The colour's alpha shapes the mask; an alpha of 0
    draws nothing. */
void drawShadow (juce::Graphics& g, juce::Rectangle<float> bounds, float cornerRadius, juce::Colour colour,
                 int blurRadius, float spread, float offsetY);

/** The blurred mask for a rounded rectangle of width x height with a margin of
    max(2 * blurRadius + 6, 6) on every side; made once per distinct size, corner, radius and
    colour, then shared for the rest of the program's life. */
[[nodiscard]] juce::Image getShadowImage (int width, int height, float cornerRadius, juce::Colour colour,
                                          int blurRadius);

/** Number of shadow images made so far. */
[[nodiscard]] std::size_t getShadowCacheSize();

/** The margin around a shadow image's rounded rectangle for a blur radius. */
[[nodiscard]] constexpr int shadowPadding (int blurRadius) noexcept
{
    return 2 * blurRadius + 6 > 6 ? 2 * blurRadius + 6 : 6;
}

/** Stack blur in place over every channel of the image (ARGB, RGB or single-channel), with the
    radius clamped to 2..254. Integer arithmetic; edges repeat their outermost pixel. */
void stackBlur (juce::Image& image, int radius);

/** The same over raw interleaved 8-bit pixels. */
void stackBlur (juce::uint8* pixels, int width, int height, int lineStride, int pixelStride, int radius);
} // namespace Orvane::ui
