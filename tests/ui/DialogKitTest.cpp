/*
 * Drives the dialog classes by direct calls and reads the results back through getters, bounds and
 * snapshot pixels. A ConfirmContent sizes itself from its message and lays out its labels and
 * buttons; its message label scrolls once the text no longer fits; an EmbeddedDialogHost owns a
 * content, centres it and dims what lies around it. Mouse and wheel input comes from hand-built
 * events, and the button animation runs on a clock the test moves, so no result waits on real
 * time. The shadow cache outlives a single test, so its size is compared with a reading taken just
 * before.
 */
#include <gtest/gtest.h>

#include "ui/OrvaneDialog.h"
#include "ui/OrvaneLookAndFeel.h"
#include "ui/OrvanePanel.h"

#include <cmath>
#include <iostream>

namespace
{
using OrvaneDialog::BarButton;
using OrvaneDialog::ConfirmContent;
using OrvaneDialog::EmbeddedDialogHost;

// The separator goes between entries, not after the last one, so the result has exactly count
// lines and no trailing empty line that would add to a measured height.
juce::String lines (int count, const char* text = "A short line")
{
    juce::StringArray out;
    for (int i = 0; i < count; ++i)
        out.add (text);
    return out.joinIntoString ("\n");
}

// Builds a single click without a drag: c is both the event component and the originator, and the
// press position and time equal the current ones. The position is therefore read in c's own
// coordinates.
juce::MouseEvent mouseAt (juce::Component& c, juce::Point<float> position, juce::ModifierKeys mods = {})
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                             &c, &c, now, position, now, 1, false);
}

// The empty braces zero the remaining fields first, so there is no sideways movement and the
// direction is not flagged as reversed. isSmooth separates a trackpad from a clicking wheel.
juce::MouseWheelDetails wheel (float deltaY, bool smooth)
{
    juce::MouseWheelDetails w {};
    w.deltaY = deltaY;
    w.isSmooth = smooth;
    return w;
}

/** Counts clicks on the dimmed area. */
struct CountingContent final : public OrvaneDialog::OrvaneModalContent
{
    // Counts without closing anything, so a test can send several clicks to the same host and see
    // which of them arrived.
    void backgroundClicked() override { ++backgroundClicks; }
    int backgroundClicks = 0;
};
} // namespace

//==============================================================================
TEST (ConfirmContent, HeightFollowsTheMessageBetween180And360)
{
    const float lineHeight = uiFont (16.0f).getHeight();

    struct Case
    {
        const char* name;
        juce::String message;
        int expectedHeight;
    };
    // The height is the fixed 112 plus text plus 4, held between 180 and 360. With 16-pixel lines,
    // one line gives 132 and is raised to 180, eight give 112 + 128 + 4 = 244, and forty would
    // give 756 and are cut to 360.
    const Case cases[] = {
        { "empty", {}, 180 },
        { "one line", "Log saved", 180 },
        // 8 lines: 112 for header and buttons, the text, and 4 of slack.
        { "eight lines", lines (8), 112 + static_cast<int> (std::ceil (8 * lineHeight)) + 4 },
        { "forty lines", lines (40), 360 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ConfirmContent content ("Title", c.message, {}, {});
        EXPECT_EQ (content.getWidth(), 480);
        // One pixel of tolerance covers the rounding between the measured text layout and the line
        // height multiplied here.
        EXPECT_NEAR (content.getHeight(), c.expectedHeight, 1);
    }
}

TEST (ConfirmContent, ButtonsTextsAndLayout)
{
    struct Case
    {
        const char* confirm;
        const char* cancel;
        const char* confirmShown;
        bool cancelShown;
        // Left edge of the confirm button. One button of 128 starts at (480 - 128) / 2 = 176. A
        // pair takes 128 + 20 + 128 = 276 and starts at 102, which puts cancel at 102 + 148 = 250
        // and its right end at 378, again 102 from the border.
        int confirmX;
    };
    const Case cases[] = {
        { "", "", "OK", false, (480 - 128) / 2 }, // a notice: one centred button
        { "SAVE", "", "SAVE", false, (480 - 128) / 2 },
        { "", "NO", "OK", true, (480 - 276) / 2 }, // an empty confirm text still reads OK
        { "YES", "NO", "YES", true, (480 - 276) / 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.confirm) + "/" + c.cancel);
        ConfirmContent content ("Run complete", "Done.", c.confirm, c.cancel);
        // Runs the layout at the current size, with no parent or window needed to trigger it.
        content.resized();

        EXPECT_EQ (content.getConfirmButton().getButtonText(), c.confirmShown);
        EXPECT_EQ (content.getCancelButton().isVisible(), c.cancelShown);
        if (c.cancelShown)
        {
            EXPECT_EQ (content.getCancelButton().getButtonText(), c.cancel);
            EXPECT_EQ (content.getCancelButton().getBounds(), juce::Rectangle<int> (c.confirmX + 148, 180 - 44, 128, 32));
        }
        // The button row hangs from the bottom: in a dialog 180 high it starts at 136 and, being
        // 32 high, leaves 12 below it.
        EXPECT_EQ (content.getConfirmButton().getBounds(), juce::Rectangle<int> (c.confirmX, 180 - 44, 128, 32));
    }

    ConfirmContent content ("Log saved", "Saved to the documents folder.", {}, {});
    content.resized();
    EXPECT_EQ (content.getHeaderLabel().getText(), "Orvane  |");
    EXPECT_EQ (content.getTitleLabel().getText(), "Log saved");
    EXPECT_EQ (content.getMessageLabel().getText(), "Saved to the documents folder.");
    // With no cancel text given, the hidden button still carries a default caption.
    EXPECT_EQ (content.getCancelButton().getButtonText(), "CANCEL");

    // The title follows the bar directly; the message fills the middle.
    const int barWidth = static_cast<int> (std::ceil (uiBoldFont (16.0f).getStringWidthFloat ("Orvane  |")));
    // Header and title share one row with 12 pixels of margin on both sides: 480 - 24 = 456, and
    // the title gets what the header leaves.
    EXPECT_EQ (content.getHeaderLabel().getBounds(), juce::Rectangle<int> (12, 6, barWidth, 28));
    EXPECT_EQ (content.getTitleLabel().getBounds(), juce::Rectangle<int> (12 + barWidth, 6, 456 - barWidth, 28));
    // The message height is the dialog height less the same 112 used for sizing: 180 - 112 = 68.
    // Changing the margins in the layout without the sizing formula would break this match.
    EXPECT_EQ (content.getMessageLabel().getBounds(), juce::Rectangle<int> (14, 46, 452, 68));
    EXPECT_EQ (content.getHeaderLabel().findColour (juce::Label::textColourId).getARGB(), 0xFFF2F0E9u);
    EXPECT_EQ (content.getMessageLabel().findColour (juce::Label::textColourId).getARGB(), 0xFFFFFFFFu);
#if defined(_WIN32)
    // JUCE leaves the style of a typeface loaded from memory empty there: the face is checked instead.
    EXPECT_EQ (content.getHeaderLabel().getFont().getTypefacePtr().get(), uiBoldFont (16.0f).getTypefacePtr().get());
    std::cout << "[ NOT CHECKED ] bold flag: JUCE leaves the style of a typeface loaded from memory empty on Windows\n";
#else
    EXPECT_TRUE (content.getHeaderLabel().getFont().isBold());
#endif

    // A content smaller than its rows never gets negative bounds.
    content.setSize (10, 20);
    // Plain subtraction would give 20 - 112 = -92 for the message height and 10 - 24 = -14 for the
    // row of the title, so the layout has to stop at zero.
    EXPECT_GE (content.getMessageLabel().getHeight(), 0);
    EXPECT_GE (content.getTitleLabel().getWidth(), 0);
}

TEST (ConfirmContent, PaintsTheSharedPanel)
{
    ConfirmContent content ("T", "M", {}, {});
    // Other tests in the same process may already have filled the cache, so the growth is checked
    // and not the absolute size.
    const auto before = Orvane::ui::getShadowCacheSize();
    content.setSize (481, 203); // a size no other test paints
    // Taking a snapshot runs the paint code into an image, which is what creates the shadow layers
    // counted below.
    const auto image = content.createComponentSnapshot (content.getLocalBounds(), true, 1.0f);

    EXPECT_EQ (Orvane::ui::getShadowCacheSize(), before + 2); // both shadow layers, made once
    EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0);        // rounded corner
    EXPECT_GT (image.getPixelAt (240, 100).getAlpha(), 0xE0); // dark body
    EXPECT_LT (image.getPixelAt (240, 100).getBrightness(), 0.12f);

    (void) content.createComponentSnapshot (content.getLocalBounds(), true, 1.0f);
    // A second paint at the same size must find both layers in the cache; growth here would mean
    // the blur is computed again on each repaint.
    EXPECT_EQ (Orvane::ui::getShadowCacheSize(), before + 2);
}

//==============================================================================
TEST (ModalMessageLabel, ShortTextIsCentredLongTextScrolls)
{
    ConfirmContent shortDialog ("T", "Log saved", {}, {});
    auto& shortLabel = shortDialog.getMessageLabel();
    shortDialog.resized();
    EXPECT_FALSE (shortLabel.isScrollBarShown());
    EXPECT_GT (shortLabel.getTextHeight(), 0.0f);
    // Centred text starts at half the free height: in a label 68 high, text 16 high would start at
    // 26.
    EXPECT_NEAR (shortLabel.getTextTop(), (static_cast<float> (shortLabel.getHeight()) - shortLabel.getTextHeight()) * 0.5f, 0.01f);

    // A wheel over text that fits does not move it.
    shortLabel.mouseWheelMove (mouseAt (shortLabel, { 5.0f, 5.0f }), wheel (-1.0f, false));
    EXPECT_NEAR (shortLabel.getTextTop(), (static_cast<float> (shortLabel.getHeight()) - shortLabel.getTextHeight()) * 0.5f, 0.01f);

    ConfirmContent longDialog ("T", lines (40), {}, {});
    auto& label = longDialog.getMessageLabel();
    longDialog.resized();
    ASSERT_TRUE (label.isScrollBarShown());
    EXPECT_EQ (label.getScrollBar().getBounds(), juce::Rectangle<int> (label.getWidth() - 10, 0, 10, label.getHeight()));
    // The scroll range carries the same 4 pixels of slack as the dialog height, so the last line
    // can be scrolled fully into view.
    EXPECT_DOUBLE_EQ (label.getScrollBar().getMaximumRangeLimit(), label.getTextHeight() + 4.0);
    EXPECT_DOUBLE_EQ (label.getScrollBar().getCurrentRangeSize(), label.getHeight());
    EXPECT_FLOAT_EQ (label.getTextTop(), 0.0f);

    // A negative delta moves towards the end of the text: 0.5 * 140 = 70. The text top is the
    // negated scroll position, hence -70 below.
    label.mouseWheelMove (mouseAt (label, { 5.0f, 5.0f }), wheel (-0.5f, false)); // a wheel click: 140 px per unit
    EXPECT_NEAR (label.getScrollBar().getCurrentRangeStart(), 70.0, 1e-6);
    EXPECT_FLOAT_EQ (label.getTextTop(), -70.0f);
    // The smooth step is added to the position already reached: 70 + 0.1 * 512 = 121.2.
    label.mouseWheelMove (mouseAt (label, { 5.0f, 5.0f }), wheel (-0.1f, true)); // a trackpad: 512 px per unit
    EXPECT_NEAR (label.getScrollBar().getCurrentRangeStart(), 70.0 + 51.2, 1e-3);
    // The raw step would be 14000 pixels. The start stops where the visible part ends at the
    // limit, which is the range limit less the label height.
    label.mouseWheelMove (mouseAt (label, { 5.0f, 5.0f }), wheel (-100.0f, false)); // kept in range
    EXPECT_NEAR (label.getScrollBar().getCurrentRangeStart(), label.getTextHeight() + 4.0 - label.getHeight(), 1e-3);

    // A picture of the scrolled dialog, as a test artefact in the build folder.
    {
        // The results of the file operations are ignored on purpose: a folder that cannot be
        // written must not fail a test about scrolling.
        const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile ("test-artefacts");
        (void) folder.createDirectory();
        const auto file = folder.getChildFile ("dialog-long-message.png");
        (void) file.deleteFile();
        // The stream opens an existing file at its end, so the earlier picture has to be deleted
        // first; otherwise the new PNG would be appended to it.
        juce::FileOutputStream out (file);
        juce::PNGImageFormat png;
        if (out.openedOk())
            (void) png.writeImageToStream (longDialog.createComponentSnapshot (longDialog.getLocalBounds(), true, 1.0f), out);
    }

    // New text starts at the top again.
    label.setText (lines (41), juce::dontSendNotification);
    // The label was at the end of its range before the text changed, so a zero here shows a real
    // reset. 41 lines are used because the text must differ from the 40 already shown.
    EXPECT_DOUBLE_EQ (label.getScrollBar().getCurrentRangeStart(), 0.0);
}

TEST (ModalMessageLabel, WrapsEvenWithoutSpacesAndMeasuresAtWidthLess14)
{
    Orvane::ui::ModalMessageLabel label;
    label.setFont (uiFont (16.0f));
    label.setText (juce::String::repeatedString ("W", 200), juce::dontSendNotification);
    // Preferred height of a single line, including the 4 pixels of slack. The comparison below
    // takes the 4 off again to get the bare line height.
    const int oneLine = [&] { Orvane::ui::ModalMessageLabel l; l.setFont (uiFont (16.0f)); l.setText ("W", juce::dontSendNotification); return l.getPreferredHeight (452); }();

    EXPECT_GT (label.getPreferredHeight (452), 3 * (oneLine - 4)); // broken by character over several lines
    EXPECT_GT (label.getPreferredHeight (200), label.getPreferredHeight (452));
    // A scale of 1 stops the label from squeezing glyphs together to fit, so a long message has to
    // wrap instead.
    EXPECT_EQ (label.getMinimumHorizontalScale(), 1.0f);
}

//==============================================================================
TEST (BarButton, HoverBlendsSmoothlyFromGreyToPinkIn250Milliseconds)
{
    const juce::Colour grey (0xFF2D2D2Du);
    // The button reads this variable through the lambda's reference, in milliseconds. Moving it
    // and calling tick() stands in for the timer.
    double now = 1000.0;
    BarButton button ("OK");
    button.setClock ([&now] { return now; });
    button.setSize (128, 32);

    EXPECT_EQ (button.fillColour (false), grey);
    EXPECT_EQ (button.fillColour (true), Orvane::ui::accentPink); // fully pink while pressed

    // Smoothstep is t * t * (3 - 2t). After 125 of 250 ms, t is 0.5 and the level 0.5, which a
    // linear ramp would give too; at 150 ms t is 0.6 and the level 0.36 * 1.8 = 0.648, which tells
    // the two apart.
    button.animateHoverTo (1.0f);
    now += 125.0;
    button.tick();
    EXPECT_NEAR (button.getHoverLevel(), 0.5f, 1e-5f); // smoothstep(0.5)
    EXPECT_EQ (button.fillColour (false), grey.interpolatedWith (Orvane::ui::accentPink, 0.5f));
    now += 25.0;
    button.tick();
    EXPECT_NEAR (button.getHoverLevel(), 0.648f, 1e-4f); // smoothstep(0.6), not linear

    // Leaving before the end reverses from where the level is.
    button.animateHoverTo (0.0f);
    now += 125.0;
    button.tick();
    // The way back starts at 0.648 and takes a full 250 ms of its own: halfway, the level is 0.648
    // * (1 - 0.5) = 0.324.
    EXPECT_NEAR (button.getHoverLevel(), 0.324f, 1e-4f);
    now += 125.0;
    button.tick();
    EXPECT_FLOAT_EQ (button.getHoverLevel(), 0.0f);

    button.animateHoverTo (1.0f);
    // 400 ms lies past the end of the animation; the level must stop at 1 and not follow the curve
    // beyond it.
    now += 400.0;
    button.tick();
    EXPECT_FLOAT_EQ (button.getHoverLevel(), 1.0f);
    EXPECT_EQ (button.fillColour (false), Orvane::ui::accentPink);

    // The level is still 1 and the button is asked for its pressed colour, yet it stays grey:
    // switching the highlight off overrides both.
    button.setHoverHighlight (false);
    EXPECT_EQ (button.fillColour (true), grey);

    // The painted fill, next to the text.
    button.setHoverHighlight (true);
    const auto image = button.createComponentSnapshot (button.getLocalBounds(), true, 1.0f);
    EXPECT_EQ (image.getPixelAt (3, 16), Orvane::ui::accentPink);
    EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0); // rounded corner
}

//==============================================================================
TEST (EmbeddedDialogHost, DimsCentresAndPassesOutsideClicksToTheContent)
{
    auto content = std::make_unique<CountingContent>();
    // The host takes ownership, so this pointer is valid for as long as the host lives.
    auto* contentPtr = content.get();
    EmbeddedDialogHost host (std::move (content));

    EXPECT_FALSE (host.isOpaque());
    EXPECT_TRUE (host.getWantsKeyboardFocus());
    bool self = false, children = false;
    host.getInterceptsMouseClicks (self, children);
    EXPECT_TRUE (self && children);

    // Unsized content is placed as a 640 x 384 box.
    host.setBounds (0, 0, 1128, 840);
    // Centred in 1128 x 840: (1128 - 640) / 2 = 244 and (840 - 384) / 2 = 228.
    EXPECT_EQ (contentPtr->getBounds(), juce::Rectangle<int> (244, 228, 640, 384));

    contentPtr->setSize (480, 180);
    host.setVerticalOffset (-20);
    // The content's own size now replaces the default box: (1128 - 480) / 2 = 324 and (840 - 180)
    // / 2 = 330, then moved up by the offset of 20.
    EXPECT_EQ (contentPtr->getBounds(), juce::Rectangle<int> (324, 330 - 20, 480, 180));

    // Clicks outside the content reach its background handler; clicks on it do not.
    host.mouseDown (mouseAt (host, { 10.0f, 10.0f }));
    // The content covers x 324 to 804 and y 310 to 490, so this point lies on it and must not be
    // counted.
    host.mouseDown (mouseAt (host, { 500.0f, 400.0f }));
    EXPECT_EQ (contentPtr->backgroundClicks, 1);

    // Black at alpha 0x80 over everything outside the panel.
    const auto dimmed = host.createComponentSnapshot ({ 0, 0, 20, 20 }, true, 1.0f);
    EXPECT_EQ (dimmed.getPixelAt (5, 5).getAlpha(), 0x80);
    EXPECT_EQ (dimmed.getPixelAt (5, 5).getRed(), 0);
    host.setDimLevel (0.0f);
    EXPECT_EQ (host.createComponentSnapshot ({ 0, 0, 20, 20 }, true, 1.0f).getPixelAt (5, 5).getAlpha(), 0);
    // Levels above 1 are held at 1, giving fully opaque black.
    host.setDimLevel (5.0f);
    EXPECT_EQ (host.createComponentSnapshot ({ 0, 0, 20, 20 }, true, 1.0f).getPixelAt (5, 5).getAlpha(), 255);
}

TEST (EmbeddedDialogHost, FinishRunsTheCallbackThatMayDeleteTheHost)
{
    auto host = std::make_unique<EmbeddedDialogHost> (std::make_unique<CountingContent>());
    std::vector<int> results;
    // The callback destroys the host, and with it the stored callback, while finish() is still
    // running. finish() must therefore touch no member once the callback has been called.
    host->setFinishCallback ([&] (int r) { results.push_back (r); host.reset(); });
    host->finish (1);
    EXPECT_EQ (results, std::vector<int> { 1 });
    EXPECT_EQ (host, nullptr);

    EmbeddedDialogHost silent (std::make_unique<CountingContent>());
    silent.finish (0); // no callback: nothing happens
}

TEST (OrvaneDialogLookAndFeel, ColoursAndTypefaceRule)
{
    OrvaneDialog::OrvaneDialogLookAndFeel look;
    EXPECT_EQ (look.findColour (juce::ResizableWindow::backgroundColourId).getARGB(), 0xFF4C4C4Cu);
    EXPECT_EQ (look.findColour (juce::CaretComponent::caretColourId), Orvane::ui::accentPink);
    EXPECT_EQ (look.findColour (juce::Slider::thumbColourId), Orvane::ui::accentPink);
    EXPECT_EQ (look.findColour (juce::ScrollBar::thumbColourId), Orvane::ui::accentPink);

    const juce::Font bold ("Montserrat", "Bold", 16.0f);
    // Compares typeface pointers, so the dialog look must hand back the very object the shared
    // rule returns and not an equal copy.
    EXPECT_EQ (look.getTypefaceForFont (bold), Orvane::ui::typefaceForFont (bold));
    const juce::Font other ("Some System Face", 16.0f, juce::Font::plain);
    EXPECT_EQ (look.getTypefaceForFont (other), Orvane::ui::typefaceForFont (other));
}
