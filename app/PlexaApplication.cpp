#include "app/PlexaApplication.h"

#include "app/MainComponent.h"
#include "app/RepaintFallback.h"
#include "engine/PlatformFiles.h"
#include "ui/OrvaneLookAndFeel.h"
#include "ui/OrvaneRescale.h"
#include "PlexaVersion.h"

namespace
{
const juce::String applicationName { "Plexa" };

/** The title font of the scaling surface's menu rows. */
juce::Font surfaceRowFont()
{
    using namespace Orvane::ui;
    return makeFont (FontOptions {}.withName ("Montserrat").withHeight (18.0f).withTypeface (embeddedTypeface (EmbeddedFace::montserratMedium)));
}

/** Moves a window that has grown past the edge of its display back onto it, frame included, so
    that a larger interface size never leaves the corner button out of reach. */
void keepOnScreen (juce::ResizableWindow& window)
{
    auto* peer = window.getPeer();

    // A window that is not yet on the desktop has no peer, and so no frame to measure.
    if (peer == nullptr)
        return;

    const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (window.getScreenBounds());

    if (display == nullptr)
        return;

    const auto frameSize = peer->getFrameSizeIfPresent();
    const auto frame = frameSize ? *frameSize : juce::BorderSize<int>();
    // With a native title bar the window's bounds leave out the system's frame, so it is added
    // here for the comparison and taken off again when the window is placed.
    const auto outer = frame.addedTo (window.getBounds());

    if (display->userArea.contains (outer))
        return;

    // With a display 1040 high, a frame of 30 above and 8 below, and a window at y 500 that is 600
    // high, the outer box spans 470 to 1108. It moves up to 402, so the window lands at 432. A box
    // larger than the display goes to the display's top left corner; only the position is used,
    // never the reduced size.
    const auto moved = outer.constrainedWithin (display->userArea);
    window.setTopLeftPosition (moved.getX() + frame.getLeft(), moved.getY() + frame.getTop());
}
} // namespace

//==============================================================================
PlexaApplication::MainWindow::MainWindow (const juce::String& name)
    : DocumentWindow (name,
                      juce::Desktop::getInstance().getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                      DocumentWindow::allButtons,
                      true)
{
    setUsingNativeTitleBar (true);

    auto main = std::make_unique<MainComponent>();
    // Taken before main is moved into the surface, because the lock callback is attached to the
    // component further down.
    auto* mainComponent = main.get();

    auto content = std::make_unique<orvaneRescale::AppContent>();
    // The callbacks below hold this instead of a plain pointer, so a call after the content is
    // gone does nothing.
    juce::Component::SafePointer<orvaneRescale::AppContent> weakContent (content.get());

    content->setSurface (std::make_unique<orvaneRescale::Surface> (
        std::move (main), name, surfaceRowFont(),
        [weakContent] (int width, int height) {
            if (auto* c = weakContent.getComponent())
            {
                c->setBounds (c->getX(), c->getY(), width, height);

                // Until setContentOwned has run there is no parent window, and a resize then
                // changes the content alone.
                if (auto* window = c->findParentComponentOfClass<juce::ResizableWindow>())
                    keepOnScreen (*window);
            }
        }));

    auto* surface = content->getSurface();
    // The content needs its scaled size before the window adopts it, since the window takes its
    // own size from the content.
    surface->applyScale (surface->getCurrentPercent(), false);

    // The window now owns the content and, through the second argument, follows its size from here
    // on.
    setContentOwned (content.release(), true);

    mainComponent->onUiLockChanged = [weakContent] (bool locked) {
        if (auto* c = weakContent.getComponent())
            if (auto* s = c->getSurface())
                s->setLocked (locked);
    };
    // Called once by hand so that the surface starts in the component's current lock state instead
    // of waiting for the first change.
    mainComponent->onUiLockChanged (mainComponent->isUiLocked());

    setResizable (false, false);
    centreWithSize (getWidth(), getHeight());
    setVisible (true);
}

void PlexaApplication::MainWindow::closeButtonPressed()
{
    // The request ends in quit(), so the window is not deleted inside its own button callback.
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}

//==============================================================================
PlexaApplication::PlexaApplication() = default;
PlexaApplication::~PlexaApplication() = default;

const juce::String PlexaApplication::getApplicationName() { return applicationName; }
const juce::String PlexaApplication::getApplicationVersion() { return plexaVersion; }
bool PlexaApplication::moreThanOneInstanceAllowed() { return true; }

void PlexaApplication::initialise (const juce::String&)
{
    // A run holds a few files open at once; a low soft limit on open files would refuse healthy ones.
    raiseOpenFileLimit();
    commandManager.registerAllCommandsForTarget (this);
    commandManager.setFirstCommandTarget (this);
    commandManager.getKeyMappings()->resetToDefaultMappings();

    mainWindow = std::make_unique<MainWindow> (getApplicationName());
    mainWindow->addKeyListener (commandManager.getKeyMappings());
    repaintFallback = std::make_unique<RepaintFallback> (*mainWindow);
}

void PlexaApplication::shutdown()
{
    if (mainWindow != nullptr)
        mainWindow->removeKeyListener (commandManager.getKeyMappings());

    repaintFallback.reset();
    mainWindow.reset();
}

// Stays empty because JUCE reports further launches only to an application that allows a single
// instance.
void PlexaApplication::anotherInstanceStarted (const juce::String&) {}
void PlexaApplication::systemRequestedQuit() { quit(); }
void PlexaApplication::memoryWarningReceived() {}
bool PlexaApplication::backButtonPressed() { return false; }

//==============================================================================
juce::ApplicationCommandTarget* PlexaApplication::getNextCommandTarget() { return nullptr; }

void PlexaApplication::getAllCommands (juce::Array<juce::CommandID>& commands)
{
    commands.add (CommandIDs::selectInputFolder);
    commands.add (CommandIDs::toggleSettings);
}

void PlexaApplication::getCommandInfo (juce::CommandID commandID, juce::ApplicationCommandInfo& result)
{
    if (commandID == CommandIDs::selectInputFolder)
    {
        result.setInfo ("Open...", "Select input folder", "File", 0);
        result.addDefaultKeypress ('o', juce::ModifierKeys::commandModifier);
    }
    else if (commandID == CommandIDs::toggleSettings)
    {
        result.setInfo ("Settings...", "Open or close Settings", "Application", 0);
        result.addDefaultKeypress (',', juce::ModifierKeys::commandModifier);
    }
}

bool PlexaApplication::perform (const InvocationInfo& info)
{
    auto* main = findMainComponent();

    if (main == nullptr)
        return false;

    // A command that arrives while a dialog is open inside the window is swallowed.
    if (main->getModalDepth() < 1)
    {
        if (info.commandID == CommandIDs::selectInputFolder)
            main->chooseTargetFolder();
        else if (info.commandID == CommandIDs::toggleSettings)
            main->toggleAdvancedOverlay();
    }

    // Also returned for a swallowed command, so the command manager counts it as handled.
    return true;
}

MainComponent* PlexaApplication::findMainComponent() const
{
    if (mainWindow == nullptr)
        return nullptr;

    // Each level can be absent while the window is being built, so each one is checked before the
    // next step down.
    auto* content = dynamic_cast<orvaneRescale::AppContent*> (mainWindow->getContentComponent());

    if (content == nullptr || content->getSurface() == nullptr)
        return nullptr;

    return dynamic_cast<MainComponent*> (content->getSurface()->getContent());
}

//==============================================================================
juce::StringArray PlexaApplication::getMenuBarNames() { return {}; }
juce::PopupMenu PlexaApplication::getMenuForIndex (int, const juce::String&) { return {}; }
void PlexaApplication::menuItemSelected (int, int) {}
