// A MainComponent:: part: built into the app library (plexa_app), never into the engine.
#pragma once

#include "app/MainComponent.h"

/** The rounded panel at the top of the window: takes a dropped folder (or a file inside it), opens
    the folder chooser on a click and shows what the workflow is doing. The controller picks the
    display state; the zone has no workflow logic of its own. */
class MainComponent::DropZoneComponent final : public juce::Component,
                                               public juce::FileDragAndDropTarget,
                                               private juce::Timer
{
public:
    /** The first text line: a fixed prompt (mode 0), the "click START" prompt (mode 1) or a text (mode 2). */
    class DropZoneTopLine final : public juce::Component
    {
    public:
        DropZoneTopLine();

        /** 0 or 1; clears the text. */
        void setMode (int newMode);
        /** Switches to mode 2. */
        void setText (const juce::String& newText);

        [[nodiscard]] int getMode() const noexcept { return mode; }
        /** What the line shows, as plain text. */
        [[nodiscard]] juce::String getDisplayedText() const;

        void paint (juce::Graphics&) override;

    private:
        int mode = 0;
        juce::String text;
    };

    DropZoneComponent (std::function<void (const juce::File&)> folderDropped, std::function<void()> clicked);
    ~DropZoneComponent() override;

    void showWaitingForFirstFolder();
    void showWaitingForNewFolder();
    void showNewTargetPrompt();
    void showPreflight();
    void showProcessing();

    [[nodiscard]] bool isBusy() const noexcept { return busy; }
    [[nodiscard]] float getHighlight() const noexcept { return highlight; }
    [[nodiscard]] const DropZoneTopLine& getTopLine() const noexcept { return topLine; }
    [[nodiscard]] const juce::Label& getSecondLine() const noexcept { return secondLine; }

    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void fileDragEnter (const juce::StringArray& files, int x, int y) override;
    void fileDragExit (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void resized() override;
    void paint (juce::Graphics&) override;

    std::function<void (const juce::File&)> onFolderDropped;
    std::function<void()> onClick;

private:
    void timerCallback() override;
    void animateHighlightTo (float target);
    void enterBusy (const juce::String& text);
    void leaveBusy();

    bool dragOver = false;
    bool mouseOver = false;
    float highlight = 0.0f;
    float highlightFrom = 0.0f, highlightTo = 0.0f;
    juce::uint32 highlightStart = 0;
    bool animating = false;
    bool busy = false;
    juce::String busyText;
    int dotCount = 1;
    juce::uint32 lastDotTime = 0;
    DropZoneTopLine topLine;
    juce::Label secondLine;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DropZoneComponent)
};
