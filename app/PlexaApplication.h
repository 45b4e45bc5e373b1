#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The process-level shell: one window, the command line ignored. */
class PlexaApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Plexa"; }
    const juce::String getApplicationVersion() override { return "1.5.4"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override
    {
        mainWindow = std::make_unique<juce::DocumentWindow> ("Plexa", juce::Colours::black, juce::DocumentWindow::allButtons);
        mainWindow->setUsingNativeTitleBar (true);
        mainWindow->centreWithSize (1128, 840);
        mainWindow->setVisible (true);
    }

    void shutdown() override { mainWindow.reset(); }
    void systemRequestedQuit() override { quit(); }

private:
    std::unique_ptr<juce::DocumentWindow> mainWindow;
};
