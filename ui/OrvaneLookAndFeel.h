#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Orvane::ui
{
/** Reads hexadecimal digits left to right into a 32-bit ARGB value (alpha first); every character
    that is not a hexadecimal digit is skipped, and only the last eight digits remain. */
[[nodiscard]] constexpr juce::uint32 argbFromHexText (const char* text) noexcept
{
    juce::uint32 value = 0;

    for (; *text != 0; ++text)
    {
        const char c = *text;
        int digit = -1;

        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;

        if (digit >= 0)
            value = (value << 4) | static_cast<juce::uint32> (digit);
    }

    return value;
}

inline const juce::Colour windowBackground { 0xFF161616u };
inline const juce::Colour accentPink { argbFromHexText ("FFD366AC") };
inline const juce::Colour neutralGrey { argbFromHexText ("FF4C4C4C") };
inline const juce::Colour white { 0xFFFFFFFFu };
inline const juce::Colour black { 0xFF000000u };
inline const juce::Colour transparent { 0x00000000u };

/** The five faces compiled into the program. */
enum class EmbeddedFace
{
    montserratMedium,
    montserratBold,
    montserratLight,
    jostBlack,
    menlo
};

/** The typeface made once from the embedded resource, shared by reference count and kept until
    program exit. Safe against concurrent first use. */
[[nodiscard]] juce::Typeface::Ptr embeddedTypeface (EmbeddedFace face);

/** Makes sure all five embedded typefaces exist. */
void loadEmbeddedTypefaces();

/** The embedded face chosen for a font by its typeface name and style; never a system font.
    A font that names no family is treated as naming "Montserrat". Shared with every look-and-feel
    of the program so all of them resolve names the same way. */
[[nodiscard]] EmbeddedFace faceForFont (const juce::Font& font);
[[nodiscard]] juce::Typeface::Ptr typefaceForFont (const juce::Font& font);

/** What the newer framework calls font options: enough to build a font on an embedded face. */
struct FontOptions
{
    juce::String name;
    juce::String style;
    float height = 14.0f;
    juce::Typeface::Ptr typeface;
    bool fallbackEnabled = false; // the framework's fonts have no fallback switch; kept for intent

    [[nodiscard]] FontOptions withName (juce::String n) const
    {
        auto o = *this;
        o.name = std::move (n);
        return o;
    }
    [[nodiscard]] FontOptions withStyle (juce::String s) const
    {
        auto o = *this;
        o.style = std::move (s);
        return o;
    }
    [[nodiscard]] FontOptions withHeight (float h) const
    {
        auto o = *this;
        o.height = h;
        return o;
    }
    [[nodiscard]] FontOptions withTypeface (juce::Typeface::Ptr t) const
    {
        auto o = *this;
        o.typeface = std::move (t);
        return o;
    }
    [[nodiscard]] FontOptions withFallbackEnabled (bool on) const
    {
        auto o = *this;
        o.fallbackEnabled = on;
        return o;
    }
};

/** A font on the options' typeface when one is given (the typeface is kept, whatever its own name),
    else a font of the options' name and style resolved by the look-and-feel. */
[[nodiscard]] juce::Font makeFont (const FontOptions& options);

/** The inner rectangle shared by the custom drawings: 1.5 pixels in from each edge, never negative. */
[[nodiscard]] juce::Rectangle<float> innerRect (float width, float height);
} // namespace Orvane::ui

/** Name of the component property (a double, 0..1) holding a component's animated hover level. */
inline constexpr const char* hoverPropertyName = "orvaneHoverA";

/** Montserrat Medium, plain. */
[[nodiscard]] juce::Font uiFont (float height);
/** Montserrat Bold. */
[[nodiscard]] juce::Font uiBoldFont (float height);
/** The monospaced face used for terminal text (the embedded stand-in for Menlo). */
[[nodiscard]] juce::Font monoFont (float height);

/** The component's "orvaneHoverA" property as a float, or fallback when it has none. */
[[nodiscard]] float hoverAlpha (const juce::Component& component, float fallback);

/** Smoothstep s(t) = t^2 (3 - 2t) with t clamped to 0..1, the easing of every animation. */
[[nodiscard]] float smoothstep (float t) noexcept;

/** Plexa's look: near-black window, black rounded controls outlined in pink, white Montserrat text. */
class OrvaneLookAndFeel final : public juce::LookAndFeel_V4
{
public:
    OrvaneLookAndFeel();

    juce::Typeface::Ptr getTypefaceForFont (const juce::Font&) override;

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&,
                         bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawToggleButton (juce::Graphics&, juce::ToggleButton&,
                           bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    void fillTextEditorBackground (juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawTextEditorOutline (juce::Graphics&, int width, int height, juce::TextEditor&) override;

    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    void drawPopupMenuBackgroundWithOptions (juce::Graphics&, int width, int height,
                                             const juce::PopupMenu::Options&) override;
    void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area,
                            bool isSeparator, bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                            const juce::String& text, const juce::String& shortcutKeyText,
                            const juce::Drawable* icon, const juce::Colour* textColour) override;
    void drawPopupMenuItemWithOptions (juce::Graphics&, const juce::Rectangle<int>& area, bool isHighlighted,
                                       const juce::PopupMenu::Item&, const juce::PopupMenu::Options&) override;

    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown,
                       int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    void positionComboBoxText (juce::ComboBox&, juce::Label&) override;
    juce::PopupMenu::Options getOptionsForComboBoxPopupMenu (juce::ComboBox&, juce::Label&) override;

    juce::Font getLabelFont (juce::Label&) override;

    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height,
                           float sliderPos, float minSliderPos, float maxSliderPos,
                           juce::Slider::SliderStyle, juce::Slider&) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrvaneLookAndFeel)
};
