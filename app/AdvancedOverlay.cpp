#include "app/AdvancedOverlay.h"

#include "ui/OrvaneLookAndFeel.h"
#include "ui/OrvanePanel.h"
#include "PlexaVersion.h"

namespace
{
const char* const optionTexts[] = { "Preserve original format (off: convert to WAV)",
                                    "Append _MONO",
                                    "Detect duplicates and empty files",
                                    "Detect clipped files",
                                    "Scan and process subfolders",
                                    "Join L/R mono pairs",
                                    "Strip silent stereo side",
                                    "Dither when reducing bit depth (TPDF)" };

/** Each option's state on a first start, in the order of optionTexts. */
[[nodiscard]] std::array<bool, MainComponent::AdvancedOverlayComponent::numOptions> optionsInitiallyOn()
{
    const auto s = firstStartSettings();
    return { s.preserveOriginalFormat != 0, s.appendMono, s.detectDupEmpty, s.detectClipped,
             s.includeSubfolders, s.joinLRMonoPairs, s.stripSilentStereoSide, s.ditherOn };
}

// Top-to-bottom order of the toggle rows on the panel (indices into optionTexts).
const int toggleLayoutOrder[] = { 1, 5, 6, 2, 3, 4, 0, 7 };

// What a reset gives each slider row, top to bottom.
const double sliderResetValues[] = { SettingRanges::corrThreshold.defaultValue, SettingRanges::midSideTrigger.defaultValue,
                                     SettingRanges::chunkSeconds.defaultValue, SettingRanges::pannedMonoMaxDiffDb.defaultValue };

/** Rounds to the nearest integer, halves away from zero. */
[[nodiscard]] int roundHalfAway (double v)
{
    // Works on the magnitude and puts the sign back: 2.5 gives floor (3.0) = 3 and -2.5 gives -3,
    // where floor (v + 0.5) alone would give -2.
    return static_cast<int> (v < 0.0 ? -std::floor (-v + 0.5) : std::floor (v + 0.5));
}

} // namespace

//==============================================================================
MainComponent::AdvancedOverlayComponent::AdvancedOverlayComponent (juce::Label& corrLabel, juce::Slider& corrSlider,
                                                                   juce::Label& sideMidLabel, juce::Slider& sideMidSlider,
                                                                   juce::Label& chunkLabel, juce::Slider& chunkSlider,
                                                                   juce::Label& pannedMonoLabel, juce::Slider& pannedMonoSlider,
                                                                   std::function<void()> closeRequested)
    : onCloseRequested (std::move (closeRequested)),
      clock ([] { return juce::Time::getMillisecondCounter(); }),
      closeButton ("Close"),
      sliderRows { { { &corrLabel, &corrSlider }, { &sideMidLabel, &sideMidSlider }, { &chunkLabel, &chunkSlider }, { &pannedMonoLabel, &pannedMonoSlider } } }
{
    closeButton.setComponentID ("advancedCloseButton");
    closeButton.setButtonText ("CLOSE");
    // The callback is looked up at click time, so replacing onCloseRequested later also changes
    // what CLOSE does.
    closeButton.onClick = [this] { if (onCloseRequested != nullptr) onCloseRequested(); };
    addAndMakeVisible (closeButton);

    for (auto& row : sliderRows)
    {
        addAndMakeVisible (*row.label);
        addAndMakeVisible (*row.slider);
        // The second argument includes events from components nested in the slider;
        // rowForComponent() maps those back to the row.
        row.slider->addMouseListener (this, true);
    }

    const auto initiallyOn = optionsInitiallyOn();

    for (size_t i = 0; i < toggleRows.size(); ++i)
    {
        auto row = std::make_unique<ToggleRow> (optionTexts[i]);
        // Silent, so filling in the first-start states does not look like a user's change.
        row->toggle.setToggleState (initiallyOn[i], juce::dontSendNotification);
        row->toggle.setWantsKeyboardFocus (false);
        row->toggle.onClick = [this] { if (onSettingChanged != nullptr) onSettingChanged(); };
        row->label.setTargetButton (&row->toggle);
        row->label.setFont (uiFont (18.0f));
        row->label.setJustificationType (juce::Justification::centredLeft);
        row->label.setColour (juce::Label::textColourId, juce::Colours::white);

        // This is the longest option text; a minimum scale of 1 keeps the label from squeezing its
        // letters to fit.
        if (i == static_cast<size_t> (Option::preserveOriginalFormat))
            row->label.setMinimumHorizontalScale (1.0f);

        addAndMakeVisible (row->toggle);
        addAndMakeVisible (row->label);
        // The row lives on the heap, so moving the pointer leaves the addresses of the toggle and
        // label, already added as children, unchanged.
        toggleRows[i] = std::move (row);
    }

    for (auto& label : valueLabels)
    {
        label.setColour (juce::Label::textColourId, juce::Colours::white);
        label.setFont (uiFont (18.0f));
        label.setJustificationType (juce::Justification::centredRight);
        // The value label overlaps the left end of its slider, so presses there must pass through
        // to the slider.
        label.setInterceptsMouseClicks (false, false);
        label.setAlpha (0.0f);
        addChildComponent (label);
    }

    versionLabel.setText ("Plexa v" + juce::String (plexaVersion), juce::dontSendNotification);
    versionLabel.setColour (juce::Label::textColourId, Orvane::ui::accentPink);
    versionLabel.setFont (uiFont (18.0f));
    versionLabel.setJustificationType (juce::Justification::centredRight);
    versionLabel.setBorderSize (juce::BorderSize<int> (0));
    // The version's box reaches under the right half of CLOSE; without this it could take clicks
    // meant for the button.
    versionLabel.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (versionLabel);

    // The layer itself takes clicks too, so a press on the dimmed area arrives in mouseDown() and
    // not at the controls underneath.
    setInterceptsMouseClicks (true, true);
    setVisible (false);
}

MainComponent::AdvancedOverlayComponent::~AdvancedOverlayComponent()
{
    stopTimer();

    // The sliders outlive the overlay, so they must not keep a listener pointer to it.
    for (auto& row : sliderRows)
        row.slider->removeMouseListener (this);
}

juce::ToggleButton& MainComponent::AdvancedOverlayComponent::getToggle (Option option) noexcept
{
    return toggleRows[static_cast<size_t> (option)]->toggle;
}

MainComponent::AdvancedOverlayComponent::HoverToggleLabel&
    MainComponent::AdvancedOverlayComponent::getToggleLabel (Option option) noexcept
{
    return toggleRows[static_cast<size_t> (option)]->label;
}

void MainComponent::AdvancedOverlayComponent::setControlsEnabled (bool enabled)
{
    // The sliders' name labels and CLOSE are left alone, so the panel can still be closed while
    // its settings are locked.
    const float alpha = enabled ? 1.0f : 0.45f;

    for (auto& row : toggleRows)
    {
        row->toggle.setEnabled (enabled);
        row->label.setEnabled (enabled);
        row->label.setAlpha (alpha);
    }

    for (auto& row : sliderRows)
    {
        row.slider->setEnabled (enabled);
        row.slider->setAlpha (alpha);
    }
}

juce::String MainComponent::AdvancedOverlayComponent::formatValue (int row, double value)
{
    // Rows follow sliderRows. A correlation of 0.98 reads "98%" and a chunk of 1.5 reads "1.50s".
    switch (row)
    {
        case 0: return juce::String (roundHalfAway (value * 100.0)) + "%";
        case 1: return juce::String (roundHalfAway (value)) + "dB";
        case 2: return juce::String (value, 2) + "s";
        default:
        {
            // The test is on the rounded value, so 0.4 shows "OFF" and 0.5 shows "1dB".
            const int r = roundHalfAway (value);
            return r > 0 ? juce::String (r) + "dB" : juce::String ("OFF");
        }
    }
}

//==============================================================================
void MainComponent::AdvancedOverlayComponent::resized()
{
    const int w = getWidth(), h = getHeight();
    // Keeps at least 24 pixels clear on each side while the window allows it. In a window of 1128
    // by 840 the panel is 576 by 592 at (276, 124).
    const int pw = juce::jmin (w - 48, 576), px = w / 2 - pw / 2;
    const int ph = juce::jmin (h - 48, 592), py = h / 2 - ph / 2;
    panelBounds = { px, py, pw, ph };

    const int cx = px + 32, cw = juce::jmax (0, pw - 64);
    const int rowOffsets[] = { 60, 96, 132, 168 };
    const int lw = juce::jmin (cw, 204);

    for (size_t i = 0; i < sliderRows.size(); ++i)
    {
        const int ry = py + rowOffsets[i];
        sliderRows[i].label->setBounds (cx, ry + 6, lw, 24);
        sliderRows[i].slider->setBounds (cx + lw, ry, cw - lw, 36);

        const auto s = sliderRows[i].slider->getBounds();

        // Both cases end 16 pixels inside the slider: -42 + 58 and -66 + 82. The right-aligned
        // values therefore line up, with the narrower box going to the percentage.
        if (i == 0)
            valueLabels[i].setBounds (s.getX() - 42, s.getY(), 58, s.getHeight());
        else
            valueLabels[i].setBounds (s.getX() - 66, s.getY(), 82, s.getHeight());
    }

    for (int i = 0; i < numOptions; ++i)
    {
        // i is the place on screen and toggleLayoutOrder[i] the option put there; the first row,
        // for example, shows option 1, appendMono.
        auto& row = *toggleRows[static_cast<size_t> (toggleLayoutOrder[i])];
        const int ty = py + 220 + 36 * i;
        row.toggle.setBounds (cx + 4, ty, 24, 24);
        row.label.setBounds (cx + 40, ty, juce::jmax (0, cw - 40), 24);
    }

    // With the full height of 592 this puts the buttons 544 below the panel's top, leaving 16
    // pixels under their 32.
    const int by = py + juce::jmin (ph, 544);
    closeButton.setBounds (px + pw / 2 - 56, by, 112, 32);
    versionLabel.setBounds (px + pw - 292, by, 260, 32);
}

void MainComponent::AdvancedOverlayComponent::paint (juce::Graphics& g)
{
    // The backdrop's colour stays the current fill: the panel's shadow masks are filled with it.
    g.setColour (juce::Colour (0x8C000000u));
    g.fillAll();

    auto style = Orvane::ui::PanelStyle::makeDefault();
    style.cornerRadius = 12.0f;
    Orvane::ui::drawPanel (g, panelBounds.toFloat(), style);

    g.setColour (juce::Colours::white);
    g.setFont (uiBoldFont (28.0f));
    g.drawText ("ADVANCED", juce::Rectangle<int> (panelBounds.getX() + 16, panelBounds.getY() + 16, juce::jmax (0, panelBounds.getWidth() - 32), 48),
                juce::Justification::centred, true);
}

//==============================================================================
int MainComponent::AdvancedOverlayComponent::rowForComponent (const juce::Component* c) const
{
    // isParentOf() also accepts deeper descendants. A component outside the four sliders, the
    // overlay itself included, gives -1.
    for (size_t i = 0; i < sliderRows.size(); ++i)
        if (c == sliderRows[i].slider || sliderRows[i].slider->isParentOf (c))
            return static_cast<int> (i);

    return -1;
}

void MainComponent::AdvancedOverlayComponent::enterPhase (int row, Phase phase)
{
    // Restarts the row's time as well as its phase, so a new press during a hold or vanishing
    // phase begins afresh.
    auto& state = valueStates[static_cast<size_t> (row)];
    state.phase = phase;
    state.phaseStart = clock();
}

void MainComponent::AdvancedOverlayComponent::setClock (std::function<juce::uint32()> newClock)
{
    // A null function restores the default counter. Start times already recorded are not
    // converted, so change the clock while the labels are hidden.
    clock = newClock != nullptr ? std::move (newClock) : [] { return juce::Time::getMillisecondCounter(); };
}

void MainComponent::AdvancedOverlayComponent::mouseDown (const juce::MouseEvent& e)
{
    // Arrives both for the overlay's own surface (row -1) and, through the listener, for the
    // sliders.
    const int row = rowForComponent (e.eventComponent);

    if (row >= 0)
    {
        auto& slider = *sliderRows[static_cast<size_t> (row)].slider;
        // Alt-press or a second click resets the row. The notification is synchronous, so the
        // slider's change handler has run before the label text is read below.
        const bool reset = e.mods.isAltDown() || e.getNumberOfClicks() >= 2;

        if (reset)
            slider.setValue (sliderResetValues[row], juce::sendNotificationSync);

        auto& label = valueLabels[static_cast<size_t> (row)];
        label.setText (formatValue (row, slider.getValue()), juce::dontSendNotification);
        // A reset skips the appearing phase. Both phases keep the label up for as long as the
        // button is held.
        enterPhase (row, reset ? Phase::shown : Phase::appearing);
        label.setVisible (true);
        label.setAlpha (1.0f);
        startTimer (16);
    }

    // Slider events carry positions relative to the slider, so they are converted to overlay
    // coordinates before the test.
    if (! panelBounds.contains (e.getEventRelativeTo (this).getPosition()))
        if (onCloseRequested != nullptr)
            onCloseRequested();
}

void MainComponent::AdvancedOverlayComponent::mouseDrag (const juce::MouseEvent& e)
{
    const int row = rowForComponent (e.eventComponent);

    if (row >= 0)
        valueLabels[static_cast<size_t> (row)].setText (formatValue (row, sliderRows[static_cast<size_t> (row)].slider->getValue()),
                                                        juce::dontSendNotification);
}

void MainComponent::AdvancedOverlayComponent::mouseUp (const juce::MouseEvent& e)
{
    const int row = rowForComponent (e.eventComponent);

    if (row >= 0)
    {
        // Applies from whichever phase the release finds, so even a quick click gets the full
        // hold: 1500 ms, then 500 ms of vanishing.
        enterPhase (row, Phase::holding);
        startTimer (16);
    }
}

void MainComponent::AdvancedOverlayComponent::timerCallback()
{
    advancePhases();
}

void MainComponent::AdvancedOverlayComponent::advancePhases()
{
    const auto now = clock();
    bool allHidden = true;

    for (size_t i = 0; i < valueStates.size(); ++i)
    {
        auto& state = valueStates[i];
        // Unsigned subtraction stays right when the counter wraps: a start at 4294967290 and a
        // clock at 10 give 16.
        const auto elapsed = now - state.phaseStart;

        switch (state.phase)
        {
            case Phase::hidden:
                break;
            case Phase::appearing:
                if (elapsed >= 250)
                    state.phase = Phase::shown;
                break;
            case Phase::shown:
                break;
            case Phase::holding:
                // A row makes at most one move per call. After a long stall it still enters
                // vanishing first, timed from now, and hides on a later step.
                if (elapsed >= 1500)
                    enterPhase (static_cast<int> (i), Phase::vanishing);
                break;
            case Phase::vanishing:
                if (elapsed >= 500)
                {
                    state.phase = Phase::hidden;
                    valueLabels[i].setVisible (false);
                    valueLabels[i].setAlpha (0.0f);
                }
                break;
        }

        // Tested after the switch, so a row that was hidden in this very step no longer keeps the
        // timer running.
        if (state.phase != Phase::hidden)
            allHidden = false;
    }

    if (allHidden)
        stopTimer();
}
