/*
 * Checks the main window's component without a real window: what each control shows, where it lies
 * and how it reacts. Each test gets a new MainComponent over deleted settings from the fixture and
 * reaches its private parts through access, which also delivers made-up mouse events. Changes are
 * sent synchronously or by calling the callbacks directly, so their effects can be read on the
 * next line. A new component starts with the splash over it, so tests that look at the picture or
 * open the overlay finish the splash first; the last test lets the real timers do that.
 */
#include "app/MainComponentFixture.h"

#include "ui/OrvaneLookAndFeel.h"

#include <ArtworkData.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

using Option = MainComponent::AdvancedOverlayComponent::Option;

namespace
{
using MainComponentTest = MainComponentFixture;

// Tries the component kinds in turn and returns the text of the first that fits. A component of no
// listed kind gives an empty string, which a row expecting "" accepts, so such a row uses null
// where the text should not be checked.
[[nodiscard]] juce::String displayedText (juce::Component& c)
{
    if (auto* label = dynamic_cast<juce::Label*> (&c)) return label->getText();
    if (auto* button = dynamic_cast<juce::Button*> (&c)) return button->getButtonText();
    if (auto* editor = dynamic_cast<juce::TextEditor*> (&c)) return editor->getText();
    if (auto* combo = dynamic_cast<juce::ComboBox*> (&c)) return combo->getText();
    return {};
}

/** Where a component lies in the window. */
enum class Place
{
    control,     // a control of its own in the window
    wholeWindow, // a layer over the whole window (overlay, splash, click flash)
    noRoom       // takes no room of its own
};

// What a new component is expected to look like, one row for each direct child of the window that
// is checked.
struct ControlRow
{
    const char* name;
    // A getter instead of a pointer, because the table is built once and outlives the component of
    // each test.
    std::function<juce::Component&(MainComponentTestAccess&)> get;
    Place place;
    const char* id;
    const char* text; // null: not checked
    bool enabled, visible;
};

using A = MainComponentTestAccess;

// Bounds are relative to the parent, so the area has to be the parent's local bounds; the caller
// checks the parent first.
void expectPlaced (juce::Component& c, Place place, juce::Rectangle<int> designArea)
{
    const auto bounds = c.getBounds();
    switch (place)
    {
        case Place::control:
            EXPECT_FALSE (bounds.isEmpty());
            EXPECT_TRUE (designArea.contains (bounds)) << bounds.toString();
            break;
        case Place::wholeWindow:
            EXPECT_EQ (bounds, designArea);
            break;
        case Place::noRoom:
            EXPECT_TRUE (bounds.isEmpty()) << bounds.toString();
            break;
    }
}

/** The text, in the font it is drawn with, fits the area without being squeezed or cut. */
void expectTextFits (const juce::String& text, const juce::Font& font, juce::Rectangle<int> area)
{
    // The limits are exact, without tolerance, so a longer text, a larger font or a narrower
    // control can each fail here. The trace names the text concerned.
    SCOPED_TRACE (text.toStdString());
    EXPECT_LE (font.getStringWidthFloat (text), static_cast<float> (area.getWidth()));
    EXPECT_LE (font.getHeight(), static_cast<float> (area.getHeight()));
}

// Built on the first call and shared from then on. The order of the rows matters to the overlap
// check, which looks up its permitted pairs by name in this order.
const std::vector<ControlRow>& controlRows()
{
    static const std::vector<ControlRow> rows = {
        { "title", [] (A& a) -> juce::Component& { return a.title(); }, Place::control, "", " ", true, true },
        { "startStop", [] (A& a) -> juce::Component& { return a.startStop(); }, Place::control, "startStopButton", "START", true, true },
        { "showFolder", [] (A& a) -> juce::Component& { return a.showFolder(); }, Place::control, "showFolderButton", "SHOW FOLDER", false, true },
        { "saveLog", [] (A& a) -> juce::Component& { return a.saveLog(); }, Place::control, "saveLogButton", "SAVE LOG", false, false },
        { "settingsArea", [] (A& a) -> juce::Component& { return a.settingsArea(); }, Place::control, "", "", true, true },
        { "srLabel", [] (A& a) -> juce::Component& { return a.sampleRateLabel(); }, Place::control, "", "SAMPLE RATE", true, true },
        { "srBox", [] (A& a) -> juce::Component& { return a.sampleRateBox(); }, Place::control, "", "     Preserve", true, true },
        { "bdLabel", [] (A& a) -> juce::Component& { return a.bitDepthLabel(); }, Place::control, "", "BIT DEPTH", true, true },
        { "bdBox", [] (A& a) -> juce::Component& { return a.bitDepthBox(); }, Place::control, "", "     Preserve", true, true },
        { "prefix", [] (A& a) -> juce::Component& { return a.prefixToggle(); }, Place::control, "", "", true, true },
        { "prefixLabel", [] (A& a) -> juce::Component& { return a.prefixLabel(); }, Place::control, "", "Add sequential number prefix", true, true },
        { "skip", [] (A& a) -> juce::Component& { return a.skipToggle(); }, Place::control, "", "", true, true },
        { "skipLabel", [] (A& a) -> juce::Component& { return a.skipLabel(); }, Place::control, "", "Skip empty files and duplicates", true, true },
        { "same", [] (A& a) -> juce::Component& { return a.sameFolderToggle(); }, Place::control, "", "", true, true },
        { "sameLabel", [] (A& a) -> juce::Component& { return a.sameFolderLabel(); }, Place::control, "", "Mono & stereo files in the same folder", true, true },
        { "normalise", [] (A& a) -> juce::Component& { return a.normaliseToggle(); }, Place::control, "", "", true, true },
        { "normLabel", [] (A& a) -> juce::Component& { return a.normaliseLabel(); }, Place::control, "", "Normalise to...", true, true },
        { "normBox", [] (A& a) -> juce::Component& { return a.normaliseBox(); }, Place::noRoom, "normaliseTargetBox", "-3.0", true, true },
        { "normSlider", [] (A& a) -> juce::Component& { return a.normaliseSlider(); }, Place::control, "normaliseTargetSlider", nullptr, true, true },
        { "progress", [] (A& a) -> juce::Component& { return a.progressLogo(); }, Place::control, "", nullptr, true, true },
        { "status", [] (A& a) -> juce::Component& { return a.status(); }, Place::control, "", "Set target folder to begin.", true, true },
        { "dropZone", [] (A& a) -> juce::Component& { return a.dropZone(); }, Place::control, "", nullptr, true, true },
        { "overlay", [] (A& a) -> juce::Component& { return a.overlay(); }, Place::wholeWindow, "", nullptr, true, false },
        { "terminal", [] (A& a) -> juce::Component& { return a.terminal(); }, Place::control, "", nullptr, true, true },
        { "splash", [] (A& a) -> juce::Component& { return a.splash(); }, Place::wholeWindow, "", nullptr, true, true },
        { "flash", [] (A& a) -> juce::Component& { return a.flash(); }, Place::wholeWindow, "", nullptr, true, true },
    };
    return rows;
}
} // namespace

// Walks the table once for the state of each control and then compares the controls with one
// another. Nothing is clicked or changed before these checks, so they describe the window as it is
// just after construction.
TEST_F (MainComponentTest, ControlsHaveTheirIdsTextsBoundsAndStates)
{
    EXPECT_EQ (mc->getWidth(), 1128);
    EXPECT_EQ (mc->getHeight(), 840);
    const auto designArea = mc->getLocalBounds();

    for (const auto& row : controlRows())
    {
        SCOPED_TRACE (row.name);
        auto& c = row.get (*access);
        EXPECT_EQ (c.getParentComponent(), mc.get());
        expectPlaced (c, row.place, designArea);
        EXPECT_EQ (c.getComponentID(), juce::String (row.id));
        // A null text skips the check, whereas "" demands that the control shows nothing.
        if (row.text != nullptr)
        {
            EXPECT_EQ (displayedText (c), juce::String (row.text));
        }
        EXPECT_EQ (c.isEnabled(), row.enabled);
        EXPECT_EQ (c.isVisible(), row.visible);
    }

    // JUCE keeps a component's alpha in 8 bits, so alphas in these tests are compared to within
    // one step of 1/255.
    EXPECT_NEAR (access->saveLog().getAlpha(), 0.0, 1.0 / 255.0);
    EXPECT_FALSE (access->prefixToggle().getToggleState());
    EXPECT_TRUE (access->skipToggle().getToggleState());
    EXPECT_FALSE (access->sameFolderToggle().getToggleState());
    EXPECT_FALSE (access->normaliseToggle().getToggleState());
    EXPECT_EQ (access->prefixLabel().getTargetButton(), &access->prefixToggle());
    EXPECT_EQ (access->normaliseLabel().getTargetButton(), &access->normaliseToggle());
    bool clicksSelf = true, clicksChildren = true;
    access->flash().getInterceptsMouseClicks (clicksSelf, clicksChildren);
    // The flash lies above everything else, so if it took clicks itself, no control below it would
    // get them. Both flags start as true, so a false one must have come from the call.
    EXPECT_FALSE (clicksSelf);

    // Stacking: the click flash is the topmost child, the splash right below it.
    const int n = mc->getNumChildComponents();
    // JUCE paints children in index order, so the last one is on top.
    EXPECT_EQ (mc->getChildComponent (n - 1), &access->flash());
    EXPECT_EQ (mc->getChildComponent (n - 2), &access->splash());

    // No control covers another, except where one sits on a panel on purpose: the title on the
    // settings area that opens the overlay, the save-log button on the terminal, and the normalise
    // slider, whose top margin lies under the row of the toggle it belongs to.
    const std::set<std::pair<std::string, std::string>> onPurpose {
        { "title", "settingsArea" },
        { "saveLog", "terminal" },
        { "normalise", "normSlider" },
        { "normLabel", "normSlider" },
    };
    // Each pair of rows is visited once, the earlier row first, so a permitted pair has to be
    // written in table order: "title" before "settingsArea". Written the other way round, it would
    // not be found and the overlap would fail the test.
    const auto& rows = controlRows();
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = i + 1; j < rows.size(); ++j)
        {
            if (rows[i].place != Place::control || rows[j].place != Place::control
                || onPurpose.count ({ rows[i].name, rows[j].name }) != 0)
                continue;
            EXPECT_FALSE (rows[i].get (*access).getBounds().intersects (rows[j].get (*access).getBounds()))
                << rows[i].name << " and " << rows[j].name;
        }
    // The overlap allowed above is held to full containment here: the button may not stick out
    // over the terminal's edge.
    EXPECT_TRUE (access->terminal().getBounds().contains (access->saveLog().getBounds()));

    // What the user reads fits where it is shown, and the two panels are as large as designed.
    for (auto* label : { &access->title(), &access->sampleRateLabel(), &access->bitDepthLabel(), &access->status(),
                         static_cast<juce::Label*> (&access->prefixLabel()), static_cast<juce::Label*> (&access->skipLabel()),
                         static_cast<juce::Label*> (&access->sameFolderLabel()), static_cast<juce::Label*> (&access->normaliseLabel()) })
        expectTextFits (label->getText(), label->getFont(), label->getBorderSize().subtractedFrom (label->getLocalBounds()));
    // Keeps 8 pixels free at each side of the text: a button 100 wide leaves 84 for its words.
    for (auto* button : { &access->startStop(), &access->showFolder(), &access->saveLog() })
        expectTextFits (button->getButtonText(), mc->getLookAndFeel().getTextButtonFont (*button, button->getHeight()),
                        button->getLocalBounds().reduced (8, 0));
    for (auto* box : { &access->sampleRateBox(), &access->bitDepthBox() })
    {
        // A combo box draws its chosen text in an inner label, its first child here, so that
        // label's font and borders decide what fits. All items are measured, not just the selected
        // one, since a user may pick the longest.
        auto* shown = dynamic_cast<juce::Label*> (box->getChildComponent (0));
        ASSERT_NE (shown, nullptr);
        for (int i = 0; i < box->getNumItems(); ++i)
            expectTextFits (box->getItemText (i), shown->getFont(), shown->getBorderSize().subtractedFrom (shown->getLocalBounds()));
    }
    EXPECT_EQ (access->terminal().getBounds().getWidth(), 624);
    EXPECT_EQ (access->terminal().getBounds().getHeight(), 720);
    EXPECT_EQ (access->status().getBounds().getWidth(), 300);
    EXPECT_EQ (access->status().getBounds().getHeight(), 56);
}

// Item ids start at 1 because a JUCE combo box uses 0 for no selection, so index 0, "Preserve",
// has id 1. The five leading spaces are part of the item text, and code that compares texts has to
// allow for them.
TEST_F (MainComponentTest, ComboBoxesHoldIndentedItemsWithTheirIds)
{
    const juce::StringArray rates { "Preserve", "44.1k", "48k", "88.2k", "96k", "192k" };
    const juce::StringArray depths { "Preserve", "16-bit", "24-bit", "32-bit float" };

    ASSERT_EQ (access->sampleRateBox().getNumItems(), rates.size());
    for (int i = 0; i < rates.size(); ++i)
    {
        EXPECT_EQ (access->sampleRateBox().getItemId (i), i + 1);
        EXPECT_EQ (access->sampleRateBox().getItemText (i), "     " + rates[i]);
    }

    ASSERT_EQ (access->bitDepthBox().getNumItems(), depths.size());
    for (int i = 0; i < depths.size(); ++i)
    {
        EXPECT_EQ (access->bitDepthBox().getItemId (i), i + 1);
        EXPECT_EQ (access->bitDepthBox().getItemText (i), "     " + depths[i]);
    }
}

TEST_F (MainComponentTest, SlidersHaveTheirRangesStepsAndDefaults)
{
    // One slider with its expected range, step and default; label is null for the normalise
    // slider, whose label belongs to a toggle in the main window.
    struct Row
    {
        const char* id;
        juce::Slider* slider;
        juce::Label* label;
        const char* labelText;
        double lo, hi, step, value;
    };
    // These pointers belong to the current component, so the table is local to the test and would
    // dangle after a remake.
    const Row rows[] = {
        { "normaliseTargetSlider", &access->normaliseSlider(), nullptr, "", -24.0, 0.0, 0.1, -3.0 },
        { "advancedCorrSlider", &access->corrSlider(), &access->corrLabel(), "Correlation threshold", 0.5, 0.99, 0.0001, 0.99 },
        { "advancedSideMidSlider", &access->sideMidSlider(), &access->sideMidLabel(), "Mid/Side trigger", -90.0, -1.0, 0.1, -50.0 },
        { "advancedChunkSlider", &access->chunkSlider(), &access->chunkLabel(), "Chunk seconds", 0.01, 10.0, 0.01, 3.0 },
        { "advancedPannedMonoSlider", &access->panSlider(), &access->panLabel(), "Pan bias", 0.0, 24.0, 1.0, 0.0 },
    };

    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.id);
        auto& s = *r.slider;
        EXPECT_EQ (s.getComponentID(), juce::String (r.id));
        EXPECT_EQ (s.getSliderStyle(), juce::Slider::LinearHorizontal);
        EXPECT_EQ (s.getTextBoxPosition(), juce::Slider::NoTextBox);
        EXPECT_NEAR (s.getMinimum(), r.lo, 1e-9);
        EXPECT_NEAR (s.getMaximum(), r.hi, 1e-9);
        EXPECT_NEAR (s.getInterval(), r.step, 1e-12);
        EXPECT_NEAR (s.getValue(), r.value, 1e-9);
        // The double-click value has to equal the start value, so a changed default must be
        // changed in both places.
        EXPECT_NEAR (s.getDoubleClickReturnValue(), r.value, 1e-9);
        EXPECT_TRUE (s.isDoubleClickReturnEnabled());
        EXPECT_FALSE (s.getSliderSnapsToMousePosition());
        EXPECT_EQ (s.getMouseCursor(), juce::MouseCursor (juce::MouseCursor::DraggingHandCursor));

        // The four sliders with a label of their own sit on the overlay together with it, not
        // directly on the window.
        if (r.label != nullptr)
        {
            EXPECT_EQ (r.label->getText(), juce::String (r.labelText));
            EXPECT_EQ (r.label->getParentComponent(), &access->overlay());
            EXPECT_EQ (s.getParentComponent(), &access->overlay());
        }
    }
}

// Turns the controls off and on again with normalise left off, as the normalise slider's dimming
// depends on both states: 0.35 when disabled, 0.45 when enabled with its toggle off.
TEST_F (MainComponentTest, DisabledControlsAreDimmed)
{
    mc->setControlsEnabled (false);

    for (juce::Component* label : { static_cast<juce::Component*> (&access->prefixLabel()),
                                    static_cast<juce::Component*> (&access->sameFolderLabel()),
                                    static_cast<juce::Component*> (&access->normaliseLabel()),
                                    static_cast<juce::Component*> (&access->skipLabel()) })
    {
        SCOPED_TRACE (label->getName());
        EXPECT_FALSE (label->isEnabled());
        // An alpha of 0.45 is kept as 115 of 255, which reads back as 0.451, hence the tolerance.
        EXPECT_NEAR (label->getAlpha(), 0.45, 1.0 / 255.0);
    }

    EXPECT_NEAR (access->normaliseSlider().getAlpha(), 0.35, 1.0 / 255.0);
    EXPECT_NEAR (access->normaliseBox().getAlpha(), 0.35, 1.0 / 255.0);
    EXPECT_FALSE (access->normaliseSlider().isEnabled());
    EXPECT_FALSE (access->sampleRateBox().isEnabled());
    EXPECT_FALSE (access->bitDepthBox().isEnabled());
    EXPECT_FALSE (access->settingsArea().isEnabled());
    EXPECT_FALSE (access->skipToggle().isEnabled());
    // The overlay is hidden here, but its options and sliders have to follow as well, since it can
    // be opened at another time.
    EXPECT_FALSE (access->option (Option::appendMono).isEnabled());
    EXPECT_NEAR (access->overlay().getToggleLabel (Option::appendMono).getAlpha(), 0.45, 1.0 / 255.0);
    EXPECT_NEAR (access->corrSlider().getAlpha(), 0.45, 1.0 / 255.0);
    // These two stay usable while the rest is off: an open overlay can still be closed, and the
    // start button also serves as STOP.
    EXPECT_TRUE (access->overlay().getCloseButton().isEnabled());
    EXPECT_TRUE (access->startStop().isEnabled());

    mc->setControlsEnabled (true);
    EXPECT_FLOAT_EQ (access->prefixLabel().getAlpha(), 1.0f);
    EXPECT_FLOAT_EQ (access->skipLabel().getAlpha(), 1.0f);
    EXPECT_TRUE (access->skipToggle().isEnabled());
    // Normalise is off: its slider stays usable but dimmed.
    EXPECT_TRUE (access->normaliseSlider().isEnabled());
    EXPECT_NEAR (access->normaliseSlider().getAlpha(), 0.45, 1.0 / 255.0);
    EXPECT_FLOAT_EQ (access->corrSlider().getAlpha(), 1.0f);
}

// The skip setting depends on detection. Switching detection off disables the toggle without
// clearing it, so the user's choice comes back when detection is switched on again.
TEST_F (MainComponentTest, TurningDetectionOffDisablesTheSkipToggle)
{
    access->option (Option::detectDupEmpty).setToggleState (false, juce::sendNotificationSync);

    EXPECT_FALSE (access->skipToggle().isEnabled());
    EXPECT_FALSE (access->skipLabel().isEnabled());
    EXPECT_NEAR (access->skipToggle().getAlpha(), 0.45, 1.0 / 255.0);
    EXPECT_NEAR (access->skipLabel().getAlpha(), 0.45, 1.0 / 255.0);
    EXPECT_TRUE (access->skipToggle().getToggleState());
    // The toggle still reads true here, so readSettings has to take detection into account and
    // cannot copy the toggle alone.
    EXPECT_FALSE (mc->readSettings().skipEmptyAndDup);

    access->option (Option::detectDupEmpty).setToggleState (true, juce::sendNotificationSync);
    EXPECT_TRUE (access->skipToggle().isEnabled());
    EXPECT_TRUE (mc->readSettings().skipEmptyAndDup);
}

TEST_F (MainComponentTest, NormaliseStylingFollowsItsToggle)
{
    auto& slider = access->normaliseSlider();
    auto& box = access->normaliseBox();
    const auto grey = Orvane::ui::neutralGrey;

    // Worked through for the grey's red channel, 0x4C or 76: brightening by 0.35 gives 255 - 179 /
    // 1.35, which is cut to 122.
    EXPECT_EQ (slider.findColour (juce::Slider::thumbColourId), grey.brighter (0.35f));
    EXPECT_EQ (slider.findColour (juce::Slider::trackColourId), grey.withAlpha (static_cast<juce::uint8> (0xD9)));
    EXPECT_EQ (box.findColour (juce::TextEditor::backgroundColourId), juce::Colour (0xFF222222u));
    EXPECT_EQ (box.findColour (juce::TextEditor::textColourId), grey.brighter (0.45f));
    // Brightening by a: every channel c becomes 255 - (255 - c) / (1 + a).
    EXPECT_EQ (grey.brighter (0.35f).getRed(), static_cast<juce::uint8> (255 - (255 - 0x4C) / 1.35f));

    // The synchronous notification runs the restyling before the call returns, so the colours, the
    // label and the settings can be read straight away.
    access->normaliseToggle().setToggleState (true, juce::sendNotificationSync);

    EXPECT_EQ (access->normaliseLabel().getText(), "Normalise to -3.0 dBFS");
    EXPECT_FLOAT_EQ (slider.getAlpha(), 1.0f);
    EXPECT_EQ (slider.findColour (juce::Slider::thumbColourId), Orvane::ui::accentPink);
    EXPECT_EQ (slider.findColour (juce::Slider::trackColourId), juce::Colours::white.withAlpha (static_cast<juce::uint8> (0xD9)));
    EXPECT_EQ (slider.findColour (juce::Slider::rotarySliderOutlineColourId), juce::Colours::white.withAlpha (static_cast<juce::uint8> (0x66)));
    EXPECT_EQ (box.findColour (juce::TextEditor::backgroundColourId), juce::Colours::black);
    EXPECT_EQ (box.findColour (juce::TextEditor::textColourId), juce::Colours::white);
    EXPECT_EQ (mc->readSettings().normaliseOn, 1);
}

TEST_F (MainComponentTest, WorkingTheNormaliseSliderSwitchesNormaliseOn)
{
    auto& slider = access->normaliseSlider();

    // Calling an empty std::function throws, so a missing handler is reported here as a plain
    // failure.
    ASSERT_TRUE (slider.onDragStart != nullptr);
    // Starting a drag is enough to switch normalise on, before the value has changed, so the label
    // still shows -3.0.
    slider.onDragStart();
    EXPECT_TRUE (access->normaliseToggle().getToggleState());
    EXPECT_EQ (access->normaliseLabel().getText(), "Normalise to -3.0 dBFS");

    // One change of the slider has to reach both the text box and the label, each with one
    // decimal.
    slider.setValue (-6.5, juce::sendNotificationSync);
    EXPECT_EQ (access->normaliseBox().getText(), "-6.5");
    EXPECT_EQ (access->normaliseLabel().getText(), "Normalise to -6.5 dBFS");

    // Alt-click on the slider returns to -3.0 and keeps normalise on.
    access->normaliseToggle().setToggleState (false, juce::sendNotificationSync);
    access->pressOn (slider, juce::ModifierKeys (juce::ModifierKeys::altModifier));
    EXPECT_TRUE (access->normaliseToggle().getToggleState());
    EXPECT_NEAR (slider.getValue(), -3.0, 1e-9);
    EXPECT_EQ (access->normaliseBox().getText(), "-3.0");
    EXPECT_LT (access->flash().getLevel(), 0.001f); // sliders never flash
}

// Return reads the typed text, limits it to the slider's range of -24 to 0 and writes the result
// back with one decimal. So "-30" becomes -24.0, "5" becomes 0.0, and text without a number, such
// as "--", counts as 0.
TEST_F (MainComponentTest, NormaliseTextBoxIsReadClamped)
{
    struct Case
    {
        const char* typed;
        double value;
        const char* shown;
    };
    const Case cases[] = { { "-12.3", -12.3, "-12.3" }, { "-30", -24.0, "-24.0" }, { "5", 0.0, "0.0" }, { "--", 0.0, "0.0" }, { " -7 ", -7.0, "-7.0" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        // Set without a notification, so that the Return handler called next is what reads the
        // text.
        access->normaliseBox().setText (c.typed, juce::dontSendNotification);
        access->normaliseBox().onReturnKey();
        EXPECT_NEAR (access->normaliseSlider().getValue(), c.value, 1e-9);
        EXPECT_EQ (access->normaliseBox().getText(), juce::String (c.shown));
    }
}

TEST_F (MainComponentTest, PaintDrawsBackgroundAndPanelOutlines)
{
    // The splash would otherwise cover the window, and the snapshot would show it instead of the
    // panels.
    access->splash().finishNow();
    // At scale 1 a pixel of the image is a position in the window, so the points below are design
    // coordinates.
    const auto image = mc->createComponentSnapshot (mc->getLocalBounds(), false, 1.0f);
    ASSERT_EQ (image.getWidth(), 1128);

    // The status panel's left edge is pink, the terminal panel's grey, both filled black inside.
    EXPECT_EQ (image.getPixelAt (49, 756), Orvane::ui::accentPink);
    EXPECT_EQ (image.getPixelAt (200, 790), Orvane::ui::accentPink);
    EXPECT_EQ (image.getPixelAt (433, 420), Orvane::ui::neutralGrey);
    EXPECT_EQ (image.getPixelAt (1078, 420), Orvane::ui::neutralGrey);
    EXPECT_EQ (image.getPixelAt (56, 760), juce::Colours::black);
    EXPECT_EQ (image.getPixelAt (438, 420), juce::Colours::black);

    // Outside the panels and controls the background image shows, stretched to the window.
    juce::Image background (juce::Image::ARGB, 1128, 840, true);
    {
        // Draws the expected background in the same way and at the same size, so the pixels can be
        // compared exactly. The block ends the drawing before the image is read.
        juce::Graphics g (background);
        g.fillAll (Orvane::ui::windowBackground);
        g.drawImage (juce::ImageCache::getFromMemory (BinaryData::PLX_BG_png, BinaryData::PLX_BG_pngSize),
                     juce::Rectangle<float> (0.0f, 0.0f, 1128.0f, 840.0f), juce::RectanglePlacement::stretchToFit);
    }
    // Three points that no panel or control covers: near two opposite corners and in the gap left
    // of the terminal, whose edge is at 433.
    for (auto p : { juce::Point<int> (10, 10), juce::Point<int> (1110, 820), juce::Point<int> (410, 500) })
        EXPECT_EQ (image.getPixelAt (p.x, p.y), background.getPixelAt (p.x, p.y)) << p.toString();
}

// The window is locked from its construction until the splash ends. The callback is set after
// construction, so it can record the unlocking but not the initial lock.
TEST_F (MainComponentTest, SplashCoversTheWindowUntilItFinishes)
{
    EXPECT_TRUE (mc->isUiLocked());
    EXPECT_TRUE (access->splash().isVisible());

    std::vector<bool> calls;
    mc->onUiLockChanged = [&calls] (bool locked) { calls.push_back (locked); };

    const auto covered = mc->createComponentSnapshot (mc->getLocalBounds(), false, 1.0f);
    // The paint test finds pink at this same point, so black here shows that the splash hides the
    // panel's edge.
    EXPECT_EQ (covered.getPixelAt (49, 756), juce::Colours::black);

    access->splash().finishNow();
    EXPECT_FALSE (mc->isUiLocked());
    EXPECT_FALSE (access->splash().isVisible());
    // The braces hold one element, false, not a size: exactly one call has come, and it reported
    // the unlocking.
    EXPECT_EQ (calls, std::vector<bool> { false });

    access->splash().finishNow(); // already finished: nothing more
    EXPECT_EQ (calls.size(), 1u);
}

// Dialogs form a stack that the component owns: showing one puts it on top and raises the depth by
// one, dismissing it deletes it and uncovers the one below.
TEST_F (MainComponentTest, EmbeddedDialogsStackAndCountModalDepth)
{
    auto first = std::make_unique<juce::Component>();
    auto second = std::make_unique<juce::Component>();
    // Taken before the dialogs are moved away. A SafePointer turns null when its component is
    // deleted, which is how the deletions are proved further down.
    juce::Component::SafePointer<juce::Component> firstPtr (first.get()), secondPtr (second.get());
    auto* button = new juce::TextButton ("inner");
    second->addAndMakeVisible (button); // owned below by deleteAllChildren
    button->setBounds (10, 10, 50, 20);

    mc->showEmbeddedDialog (std::move (first));
    EXPECT_EQ (mc->getModalDepth(), 1);
    EXPECT_EQ (access->topDialog(), firstPtr.getComponent());
    EXPECT_EQ (firstPtr->getBounds(), mc->getLocalBounds());
    EXPECT_TRUE (firstPtr->isVisible());

    mc->showEmbeddedDialog (std::move (second));
    EXPECT_EQ (mc->getModalDepth(), 2);
    EXPECT_EQ (access->topDialog(), secondPtr.getComponent());
    const int n = mc->getNumChildComponents();
    // A new dialog goes above the splash and the earlier dialog but stays below the flash.
    EXPECT_EQ (mc->getChildComponent (n - 1), &access->flash());
    EXPECT_EQ (mc->getChildComponent (n - 2), secondPtr.getComponent());

    // A click inside the top dialog gets no flash.
    access->pressOn (*button);
    EXPECT_LT (access->flash().getLevel(), 0.001f);

    // A component that is no open dialog, or a null pointer, is ignored: nothing is deleted and
    // the depth stays at 2.
    juce::Component stranger;
    mc->dismissEmbeddedDialog (&stranger);
    mc->dismissEmbeddedDialog (nullptr);
    EXPECT_EQ (mc->getModalDepth(), 2);

    // Has to come before the dismissal, which deletes the dialog: the button was added by plain
    // pointer, and JUCE parents do not delete their children.
    secondPtr->deleteAllChildren();
    mc->dismissEmbeddedDialog (secondPtr.getComponent());
    EXPECT_EQ (secondPtr.getComponent(), nullptr);
    EXPECT_EQ (mc->getModalDepth(), 1);
    EXPECT_EQ (access->topDialog(), firstPtr.getComponent());

    mc->dismissEmbeddedDialog (firstPtr.getComponent());
    EXPECT_EQ (firstPtr.getComponent(), nullptr);
    EXPECT_EQ (mc->getModalDepth(), 0);
    EXPECT_EQ (access->topDialog(), nullptr);
}

// Presses one control of each kind and checks whether it flashes and with what shape. Inset and
// corner are not looked at in rows that expect no flash.
TEST_F (MainComponentTest, ClickFlashCoversTheClickedControlByKind)
{
    struct Row
    {
        const char* name;
        std::function<juce::Component&(A&)> get;
        float inset, corner;
        bool flashes;
    };
    const Row rows[] = {
        { "startStop", [] (A& a) -> juce::Component& { return a.startStop(); }, 1.5f, 12.0f, true },
        { "dropZone", [] (A& a) -> juce::Component& { return a.dropZone(); }, 1.5f, 12.0f, true },
        { "toggleLabel", [] (A& a) -> juce::Component& { return a.prefixLabel(); }, 0.5f, 6.0f, true },
        { "toggle", [] (A& a) -> juce::Component& { return a.prefixToggle(); }, 1.5f, 12.0f, true },
        { "combo", [] (A& a) -> juce::Component& { return a.sampleRateBox(); }, 1.5f, 6.0f, true },
        { "terminal", [] (A& a) -> juce::Component& { return a.terminal(); }, 0.0f, 0.0f, false },
        { "progressLogo", [] (A& a) -> juce::Component& { return a.progressLogo(); }, 0.0f, 0.0f, false },
        { "settingsArea", [] (A& a) -> juce::Component& { return a.settingsArea(); }, 0.0f, 0.0f, false },
        { "disabledShow", [] (A& a) -> juce::Component& { return a.showFolder(); }, 0.0f, 0.0f, false },
        { "plainLabel", [] (A& a) -> juce::Component& { return a.sampleRateLabel(); }, 0.0f, 0.0f, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // A new component for each row, so that no flash or hover is left from the previous press.
        // The target is fetched afterwards, because the old one is gone.
        remake();

        auto& target = row.get (*access);
        access->pressOn (target);

        if (! row.flashes)
        {
            EXPECT_LT (access->flash().getLevel(), 0.001f);
            continue;
        }

        EXPECT_FLOAT_EQ (access->flash().getLevel(), 1.0f);
        // The flash area is the control's bounds in the window, drawn in by the inset on all four
        // sides: a control of 100 x 40 with an inset of 1.5 flashes over 97 x 37. This works
        // without conversion because the targets are direct children of the window.
        EXPECT_EQ (access->flash().getFlashArea(), target.getBounds().toFloat().reduced (row.inset));
        EXPECT_FLOAT_EQ (access->flash().getCornerRadius(), row.corner);
        EXPECT_TRUE (access->hover().isAnimating (&target));
    }
}

TEST_F (MainComponentTest, HoverTargetsFollowTheRules)
{
    // A combo box's inner label hovers the combo box.
    auto* inner = access->sampleRateBox().getChildComponent (0);
    ASSERT_NE (inner, nullptr);
    // The mouse meets the label inside the combo box, yet the hover has to go to the whole box.
    // The property checked below is set on the box itself.
    access->enter (*inner);
    EXPECT_TRUE (access->hover().isAnimating (&access->sampleRateBox()));
    EXPECT_TRUE (access->sampleRateBox().getProperties().contains ("orvaneHoverA"));

    // The normalise slider and disabled controls have no hover.
    access->enter (access->normaliseSlider());
    // This button is disabled in a new window, as the table of controls states, and so serves as
    // the disabled example.
    access->enter (access->showFolder());
    EXPECT_FALSE (access->hover().isAnimating (&access->normaliseSlider()));
    EXPECT_FALSE (access->hover().isAnimating (&access->showFolder()));

    access->enter (access->corrSlider());
    EXPECT_TRUE (access->hover().isAnimating (&access->corrSlider()));
}

// Opens and closes the overlay in its different ways: the settings area, a direct toggle and the
// overlay's own close button.
TEST_F (MainComponentTest, SettingsAreaTogglesTheAdvancedOverlay)
{
    access->splash().finishNow();
    access->settingsArea().onClick();
    EXPECT_TRUE (mc->isAdvancedOverlayVisible());
    // A higher index is nearer the front, so the open overlay covers the terminal and still lies
    // under the flash, which can then light up controls on it.
    EXPECT_GT (mc->getIndexOfChildComponent (&access->overlay()), mc->getIndexOfChildComponent (&access->terminal()));
    EXPECT_GT (mc->getIndexOfChildComponent (&access->flash()), mc->getIndexOfChildComponent (&access->overlay()));

    mc->toggleAdvancedOverlay();
    EXPECT_FALSE (mc->isAdvancedOverlayVisible());

    mc->toggleAdvancedOverlay();
    // The close button relies on this callback, which the main component sets; without it the
    // click below could not hide the overlay.
    ASSERT_TRUE (access->overlay().onCloseRequested != nullptr);
    access->overlay().getCloseButton().onClick();
    EXPECT_FALSE (mc->isAdvancedOverlayVisible());
}

// Checks that a repeated reveal changes nothing. The message loop does not run in this test, so
// the fade-in makes no progress and the alpha is still at its start.
TEST_F (MainComponentTest, SaveLogIsRevealedOnce)
{
    EXPECT_FALSE (access->saveLog().isVisible());
    EXPECT_FALSE (access->saveLog().isEnabled());

    mc->revealSaveLog();
    EXPECT_TRUE (access->saveLog().isVisible());
    EXPECT_TRUE (access->saveLog().isEnabled());
    EXPECT_NEAR (access->saveLog().getAlpha(), 0.0, 1.0 / 255.0); // fades in from 0

    // Stands for a finished fade. A second reveal that started over would set the alpha back to 0
    // and make the button blink.
    access->saveLog().setAlpha (1.0f);
    mc->revealSaveLog();
    EXPECT_FLOAT_EQ (access->saveLog().getAlpha(), 1.0f);
}

TEST_F (MainComponentTest, TerminalShowsColouredLines)
{
    mc->setTerminalText ("007 Snare.wav (stereo, size 12.3MB)\nplain\n");

    // The text ends with a line break, which opens an empty third line. For the same reason
    // getAllText, which ends each line with a break, finishes with two of them.
    ASSERT_EQ (access->terminal().getNumLines(), 3u);
    const auto first = access->terminal().getLine (0);
    // A file line is split into three runs: the number, the name and the details. The name is the
    // one in pink, while the number keeps the normal text colour.
    ASSERT_EQ (first.size(), 3u);
    EXPECT_EQ (first[1].text, "Snare.wav");
    EXPECT_EQ (first[1].colour, Orvane::ui::accentPink);
    EXPECT_EQ (first[0].colour, terminalText);
    EXPECT_EQ (access->terminal().getAllText(), "007 Snare.wav (stereo, size 12.3MB)\nplain\n\n");

    mc->appendTerminalLine (juce::String::repeatedString ("x", 76));
    // One appended line of 76 characters raises the count from 3 to 5, so a single append can add
    // more than one line on screen.
    EXPECT_EQ (access->terminal().getNumLines(), 5u);
    EXPECT_EQ (access->terminal().getLineHeight(), static_cast<int> (std::ceil (monoFont (15.0f).getHeight() * 1.25f)));
}

// Tests a drop zone on its own, with a callback that collects the reported folders. The files are
// real because the zone looks at what exists on disk.
TEST_F (MainComponentTest, DropZoneReportsTheFolderOfTheFirstExistingItem)
{
    const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("plexa-drop", "");
    ASSERT_TRUE (root.getChildFile ("sub").createDirectory());
    const auto file = root.getChildFile ("sub").getChildFile ("a.wav");
    ASSERT_TRUE (file.replaceWithText ("x"));
    const auto missing = root.getChildFile ("missing").getFullPathName();

    std::vector<juce::File> dropped;
    MainComponent::DropZoneComponent zone ([&dropped] (const juce::File& f) { dropped.push_back (f); }, [] {});

    // Three drops, two reports: a file stands for the folder it lies in, a missing path is passed
    // over in favour of the next item, and a drop with nothing that exists reports nothing.
    zone.filesDropped ({ file.getFullPathName() }, 0, 0);
    zone.filesDropped ({ missing, root.getFullPathName() }, 0, 0);
    zone.filesDropped ({ missing, "relative/path" }, 0, 0);
    // One existing item is enough to accept a drag, wherever it stands in the list.
    EXPECT_FALSE (zone.isInterestedInFileDrag ({ missing }));
    EXPECT_TRUE (zone.isInterestedInFileDrag ({ missing, file.getFullPathName() }));

    ASSERT_EQ (dropped.size(), 2u);
    EXPECT_EQ (dropped[0], file.getParentDirectory());
    EXPECT_EQ (dropped[1], root);

    zone.showPreflight();
    EXPECT_EQ (zone.getTopLine().getDisplayedText(), "Preflight in progress.");
    EXPECT_TRUE (zone.getSecondLine().getText().isEmpty());
    zone.showWaitingForNewFolder();
    EXPECT_FALSE (zone.isBusy());
    EXPECT_EQ (zone.getTopLine().getDisplayedText(), "Preflight done, click START");
    EXPECT_EQ (zone.getSecondLine().getText(), "(or select a new target folder)");

    zone.setBounds (0, 0, 10, 10); // smaller than the margins: lines get zero size
    EXPECT_EQ (zone.getTopLine().getWidth(), 0);

    (void) root.deleteRecursively();
}

TEST_F (MainComponentTest, AdvancedOverlayShowsValuesAndClosesOutsideItsPanel)
{
    using Overlay = MainComponent::AdvancedOverlayComponent;
    // The first argument is the slider's place on the overlay: correlation, mid/side, chunk and
    // pan bias. Each has its own unit, and a pan bias of 0 reads OFF, as it does on the value
    // label further down.
    EXPECT_EQ (Overlay::formatValue (0, 0.99), "99%");
    EXPECT_EQ (Overlay::formatValue (1, -50.0), "-50dB");
    EXPECT_EQ (Overlay::formatValue (2, 3.0), "3.00s");
    EXPECT_EQ (Overlay::formatValue (3, 6.0), "6dB");
    EXPECT_EQ (Overlay::formatValue (3, 0.0), "OFF");

    auto& overlay = access->overlay();
    mc->toggleAdvancedOverlay();
    // The panel is centred in the window: (1128 - 576) / 2 is 276 and (840 - 592) / 2 is 124.
    EXPECT_EQ (overlay.getPanelBounds(), juce::Rectangle<int> (276, 124, 576, 592));
    // Content starts 32 inside the panel, at 308, and is 512 wide; the first 204 belong to the
    // label, so the slider runs from 512 to 820.
    EXPECT_EQ (access->corrSlider().getBounds(), juce::Rectangle<int> (308 + 204, 184, 512 - 204, 36));
    EXPECT_EQ (overlay.getCloseButton().getBounds(), juce::Rectangle<int> (276 + 288 - 56, 124 + 544, 112, 32));
    EXPECT_EQ (overlay.getToggle (Option::appendMono).getBounds(), juce::Rectangle<int> (312, 344, 24, 24));
    // Option rows are 36 apart and start at 344, so the seventh lies at 560. Its label ends at
    // 820, in line with the sliders.
    EXPECT_EQ (overlay.getToggleLabel (Option::preserveOriginalFormat).getBounds(), juce::Rectangle<int> (348, 344 + 6 * 36, 472, 24));

    // A double-click on Pan bias resets it to 0 and shows OFF.
    access->panSlider().setValue (5.0, juce::sendNotificationSync);
    // The event goes to the overlay but carries the slider as its component and a click count of
    // 2, which is how the overlay learns what was double-clicked.
    overlay.mouseDown (MainComponentTestAccess::eventOn (access->panSlider(), {}, 2));
    EXPECT_NEAR (access->panSlider().getValue(), 0.0, 1e-9);
    EXPECT_EQ (overlay.getValueLabel (3).getText(), "OFF");
    EXPECT_TRUE (overlay.getValueLabel (3).isVisible());
    EXPECT_EQ (overlay.getValuePhase (3), Overlay::Phase::shown);
    EXPECT_TRUE (mc->isAdvancedOverlayVisible());

    // Sits at (5, 5), well outside the panel, which begins at (276, 124), so a press on it counts
    // as a click beside the panel and closes the overlay. It lives on the stack and is taken out
    // again at the end.
    juce::Component outside;
    overlay.addAndMakeVisible (outside);
    outside.setBounds (5, 5, 10, 10);
    overlay.mouseDown (MainComponentTestAccess::eventOn (outside));
    EXPECT_FALSE (mc->isAdvancedOverlayVisible());
    overlay.removeChildComponent (&outside);
}

// Runs the splash by its own timers, where the other tests call finishNow, and so proves that it
// ends by itself.
TEST_F (MainComponentTest, SplashRunsOnTheMessageLoopAndThenUnlocks)
{
    std::vector<bool> calls;
    mc->onUiLockChanged = [&calls] (bool locked) { calls.push_back (locked); };

    // The real timers: fade in, hold, fade out, each tick on the message loop.
    auto* messageManager = juce::MessageManager::getInstance();
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    // Timer callbacks need the message loop, so it is run in slices of 20 ms until the lock is
    // gone. The limit of 10 s turns a splash that hangs into a failure instead of an endless test.
    while (mc->isUiLocked() && juce::Time::getMillisecondCounter() < deadline)
        messageManager->runDispatchLoopUntil (20);

    EXPECT_FALSE (mc->isUiLocked());
    EXPECT_FALSE (access->splash().isVisible());
    EXPECT_EQ (calls, std::vector<bool> { false });
}
