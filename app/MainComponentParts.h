// MainComponent:: parts of the window, built into the app library (plexa_app).
#pragma once

#include "app/MainComponent.h"

#include <map>

//==============================================================================
/** The clickable text beside a toggle: shows a hover veil and clicks its toggle on mouse-up. */
class MainComponent::HoverToggleLabel final : public juce::Label
{
public:
    HoverToggleLabel (const juce::String& name, const juce::String& text) : juce::Label (name, text) {}

    /** The toggle this label clicks; may be null. Not owned. */
    void setTargetButton (juce::ToggleButton* button) noexcept { targetButton = button; }
    [[nodiscard]] juce::ToggleButton* getTargetButton() const noexcept { return targetButton; }

    void paint (juce::Graphics&) override;
    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    juce::ToggleButton* targetButton = nullptr;
    bool mouseInside = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HoverToggleLabel)
};

//==============================================================================
/** A slider whose drag covers its range in 500 pixels, or 2000 with Shift held. */
class MainComponent::OrvaneFineSlider final : public juce::Slider
{
public:
    OrvaneFineSlider();

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;

    [[nodiscard]] int getCurrentDragExtent() const noexcept { return currentDragExtent; }

private:
    void applyDragExtent (const juce::MouseEvent&);

    int normalDragExtent = 500;
    int fineDragExtent = 2000;
    int currentDragExtent = 500;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrvaneFineSlider)
};

//==============================================================================
/** The white logo filled with the pink one from the left by the run's progress. */
class MainComponent::ProgressLogoComponent final : public juce::Component
{
public:
    /** fraction is read on every paint; it must outlive this component. */
    explicit ProgressLogoComponent (const double& fraction) : progressFraction (fraction) {}

    void setImages (juce::Image base, juce::Image fill);
    void paint (juce::Graphics&) override;

private:
    const double& progressFraction;
    juce::Image baseImage, fillImage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProgressLogoComponent)
};

//==============================================================================
/** The start-up splash: fades in over 500 ms, holds 1000 ms, fades out over 500 ms, then hides. */
class MainComponent::StartupSplashComponent final : public juce::Component,
                                                    private juce::Timer
{
public:
    enum class Phase
    {
        hidden,
        fadingIn,
        holding,
        fadingOut
    };

    StartupSplashComponent();

    void setImage (juce::Image image);
    /** Starts (or restarts) from fading in. onFullyShown runs once when fully shown, onFinished
        after the fade-out, when the splash has hidden itself. */
    void show (std::function<void()> onFullyShown, std::function<void()> onFinished);
    /** Ends the splash at once, as if its fade-out had completed. Does nothing when hidden. */
    void finishNow();

    [[nodiscard]] Phase getPhase() const noexcept { return phase; }
    [[nodiscard]] float getOpacity() const noexcept { return opacity; }

    void paint (juce::Graphics&) override;

private:
    void timerCallback() override;
    void finish();

    juce::Image splashImage;
    float opacity = 0.0f;
    Phase phase = Phase::hidden;
    juce::uint32 phaseStart = 0;
    float fadeOutFrom = 1.0f;
    bool shownNotified = false;
    std::function<void()> onFullyShown, onFinished;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StartupSplashComponent)
};

//==============================================================================
/** A white flash over a clicked control that fades out in 250 ms. Takes no clicks. */
class MainComponent::ClickFlashOverlay final : public juce::Component,
                                               private juce::Timer
{
public:
    ClickFlashOverlay();

    /** area is in this overlay's coordinates. */
    void flash (juce::Rectangle<float> area, float cornerRadius);

    [[nodiscard]] juce::Rectangle<float> getFlashArea() const noexcept { return flashArea; }
    [[nodiscard]] float getCornerRadius() const noexcept { return cornerSize; }
    [[nodiscard]] float getLevel() const noexcept { return level; }

    void paint (juce::Graphics&) override;

private:
    void timerCallback() override;

    juce::Rectangle<float> flashArea;
    float cornerSize = 0.0f;
    float level = 0.0f;
    juce::uint32 startTime = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ClickFlashOverlay)
};

//==============================================================================
/** Fades components' "orvaneHoverA" property towards a target over 250 ms. Holds only weak
    references, so a component may be deleted while it animates. */
class MainComponent::HoverAnimator final : private juce::Timer
{
public:
    HoverAnimator() = default;
    ~HoverAnimator() override { stopTimer(); }

    /** Starts animating towards target (clamped to 0..1). A null component is ignored. */
    void animateTo (juce::Component* component, float target);

    [[nodiscard]] bool isAnimating (const juce::Component* component) const;
    [[nodiscard]] size_t getNumAnimating() const noexcept { return entries.size(); }

private:
    void timerCallback() override;

    struct Entry
    {
        juce::Component::SafePointer<juce::Component> component;
        float start = 0.0f, current = 0.0f, target = 0.0f;
        juce::uint32 startTime = 0;
    };

    std::map<const juce::Component*, Entry> entries;
};

//==============================================================================
/** Fades one component's alpha from 0 to 1 with smoothstep easing. */
class MainComponent::AlphaFadeInAnimator final : private juce::Timer
{
public:
    AlphaFadeInAnimator() = default;
    ~AlphaFadeInAnimator() override { stopTimer(); }

    /** Makes the target visible at alpha 0 and starts fading it in over durationMs. */
    void start (juce::Component& target, int durationMs);

    [[nodiscard]] bool isRunning() const noexcept { return running; }

private:
    void timerCallback() override;

    juce::Component::SafePointer<juce::Component> target;
    juce::uint32 startTime = 0;
    int durationMs = 250;
    bool running = false;
};

//==============================================================================
/** Stopped or finished worker threads waiting to end; each is deleted by the 50 ms check once it
    no longer runs. Destruction waits for every one of them. */
class MainComponent::RetiredWorkers final : private juce::Timer
{
public:
    RetiredWorkers() = default;
    ~RetiredWorkers() override;

    /** Asks the thread to exit and keeps it until it has ended. A null thread is ignored. */
    void retire (std::unique_ptr<juce::Thread> thread);

    [[nodiscard]] size_t getNumWaiting() const noexcept { return threads.size(); }

private:
    void timerCallback() override;

    std::vector<std::unique_ptr<juce::Thread>> threads;
};

//==============================================================================
/** Shows a folder in the system's file manager and says when it could not. On Linux the opener
    (xdg-open) is started directly, without a shell; a start that fails, or an opener that ends
    with an error within ten seconds, is reported through the failure callback with the reason,
    and every opener is reaped when it ends, so none is left behind as a defunct process. On
    Windows the shell shows the folder. Message thread only. */
class MainComponent::FolderRevealer final : private juce::Timer
{
public:
    using FailureCallback = std::function<void (const juce::String& reason)>;

    explicit FolderRevealer (FailureCallback onFailure);
    ~FolderRevealer() override;

    void reveal (const juce::File& folder);

    /** The program that shows a folder, searched on PATH unless it is a path; "xdg-open". */
    void setOpener (const juce::String& program) { opener = program; }

    /** Openers started and not yet ended. */
    [[nodiscard]] size_t getNumRunning() const noexcept { return children.size(); }

private:
    struct Child
    {
        int pid = 0;
        juce::uint32 startedMs = 0;
    };

    void timerCallback() override;

    FailureCallback onFailure;
    juce::String opener { "xdg-open" };
    std::vector<Child> children;
};
