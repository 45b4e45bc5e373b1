#include "app/MainComponentParts.h"

#include "ui/OrvaneLookAndFeel.h"

#include <cerrno>
#include <cstring>

#if JUCE_WINDOWS
 #include "engine/PlatformFiles.h"

 #include <windows.h>
 #include <shellapi.h>
#else
 #include <spawn.h>
 #include <sys/wait.h>
#endif

namespace
{
// About 60 ticks a second; this sets only the smoothness, as the fade lengths below are measured
// against the clock.
constexpr int animationIntervalMs = 16;
constexpr float hoverFadeMs = 250.0f;
constexpr float flashFadeMs = 250.0f;
constexpr float splashFadeMs = 500.0f;
constexpr juce::uint32 splashHoldMs = 1000;

// For example, a start at 0xFFFFFFF0 read at 0x00000010 gives 32 ms.
[[nodiscard]] float elapsedMs (juce::uint32 since) noexcept
{
    // The counter wraps after about 49 days; unsigned subtraction stays correct across the wrap.
    return static_cast<float> (juce::Time::getMillisecondCounter() - since);
}
} // namespace

//==============================================================================
void MainComponent::HoverToggleLabel::paint (juce::Graphics& g)
{
    const float a = hoverAlpha (*this, mouseInside ? 1.0f : 0.0f);

    if (a > 0.001f)
    {
        g.setColour (juce::Colours::white.withAlpha (a * 0.3f));
        // The half-pixel inset keeps the rounded edge inside the bounds, and jmax stops a label of
        // zero size from giving a negative width.
        g.fillRoundedRectangle (0.5f, 0.5f, juce::jmax (0.0f, static_cast<float> (getWidth()) - 1.0f),
                                juce::jmax (0.0f, static_cast<float> (getHeight()) - 1.0f), 6.0f);
    }

    // Drawn after the veil so that the text stays on top of it.
    getLookAndFeel().drawLabel (g, *this);
}

void MainComponent::HoverToggleLabel::mouseEnter (const juce::MouseEvent& e)
{
    mouseInside = true;
    repaint();
    juce::Label::mouseEnter (e);
}

void MainComponent::HoverToggleLabel::mouseExit (const juce::MouseEvent& e)
{
    mouseInside = false;
    repaint();
    juce::Label::mouseExit (e);
}

void MainComponent::HoverToggleLabel::mouseUp (const juce::MouseEvent& e)
{
    // A press that turned into a drag does not count as a click. triggerClick posts the click, so
    // the toggle changes after this handler has returned.
    if (! e.mouseWasDraggedSinceMouseDown() && targetButton != nullptr)
        targetButton->triggerClick();

    juce::Label::mouseUp (e);
}

//==============================================================================
MainComponent::OrvaneFineSlider::OrvaneFineSlider()
    : juce::Slider (juce::Slider::LinearHorizontal, juce::Slider::NoTextBox)
{
    setMouseDragSensitivity (normalDragExtent);
    // With snapping on, the value would jump to the pointer and the drag extent would have no
    // effect; off, a drag moves the value relative to where it was.
    setSliderSnapsToMousePosition (false);
    setMouseCursor (juce::MouseCursor::DraggingHandCursor);
}

void MainComponent::OrvaneFineSlider::applyDragExtent (const juce::MouseEvent& e)
{
    // Shift is read again on each press and drag event, so it can be pressed or released mid-drag.
    // Moving 50 pixels covers 10% of the range at an extent of 500 and 2.5% at 2000.
    currentDragExtent = e.mods.isShiftDown() ? fineDragExtent : normalDragExtent;
    setMouseDragSensitivity (currentDragExtent);
}

void MainComponent::OrvaneFineSlider::mouseDown (const juce::MouseEvent& e)
{
    applyDragExtent (e);
    juce::Slider::mouseDown (e);
}

void MainComponent::OrvaneFineSlider::mouseDrag (const juce::MouseEvent& e)
{
    applyDragExtent (e);

    // Stops a drag already under way from changing the value once the slider or its parent has
    // been disabled.
    if (isEnabled() && (getParentComponent() == nullptr || getParentComponent()->isEnabled()))
        juce::Slider::mouseDrag (e);
}

//==============================================================================
void MainComponent::ProgressLogoComponent::setImages (juce::Image base, juce::Image fill)
{
    baseImage = std::move (base);
    fillImage = std::move (fill);
    repaint();
}

void MainComponent::ProgressLogoComponent::paint (juce::Graphics& g)
{
    const auto area = getLocalBounds().toFloat();

    if (baseImage.isValid())
        g.drawImage (baseImage, area, juce::RectanglePlacement::stretchToFit);

    const double p = juce::jlimit (0.0, 1.0, progressFraction);

    if (! fillImage.isValid() || p <= 0.0)
        return;

    // A width of 200 at a progress of 0.25 gives a 50 pixel strip; anything that rounds to 0 draws
    // no fill.
    const int fillWidth = juce::roundToInt (getWidth() * p);

    if (fillWidth < 1)
        return;

    juce::Graphics::ScopedSaveState save (g);
    // The fill is clipped, not squeezed: it is drawn at full size, so its visible part lines up
    // with the base image.
    g.reduceClipRegion (0, 0, fillWidth, getHeight());
    g.drawImage (fillImage, area, juce::RectanglePlacement::stretchToFit);
}

//==============================================================================
MainComponent::StartupSplashComponent::StartupSplashComponent()
{
    setVisible (false);
}

void MainComponent::StartupSplashComponent::setImage (juce::Image image)
{
    splashImage = std::move (image);
    repaint();
}

void MainComponent::StartupSplashComponent::show (std::function<void()> fullyShown, std::function<void()> finished)
{
    // Showing again while a splash is running replaces both callbacks without calling the old
    // ones.
    onFullyShown = std::move (fullyShown);
    onFinished = std::move (finished);
    phase = Phase::fadingIn;
    opacity = 0.0f;
    shownNotified = false;
    phaseStart = juce::Time::getMillisecondCounter();
    setVisible (true);
    startTimer (animationIntervalMs);
    repaint();
}

void MainComponent::StartupSplashComponent::finishNow()
{
    // Ending during the fade-in means onFullyShown is not called; onFinished still is.
    if (phase != Phase::hidden)
        finish();
}

void MainComponent::StartupSplashComponent::finish()
{
    // All state is settled before the callback runs, and nothing touches a member after it.
    opacity = 0.0f;
    phase = Phase::hidden;
    stopTimer();
    setVisible (false);

    // The callback may delete or re-show this splash; take it out first.
    if (auto callback = std::move (onFinished))
        callback();
}

void MainComponent::StartupSplashComponent::paint (juce::Graphics& g)
{
    // Black is painted at full strength whatever the opacity, so the image fades from and to black
    // and the window beneath stays covered until the splash hides.
    g.fillAll (juce::Colours::black);

    if (opacity > 0.001f && splashImage.isValid())
    {
        g.setOpacity (opacity);
        g.drawImage (splashImage, getLocalBounds().toFloat(), juce::RectanglePlacement::stretchToFit);
    }
}

void MainComponent::StartupSplashComponent::timerCallback()
{
    switch (phase)
    {
        case Phase::hidden:
            stopTimer();
            return;

        case Phase::fadingIn:
        {
            const float t = elapsedMs (phaseStart) / splashFadeMs;
            opacity = smoothstep (t);

            if (t >= 1.0f)
            {
                opacity = 1.0f;
                phase = Phase::holding;
                // The hold is timed from the tick that noticed the end of the fade-in, so a late
                // tick does not shorten it.
                phaseStart = juce::Time::getMillisecondCounter();
            }
            break;
        }

        case Phase::holding:
            // Runs on the first tick after full opacity was set, and before the hold time is
            // checked, so even a very late tick cannot skip the notification. Members are used
            // after the call, so onFullyShown must not delete the splash.
            if (! shownNotified)
            {
                shownNotified = true;

                if (onFullyShown != nullptr)
                    onFullyShown();
            }

            if (juce::Time::getMillisecondCounter() - phaseStart >= splashHoldMs)
            {
                fadeOutFrom = opacity;
                phase = Phase::fadingOut;
                phaseStart = juce::Time::getMillisecondCounter();
            }
            break;

        case Phase::fadingOut:
        {
            const float t = elapsedMs (phaseStart) / splashFadeMs;
            opacity = (1.0f - smoothstep (t)) * fadeOutFrom;

            if (t >= 1.0f)
            {
                repaint();
                // Must be followed by the return: the callback may have deleted this splash, and
                // the shared repaint below would then touch a dead object.
                finish();
                return;
            }
            break;
        }
    }

    repaint();
}

//==============================================================================
MainComponent::ClickFlashOverlay::ClickFlashOverlay()
{
    // Lets clicks through to the controls underneath, since the overlay lies in front of them.
    setInterceptsMouseClicks (false, false);
}

void MainComponent::ClickFlashOverlay::flash (juce::Rectangle<float> area, float cornerRadius)
{
    // There is one flash at a time: a new click moves it and restarts the fade from full level.
    flashArea = area;
    cornerSize = cornerRadius;
    level = 1.0f;
    startTime = juce::Time::getMillisecondCounter();
    startTimer (animationIntervalMs);
    repaint();
}

void MainComponent::ClickFlashOverlay::paint (juce::Graphics& g)
{
    if (level <= 0.001f || flashArea.getWidth() <= 0.0f || flashArea.getHeight() <= 0.0f)
        return;

    g.setColour (juce::Colours::white.withAlpha (level * 0.8f));

    if (cornerSize > 0.0f)
        g.fillRoundedRectangle (flashArea, cornerSize);
    else
        g.fillRect (flashArea);
}

void MainComponent::ClickFlashOverlay::timerCallback()
{
    const float t = elapsedMs (startTime) / flashFadeMs;
    level = 1.0f - smoothstep (t);

    if (t >= 1.0f)
    {
        // An exact zero makes the final repaint below clear the last trace.
        level = 0.0f;
        stopTimer();
    }

    repaint();
}

//==============================================================================
void MainComponent::HoverAnimator::animateTo (juce::Component* component, float target)
{
    if (component == nullptr)
        return;

    // Calling again during a fade reuses the entry and restarts its clock. A component at 0.6 that
    // is sent to 0 takes the full 250 ms from 0.6, without a jump.
    auto& entry = entries[component];
    entry.component = component;

    float startValue = 0.0f;

    // The property outlives the entry, so a later fade starts from the level last shown. Only a
    // component never animated before is judged by whether a pointer is over it or one of its
    // children.
    if (component->getProperties().contains (hoverPropertyName))
    {
        startValue = static_cast<float> (static_cast<double> (component->getProperties()[hoverPropertyName]));
    }
    else
    {
        // A touch source only counts while it drags: a finger that has lifted is not "over" anything.
        for (auto& source : juce::Desktop::getInstance().getMouseSources())
        {
            if (source.isTouch() && ! source.isDragging())
                continue;

            if (auto* under = source.getComponentUnderMouse())
                if (under == component || component->isParentOf (under))
                    startValue = 1.0f;
        }
    }

    entry.start = entry.current = juce::jlimit (0.0f, 1.0f, startValue);
    entry.target = juce::jlimit (0.0f, 1.0f, target);
    entry.startTime = juce::Time::getMillisecondCounter();

    startTimer (animationIntervalMs);
    // Set at once so that a paint before the first tick already finds the starting level.
    component->getProperties().set (hoverPropertyName, static_cast<double> (entry.current));
    component->repaint();
}

bool MainComponent::HoverAnimator::isAnimating (const juce::Component* component) const
{
    return entries.find (component) != entries.end();
}

void MainComponent::HoverAnimator::timerCallback()
{
    for (auto it = entries.begin(); it != entries.end();)
    {
        auto& entry = it->second;
        auto* component = entry.component.getComponent();

        if (component == nullptr)
        {
            // The component was deleted while fading. erase returns the next entry, so the
            // iterator must not be advanced as well.
            it = entries.erase (it);
            continue;
        }

        const float t = elapsedMs (entry.startTime) / hoverFadeMs;
        entry.current = entry.start + (entry.target - entry.start) * smoothstep (t);
        component->getProperties().set (hoverPropertyName, static_cast<double> (entry.current));
        component->repaint();

        if (t >= 1.0f)
            it = entries.erase (it);
        else
            ++it;
    }

    if (entries.empty())
        stopTimer();
}

//==============================================================================
void MainComponent::AlphaFadeInAnimator::start (juce::Component& component, int duration)
{
    target = &component;
    // At least 1 ms, because the timer divides by this value.
    durationMs = juce::jmax (1, duration);
    startTime = juce::Time::getMillisecondCounter();
    running = true;
    // Alpha goes to 0 before the component is made visible, so it cannot appear at its old alpha
    // first.
    component.setAlpha (0.0f);
    component.setVisible (true);
    startTimer (animationIntervalMs);
}

void MainComponent::AlphaFadeInAnimator::timerCallback()
{
    auto* component = target.getComponent();

    if (component == nullptr)
    {
        running = false;
        stopTimer();
        return;
    }

    const float t = elapsedMs (startTime) / static_cast<float> (durationMs);
    // Rounds to steps of 1/255: an eased value of 0.5 becomes 128/255.
    component->setAlpha (static_cast<float> (juce::roundToInt (smoothstep (t) * 255.0f)) / 255.0f);

    if (t >= 1.0f)
    {
        running = false;
        stopTimer();
    }
}

//==============================================================================
MainComponent::RetiredWorkers::~RetiredWorkers()
{
    stopTimer();

    // -1 waits without a time limit, so destruction blocks until each worker has returned. They
    // were all told to exit in retire, so they wind down side by side.
    for (auto& thread : threads)
        thread->stopThread (-1);

    threads.clear();
}

void MainComponent::RetiredWorkers::retire (std::unique_ptr<juce::Thread> thread)
{
    if (thread == nullptr)
        return;

    // The flag is set before the wake-up, so a worker sleeping in wait() sees it as soon as it
    // wakes. Nothing here waits for the thread, which keeps the caller responsive.
    thread->signalThreadShouldExit();
    thread->notify();
    threads.push_back (std::move (thread));
    startTimer (50);
}

void MainComponent::RetiredWorkers::timerCallback()
{
    threads.erase (std::remove_if (threads.begin(), threads.end(),
                                   [] (const std::unique_ptr<juce::Thread>& t) { return ! t->isThreadRunning(); }),
                   threads.end());

    if (threads.empty())
        stopTimer();
}

//==============================================================================
#if ! JUCE_WINDOWS
extern char** environ;

namespace
{
/** What xdg-open's exit codes mean. */
juce::String openerExitMeaning (int code)
{
    switch (code)
    {
        case 1: return "an error in its command line";
        case 2: return "the folder was not found";
        case 3: return "no program to show folders was found";
        case 4: return "showing the folder failed";
        default: return {};
    }
}

/** Why an opener that has ended failed; empty when it succeeded. */
juce::String openerFailure (const juce::String& opener, int status)
{
    if (WIFEXITED (status))
    {
        const int code = WEXITSTATUS (status);
        if (code == 0)
            return {};
        const auto meaning = openerExitMeaning (code);
        return opener + " ended with exit code " + juce::String (code) + (meaning.isNotEmpty() ? " (" + meaning + ")" : juce::String());
    }
    if (WIFSIGNALED (status))
        return opener + " was ended by signal " + juce::String (WTERMSIG (status));
    return {};
}
} // namespace
#endif

MainComponent::FolderRevealer::FolderRevealer (FailureCallback callback) : onFailure (std::move (callback))
{}

MainComponent::FolderRevealer::~FolderRevealer()
{
    stopTimer();
#if ! JUCE_WINDOWS
    // Those that have ended are reaped now; the rest are the system's once this process ends.
    for (const auto& child : children)
    {
        int status = 0;
        (void) ::waitpid (static_cast<pid_t> (child.pid), &status, WNOHANG);
    }
#endif
}

void MainComponent::FolderRevealer::reveal (const juce::File& folder)
{
#if JUCE_WINDOWS
    // The shell's answer is the only word of a failure: asked to wait for it (no asynchronous
    // start) and to show no error box of its own, it says here why the folder was not shown.
    const auto path = folder.getFullPathName();
    SHELLEXECUTEINFOW info {};
    info.cbSize = sizeof (info);
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = path.toWideCharPointer();
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW (&info) == FALSE && onFailure != nullptr)
        onFailure ("the Windows shell could not open it (" + windowsErrorText (GetLastError()) + ")");
#else
    const auto program = opener.toStdString();
    const auto path = folder.getFullPathName().toStdString();
    std::vector<char*> argv { const_cast<char*> (program.c_str()), const_cast<char*> (path.c_str()), nullptr };
    pid_t pid = 0;
    const int error = ::posix_spawnp (&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);

    if (error != 0)
    {
        if (onFailure != nullptr)
            onFailure (error == ENOENT ? opener + " was not found" : opener + " could not be started: " + juce::String (std::strerror (error)));
        return;
    }

    children.push_back ({ static_cast<int> (pid), juce::Time::getMillisecondCounter() });
    startTimer (100);
#endif
}

void MainComponent::FolderRevealer::timerCallback()
{
#if ! JUCE_WINDOWS
    // A file manager started in the foreground may run for hours: only an early end is a failure
    // to show the folder, and a late one is only reaped.
    constexpr juce::uint32 reportWithinMs = 10000;
    const auto now = juce::Time::getMillisecondCounter();

    for (auto it = children.begin(); it != children.end();)
    {
        int status = 0;
        if (::waitpid (static_cast<pid_t> (it->pid), &status, WNOHANG) == 0)
        {
            ++it;
            continue;
        }

        const bool early = now - it->startedMs < reportWithinMs;
        it = children.erase (it);

        if (const auto failure = openerFailure (opener, status); early && failure.isNotEmpty() && onFailure != nullptr)
            onFailure (failure);
    }

    if (children.empty())
        stopTimer();
#endif
}
