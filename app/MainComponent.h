#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/ProcessingSettings.h"

#include <functional>
#include <memory>
#include <vector>

class OrvaneLookAndFeel;
struct PreflightFileRecord;
struct RunEnding;

/** One coloured piece of a terminal display line. */
struct TerminalSegment
{
    juce::String text;
    juce::Colour colour;
};

/** The main window's content: the controller of the workflow (target folder, preflight, processing
    run, status texts) and the view holding every control. Its design size is 1128 x 840; the
    scaling surface scales it as a whole. Message thread only. */
class MainComponent final : public juce::Component
{
public:
    // Parts defined in their own headers.
    class FolderScanThread;         // preflight/FolderScanThread.h
    class ScanThread;               // engine/ScanThread.h
    class DropZoneComponent;        // preflight/DropZoneComponent.h
    class RichTerminal;             // preflight/RichTerminal.h
    class AdvancedOverlayComponent; // app/AdvancedOverlay.h
    class HoverToggleLabel;         // app/MainComponentParts.h (and the rest below)
    class OrvaneFineSlider;
    class ProgressLogoComponent;
    class StartupSplashComponent;
    class ClickFlashOverlay;
    class HoverAnimator;
    class AlphaFadeInAnimator;
    class RetiredWorkers;
    class FolderRevealer;

    /** Builds the controls, opens and loads the settings, sets the design size and starts the
        start-up splash; the interface stays locked until the splash has finished. */
    MainComponent();
    ~MainComponent() override;

    //==============================================================================
    /** True from construction until the start-up splash has finished. */
    [[nodiscard]] bool isUiLocked() const noexcept { return uiLocked; }
    /** Called with false when the start-up splash has finished. */
    std::function<void (bool)> onUiLockChanged;
    /** Embedded dialogs currently shown; never below 0. */
    [[nodiscard]] int getModalDepth() const noexcept { return modalDepth; }

    //==============================================================================
    // Controller operations.
    void chooseTargetFolder();
    void setTargetFolder (const juce::File& folder);
    void onStartStopClicked();
    void startPreflight();
    void stopPreflight();
    void startProcessing();
    void stopProcessing();
    /** Called by every settings control after it has changed. */
    void settingsChanged();
    /** Enables or disables the settings controls (and the advanced overlay's). */
    void setControlsEnabled (bool shouldBeEnabled);

    //==============================================================================
    // View operations.
    /** Hides the advanced overlay if visible; otherwise shows it, brings it to the front and lays
        the window out again. Repaints in both cases. */
    void toggleAdvancedOverlay();
    [[nodiscard]] bool isAdvancedOverlayVisible() const;

    /** Takes ownership of a dialog and shows it over the whole window, in front of everything but
        the click flash, with keyboard focus. Increments the modal depth. */
    void showEmbeddedDialog (std::unique_ptr<juce::Component> dialog);
    /** Removes and deletes a dialog given to showEmbeddedDialog; anything else is ignored. */
    void dismissEmbeddedDialog (juce::Component* dialog);
    /** Fades the SAVE LOG button in the first time; later calls do nothing. */
    void revealSaveLog();
    /** Restores the stacking: SAVE LOG, the advanced overlay, the splash, the top dialog, the click flash. */
    void refreshOverlayOrder();

    //==============================================================================
    // Settings.
    /** The options as the controls hold them now. */
    [[nodiscard]] ProcessingSettings readSettings() const;
    /** Writes all eighteen keys from the controls (skipped while loading or without a store). */
    void saveSettings();

    //==============================================================================
    // Terminal.
    /** Clears the terminal, then appends every line of the text (split at "\n" or "\r\n"). */
    void setTerminalText (const juce::String& text);
    /** Wraps one line and appends each display line with its colours. */
    void appendTerminalLine (const juce::String& line);
    /** Cuts a line into display lines of at most 75 characters, indenting continuations of the
        known "Path: "-style prefixes. */
    [[nodiscard]] static juce::StringArray wrapTerminalLine (const juce::String& line);
    /** Splits one display line into segments, names and headings in the accent colour. */
    [[nodiscard]] static std::vector<TerminalSegment> colouriseTerminalLine (const juce::String& text);

    //==============================================================================
    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;

private:
    friend struct MainComponentTestAccess;

    void buildControls();
    void buildButtons();
    void buildFormatControls();
    void addToggleRow (juce::ToggleButton& toggle, bool initiallyOn, std::unique_ptr<HoverToggleLabel>& label,
                       const juce::String& text);
    void buildToggleRows (const ProcessingSettings& defaults);
    void buildNormaliseControls();
    void buildStatusArea();
    void buildAdvancedOverlay();
    void buildTerminalAndOverlays();
    void wireControls();
    void openSettingsStore();
    void loadSettings();
    void setStartUpState();
    void startStartupSplash();

    void refreshSkipToggle();
    void refreshNormaliseStyling();
    void refreshNormaliseLabel();
    void applyNormaliseTextBox();
    void switchNormaliseOnFromSlider();

    [[nodiscard]] juce::Component* findHoverTarget (juce::Component* eventComponent) const;
    void showClickFlashFor (juce::Component& target);
    void revealOutputFolder();
    void saveTerminalLog();
    void writeSavedLog (const juce::File& target, const juce::String& text);
    /** START with a target folder that has gone since it was chosen: says so, then offers the chooser. */
    void reportVanishedTarget();

    //==============================================================================
    // Choosers.
    /** What a file chooser is asked for. */
    struct ChooserRequest
    {
        juce::String title;
        juce::File initialFile;
        juce::String filePatterns;
        int flags = 0;
    };
    /** Shows a chooser in place of the framework's and later reports the chosen file (an empty
        one when cancelled). Set only by tests. */
    using ChooserHandler = std::function<void (const ChooserRequest&, std::function<void (const juce::File&)>)>;
    /** Replaces the chooser in slot with a new one for the request and launches it asynchronously;
        onResult gets the chosen file, or an empty one when the user cancelled. */
    void launchChooser (std::unique_ptr<juce::FileChooser>& slot, const ChooserRequest& request,
                        std::function<void (const juce::File&)> onResult);

    //==============================================================================
    // Run state machine.
    /** One worker's reports on their way to the message thread, in batches (MainComponent.cpp). */
    class WorkerReports;
    void signalPreflightToStop();
    void signalProcessingToStop();
    void showReadyState();
    void setStatusText (const juce::String& text);
    void setProgress (double fraction);

    void preflightProgress (int done, int total);
    /** Shows a preflight's live text, laying out its new lines for at most maxMs; false when
        some are still to be laid out (the same text given again carries on where this stopped). */
    bool preflightLiveText (const juce::String& text, double maxMs);
    /** records: the preflight's findings for the files, kept for the run that follows while the
        file list and the settings stay as they are; null when none came. */
    void preflightFinished (const std::vector<juce::File>& files, bool blocked, int settingsVersionAtStart,
                            std::shared_ptr<const std::vector<PreflightFileRecord>> records = nullptr);
    void processingLogLine (const juce::String& text);
    /** The lines of several log texts, in order, appended to the terminal at once. */
    void processingLogLines (const std::vector<juce::String>& texts);
    void processingProgress (int position, int total, const juce::String& fileName);
    void processingOutputReady (const juce::File& output, const juce::File& logFile);
    void processingFinished (const juce::File& output, const juce::File& logFile, const RunEnding& ending);
    void processingError (bool outputFolderError, const juce::String& text);

    /** Shows a notice with one OK button over the window; onDismissed runs when OK is pressed. */
    void showMessageDialog (const juce::String& title, const juce::String& message,
                            std::function<void()> onDismissed = {});

    //==============================================================================
    std::unique_ptr<OrvaneLookAndFeel> lookAndFeel;
    juce::Image backgroundImage;

    juce::Label titleLabel;
    juce::TextButton startStopButton, showFolderButton, saveLogButton, settingsAreaButton;
    juce::Label sampleRateLabel;
    juce::ComboBox sampleRateBox;
    juce::Label bitDepthLabel;
    juce::ComboBox bitDepthBox;
    juce::ToggleButton prefixToggle;
    std::unique_ptr<HoverToggleLabel> prefixLabel;
    juce::ToggleButton skipToggle;
    std::unique_ptr<HoverToggleLabel> skipLabel;
    juce::ToggleButton sameFolderToggle;
    std::unique_ptr<HoverToggleLabel> sameFolderLabel;
    juce::ToggleButton normaliseToggle;
    std::unique_ptr<HoverToggleLabel> normaliseLabel;
    juce::TextEditor normaliseTargetBox;
    std::unique_ptr<OrvaneFineSlider> normaliseTargetSlider;
    std::unique_ptr<ProgressLogoComponent> progressLogo;
    juce::Label statusLabel;
    std::unique_ptr<DropZoneComponent> dropZone;

    // Created here and handed to the advanced overlay, which lays them out.
    juce::Label advancedCorrLabel, advancedSideMidLabel, advancedChunkLabel, advancedPannedMonoLabel;
    std::unique_ptr<OrvaneFineSlider> advancedCorrSlider, advancedSideMidSlider, advancedChunkSlider,
        advancedPannedMonoSlider;
    std::unique_ptr<AdvancedOverlayComponent> advancedOverlay;

    std::unique_ptr<RichTerminal> terminal;
    std::unique_ptr<StartupSplashComponent> startupSplash;
    std::unique_ptr<ClickFlashOverlay> clickFlash;
    std::unique_ptr<HoverAnimator> hoverAnimator;
    std::unique_ptr<AlphaFadeInAnimator> saveLogFadeIn;

    std::unique_ptr<juce::PropertiesFile> settingsStore;
    std::unique_ptr<juce::FileChooser> folderChooser;
    std::unique_ptr<juce::FileChooser> saveLogChooser;
    ChooserHandler chooserHandler;

    // Embedded dialog stack.
    std::vector<std::unique_ptr<juce::Component>> embeddedDialogs;
    juce::Component::SafePointer<juce::Component> topEmbeddedDialog;

    // Controller state.
    juce::String targetFolder;
    juce::String outputFolder;
    juce::String runLogFile;
    juce::StringArray preflightFiles;
    std::shared_ptr<const std::vector<PreflightFileRecord>> preflightRecords; // beside preflightFiles; null when dropped
    bool preflightStale = true;
    bool autoStartAfterPreflight = false;
    bool controlsEnabled = true;
    int settingsVersion = 0;
    bool loadingSettings = false;
    bool preflightBlocked = false;
    int runGeneration = 0;
    int stoppedRunGeneration = -1; // the generation of the run STOP stopped last
    bool shuttingDown = false;
    double progressFraction = 0.0;
    int modalDepth = 0;
    bool uiLocked = true;
    bool saveLogRevealed = false;

    std::unique_ptr<FolderScanThread> folderScanThread;
    std::unique_ptr<ScanThread> scanThread;
    std::unique_ptr<RetiredWorkers> retiredWorkers;
    std::unique_ptr<FolderRevealer> folderRevealer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
