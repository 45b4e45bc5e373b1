#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/ModalMessageLabel.h"

#include <functional>
#include <memory>

class MainComponent;

/** Message and confirmation dialogs shown inside the main window: a dimmed layer over the main
    component with a dark panel in its middle. Message thread only. */
namespace OrvaneDialog
{
/** The dialogs' look: the program's typeface rules, grey window background, pink caret and thumbs. */
class OrvaneDialogLookAndFeel final : public juce::LookAndFeel_V4
{
public:
    OrvaneDialogLookAndFeel();

    juce::Typeface::Ptr getTypefaceForFont (const juce::Font&) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrvaneDialogLookAndFeel)
};

//==============================================================================
/** Base of every dialog's content: paints the shared panel over its bounds and owns the look the
    dialog is drawn with. */
class OrvaneModalContent : public juce::Component
{
public:
    OrvaneModalContent();
    ~OrvaneModalContent() override;

    /** Whether a click on the dimmed area outside should close the dialog. */
    virtual bool closesOnBackgroundClick() const { return true; }
    /** Called when the user clicks the dimmed area outside the content. */
    virtual void backgroundClicked() {}

    [[nodiscard]] OrvaneDialogLookAndFeel& getDialogLookAndFeel() noexcept { return dialogLookAndFeel; }

    void paint (juce::Graphics&) override;

private:
    OrvaneDialogLookAndFeel dialogLookAndFeel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrvaneModalContent)
};

//==============================================================================
/** A flat rounded bar that blends from dark grey to the accent pink while hovered or held. */
class BarButton final : public juce::Button,
                        private juce::Timer
{
public:
    explicit BarButton (const juce::String& buttonText);
    ~BarButton() override;

    void setFont (const juce::Font& newFont)
    {
        font = newFont;
        repaint();
    }
    [[nodiscard]] const juce::Font& getFont() const noexcept { return font; }
    void setHoverHighlight (bool on)
    {
        hoverHighlight = on;
        repaint();
    }
    [[nodiscard]] float getHoverLevel() const noexcept { return hoverLevel; }

    /** The fill for a hover level (clamped to 0..1) and press state. */
    [[nodiscard]] juce::Colour fillColour (bool isDown) const;

    /** Starts moving the hover level from where it is now towards target over 250 ms. */
    void animateHoverTo (float target);
    [[nodiscard]] float getHoverTarget() const noexcept { return animationTarget; }

    /** The millisecond time the animation reads (the framework's high-resolution counter unless
        replaced, e.g. by a test); tick() advances the animation to that time. */
    void setClock (std::function<double()> clock);
    void tick();

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;

private:
    void timerCallback() override { tick(); }

    std::function<double()> clock;
    juce::Font font;
    bool hoverHighlight = true;
    float cornerRadius = 12.0f;
    float hoverLevel = 0.0f;
    float animationStart = 0.0f, animationTarget = 0.0f;
    double animationStartMs = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BarButton)
};

//==============================================================================
/** A header line ("Orvane  |" and the title), a scrollable message and one or two bar buttons. */
class ConfirmContent final : public OrvaneModalContent
{
public:
    /** Sizes itself: 480 wide, as tall as the message needs between 180 and 360. An empty
        confirm text gives "OK"; an empty cancel text hides the cancel button. */
    ConfirmContent (const juce::String& title, const juce::String& message,
                    const juce::String& confirmText, const juce::String& cancelText);

    [[nodiscard]] juce::Label& getHeaderLabel() noexcept { return headerLabel; }
    [[nodiscard]] juce::Label& getTitleLabel() noexcept { return titleLabel; }
    [[nodiscard]] Orvane::ui::ModalMessageLabel& getMessageLabel() noexcept { return messageLabel; }
    [[nodiscard]] BarButton& getConfirmButton() noexcept { return confirmButton; }
    [[nodiscard]] BarButton& getCancelButton() noexcept { return cancelButton; }

    void resized() override;

private:
    juce::Label headerLabel;
    juce::Label titleLabel;
    Orvane::ui::ModalMessageLabel messageLabel;
    BarButton confirmButton;
    BarButton cancelButton;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConfirmContent)
};

//==============================================================================
/** The full-window layer a dialog sits on: dims what is below, takes every click, and centres
    the content. */
class EmbeddedDialogHost final : public juce::Component
{
public:
    explicit EmbeddedDialogHost (std::unique_ptr<OrvaneModalContent> content);
    ~EmbeddedDialogHost() override;

    [[nodiscard]] OrvaneModalContent* getContent() const noexcept { return content.get(); }

    /** Called once with the result (1 confirm, 0 cancel) when the dialog finishes. */
    void setFinishCallback (std::function<void (int)> callback) { onFinish = std::move (callback); }
    /** Runs the finish callback; the host may be deleted by it. */
    void finish (int result);

    void setDimLevel (float level)
    {
        dimLevel = level;
        repaint();
    }
    [[nodiscard]] float getDimLevel() const noexcept { return dimLevel; }
    void setVerticalOffset (int offset)
    {
        verticalOffset = offset;
        resized();
    }

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;

private:
    std::unique_ptr<OrvaneModalContent> content;
    std::function<void (int)> onFinish;
    float dimLevel = 1.0f;
    int verticalOffset = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EmbeddedDialogHost)
};

//==============================================================================
/** Shows a dialog over the main component. onResult receives 1 for confirm and 0 for cancel; it
    is skipped when empty, and never called when the main component is gone by then. An empty
    cancelText gives a notice with one button; an empty confirmText gives "OK". With a null
    parent nothing is shown. */
void showConfirmDialog (MainComponent* parent, const juce::String& title, const juce::String& message,
                        const juce::String& confirmText, const juce::String& cancelText,
                        std::function<void (int)> onResult);
} // namespace OrvaneDialog
