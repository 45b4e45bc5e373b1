/*
 * Paints a translucent panel with two soft shadows, a sheen, a shade and an outline, and holds the
 * stack blur that softens the shadows. drawPanel calls drawShadow, which takes an image from
 * getShadowImage as a clip mask; getShadowImage draws a rounded rectangle, blurs it through
 * stackBlur and keeps the result in a static map. stackBlur runs blurPass along the rows, then
 * down the columns. For each line, primeBlurStack must set up the running sums and the ring of
 * pixels before sweepBlurLine moves them along.
 */
#include "ui/OrvanePanel.h"

#include <array>
#include <map>
#include <tuple>
#include <vector>

namespace Orvane::ui
{
namespace
{
//==============================================================================
// Stack blur. The sum over the stack of a radius r carries weights 1, 2, ..., r + 1, ..., 2, 1,
// which add up to (r + 1)^2; the division by that is done as a multiply and a shift. For each
// radius the shift is the largest that keeps the multiplier at or below 512, and the multiplier is
// 2^shift / (r + 1)^2 rounded up: these are the algorithm's usual tables.
constexpr int maxBlurRadius = 254;
constexpr int minBlurRadius = 2;

struct BlurTables
{
    std::array<juce::uint32, maxBlurRadius + 1> mul {};
    std::array<int, maxBlurRadius + 1> shr {};
};

constexpr BlurTables makeBlurTables()
{
    BlurTables t;

    for (int r = 0; r <= maxBlurRadius; ++r)
    {
        const juce::uint64 weight = static_cast<juce::uint64> (r + 1) * static_cast<juce::uint64> (r + 1);
        int shift = 0;

        // The test looks one shift ahead, so the loop stops on the last shift that still fits.
        // Radius 2 has weight 9: shift 12 gives 456, shift 13 would give 911, so 12 stays.
        while (((juce::uint64 { 1 } << (shift + 1)) + weight - 1) / weight <= 512)
            ++shift;

        t.shr[static_cast<size_t> (r)] = shift;
        // Rounding up keeps flat areas unchanged. For radius 2 and a line of 255 the sum is 2295,
        // and (2295 * 456) >> 12 is 255; a multiplier of 455 would give 254.
        t.mul[static_cast<size_t> (r)] = static_cast<juce::uint32> (((juce::uint64 { 1 } << shift) + weight - 1) / weight);
    }

    return t;
}

constexpr BlurTables blurTables = makeBlurTables();

// Spot checks against the published tables.
static_assert (blurTables.mul[0] == 512 && blurTables.shr[0] == 9);
static_assert (blurTables.mul[1] == 512 && blurTables.shr[1] == 11);
static_assert (blurTables.mul[2] == 456 && blurTables.shr[2] == 12);
static_assert (blurTables.mul[6] == 335 && blurTables.shr[6] == 14);
static_assert (blurTables.mul[45] == 496 && blurTables.shr[45] == 20);
static_assert (blurTables.mul[46] == 475 && blurTables.shr[46] == 20);
static_assert (blurTables.mul[127] == 512 && blurTables.shr[127] == 23);
static_assert (blurTables.mul[253] == 261 && blurTables.shr[253] == 24);
static_assert (blurTables.mul[254] == 259 && blurTables.shr[254] == 24);

/** The running sums of one line's pass, one per channel. */
struct BlurSums
{
    // sum is the weighted total around the current centre. sumIn is the plain total of the slots
    // right of the centre, sumOut that of the centre and the slots left of it. They must start at
    // zero because priming only adds to them.
    juce::uint32 sum[4] {}, sumIn[4] {}, sumOut[4] {};
};

/** Fills the stack for a line starting at `start`: the left half, centre included, repeats the
    first pixel; the right half holds the next `radius` pixels (the last one repeated). */
void primeBlurStack (const juce::uint8* start, int step, int last, int channels, int radius,
                     std::vector<juce::uint8>& stack, BlurSums& s)
{
    // Example with radius 2 and pixels 10, 20, 30, 40: the stack becomes 10 10 10 20 30, sum is 10
    // * 6 + 20 * 2 + 30 = 130, sumOut is 30 and sumIn is 50.
    for (int i = 0; i <= radius; ++i)
    {
        auto* slot = &stack[static_cast<size_t> (i * channels)];

        for (int c = 0; c < channels; ++c)
        {
            slot[c] = start[c];
            s.sum[c] += start[c] * static_cast<juce::uint32> (i + 1);
            s.sumOut[c] += start[c];
        }
    }

    for (int i = 1; i <= radius; ++i)
    {
        // The jmin keeps the read inside lines shorter than the radius; a line of one pixel has
        // last = 0 and rereads that pixel.
        const auto* src = start + static_cast<std::ptrdiff_t> (juce::jmin (i, last)) * step;
        auto* slot = &stack[static_cast<size_t> ((i + radius) * channels)];

        for (int c = 0; c < channels; ++c)
        {
            slot[c] = src[c];
            s.sum[c] += src[c] * static_cast<juce::uint32> (radius + 1 - i);
            s.sumIn[c] += src[c];
        }
    }
}

/** Writes the blurred line over itself, moving the stack along one pixel at a time. */
void sweepBlurLine (juce::uint8* start, int count, int step, int channels, int radius,
                    std::vector<juce::uint8>& stack, BlurSums& s)
{
    const int div = 2 * radius + 1;
    // Held in 64 bits so the product with sum is 64-bit too. At radius 254 a full sum of 16581375
    // times 259 comes close to the 32-bit limit.
    const juce::uint64 mul = blurTables.mul[static_cast<size_t> (radius)];
    const int shr = blurTables.shr[static_cast<size_t> (radius)];
    const int last = count - 1;

    // sp is the ring slot of the centre pixel; xp is the line index of the newest pixel in the
    // stack.
    int sp = radius;
    int xp = juce::jmin (radius, last);
    const auto* src = start + static_cast<std::ptrdiff_t> (xp) * step;
    auto* dst = start;

    for (int x = 0; x < count; ++x)
    {
        for (int c = 0; c < channels; ++c)
        {
            dst[c] = static_cast<juce::uint8> ((s.sum[c] * mul) >> shr);
            // Removing sumOut lowers the weight of the centre and of each slot to its left by one;
            // adding sumIn below raises the right side by one. Continuing the example: 130 - 30 =
            // 100, pixel 40 enters, sumIn becomes 90 and sum 190, which is 10 + 20 + 60 + 60 + 40.
            s.sum[c] -= s.sumOut[c];
        }

        dst += step;

        // The oldest pixel sits radius slots behind the centre. Adding div first avoids a negative
        // index: with radius 2, sp = 2 gives 5, which wraps to 0.
        int stackStart = sp + div - radius;
        if (stackStart >= div)
            stackStart -= div;

        auto* slot = &stack[static_cast<size_t> (stackStart * channels)];

        // src runs ahead of dst, so pixels enter the stack before they are overwritten. At the
        // line's end the last pixel is fed in repeatedly; it is read after its own overwrite only
        // in the final round, which no output follows.
        if (xp < last)
        {
            src += step;
            ++xp;
        }

        for (int c = 0; c < channels; ++c)
        {
            s.sumOut[c] -= slot[c];
            slot[c] = src[c];
            s.sumIn[c] += src[c];
            s.sum[c] += s.sumIn[c];
        }

        if (++sp >= div)
            sp = 0;

        slot = &stack[static_cast<size_t> (sp * channels)];

        // The new centre moves from the rising side to the falling side, ready for the next step.
        for (int c = 0; c < channels; ++c)
        {
            s.sumOut[c] += slot[c];
            s.sumIn[c] -= slot[c];
        }
    }
}

/** One pass along lines of `count` pixels `step` bytes apart; `lines` lines start `lineStep` apart. */
void blurPass (juce::uint8* pixels, int count, int step, int lines, int lineStep, int channels, int radius,
               std::vector<juce::uint8>& stack)
{
    for (int line = 0; line < lines; ++line)
    {
        // Each line needs fresh sums, but the stack buffer can be reused because priming writes
        // all 2 * radius + 1 slots.
        BlurSums sums;
        auto* const start = pixels + static_cast<std::ptrdiff_t> (line) * lineStep;
        primeBlurStack (start, step, count - 1, channels, radius, stack, sums);
        sweepBlurLine (start, count, step, channels, radius, stack, sums);
    }
}

//==============================================================================
struct ShadowKey
{
    int width, height, corner, blur;
    juce::uint32 colour;

    bool operator<(const ShadowKey& other) const noexcept
    {
        // Each field that changes the picture must take part, since keys that compare equal share
        // one image.
        return std::tie (width, height, corner, blur, colour)
               < std::tie (other.width, other.height, other.corner, other.blur, other.colour);
    }
};

std::map<ShadowKey, juce::Image>& shadowCache()
{
    static std::map<ShadowKey, juce::Image> cache;
    return cache;
}
} // namespace

//==============================================================================
void stackBlur (juce::uint8* pixels, int width, int height, int lineStride, int pixelStride, int radius)
{
    // pixelStride also serves as the channel count, and BlurSums has room for four.
    if (pixels == nullptr || width <= 0 || height <= 0 || pixelStride < 1 || pixelStride > 4)
        return;

    // The clamp keeps the table index in range; a radius of 0 or 1 therefore blurs as 2.
    radius = juce::jlimit (minBlurRadius, maxBlurRadius, radius);
    std::vector<juce::uint8> stack (static_cast<size_t> ((2 * radius + 1) * pixelStride));

    blurPass (pixels, width, pixelStride, height, lineStride, pixelStride, radius, stack);
    // Swapping the two strides turns columns into lines. This pass works on the output of the
    // first, which together spreads each pixel in both directions.
    blurPass (pixels, height, lineStride, width, pixelStride, pixelStride, radius, stack);
}

void stackBlur (juce::Image& image, int radius)
{
    if (! image.isValid())
        return;

    juce::Image::BitmapData data (image, juce::Image::BitmapData::readWrite);
    stackBlur (data.data, data.width, data.height, data.lineStride, data.pixelStride, radius);
}

//==============================================================================
PanelStyle PanelStyle::makeDefault()
{
    PanelStyle s;
    s.shadow1Colour = juce::Colour (0x7A000000u);
    s.shadow1Radius = 52;
    s.shadow1Spread = 8.0f;
    s.shadow1OffsetY = 16.0f;
    s.shadow2Colour = juce::Colour (0x3B000000u);
    s.shadow2Radius = 32;
    s.shadow2Spread = 4.0f;
    s.shadow2OffsetY = 5.0f;
    // fromFloatRGBA takes alpha last, unlike the hexadecimal colours, which have it first. Both
    // body colours are translucent, so the shadows painted beneath show through.
    s.bodyTopColour = juce::Colour::fromFloatRGBA (0.06f, 0.06f, 0.07f, 0.87f);
    s.bodyBottomColour = juce::Colour::fromFloatRGBA (0.01f, 0.01f, 0.02f, 0.82f);
    s.outlineColour = juce::Colours::white.withAlpha (0.18f);
    s.sheenColour = juce::Colours::white.withAlpha (0.08f);
    s.shadeColour = juce::Colour (0x3D000000u);
    s.cornerRadius = 18.0f;
    s.outlineThickness = 1.0f;
    return s;
}

juce::Image getShadowImage (int width, int height, float cornerRadius, juce::Colour colour, int blurRadius)
{
    // Sizes and radius are clamped before the key is built, so widths 0 and 1, or radii 0 and 2,
    // find the same entry.
    if (width < 2)
        width = 1;
    if (height < 2)
        height = 1;
    if (blurRadius < 3)
        blurRadius = 2;

    // The corner is keyed in hundredths of a pixel: 18.0 and 18.004 both become 1800.
    const ShadowKey key { width, height, juce::roundToInt (cornerRadius * 100.0f), blurRadius, colour.getARGB() };
    auto& cache = shadowCache();

    if (const auto found = cache.find (key); found != cache.end())
        return found->second;

    const int pad = shadowPadding (blurRadius);
    // The cleared margin on each side gives the blur transparent room to spread into.
    juce::Image image (juce::Image::ARGB, width + 2 * pad, height + 2 * pad, true);

    {
        // The block ends the Graphics object's life before the blur opens the pixels.
        juce::Graphics g (image);
        g.setColour (colour);
        g.fillRoundedRectangle (juce::Rectangle<float> (static_cast<float> (pad), static_cast<float> (pad),
                                                        static_cast<float> (width), static_cast<float> (height)),
                                cornerRadius);
    }

    if (! image.isNull() && blurRadius > 0)
        stackBlur (image, blurRadius);

    cache.emplace (key, image);
    // juce::Image shares its pixels by reference count, so drawing into the returned image would
    // alter the cached one.
    return image;
}

std::size_t getShadowCacheSize()
{
    return shadowCache().size();
}

void drawShadow (juce::Graphics& g, juce::Rectangle<float> bounds, float cornerRadius, juce::Colour colour,
                 int blurRadius, float spread, float offsetY)
{
    if (colour.getAlpha() == 0)
        return;

    // Spread applies to each side, hence twice in the size and once in the position: bounds 300
    // wide with spread 8 give 316.
    const int sw = juce::jmax (1, juce::roundToInt (bounds.getWidth() + 2.0f * spread));
    const int sh = juce::jmax (1, juce::roundToInt (bounds.getHeight() + 2.0f * spread));
    const auto image = getShadowImage (sw, sh, cornerRadius, colour, blurRadius);

    // The image's own margin, so a radius the image rounded up still lines up.
    const int pad = (image.getWidth() - juce::jmax (1, sw)) / 2;
    const int sx = juce::roundToInt (bounds.getX() - spread) - pad;
    const int sy = juce::roundToInt (bounds.getY() - spread + offsetY) - pad;

    if (g.getClipBounds().isEmpty())
        return;

    juce::Graphics::ScopedSaveState state (g);
    // The image's alpha becomes the clip, so the fill is strong in the middle and fades at the
    // blurred edge.
    g.reduceClipRegion (image, juce::AffineTransform::translation (static_cast<float> (sx), static_cast<float> (sy)));
    g.fillAll();
}

void drawPanel (juce::Graphics& g, juce::Rectangle<float> bounds, const PanelStyle& style)
{
    const float x = bounds.getX(), y = bounds.getY(), w = bounds.getWidth(), h = bounds.getHeight();
    const float c = style.cornerRadius;

    juce::Graphics::ScopedSaveState state (g);

    juce::Path clip;
    clip.addRoundedRectangle (bounds, c);
    // Set before any drawing, so all layers, shadows included, are cut to the rounded outline.
    g.reduceClipRegion (clip);

    drawShadow (g, bounds, c, style.shadow1Colour, style.shadow1Radius, style.shadow1Spread, style.shadow1OffsetY);
    drawShadow (g, bounds, c, style.shadow2Colour, style.shadow2Radius, style.shadow2Spread, style.shadow2OffsetY);

    g.setGradientFill (juce::ColourGradient (style.bodyTopColour, x, y, style.bodyBottomColour, x, y + h, false));
    g.fillRoundedRectangle (bounds, c);

    const float ix = x + 1.5f, iy = y + 1.5f;
    const float iw = juce::jmax (0.0f, w - 3.0f), ih = juce::jmax (0.0f, h - 3.0f);
    const float cx = ix + iw / 2.0f;

    // For h = 100 the sheen covers 1.5 to 47.5 below the top and the shade 46.5 to 98.5, so they
    // overlap by one pixel. The jmin only matters for panels under about 6 pixels high.
    const float sheenHeight = juce::jmin (ih, 0.46f * h);

    if (sheenHeight > 0.0f && iw > 0.0f)
    {
        g.setGradientFill (juce::ColourGradient (style.sheenColour, cx, iy,
                                                 style.sheenColour.withAlpha (0.0f), cx, iy + sheenHeight, false));
        g.fillRect (juce::Rectangle<float> (ix, iy, iw, sheenHeight));
    }

    const float shadeHeight = juce::jmin (ih, 0.52f * h);
    const float shadeTop = iy + ih - shadeHeight;

    if (shadeHeight > 0.0f && iw > 0.0f)
    {
        g.setGradientFill (juce::ColourGradient (style.shadeColour.withAlpha (0.0f), cx, shadeTop,
                                                 style.shadeColour, cx, shadeTop + shadeHeight, false));
        g.fillRect (juce::Rectangle<float> (ix, shadeTop, iw, shadeHeight));
    }

    // Drawn last, over the other layers. The half-pixel inset keeps a stroke one pixel thick
    // wholly inside the bounds, where the clip would otherwise cut off its outer half.
    g.setColour (style.outlineColour);
    g.drawRoundedRectangle (juce::Rectangle<float> (x + 0.5f, y + 0.5f, juce::jmax (0.0f, w - 1.0f), juce::jmax (0.0f, h - 1.0f)),
                            c, style.outlineThickness);
}
} // namespace Orvane::ui
