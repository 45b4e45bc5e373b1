/*
 * Stores coloured terminal lines compactly and paints those in view, and connects the main
 * component's plain text to them. All text sits in one UTF-8 buffer, with one array for where each
 * line starts and another for where each coloured segment ends; adding, cutting, reading and
 * painting must keep these three in step. Text arrives either by appending lines or through
 * setText, which keeps the unchanged start of the previous text and lays out the rest, if need be
 * over several calls. The main component's functions wrap and colour each line before it is
 * stored. After a change the content is resized before it is scrolled and repainted.
 */
#include "preflight/RichTerminal.h"

#include "preflight/TerminalLines.h"
#include "ui/OrvaneLookAndFeel.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int topMargin = 4;
constexpr float leftMargin = 4.0f;

/** True when every byte of the text is ASCII. */
bool isAscii (const char* start, size_t numBytes)
{
    // Where char is signed, a byte of a multi-byte character is negative and would pass the
    // comparison without the cast.
    return std::all_of (start, start + numBytes, [] (char c) { return static_cast<unsigned char> (c) < 0x80; });
}
} // namespace

//==============================================================================
MainComponent::RichTerminal::RichTerminal()
{
    // The false leaves ownership of content here; the viewport must not delete it.
    viewport.setViewedComponent (&content, false);
    viewport.setScrollBarsShown (true, false);
    addAndMakeVisible (viewport);
}

MainComponent::RichTerminal::~RichTerminal()
{
    // Detaches content while both objects still exist, so the viewport holds no pointer to it
    // during their destruction.
    viewport.setViewedComponent (nullptr, false);
}

// Stores the line without resizing or repainting, so callers can add many and call linesChanged
// once. A segment records only its end, as it starts where the previous one stopped. Adding "ab"
// and "c" as one line to an empty terminal stores the line start {0, 0} and the segment ends 2 and
// 3; the next line starts at {3, 2}. Positions are 32-bit, so the whole text must stay below 4
// GiB.
void MainComponent::RichTerminal::addLine (const Line& line)
{
    lineStarts.push_back ({ static_cast<std::uint32_t> (text.size()), static_cast<std::uint32_t> (segments.size()) });

    for (const auto& segment : line)
    {
        const auto* utf8 = segment.text.toRawUTF8();
        text.append (utf8, segment.text.getNumBytesAsUTF8());
        segments.push_back ({ static_cast<std::uint32_t> (text.size()), segment.colour.getARGB() });
    }
}

void MainComponent::RichTerminal::truncate (size_t numLines)
{
    if (numLines >= lineStarts.size())
        return;

    // The text and segments are cut before lineStarts, because their new sizes are read from the
    // entry that the last resize removes.
    text.resize (lineStarts[numLines].textStart);
    segments.resize (lineStarts[numLines].firstSegment);
    lineStarts.resize (numLines);
}

// The new size has to be set first, since the viewport limits the scroll position to the content
// it knows. The view then jumps to the last line.
void MainComponent::RichTerminal::linesChanged()
{
    updateContentSize();
    viewport.setViewPosition (0, juce::jmax (0, content.getHeight() - viewport.getViewHeight()));
    content.repaint();
}

// sourceText and sourceLines describe what setText laid out. Once lines come from elsewhere they
// no longer match the display, and forgetting them makes the next setText start afresh.
void MainComponent::RichTerminal::forgetSourceText()
{
    sourceText = {};
    sourceLines.clear();
}

void MainComponent::RichTerminal::appendLine (const Line& line)
{
    forgetSourceText();
    addLine (line);
    linesChanged();
}

// Resizes and scrolls once for the whole batch instead of once per line.
void MainComponent::RichTerminal::appendLines (const std::vector<Line>& newLines)
{
    forgetSourceText();
    for (const auto& line : newLines)
        addLine (line);
    linesChanged();
}

void MainComponent::RichTerminal::clear()
{
    forgetSourceText();
    text.clear();
    lineStarts.clear();
    segments.clear();
    updateContentSize();
    content.repaint();
}

// Returns true when the whole text is laid out and false when maxMs ran out first. Calling again
// with the same text then carries on from where it stopped. The clock is read after a line is
// finished, so each call makes progress even with a limit of 0; a negative limit never stops it.
bool MainComponent::RichTerminal::setText (const juce::String& newText, const LineLayout& layout, double maxMs)
{
    const auto started = juce::Time::getMillisecondCounterHiRes();
    const auto* bytes = newText.toRawUTF8();
    const size_t numBytes = newText.getNumBytesAsUTF8();

    // The lines kept: those that end, line break included, at least one byte before the first
    // byte in which the two texts differ (a "\r" at the very end of the shared part could still
    // become the start of "\r\n").
    size_t kept = 0;
    if (! sourceLines.empty())
    {
        const auto* old = sourceText.toRawUTF8();
        const size_t oldBytes = sourceText.getNumBytesAsUTF8();
        // The range ends with the shorter text, so neither buffer is read past its end.
        const size_t common = static_cast<size_t> (
            std::mismatch (old, old + std::min (oldBytes, numBytes), bytes).first - old);
        // For "one\ntwo\nx" changed to "one\ntwo\ny" the lines end at 4, 8 and 10 and the first 8
        // bytes agree. The first line is kept because 4 + 1 is not above 8; the second is laid out
        // again because 8 + 1 is. The last line ends one past the text, so it is not kept and can
        // still grow.
        kept = static_cast<size_t> (std::upper_bound (sourceLines.begin(), sourceLines.end(), common,
                                                      [] (size_t limit, const SourceLine& line) { return line.textEnd + 1 > limit; })
                                    - sourceLines.begin());
    }

    // When all recorded source lines are kept, as after a call that ran out of time, there is no
    // next one to ask and nothing has to be cut.
    const size_t firstNewDisplayLine = kept < sourceLines.size() ? sourceLines[kept].firstDisplayLine : lineStarts.size();
    // This also covers lines added by appendLine or appendLines, which have no source lines.
    // Cutting at firstNewDisplayLine would leave them standing.
    if (kept == 0)
    {
        text.clear();
        lineStarts.clear();
        segments.clear();
    }
    else
    {
        truncate (firstNewDisplayLine);
    }
    sourceLines.resize (kept);

    // The rest, split as juce::StringArray::addLines splits: at "\n", "\r\n" or "\r"; a text that
    // ends in a line break ends with an empty line, and an empty text has no lines.
    size_t position = kept > 0 ? sourceLines.back().textEnd : 0;
    std::vector<Line> displayLines;

    // The <= lets the loop run once more at the very end: "a\n" has 2 bytes, and position 2 gives
    // the empty line after the break. The first condition keeps an empty text from producing a
    // line.
    while (numBytes > 0 && position <= numBytes)
    {
        size_t end = position;
        while (end < numBytes && bytes[end] != '\n' && bytes[end] != '\r')
            ++end;

        // For "a\r\nb" the line ends at 1 and next becomes 3, so the pair counts as one break.
        size_t next = end + 1;
        if (end < numBytes && bytes[end] == '\r' && end + 1 < numBytes && bytes[end + 1] == '\n')
            ++next;

        // Recorded before the layout, while lineStarts.size() is still the index of the first
        // display line this source line will produce.
        sourceLines.push_back ({ std::min (next, numBytes + 1), lineStarts.size() });
        displayLines.clear();
        layout (juce::String (juce::CharPointer_UTF8 (bytes + position), juce::CharPointer_UTF8 (bytes + end)), displayLines);
        for (const auto& line : displayLines)
            addLine (line);

        if (end >= numBytes)
            break;
        position = next;

        // Stopping here keeps the lines so far for the next call: their line breaks lie before
        // the text's last byte. (Only the empty line after a final line break is never put off.)
        if (maxMs >= 0.0 && position < numBytes && juce::Time::getMillisecondCounterHiRes() - started >= maxMs)
        {
            // The whole text is stored although sourceLines covers only part of it. The next call
            // compares against it, finds those lines unchanged and continues after them.
            sourceText = newText;
            linesChanged();
            return false;
        }
    }

    sourceText = newText;
    linesChanged();
    return true;
}

juce::String MainComponent::RichTerminal::getAllText() const
{
    // Gathered as bytes: appending to a juce::String measures the whole string each time.
    std::string all;
    // Exactly the size needed: the stored bytes plus one line break for each line. Wrapped lines
    // come out as separate lines, and the last one gets a break too.
    all.reserve (text.size() + lineStarts.size());

    for (size_t i = 0; i < lineStarts.size(); ++i)
    {
        const size_t end = i + 1 < lineStarts.size() ? lineStarts[i + 1].textStart : text.size();
        all.append (text, lineStarts[i].textStart, end - lineStarts[i].textStart);
        all.push_back ('\n');
    }

    return juce::String (juce::CharPointer_UTF8 (all.data()), juce::CharPointer_UTF8 (all.data() + all.size()));
}

// The index counts display lines, after wrapping. One out of range gives an empty string, the same
// as an empty line.
juce::String MainComponent::RichTerminal::getLineText (size_t index) const
{
    if (index >= lineStarts.size())
        return {};

    const size_t end = index + 1 < lineStarts.size() ? lineStarts[index + 1].textStart : text.size();
    return juce::String (juce::CharPointer_UTF8 (text.data() + lineStarts[index].textStart),
                         juce::CharPointer_UTF8 (text.data() + end));
}

MainComponent::RichTerminal::Line MainComponent::RichTerminal::getLine (size_t index) const
{
    Line line;
    if (index >= lineStarts.size())
        return line;

    // The line's segments stop where the next line's begin, or at the end of the array for the
    // last line.
    const size_t lastSegment = index + 1 < lineStarts.size() ? lineStarts[index + 1].firstSegment : segments.size();
    size_t start = lineStarts[index].textStart;

    for (size_t s = lineStarts[index].firstSegment; s < lastSegment; ++s)
    {
        line.push_back ({ juce::String (juce::CharPointer_UTF8 (text.data() + start),
                                        juce::CharPointer_UTF8 (text.data() + segments[s].textEnd)),
                          juce::Colour (segments[s].argb) });
        start = segments[s].textEnd;
    }

    return line;
}

void MainComponent::RichTerminal::setTerminalFont (const juce::Font& newFont)
{
    font = newFont;
    fallback = std::make_unique<Orvane::ui::FontFallback> (font.getTypefacePtr());
    // A line takes 1.25 times the font height, rounded up: 13 gives 16.25 and so 17. The minimum
    // of 1 matters because paint divides by it.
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
    // The viewport gets its bounds first, because updateContentSize reads its width and height.
    viewport.setBounds (getLocalBounds());
    updateContentSize();
}

void MainComponent::RichTerminal::updateContentSize()
{
    const int width = juce::jmax (1, viewport.getMaximumVisibleWidth());
    // Computed in 64 bits and then capped at the largest int, so a huge number of lines cannot
    // overflow into a negative height. 100 lines of 17 pixels give 1700 + 8 = 1708. The content is
    // at least as tall as the viewport, so its background fills the view.
    const auto linesHeight = static_cast<juce::int64> (lineStarts.size()) * lineHeight + 2 * topMargin;
    const int height = juce::jmax (viewport.getHeight(), static_cast<int> (std::min<juce::int64> (linesHeight, 0x7fffffff)));
    content.setSize (width, height);
}

// Draws one segment and moves x to its end for the next. x stays a float and is rounded only for
// drawing, so rounding errors do not add up along the line.
void MainComponent::RichTerminal::ContentComponent::paintSegment (juce::Graphics& g, const juce::String& segmentText,
                                                                  float& x, int y)
{
    auto& t = terminal;
    const auto* utf8 = segmentText.toRawUTF8();

    // Plain ASCII skips the lookup per character, and so does text painted before setTerminalFont
    // has created the fallback.
    if (t.fallback == nullptr || isAscii (utf8, segmentText.getNumBytesAsUTF8()))
    {
        g.setFont (t.font);
        g.drawText (segmentText, juce::roundToInt (x), y, getWidth(), t.lineHeight, juce::Justification::topLeft, false);
        x += t.font.getStringWidthFloat (segmentText);
        return;
    }

    // Runs of characters that share a typeface: the terminal's own, or an installed one that can
    // draw what it cannot.
    auto p = segmentText.getCharPointer();
    while (! p.isEmpty())
    {
        const auto runStart = p;
        const auto typeface = t.fallback->typefaceFor (*p);
        // The first character is looked up again here, and p moves on because the answer is the
        // same both times.
        while (! p.isEmpty() && t.fallback->typefaceFor (*p) == typeface)
            ++p;

        const juce::String run (runStart, p);
        juce::Font runFont = t.font;
        if (typeface != t.fallback->getPrimary())
        {
            runFont = juce::Font (typeface);
            // A font made from a bare typeface has a default height, so it must take the
            // terminal's to fit the line.
            runFont.setHeight (t.font.getHeight());
        }

        g.setFont (runFont);
        g.drawText (run, juce::roundToInt (x), y, getWidth(), t.lineHeight, juce::Justification::topLeft, false);
        x += runFont.getStringWidthFloat (run);
    }
}

void MainComponent::RichTerminal::ContentComponent::paint (juce::Graphics& g)
{
    auto& t = terminal;
    g.fillAll (t.backgroundColour);

    // Only the lines that meet the area being painted.
    const auto clip = g.getClipBounds();
    const auto numLines = t.lineStarts.size();
    const auto first = static_cast<size_t> (juce::jmax (0, (clip.getY() - topMargin) / t.lineHeight));
    const auto last = std::min (numLines, static_cast<size_t> (juce::jmax (0, (clip.getBottom() - topMargin) / t.lineHeight + 1)));

    for (size_t i = first; i < last; ++i)
    {
        const int y = topMargin + static_cast<int> (i) * t.lineHeight;
        const size_t lastSegment = i + 1 < numLines ? t.lineStarts[i + 1].firstSegment : t.segments.size();
        size_t start = t.lineStarts[i].textStart;
        float x = leftMargin;

        for (size_t s = t.lineStarts[i].firstSegment; s < lastSegment; ++s)
        {
            const auto end = t.segments[s].textEnd;
            g.setColour (juce::Colour (t.segments[s].argb));
            paintSegment (g, juce::String (juce::CharPointer_UTF8 (t.text.data() + start), juce::CharPointer_UTF8 (t.text.data() + end)), x, y);
            start = end;
        }
    }
}

//==============================================================================
juce::StringArray MainComponent::wrapTerminalLine (const juce::String& line)
{
    // The leading :: selects the free function; without it this member would call itself.
    return ::wrapTerminalLine (line);
}

std::vector<TerminalSegment> MainComponent::colouriseTerminalLine (const juce::String& text)
{
    std::vector<TerminalSegment> segments;

    for (auto& span : terminalSpans (text))
        segments.push_back ({ span.text, span.accent ? Orvane::ui::accentPink : terminalText });

    return segments;
}

// One source line can wrap into several display lines, which are added together. As this goes
// through appendLines, the next setTerminalText replaces the whole content.
void MainComponent::appendTerminalLine (const juce::String& line)
{
    std::vector<RichTerminal::Line> displayLines;
    for (auto& displayLine : wrapTerminalLine (line))
        displayLines.push_back (colouriseTerminalLine (displayLine));
    terminal->appendLines (displayLines);
}

namespace
{
// The layout that setText calls for each source line. Its result must depend on the line alone,
// since lines that setText keeps are not laid out again.
void layoutTerminalLine (const juce::String& line, std::vector<MainComponent::RichTerminal::Line>& displayLines)
{
    for (auto& displayLine : MainComponent::wrapTerminalLine (line))
        displayLines.push_back (MainComponent::colouriseTerminalLine (displayLine));
}
} // namespace

void MainComponent::setTerminalText (const juce::String& text)
{
    (void) terminal->setText (text, layoutTerminalLine);
}

bool MainComponent::preflightLiveText (const juce::String& text, double maxMs)
{
    // On false the caller has to call again, with the same text or a newer one, to get the
    // remaining lines shown.
    return terminal->setText (text, layoutTerminalLine, maxMs);
}
