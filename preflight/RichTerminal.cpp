/*
 * Draws a scrolling stack of coloured text lines and feeds it from plain text. Text enters through
 * setTerminalText or appendTerminalLine, is wrapped to display lines, split into coloured segments
 * and stored by appendLine. The lines, font and line height are shared with the content component,
 * which reads them afresh on each paint. A change to any of them therefore has to be followed by
 * updateContentSize and a repaint.
 */
#include "preflight/RichTerminal.h"

#include "preflight/TerminalLines.h"
#include "ui/OrvaneLookAndFeel.h"

#include <cmath>


//==============================================================================
MainComponent::RichTerminal::RichTerminal()
{
    // Passing false leaves ownership of content with this object, where it is a plain member.
    viewport.setViewedComponent (&content, false);
    viewport.setScrollBarsShown (true, false);
    addAndMakeVisible (viewport);
}

MainComponent::RichTerminal::~RichTerminal()
{
    // content is declared after viewport and so is destroyed first; the viewport lets go of it
    // before that happens.
    viewport.setViewedComponent (nullptr, false);
}

void MainComponent::RichTerminal::appendLine (Line line)
{
    lines.push_back (std::move (line));
    updateContentSize();
    // The content must already have its new height here, or the view would stop one line short of
    // the end.
    viewport.setViewPosition (0, juce::jmax (0, content.getHeight() - viewport.getViewHeight()));
    // While the lines still fit in the view the content's size does not change, so setSize alone
    // would not cause a redraw.
    content.repaint();
}

void MainComponent::RichTerminal::clear()
{
    lines.clear();
    updateContentSize();
    content.repaint();
}

juce::String MainComponent::RichTerminal::getAllText() const
{
    juce::String all;

    for (auto& line : lines)
    {
        for (auto& segment : line)
            all << segment.text;

        all << "\n";
    }

    return all;
}

void MainComponent::RichTerminal::setTerminalFont (const juce::Font& newFont)
{
    font = newFont;
    // A font height of 14 gives 17.5, rounded up to 18 pixels per line.
    lineHeight = juce::jmax (1, static_cast<int> (std::ceil (font.getHeight() * 1.25f)));
    updateContentSize();
    content.repaint();
}

void MainComponent::RichTerminal::setBackgroundColour (juce::Colour colour)
{
    backgroundColour = colour;
    content.repaint();
}

void MainComponent::RichTerminal::resized()
{
    viewport.setBounds (getLocalBounds());
    updateContentSize();
}

void MainComponent::RichTerminal::updateContentSize()
{
    const int width = juce::jmax (1, viewport.getMaximumVisibleWidth());
    // The 8 extra pixels are the 4 pixel margins above and below the text, matching the start of y
    // in paint. Ten lines of 18 need 188 pixels; a taller viewport wins, so the background fills
    // it.
    const int height = juce::jmax (viewport.getHeight(), static_cast<int> (lines.size()) * lineHeight + 8);
    content.setSize (width, height);
}

void MainComponent::RichTerminal::ContentComponent::paint (juce::Graphics& g)
{
    g.fillAll (terminal.backgroundColour);
    g.setFont (terminal.font);

    int y = 4;

    for (auto& line : terminal.lines)
    {
        float x = 4.0f;

        for (auto& segment : line)
        {
            g.setColour (segment.colour);
            g.drawText (segment.text, juce::roundToInt (x), y, getWidth(), terminal.lineHeight,
                        juce::Justification::topLeft, false);
            // x stays a float and is rounded only for drawing, so rounding errors do not add up
            // across segments.
            x += terminal.font.getStringWidthFloat (segment.text);
        }

        y += terminal.lineHeight;
    }
}

//==============================================================================
juce::StringArray MainComponent::wrapTerminalLine (const juce::String& line)
{
    // The leading :: picks the free function; without it this member would call itself.
    return ::wrapTerminalLine (line);
}

std::vector<TerminalSegment> MainComponent::colouriseTerminalLine (const juce::String& text)
{
    std::vector<TerminalSegment> segments;

    for (auto& span : terminalSpans (text))
        segments.push_back ({ span.text, span.accent ? Orvane::ui::accentPink : terminalText });

    return segments;
}

void MainComponent::appendTerminalLine (const juce::String& line)
{
    // Wrapping comes first, so each display line is coloured by its own text alone.
    for (auto& displayLine : wrapTerminalLine (line))
        terminal->appendLine (colouriseTerminalLine (displayLine));
}

void MainComponent::setTerminalText (const juce::String& text)
{
    terminal->clear();

    juce::StringArray textLines;
    textLines.addLines (text);

    for (auto& line : textLines)
        appendTerminalLine (line);
}
