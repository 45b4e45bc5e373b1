// A MainComponent:: part of the window, built into the app library (plexa_app).
#pragma once

#include "app/MainComponent.h"
#include "app/MainComponentParts.h"

#include <array>

/** The ADVANCED panel: a dimmed layer over the whole window with the four analysis sliders, eight
    option toggles, CLOSE and the version. The sliders and their name labels belong to the main
    component; the overlay only lays them out and shows their values while they are worked. */
class MainComponent::AdvancedOverlayComponent final : public juce::Component,
                                                      private juce::Timer
{
public:
    /** The overlay's toggles use the main window's clickable labels, so hover and flash treat
        them alike. */
    using HoverToggleLabel = MainComponent::HoverToggleLabel;

    /** The eight options, in construction order. */
    enum class Option
    {
        preserveOriginalFormat,
        appendMono,
        detectDupEmpty,
        detectClipped,
        includeSubfolders,
        joinLRMonoPairs,
        stripSilentStereoSide,
        ditherOn
    };
    static constexpr int numOptions = 8;
    static constexpr int numSliders = 4;

    enum class Phase
    {
        hidden,
        appearing,
        shown,
        holding,
        vanishing
    };

    /** The labels and sliders stay owned by the caller and must outlive the overlay. */
    AdvancedOverlayComponent (juce::Label& corrLabel, juce::Slider& corrSlider,
                              juce::Label& sideMidLabel, juce::Slider& sideMidSlider,
                              juce::Label& chunkLabel, juce::Slider& chunkSlider,
                              juce::Label& pannedMonoLabel, juce::Slider& pannedMonoSlider,
                              std::function<void()> closeRequested);
    ~AdvancedOverlayComponent() override;

    std::function<void()> onCloseRequested;
    std::function<void()> onSettingChanged;

    /** Enables or dims the toggles, their labels and the sliders; CLOSE stays enabled. */
    void setControlsEnabled (bool enabled);

    [[nodiscard]] juce::ToggleButton& getToggle (Option option) noexcept;
    [[nodiscard]] HoverToggleLabel& getToggleLabel (Option option) noexcept;
    [[nodiscard]] juce::TextButton& getCloseButton() noexcept { return closeButton; }
    [[nodiscard]] juce::Label& getValueLabel (int row) noexcept { return valueLabels[static_cast<size_t> (row)]; }
    [[nodiscard]] Phase getValuePhase (int row) const noexcept { return valueStates[static_cast<size_t> (row)].phase; }
    [[nodiscard]] juce::Label& getVersionLabel() noexcept { return versionLabel; }
    [[nodiscard]] juce::Rectangle<int> getPanelBounds() const noexcept { return panelBounds; }

    /** The millisecond counter the value-label phases read (the framework's wrap-safe counter
        unless replaced, e.g. by a test). */
    void setClock (std::function<juce::uint32()> clock);
    /** One step of the value-label phases at the clock's time; the 16 ms timer calls it. Stops the
        timer once every row is hidden. */
    void advancePhases();
    [[nodiscard]] bool isAnimating() const noexcept { return isTimerRunning(); }

    /** The value-label text of a slider row (0 correlation, 1 mid/side, 2 chunk, 3 pan bias). */
    [[nodiscard]] static juce::String formatValue (int row, double value);

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    struct SliderRow
    {
        juce::Label* label = nullptr;
        juce::Slider* slider = nullptr;
    };

    struct ToggleRow
    {
        juce::ToggleButton toggle;
        HoverToggleLabel label;
        ToggleRow (const juce::String& text) : label (text, text) {}
    };

    struct ValueState
    {
        Phase phase = Phase::hidden;
        juce::uint32 phaseStart = 0;
    };

    void timerCallback() override;
    [[nodiscard]] int rowForComponent (const juce::Component*) const;
    void enterPhase (int row, Phase phase);

    std::function<juce::uint32()> clock;
    juce::TextButton closeButton;
    std::array<SliderRow, numSliders> sliderRows;
    std::array<std::unique_ptr<ToggleRow>, numOptions> toggleRows;
    std::array<juce::Label, numSliders> valueLabels;
    std::array<ValueState, numSliders> valueStates;
    juce::Label versionLabel;
    juce::Rectangle<int> panelBounds;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AdvancedOverlayComponent)
};
