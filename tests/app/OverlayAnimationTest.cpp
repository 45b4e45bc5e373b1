// The advanced overlay's layout, value-label timing and resets, and the small animated parts.

#include <gtest/gtest.h>

#include "app/MainComponentFixture.h"
#include "PlexaVersion.h"
#include "ui/OrvaneLookAndFeel.h"
#include "ui/OrvanePanel.h"

using Overlay = MainComponent::AdvancedOverlayComponent;
using Option = Overlay::Option;
using Phase = Overlay::Phase;

namespace
{
// Runs the message loop for the given time on the calling thread, which must be the message
// thread. Timer ticks and posted clicks arrive only while it runs, so a test that skips it would
// check the old state.
void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// Like MainComponentTestAccess::eventOn, but with a free position in c's coordinates and a choice
// of the dragged flag. The point also serves as the mouse-down position, so a drag shows in the
// flag and not in a distance.
juce::MouseEvent mouseOn (juce::Component& c, juce::Point<float> at, juce::ModifierKeys mods = {}, int clicks = 1,
                          bool dragged = false)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at, mods,
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                             &c, &c, now, at, now, clicks, dragged);
}

// Opens the overlay with a clock the test controls. press and release send slider events to the
// overlay, and advance moves time, so the phase tests need no real waiting and give the same
// result on a slow machine.
class OverlayTest : public MainComponentFixture
{
protected:
    void SetUp() override
    {
        // Must come first: it sets up the component and the access object that the next two lines
        // use.
        MainComponentFixture::SetUp();
        // The lambda reads the member at each call, so a later change to now is seen at once. It
        // is installed before the overlay opens, so that the overlay does not start on another
        // clock.
        overlay().setClock ([this] { return now; });
        mc->toggleAdvancedOverlay();
    }

    Overlay& overlay() { return access->overlay(); }

    juce::Slider& slider (int row)
    {
        // The order matches the row index of getValueLabel and getValuePhase. Row must be 0 to 3,
        // as it is not checked.
        juce::Slider* sliders[] = { &access->corrSlider(), &access->sideMidSlider(), &access->chunkSlider(), &access->panSlider() };
        return *sliders[row];
    }

    void press (int row, juce::ModifierKeys mods = {}, int clicks = 1)
    {
        // The event names the slider but goes to the overlay's handler, as it would for a
        // listener. The slider's own mouseDown is not called, so a press does not move its value
        // by itself.
        overlay().mouseDown (MainComponentTestAccess::eventOn (slider (row), mods, clicks));
    }

    void release (int row) { overlay().mouseUp (MainComponentTestAccess::eventOn (slider (row))); }

    void advance (juce::uint32 ms)
    {
        // Unsigned addition wraps without error. The time must move before advancePhases, which
        // reads the clock.
        now += ms;
        overlay().advancePhases();
    }

    // Starts 4096 ms before the wrap. In the value label test, 250 ms pass first and the step of
    // 5000 then lands on 1154, so the wrap happens while the label is held.
    juce::uint32 now = 0xFFFFF000u; // close to the counter's wrap, which the timing must survive
};
} // namespace

TEST_F (OverlayTest, LayoutForANormalAndALowWindow)
{
    struct Case
    {
        const char* name;
        int w, h;
        juce::Rectangle<int> panel;
    };
    // The panel is 576 x 592 at most, centred, with at least 24 px free on each side. For 1128 x
    // 840 this gives x = (1128 - 576) / 2 = 276 and y = (840 - 592) / 2 = 124. A height of 560
    // leaves 560 - 48 = 512, and a width of 500 leaves 452.
    const Case cases[] = {
        { "design size", 1128, 840, { 276, 124, 576, 592 } },
        { "low window", 1128, 560, { 276, 24, 576, 512 } }, // ph below 544: the bottom row sits on the edge
        { "narrow window", 500, 840, { 24, 124, 452, 592 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        overlay().setBounds (0, 0, c.w, c.h);
        const auto p = overlay().getPanelBounds();
        // Stops the test on a mismatch, since the expected positions below are computed from p and
        // would all fail with it.
        ASSERT_EQ (p, c.panel);

        // The content is inset by 32 px on both sides. cw is 512, or 388 in the narrow window, so
        // the name column keeps its full 204 px in these cases and the slider takes the loss.
        const int cx = p.getX() + 32, cw = p.getWidth() - 64, lw = std::min (cw, 204);
        const int rowY[] = { 60, 96, 132, 168 };
        juce::Label* names[] = { &access->corrLabel(), &access->sideMidLabel(), &access->chunkLabel(), &access->panLabel() };
        for (int i = 0; i < 4; ++i)
        {
            const int ry = p.getY() + rowY[i];
            // The label is 24 px high in a 36 px row, so 6 px above centres it. The slider starts
            // exactly where the label ends.
            EXPECT_EQ (names[i]->getBounds(), juce::Rectangle<int> (cx, ry + 6, lw, 24)) << "row " << i;
            EXPECT_EQ (slider (i).getBounds(), juce::Rectangle<int> (cx + lw, ry, cw - lw, 36)) << "row " << i;
            // Both pairs put the right edge 16 px past the slider's start: 58 - 42 = 16 and 82 -
            // 66 = 16. Change shift and width together to keep that edge in line across the rows.
            const int shift = i == 0 ? 42 : 66, width = i == 0 ? 58 : 82;
            EXPECT_EQ (overlay().getValueLabel (i).getBounds(), juce::Rectangle<int> (cx + lw - shift, ry, width, 36));
        }

        // Top to bottom order on the panel, which is what the loop checks. It need not be the
        // order of the enum.
        const Option order[] = { Option::appendMono, Option::joinLRMonoPairs, Option::stripSilentStereoSide,
                                 Option::detectDupEmpty, Option::detectClipped, Option::includeSubfolders,
                                 Option::preserveOriginalFormat, Option::ditherOn };
        for (int i = 0; i < 8; ++i)
        {
            // The last toggle starts at 220 + 36 * 7 = 472 and ends at 496, so the list still fits
            // the 512 px panel of the low window.
            const int ty = p.getY() + 220 + 36 * i;
            EXPECT_EQ (overlay().getToggle (order[i]).getBounds(), juce::Rectangle<int> (cx + 4, ty, 24, 24));
            EXPECT_EQ (overlay().getToggleLabel (order[i]).getBounds(), juce::Rectangle<int> (cx + 40, ty, cw - 40, 24));
        }

        // In a 592 px panel the row starts at 544 and its 32 px end 16 px above the bottom. In the
        // 512 px panel min picks the height, so the row starts at the bottom edge.
        const int by = p.getY() + std::min (p.getHeight(), 544);
        EXPECT_EQ (overlay().getCloseButton().getBounds(), juce::Rectangle<int> (p.getX() + p.getWidth() / 2 - 56, by, 112, 32));
        EXPECT_EQ (overlay().getVersionLabel().getBounds(), juce::Rectangle<int> (p.getRight() - 292, by, 260, 32));
    }
    EXPECT_EQ (overlay().getVersionLabel().getText(), juce::String ("Plexa v") + plexaVersion);
}

// Walks one label through its phases: appearing for 250 ms, shown while the button is down, then
// after release holding for 1500 ms and vanishing for 500 ms. Each limit is checked 1 ms before
// and at the moment it falls due.
TEST_F (OverlayTest, ValueLabelStaysUntilTwoSecondsAfterRelease)
{
    auto& label = overlay().getValueLabel (1);
    EXPECT_FALSE (label.isVisible());

    press (1);
    EXPECT_TRUE (label.isVisible());
    EXPECT_FLOAT_EQ (label.getAlpha(), 1.0f);
    EXPECT_EQ (label.getText(), "-50dB");
    EXPECT_EQ (overlay().getValuePhase (1), Phase::appearing);
    EXPECT_TRUE (overlay().isAnimating());

    advance (249);
    EXPECT_EQ (overlay().getValuePhase (1), Phase::appearing);
    advance (1);
    EXPECT_EQ (overlay().getValuePhase (1), Phase::shown);
    advance (5000); // held as long as the mouse is down
    EXPECT_EQ (overlay().getValuePhase (1), Phase::shown);

    // The drag updates the text.
    slider (1).setValue (-12.4, juce::dontSendNotification);
    // The value was set without notification, so the drag handler alone can have refreshed the
    // text. -12.4 is shown in whole decibels.
    overlay().mouseDrag (MainComponentTestAccess::eventOn (slider (1)));
    EXPECT_EQ (label.getText(), "-12dB");

    release (1);
    advance (1499);
    EXPECT_EQ (overlay().getValuePhase (1), Phase::holding);

    // Another row runs on its own clock meanwhile.
    press (3);
    // Released with no time passed since the press, so the row goes to holding without finishing
    // its 250 ms of appearing.
    release (3);
    EXPECT_EQ (overlay().getValuePhase (3), Phase::holding);

    advance (1);
    EXPECT_EQ (overlay().getValuePhase (1), Phase::vanishing);
    advance (499);
    EXPECT_TRUE (label.isVisible());
    // The alpha is still full 499 ms into vanishing and is 0 one step later, so the label's own
    // alpha does not fall gradually. Visibility ends at the same step.
    EXPECT_FLOAT_EQ (label.getAlpha(), 1.0f);
    advance (1);
    EXPECT_EQ (overlay().getValuePhase (1), Phase::hidden);
    EXPECT_FALSE (label.isVisible());
    EXPECT_FLOAT_EQ (label.getAlpha(), 0.0f);
    EXPECT_EQ (overlay().getValuePhase (3), Phase::holding); // released 501 ms ago
    EXPECT_TRUE (overlay().isAnimating());
    // 501 + 999 = 1500 ms since row 3 was released, which is exactly when its holding ends.
    advance (999);
    EXPECT_EQ (overlay().getValuePhase (3), Phase::vanishing);

    // A new press while it vanishes brings it back.
    press (3);
    EXPECT_EQ (overlay().getValuePhase (3), Phase::appearing);
    release (3);
    // The release restarts the count, so the full 1500 and 500 ms are needed again, whatever had
    // passed before the new press.
    advance (1500);
    advance (500);
    EXPECT_EQ (overlay().getValuePhase (3), Phase::hidden);
    EXPECT_FALSE (overlay().isAnimating()); // stops once every row is hidden
}

// Both gestures must give the same result: the slider's default value, the matching text and a
// label that is shown at once.
TEST_F (OverlayTest, AltClickAndDoubleClickResetEachSlider)
{
    struct Row
    {
        int row;
        double changed;
        double reset;
        const char* text;
    };
    // The texts also pin each row's format: 0.99 as a percentage, whole decibels, seconds with two
    // decimals, and OFF in place of a zero.
    const Row rows[] = { { 0, 0.6, 0.99, "99%" }, { 1, -20.0, -50.0, "-50dB" }, { 2, 7.5, 3.0, "3.00s" }, { 3, 12.0, 0.0, "OFF" } };

    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.row);
        for (int variant = 0; variant < 2; ++variant)
        {
            // The value is moved away from its default before each variant, otherwise the second
            // gesture would pass without resetting anything. Synchronous notification lets
            // listeners finish before the press.
            slider (r.row).setValue (r.changed, juce::sendNotificationSync);
            if (variant == 0)
                press (r.row, juce::ModifierKeys::altModifier);
            else
                press (r.row, {}, 2);
            EXPECT_NEAR (slider (r.row).getValue(), r.reset, 1e-9);
            EXPECT_EQ (overlay().getValueLabel (r.row).getText(), r.text);
            EXPECT_EQ (overlay().getValuePhase (r.row), Phase::shown); // a reset skips appearing
            release (r.row);
        }
    }

    // A plain click changes nothing.
    slider (2).setValue (7.5, juce::sendNotificationSync);
    // One click without Alt must keep 7.5, yet the press still shows the current value in the
    // label.
    press (2);
    EXPECT_NEAR (slider (2).getValue(), 7.5, 1e-9);
    EXPECT_EQ (overlay().getValueLabel (2).getText(), "7.50s");
}

TEST_F (OverlayTest, OnlyClicksOutsideThePanelClose)
{
    const auto panel = overlay().getPanelBounds();
    overlay().mouseDown (mouseOn (overlay(), panel.getCentre().toFloat()));
    const auto edges = panel.toFloat();
    // A point 2 px inside the bottom left corner counts as inside, which a test at the centre
    // alone would not prove.
    overlay().mouseDown (mouseOn (overlay(), { edges.getX() + 2.0f, edges.getBottom() - 2.0f }));
    EXPECT_TRUE (mc->isAdvancedOverlayVisible());

    // 2 px left of the panel at mid height. The close takes effect within the call, so no message
    // pump is needed.
    overlay().mouseDown (mouseOn (overlay(), { edges.getX() - 2.0f, static_cast<float> (panel.getCentreY()) }));
    EXPECT_FALSE (mc->isAdvancedOverlayVisible());
}

TEST_F (OverlayTest, DisabledRowsAreDimmedAndCloseStillWorks)
{
    overlay().setControlsEnabled (false);
    EXPECT_FALSE (overlay().getToggle (Option::appendMono).isEnabled());
    // 0.45 * 255 = 114.75, so the stored byte is a neighbour: 115 reads back as 0.451 and 114 as
    // 0.447. Both lie within the 0.003 tolerance.
    EXPECT_NEAR (overlay().getToggleLabel (Option::appendMono).getAlpha(), 0.45f, 0.003f); // kept as a byte
    EXPECT_NEAR (slider (0).getAlpha(), 0.45f, 0.003f);
    EXPECT_FALSE (slider (0).isEnabled());
    EXPECT_TRUE (overlay().getCloseButton().isEnabled());

    // triggerClick posts the click instead of running it, so the overlay is still open until the
    // messages are pumped.
    overlay().getCloseButton().triggerClick();
    pumpMessages (30);
    EXPECT_FALSE (mc->isAdvancedOverlayVisible());

    // The overlay is hidden by now, so this also checks that enabling reaches the rows while they
    // are not on screen.
    overlay().setControlsEnabled (true);
    EXPECT_FLOAT_EQ (slider (0).getAlpha(), 1.0f);
}

TEST_F (OverlayTest, PanelIsPaintedByTheSharedPainterAndHidesWhatIsBelow)
{
    // The cache may already hold entries from earlier painting, so the test compares the growth
    // and not the total.
    const auto before = Orvane::ui::getShadowCacheSize();
    overlay().setBounds (0, 0, 1000, 700); // a panel size nothing else paints
    // Paints the overlay into an image of its own, without the main component behind it. The alpha
    // values below are therefore what the overlay itself contributes.
    const auto image = overlay().createComponentSnapshot (overlay().getLocalBounds(), false, 1.0f);
    EXPECT_EQ (Orvane::ui::getShadowCacheSize(), before + 2);

    const auto panel = overlay().getPanelBounds();
    EXPECT_EQ (image.getPixelAt (10, 10).getAlpha(), 0x8C);                     // the dimmed backdrop
    // x + 20 lies in the 32 px margin left of the controls, so no label or toggle colours the
    // pixel.
    const auto body = image.getPixelAt (panel.getX() + 20, panel.getY() + 200); // empty panel area
    EXPECT_GE (body.getAlpha(), 0xF0);
    EXPECT_LT (body.getBrightness(), 0.1f);
    // The light sheen at the top, the shade at the bottom.
    EXPECT_GT (image.getPixelAt (panel.getX() + 8, panel.getY() + 6).getBrightness(),
               image.getPixelAt (panel.getX() + 8, panel.getBottom() - 6).getBrightness());
}

//==============================================================================
TEST (HoverAnimator, FadeStartsFromTheCurrentLevelAndDropsDeletedComponents)
{
    MainComponent::HoverAnimator animator;
    juce::Component control;

    // Half faded in: leaving fades out from there, not from 1.
    control.getProperties().set (hoverPropertyName, 0.4);
    // Starting a fade must not move the level by itself, so the property still reads 0.4 until
    // messages are pumped.
    animator.animateTo (&control, 0.0f);
    EXPECT_NEAR (static_cast<double> (control.getProperties()[hoverPropertyName]), 0.4, 1e-6);
    // Until the first tick has moved it (a loaded display, under wine above all, holds ticks back).
    for (int i = 0; i < 200 && static_cast<double> (control.getProperties()[hoverPropertyName]) >= 0.4; ++i)
        pumpMessages (10);
    const double midway = control.getProperties()[hoverPropertyName];
    EXPECT_LT (midway, 0.4);
    EXPECT_GT (midway, 0.0);

    animator.animateTo (&control, 1.0f); // reversing again continues from midway
    EXPECT_NEAR (static_cast<double> (control.getProperties()[hoverPropertyName]), midway, 1e-6);
    // Waits for the fade to end but gives up after about 800 ms, so a stuck animation fails the
    // check below instead of hanging the run.
    for (int i = 0; i < 40 && animator.isAnimating (&control); ++i)
        pumpMessages (20);
    EXPECT_FALSE (animator.isAnimating (&control));
    // The exact comparison demands that the last step lands on the target and not just near it.
    EXPECT_DOUBLE_EQ (static_cast<double> (control.getProperties()[hoverPropertyName]), 1.0);

    // Targets are clamped; a null component is ignored.
    animator.animateTo (nullptr, 1.0f);
    // Zero also shows that the finished fade of control was removed from the list, not only that
    // null was ignored.
    EXPECT_EQ (animator.getNumAnimating(), 0u);

    auto doomed = std::make_unique<juce::Component>();
    animator.animateTo (doomed.get(), 5.0f);
    animator.animateTo (&control, -3.0f);
    EXPECT_EQ (animator.getNumAnimating(), 2u);
    // Kept as a key for isAnimating after the component is gone. It must not be dereferenced.
    const juce::Component* const doomedAddress = doomed.get();
    doomed.reset();
    // The next tick drops it; only the control is left, if its own fade has not ended by then.
    for (int i = 0; i < 100 && animator.isAnimating (doomedAddress); ++i)
        pumpMessages (20);
    EXPECT_FALSE (animator.isAnimating (doomedAddress));
    // The control fades on real time and may finish while the loop above waits, so both counts are
    // valid.
    EXPECT_EQ (animator.getNumAnimating(), animator.isAnimating (&control) ? 1u : 0u);
    for (int i = 0; i < 40 && animator.getNumAnimating() > 0; ++i)
        pumpMessages (20);
    // The target of -3 must come to rest at exactly 0.
    EXPECT_DOUBLE_EQ (static_cast<double> (control.getProperties()[hoverPropertyName]), 0.0);
}

TEST (ProgressLogo, FillIsClampedAndNeverBelowOnePixel)
{
    juce::Image white (juce::Image::ARGB, 448, 30, true), pink (juce::Image::ARGB, 448, 30, true);
    white.clear (white.getBounds(), juce::Colours::white);
    pink.clear (pink.getBounds(), Orvane::ui::accentPink);

    double fraction = 0.0;
    // The logo reads this variable while painting, so the loop below changes the fill by assigning
    // fraction alone. The variable must outlive the logo.
    MainComponent::ProgressLogoComponent logo (fraction);
    logo.setImages (white, pink);
    logo.setSize (336, 24);

    // Counts filled columns along the middle row of the 24 px high logo. White has full green, so
    // a green value below 0xC0 marks a column as pink.
    const auto pinkColumns = [&logo] {
        const auto image = logo.createComponentSnapshot (logo.getLocalBounds(), true, 1.0f);
        int count = 0;
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, 12).getGreen() < 0xC0)
                ++count;
        return count;
    };

    struct Case
    {
        double fraction;
        int columns;
    };
    // The logo is 336 px wide: 0.5 gives 168 columns, while 0.001 gives 0.336, less than a pixel,
    // and draws nothing. -0.5 and 1.7 behave as 0 and 1.
    for (const auto& c : { Case { -0.5, 0 }, Case { 0.0, 0 }, Case { 0.001, 0 }, Case { 0.5, 168 }, Case { 1.0, 336 }, Case { 1.7, 336 } })
    {
        SCOPED_TRACE (c.fraction);
        fraction = c.fraction;
        EXPECT_EQ (pinkColumns(), c.columns);
    }
}

// The extent follows the modifier of the latest event, not the one at the start of the drag. Shift
// raises it from 500 to 2000, so the same movement changes the value a quarter as much.
TEST (FineSlider, ShiftSwitchesTheDragExtentAtEveryEvent)
{
    MainComponent::OrvaneFineSlider slider;
    slider.setRange (0.0, 1.0);
    slider.setBounds (0, 0, 200, 20);

    slider.mouseDown (mouseOn (slider, { 10.0f, 10.0f }, juce::ModifierKeys::shiftModifier));
    EXPECT_EQ (slider.getCurrentDragExtent(), 2000);
    slider.mouseDrag (mouseOn (slider, { 12.0f, 10.0f }));
    EXPECT_EQ (slider.getCurrentDragExtent(), 500);
    slider.mouseDrag (mouseOn (slider, { 14.0f, 10.0f }, juce::ModifierKeys::shiftModifier));
    EXPECT_EQ (slider.getCurrentDragExtent(), 2000);
    // Ends the gesture begun by mouseDown, so the slider is not destroyed in the middle of a drag.
    slider.mouseUp (mouseOn (slider, { 14.0f, 10.0f }));
}

TEST (HoverToggleLabel, ClickTogglesItsToggleButADragDoesNot)
{
    juce::ToggleButton toggle;
    MainComponent::HoverToggleLabel label ("label", "Append _MONO");
    label.setSize (200, 24);
    label.setTargetButton (&toggle);

    label.mouseUp (mouseOn (label, { 20.0f, 12.0f }));
    // Gives a posted click time to arrive. The two checks below need it as well, or a late toggle
    // would go unnoticed.
    pumpMessages (30);
    EXPECT_TRUE (toggle.getToggleState());

    // The point is still inside the 200 px label, so it is the dragged flag that makes the label
    // ignore the release.
    label.mouseUp (mouseOn (label, { 120.0f, 12.0f }, {}, 1, true));
    pumpMessages (30);
    EXPECT_TRUE (toggle.getToggleState());

    // Without a target, a click must neither crash nor reach the former button, which keeps its
    // state from the first click.
    label.setTargetButton (nullptr);
    label.mouseUp (mouseOn (label, { 20.0f, 12.0f }));
    pumpMessages (30);
    EXPECT_TRUE (toggle.getToggleState());
}
