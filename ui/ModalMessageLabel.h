#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Orvane::ui
{
/** A label that lays its text out as a wrapped, centred block and scrolls it vertically when it
    is taller than the label. A short text sits in the vertical middle. */
class ModalMessageLabel final : public juce::Label,
                                private juce::ScrollBar::Listener
{
public:
    ModalMessageLabel();
    ~ModalMessageLabel() override;

    /** The height the text needs at the given label width: laid out at width - 14, rounded up,
        plus 4. */
    [[nodiscard]] int getPreferredHeight (int labelWidth) const;

    [[nodiscard]] bool isScrollBarShown() const noexcept { return scrollBar.isVisible(); }
    [[nodiscard]] juce::ScrollBar& getScrollBar() noexcept { return scrollBar; }
    [[nodiscard]] float getTextHeight() const noexcept { return textHeight; }
    /** Where the text block's top is drawn, in the label's coordinates. */
    [[nodiscard]] float getTextTop() const noexcept;

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

private:
    void textWasChanged() override;
    void scrollBarMoved (juce::ScrollBar*, double newRangeStart) override;

    [[nodiscard]] juce::TextLayout makeLayout (float width) const;
    void relayout();

    juce::TextLayout layout;
    float textHeight = 0.0f;
    juce::ScrollBar scrollBar { true };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ModalMessageLabel)
};
} // namespace Orvane::ui
