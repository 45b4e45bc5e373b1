/*
 * Supplies the shared typefaces and fonts, and draws buttons, toggles, menus, combo boxes and
 * sliders in one rounded style. Fonts that reach the look are resolved by name to an embedded
 * face, so text does not depend on what is installed. Buttons, text editors and sliders are picked
 * for custom drawing by component ID, and others fall through to the framework's drawing. Hover
 * strength comes from hoverAlpha(), which prefers a number stored in the component's properties to
 * the plain mouse state; the animation of that number happens elsewhere. Combo-box menus are
 * recognised by the target component that getOptionsForComboBoxPopupMenu() sets.
 */
#include "ui/OrvaneLookAndFeel.h"

#include <BinaryData.h>

#include <algorithm>

namespace
{
// These IDs must match the ones set on the components exactly. A component whose ID differs gets
// the framework's standard drawing with no error.
const juce::String startStopButtonId { "startStopButton" };
const juce::String showFolderButtonId { "showFolderButton" };
const juce::String saveLogButtonId { "saveLogButton" };
const juce::String advancedCloseButtonId { "advancedCloseButton" };
const juce::String normaliseTargetBoxId { "normaliseTargetBox" };

constexpr float cornerSize = 12.0f;
// innerRect() insets by half of this value, so the two must change together or the outlines are
// clipped or leave a gap at the edge.
constexpr float outlineThickness = 3.0f;
// Below this hover level the fill is skipped, since it would be invisible anyway.
constexpr float washThreshold = 0.001f;

[[nodiscard]] juce::Typeface::Ptr typefaceFromData (const char* data, int size)
{
    return juce::Typeface::createSystemTypefaceFor (data, static_cast<size_t> (size));
}

[[nodiscard]] bool isOutlinedMainButton (const juce::Component& c)
{
    const auto& id = c.getComponentID();
    return id == startStopButtonId || id == showFolderButtonId;
}

[[nodiscard]] bool isGreyPillButton (const juce::Component& c)
{
    const auto& id = c.getComponentID();
    return id == saveLogButtonId || id == advancedCloseButtonId;
}

[[nodiscard]] bool isCustomSlider (const juce::Slider& slider)
{
    // Built once on first use. The comparison is case-sensitive.
    static const juce::StringArray ids { "normaliseTargetSlider", "advancedCorrSlider", "advancedSideMidSlider",
                                         "advancedChunkSlider", "advancedPannedMonoSlider" };
    return ids.contains (slider.getComponentID());
}

/** Enabled only when the component and its parent both are. */
[[nodiscard]] bool isEffectivelyEnabled (const juce::Component& c)
{
    const auto* parent = c.getParentComponent();
    return c.isEnabled() && (parent == nullptr || parent->isEnabled());
}

/** The colour's RGB with an alpha taken from a level in 0..1 (clamped, rounded to a byte). */
[[nodiscard]] juce::Colour withLevelAlpha (juce::Colour colour, float level)
{
    const auto clamped = juce::jlimit (0.0f, 1.0f, level);
    return colour.withAlpha (static_cast<juce::uint8> (juce::roundToInt (clamped * 255.0f)));
}

[[nodiscard]] juce::Colour withAlphaByte (juce::Colour colour, int alpha)
{
    // Takes a byte value, unlike withLevelAlpha(), which takes 0 to 1. The cast does not clamp, so
    // the argument must already lie in 0 to 255.
    return colour.withAlpha (static_cast<juce::uint8> (alpha));
}

[[nodiscard]] float mouseOverTarget (const juce::Component& c)
{
    // Passing true also counts the pointer being over a child, such as the text label inside a
    // combo box.
    return c.isMouseOver (true) ? 1.0f : 0.0f;
}

void fillRounded (juce::Graphics& g, juce::Rectangle<float> r, float corner, juce::Colour colour)
{
    g.setColour (colour);
    g.fillRoundedRectangle (r, corner);
}

void outlineRounded (juce::Graphics& g, juce::Rectangle<float> r, float corner, float thickness, juce::Colour colour)
{
    g.setColour (colour);
    g.drawRoundedRectangle (r, corner, thickness);
}

[[nodiscard]] juce::Rectangle<float> fullRect (int width, int height)
{
    // Negative sizes become zero, so callers can pass on whatever size they were handed.
    return { 0.0f, 0.0f, static_cast<float> (std::max (0, width)), static_cast<float> (std::max (0, height)) };
}

[[nodiscard]] juce::Rectangle<float> innerRectOf (int width, int height)
{
    return Orvane::ui::innerRect (static_cast<float> (width), static_cast<float> (height));
}

[[nodiscard]] juce::Rectangle<float> innerRectOf (const juce::Component& c)
{
    return innerRectOf (c.getWidth(), c.getHeight());
}
} // namespace

namespace Orvane::ui
{
juce::Typeface::Ptr embeddedTypeface (EmbeddedFace face)
{
    // Function-local statics: made once, safely against concurrent first use, released at exit.
    switch (face)
    {
        case EmbeddedFace::montserratMedium:
        {
            static const juce::Typeface::Ptr t = typefaceFromData (BinaryData::MontserratMedium_ttf, BinaryData::MontserratMedium_ttfSize);
            return t;
        }
        case EmbeddedFace::montserratBold:
        {
            static const juce::Typeface::Ptr t = typefaceFromData (BinaryData::MontserratBold_ttf, BinaryData::MontserratBold_ttfSize);
            return t;
        }
        case EmbeddedFace::montserratLight:
        {
            static const juce::Typeface::Ptr t = typefaceFromData (BinaryData::MontserratLight_ttf, BinaryData::MontserratLight_ttfSize);
            return t;
        }
        case EmbeddedFace::jostBlack:
        {
            static const juce::Typeface::Ptr t = typefaceFromData (BinaryData::JostBlack_ttf, BinaryData::JostBlack_ttfSize);
            return t;
        }
        case EmbeddedFace::menlo:
        {
            static const juce::Typeface::Ptr t = typefaceFromData (BinaryData::DejaVuSansMono_ttf, BinaryData::DejaVuSansMono_ttfSize);
            return t;
        }
    }

    // Reached only for a value outside the enumeration. The recursion ends after one step because
    // the medium face has its own case above.
    return embeddedTypeface (EmbeddedFace::montserratMedium);
}

void loadEmbeddedTypefaces()
{
    // Called for its side effect: the first pass creates the faces and later passes only read the
    // stored pointers, so calling this repeatedly is cheap.
    for (auto face : { EmbeddedFace::montserratMedium, EmbeddedFace::montserratBold, EmbeddedFace::montserratLight,
                       EmbeddedFace::jostBlack, EmbeddedFace::menlo })
        (void) embeddedTypeface (face);
}

// Maps a font to a face by looking for family names inside its typeface name, ignoring case. The
// order of the tests matters: the light face is chosen before boldness is looked at, so a bold
// "Montserrat Light" stays light, while plain "Montserrat" splits into medium and bold. Names that
// match no family end up with the medium face.
EmbeddedFace faceForFont (const juce::Font& font)
{
    loadEmbeddedTypefaces();

    auto name = font.getTypefaceName();

    // The framework's default sans-serif name is a placeholder and not a family name. Replacing it
    // sends such fonts through the Montserrat branch, where bold is still honoured; otherwise they
    // would drop to the medium face at the end.
    if (name == juce::Font::getDefaultSansSerifFontName())
        name = "Montserrat";

    name = name.toLowerCase();

    if (name.contains ("montserrat"))
    {
        if (name.contains ("light"))
            return EmbeddedFace::montserratLight;

        return font.isBold() ? EmbeddedFace::montserratBold : EmbeddedFace::montserratMedium;
    }

    if (name.contains ("jost"))
        return EmbeddedFace::jostBlack;

    // The embedded monospaced face stands in for Menlo under its own family name too: a copy of
    // monoFont whose style changes is looked up again by that name and must stay monospaced.
    static const juce::String standInName = embeddedTypeface (EmbeddedFace::menlo)->getName().toLowerCase();

    if (name.contains ("menlo") || (standInName.isNotEmpty() && name.contains (standInName)))
        return EmbeddedFace::menlo;

    return EmbeddedFace::montserratMedium;
}

juce::Typeface::Ptr typefaceForFont (const juce::Font& font)
{
    // If the chosen face could not be created, the medium one is tried instead, so a null pointer
    // is returned only when that is missing too.
    if (auto t = embeddedTypeface (faceForFont (font)))
        return t;

    return embeddedTypeface (EmbeddedFace::montserratMedium);
}

juce::Font makeFont (const FontOptions& options)
{
    // A given typeface decides the look by itself, and the name and style are ignored. The height
    // still has to be set, because a font made from a typeface starts at the framework's default
    // height.
    if (options.typeface != nullptr)
    {
        juce::Font f (options.typeface);
        f.setHeight (options.height);
        return f;
    }

    juce::Font f (options.name.isNotEmpty() ? options.name : juce::Font::getDefaultSansSerifFontName(),
                  options.height, juce::Font::plain);

    // Applied after construction so that a named style replaces the plain one; an empty style
    // leaves the font plain.
    if (options.style.isNotEmpty())
        f.setTypefaceStyle (options.style);

    return f;
}

juce::Rectangle<float> innerRect (float width, float height)
{
    // A stroke is centred on its path, so a 3 px outline drawn on this rectangle reaches exactly
    // to the component's edge. For 100 by 40 the result is 97 by 37 at 1.5, 1.5. Sizes under 3
    // collapse to zero and never go negative.
    return { 1.5f, 1.5f, std::max (0.0f, width - 3.0f), std::max (0.0f, height - 3.0f) };
}
} // namespace Orvane::ui

//==============================================================================
namespace
{
// The name and style matter only when the embedded face is null, because makeFont() ignores them
// otherwise. They then act as a lookup by name.
[[nodiscard]] juce::Font embeddedFont (const char* name, const char* style, Orvane::ui::EmbeddedFace face,
                                       bool fallbackEnabled, float height)
{
    using namespace Orvane::ui;
    loadEmbeddedTypefaces();
    // clang-format off
    return makeFont (FontOptions{}.withName (name).withStyle (style).withHeight (height)
                                  .withTypeface (embeddedTypeface (face))
                                  .withFallbackEnabled (fallbackEnabled));
    // clang-format on
}
} // namespace

juce::Font uiFont (float height)
{
    return embeddedFont ("Montserrat", "Regular", Orvane::ui::EmbeddedFace::montserratMedium, false, height);
}

juce::Font uiBoldFont (float height)
{
    return embeddedFont ("Montserrat", "Bold", Orvane::ui::EmbeddedFace::montserratBold, false, height);
}

juce::Font monoFont (float height)
{
    return embeddedFont ("Menlo", "Regular", Orvane::ui::EmbeddedFace::menlo, true, height);
}

float hoverAlpha (const juce::Component& component, float fallback)
{
    // The presence of the property decides, not its value: a stored 0 means no hover effect even
    // while the pointer is over the component. The fallback applies only when nothing has been
    // stored. The value is not clamped here, so callers do that where it matters.
    if (const auto* value = component.getProperties().getVarPointer (hoverPropertyName))
        return static_cast<float> (static_cast<double> (*value));

    return fallback;
}

float smoothstep (float t) noexcept
{
    // Clamping first keeps the result within 0 to 1 for any finite input. The curve is flat at
    // both ends, so a fade starts and stops gently: 0.25 gives 0.15625, 0.5 gives 0.5 and 0.75
    // gives 0.84375.
    t = juce::jlimit (0.0f, 1.0f, t);
    return t * t * (3.0f - 2.0f * t);
}

//==============================================================================
OrvaneLookAndFeel::OrvaneLookAndFeel()
{
    using namespace Orvane::ui;

    setColour (juce::ResizableWindow::backgroundColourId, windowBackground);
    setColour (juce::Label::textColourId, white);
    setColour (juce::TextButton::buttonColourId, transparent);
    setColour (juce::TextButton::textColourOnId, white);
    setColour (juce::TextButton::textColourOffId, white);
    setColour (juce::ComboBox::textColourId, white);
    setColour (juce::ComboBox::backgroundColourId, transparent);
    setColour (juce::ComboBox::outlineColourId, transparent);
    setColour (juce::PopupMenu::backgroundColourId, transparent);
    setColour (juce::CaretComponent::caretColourId, accentPink);
    setColour (juce::Slider::thumbColourId, accentPink);
    setColour (juce::ScrollBar::thumbColourId, accentPink);

    setDefaultSansSerifTypefaceName ("Montserrat");
    loadEmbeddedTypefaces();
}

juce::Typeface::Ptr OrvaneLookAndFeel::getTypefaceForFont (const juce::Font& font)
{
    // Replaces the framework's own lookup, so a font naming a family that is not embedded gets the
    // medium face and not a system font.
    return Orvane::ui::typefaceForFont (font);
}

//==============================================================================
void OrvaneLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                              bool highlighted, bool down)
{
    using namespace Orvane::ui;
    // Used only for buttons without a stored hover level; the effect then switches on and off
    // without a fade.
    const auto target = (highlighted || down) ? 1.0f : 0.0f;
    const auto r = innerRectOf (button);

    if (isOutlinedMainButton (button))
    {
        if (isEffectivelyEnabled (button))
        {
            // A press forces the full level even if the stored hover value is still rising.
            const auto level = std::max (down ? 1.0f : 0.0f, hoverAlpha (button, target));

            // The white wash is scaled to at most 30 percent: level 0.5 gives 0.15, which is alpha
            // 38 of 255. It is drawn before the outline so that the border stays on top.
            if (level > washThreshold)
                fillRounded (g, r, cornerSize, withLevelAlpha (white, level * 0.3f));

            outlineRounded (g, r, cornerSize, outlineThickness, down ? withAlphaByte (white, 0xA6) : white);
        }
        else
        {
            // A disabled button, or one whose parent is disabled, ignores hover and press and
            // keeps this fixed faint look.
            fillRounded (g, r, cornerSize, withAlphaByte (white, 0x0D));
            outlineRounded (g, r, cornerSize, outlineThickness, withAlphaByte (neutralGrey, 0xBF));
        }
        return;
    }

    if (isGreyPillButton (button))
    {
        auto grey = juce::Colour::fromString ("#FF4C4C4C");
        if (down)
            grey = grey.brighter (0.04f);

        // Here the level is the whole opacity, so at rest the button has no background at all. A
        // press only lightens the grey; it does not raise a stored level as it does for the main
        // buttons.
        const auto level = juce::jlimit (0.0f, 1.0f, hoverAlpha (button, target));

        if (level > washThreshold)
            fillRounded (g, r, cornerSize, withLevelAlpha (grey, level));
        return;
    }

    // The caller's background colour is replaced by transparent, so other buttons do not get a
    // solid fill from their own colour settings.
    LookAndFeel_V4::drawButtonBackground (g, button, juce::Colours::transparentBlack, highlighted, down);
}

juce::Font OrvaneLookAndFeel::getTextButtonFont (juce::TextButton& button, int)
{
    return uiFont (isGreyPillButton (button) ? 17.0f : 18.0f);
}

void OrvaneLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down)
{
    // Only the main buttons need their own text drawing, because their text also dims when the
    // parent is disabled.
    if (! isOutlinedMainButton (button))
    {
        LookAndFeel_V2::drawButtonText (g, button, highlighted, down);
        return;
    }

    g.setFont (getTextButtonFont (button, button.getHeight()));

    // The "off" colour is read whatever the toggle state, so a toggled main button keeps the same
    // text colour.
    auto colour = button.findColour (juce::TextButton::textColourOffId);
    if (! isEffectivelyEnabled (button))
        colour = withAlphaByte (colour, 0x40);

    g.setColour (colour);
    // Leaves 8 px free on each side, and text that is still too long is shortened with an
    // ellipsis.
    g.drawText (button.getButtonText(),
                juce::Rectangle<int> (8, 0, std::max (0, button.getWidth() - 16), std::max (0, button.getHeight())),
                juce::Justification::centred, true);
}

void OrvaneLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& toggle, bool, bool)
{
    using namespace Orvane::ui;
    const auto r = innerRectOf (toggle);
    const auto level = hoverAlpha (toggle, mouseOverTarget (toggle));

    // The order of painting matters: wash first, then the fill for the "on" state, then the
    // outline, so the border is never covered.
    if (level > washThreshold)
        fillRounded (g, r, cornerSize, withLevelAlpha (white, level * 0.3f));

    if (toggle.getToggleState())
        fillRounded (g, r, cornerSize, accentPink);

    outlineRounded (g, r, cornerSize, outlineThickness, accentPink);
}

//==============================================================================
void OrvaneLookAndFeel::fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // Only the editor with this ID is restyled. drawTextEditorOutline() makes the same test, and
    // the two must agree, or the box would mix a custom fill with a standard border.
    if (editor.getComponentID() == normaliseTargetBoxId)
    {
        fillRounded (g, fullRect (width, height), cornerSize, Orvane::ui::black);
        return;
    }

    LookAndFeel_V4::fillTextEditorBackground (g, width, height, editor);
}

void OrvaneLookAndFeel::drawTextEditorOutline (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    if (editor.getComponentID() == normaliseTargetBoxId)
    {
        outlineRounded (g, innerRectOf (width, height), cornerSize, outlineThickness, Orvane::ui::accentPink);
        return;
    }

    LookAndFeel_V4::drawTextEditorOutline (g, width, height, editor);
}

//==============================================================================
void OrvaneLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    using namespace Orvane::ui;
    const auto r = innerRectOf (width, height);
    // The alpha is forced to full, so the menu background is opaque whatever alpha the constant
    // carries.
    fillRounded (g, r, 6.0f, black.withAlpha (static_cast<juce::uint8> (0xFF)));
    outlineRounded (g, r, 6.0f, outlineThickness, accentPink);
}

void OrvaneLookAndFeel::drawPopupMenuBackgroundWithOptions (juce::Graphics& g, int width, int height,
                                                            const juce::PopupMenu::Options& options)
{
    using namespace Orvane::ui;

    // Menus opened for a combo box get rounder corners that match the box; other menus use the
    // plain background below.
    if (dynamic_cast<juce::ComboBox*> (options.getTargetComponent()) != nullptr)
    {
        fillRounded (g, fullRect (width, height), cornerSize, black);
        // The outline's path lies 1.5 px inside the full rectangle, so its radius is 12 - 1.5 =
        // 10.5. That makes the stroke's outer edge follow the 12 px corners of the fill.
        outlineRounded (g, innerRectOf (width, height), 10.5f, outlineThickness, accentPink);
        return;
    }

    drawPopupMenuBackground (g, width, height);
}

void OrvaneLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                                           bool isSeparator, bool isActive, bool isHighlighted, bool isTicked, bool,
                                           const juce::String& text, const juce::String&,
                                           const juce::Drawable*, const juce::Colour*)
{
    using namespace Orvane::ui;

    if (isSeparator)
    {
        g.setColour (withAlphaByte (accentPink, 0x59));
        g.fillRect (area.getX(), area.getY() + area.getHeight() / 2, area.getWidth(), 1);
        return;
    }

    // Highlight and text share this rectangle, 9 px in from the sides and 3 px from top and
    // bottom, so a row of 200 by 30 gives 182 by 24.
    const auto r = juce::Rectangle<int> (area.getX() + 9, area.getY() + 3,
                                         std::max (0, area.getWidth() - 18), std::max (0, area.getHeight() - 6));

    if (isHighlighted)
        fillRounded (g, r.toFloat(), 6.0f, withAlphaByte (white, 0x4C));

    g.setColour (isActive ? white : withAlphaByte (white, 0x80));
    g.setFont (uiFont (18.0f));
    g.drawText (text, r, juce::Justification::centredLeft, true);

    if (isTicked)
    {
        g.setColour (accentPink);
        // The tick is a dot 9 px across; taking 4.5 from the row's middle centres it vertically.
        // It is drawn after the text and so lies on top of it.
        g.fillEllipse (static_cast<float> (area.getX()) + 13.0f,
                       static_cast<float> (area.getY()) + static_cast<float> (area.getHeight()) / 2.0f - 4.5f,
                       9.0f, 9.0f);
    }
}

void OrvaneLookAndFeel::drawPopupMenuItemWithOptions (juce::Graphics& g, const juce::Rectangle<int>& area,
                                                      bool isHighlighted, const juce::PopupMenu::Item& item,
                                                      const juce::PopupMenu::Options& options)
{
    auto* box = dynamic_cast<juce::ComboBox*> (options.getTargetComponent());

    // Without a combo box as target, the item is unpacked and drawn with the plain rounded
    // highlight.
    if (box == nullptr)
    {
        // A default-constructed colour stands for "none set" and is passed on as a null pointer.
        const auto* colour = item.colour != juce::Colour() ? &item.colour : nullptr;
        const auto hasSubMenu = item.subMenu != nullptr && (item.itemID == 0 || item.subMenu->getNumItems() > 0);
        drawPopupMenuItem (g, area, item.isSeparator, item.isEnabled, isHighlighted, item.isTicked, hasSubMenu,
                           item.text, item.shortcutKeyDescription, item.image.get(), colour);
        return;
    }

    const auto numItems = box->getNumItems();
    // Position in the list is found by comparing item IDs with the box's own first and last
    // entries, so the box must still hold the items the menu was built from. A single entry counts
    // as both first and last.
    const bool isFirst = numItems > 0 && item.itemID == box->getItemId (0);
    const bool isLast = numItems > 0 && item.itemID == box->getItemId (numItems - 1);
    // The part of the 3 px outline that the menu's border does not already cover: a border of 2
    // leaves 1, and a border of 3 or more leaves nothing.
    const int inset = std::max (0, 3 - getPopupMenuBorderSizeWithOptions (options));

    auto top = area.getY();
    auto height = std::max (0, area.getHeight());

    if (isFirst)
    {
        // Limited by the row's height, so a very low row shrinks to zero and does not turn
        // negative.
        const auto shift = std::min (height, inset);
        top += shift;
        height -= shift;
    }

    if (isLast)
        height -= std::min (height, inset);

    if (isHighlighted && ! item.isSeparator)
    {
        juce::Path shape;
        // Only the corners that touch the menu's own corners are rounded. The radius of 9 is the
        // inner edge of the outline, 10.5 - 1.5, and the 3 px side inset is its thickness, so the
        // highlight fits inside the border without overlapping it.
        shape.addRoundedRectangle (static_cast<float> (area.getX() + 3), static_cast<float> (top),
                                   static_cast<float> (std::max (0, area.getWidth() - 6)), static_cast<float> (height),
                                   9.0f, 9.0f, isFirst, isFirst, isLast, isLast);
        g.setColour (withAlphaByte (Orvane::ui::white, 0x4C));
        g.fillPath (shape);
    }

    // Highlighting is passed as false because it was painted above; otherwise the plain highlight
    // would be drawn over the shaped one. The row keeps its full area here, so the text does not
    // shift in the first and last rows.
    drawPopupMenuItem (g, area, item.isSeparator, item.isEnabled, false, item.isTicked, false,
                       item.text, item.shortcutKeyDescription, item.image.get(), nullptr);
}

//==============================================================================
void OrvaneLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool, int, int, int, int,
                                      juce::ComboBox& box)
{
    using namespace Orvane::ui;
    const auto full = fullRect (width, height);
    fillRounded (g, full, cornerSize, black);

    // With no stored level the pointer alone decides, including when it is over the label inside
    // the box.
    const auto level = hoverAlpha (box, mouseOverTarget (box));
    if (level > washThreshold)
        fillRounded (g, full, cornerSize, withLevelAlpha (white, level * 0.3f));

    outlineRounded (g, innerRectOf (width, height), 10.5f, outlineThickness, accentPink);

    const auto w = static_cast<float> (width);
    const auto midY = static_cast<float> (height) / 2.0f;
    juce::Path arrow;
    // A downward triangle 12 px wide and 4.5 high, ending 10.5 px from the right edge. In a box of
    // 200 by 30 its corners are (177.5, 12), (189.5, 12) and (183.5, 16.5).
    arrow.addTriangle (w - 22.5f, midY - 3.0f, w - 10.5f, midY - 3.0f, w - 16.5f, midY + 1.5f);
    g.setColour (white);
    g.fillPath (arrow);
}

juce::Font OrvaneLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return uiFont (18.0f);
}

void OrvaneLookAndFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    // Ends 37 px before the right edge, which keeps the text clear of the arrow: at width 200 the
    // label stops at 163 and the arrow begins at 177.5.
    label.setBounds (2, 2, std::max (0, box.getWidth() - 39), std::max (0, box.getHeight() - 3));

    const auto font = getComboBoxFont (box);
    label.setFont (font);
    label.setColour (juce::Label::textColourId, Orvane::ui::white);
    label.setColour (juce::Label::backgroundColourId, Orvane::ui::transparent);
    // Lets the mouse through to the box, so a click on the text opens the menu like a click beside
    // it.
    label.setInterceptsMouseClicks (false, false);
    label.setJustificationType (juce::Justification::centredLeft);
    // The left margin is as wide as five spaces in the label's own font, so it scales if the font
    // size changes.
    label.setBorderSize (juce::BorderSize<int> (0, juce::roundToInt (font.getStringWidthFloat ("     ")), 0, 0));
}

juce::PopupMenu::Options OrvaneLookAndFeel::getOptionsForComboBoxPopupMenu (juce::ComboBox& box, juce::Label& label)
{
    // The target component is more than an anchor: the menu drawing above tests for it to pick the
    // combo-box style and to find the first and last rows. The rows take the label's height, the
    // menu is at least as wide as the box, and it opens 2 px lower than the box's bounds would
    // place it.
    return juce::PopupMenu::Options()
        .withTargetComponent (&box)
        .withTargetScreenArea (box.getScreenBounds().translated (0, 2))
        .withItemThatMustBeVisible (1)
        .withInitiallySelectedItem (box.getSelectedId())
        .withMinimumWidth (box.getWidth())
        .withMaximumNumColumns (1)
        .withStandardItemHeight (label.getHeight());
}

juce::Font OrvaneLookAndFeel::getLabelFont (juce::Label&)
{
    // The font set on the label itself is not consulted, so labels drawn through this look get
    // this size whatever setFont() was given.
    return uiFont (18.0f);
}

//==============================================================================
void OrvaneLookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height,
                                          float sliderPos, float minSliderPos, float maxSliderPos,
                                          juce::Slider::SliderStyle style, juce::Slider& slider)
{
    using namespace Orvane::ui;

    // Both conditions must hold: a listed slider in another style, or an unlisted horizontal one,
    // keeps the standard drawing.
    if (style != juce::Slider::LinearHorizontal || ! isCustomSlider (slider))
    {
        LookAndFeel_V4::drawLinearSlider (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
        return;
    }

    // The track is shortened at each end by 12 px, the thumb's radius, so the thumb stays within
    // the slider's width at both extremes.
    const auto x1 = static_cast<float> (x) + 12.0f;
    const auto x2 = static_cast<float> (x + width) - 12.0f;
    const auto yc = static_cast<float> (y) + static_cast<float> (height) * 0.5f;
    // The position is worked out from the slider's value and not from the sliderPos argument,
    // since the track drawn here has its own ends. For x = 0 and width 200 the track runs from 12
    // to 188, and a proportion of 0.25 puts the thumb at 56.
    const auto p = juce::jlimit (0.0, 1.0, slider.valueToProportionOfLength (slider.getValue()));
    const auto xt = x1 + (x2 - x1) * static_cast<float> (p);

    const juce::PathStrokeType stroke (6.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path track;
    track.startNewSubPath (x1, yc);
    track.lineTo (x2, yc);
    g.setColour (withAlphaByte (accentPink, 0x59));
    g.strokePath (track, stroke);

    juce::Path fill;
    // Drawn over the faint full-length track and under the thumb, which hides the rounded end of
    // the filled part.
    fill.startNewSubPath (x1, yc);
    fill.lineTo (xt, yc);
    g.setColour (accentPink);
    g.strokePath (fill, stroke);

    g.setColour (white);
    g.fillEllipse (xt - 12.0f, yc - 12.0f, 24.0f, 24.0f);
}
