/*
 * Builds the parts of a modal dialog drawn inside a window: a dimming layer, a rounded panel, and
 * a confirmation layout with animated buttons. EmbeddedDialogHost owns the content, centres it at
 * the size the content chose for itself, and passes clicks beside it to backgroundClicked().
 * ConfirmContent measures its message first, derives its own height from that, and places its
 * children in resized(). BarButton keeps a hover level that mouse events retarget and a timer
 * advances, and its fill colour is computed from that level on each paint. A result reaches the
 * caller through finish(), whose callback may delete the host.
 */
#include "ui/OrvaneDialog.h"

#include "ui/OrvaneLookAndFeel.h"
#include "ui/OrvanePanel.h"

#include <cmath>

namespace OrvaneDialog
{
namespace
{
constexpr float hoverFadeMs = 250.0f;
constexpr int contentWidth = 480;
constexpr int minContentHeight = 180;
constexpr int maxContentHeight = 360;
constexpr int buttonWidth = 128;
constexpr int buttonHeight = 32;
constexpr int buttonGap = 20;
const juce::Colour headerTextColour { 0xFFF2F0E9u };
const juce::Colour barColour { 0xFF2D2D2Du };
const char* const headerText = "Orvane  |";
} // namespace

//==============================================================================
OrvaneDialogLookAndFeel::OrvaneDialogLookAndFeel()
{
    Orvane::ui::loadEmbeddedTypefaces();
    setDefaultSansSerifTypefaceName ("Montserrat");
    setColour (juce::ResizableWindow::backgroundColourId, juce::Colour (Orvane::ui::argbFromHexText ("FF4c4c4c")));
    setColour (juce::CaretComponent::caretColourId, Orvane::ui::accentPink);
    setColour (juce::Slider::thumbColourId, Orvane::ui::accentPink);
    setColour (juce::ScrollBar::thumbColourId, Orvane::ui::accentPink);
}

juce::Typeface::Ptr OrvaneDialogLookAndFeel::getTypefaceForFont (const juce::Font& font)
{
    return Orvane::ui::typefaceForFont (font);
}

//==============================================================================
OrvaneModalContent::OrvaneModalContent()
{
    setOpaque (false);
}

OrvaneModalContent::~OrvaneModalContent()
{
    // Children still refer to the look through this component while they are torn down.
    setLookAndFeel (nullptr);
}

void OrvaneModalContent::paint (juce::Graphics& g)
{
    auto style = Orvane::ui::PanelStyle::makeDefault();
    style.cornerRadius = 12.0f;
    Orvane::ui::drawPanel (g, getLocalBounds().toFloat(), style);
}

//==============================================================================
BarButton::BarButton (const juce::String& buttonText)
    : juce::Button (buttonText),
      clock ([] { return juce::Time::getMillisecondCounterHiRes(); }),
      font (uiFont (16.0f))
{
    setButtonText (buttonText);
}

BarButton::~BarButton()
{
    stopTimer();
}

void BarButton::setClock (std::function<double()> newClock)
{
    // An empty function restores the default clock, so clock() can be called without a check.
    clock = newClock != nullptr ? std::move (newClock) : [] { return juce::Time::getMillisecondCounterHiRes(); };
}

juce::Colour BarButton::fillColour (bool isDown) const
{
    // A press counts as full level at once, without waiting for the fade; otherwise the current
    // hover level decides, so 0.5 gives a colour halfway between grey and pink.
    float e = juce::jlimit (0.0f, 1.0f, juce::jmax (isDown ? 1.0f : 0.0f, hoverLevel));

    if (! hoverHighlight)
        e = 0.0f;

    return barColour.interpolatedWith (Orvane::ui::accentPink, e);
}

void BarButton::animateHoverTo (float target)
{
    // Starting from the present level keeps the colour from jumping when the pointer leaves in
    // mid-fade. The new fade still takes the full 250 ms, however short the distance.
    animationStart = hoverLevel;
    animationTarget = juce::jlimit (0.0f, 1.0f, target);
    animationStartMs = clock();
    startTimer (16);
}

void BarButton::tick()
{
    // Progress comes from elapsed time and not from the number of ticks, so late timer callbacks
    // do not stretch the fade. From 0 to 1, 62.5 ms gives t = 0.25 and a level of about 0.156.
    const float t = juce::jlimit (0.0f, 1.0f, static_cast<float> ((clock() - animationStartMs) / hoverFadeMs));
    hoverLevel = animationStart + (animationTarget - animationStart) * smoothstep (t);
    repaint();

    // Checked after the level is updated, so the last tick has already applied the target.
    if (t >= 1.0f)
        stopTimer();
}

void BarButton::paintButton (juce::Graphics& g, bool, bool shouldDrawButtonAsDown)
{
    const auto bounds = getLocalBounds().toFloat();
    g.setColour (fillColour (shouldDrawButtonAsDown));
    g.fillRoundedRectangle (bounds, cornerRadius);

    g.setColour (juce::Colours::white);
    g.setFont (font);
    g.drawText (getButtonText(), juce::Rectangle<int> (8, 0, juce::jmax (0, getWidth() - 16), juce::jmax (0, getHeight())),
                juce::Justification::centred, true);
}

void BarButton::mouseEnter (const juce::MouseEvent& e)
{
    animateHoverTo (1.0f);
    juce::Button::mouseEnter (e);
}

void BarButton::mouseExit (const juce::MouseEvent& e)
{
    animateHoverTo (0.0f);
    juce::Button::mouseExit (e);
}

void BarButton::mouseDown (const juce::MouseEvent& e)
{
    // Raises the hover level too, so that on release the fill continues from that level when the
    // press no longer forces it to 1.
    animateHoverTo (1.0f);
    juce::Button::mouseDown (e);
}

//==============================================================================
ConfirmContent::ConfirmContent (const juce::String& title, const juce::String& message,
                                const juce::String& confirmText, const juce::String& cancelText)
    : confirmButton (confirmText.isEmpty() ? juce::String ("OK") : confirmText),
      cancelButton (cancelText.isEmpty() ? juce::String ("CANCEL") : cancelText)
{
    headerLabel.setText (headerText, juce::dontSendNotification);
    headerLabel.setFont (uiBoldFont (16.0f));
    headerLabel.setColour (juce::Label::textColourId, headerTextColour);
    headerLabel.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (headerLabel);

    titleLabel.setText (title, juce::dontSendNotification);
    titleLabel.setFont (uiFont (16.0f));
    titleLabel.setColour (juce::Label::textColourId, headerTextColour);
    titleLabel.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (titleLabel);

    messageLabel.setFont (uiFont (16.0f));
    messageLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    messageLabel.setJustificationType (juce::Justification::centred);
    messageLabel.setText (message, juce::dontSendNotification);
    addAndMakeVisible (messageLabel);

    confirmButton.setFont (uiFont (16.0f));
    addAndMakeVisible (confirmButton);

    cancelButton.setFont (uiFont (16.0f));
    addChildComponent (cancelButton);
    // resized() reads this visibility to choose between the two-button and one-button layouts, so
    // it must be set before setSize() below.
    cancelButton.setVisible (cancelText.isNotEmpty());

    // The same width resized() gives the label, 480 - 28 = 452; measuring at another width could
    // wrap the text differently and give the wrong height.
    const int messageHeight = messageLabel.getPreferredHeight (contentWidth - 28);
    // The 112 is what resized() takes away from the label again: a message 100 high gives a height
    // of 212 and a label of 212 - 100 - 12 = 100. At the limit of 360 the label gets 248 and
    // longer text scrolls. This call comes last because it runs resized(), which needs the
    // children set up.
    setSize (contentWidth, juce::jlimit (minContentHeight, maxContentHeight, messageHeight + 112));
}

void ConfirmContent::resized()
{
    const int w = getWidth(), h = getHeight();
    const int iw = juce::jmax (0, w - 24);
    const int hh = juce::jmin (h, 40);
    const int lh = juce::jmax (0, hh - 12);

    // Measured in the same bold font the header label was given, so the title starts where the
    // header's box ends; both fonts must change together.
    const int textWidth = static_cast<int> (std::ceil (uiBoldFont (16.0f).getStringWidthFloat (headerText)));
    const int hw = juce::jmin (iw, textWidth);
    headerLabel.setBounds (12, 6, hw, lh);
    titleLabel.setBounds (12 + hw, 6, iw - hw, lh);

    // At the constructor's sizes the h - 100 term is the smaller one and keeps the message clear
    // of the button row. At height 212 the label spans 46 to 146 and the buttons start at 168.
    messageLabel.setBounds (14, hh + 6, juce::jmax (0, w - 28),
                            juce::jmax (0, juce::jmin (h - hh, juce::jmax (0, h - 100)) - 12));

    const int by = h - 44;

    if (cancelButton.isVisible())
    {
        // Centres the pair as one block: at width 480 the confirm button starts at 102 and the
        // cancel button at 250, leaving 102 free on the right.
        const int x = (w - (2 * buttonWidth + buttonGap)) / 2;
        confirmButton.setBounds (x, by, buttonWidth, buttonHeight);
        cancelButton.setBounds (x + buttonWidth + buttonGap, by, buttonWidth, buttonHeight);
    }
    else
    {
        confirmButton.setBounds ((w - buttonWidth) / 2, by, buttonWidth, buttonHeight);
    }
}

//==============================================================================
EmbeddedDialogHost::EmbeddedDialogHost (std::unique_ptr<OrvaneModalContent> contentToOwn)
    : content (std::move (contentToOwn))
{
    setOpaque (false);
    setWantsKeyboardFocus (true);
    // Taking clicks on the layer itself as well as on its children keeps them from reaching the
    // components below.
    setInterceptsMouseClicks (true, true);

    if (content != nullptr)
        addAndMakeVisible (*content);
}

EmbeddedDialogHost::~EmbeddedDialogHost()
{
    // The look usually lives in the content: let go of it before the content goes.
    setLookAndFeel (nullptr);

    if (content != nullptr)
        removeChildComponent (content.get());

    // The child was detached above, so the content is destroyed while it no longer has this host
    // as its parent.
    content.reset();
}

// Does nothing when no callback is set. No member may be touched after the callback returns.
void EmbeddedDialogHost::finish (int result)
{
    // The callback usually deletes this host; keep a copy that outlives it.
    if (auto callback = onFinish)
        callback (result);
}

void EmbeddedDialogHost::paint (juce::Graphics& g)
{
    // Level 1 gives black at alpha 128, about half opaque; levels of 2 and above are clamped to
    // fully opaque.
    if (dimLevel > 0.001f)
        g.fillAll (juce::Colours::black.withAlpha (static_cast<juce::uint8> (juce::jlimit (0, 255, juce::roundToInt (dimLevel * 128.0f)))));
}

void EmbeddedDialogHost::resized()
{
    if (content == nullptr)
        return;

    int w = content->getWidth(), h = content->getHeight();

    // Content that has not sized itself gets a fallback size instead of being laid out empty.
    if (w <= 0)
        w = 640;
    if (h <= 0)
        h = 384;

    // In a host of 1000 by 700, content of 480 by 212 lands at 260, 244 before the vertical offset
    // is added.
    content->setBounds ((getWidth() - w) / 2, (getHeight() - h) / 2 + verticalOffset, w, h);
}

void EmbeddedDialogHost::mouseDown (const juce::MouseEvent& e)
{
    // The base backgroundClicked() does nothing, so a dialog that should react to such a click has
    // to override it.
    if (content != nullptr && ! content->getBounds().contains (e.getEventRelativeTo (this).getPosition()))
        content->backgroundClicked();
}
} // namespace OrvaneDialog
