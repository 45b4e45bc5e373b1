/*
 * Wraps a MainComponent so that app tests can read its state and drive it without a real user. The
 * controls are handed out as references to the live objects, so a test changes the component
 * itself, not a copy. State queries return plain values, const references or a pointer. Other
 * calls stand in for outside input: a preflight's end, the chooser's answer, or mouse events built
 * by eventOn and passed straight to the component's handlers. Those handlers run inside the call,
 * before it returns.
 */
#pragma once

#include "app/AdvancedOverlay.h"
#include "app/MainComponent.h"
#include "app/MainComponentParts.h"
#include "engine/ScanThread.h"
#include "preflight/FolderScanThread.h"
#include "preflight/DropZoneComponent.h"
#include "preflight/RichTerminal.h"

/** Reaches MainComponent's private parts for the app tests. */
struct MainComponentTestAccess
{
    /* The component must outlive this object, which stores just a reference to it and owns
       nothing. */
    explicit MainComponentTestAccess (MainComponent& m) : mc (m) {}

    MainComponent& mc;

    juce::Label& title() { return mc.titleLabel; }
    juce::TextButton& startStop() { return mc.startStopButton; }
    juce::TextButton& showFolder() { return mc.showFolderButton; }
    juce::TextButton& saveLog() { return mc.saveLogButton; }
    juce::TextButton& settingsArea() { return mc.settingsAreaButton; }
    juce::Label& sampleRateLabel() { return mc.sampleRateLabel; }
    juce::ComboBox& sampleRateBox() { return mc.sampleRateBox; }
    juce::Label& bitDepthLabel() { return mc.bitDepthLabel; }
    juce::ComboBox& bitDepthBox() { return mc.bitDepthBox; }
    juce::ToggleButton& prefixToggle() { return mc.prefixToggle; }
    /* Accessors written with a leading * dereference a pointer the component holds, with no null
       check. The part must already exist when the test calls them. */
    MainComponent::HoverToggleLabel& prefixLabel() { return *mc.prefixLabel; }
    juce::ToggleButton& skipToggle() { return mc.skipToggle; }
    MainComponent::HoverToggleLabel& skipLabel() { return *mc.skipLabel; }
    juce::ToggleButton& sameFolderToggle() { return mc.sameFolderToggle; }
    MainComponent::HoverToggleLabel& sameFolderLabel() { return *mc.sameFolderLabel; }
    juce::ToggleButton& normaliseToggle() { return mc.normaliseToggle; }
    MainComponent::HoverToggleLabel& normaliseLabel() { return *mc.normaliseLabel; }
    juce::TextEditor& normaliseBox() { return mc.normaliseTargetBox; }
    MainComponent::OrvaneFineSlider& normaliseSlider() { return *mc.normaliseTargetSlider; }
    MainComponent::ProgressLogoComponent& progressLogo() { return *mc.progressLogo; }
    juce::Label& status() { return mc.statusLabel; }
    MainComponent::DropZoneComponent& dropZone() { return *mc.dropZone; }
    MainComponent::AdvancedOverlayComponent& overlay() { return *mc.advancedOverlay; }
    MainComponent::RichTerminal& terminal() { return *mc.terminal; }
    MainComponent::StartupSplashComponent& splash() { return *mc.startupSplash; }
    MainComponent::ClickFlashOverlay& flash() { return *mc.clickFlash; }
    MainComponent::HoverAnimator& hover() { return *mc.hoverAnimator; }
    MainComponent::OrvaneFineSlider& corrSlider() { return *mc.advancedCorrSlider; }
    MainComponent::OrvaneFineSlider& sideMidSlider() { return *mc.advancedSideMidSlider; }
    MainComponent::OrvaneFineSlider& chunkSlider() { return *mc.advancedChunkSlider; }
    MainComponent::OrvaneFineSlider& panSlider() { return *mc.advancedPannedMonoSlider; }
    juce::Label& corrLabel() { return mc.advancedCorrLabel; }
    juce::Label& sideMidLabel() { return mc.advancedSideMidLabel; }
    juce::Label& chunkLabel() { return mc.advancedChunkLabel; }
    juce::Label& panLabel() { return mc.advancedPannedMonoLabel; }
    /* Goes through the overlay's own lookup by option, so tests name a toggle by its meaning and
       not by its position in the layout. */
    juce::ToggleButton& option (MainComponent::AdvancedOverlayComponent::Option o) { return mc.advancedOverlay->getToggle (o); }
    /* Returned as a pointer, unlike the controls above, because there may be no dialog to return.
       Test it for null before use. */
    [[nodiscard]] juce::Component* topDialog() const { return mc.topEmbeddedDialog.getComponent(); }
    [[nodiscard]] bool controlsEnabled() const { return mc.controlsEnabled; }
    [[nodiscard]] int settingsVersion() const { return mc.settingsVersion; }
    /* Tells that the thread object exists, which is not the same as running. Compare
       processingThreadRunning, which asks both. */
    [[nodiscard]] bool hasPreflightThread() const { return mc.folderScanThread != nullptr; }
    [[nodiscard]] bool hasProcessingThread() const { return mc.scanThread != nullptr; }
    /* The null check comes first, so the call is false and not a crash when there is no scan
       thread. */
    [[nodiscard]] bool processingThreadRunning() const { return mc.scanThread != nullptr && mc.scanThread->isThreadRunning(); }
    [[nodiscard]] size_t retiredWaiting() const { return mc.retiredWorkers->getNumWaiting(); }
    MainComponent::FolderRevealer& revealer() { return *mc.folderRevealer; }
    /** Delivers a preflight's end as its worker would, with the settings as they are now. */
    void finishPreflight (const std::vector<juce::File>& files, bool blocked) { mc.preflightFinished (files, blocked, mc.settingsVersion); }
    /* A reference into the component, so a list kept across a later preflight shows the new
       content. Copy it to compare before and after. */
    [[nodiscard]] const juce::StringArray& preflightFiles() const { return mc.preflightFiles; }
    [[nodiscard]] bool hasPreflightRecords() const { return mc.preflightRecords != nullptr; }
    /** The next run is handed no records, as if the preflight had made none. */
    void dropPreflightRecords() { mc.preflightRecords.reset(); }
    [[nodiscard]] const juce::String& outputFolder() const { return mc.outputFolder; }
    [[nodiscard]] double progress() const { return mc.progressFraction; }

    using ChooserRequest = MainComponent::ChooserRequest;
    /** Every chooser the component opens goes to handler instead of the framework's. */
    void answerChoosers (MainComponent::ChooserHandler handler) { mc.chooserHandler = std::move (handler); }

    /** A mouse event from the main mouse source, as if on component c at its centre. */
    static juce::MouseEvent eventOn (juce::Component& c, juce::ModifierKeys mods = {}, int clicks = 1)
    {
        /* Local bounds start at 0, 0, so the point is in c's own coordinates, as a mouse event
           expects for its event component. */
        const auto centre = c.getLocalBounds().getCentre().toFloat();
        const auto now = juce::Time::getCurrentTime();
        /* The same point and time serve for the event and for its mouse-down, and the last
           argument is false. The event therefore reads as a click without movement. Component c is
           both the event component and the originator, which lets a listener tell which control
           was hit. */
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), centre, mods,
                                 juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                                 &c, &c, now, centre, now, clicks, false);
    }

    /** Delivers a mouse-down on c the way the framework informs the main component as a listener. */
    void pressOn (juce::Component& c, juce::ModifierKeys mods = {}) { mc.mouseDown (eventOn (c, mods)); }
    /* Calls the handler directly, so the real pointer position plays no part. Nothing sends the
       matching exit event. */
    void enter (juce::Component& c) { mc.mouseEnter (eventOn (c)); }
};
