/*
 * Draws a two-line panel whose texts come from a few display states, and reports folder drops and
 * clicks through two callbacks. The show methods switch the state; the busy ones start a dotted
 * progress text that runs until another show method calls leaveBusy. Drag and mouse events set
 * their own flags and start a fade of the highlight. One timer drives both the fade and the dots,
 * so timerCallback stops it when neither is running.
 */
#include "preflight/DropZoneComponent.h"

#include "ui/OrvaneLookAndFeel.h"

namespace
{
const juce::String firstFolderHint ("(or click to select your folder)");
const juce::String newFolderHint ("(or select a new target folder)");
const juce::String donePrefix ("Preflight done, click ");
const juce::String startWord ("START");
} // namespace

//==============================================================================
MainComponent::DropZoneComponent::DropZoneTopLine::DropZoneTopLine()
{
    // Lets hover and clicks reach the zone behind the text; otherwise moving onto the line would
    // count as leaving the zone and end its highlight.
    setInterceptsMouseClicks (false, false);
}

void MainComponent::DropZoneComponent::DropZoneTopLine::setMode (int newMode)
{
    // The fixed prompts of modes 0 and 1 ignore the text, so an old one is dropped here rather
    // than kept for later.
    mode = newMode;
    text.clear();
    repaint();
}

void MainComponent::DropZoneComponent::DropZoneTopLine::setText (const juce::String& newText)
{
    mode = 2;
    text = newText;
    repaint();
}

juce::String MainComponent::DropZoneComponent::DropZoneTopLine::getDisplayedText() const
{
    if (mode == 0)
        return "Drag & Drop your target folder here";

    // The same two pieces that paint draws in different fonts, joined here so the plain text
    // matches what is on screen.
    if (mode == 1)
        return donePrefix + startWord;

    return text;
}

void MainComponent::DropZoneComponent::DropZoneTopLine::paint (juce::Graphics& g)
{
    g.setColour (juce::Colours::white);

    if (mode != 1)
    {
        g.setFont (uiFont (18.0f));
        g.drawText (getDisplayedText(), getLocalBounds(), juce::Justification::centred, true);
        return;
    }

    // Mode 1 mixes two fonts, so both widths are measured and the pair is centred as one. At a
    // width of 400 with pieces of 150 and 50, x is 200 - 100 = 100 and the bold word starts at
    // 250.
    const auto plain = uiFont (18.0f);
    const auto bold = uiBoldFont (18.0f);
    const float a = plain.getStringWidthFloat (donePrefix);
    const float b = bold.getStringWidthFloat (startWord);
    const float x = static_cast<float> (getWidth() / 2) - (a + b) * 0.5f;
    const float h = static_cast<float> (getHeight());

    g.setFont (plain);
    g.drawText (donePrefix, juce::Rectangle<float> (x, 0.0f, a, h), juce::Justification::centredLeft, true);
    g.setFont (bold);
    g.drawText (startWord, juce::Rectangle<float> (x + a, 0.0f, b, h), juce::Justification::centredLeft, true);
}

//==============================================================================
MainComponent::DropZoneComponent::DropZoneComponent (std::function<void (const juce::File&)> folderDropped,
                                                     std::function<void()> clicked)
    : onFolderDropped (std::move (folderDropped)), onClick (std::move (clicked))
{
    topLine.setMode (0);
    secondLine.setText (firstFolderHint, juce::dontSendNotification);
    secondLine.setJustificationType (juce::Justification::centred);
    secondLine.setColour (juce::Label::textColourId, Orvane::ui::accentPink);
    secondLine.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (topLine);
    addAndMakeVisible (secondLine);
}

MainComponent::DropZoneComponent::~DropZoneComponent()
{
    // Ends the ticks while the members that timerCallback uses still exist.
    stopTimer();
}

// Starts the dotted text from one dot, also when the zone is already busy. The second line is
// blanked, since no folder is asked for in this state.
void MainComponent::DropZoneComponent::enterBusy (const juce::String& text)
{
    busy = true;
    busyText = text;
    dotCount = 1;
    lastDotTime = juce::Time::getMillisecondCounter();
    topLine.setText (busyText + ".");
    secondLine.setText ({}, juce::dontSendNotification);
    startTimer (100);
}

void MainComponent::DropZoneComponent::leaveBusy()
{
    busy = false;

    // A fade may still need the timer; timerCallback then stops it when the fade ends.
    if (! animating)
        stopTimer();
}

void MainComponent::DropZoneComponent::showWaitingForFirstFolder()
{
    // Leaving busy keeps a later dot tick from overwriting the prompt set below.
    leaveBusy();
    topLine.setMode (0);
    secondLine.setText (firstFolderHint, juce::dontSendNotification);
}

void MainComponent::DropZoneComponent::showWaitingForNewFolder()
{
    leaveBusy();
    topLine.setMode (1);
    secondLine.setText (newFolderHint, juce::dontSendNotification);
}

void MainComponent::DropZoneComponent::showNewTargetPrompt()
{
    leaveBusy();
    topLine.setText ("Drag & Drop a new target folder here");
    secondLine.setText (newFolderHint, juce::dontSendNotification);
}

void MainComponent::DropZoneComponent::showPreflight() { enterBusy ("Preflight in progress"); }
void MainComponent::DropZoneComponent::showProcessing() { enterBusy ("Processing your target files"); }

//==============================================================================
bool MainComponent::DropZoneComponent::isInterestedInFileDrag (const juce::StringArray& files)
{
    for (auto& path : files)
    {
        // One existing file or folder among the dragged items is enough to accept the drag.
        const juce::File f (path);

        if (f.isDirectory() || f.existsAsFile())
            return true;
    }

    return false;
}

void MainComponent::DropZoneComponent::fileDragEnter (const juce::StringArray&, int, int)
{
    dragOver = true;
    animateHighlightTo (1.0f);
}

void MainComponent::DropZoneComponent::fileDragExit (const juce::StringArray&)
{
    dragOver = false;
    // The highlight stays on while the mouse still counts as being over the zone; mouseExit does
    // the same for a drag.
    animateHighlightTo (mouseOver ? 1.0f : 0.0f);
}

void MainComponent::DropZoneComponent::filesDropped (const juce::StringArray& files, int, int)
{
    dragOver = false;
    animateHighlightTo (mouseOver ? 1.0f : 0.0f);

    juce::File folder;

    // The first usable item decides and the rest are ignored. A dropped file stands for the folder
    // that holds it.
    for (auto& path : files)
    {
        // Only absolute paths can name a dropped item; anything else is not a file of ours.
        if (! juce::File::isAbsolutePath (path))
            continue;

        const juce::File f (path);

        if (f.isDirectory())
        {
            folder = f;
            break;
        }
        if (f.existsAsFile())
        {
            folder = f.getParentDirectory();
            break;
        }
    }

    // With no usable item, folder is still the default File and nothing is reported.
    if (folder != juce::File() && folder.isDirectory() && onFolderDropped != nullptr)
        onFolderDropped (folder);
}

void MainComponent::DropZoneComponent::mouseEnter (const juce::MouseEvent&)
{
    mouseOver = true;
    animateHighlightTo (1.0f);
}

void MainComponent::DropZoneComponent::mouseExit (const juce::MouseEvent&)
{
    mouseOver = false;
    animateHighlightTo (dragOver ? 1.0f : 0.0f);
}

void MainComponent::DropZoneComponent::mouseUp (const juce::MouseEvent& e)
{
    // A press that turned into a drag does not count as a click.
    if (! e.mouseWasDraggedSinceMouseDown() && onClick != nullptr)
        onClick();
}

//==============================================================================
void MainComponent::DropZoneComponent::animateHighlightTo (float target)
{
    // Starting from the current value keeps a fade that is interrupted halfway from jumping.
    highlightFrom = highlight;
    highlightTo = juce::jlimit (0.0f, 1.0f, target);
    highlightStart = juce::Time::getMillisecondCounter();
    animating = true;
    // About 60 steps a second for a smooth fade; this replaces the slower interval used for the
    // dots.
    startTimer (16);
    repaint();
}

void MainComponent::DropZoneComponent::timerCallback()
{
    const auto now = juce::Time::getMillisecondCounter();

    if (animating)
    {
        // Unsigned subtraction gives the right elapsed time even when the millisecond counter
        // wraps. The fade lasts 250 ms.
        const float c = juce::jlimit (0.0f, 1.0f, static_cast<float> (now - highlightStart) / 250.0f);
        // Eases in and out: from 0 to 1, a quarter of the time gives 0.156, half gives 0.5, and
        // the end lands exactly on the target.
        highlight = highlightFrom + (highlightTo - highlightFrom) * c * c * (3.0f - 2.0f * c);

        if (c >= 1.0f)
        {
            animating = false;

            // The dots don't need the fade's rate, so the timer drops back to 100 ms. When not
            // busy, the check at the end stops it.
            if (busy)
                startTimer (100);
        }

        repaint();
    }

    if (busy && now - lastDotTime >= 1000)
    {
        // Cycles 1, 2, 3, 1, one step for each second or more that has passed.
        dotCount = dotCount % 3 + 1;
        lastDotTime = now;
        topLine.setText (busyText + juce::String::repeatedString (".", dotCount));
    }

    if (! animating && ! busy)
        stopTimer();
}

void MainComponent::DropZoneComponent::resized()
{
    // Leaves 12 pixels at each side; the clamp keeps a very small zone from getting a negative
    // width.
    const int w = juce::jmax (0, getWidth() - 24);
    const int h = juce::jmax (0, getHeight() - 24);
    const int half = h / 2;
    const int gap = juce::jmin (h - half, 2);

    topLine.setBounds (12, 34, w, half);
    secondLine.setBounds (12, half - 10 + gap, w, juce::jmax (0, h - half - gap));
}

void MainComponent::DropZoneComponent::paint (juce::Graphics& g)
{
    const auto area = Orvane::ui::innerRect (static_cast<float> (getWidth()), static_cast<float> (getHeight()));

    g.setColour (juce::Colour (0xFF000000u));
    g.fillRoundedRectangle (area, 12.0f);

    if (highlight > 0.001f)
    {
        // At most 30% white: a highlight of 0.5 gives 38.25, rounded to 38. The cast below selects
        // the withAlpha overload that takes 0 to 255 instead of a fraction.
        const int alpha = juce::jlimit (0, 255, juce::roundToInt (highlight * 0.3f * 255.0f));
        g.setColour (juce::Colours::white.withAlpha (static_cast<juce::uint8> (alpha)));
        g.fillRoundedRectangle (area, 12.0f);
    }

    // Drawn last so that the highlight does not tint the outline.
    g.setColour (Orvane::ui::neutralGrey);
    g.drawRoundedRectangle (area, 12.0f, 3.0f);
}
