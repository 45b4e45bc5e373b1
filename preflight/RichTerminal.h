// A MainComponent:: part: built into the app library (plexa_app), never into the engine.
#pragma once

#include "app/MainComponent.h"
#include "ui/FontFallback.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/** Default colour of terminal text. */
inline const juce::Colour terminalText { 0xFFE6E7E8u };

/** The scrolling view of coloured monospaced lines in the middle of the window. It draws what it is
    given; wrapping and colouring are done by the main component before lines reach it.

    Lines are kept compactly (all text in one UTF-8 buffer, a few integers per line and segment),
    only the lines in view are painted, and characters the terminal's font cannot draw are drawn
    with an installed font that can. */
class MainComponent::RichTerminal final : public juce::Component
{
public:
    using Line = std::vector<TerminalSegment>;
    /** Turns one text line into the display lines it shows as. */
    using LineLayout = std::function<void (const juce::String& textLine, std::vector<Line>& displayLines)>;

    RichTerminal();
    ~RichTerminal() override;

    /** Adds a display line at the end and scrolls to it. */
    void appendLine (const Line& line);
    /** Adds display lines at the end and scrolls to the last, resizing and repainting once. */
    void appendLines (const std::vector<Line>& newLines);
    void clear();

    /** Shows the lines of text (split at "\n", "\r\n" or "\r", as juce::StringArray::addLines
        does), each laid out by layout: the same display lines as clear() followed by appending
        every line's. When the text begins with lines that the text shown by the last call also
        began with, and nothing else has changed the terminal since, those lines are kept as they
        are and only the rest is laid out, so a text that grows at its end costs its new lines.
        With a time limit, laying out stops after the first line that ends past it, and the call
        returns false; the terminal then shows the text's first lines, and the same text given
        again carries on from there. */
    bool setText (const juce::String& text, const LineLayout& layout, double maxMs = -1.0);

    /** Every display line's text followed by "\n". */
    [[nodiscard]] juce::String getAllText() const;
    [[nodiscard]] size_t getNumLines() const noexcept { return lineStarts.size(); }
    /** The segments of one display line, as it was appended. */
    [[nodiscard]] Line getLine (size_t index) const;
    /** The text of one display line. */
    [[nodiscard]] juce::String getLineText (size_t index) const;

    void setTerminalFont (const juce::Font& newFont);
    void setBackgroundColour (juce::Colour colour);
    [[nodiscard]] int getLineHeight() const noexcept { return lineHeight; }
    [[nodiscard]] juce::Viewport& getViewport() noexcept { return viewport; }

    void resized() override;

private:
    class ContentComponent final : public juce::Component
    {
    public:
        explicit ContentComponent (RichTerminal& owner) : terminal (owner) {}
        void paint (juce::Graphics&) override;

    private:
        void paintSegment (juce::Graphics&, const juce::String& text, float& x, int y);

        RichTerminal& terminal;
    };

    void addLine (const Line& line);
    void truncate (size_t numLines);
    void linesChanged();
    void forgetSourceText();
    void updateContentSize();

    juce::Viewport viewport;
    ContentComponent content { *this };

    // Display lines: line i's segments are segments[lineStarts[i].firstSegment ...] up to the next
    // line's first, and segment s's text is text[previous segment's end ... segments[s].textEnd].
    struct LineStart
    {
        std::uint32_t textStart;
        std::uint32_t firstSegment;
    };
    struct SegmentEnd
    {
        std::uint32_t textEnd;
        std::uint32_t argb;
    };
    std::string text;
    std::vector<LineStart> lineStarts;
    std::vector<SegmentEnd> segments;

    // What setText last showed: the text and, for each of its lines, where the line ends in it
    // (after its line break) and the first display line it became.
    struct SourceLine
    {
        size_t textEnd;
        size_t firstDisplayLine;
    };
    juce::String sourceText;
    std::vector<SourceLine> sourceLines;

    juce::Font font;
    std::unique_ptr<Orvane::ui::FontFallback> fallback;
    juce::Colour backgroundColour { 0x00000000u };
    int lineHeight = 18;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RichTerminal)
};
