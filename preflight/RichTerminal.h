// A MainComponent:: part: built into the app library (plexa_app), never into the engine.
#pragma once

#include "app/MainComponent.h"

/** Default colour of terminal text. */
inline const juce::Colour terminalText { 0xFFE6E7E8u };

/** The scrolling view of coloured monospaced lines in the middle of the window. It draws what it is
    given; wrapping and colouring are done by the main component before lines reach it. */
class MainComponent::RichTerminal final : public juce::Component
{
public:
    using Line = std::vector<TerminalSegment>;

    RichTerminal();
    ~RichTerminal() override;

    /** Adds a display line at the end and scrolls to it. */
    void appendLine (Line line);
    void clear();
    /** Every display line's text followed by "\n". */
    [[nodiscard]] juce::String getAllText() const;
    [[nodiscard]] const std::vector<Line>& getLines() const noexcept { return lines; }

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
        RichTerminal& terminal;
    };

    void updateContentSize();

    juce::Viewport viewport;
    ContentComponent content { *this };
    std::vector<Line> lines;
    juce::Font font;
    juce::Colour backgroundColour { 0x00000000u };
    int lineHeight = 18;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RichTerminal)
};
