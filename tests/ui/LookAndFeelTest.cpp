/*
 * Checks the look-and-feel from its palette and font rule up to painted pixels, and the surface
 * that scales an application's content. The drawing tests share a fixture: they set a component's
 * ID, state and hover property, call one draw method on a transparent image and sample a few
 * points whose role follows from the geometry. Hover is an ordinary component property, so no
 * mouse or timer takes part. Embedded typefaces are compared by pointer, which works because a
 * face is created once and then shared. One test replaces the default look-and-feel and has to put
 * it back.
 */
#include <gtest/gtest.h>

#include "common/Portable.h"
#include "ui/OrvaneLookAndFeel.h"
#include "ui/OrvaneRescale.h"

#include <cmath>
#include <iostream>
#include <set>

namespace
{
using Orvane::ui::EmbeddedFace;
using Orvane::ui::embeddedTypeface;

// Used in failure messages. The switch has no default label, so compilers that warn about
// unhandled enumerators will point here when a face is added.
const char* faceName (EmbeddedFace face)
{
    switch (face)
    {
        case EmbeddedFace::montserratMedium: return "MontserratMedium";
        case EmbeddedFace::montserratBold: return "MontserratBold";
        case EmbeddedFace::montserratLight: return "MontserratLight";
        case EmbeddedFace::jostBlack: return "JostBlack";
        case EmbeddedFace::menlo: return "Menlo";
    }
    return "?";
}

// The last argument clears the image, so a pixel that nothing painted reads as alpha 0.
juce::Image blankImage (int w, int h)
{
    return juce::Image (juce::Image::ARGB, w, h, true);
}

/** Alpha-premultiplied pixels are compared unpremultiplied, within a small rounding tolerance. */
void expectPixel (const juce::Image& image, int x, int y, juce::Colour expected, int tolerance = 3)
{
    const auto actual = image.getPixelAt (x, y);
    SCOPED_TRACE (juce::String ("pixel (") + juce::String (x) + ", " + juce::String (y) + ") is "
                  + actual.toDisplayString (true) + ", expected " + expected.toDisplayString (true));
    EXPECT_NEAR (actual.getAlpha(), expected.getAlpha(), tolerance);

    // Channels are stored multiplied by alpha in 8 bits, so faint pixels lose their colour: at
    // alpha 13 one stored step is worth about 20 after division. Below the threshold only alpha is
    // compared.
    if (expected.getAlpha() > 0x30)
    {
        // The colour needs more room than alpha for the same reason: at alpha 77 one stored step
        // is already worth 255 / 77, about 3.3.
        EXPECT_NEAR (actual.getRed(), expected.getRed(), tolerance + 3);
        EXPECT_NEAR (actual.getGreen(), expected.getGreen(), tolerance + 3);
        EXPECT_NEAR (actual.getBlue(), expected.getBlue(), tolerance + 3);
    }
}

// Writes the property that hoverAlpha() reads, which puts a component at an exact hover level at
// once.
void setHover (juce::Component& c, double level)
{
    c.getProperties().set (hoverPropertyName, level);
}
} // namespace

//==============================================================================
TEST (OrvanePalette, ValuesAndHexParsing)
{
    EXPECT_EQ (Orvane::ui::windowBackground.getARGB(), 0xFF161616u);
    EXPECT_EQ (Orvane::ui::accentPink.getARGB(), 0xFFD366ACu);
    EXPECT_EQ (Orvane::ui::neutralGrey.getARGB(), 0xFF4C4C4Cu);

    // Characters that are not hexadecimal digits are skipped; the framework's parser agrees.
    EXPECT_EQ (Orvane::ui::argbFromHexText ("#FF-4c 4C:4c"), 0xFF4C4C4Cu);
    EXPECT_EQ (Orvane::ui::argbFromHexText (""), 0u);
    EXPECT_EQ (juce::Colour::fromString ("#FF4C4C4C"), Orvane::ui::neutralGrey);

    OrvaneLookAndFeel laf;
    EXPECT_EQ (laf.findColour (juce::ResizableWindow::backgroundColourId), Orvane::ui::windowBackground);
    EXPECT_EQ (laf.findColour (juce::CaretComponent::caretColourId), Orvane::ui::accentPink);
    // Fully transparent, so a button that falls back to this colour adds no fill of its own.
    EXPECT_EQ (laf.findColour (juce::TextButton::buttonColourId), juce::Colour (0x00000000u));
}

//==============================================================================
struct TypefaceCase
{
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // letters, digits or underscores.
    const char* label;
    juce::String familyName; // empty: a font that names no family
    bool bold;
    EmbeddedFace expected;
};

// gtest would otherwise print a case's raw bytes, padding and all.
static void PrintTo (const TypefaceCase& c, std::ostream* os)
{
    *os << c.label;
}

class OrvaneTypefaceRule : public ::testing::TestWithParam<TypefaceCase>
{};

TEST_P (OrvaneTypefaceRule, ResolvesToEmbeddedFace)
{
    const auto& c = GetParam();
    const auto style = c.bold ? juce::Font::bold : juce::Font::plain;
    // An empty family uses the constructor without a name, which leaves JUCE's default sans-serif
    // placeholder as the family.
    const auto font = c.familyName.isEmpty() ? juce::Font (14.0f, style) : juce::Font (c.familyName, 14.0f, style);

    OrvaneLookAndFeel laf;
    const auto chosen = laf.getTypefaceForFont (font);
    // Stops the test here on null, because the failure message below dereferences the pointer.
    ASSERT_NE (chosen, nullptr);
    EXPECT_EQ (chosen.get(), embeddedTypeface (c.expected).get())
        << "got " << chosen->getName() << " " << chosen->getStyle() << ", expected " << faceName (c.expected);
    // The rule is also checked without the look-and-feel, so a failure shows whether the choice or
    // the lookup went wrong.
    EXPECT_EQ (Orvane::ui::faceForFont (font), c.expected);
}

// The order of the rule shows in the mixed names: Montserrat is tried before Menlo, and so is
// Jost. Inside Montserrat, Light beats the bold flag. Bold counts for Montserrat and for fonts
// without a family, while an unknown family such as Arial gets the medium face even when bold.
// Names match in either case, and Light without Montserrat means nothing.
INSTANTIATE_TEST_SUITE_P (
    Names, OrvaneTypefaceRule,
    ::testing::Values (
        TypefaceCase { "NoFamily", {}, false, EmbeddedFace::montserratMedium },
        TypefaceCase { "NoFamilyBold", {}, true, EmbeddedFace::montserratBold },
        TypefaceCase { "Montserrat", "Montserrat", false, EmbeddedFace::montserratMedium },
        TypefaceCase { "MontserratBold", "Montserrat", true, EmbeddedFace::montserratBold },
        TypefaceCase { "MontserratLightWinsOverBold", "Montserrat Light", true, EmbeddedFace::montserratLight },
        TypefaceCase { "LowerCaseLight", "montserrat light", false, EmbeddedFace::montserratLight },
        TypefaceCase { "Jost", "Jost", false, EmbeddedFace::jostBlack },
        TypefaceCase { "JostBold", "Jost Black", true, EmbeddedFace::jostBlack },
        TypefaceCase { "Menlo", "Menlo", false, EmbeddedFace::menlo },
        TypefaceCase { "MenloBold", "Menlo", true, EmbeddedFace::menlo },
        TypefaceCase { "MontserratBeatsMenlo", "Montserrat Menlo", false, EmbeddedFace::montserratMedium },
        TypefaceCase { "JostBeatsMenlo", "Jost Menlo", false, EmbeddedFace::jostBlack },
        TypefaceCase { "UnknownFamily", "Arial", false, EmbeddedFace::montserratMedium },
        TypefaceCase { "UnknownFamilyBold", "Arial", true, EmbeddedFace::montserratMedium },
        TypefaceCase { "LightAloneIsNotMontserrat", "Light", false, EmbeddedFace::montserratMedium }),
    [] (const ::testing::TestParamInfo<TypefaceCase>& p) { return std::string (p.param.label); });

TEST (OrvaneTypefaces, FactoriesCarryTheEmbeddedFaces)
{
    // The pointers serve as identities and are never dereferenced. Two enumerators that led to the
    // same face would leave fewer than five entries.
    std::set<juce::Typeface*> distinct;
    for (auto face : { EmbeddedFace::montserratMedium, EmbeddedFace::montserratBold, EmbeddedFace::montserratLight,
                       EmbeddedFace::jostBlack, EmbeddedFace::menlo })
    {
        SCOPED_TRACE (faceName (face));
        const auto t = embeddedTypeface (face);
        ASSERT_NE (t, nullptr);
        EXPECT_EQ (t.get(), embeddedTypeface (face).get()); // made once
        distinct.insert (t.get());
    }
    EXPECT_EQ (distinct.size(), 5u);
    // Distinct pointers alone would not notice two faces swapped, so the names stored in the font
    // data are looked at as well.
    EXPECT_TRUE (embeddedTypeface (EmbeddedFace::montserratMedium)->getName().containsIgnoreCase ("montserrat"));
    EXPECT_TRUE (embeddedTypeface (EmbeddedFace::jostBlack)->getName().containsIgnoreCase ("jost"));

    const auto ui = uiFont (17.0f);
    EXPECT_EQ (ui.getTypefacePtr().get(), embeddedTypeface (EmbeddedFace::montserratMedium).get());
    EXPECT_FLOAT_EQ (ui.getHeight(), 17.0f);
    EXPECT_FALSE (ui.isBold());
    EXPECT_EQ (uiBoldFont (18.0f).getTypefacePtr().get(), embeddedTypeface (EmbeddedFace::montserratBold).get());
    if (plexatest::onWindows) // the face itself is checked above
        std::cout << "[ NOT CHECKED ] bold flag: JUCE leaves the style of a typeface loaded from memory empty on Windows\n";
    else
        EXPECT_TRUE (uiBoldFont (18.0f).isBold());

    const auto mono = monoFont (13.0f);
    EXPECT_EQ (mono.getTypefacePtr().get(), embeddedTypeface (EmbeddedFace::menlo).get());
    EXPECT_FLOAT_EQ (mono.getHeight(), 13.0f);
    // A narrow and a wide letter taking the same width shows that the face is truly monospaced.
    EXPECT_NEAR (mono.getStringWidthFloat ("iiii"), mono.getStringWidthFloat ("MMMM"), 0.01f);
}

TEST (OrvaneTypefaces, RestyledFactoryFontsStayInTheirFamily)
{
    // A font whose height or style changes is looked up again through the default look-and-feel.
    OrvaneLookAndFeel laf;
    // Must be undone before laf goes out of scope, or the framework would keep using a destroyed
    // object.
    juce::LookAndFeel::setDefaultLookAndFeel (&laf);
    // Without this, a face cached under the earlier default could answer the lookups below and the
    // rule would not run.
    juce::Typeface::clearTypefaceCache();

    EXPECT_EQ (uiFont (14.0f).withHeight (30.0f).getTypefacePtr().get(),
               embeddedTypeface (EmbeddedFace::montserratMedium).get());
    EXPECT_EQ (uiFont (14.0f).boldened().getTypefacePtr().get(), embeddedTypeface (EmbeddedFace::montserratBold).get());
    // Menlo has a single embedded face, so bold and italic requests both come back to it and do
    // not drift to a Montserrat face.
    EXPECT_EQ (monoFont (14.0f).boldened().getTypefacePtr().get(), embeddedTypeface (EmbeddedFace::menlo).get());
    EXPECT_EQ (monoFont (14.0f).italicised().getTypefacePtr().get(), embeddedTypeface (EmbeddedFace::menlo).get());

    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    // Drops what was resolved through laf, so later tests look their fonts up under the restored
    // default.
    juce::Typeface::clearTypefaceCache();
}

//==============================================================================
TEST (OrvaneGeometry, InnerRectangleNeverNegative)
{
    // The rectangle is inset by 1.5 on all sides, half of a 3-pixel outline. 240 x 241 gives 237 x
    // 238, while 2.9 x 3.9 gives 0 x 0.9: the width stops at zero where plain subtraction would
    // give -0.1. The position stays at 1.5 even when nothing is left.
    for (float size : { 0.0f, 1.0f, 2.9f, 3.0f, 4.0f, 240.0f })
    {
        SCOPED_TRACE (size);
        const auto r = Orvane::ui::innerRect (size, size + 1.0f);
        EXPECT_FLOAT_EQ (r.getX(), 1.5f);
        EXPECT_FLOAT_EQ (r.getY(), 1.5f);
        EXPECT_FLOAT_EQ (r.getWidth(), std::max (0.0f, size - 3.0f));
        EXPECT_FLOAT_EQ (r.getHeight(), std::max (0.0f, size - 2.0f));
    }
}

TEST (OrvaneHover, ReadsPropertyOrFallback)
{
    juce::Component c;
    EXPECT_FLOAT_EQ (hoverAlpha (c, 0.75f), 0.75f);
    setHover (c, 0.25);
    EXPECT_FLOAT_EQ (hoverAlpha (c, 0.75f), 0.25f);
    // Pins the spelling itself: a component that sets the property under another name would
    // quietly get the fallback.
    EXPECT_STREQ (hoverPropertyName, "orvaneHoverA");
}

//==============================================================================
class OrvaneDrawing : public ::testing::Test
{
protected:
    OrvaneLookAndFeel laf;
    const juce::Colour white { 0xFFFFFFFFu };
    // Stands for an unpainted pixel. Its alpha is 0, so expectPixel() leaves the colour channels
    // alone.
    const juce::Colour none { 0x00000000u };
};

TEST_F (OrvaneDrawing, MainButtonOutlineWashAndDisabledParent)
{
    juce::Component parent;
    juce::TextButton button ("START");
    button.setComponentID ("startStopButton");
    // A JUCE component counts as disabled when its parent is, so the button itself stays enabled
    // and the state has to come through the parent.
    parent.addAndMakeVisible (button);
    button.setBounds (0, 0, 120, 48);

    struct Case
    {
        const char* label;
        double hover;
        bool parentEnabled;
        juce::Colour centre, edge;
    };
    // The alphas are rounded shares of 255: 77 is about 30 %, 0x0D about 5 % and 0xBF about 75 %.
    // The disabled case keeps full hover, yet its centre shows 0x0D and not 77, so the disabled
    // look wins over hover.
    const Case cases[] = {
        { "Idle", 0.0, true, none, white },
        { "FullHover", 1.0, true, white.withAlpha (static_cast<juce::uint8> (77)), white },
        { "DisabledParent", 1.0, false, white.withAlpha (static_cast<juce::uint8> (0x0D)),
          Orvane::ui::neutralGrey.withAlpha (static_cast<juce::uint8> (0xBF)) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        setHover (button, c.hover);
        parent.setEnabled (c.parentEnabled);
        auto image = blankImage (120, 48);
        {
            // The inner block ends the graphics context before pixels are read, so that any
            // drawing it still holds has reached the image.
            juce::Graphics g (image);
            // Red appears in none of the expected pixels: the background colour passed in must not
            // be painted.
            laf.drawButtonBackground (g, button, juce::Colours::red, false, false);
        }
        expectPixel (image, 60, 24, c.centre);
        expectPixel (image, 60, 1, c.edge); // the 3-pixel outline runs along y 0..3
    }
}

TEST_F (OrvaneDrawing, GreyPillShowsOnlyOnHover)
{
    juce::TextButton button ("SAVE LOG");
    button.setComponentID ("saveLogButton");
    button.setBounds (0, 0, 100, 40);

    auto idle = blankImage (100, 40);
    {
        juce::Graphics g (idle);
        laf.drawButtonBackground (g, button, juce::Colours::red, false, false);
    }
    expectPixel (idle, 50, 20, none);
    expectPixel (idle, 50, 1, none);

    // Hover comes from the property alone. The idle image above passed the same colour and flags
    // without it and stayed empty.
    setHover (button, 1.0);
    auto hovered = blankImage (100, 40);
    auto down = blankImage (100, 40);
    {
        juce::Graphics g (hovered);
        laf.drawButtonBackground (g, button, juce::Colours::red, true, false);
        juce::Graphics g2 (down);
        laf.drawButtonBackground (g2, button, juce::Colours::red, true, true);
    }
    expectPixel (hovered, 50, 20, Orvane::ui::neutralGrey, 0);
    expectPixel (down, 50, 20, juce::Colour (0xFF565656u), 1); // 255 - (255 - 76) * 0.9615385
}

TEST_F (OrvaneDrawing, ToggleFillsPinkWhenOn)
{
    juce::ToggleButton toggle;
    toggle.setBounds (0, 0, 60, 30);

    for (bool on : { false, true })
    {
        SCOPED_TRACE (on);
        toggle.setToggleState (on, juce::dontSendNotification);
        auto image = blankImage (60, 30);
        {
            juce::Graphics g (image);
            laf.drawToggleButton (g, toggle, false, false);
        }
        // The centre depends on the toggle state, while the outline at y 1 is pink in both.
        expectPixel (image, 30, 15, on ? Orvane::ui::accentPink : none);
        expectPixel (image, 30, 1, Orvane::ui::accentPink);
    }
}

TEST_F (OrvaneDrawing, LinearSliderFollowsSkewedValueAndOnlyForListedIds)
{
    const int w = 224, h = 40; // track from x 12 to x 212
    struct Case
    {
        const char* label;
        const char* id;
        juce::Slider::SliderStyle style;
        bool custom;
    };
    // Custom drawing needs both a listed ID and the horizontal style; the last two cases each miss
    // one of these and go to the stock drawing.
    const Case cases[] = {
        { "Listed", "normaliseTargetSlider", juce::Slider::LinearHorizontal, true },
        { "ListedAdvanced", "advancedChunkSlider", juce::Slider::LinearHorizontal, true },
        { "OtherId", "someOtherSlider", juce::Slider::LinearHorizontal, false },
        { "ListedVertical", "advancedCorrSlider", juce::Slider::LinearVertical, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        juce::Slider slider (c.style, juce::Slider::NoTextBox);
        slider.setComponentID (c.id);
        slider.setBounds (0, 0, w, h);
        slider.setRange (0.0, 100.0);
        // The proportion is the normalised value raised to the skew: 0.25 ^ 0.5 = 0.5. On a track
        // of 200 pixels from x 12, that puts the knob at 112; without the skew it would sit at 62.
        slider.setSkewFactor (0.5); // 25 sits at the middle of the track
        slider.setValue (25.0, juce::dontSendNotification);

        auto image = blankImage (w, h);
        {
            juce::Graphics g (image);
            // The three positions are passed as zero, so a knob found at 112 proves that the
            // drawing works it out from the slider's value.
            laf.drawLinearSlider (g, 0, 0, w, h, 0.0f, 0.0f, 0.0f, c.style, slider);
        }

        if (c.custom)
        {
            expectPixel (image, 112, 20, white);                 // knob at the middle
            expectPixel (image, 50, 20, Orvane::ui::accentPink); // filled part
            // Right of the knob the track keeps the same pink at alpha 0x59, about 35 %, which
            // sets it apart from the filled part.
            expectPixel (image, 180, 20, Orvane::ui::accentPink.withAlpha (static_cast<juce::uint8> (0x59)));
            expectPixel (image, 50, 8, none); // beside the track
        }
        else
        {
            EXPECT_NE (image.getPixelAt (112, 20), white);
        }
    }
}

TEST_F (OrvaneDrawing, ComboBoxBodyAndArrow)
{
    juce::ComboBox box;
    box.setBounds (0, 0, 160, 36);
    auto image = blankImage (160, 36);
    {
        juce::Graphics g (image);
        // The button rectangle is passed as zeros; the arrow must be placed from the width and
        // height: 160 - 16.5 = 143.5 and 18 - 1.5 = 16.5.
        laf.drawComboBox (g, 160, 36, false, 0, 0, 0, 0, box);
    }
    expectPixel (image, 60, 18, juce::Colour (0xFF000000u));
    expectPixel (image, 143, 16, white); // inside the arrow, around (w - 16.5, h / 2 - 1.5)
    // Same column but below the arrow's tip, so the black body shows again and limits how far down
    // the arrow may reach.
    expectPixel (image, 143, 22, juce::Colour (0xFF000000u));
    expectPixel (image, 60, 1, Orvane::ui::accentPink);
}

TEST_F (OrvaneDrawing, ComboListHighlightRoundsOnlyOuterCorners)
{
    // The highlight of the box's first item is rounded at the top, of its last at the bottom; a
    // single item is both. Pixel (3, 28) is the bottom-left corner of the highlight.
    for (int numItems : { 1, 2 })
    {
        SCOPED_TRACE (numItems);
        juce::ComboBox box;
        for (int i = 1; i <= numItems; ++i)
            box.addItem ("item " + juce::String (i), i);

        juce::PopupMenu::Item item;
        item.itemID = 1;
        // The target component is how the drawing reaches the box, whose first and last item IDs
        // decide which corners are rounded.
        const auto options = juce::PopupMenu::Options().withTargetComponent (&box);

        auto image = blankImage (100, 30);
        {
            juce::Graphics g (image);
            laf.drawPopupMenuItemWithOptions (g, { 0, 0, 100, 30 }, true, item, options);
        }
        const auto highlight = white.withAlpha (static_cast<juce::uint8> (0x4C));
        expectPixel (image, 50, 15, highlight);
        expectPixel (image, 3, 1, none);
        // With one item, ID 1 is also the last and its bottom corner is cut away; with two it is
        // the first only, and the corner stays square and filled.
        expectPixel (image, 3, 28, numItems == 1 ? none : highlight);
    }
}

//==============================================================================
TEST (OrvaneSurface, OwnsContentAtBaseSizeAndScalesIt)
{
    auto content = std::make_unique<juce::Component>();
    content->setSize (400, 300); // small enough that 100 % fits on any display
    // The surface takes ownership below; this pointer is kept to watch the content through it.
    auto* contentPtr = content.get();

    orvaneRescale::AppContent app;
    std::vector<std::pair<int, int>> requests;
    // The callback plays the window's part: it notes the size asked for and applies it to the app,
    // whose layout then resizes the surface.
    app.setSurface (std::make_unique<orvaneRescale::Surface> (
        std::move (content), "Plexa", uiFont (18.0f),
        [&] (int width, int height) { requests.emplace_back (width, height); app.setSize (width, height); }));

    auto* surface = app.getSurface();
    ASSERT_NE (surface, nullptr);
    EXPECT_EQ (surface->getContent(), contentPtr);
    EXPECT_EQ (surface->getSettingsName(), "Rescale-Plexa");

    for (int percent : { 100, 120 }) // a value outside the table counts as 100
    {
        SCOPED_TRACE (percent);
        requests.clear();
        surface->applyScale (percent, false);
        // Exactly one request per call. The assertion also guards the read of requests[0] after
        // it.
        ASSERT_EQ (requests.size(), 1u);
        EXPECT_EQ (requests[0], std::make_pair (400, 300));
        EXPECT_EQ (surface->getCurrentPercent(), 100);
    }

    // However the surface is sized, the content keeps its base size under a uniform scale.
    app.setSize (600, 450);
    EXPECT_EQ (surface->getBounds(), juce::Rectangle<int> (0, 0, 600, 450));
    // getBounds() ignores a component's transform, so the content still reports its base size
    // while it is shown larger.
    EXPECT_EQ (contentPtr->getBounds(), juce::Rectangle<int> (0, 0, 400, 300));
    // 600 / 400 and 450 / 300 both give 1.5. Equal factors on the two axes mean the content is not
    // distorted.
    EXPECT_NEAR (contentPtr->getTransform().mat00, 1.5f, 1e-6f);
    EXPECT_NEAR (contentPtr->getTransform().mat11, 1.5f, 1e-6f);

    EXPECT_FALSE (surface->isLocked());
    surface->setLocked (true);
    EXPECT_TRUE (surface->isLocked());
    surface->setLocked (false);
    EXPECT_FALSE (surface->isLocked());
}
