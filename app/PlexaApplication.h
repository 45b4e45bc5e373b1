#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class MainComponent;
class RepaintFallback;

/** The application's keyboard commands. */
namespace CommandIDs
{
inline constexpr juce::CommandID toggleSettings = 0x2000;
inline constexpr juce::CommandID selectInputFolder = 0x2001;
} // namespace CommandIDs

/** The process-level shell: one main window around the main component, two keyboard commands,
    and no menus. Any number of copies may run side by side. Message thread only. */
class PlexaApplication final : public juce::JUCEApplication,
                               public juce::MenuBarModel
{
public:
    /** The one top-level window; closing it quits the application. */
    class MainWindow final : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& name);

        void closeButtonPressed() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

    PlexaApplication();
    ~PlexaApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;
    void memoryWarningReceived() override;
    bool backButtonPressed() override;

    juce::ApplicationCommandTarget* getNextCommandTarget() override;
    void getAllCommands (juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo (juce::CommandID commandID, juce::ApplicationCommandInfo& result) override;
    bool perform (const InvocationInfo& info) override;

    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex (int topLevelMenuIndex, const juce::String& menuName) override;
    void menuItemSelected (int menuItemID, int topLevelMenuIndex) override;

private:
    /** The main component inside the window's scaling surface, or nullptr. */
    [[nodiscard]] MainComponent* findMainComponent() const;

    juce::ApplicationCommandManager commandManager;
    std::unique_ptr<MainWindow> mainWindow;
    /** Keeps the window painting where the system gives no display refresh signal (wine). */
    std::unique_ptr<RepaintFallback> repaintFallback;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlexaApplication)
};
