/*
 * Lays a label's text out as a centred, wrapped block and scrolls it when it does not fit. A text
 * change or a resize runs relayout(), which rebuilds the cached layout and sets the scroll bar's
 * position, range and visibility; paint() then draws that cached layout at the offset getTextTop()
 * gives. The scroll bar holds the scroll position: the wheel moves the bar, and the bar's callback
 * asks for a repaint. Font and colour go into the layout when it is built, so a later change to
 * either shows only after the next text change or resize.
 */
#include "ui/ModalMessageLabel.h"

#include <cmath>

namespace Orvane::ui
{
namespace
{
constexpr int textInset = 14; // right-hand room kept free for the scroll bar
constexpr int scrollBarWidth = 10;
// Added both to the preferred height and to the test for showing the bar, so a label given its
// preferred height needs no bar: text 50.3 high asks for 55, and 54.3 does not exceed 55.
constexpr float textSlack = 4.0f;

/** The text with every word that is wider than the line cut into pieces that fit, one per line.
    The framework's own layout here only breaks between words, so a long path would run off the
    right edge instead. */
[[nodiscard]] juce::String breakOverlongWords (const juce::String& text, const juce::Font& font, float width)
{
    juce::String result;
    juce::String word;

    const auto flushWord = [&] {
        if (word.isEmpty())
            return;

        if (font.getStringWidthFloat (word) <= width)
        {
            result << word;
        }
        else
        {
            juce::String piece;

            for (auto p = word.getCharPointer(); ! p.isEmpty(); ++p)
            {
                const juce::String next = piece + juce::String::charToString (*p);

                // A single character wider than the line is still accepted as a piece, so a very
                // narrow width yields one character per line and never an empty one.
                if (piece.isNotEmpty() && font.getStringWidthFloat (next) > width)
                {
                    result << piece << "\n";
                    piece = juce::String::charToString (*p);
                }
                else
                {
                    piece = next;
                }
            }

            result << piece;
        }

        word.clear();
    };

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        if (juce::CharacterFunctions::isWhitespace (*p))
        {
            flushWord();
            // Whitespace is copied unchanged, so line breaks in the message survive.
            result << juce::String::charToString (*p);
        }
        else
        {
            word << juce::String::charToString (*p);
        }
    }

    // The last word has no whitespace after it to trigger the flush.
    flushWord();
    return result;
}
} // namespace

ModalMessageLabel::ModalMessageLabel()
{
    setMinimumHorizontalScale (1.0f);

    scrollBar.setColour (juce::ScrollBar::thumbColourId, juce::Colours::white.withAlpha (static_cast<juce::uint8> (0x80)));
    scrollBar.setColour (juce::ScrollBar::trackColourId, juce::Colours::transparentBlack);
    scrollBar.setSingleStepSize (20.0);
    scrollBar.setAutoHide (false);
    scrollBar.addListener (this);
    // Added hidden; relayout() decides when it shows.
    addChildComponent (scrollBar);
}

ModalMessageLabel::~ModalMessageLabel()
{
    scrollBar.removeListener (this);
}

juce::TextLayout ModalMessageLabel::makeLayout (float width) const
{
    width = juce::jmax (1.0f, width);
    juce::AttributedString text;
    text.append (breakOverlongWords (getText(), getFont(), width), getFont(), findColour (juce::Label::textColourId));
    text.setJustification (juce::Justification::centred);
    text.setLineSpacing (0.0f);
    text.setWordWrap (juce::AttributedString::byChar);

    juce::TextLayout result;
    result.createLayout (text, width);
    return result;
}

int ModalMessageLabel::getPreferredHeight (int labelWidth) const
{
    const auto measured = makeLayout (static_cast<float> (labelWidth - textInset));
    return static_cast<int> (std::ceil (measured.getHeight())) + static_cast<int> (textSlack);
}

float ModalMessageLabel::getTextTop() const noexcept
{
    // Scrolled 40 down, the block starts at -40. Without the bar, text 50 high in a label of 200
    // starts at 75.
    if (scrollBar.isVisible())
        return static_cast<float> (-scrollBar.getCurrentRangeStart());

    return juce::jmax (0.0f, (static_cast<float> (getHeight()) - textHeight) * 0.5f);
}

void ModalMessageLabel::relayout()
{
    const int w = getWidth(), h = getHeight();
    layout = makeLayout (static_cast<float> (w - textInset));
    textHeight = layout.getHeight();

    scrollBar.setBounds (w - scrollBarWidth, 0, scrollBarWidth, h);
    // The upper limit is at least the label's height, so the visible range set next fits inside
    // the limits.
    scrollBar.setRangeLimits (0.0, juce::jmax (static_cast<double> (textHeight + textSlack), static_cast<double> (h)));
    scrollBar.setCurrentRange (scrollBar.getCurrentRangeStart(), static_cast<double> (h));
    scrollBar.setVisible (textHeight + textSlack > static_cast<float> (h));
}

void ModalMessageLabel::resized()
{
    relayout();
}

void ModalMessageLabel::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    juce::Graphics::ScopedSaveState state (g);
    g.reduceClipRegion (0, 0, juce::jmax (0, w - textInset), h);

    const float width = juce::jmax (1.0f, static_cast<float> (w - textInset));
    const float top = getTextTop();
    layout.draw (g, juce::Rectangle<float> (0.0f, top, width, textHeight));
}

void ModalMessageLabel::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (! scrollBar.isVisible())
    {
        juce::Label::mouseWheelMove (e, wheel);
        return;
    }

    const double step = wheel.isSmooth ? 512.0 : 140.0;
    scrollBar.setCurrentRangeStart (scrollBar.getCurrentRangeStart() - wheel.deltaY * step);
}

void ModalMessageLabel::textWasChanged()
{
    // Must come before relayout(), which keeps the current scroll position and would open the new
    // text part-way down.
    scrollBar.setCurrentRangeStart (0.0);
    relayout();
    repaint();
}

void ModalMessageLabel::scrollBarMoved (juce::ScrollBar*, double)
{
    repaint();
}
} // namespace Orvane::ui
