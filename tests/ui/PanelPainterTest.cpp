/*
 * Tests the panel painting from the bottom up: the default style, the blur, the cache of blurred
 * shadow masks, the drawing of one shadow and finally the whole panel. Blur results are read as
 * raw stored bytes, so rounding can be bounded exactly, while the drawing tests sample finished
 * pixels on a transparent canvas. The shadow cache is shared by the tests of a process, so its
 * size is compared with a value taken at the start of the test. Sizes that must create a new entry
 * therefore have to be ones that nothing else in the process has requested.
 */
#include <gtest/gtest.h>

#include "ui/OrvanePanel.h"

#include <cmath>
#include <cstdint>

namespace
{
using namespace Orvane::ui;

/** The pixels of a single-channel image, row by row. */
std::vector<int> alphaValues (const juce::Image& image)
{
    // A plain vector lets whole images be compared by content; two juce::Image objects compare by
    // the pixel data they share.
    std::vector<int> values;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            values.push_back (image.getPixelAt (x, y).getAlpha());
    return values;
}

// Fills each byte of the pixel, so every channel starts with a total of 255 whatever the format,
// and one set of checks fits them all.
juce::Image singleBrightPixel (juce::Image::PixelFormat format, int size, int cx, int cy)
{
    juce::Image image (format, size, size, true);
    juce::Image::BitmapData data (image, juce::Image::BitmapData::writeOnly);
    auto* p = data.getPixelPointer (cx, cy);
    for (int c = 0; c < data.pixelStride; ++c)
        p[c] = 255;
    return image;
}

// Sums the stored bytes without dividing by alpha, as getPixelAt() would do; that division would
// hide the blur's own rounding.
juce::int64 channelTotal (const juce::Image& image, int channel)
{
    const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);
    juce::int64 total = 0;
    for (int y = 0; y < data.height; ++y)
        for (int x = 0; x < data.width; ++x)
            total += data.getPixelPointer (x, y)[channel];
    return total;
}

// The channel is a byte index inside the pixel and must stay below pixelStride. It is not tied to
// a certain colour, since the byte order depends on the platform.
int channelAt (const juce::Image& image, int x, int y, int channel)
{
    const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);
    return data.getPixelPointer (x, y)[channel];
}
} // namespace

// Pins the defaults field by field. Colours are written with alpha first: 0x7A000000 is black at
// 122 of 255, about 48 %.
TEST (PanelStyle, DefaultsAreTheProgramsPanelLook)
{
    const auto s = PanelStyle::makeDefault();
    EXPECT_EQ (s.shadow1Colour.getARGB(), 0x7A000000u);
    EXPECT_EQ (s.shadow1Radius, 52);
    EXPECT_FLOAT_EQ (s.shadow1Spread, 8.0f);
    EXPECT_FLOAT_EQ (s.shadow1OffsetY, 16.0f);
    EXPECT_EQ (s.shadow2Colour.getARGB(), 0x3B000000u);
    EXPECT_EQ (s.shadow2Radius, 32);
    EXPECT_FLOAT_EQ (s.shadow2Spread, 4.0f);
    EXPECT_FLOAT_EQ (s.shadow2OffsetY, 5.0f);
    EXPECT_EQ (s.bodyTopColour.getARGB(), 0xDE0F0F12u);
    EXPECT_EQ (s.bodyBottomColour.getARGB(), 0xD1030305u);
    EXPECT_EQ (s.outlineColour.getARGB(), 0x2EFFFFFFu);
    EXPECT_EQ (s.sheenColour.getARGB(), 0x14FFFFFFu);
    EXPECT_EQ (s.shadeColour.getARGB(), 0x3D000000u);
    EXPECT_FLOAT_EQ (s.cornerRadius, 18.0f);
    EXPECT_FLOAT_EQ (s.outlineThickness, 1.0f);
}

//==============================================================================
TEST (StackBlur, SingleBrightPixelSpreadsSymmetricallyAndKeepsItsTotal)
{
    // The image leaves room around the blur: at the largest radius, 9, it covers 11 to 29 and the
    // loop looks at 10 to 30, inside 0 to 40. The image border therefore has no influence.
    constexpr int size = 41, centre = 20;

    struct Case
    {
        juce::Image::PixelFormat format;
        int radius;
    };
    for (const auto& c : { Case { juce::Image::SingleChannel, 2 }, Case { juce::Image::SingleChannel, 7 },
                           Case { juce::Image::RGB, 5 }, Case { juce::Image::ARGB, 9 } })
    {
        SCOPED_TRACE ("format " + std::to_string (static_cast<int> (c.format)) + " radius " + std::to_string (c.radius));
        auto image = singleBrightPixel (c.format, size, centre, centre);
        stackBlur (image, c.radius);

        const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);
        // Goes by the bytes a pixel really has here, because the size of an RGB pixel is up to the
        // image type.
        for (int channel = 0; channel < data.pixelStride; ++channel)
        {
            // Mirror images across both axes carry the same value; across the diagonal too, up to
            // the rounding between the two passes.
            for (int dy = -c.radius - 1; dy <= c.radius + 1; ++dy)
                for (int dx = -c.radius - 1; dx <= c.radius + 1; ++dx)
                {
                    const int v = channelAt (image, centre + dx, centre + dy, channel);
                    EXPECT_EQ (v, channelAt (image, centre - dx, centre + dy, channel));
                    EXPECT_EQ (v, channelAt (image, centre + dx, centre - dy, channel));
                    EXPECT_NEAR (v, channelAt (image, centre + dy, centre + dx, channel), 1);
                    if (std::abs (dx) > c.radius || std::abs (dy) > c.radius)
                    {
                        // The blur has to end sharply at its radius. The padding around cached
                        // shadows could not hold the whole mask if it reached further.
                        EXPECT_EQ (v, 0) << "outside the radius at " << dx << "," << dy;
                    }
                }

            // The peak moved out: the centre is the largest value and well below 255.
            const int peak = channelAt (image, centre, centre, channel);
            // The weights fall off in a triangle. For radius 2 they are 1, 2, 3, 2, 1 with a sum
            // of 9, so two passes leave about 255 * 3 / 9 * 3 / 9 = 28 in the centre.
            EXPECT_LT (peak, 255);
            EXPECT_GT (peak, 0);
            EXPECT_GT (channelAt (image, centre + c.radius / 2, centre, channel), 0);

            // Each output is rounded down once per pass: the total is kept within one unit per
            // touched pixel and per pass.
            const auto total = channelTotal (image, channel);
            // The square the blur can reach. For radius 2 it has 25 pixels, so two passes may lose
            // up to 50 and the total must be at least 205. Rounding down never adds, hence the
            // upper limit of 255.
            const int touched = (2 * c.radius + 1) * (2 * c.radius + 1);
            EXPECT_LE (total, 255);
            EXPECT_GE (total, 255 - 2 * touched);
        }
    }
}

TEST (StackBlur, RadiusIsClampedToTwoAndTwoHundredFiftyFour)
{
    const auto blurred = [] (int size, int radius) {
        auto image = singleBrightPixel (juce::Image::SingleChannel, size, size / 2, size / 2);
        stackBlur (image, radius);
        return alphaValues (image);
    };

    EXPECT_EQ (blurred (21, 0), blurred (21, 2));
    EXPECT_EQ (blurred (21, 1), blurred (21, 2));
    EXPECT_EQ (blurred (21, -5), blurred (21, 2));
    // Shows that the radius still matters above the lower limit, so the equalities before it are
    // not trivially true.
    EXPECT_NE (blurred (21, 3), blurred (21, 2));

    // A step edge along a long row tells the large radii apart.
    const auto stepBlurred = [] (int radius) {
        // A lone pixel is no use at this width: with radius 254 the weights sum to 255 * 255,
        // leaving at most 1 of its 255. The edge at x 600 becomes a long ramp, and the row extends
        // past it by more than the radius on both sides.
        juce::Image row (juce::Image::SingleChannel, 1201, 1, true);
        row.clear ({ 0, 0, 600, 1 }, juce::Colours::white);
        stackBlur (row, radius);
        return alphaValues (row);
    };
    EXPECT_EQ (stepBlurred (1000), stepBlurred (254));
    EXPECT_EQ (stepBlurred (255), stepBlurred (254));
    // One step below the upper limit must still change the ramp, which places the limit at 254
    // exactly.
    EXPECT_NE (stepBlurred (253), stepBlurred (254));
}

TEST (StackBlur, UniformImageStaysUniformUpToRounding)
{
    juce::Image image (juce::Image::ARGB, 30, 20, false);
    image.clear (image.getBounds(), juce::Colour (0xC0406080u));
    // Read back from the image and not taken from the literal, since storing a half-transparent
    // colour already rounds it.
    const auto before = image.getPixelAt (10, 10);
    stackBlur (image, 6);

    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
        {
            const auto after = image.getPixelAt (x, y);
            // Border pixels are included, so the blur must treat the area beyond the image as a
            // continuation of its edge; counting it as empty would darken the rim. The assertion
            // stops at the first bad pixel instead of reporting hundreds.
            ASSERT_NEAR (after.getAlpha(), before.getAlpha(), 1) << x << "," << y;
            ASSERT_NEAR (after.getRed(), before.getRed(), 2) << x << "," << y;
        }
}

//==============================================================================
TEST (ShadowCache, OneImagePerDistinctKeyReusedAfterwards)
{
    const juce::Colour colour (0x7A000000u);
    const auto start = getShadowCacheSize();

    const auto first = getShadowImage (317, 211, 12.0f, colour, 9);
    EXPECT_EQ (getShadowCacheSize(), start + 1);
    // The mask is larger than the box by the padding on both sides, which gives the blur room to
    // fade out.
    EXPECT_EQ (first.getWidth(), 317 + 2 * shadowPadding (9));
    EXPECT_EQ (first.getHeight(), 211 + 2 * shadowPadding (9));
    EXPECT_EQ (first.getFormat(), juce::Image::ARGB);

    // One pixel wider is a new entry; returning to the first size reuses its pixels.
    const auto wider = getShadowImage (318, 211, 12.0f, colour, 9);
    EXPECT_EQ (getShadowCacheSize(), start + 2);
    const auto again = getShadowImage (317, 211, 12.0f, colour, 9);
    EXPECT_EQ (getShadowCacheSize(), start + 2);
    // Image objects are handles to shared pixels, so equal pixel data pointers mean the cached
    // image itself came back and not a repainted copy.
    EXPECT_EQ (again.getPixelData(), first.getPixelData());
    EXPECT_NE (wider.getPixelData(), first.getPixelData());

    // Corner (to a hundredth), radius and colour are part of the key.
    (void) getShadowImage (317, 211, 12.001f, colour, 9);
    // 12.001 is 1200 hundredths, the same as 12.0, so no entry is added. The three calls after it
    // change one part of the key each and bring the count from 2 to 5.
    EXPECT_EQ (getShadowCacheSize(), start + 2);
    (void) getShadowImage (317, 211, 12.5f, colour, 9);
    (void) getShadowImage (317, 211, 12.0f, colour, 10);
    (void) getShadowImage (317, 211, 12.0f, colour.withAlpha (0.5f), 9);
    EXPECT_EQ (getShadowCacheSize(), start + 5);

    // Radii below 3 all become 2; sizes below 2 become 1.
    const auto small = getShadowImage (0, 1, 0.0f, colour, 0);
    (void) getShadowImage (1, -4, 0.0f, colour, 2);
    // Both calls end up as a 1 x 1 box with radius 2, so together they add a single entry.
    EXPECT_EQ (getShadowCacheSize(), start + 6);
    EXPECT_EQ (small.getWidth(), 1 + 2 * shadowPadding (2));
}

TEST (ShadowCache, MaskIsABlurredRoundedRectangleOfTheColoursAlpha)
{
    const auto image = getShadowImage (100, 60, 10.0f, juce::Colour (0x80000000u), 8);
    const int pad = shadowPadding (8);

    EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0);                       // far margin
    // The centre of the 100 x 60 box is 30 pixels from the nearest edge, beyond the radius of 8,
    // so the blur leaves the colour's full alpha.
    EXPECT_NEAR (image.getPixelAt (pad + 50, pad + 30).getAlpha(), 0x80, 2); // deep inside
    // On a straight edge about half of the blur falls inside the box, so the alpha lies near half
    // of 0x80, which is 0x40.
    const int edge = image.getPixelAt (pad, pad + 30).getAlpha();            // soft edge
    EXPECT_GT (edge, 0x20);
    EXPECT_LT (edge, 0x60);
    // The box covers rows pad to pad + 59, so pad - 10 and pad + 69 are both ten rows away from
    // it.
    EXPECT_EQ (image.getPixelAt (pad + 50, pad - 10).getAlpha(),
               image.getPixelAt (pad + 50, pad + 60 + 9).getAlpha()); // symmetric
}

TEST (DrawShadow, TransparentColourDrawsNothingAndCachesNothing)
{
    juce::Image canvas (juce::Image::ARGB, 200, 200, true);
    juce::Graphics g (canvas);
    // An opaque fill makes sure that anything drawn by mistake would show up in the sampled
    // pixels.
    g.setColour (juce::Colours::black);

    const auto start = getShadowCacheSize();
    drawShadow (g, { 40.0f, 40.0f, 91.0f, 73.0f }, 12.0f, juce::Colour (0x00000000u), 20, 4.0f, 5.0f);
    EXPECT_EQ (getShadowCacheSize(), start);
    for (int y = 0; y < 200; y += 7)
        for (int x = 0; x < 200; x += 7)
            ASSERT_EQ (canvas.getPixelAt (x, y).getAlpha(), 0);

    // The mask shapes the context's current fill, moved by the offset and grown by the spread.
    g.setColour (juce::Colour (0xFF00FF00u));
    // The box spans y 40 to 113. A spread of 4 makes it 36 to 117 and the offset of 30 moves it to
    // 66 to 147, so y 145 is still inside and y 25 is far above.
    drawShadow (g, { 40.0f, 40.0f, 91.0f, 73.0f }, 12.0f, juce::Colour (0xFF000000u), 6, 4.0f, 30.0f);
    EXPECT_EQ (getShadowCacheSize(), start + 1);
    const auto inside = canvas.getPixelAt (85, 100);
    // The shadow colour is black but the result is green: its alpha goes into the mask, and the
    // hue comes from the context's fill.
    EXPECT_EQ (inside.getGreen(), 0xFF);
    EXPECT_EQ (inside.getRed(), 0);
    EXPECT_GT (canvas.getPixelAt (85, 145).getAlpha(), 0x80); // below the box, inside the offset shadow
    EXPECT_LT (canvas.getPixelAt (85, 25).getAlpha(), 0x10);  // above it, the shadow has moved away
}

//==============================================================================
TEST (DrawPanel, BodySheenShadeAndOutlineStayInsideTheRoundedBounds)
{
    auto style = PanelStyle::makeDefault();
    style.cornerRadius = 12.0f;

    juce::Image canvas (juce::Image::ARGB, 300, 240, true);
    {
        juce::Graphics g (canvas);
        g.setColour (juce::Colours::black);
        drawPanel (g, { 50.0f, 40.0f, 200.0f, 160.0f }, style);
    }

    // Nothing outside the panel, not even its shadows; the rounded corner stays clear.
    EXPECT_EQ (canvas.getPixelAt (49, 100).getAlpha(), 0);
    // Ten pixels below the panel, where a shadow with an offset of 16 and a spread of 8 would show
    // if it were not clipped.
    EXPECT_EQ (canvas.getPixelAt (150, 210).getAlpha(), 0);
    // The corner's circle is centred at (62, 52). This pixel is about 14.8 away from it, more than
    // the radius of 12, so it lies outside the rounding.
    EXPECT_EQ (canvas.getPixelAt (51, 41).getAlpha(), 0);

    // Inside, the body over the shadows is almost opaque, the top lighter than the bottom.
    const auto top = canvas.getPixelAt (150, 50);
    const auto bottom = canvas.getPixelAt (150, 190);
    // The body's own alpha is at most 0xDE, below this limit, so the check passes only if the
    // shadows are painted underneath it as well.
    EXPECT_GT (top.getAlpha(), 0xE8);
    EXPECT_GT (bottom.getAlpha(), 0xE8);
    EXPECT_GT (top.getBrightness(), bottom.getBrightness());

    // The outline is a light line along the edge.
    EXPECT_GT (canvas.getPixelAt (50, 120).getBrightness(), canvas.getPixelAt (53, 120).getBrightness());
}

TEST (DrawPanel, TinyPanelStillPaintsBodyAndOutline)
{
    auto style = PanelStyle::makeDefault();
    // Square corners, because rounding would cut into the four pixels this panel has.
    style.cornerRadius = 0.0f;

    juce::Image canvas (juce::Image::ARGB, 10, 10, true);
    {
        juce::Graphics g (canvas);
        // Covers pixels 4 and 5 on both axes. The neighbours at 3 and 6 must stay empty although
        // the default shadows are many times larger than the panel.
        drawPanel (g, { 4.0f, 4.0f, 2.0f, 2.0f }, style);
    }

    EXPECT_GT (canvas.getPixelAt (4, 4).getAlpha(), 0);
    EXPECT_GT (canvas.getPixelAt (5, 5).getAlpha(), 0);
    EXPECT_EQ (canvas.getPixelAt (3, 4).getAlpha(), 0);
    EXPECT_EQ (canvas.getPixelAt (6, 6).getAlpha(), 0);
}
