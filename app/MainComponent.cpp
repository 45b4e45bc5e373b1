#include "app/MainComponent.h"

#include "app/AdvancedOverlay.h"
#include "app/MainComponentParts.h"
#include "app/SettingsStore.h"
#include "engine/ScanThread.h"
#include "preflight/FolderScanThread.h"
#include "preflight/DisplayText.h"
#include "preflight/DropZoneComponent.h"
#include "preflight/RichTerminal.h"
#include "preflight/RunTexts.h"
#include "preflight/TerminalLines.h"
#include "ui/OrvaneDialog.h"
#include "ui/OrvaneLookAndFeel.h"

#include <ArtworkData.h>

#include <cerrno>
#include <cstring>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <unistd.h>
#endif

using Option = MainComponent::AdvancedOverlayComponent::Option;

namespace
{
// The panel areas below and the bounds in resized() are absolute positions on a canvas of this
// size; a change here does not scale them.
constexpr int designWidth = 1128;
constexpr int designHeight = 840;
constexpr float dimmedAlpha = 0.45f;
// Painted frames only; resized() places the contents inside them. The terminal sits 12 pixels in
// on each side, the status label 18 at the sides and 8 above and below.
const juce::Rectangle<int> statusPanelArea (48, 720, 336, 72);
const juce::Rectangle<int> terminalPanelArea (432, 48, 648, 744);
// Becomes part of each item's text, so readSettings() also passes it on to sampleRateFromText().
const juce::String comboItemIndent ("     ");

[[nodiscard]] juce::Image imageFromMemory (const char* data, int size)
{
    // Cached, so every main component of the process shares one decoded copy.
    return juce::ImageCache::getFromMemory (data, size);
}

void styleToggleLabel (juce::Label& label)
{
    label.setFont (uiFont (18.0f));
    label.setJustificationType (juce::Justification::centredLeft);
    label.setColour (juce::Label::textColourId, juce::Colours::white);
}

// Shared by the normalise slider and the four advanced ones. The id matters beyond naming:
// findHoverTarget() recognises the normalise slider by it.
void configureSlider (juce::Slider& slider, const juce::String& id, const SettingRange& range)
{
    slider.setComponentID (id);
    slider.setSliderStyle (juce::Slider::LinearHorizontal);
    slider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    // The range goes in before the value because setValue() fits the value to the range in force.
    slider.setRange (range.minimum, range.maximum, range.step);
    slider.setValue (range.defaultValue, juce::dontSendNotification);
    slider.setDoubleClickReturnValue (true, range.defaultValue, juce::ModifierKeys::altModifier);
    // A press away from the thumb starts a relative drag and does not make the value jump to the
    // pointer.
    slider.setSliderSnapsToMousePosition (false);
    slider.setMouseCursor (juce::MouseCursor::DraggingHandCursor);
}

void setWhiteText (juce::TextButton& b)
{
    b.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    b.setColour (juce::TextButton::textColourOnId, juce::Colours::white);
}

/** A combo box's name label and its items, one for each choice, with the first selected. */
template <size_t numChoices>
void configureCombo (juce::Label& label, const juce::String& text, juce::ComboBox& box,
                     const SettingChoice (&choices)[numChoices])
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (uiFont (18.0f));
    label.setJustificationType (juce::Justification::centredLeft);
    label.setInterceptsMouseClicks (false, false);

    // Item ids are index + 1, since a combo box uses id 0 for no selection. These ids are also
    // what the settings store keeps, so reordering the choices changes what a stored id means.
    for (size_t i = 0; i < numChoices; ++i)
        box.addItem (comboItemIndent + choices[i].itemText, static_cast<int> (i) + 1);

    box.setColour (juce::ComboBox::backgroundColourId, juce::Colours::transparentBlack);
    box.setSelectedId (SettingRanges::defaultChoiceId, juce::dontSendNotification);
}

// Creates the slider as well as setting it up, so it must run before the overlay is built from
// references to the sliders.
void configureAdvancedSlider (juce::Label& label, const juce::String& text, std::unique_ptr<MainComponent::OrvaneFineSlider>& slider,
                              const juce::String& id, const SettingRange& range)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (uiFont (18.0f));
    label.setJustificationType (juce::Justification::centredLeft);
    label.setColour (juce::Label::textColourId, juce::Colours::white);
    slider = std::make_unique<MainComponent::OrvaneFineSlider>();
    configureSlider (*slider, id, range);
}

// The absolute-path test comes first because a File should not be made from a relative path. A
// cleared path fails it too, and so counts as no folder.
[[nodiscard]] bool isExistingDirectory (const juce::String& path)
{
    return juce::File::isAbsolutePath (path) && juce::File (path).isDirectory();
}

/** Why a write into file stopped short when the stream gave no reason (a write the system took
    only in part): one more byte is offered, so that the system names it ("File too large",
    "No space left on device"). The file is a temporary one that is discarded. */
[[nodiscard]] juce::String shortWriteReason (const juce::File& file)
{
#if ! JUCE_WINDOWS
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0)
    {
        const char byte = 0;
        const auto written = ::write (fd, &byte, 1);
        const int error = errno;
        ::close (fd);
        if (written < 0)
            return std::strerror (error);
    }
#endif
    if (file.getParentDirectory().getBytesFreeOnVolume() < 65536)
        return std::strerror (ENOSPC);
    return "the file was not written completely";
}

/** Writes text as UTF-8 without byte-order mark, with every line ending as "\r\n", into a
    temporary file beside target, and only when all of it was written moves that over target. On
    any failure target is left as it was and the temporary file is removed. Returns the reason of
    a failure in the system's words ("Permission denied", "Read-only file system", "No space left
    on device"); empty on success. */
[[nodiscard]] juce::String writeTextReplacing (const juce::File& target, const juce::String& text)
{
    const auto folder = target.getParentDirectory();
    if (! folder.isDirectory())
        return "the folder " + escapeControlCharacters (folder.getFullPathName()) + " does not exist";

    const juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);
    juce::String reason;
    juce::int64 size = 0;

    {
        // The inner scope closes the stream before the size is checked and the file moved.
        juce::FileOutputStream out (temporary.getFile());

        if (! out.openedOk())
            return out.getStatus().getErrorMessage().isNotEmpty() ? out.getStatus().getErrorMessage()
                                                                  : juce::String ("the file could not be created");

        if (! out.setPosition (0) || out.truncate().failed())
            reason = out.getStatus().getErrorMessage();
        else if (! out.writeText (text, false, false, "\r\n"))
            reason = out.getStatus().getErrorMessage();

        size = out.getPosition();
        out.flush();
        if (reason.isEmpty() && out.getStatus().failed())
            reason = out.getStatus().getErrorMessage();
        if (reason.isEmpty() && out.getStatus().failed())
            reason = "the file could not be written";
    }

    // A short write at the final flush goes unreported by the stream; the size tells.
    if (reason.isEmpty() && temporary.getFile().getSize() != size)
        reason = shortWriteReason (temporary.getFile());
    if (reason.isNotEmpty())
        return reason;

    errno = 0;
    if (! temporary.overwriteTargetFileWithTemporary())
        return errno != 0 ? juce::String (std::strerror (errno)) : juce::String ("the saved file could not take its name");
    return {};
}
} // namespace

//==============================================================================
MainComponent::MainComponent()
{
    lookAndFeel = std::make_unique<OrvaneLookAndFeel>();
    setLookAndFeel (lookAndFeel.get());
    // Fonts named by family (popup menus, the framework's defaults) are resolved through the
    // default look-and-feel only, so ours must be it for them to reach the embedded faces.
    juce::LookAndFeel::setDefaultLookAndFeel (lookAndFeel.get());

    backgroundImage = imageFromMemory (BinaryData::PLX_BG_png, BinaryData::PLX_BG_pngSize);
    hoverAnimator = std::make_unique<HoverAnimator>();
    saveLogFadeIn = std::make_unique<AlphaFadeInAnimator>();
    retiredWorkers = std::make_unique<RetiredWorkers>();
    folderRevealer = std::make_unique<FolderRevealer> ([safeThis = juce::Component::SafePointer<MainComponent> (this)] (const juce::String& reason) {
        if (safeThis != nullptr && ! safeThis->shuttingDown)
            safeThis->showMessageDialog ("Plexa", "Could not show the output folder in a file manager: " + reason + ".\n\n"
                                                      + escapeControlCharacters (safeThis->outputFolder));
    });

    buildControls();
    wireControls();
    addMouseListener (this, true);

    openSettingsStore();
    loadSettings();

    setSize (designWidth, designHeight);
    setStartUpState();
    startStartupSplash();
}

MainComponent::~MainComponent()
{
    // The flag and the new generation both make postReport() drop reports still waiting in the
    // message queue.
    shuttingDown = true;
    ++runGeneration;
    // Dropping the choosers first closes a file dialog that is still open, before the rest is
    // taken apart.
    folderChooser.reset();
    saveLogChooser.reset();
    // Reads the controls, so it has to run while the overlay and its toggles still exist.
    saveSettings();

    if (folderScanThread != nullptr)
    {
        // Cancel and exit flags go up before the wake-up, so a waiting thread sees them when it
        // resumes. stopThread (-1) then waits without a limit; the worker's callbacks post
        // asynchronously and do not wait for this thread.
        folderScanThread->requestCancel();
        folderScanThread->signalThreadShouldExit();
        folderScanThread->notify();
        folderScanThread->stopThread (-1);
        folderScanThread.reset();
    }

    if (scanThread != nullptr)
    {
        scanThread->requestStop();
        scanThread->stopThread (-1);
        scanThread.reset();
    }

    retiredWorkers.reset();

    removeMouseListener (this);
    // Dialogs go while the window is otherwise whole, and before its look-and-feel is detached.
    embeddedDialogs.clear();
    setLookAndFeel (nullptr);
    // The default may have been replaced by someone else since; it is cleared only if it still
    // points to the object about to be destroyed.
    if (&juce::LookAndFeel::getDefaultLookAndFeel() == lookAndFeel.get())
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

//==============================================================================
void MainComponent::buildControls()
{
    const auto defaults = firstStartSettings();

    // Later children start out above earlier ones. refreshOverlayOrder() sets the final stacking
    // of the overlays.
    buildButtons();
    buildFormatControls();
    buildToggleRows (defaults);
    buildNormaliseControls();
    buildStatusArea();
    buildAdvancedOverlay();
    buildTerminalAndOverlays();
}

void MainComponent::buildButtons()
{
    titleLabel.setText (" ", juce::dontSendNotification);
    titleLabel.setFont (uiFont (30.0f));
    titleLabel.setJustificationType (juce::Justification::centredLeft);
    titleLabel.setColour (juce::Label::textColourId, Orvane::ui::accentPink);
    addAndMakeVisible (titleLabel);

    startStopButton.setComponentID ("startStopButton");
    startStopButton.setButtonText ("START");
    setWhiteText (startStopButton);
    addAndMakeVisible (startStopButton);

    showFolderButton.setComponentID ("showFolderButton");
    showFolderButton.setButtonText ("SHOW FOLDER");
    setWhiteText (showFolderButton);
    showFolderButton.setEnabled (false);
    addAndMakeVisible (showFolderButton);

    saveLogButton.setComponentID ("saveLogButton");
    saveLogButton.setButtonText ("SAVE LOG");
    setWhiteText (saveLogButton);
    // Starts transparent, disabled and hidden; revealSaveLog() brings it in after the first
    // preflight result.
    saveLogButton.setAlpha (0.0f);
    saveLogButton.setEnabled (false);
    addChildComponent (saveLogButton);

    // A see-through button over the title area; pressing it opens or closes the advanced overlay.
    settingsAreaButton.setColour (juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    addAndMakeVisible (settingsAreaButton);
}

void MainComponent::buildFormatControls()
{
    configureCombo (sampleRateLabel, "SAMPLE RATE", sampleRateBox, SettingRanges::sampleRates);
    addAndMakeVisible (sampleRateLabel);
    addAndMakeVisible (sampleRateBox);

    configureCombo (bitDepthLabel, "BIT DEPTH", bitDepthBox, SettingRanges::bitDepths);
    addAndMakeVisible (bitDepthLabel);
    addAndMakeVisible (bitDepthBox);
}

void MainComponent::addToggleRow (juce::ToggleButton& toggle, bool initiallyOn, std::unique_ptr<HoverToggleLabel>& label,
                                  const juce::String& text)
{
    toggle.setToggleState (initiallyOn, juce::dontSendNotification);
    addAndMakeVisible (toggle);
    label = std::make_unique<HoverToggleLabel> (text, text);
    // Ties the text to its toggle, so the label can act for the button beside it.
    label->setTargetButton (&toggle);
    styleToggleLabel (*label);
    addAndMakeVisible (*label);
}

void MainComponent::buildToggleRows (const ProcessingSettings& defaults)
{
    addToggleRow (prefixToggle, defaults.prefixSequential, prefixLabel, "Add sequential number prefix");
    // This toggle has a second condition: readSettings() ignores it, and refreshSkipToggle()
    // disables it, while duplicate and empty-file detection is off.
    addToggleRow (skipToggle, defaults.skipEmptyAndDup, skipLabel, "Skip empty files and duplicates");
    addToggleRow (sameFolderToggle, defaults.keepSameFolder, sameFolderLabel, "Mono & stereo files in the same folder");
    addToggleRow (normaliseToggle, defaults.normaliseOn != 0, normaliseLabel, "Normalise to...");
}

void MainComponent::buildNormaliseControls()
{
    const auto& range = SettingRanges::normaliseTargetDb;

    normaliseTargetBox.setComponentID ("normaliseTargetBox");
    normaliseTargetBox.setMultiLine (false);
    normaliseTargetBox.setJustification (juce::Justification::centred);
    normaliseTargetBox.setFont (uiFont (18.0f));
    normaliseTargetBox.setInputRestrictions (0, "-.0123456789");
    normaliseTargetBox.setText (juce::String (range.defaultValue, 1), juce::dontSendNotification);
    // The box has no size, so nobody can see what it would be typing into: it never takes the
    // keyboard focus. Given it by a click elsewhere, it would swallow Ctrl+, as a typed comma.
    normaliseTargetBox.setWantsKeyboardFocus (false);
    addAndMakeVisible (normaliseTargetBox);

    normaliseTargetSlider = std::make_unique<OrvaneFineSlider>();
    configureSlider (*normaliseTargetSlider, "normaliseTargetSlider", range);
    addAndMakeVisible (*normaliseTargetSlider);
}

void MainComponent::buildStatusArea()
{
    progressLogo = std::make_unique<ProgressLogoComponent> (progressFraction);
    progressLogo->setImages (imageFromMemory (BinaryData::plx_progress_logo_white_png, BinaryData::plx_progress_logo_white_pngSize),
                             imageFromMemory (BinaryData::plx_progress_logo_pink_png, BinaryData::plx_progress_logo_pink_pngSize));
    addAndMakeVisible (*progressLogo);

    statusLabel.setText ("Set target folder to begin.", juce::dontSendNotification);
    statusLabel.setFont (uiFont (18.0f));
    statusLabel.setJustificationType (juce::Justification::centred);
    statusLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    statusLabel.setEditable (false, false, false);
    addAndMakeVisible (statusLabel);

    // The callbacks hold a weak pointer, so one that runs after the window has gone does nothing.
    juce::Component::SafePointer<MainComponent> safeThis (this);
    dropZone = std::make_unique<DropZoneComponent> (
        [safeThis] (const juce::File& folder) { if (safeThis != nullptr) safeThis->setTargetFolder (folder); },
        [safeThis] { if (safeThis != nullptr) safeThis->chooseTargetFolder(); });
    addAndMakeVisible (*dropZone);
}

void MainComponent::buildAdvancedOverlay()
{
    // These calls create the four sliders that are dereferenced for the overlay's constructor
    // below.
    configureAdvancedSlider (advancedCorrLabel, "Correlation threshold", advancedCorrSlider, "advancedCorrSlider",
                             SettingRanges::corrThreshold);
    configureAdvancedSlider (advancedSideMidLabel, "Mid/Side trigger", advancedSideMidSlider, "advancedSideMidSlider",
                             SettingRanges::midSideTrigger);
    configureAdvancedSlider (advancedChunkLabel, "Chunk seconds", advancedChunkSlider, "advancedChunkSlider",
                             SettingRanges::chunkSeconds);
    configureAdvancedSlider (advancedPannedMonoLabel, "Pan bias", advancedPannedMonoSlider, "advancedPannedMonoSlider",
                             SettingRanges::pannedMonoMaxDiffDb);

    juce::Component::SafePointer<MainComponent> safeThis (this);
    advancedOverlay = std::make_unique<AdvancedOverlayComponent> (
        advancedCorrLabel, *advancedCorrSlider, advancedSideMidLabel, *advancedSideMidSlider,
        advancedChunkLabel, *advancedChunkSlider, advancedPannedMonoLabel, *advancedPannedMonoSlider,
        [safeThis] {
            if (safeThis != nullptr)
            {
                safeThis->advancedOverlay->setVisible (false);
                safeThis->repaint();
            }
        });
    // Covers the overlay's toggles only; its sliders report through the onValueChange handlers set
    // in wireControls().
    advancedOverlay->onSettingChanged = [safeThis] { if (safeThis != nullptr) safeThis->settingsChanged(); };
    // Added without being shown; toggleAdvancedOverlay() makes it visible.
    addChildComponent (*advancedOverlay);
}

void MainComponent::buildTerminalAndOverlays()
{
    terminal = std::make_unique<RichTerminal>();
    terminal->setTerminalFont (monoFont (15.0f));
    terminal->setBackgroundColour (juce::Colours::transparentBlack);
    terminal->setMouseCursor (juce::MouseCursor::NormalCursor);
    addAndMakeVisible (*terminal);

    startupSplash = std::make_unique<StartupSplashComponent>();
    startupSplash->setImage (imageFromMemory (BinaryData::PLX_SPLASH_png, BinaryData::PLX_SPLASH_pngSize));
    addChildComponent (*startupSplash);

    clickFlash = std::make_unique<ClickFlashOverlay>();
    // Added last and left visible, so a flash is drawn over the other children.
    addAndMakeVisible (*clickFlash);
}

void MainComponent::wireControls()
{
    startStopButton.onClick = [this] { onStartStopClicked(); };
    showFolderButton.onClick = [this] { revealOutputFolder(); };
    saveLogButton.onClick = [this] { saveTerminalLog(); };
    settingsAreaButton.onClick = [this] { toggleAdvancedOverlay(); };

    sampleRateBox.onChange = [this] { settingsChanged(); };
    bitDepthBox.onChange = [this] { settingsChanged(); };

    prefixToggle.onClick = [this] { settingsChanged(); };
    skipToggle.onClick = [this] { settingsChanged(); };
    sameFolderToggle.onClick = [this] { settingsChanged(); };
    // Both refreshes read the toggle's new state. settingsChanged() then marks the preflight stale
    // and saves.
    normaliseToggle.onClick = [this] {
        refreshNormaliseStyling();
        refreshNormaliseLabel();
        settingsChanged();
    };

    // The slider is the source of truth for the target level; the text box and the label are
    // rewritten from it. The box is set silently, so no loop arises.
    normaliseTargetSlider->onValueChange = [this] {
        normaliseTargetBox.setText (juce::String (normaliseTargetSlider->getValue(), 1), juce::dontSendNotification);
        refreshNormaliseLabel();
        settingsChanged();
    };
    // Starting a drag counts as wanting normalisation, so it is switched on before the value
    // begins to change.
    normaliseTargetSlider->onDragStart = [this] { switchNormaliseOnFromSlider(); };

    // Return and loss of focus both commit the text. Committing twice costs nothing, since an
    // unchanged slider value sends no notification.
    normaliseTargetBox.onReturnKey = [this] { applyNormaliseTextBox(); };
    normaliseTargetBox.onFocusLost = [this] { applyNormaliseTextBox(); };

    for (auto* slider : { advancedCorrSlider.get(), advancedSideMidSlider.get(), advancedChunkSlider.get(),
                          advancedPannedMonoSlider.get() })
        slider->onValueChange = [this] { settingsChanged(); };
}

//==============================================================================
void MainComponent::openSettingsStore()
{
    settingsStore = SettingsStore::open();
}

void MainComponent::loadSettings()
{
    if (settingsStore == nullptr)
        return;

    const juce::ScopedValueSetter<bool> loading (loadingSettings, true);
    auto& store = *settingsStore;

    sampleRateBox.setSelectedId (juce::jlimit (1, SettingRanges::numSampleRates,
                                               store.getIntValue ("sampleRateId", sampleRateBox.getSelectedId())),
                                 juce::dontSendNotification);
    bitDepthBox.setSelectedId (juce::jlimit (1, SettingRanges::numBitDepths, store.getIntValue ("bitDepthId", bitDepthBox.getSelectedId())),
                               juce::dontSendNotification);

    prefixToggle.setToggleState (SettingsStore::readBool (store, "prefixSequential", prefixToggle.getToggleState()), juce::dontSendNotification);
    skipToggle.setToggleState (SettingsStore::readBool (store, "skipEmptyAndDup", skipToggle.getToggleState()), juce::dontSendNotification);
    sameFolderToggle.setToggleState (SettingsStore::readBool (store, "keepSameFolder", sameFolderToggle.getToggleState()), juce::dontSendNotification);
    normaliseToggle.setToggleState (SettingsStore::readBool (store, "normaliseOn", false), juce::dontSendNotification);

    const auto stored = store.getDoubleValue ("normaliseTargetDb", normaliseTargetSlider->getValue());
    const double target = SettingRanges::normaliseTargetDb.clamp (stored);
    normaliseTargetSlider->setValue (target, juce::dontSendNotification);
    normaliseTargetBox.setText (juce::String (normaliseTargetSlider->getValue(), 1), juce::dontSendNotification);

    refreshNormaliseLabel();
    refreshNormaliseStyling();

    // The sliders bound and snap what they are given.
    advancedCorrSlider->setValue (store.getDoubleValue ("corrThreshold", advancedCorrSlider->getValue()), juce::dontSendNotification);
    advancedSideMidSlider->setValue (store.getDoubleValue ("midSideTrigger", advancedSideMidSlider->getValue()), juce::dontSendNotification);
    advancedChunkSlider->setValue (store.getDoubleValue ("chunkSeconds", advancedChunkSlider->getValue()), juce::dontSendNotification);
    const auto& panRange = SettingRanges::pannedMonoMaxDiffDb;
    advancedPannedMonoSlider->setValue (panRange.clamp (store.getDoubleValue ("pannedMonoMaxDiffDb", panRange.defaultValue)),
                                        juce::dontSendNotification);

    const auto loadOption = [this, &store] (Option option, const char* key, bool fallback) {
        advancedOverlay->getToggle (option).setToggleState (SettingsStore::readBool (store, key, fallback), juce::dontSendNotification);
    };

    loadOption (Option::appendMono, "appendMono", advancedOverlay->getToggle (Option::appendMono).getToggleState());
    loadOption (Option::detectDupEmpty, "detectDupEmpty", advancedOverlay->getToggle (Option::detectDupEmpty).getToggleState());
    loadOption (Option::detectClipped, "detectClipped", advancedOverlay->getToggle (Option::detectClipped).getToggleState());
    loadOption (Option::includeSubfolders, "includeSubfolders", true);
    loadOption (Option::preserveOriginalFormat, "preserveOriginalFormat", true);
    loadOption (Option::joinLRMonoPairs, "joinLRMonoPairs", false);
    loadOption (Option::stripSilentStereoSide, "stripSilentStereoSide", false);
    loadOption (Option::ditherOn, "ditherOn", false);

    loadingSettings = false;
    refreshSkipToggle();
}

void MainComponent::saveSettings()
{
    if (loadingSettings || settingsStore == nullptr)
        return;

    auto& store = *settingsStore;
    const auto option = [this] (Option o) { return advancedOverlay->getToggle (o).getToggleState(); };

    store.setValue ("sampleRateId", sampleRateBox.getSelectedId());
    store.setValue ("bitDepthId", bitDepthBox.getSelectedId());
    store.setValue ("prefixSequential", prefixToggle.getToggleState());
    store.setValue ("skipEmptyAndDup", skipToggle.getToggleState());
    store.setValue ("keepSameFolder", sameFolderToggle.getToggleState());
    store.setValue ("normaliseOn", normaliseToggle.getToggleState());
    store.setValue ("normaliseTargetDb", normaliseTargetSlider->getValue());
    store.setValue ("corrThreshold", advancedCorrSlider->getValue());
    store.setValue ("midSideTrigger", advancedSideMidSlider->getValue());
    store.setValue ("chunkSeconds", advancedChunkSlider->getValue());
    store.setValue ("pannedMonoMaxDiffDb", advancedPannedMonoSlider->getValue());
    store.setValue ("appendMono", option (Option::appendMono));
    store.setValue ("detectDupEmpty", option (Option::detectDupEmpty));
    store.setValue ("detectClipped", option (Option::detectClipped));
    store.setValue ("includeSubfolders", option (Option::includeSubfolders));
    store.setValue ("preserveOriginalFormat", option (Option::preserveOriginalFormat));
    store.setValue ("joinLRMonoPairs", option (Option::joinLRMonoPairs));
    store.setValue ("stripSilentStereoSide", option (Option::stripSilentStereoSide));
    store.setValue ("ditherOn", option (Option::ditherOn));

    if (store.needsToBeSaved())
        (void) store.save();
}

ProcessingSettings MainComponent::readSettings() const
{
    const auto option = [this] (Option o) { return advancedOverlay->getToggle (o).getToggleState(); };

    ProcessingSettings s;
    s.chunkSeconds = advancedChunkSlider->getValue();
    s.corrThreshold = advancedCorrSlider->getValue();
    s.midSideTrigger = advancedSideMidSlider->getValue();
    s.pannedMonoMaxDiffDb = advancedPannedMonoSlider->getValue();
    s.targetSampleRate = sampleRateFromItemId (sampleRateBox.getSelectedId());
    s.targetBitDepth = bitDepthFromItemId (bitDepthBox.getSelectedId());
    s.preserveOriginalFormat = option (Option::preserveOriginalFormat) ? 1 : 0;
    s.normaliseOn = normaliseToggle.getToggleState() ? 1 : 0;
    s.normaliseTargetDb = normaliseTargetSlider->getValue();
    s.detectDupEmpty = option (Option::detectDupEmpty);
    s.detectClipped = option (Option::detectClipped);
    s.skipEmptyAndDup = s.detectDupEmpty && skipToggle.getToggleState();
    s.includeSubfolders = option (Option::includeSubfolders);
    s.appendMono = option (Option::appendMono);
    s.prefixSequential = prefixToggle.getToggleState();
    s.keepSameFolder = sameFolderToggle.getToggleState();
    s.joinLRMonoPairs = option (Option::joinLRMonoPairs);
    s.stripSilentStereoSide = option (Option::stripSilentStereoSide);
    s.ditherOn = option (Option::ditherOn);
    return s;
}

//==============================================================================
void MainComponent::setStartUpState()
{
    startStopButton.setEnabled (true);
    startStopButton.setButtonText ("START");
    showFolderButton.setEnabled (false);
    progressFraction = 0.0;
    progressLogo->repaint();
    statusLabel.setText ("Set target folder to begin.", juce::dontSendNotification);
}

void MainComponent::startStartupSplash()
{
    // Locked before the splash is shown; the second callback below releases it.
    uiLocked = true;
    startupSplash->setBounds (getLocalBounds());

    juce::Component::SafePointer<MainComponent> safeThis (this);
    startupSplash->show ([safeThis] { if (safeThis != nullptr) safeThis->refreshOverlayOrder(); },
                         [safeThis] {
                             if (safeThis == nullptr)
                                 return;

                             // Cleared before the listener is told, so code that reads the lock
                             // from inside onUiLockChanged sees the new state.
                             safeThis->uiLocked = false;

                             if (safeThis->onUiLockChanged != nullptr)
                                 safeThis->onUiLockChanged (false);

                             // Checked again because onUiLockChanged runs outside code that may
                             // have destroyed this component.
                             if (safeThis != nullptr)
                                 safeThis->refreshOverlayOrder();
                         });
    refreshOverlayOrder();
}

//==============================================================================
void MainComponent::launchChooser (std::unique_ptr<juce::FileChooser>& slot, const ChooserRequest& request,
                                   std::function<void (const juce::File&)> onResult)
{
    // Closes an earlier dialog of the same kind, so one slot holds at most one.
    slot.reset();

    // A handler, when set, replaces the native dialog entirely and becomes responsible for calling
    // onResult.
    if (chooserHandler != nullptr)
    {
        chooserHandler (request, std::move (onResult));
        return;
    }

    slot = std::make_unique<juce::FileChooser> (request.title, request.initialFile, request.filePatterns, true);
    // The chooser must stay alive until it answers, which is why it is kept in the slot and not in
    // a local. On cancel getResult() is an empty File, and callers have to check for that.
    slot->launchAsync (request.flags, [callback = std::move (onResult)] (const juce::FileChooser& chooser) {
        callback (chooser.getResult());
    });
}

void MainComponent::chooseTargetFolder()
{
    juce::Component::SafePointer<MainComponent> safeThis (this);
    launchChooser (folderChooser,
                   { "Choose project root", juce::File(), "*",
                     juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories },
                   [safeThis] (const juce::File& result) {
                       if (safeThis == nullptr || safeThis->shuttingDown)
                           return;

                       // A cancelled dialog gives an empty File, which is no directory, so the
                       // current folder stays in use.
                       if (result.isDirectory())
                           safeThis->setTargetFolder (result);
                   });
}

void MainComponent::setTargetFolder (const juce::File& folder)
{
    if (! folder.isDirectory())
        return;

    if (folderScanThread != nullptr)
        stopPreflight();
    else
        stopProcessing();

    targetFolder = folder.getFullPathName();

    dropZone->showWaitingForFirstFolder();
    terminal->clear();
    setProgress (0.0);
    preflightFiles.clear();
    preflightRecords.reset();
    preflightStale = true;
    autoStartAfterPreflight = false;
    setControlsEnabled (true);
    setStatusText ("Reading the selected folder...\n");

    startPreflight();
}

void MainComponent::onStartStopClicked()
{
    if (scanThread != nullptr)
    {
        stopProcessing();
    }
    else if (folderScanThread != nullptr)
    {
        stopPreflight();
    }
    else if (! isExistingDirectory (targetFolder))
    {
        // A folder chosen earlier that has gone since is named before the chooser opens.
        if (targetFolder.isNotEmpty())
            reportVanishedTarget();
        else
            chooseTargetFolder();
    }
    else if (! preflightStale && ! preflightFiles.isEmpty())
    {
        startProcessing();
    }
    else
    {
        autoStartAfterPreflight = true;
        setControlsEnabled (false);
        startPreflight();
    }
}

//==============================================================================
/** The reports of one worker on their way to the message thread. The worker's callbacks put them
    here and at most one message is ever posted for them at a time, so however fast a worker
    reports, the message thread gets one message per batch instead of one per report. Each
    delivery handles reports for at most sliceMs before it lets the rest of the message loop run
    (input, painting, timers) and carries on with a message of its own. Of the progress and the
    live text only the latest report counts: an older one not yet handled is dropped. Log lines
    that arrive together reach the terminal together. Nothing is handled once the main component
    has gone, shutdown has begun or the run generation has moved on, except that a run STOP
    stopped still delivers its log lines and its end until anything else starts. */
class MainComponent::WorkerReports final : public std::enable_shared_from_this<WorkerReports>
{
public:
    using Action = std::function<void (MainComponent&)>;
    enum class Kind
    {
        event,    // handled once, in order
        logLine,  // a processing log text; consecutive ones are appended together
        progress, // only the latest counts
        liveText, // only the latest counts
        runEnd    // handled once, in order; also after STOP stopped this run, until anything else starts
    };

    static constexpr double sliceMs = 25.0;
    static constexpr size_t maxLogTextsAtOnce = 500; // a few milliseconds of terminal lines

    WorkerReports (juce::Component::SafePointer<MainComponent> targetToUse, int generationToUse)
        : target (std::move (targetToUse)), generation (generationToUse)
    {
    }

    /** Any thread. */
    void post (Kind kind, Action action, juce::String text = {})
    {
        bool postMessage = false;
        {
            const std::lock_guard<std::mutex> hold (lock);
            if (isLatestOnly (kind))
            {
                auto& slot = latestPending[static_cast<size_t> (kind)];
                if (slot != none)
                    pending[slot].superseded = true;
                slot = pending.size();
            }
            pending.push_back ({ kind, std::move (action), std::move (text), false });
            postMessage = ! deliveryPosted;
            deliveryPosted = true;
        }

        if (postMessage)
            postDelivery();
    }

private:
    struct Report
    {
        Kind kind;
        Action action;
        juce::String text;
        bool superseded;
    };

    static constexpr size_t none = static_cast<size_t> (-1);

    static bool isLatestOnly (Kind kind) { return kind == Kind::progress || kind == Kind::liveText; }

    void postDelivery()
    {
        juce::MessageManager::callAsync ([self = shared_from_this()] { self->deliver(); });
    }

    /** The main component while it can take any of these reports: the generation is current, or
        (for a stopped run's log lines and end) STOP moved it on by one and nothing started since. */
    [[nodiscard]] MainComponent* currentTarget() const
    {
        auto* mc = target.getComponent();
        if (mc == nullptr || mc->shuttingDown)
            return nullptr;
        return mc->runGeneration == generation || stoppedAndNothingSince (*mc) ? mc : nullptr;
    }

    [[nodiscard]] bool stoppedAndNothingSince (const MainComponent& mc) const
    {
        return mc.stoppedRunGeneration == generation && mc.runGeneration == generation + 1;
    }

    [[nodiscard]] bool accepts (const MainComponent& mc, Kind kind) const
    {
        return mc.runGeneration == generation || ((kind == Kind::logLine || kind == Kind::runEnd) && stoppedAndNothingSince (mc));
    }

    /** Message thread: moves what the worker posted behind what is still waiting here. */
    void takePending()
    {
        std::vector<Report> batch;
        {
            const std::lock_guard<std::mutex> hold (lock);
            batch.swap (pending);
            latestPending.fill (none);
            deliveryPosted = false;
        }

        for (auto& report : batch)
        {
            if (report.superseded)
                continue;
            if (isLatestOnly (report.kind))
            {
                auto& slot = latestWaiting[static_cast<size_t> (report.kind)];
                if (slot != none && slot >= next)
                    waiting[slot].superseded = true;
                slot = waiting.size();
            }
            waiting.push_back (std::move (report));
        }
    }

    /** Message thread. */
    void deliver()
    {
        takePending();
        const auto start = std::chrono::steady_clock::now();

        while (next < waiting.size())
        {
            auto* mc = currentTarget();
            if (mc == nullptr)
            {
                waiting.clear();
                next = 0;
                latestWaiting.fill (none);
                return;
            }

            auto& report = waiting[next];
            if (report.superseded || ! accepts (*mc, report.kind))
            {
                ++next;
            }
            else if (report.kind == Kind::liveText)
            {
                // A long text is laid out over several deliveries; a newer one replaces it.
                const auto usedMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
                if (mc->preflightLiveText (report.text, juce::jmax (1.0, sliceMs - usedMs)))
                    ++next;
            }
            else if (report.kind == Kind::logLine)
            {
                std::vector<juce::String> texts;
                for (; next < waiting.size() && waiting[next].kind == Kind::logLine && texts.size() < maxLogTextsAtOnce; ++next)
                    texts.push_back (std::move (waiting[next].text));
                mc->processingLogLines (texts);
            }
            else
            {
                auto action = std::move (report.action);
                ++next;
                if (action != nullptr)
                    action (*mc);
            }

            if (next < waiting.size()
                && std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count() >= sliceMs)
            {
                // The rest after the other messages waiting now, unless a delivery is posted already.
                bool postMessage = false;
                {
                    const std::lock_guard<std::mutex> hold (lock);
                    postMessage = ! deliveryPosted;
                    deliveryPosted = true;
                }
                if (postMessage)
                    postDelivery();
                return;
            }
        }

        waiting.clear();
        next = 0;
        latestWaiting.fill (none);
    }

    const juce::Component::SafePointer<MainComponent> target;
    const int generation;

    std::mutex lock; // guards the three below, shared with the worker
    std::vector<Report> pending;
    std::array<size_t, 4> latestPending { none, none, none, none };
    bool deliveryPosted = false;

    // Message thread only.
    std::vector<Report> waiting;
    size_t next = 0;
    std::array<size_t, 4> latestWaiting { none, none, none, none };
};

void MainComponent::signalPreflightToStop()
{
    if (folderScanThread == nullptr)
        return;

    // The flags are raised before notify(), so a sleeping worker wakes to find them set.
    folderScanThread->requestCancel();
    folderScanThread->signalThreadShouldExit();
    folderScanThread->notify();
    // A null folderScanThread is what the rest of the class reads as no preflight running, so
    // ownership moves on here even though the thread may need time to end.
    retiredWorkers->retire (std::move (folderScanThread));
}

void MainComponent::signalProcessingToStop()
{
    if (scanThread == nullptr)
        return;

    scanThread->requestStop(); // stop flag, exit flag, wake, wake event
    // As with the preflight worker, an empty scanThread means that no run is active, and a new one
    // may start.
    retiredWorkers->retire (std::move (scanThread));
}

void MainComponent::setStatusText (const juce::String& text)
{
    statusLabel.setText (text, juce::dontSendNotification);
}

void MainComponent::setProgress (double fraction)
{
    // Bounded here, so callers can pass a raw quotient.
    progressFraction = juce::jlimit (0.0, 1.0, fraction);
    progressLogo->repaint();
}

void MainComponent::showReadyState()
{
    // Sets its own status text and enables START. Callers that need another message or a disabled
    // START must apply it after this call.
    startStopButton.setEnabled (true);
    startStopButton.setButtonText ("START");
    showFolderButton.setEnabled (false);
    setProgress (0.0);
    setStatusText ("Files ready\nClick on START to start the process");
}

//==============================================================================
void MainComponent::startPreflight()
{
    if (! isExistingDirectory (targetFolder))
        return;

    ++runGeneration;
    signalPreflightToStop();

    startStopButton.setEnabled (true);
    startStopButton.setButtonText ("STOP");
    showFolderButton.setEnabled (false);
    setProgress (0.0);
    setStatusText ("Reading the selected folder...\n");
    dropZone->showPreflight();

    const auto request = makePreflightRequest (readSettings(), targetFolder);
    const juce::Component::SafePointer<MainComponent> safeThis (this);
    const int generation = runGeneration;
    const int versionAtStart = settingsVersion;

    using Kind = WorkerReports::Kind;
    const auto reports = std::make_shared<WorkerReports> (safeThis, generation);
    const auto records = std::make_shared<std::shared_ptr<const PreflightRecords>>(); // the worker's only

    folderScanThread = std::make_unique<FolderScanThread> (
        request,
        [reports] (int done, int total) {
            reports->post (Kind::progress, [done, total] (MainComponent& m) { m.preflightProgress (done, total); });
        },
        [reports, versionAtStart, records] (std::vector<juce::File> files, std::vector<juce::String>, std::vector<juce::String>,
                                            bool blocked) {
            reports->post (Kind::event, [files = std::move (files), blocked, versionAtStart, made = std::move (*records)] (MainComponent& m) {
                m.preflightFinished (files, blocked, versionAtStart, made);
            });
        },
        [reports] (const juce::String& text) {
            reports->post (Kind::liveText, {}, text);
        },
        // Called on the worker just before the callback above, which posts the records with the files.
        [records] (std::shared_ptr<const PreflightRecords> made) { *records = std::move (made); });

    folderScanThread->startThread();
}

void MainComponent::preflightProgress (int done, int total)
{
    // Totals of 0 and 1 divide by 1, which avoids a division by zero; 3 of 12 gives 0.25.
    setProgress (static_cast<double> (done) / (total < 2 ? 1.0 : static_cast<double> (total)));
    setStatusText ("Reading the selected folder\n");
}

void MainComponent::preflightFinished (const std::vector<juce::File>& files, bool blocked, int settingsVersionAtStart,
                                       std::shared_ptr<const std::vector<PreflightFileRecord>> records)
{
    preflightFiles.clear();
    for (const auto& f : files)
        preflightFiles.add (f.getFullPathName());

    preflightStale = settingsVersion != settingsVersionAtStart;
    preflightRecords = preflightStale ? nullptr : std::move (records);
    retiredWorkers->retire (std::move (folderScanThread));

    if (preflightStale)
    {
        autoStartAfterPreflight = false;
        setControlsEnabled (true);
        showReadyState();
        setStatusText ("Settings changed during preflight. Click START to refresh and process.");
    }
    else
    {
        preflightBlocked = blocked;

        if (blocked)
        {
            autoStartAfterPreflight = false;
            setControlsEnabled (true);
            showReadyState();
            startStopButton.setEnabled (false);
            setStatusText (cannotStartText);
        }
        else if (! preflightFiles.isEmpty() && autoStartAfterPreflight)
        {
            autoStartAfterPreflight = false;
            setControlsEnabled (true);
            revealSaveLog();
            startProcessing();
            return;
        }
        else if (! preflightFiles.isEmpty())
        {
            showReadyState();
        }
        else
        {
            autoStartAfterPreflight = false;
            setControlsEnabled (true);
            showReadyState();
            setStatusText (noSupportedFilesText);
        }
    }

    dropZone->showWaitingForNewFolder();
    revealSaveLog();
}

void MainComponent::stopPreflight()
{
    ++runGeneration;
    signalPreflightToStop();

    preflightFiles.clear();
    preflightRecords.reset();
    preflightStale = true;
    autoStartAfterPreflight = false;
    setControlsEnabled (true);
    outputFolder.clear();
    runLogFile.clear();
    setProgress (0.0);
    startStopButton.setEnabled (true);
    startStopButton.setButtonText ("START");
    showFolderButton.setEnabled (false);
    dropZone->showWaitingForFirstFolder();
    setTerminalText ("\n\nPreflight stopped. Please select another target folder, or press START again.\n\n");
    setStatusText ("Preflight stopped. Click START to run preflight again.");
}

//==============================================================================
void MainComponent::startProcessing()
{
    if (! isExistingDirectory (targetFolder) || scanThread != nullptr || preflightFiles.isEmpty() || preflightBlocked)
        return;

    ++runGeneration;

    const auto request = makeProcessingRequest (readSettings(), targetFolder, preflightFiles);
    const juce::Component::SafePointer<MainComponent> safeThis (this);
    const int generation = runGeneration;

    using Kind = WorkerReports::Kind;
    const auto reports = std::make_shared<WorkerReports> (safeThis, generation);

    scanThread = std::make_unique<ScanThread> (
        request,
        [reports] (const juce::String& text) { reports->post (Kind::logLine, {}, text); },
        [reports] (int position, int total, const juce::String& fileName) {
            reports->post (Kind::progress, [position, total, fileName] (MainComponent& m) {
                m.processingProgress (position, total, fileName);
            });
        },
        [reports] (const juce::File& output, const juce::File& logFile) {
            reports->post (Kind::event, [output, logFile] (MainComponent& m) { m.processingOutputReady (output, logFile); });
        },
        [reports] (const juce::File& output, const juce::File& logFile, const RunEnding& ending) {
            reports->post (Kind::runEnd, [output, logFile, ending] (MainComponent& m) {
                m.processingFinished (output, logFile, ending);
            });
        },
        [reports] (ScanThread::ErrorKind kind, const juce::String& text) {
            const bool outputFolderError = kind == ScanThread::ErrorKind::OutputFolder;
            reports->post (Kind::runEnd, [outputFolderError, text] (MainComponent& m) {
                m.processingError (outputFolderError, text);
            });
        },
        preflightRecords);

    startStopButton.setEnabled (true);
    startStopButton.setButtonText ("STOP");
    showFolderButton.setEnabled (false);
    setStatusText ("Processing...\n");
    dropZone->showProcessing();

    scanThread->startThread();
}

void MainComponent::processingLogLine (const juce::String& text)
{
    processingLogLines ({ text });
}

void MainComponent::processingLogLines (const std::vector<juce::String>& texts)
{
    std::vector<RichTerminal::Line> displayLines;
    for (const auto& text : texts)
        for (const auto& line : runLogLines (text))
            for (const auto& displayLine : wrapTerminalLine (line))
                displayLines.push_back (colouriseTerminalLine (displayLine));
    terminal->appendLines (displayLines);
}

void MainComponent::processingProgress (int position, int total, const juce::String& fileName)
{
    setProgress (static_cast<double> (position) / (total < 2 ? 1.0 : static_cast<double> (total)));
    setStatusText ("Processing file " + juce::String (position) + " out of " + juce::String (total)
                   + "\nName: " + escapeControlCharacters (fileName));
}

void MainComponent::processingOutputReady (const juce::File& output, const juce::File& logFile)
{
    outputFolder = output.getFullPathName();
    runLogFile = logFile.getFullPathName();
}

void MainComponent::processingFinished (const juce::File& output, const juce::File& logFile, const RunEnding& ending)
{
    processingOutputReady (output, logFile);

    // A stopped run's end arrives after STOP has already shown the stopped state: it says how far
    // the run got and what it left, and the output it did write can be shown.
    const auto summary = runEndingText (ending);
    setStatusText (summary);
    startStopButton.setEnabled (true);
    startStopButton.setButtonText ("START");
    showFolderButton.setEnabled (isExistingDirectory (outputFolder));
    setProgress (ending.stopped ? 0.0 : 1.0);
    getLookAndFeel().playAlertSound();

    retiredWorkers->retire (std::move (scanThread));

    // The zone leaves its busy state with the dialog, never behind it: a finished run asks for a
    // new folder (a stopped one already shows the stopped state).
    if (! ending.stopped)
        dropZone->showNewTargetPrompt();
    showMessageDialog ("Plexa", summary);
}

void MainComponent::processingError (bool outputFolderError, const juce::String& text)
{
    // A failed run offers no folder to show and no log path.
    outputFolder.clear();
    runLogFile.clear();
    setControlsEnabled (true);
    // Called before the status text, which would otherwise be replaced by the ready message.
    showReadyState();
    setStatusText (outputFolderError ? "Could not create output folder." : "Processing unsuccessful");
    // The run is over and the preflight still holds: the zone must not go on saying it processes.
    dropZone->showWaitingForNewFolder();

    retiredWorkers->retire (std::move (scanThread));

    // The advice about permissions and locks is added just for the output folder, where it fits;
    // other errors show the worker's text alone.
    showMessageDialog ("Plexa", outputFolderError
                                    ? text + "\n\nPlease check folder permissions, disk access, or whether the folder is locked by another app."
                                    : text);
}

void MainComponent::stopProcessing()
{
    if (scanThread != nullptr)
        stoppedRunGeneration = runGeneration;
    ++runGeneration;
    autoStartAfterPreflight = false;
    setControlsEnabled (true);
    signalPreflightToStop();
    signalProcessingToStop();
    outputFolder.clear();
    runLogFile.clear();
    setProgress (0.0);
    showReadyState();
    setStatusText ("Stopped.\nFiles ready\nClick on START to start the process");
    dropZone->showWaitingForNewFolder();
}

void MainComponent::settingsChanged()
{
    refreshSkipToggle();

    if (! loadingSettings)
    {
        ++settingsVersion;
        preflightStale = true;
        preflightRecords.reset(); // made under the settings before this change
        // A blocked preflight may have delivered no files (one that ran out of memory, say); START
        // is enabled below, so its "Cannot start" text must go as well.
        const bool wasBlocked = std::exchange (preflightBlocked, false);

        if (folderScanThread == nullptr && scanThread == nullptr)
            startStopButton.setEnabled (true);

        if (folderScanThread != nullptr)
            autoStartAfterPreflight = false;

        if (folderScanThread == nullptr && scanThread == nullptr && isExistingDirectory (targetFolder)
            && (! preflightFiles.isEmpty() || wasBlocked))
            statusLabel.setText ("Settings changed. Click START to refresh preflight and process.", juce::dontSendNotification);
    }

    saveSettings();
}

void MainComponent::setControlsEnabled (bool shouldBeEnabled)
{
    // Stored first because the two refresh methods at the end read it.
    controlsEnabled = shouldBeEnabled;

    // START, SHOW FOLDER, SAVE LOG and the drop zone are not in this list, so a run can be stopped
    // or a folder changed while the settings are locked.
    for (juce::Component* c : { static_cast<juce::Component*> (&sampleRateBox), static_cast<juce::Component*> (&bitDepthBox),
                                static_cast<juce::Component*> (&prefixToggle), static_cast<juce::Component*> (&sameFolderToggle),
                                static_cast<juce::Component*> (&normaliseToggle), static_cast<juce::Component*> (prefixLabel.get()),
                                static_cast<juce::Component*> (sameFolderLabel.get()), static_cast<juce::Component*> (normaliseLabel.get()),
                                static_cast<juce::Component*> (normaliseTargetSlider.get()),
                                static_cast<juce::Component*> (&normaliseTargetBox), static_cast<juce::Component*> (&settingsAreaButton) })
        c->setEnabled (shouldBeEnabled);

    advancedOverlay->setControlsEnabled (shouldBeEnabled);

    const float alpha = shouldBeEnabled ? 1.0f : dimmedAlpha;
    prefixLabel->setAlpha (alpha);
    sameFolderLabel->setAlpha (alpha);
    normaliseLabel->setAlpha (alpha);

    // These controls depend on other toggles as well as on the lock, so their final state is
    // worked out here, over what the loop has set.
    refreshNormaliseStyling();
    refreshSkipToggle();
}

//==============================================================================
void MainComponent::refreshSkipToggle()
{
    // Both conditions must hold. The toggle's own state is not changed, so the choice returns when
    // detection is switched on again.
    const bool enabled = controlsEnabled && advancedOverlay->getToggle (Option::detectDupEmpty).getToggleState();
    const float alpha = enabled ? 1.0f : dimmedAlpha;

    skipToggle.setEnabled (enabled);
    skipLabel->setEnabled (enabled);
    skipToggle.setAlpha (alpha);
    skipLabel->setAlpha (alpha);
}

void MainComponent::refreshNormaliseStyling()
{
    auto& slider = *normaliseTargetSlider;
    const bool on = normaliseToggle.getToggleState();
    // Three levels: 0.35 while locked, 0.45 when normalisation is off, and full when it is on.
    const float alpha = ! controlsEnabled ? 0.35f : (on ? 1.0f : dimmedAlpha);
    const auto grey = Orvane::ui::neutralGrey;

    // Enabled even with normalisation off, because touching the slider is one of the ways to
    // switch it on.
    slider.setEnabled (controlsEnabled);
    normaliseTargetBox.setEnabled (controlsEnabled);
    slider.setAlpha (alpha);
    normaliseTargetBox.setAlpha (alpha);

    slider.setColour (juce::Slider::thumbColourId, on ? Orvane::ui::accentPink : grey.brighter (0.35f));
    // The cast picks the 8-bit overload of withAlpha(), where 0xD9 is 217 of 255, about 85
    // percent; the other overload takes a fraction from 0 to 1.
    slider.setColour (juce::Slider::trackColourId, on ? juce::Colours::white.withAlpha (static_cast<juce::uint8> (0xD9))
                                                      : grey.withAlpha (static_cast<juce::uint8> (0xD9)));
    slider.setColour (juce::Slider::rotarySliderFillColourId, on ? Orvane::ui::accentPink : grey);
    slider.setColour (juce::Slider::rotarySliderOutlineColourId, on ? juce::Colours::white.withAlpha (static_cast<juce::uint8> (0x66))
                                                                    : grey.withAlpha (static_cast<juce::uint8> (0x8C)));
    normaliseTargetBox.setColour (juce::TextEditor::textColourId, on ? juce::Colours::white : grey.brighter (0.45f));
    normaliseTargetBox.setColour (juce::TextEditor::backgroundColourId, on ? juce::Colours::black : juce::Colour (0xFF222222u));
    // Text already in the editor keeps the colour it was typed with unless it is reapplied.
    normaliseTargetBox.applyColourToAllText (normaliseTargetBox.findColour (juce::TextEditor::textColourId), true);

    slider.repaint();
    normaliseTargetBox.repaint();
}

void MainComponent::refreshNormaliseLabel()
{
    // The level appears in the label only while it applies: a slider at -3 gives "Normalise to
    // -3.0 dBFS".
    const auto text = normaliseToggle.getToggleState()
                          ? "Normalise to " + juce::String (normaliseTargetSlider->getValue(), 1) + " dBFS"
                          : juce::String ("Normalise to...");
    normaliseLabel->setText (text, juce::dontSendNotification);
}

void MainComponent::applyNormaliseTextBox()
{
    // Text that is not a number reads as 0 and is then clamped like other input, so the slider
    // receives a value in range.
    const double value = SettingRanges::normaliseTargetDb.clamp (normaliseTargetBox.getText().trim().getDoubleValue());
    // A real change runs the slider's onValueChange at once, which updates the texts and saves the
    // setting.
    normaliseTargetSlider->setValue (value, juce::sendNotificationSync);
    // An unchanged value sends no notification; the box still shows the value in its usual form.
    normaliseTargetBox.setText (juce::String (normaliseTargetSlider->getValue(), 1), juce::dontSendNotification);
    refreshNormaliseLabel();
}

void MainComponent::switchNormaliseOnFromSlider()
{
    // The test keeps an already active toggle from running its handler, and so from marking the
    // preflight stale without cause.
    if (! normaliseToggle.getToggleState())
        normaliseToggle.setToggleState (true, juce::sendNotificationSync); // runs its click handler
}

//==============================================================================
void MainComponent::toggleAdvancedOverlay()
{
    if (advancedOverlay->isVisible())
    {
        advancedOverlay->setVisible (false);
    }
    else
    {
        // Shown before resized() is called, because refreshOverlayOrder() raises the overlay only
        // when it is visible. That call also puts a dialog, the splash and the click flash back
        // above it.
        advancedOverlay->setVisible (true);
        advancedOverlay->toFront (false);
        resized();
    }

    repaint();
}

bool MainComponent::isAdvancedOverlayVisible() const
{
    return advancedOverlay->isVisible();
}

void MainComponent::showEmbeddedDialog (std::unique_ptr<juce::Component> dialog)
{
    if (dialog == nullptr)
        return;

    auto* raw = dialog.get();
    // The stack owns the dialog from here; the raw pointer is used for the child list and for
    // topEmbeddedDialog.
    embeddedDialogs.push_back (std::move (dialog));
    raw->setVisible (true);
    addAndMakeVisible (raw);
    raw->setBounds (getLocalBounds());
    topEmbeddedDialog = raw;
    ++modalDepth;
    refreshOverlayOrder();
    // Focus is taken last, when the dialog is visible, sized and in front.
    raw->grabKeyboardFocus();
}

void MainComponent::dismissEmbeddedDialog (juce::Component* dialog)
{
    // The pointer is only compared, not dereferenced, until it is found. A second dismissal of the
    // same dialog is therefore ignored and does not lower modalDepth again.
    const auto it = std::find_if (embeddedDialogs.begin(), embeddedDialogs.end(),
                                  [dialog] (const std::unique_ptr<juce::Component>& d) { return d.get() == dialog; });

    if (dialog == nullptr || it == embeddedDialogs.end())
        return;

    // A confirm dialog uses a look-and-feel that its own content holds, so the link is cut before
    // erase() destroys both.
    dialog->setLookAndFeel (nullptr);
    removeChildComponent (dialog);
    embeddedDialogs.erase (it);
    modalDepth = juce::jmax (0, modalDepth - 1);
    // The dialog below, if there is one, becomes the top again. Nothing may use the dismissed
    // pointer after the erase above.
    topEmbeddedDialog = embeddedDialogs.empty() ? nullptr : embeddedDialogs.back().get();
    refreshOverlayOrder();
}

void MainComponent::revealSaveLog()
{
    // Makes the fade-in a one-time event; later preflight results leave the button as it is.
    if (saveLogRevealed)
        return;

    saveLogRevealed = true;
    saveLogButton.setEnabled (true);
    saveLogFadeIn->start (saveLogButton, 250);
}

void MainComponent::refreshOverlayOrder()
{
    // Goes from bottom to top, each toFront() landing above the one before. SAVE LOG comes first
    // because it lies over the terminal's top right corner but belongs under the overlays.
    saveLogButton.toFront (false);

    if (advancedOverlay->isVisible())
        advancedOverlay->toFront (false);

    if (startupSplash->isVisible())
    {
        startupSplash->setBounds (getLocalBounds());
        startupSplash->toFront (false);
    }

    if (auto* top = topEmbeddedDialog.getComponent())
    {
        top->setBounds (getLocalBounds());
        // The dialog takes keyboard focus as it comes forward; the other layers are raised without
        // touching the focus.
        top->toFront (true);
    }

    // Stays topmost, so a flash is visible over the advanced overlay too.
    clickFlash->setBounds (getLocalBounds());
    clickFlash->toFront (false);
}

void MainComponent::revealOutputFolder()
{
    if (isExistingDirectory (outputFolder))
        folderRevealer->reveal (juce::File (outputFolder));
    else if (outputFolder.isNotEmpty())
        showMessageDialog ("Plexa", "The output folder no longer exists:\n\n" + escapeControlCharacters (outputFolder));
}

void MainComponent::saveTerminalLog()
{
    // What the terminal shows now is saved; later output is not.
    const auto text = terminal->getAllText();

    if (text.trim().isEmpty())
        return;

    auto startFolder = isExistingDirectory (targetFolder) ? juce::File (targetFolder)
                                                          : juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    const auto name = "Plexa log " + juce::Time::getCurrentTime().formatted ("%Y-%m-%d %H.%M.%S") + ".txt";
    const auto suggested = startFolder.getFullPathName().isNotEmpty() ? startFolder.getChildFile (name) : juce::File();

    const juce::Component::SafePointer<MainComponent> safeThis (this);
    launchChooser (saveLogChooser,
                   { "Save log", suggested, "*.txt",
                     juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                         | juce::FileBrowserComponent::warnAboutOverwriting },
                   [safeThis, text] (const juce::File& chosen) {
                       if (safeThis == nullptr || safeThis->shuttingDown || chosen == juce::File())
                           return;

                       const auto target = chosen.getFileName().containsChar ('.') ? chosen : chosen.withFileExtension (".txt");

                       // The chooser's overwrite question was about the name as typed; a file
                       // under the extended name has not been asked about yet.
                       if (target != chosen && target.exists())
                       {
                           OrvaneDialog::showConfirmDialog (safeThis, "Plexa",
                                                            "\"" + escapeControlCharacters (target.getFileName()) + "\" already exists. Replace it?",
                                                            "REPLACE", "CANCEL",
                                                            [safeThis, target, text] (int result) {
                                                                if (result == 1 && safeThis != nullptr && ! safeThis->shuttingDown)
                                                                    safeThis->writeSavedLog (target, text);
                                                            });
                           return;
                       }

                       safeThis->writeSavedLog (target, text);
                   });
}

void MainComponent::writeSavedLog (const juce::File& target, const juce::String& text)
{
    const auto failure = writeTextReplacing (target, text);
    showMessageDialog ("Plexa", failure.isEmpty() ? juce::String ("Log saved")
                                                  : "Could not save log\n\n" + escapeControlCharacters (target.getFullPathName())
                                                        + ":\n" + failure);
}

void MainComponent::reportVanishedTarget()
{
    const auto gone = targetFolder;
    targetFolder.clear();
    preflightFiles.clear();
    preflightRecords.reset();
    preflightStale = true;
    autoStartAfterPreflight = false;
    preflightBlocked = false;
    setControlsEnabled (true);
    showReadyState();
    setStatusText ("The target folder no longer exists.\nSet target folder to begin.");
    dropZone->showWaitingForFirstFolder();

    const juce::Component::SafePointer<MainComponent> safeThis (this);
    showMessageDialog ("Plexa", "The target folder no longer exists:\n\n" + escapeControlCharacters (gone) + "\n\nChoose the folder to work on.",
                       [safeThis] {
                           if (safeThis != nullptr && ! safeThis->shuttingDown)
                               safeThis->chooseTargetFolder();
                       });
}

void MainComponent::showMessageDialog (const juce::String& title, const juce::String& message,
                                       std::function<void()> onDismissed)
{
    // The result code is ignored: onDismissed runs whichever way the dialog was answered, and may
    // be null.
    OrvaneDialog::showConfirmDialog (this, title, message, {}, {},
                                     [callback = std::move (onDismissed)] (int) { if (callback != nullptr) callback(); });
}

//==============================================================================
void MainComponent::paint (juce::Graphics& g)
{
    // The plain fill comes first, so the window is still painted when the image could not be
    // decoded.
    g.fillAll (Orvane::ui::windowBackground);

    if (backgroundImage.isValid())
        g.drawImage (backgroundImage, getLocalBounds().toFloat(), juce::RectanglePlacement::stretchToFit);

    // Insets by 1.5, half the 3-pixel outline, so the stroke ends exactly on the area's edge: the
    // status panel at x = 48 gets its path at 49.5. The size is kept from going negative.
    const auto drawPanel = [&g] (juce::Rectangle<int> area, juce::Colour outline) {
        const juce::Rectangle<float> inner (static_cast<float> (area.getX()) + 1.5f, static_cast<float> (area.getY()) + 1.5f,
                                            juce::jmax (0.0f, static_cast<float> (area.getWidth()) - 3.0f),
                                            juce::jmax (0.0f, static_cast<float> (area.getHeight()) - 3.0f));
        g.setColour (juce::Colours::black);
        g.fillRoundedRectangle (inner, 12.0f);
        g.setColour (outline);
        g.drawRoundedRectangle (inner, 12.0f, 3.0f);
    };

    drawPanel (statusPanelArea, Orvane::ui::accentPink);
    drawPanel (terminalPanelArea, Orvane::ui::neutralGrey);
}

void MainComponent::resized()
{
    // The left column runs from x = 48 to 384; the normalise slider is 6 pixels wider on both
    // sides.
    titleLabel.setBounds (48, 28, 336, 48);
    startStopButton.setBounds (48, 600, 144, 48);
    showFolderButton.setBounds (216, 600, 168, 48);
    saveLogButton.setBounds (952, 64, 112, 32);
    settingsAreaButton.setBounds (24, 36, 384, 72);
    sampleRateLabel.setBounds (228, 304, 144, 36);
    sampleRateBox.setBounds (48, 306, 168, 36);
    bitDepthLabel.setBounds (228, 352, 144, 36);
    bitDepthBox.setBounds (48, 354, 168, 36);
    prefixToggle.setBounds (48, 408, 24, 24);
    prefixLabel->setBounds (84, 408, 300, 24);
    skipToggle.setBounds (48, 444, 24, 24);
    skipLabel->setBounds (84, 444, 300, 24);
    sameFolderToggle.setBounds (48, 480, 24, 24);
    sameFolderLabel->setBounds (84, 480, 300, 24);
    normaliseToggle.setBounds (48, 516, 24, 24);
    normaliseLabel->setBounds (84, 516, 300, 24);
    normaliseTargetSlider->setBounds (42, 536, 348, 60);
    progressLogo->setBounds (48, 672, 336, 24);
    statusLabel.setBounds (66, 728, 300, 56);
    dropZone->setBounds (48, 132, 336, 144);
    terminal->setBounds (444, 60, 624, 720);

    // The overlays cover the whole window, even while hidden, so showing one needs no separate
    // sizing.
    advancedOverlay->setBounds (getLocalBounds());
    startupSplash->setBounds (getLocalBounds());
    clickFlash->setBounds (getLocalBounds());

    refreshOverlayOrder();
}

//==============================================================================
juce::Component* MainComponent::findHoverTarget (juce::Component* eventComponent) const
{
    // Climbs from the component under the mouse to the nearest one that shows hover, stopping
    // short of the window itself. This lets an inner part, such as a child of the drop zone, stand
    // for its control.
    for (auto* c = eventComponent; c != nullptr && c != this; c = c->getParentComponent())
    {
        // isEnabled() is false for a component inside a disabled parent too.
        if (! c->isEnabled())
            continue;

        auto* label = dynamic_cast<juce::Label*> (c);

        // The text shown inside a combo box is a label of its own; the whole box should light up,
        // so its parent is returned. Toggle labels are left out because they are targets
        // themselves.
        if (label != nullptr && dynamic_cast<HoverToggleLabel*> (c) == nullptr)
            if (auto* combo = dynamic_cast<juce::ComboBox*> (c->getParentComponent()))
                return combo;

        if (dynamic_cast<DropZoneComponent*> (c) != nullptr || dynamic_cast<juce::ComboBox*> (c) != nullptr
            || dynamic_cast<juce::Button*> (c) != nullptr)
            return c;

        // The normalise slider is passed over here and its text box below, by component id, so
        // neither gets the hover effect.
        if (dynamic_cast<juce::Slider*> (c) != nullptr)
        {
            if (c->getComponentID() != "normaliseTargetSlider")
                return c;
            continue;
        }

        if (dynamic_cast<juce::TextEditor*> (c) != nullptr)
        {
            if (c->getComponentID() != "normaliseTargetBox")
                return c;
            continue;
        }

        if (label != nullptr)
        {
            // A plain label counts only if it takes clicks itself, which leaves out purely
            // descriptive text.
            bool clicksSelf = false, clicksChildren = false;
            label->getInterceptsMouseClicks (clicksSelf, clicksChildren);

            if (clicksSelf)
                return c;
        }
    }

    return nullptr;
}

void MainComponent::mouseEnter (const juce::MouseEvent& e)
{
    // Enter and exit resolve the target in the same way, so a fade-in is matched by a fade-out on
    // the same component.
    if (auto* target = findHoverTarget (e.eventComponent))
        hoverAnimator->animateTo (target, 1.0f);
}

void MainComponent::mouseExit (const juce::MouseEvent& e)
{
    if (auto* target = findHoverTarget (e.eventComponent))
        hoverAnimator->animateTo (target, 0.0f);
}

void MainComponent::mouseDown (const juce::MouseEvent& e)
{
    auto* source = e.eventComponent;
    auto* slider = normaliseTargetSlider.get();

    // The press may land on a part nested in the slider, hence the parent test. A locked slider
    // must not switch normalisation on.
    if (source != nullptr && (source == slider || slider->isParentOf (source)) && slider->isEnabled())
    {
        switchNormaliseOnFromSlider();

        // Synchronous, so the text box, the label and the saved settings follow before the method
        // goes on.
        if (e.mods.isAltDown())
            slider->setValue (SettingRanges::normaliseTargetDb.defaultValue, juce::sendNotificationSync);
    }

    auto* target = findHoverTarget (source);

    if (target == nullptr)
        return;

    // Controls in the top dialog get neither the flash nor the animation started below.
    if (auto* top = topEmbeddedDialog.getComponent())
        if (top == target || top->isParentOf (target))
            return;

    // Leaves out surfaces that are dragged, typed in or only displayed, and the settings area over
    // the title.
    const bool excluded = target == terminal.get() || terminal->isParentOf (target)
                          || target == progressLogo.get() || target == slider || target == &normaliseTargetBox
                          || dynamic_cast<juce::Slider*> (target) != nullptr || target == &settingsAreaButton;

    if (excluded)
        return;

    showClickFlashFor (*target);
    // A press counts as hovering, so the effect is also there when no enter event came first.
    hoverAnimator->animateTo (target, 1.0f);
}

void MainComponent::showClickFlashFor (juce::Component& target)
{
    // Starting values for a square-cornered target; the branches below fit them to the shape of
    // the control. Order matters: a ToggleButton is also a Button, so it is tested first.
    float inset = 1.5f, corner = 0.0f;

    if (dynamic_cast<DropZoneComponent*> (&target) != nullptr)
    {
        corner = 12.0f;
    }
    else if (dynamic_cast<HoverToggleLabel*> (&target) != nullptr)
    {
        inset = 0.5f;
        corner = 6.0f;
    }
    else if (dynamic_cast<juce::ToggleButton*> (&target) != nullptr)
    {
        // The toggles are 24 pixels square, so a radius of 12 gives a round flash.
        corner = 12.0f;
    }
    else if (dynamic_cast<juce::ComboBox*> (&target) != nullptr)
    {
        corner = 6.0f;
    }
    else if (dynamic_cast<juce::Button*> (&target) != nullptr)
    {
        // The large buttons are known by component id, so an id changed where the button is set up
        // must be changed here too.
        const auto id = target.getComponentID();
        const bool large = id == "startStopButton" || id == "showFolderButton" || id == "advancedCloseButton"
                           || id == "saveLogButton";
        corner = large ? 12.0f : 6.0f;
    }

    // Converted to window coordinates, because the flash layer covers the window, and clipped so
    // that the flash does not run past its edge.
    const auto bounds = getLocalArea (&target, target.getLocalBounds()).getIntersection (getLocalBounds());
    const auto area = bounds.toFloat().reduced (inset);

    // Nothing is left to draw when the target lies outside the window or is too small for the
    // inset.
    if (area.isEmpty())
        return;

    clickFlash->flash (area, corner);
}
