#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace orvaneRescale
{
/** The interface sizes offered, as percentages of the content's own (base) size. */
inline constexpr int allowedPercents[] = { 75, 100, 150, 200 };

[[nodiscard]] bool isAllowedPercent (int percent) noexcept;

/** Options of the interface-size settings file for the given settings name (e.g. "Rescale-Plexa"). */
[[nodiscard]] juce::PropertiesFile::Options settingsOptions (const juce::String& settingsName);
/** Where that file lies: beside the processing settings, in the "Orvane" folder of the user's
    application-data directory. */
[[nodiscard]] juce::File settingsFile (const juce::String& settingsName);

/** Keeps one content component at its base size and shows it through a uniform scale transform,
    with a small resize button in the bottom-right corner that pops up the "Interface size" menu.
    Asks its host, through the size-request callback, for the window size a percentage needs,
    remembers the chosen percentage in a settings file of its own, and shrinks the choice when the
    window would no longer fit on the display. Message thread only. */
class Surface final : public juce::Component,
                      private juce::Timer,
                      private juce::ComponentListener
{
public:
    using SizeRequest = std::function<void (int width, int height)>;

    enum class MenuPhase
    {
        closed,
        opening,
        open,
        closing
    };

    class ResizeButton;
    class Menu;
    class Row;
    class MenuBox;

    /** A look whose call-out box draws no background and has no border. */
    class MenuLook final : public juce::LookAndFeel_V4
    {
    public:
        void drawCallOutBoxBackground (juce::CallOutBox&, juce::Graphics&, const juce::Path&, juce::Image&) override {}
        int getCallOutBoxBorderSize (const juce::CallOutBox&) override { return 0; }
    };

    /** Takes sole ownership of content, which must already have its base size. Reads the saved
        percentage (100 when absent or not an allowed value). */
    Surface (std::unique_ptr<juce::Component> content, const juce::String& applicationName,
             const juce::Font& rowFont, SizeRequest onSizeRequest);
    ~Surface() override;

    /** Asks for the size of the given percentage (100 when it is not an allowed one), shrunk to the
        largest allowed value that fits on the display (75 when none does). With save, the value is
        written to the settings file once the window has taken that size. */
    void applyScale (int percent, bool save);

    /** While locked the resize button is hidden and disabled, so the size cannot be changed;
        unlocking fades the button in. */
    void setLocked (bool shouldBeLocked);
    [[nodiscard]] bool isLocked() const noexcept { return locked; }

    /** True when the content at that percentage fits on the display showing the surface; also true
        when the display or the surface's on-screen size cannot be determined. */
    [[nodiscard]] bool fitsOnDisplay (int percent) const;

    /** The values the menu offers: the allowed ones that fit, or just 75 when none does. */
    [[nodiscard]] std::vector<int> getOfferedPercents() const;

    /** Opens the menu, or starts closing it when it is opening or open (the resize button's click). */
    void toggleMenu();
    /** Starts the menu's fade-out; it is deleted when the fade ends. */
    void closeMenu();
    /** Deletes the menu at once, without a fade. */
    void closeMenuNow();

    [[nodiscard]] juce::Component* getContent() const noexcept { return content.get(); }
    [[nodiscard]] int getCurrentPercent() const noexcept { return currentPercent; }
    [[nodiscard]] int getRequestedPercent() const noexcept { return requestedPercent; }
    [[nodiscard]] juce::String getSettingsName() const { return settingsName; }
    [[nodiscard]] MenuPhase getMenuPhase() const noexcept { return menuPhase; }
    [[nodiscard]] MenuBox* getMenuBox() const noexcept;
    [[nodiscard]] Menu* getMenu() const noexcept { return menu.get(); }
    [[nodiscard]] ResizeButton& getResizeButton() noexcept { return *resizeButton; }

    /** The allowed value whose scaled base size equals the parent's size exactly, or 0. */
    [[nodiscard]] int detectShownPercent() const;

    /** The millisecond time the surface and its parts read (the framework's high-resolution
        counter unless replaced, e.g. by a test). */
    void setClock (std::function<double()> clock);
    [[nodiscard]] double now() const { return clock(); }
    /** One step of the surface's timer; the timer calls it every 200 ms, or 16 ms while the menu fades. */
    void tick();

    void resized() override;

private:
    // The three parts of a tick.
    void advanceMenuFade (double time);
    void followShownPercent (double time);
    void shrinkToFitDisplay();

    void timerCallback() override { tick(); }
    void componentMovedOrResized (juce::Component&, bool wasMoved, bool wasResized) override;
    void rowClicked (int percent);
    void destroyMenu();
    void startMenuFade (float target, MenuPhase phase);
    void saveCurrentPercent();

    MenuLook menuLook;
    std::unique_ptr<juce::Component> content;
    juce::String settingsName;
    juce::Font rowFont;
    SizeRequest sizeRequest;
    std::unique_ptr<ResizeButton> resizeButton;

    std::unique_ptr<MenuBox> ownedMenuBox;
    std::unique_ptr<Menu> menu;
    MenuPhase menuPhase = MenuPhase::closed;
    float fadeStartAlpha = 0.0f, fadeTargetAlpha = 0.0f;
    double fadeStartMs = 0.0;

    int baseWidth = 0;
    int baseHeight = 0;
    int currentPercent = 100;
    int requestedPercent = 0;
    double requestStartMs = 0.0;
    bool saveWhenReached = false;
    bool confirmationPending = false;
    bool shrinkLatch = false;
    bool locked = false;

    std::function<double()> clock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Surface)
};

//==============================================================================
/** The small corner button that opens the menu: two arrows pointing out of the corners. */
class Surface::ResizeButton final : public juce::Button,
                                    private juce::Timer
{
public:
    explicit ResizeButton (Surface& owner);

    /** The icon in its 24 x 24 design box. */
    [[nodiscard]] static juce::Path makeIcon();

    [[nodiscard]] float getHighlight() const noexcept { return highlight; }
    [[nodiscard]] bool isFadingIn() const noexcept { return fadingIn; }
    [[nodiscard]] bool isAnimating() const noexcept { return isTimerRunning(); }

    /** Re-reads the highlight's target (menu open, mouse over, held down) and animates towards it. */
    void updateHighlightTarget();
    void startFadeIn();
    void stopAnimations();
    void tick();

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void buttonStateChanged() override { updateHighlightTarget(); }

private:
    void timerCallback() override { tick(); }

    Surface& surface;
    juce::Path icon;
    float highlight = 0.0f, highlightStart = 0.0f, highlightTarget = 0.0f;
    double highlightStartMs = -1.0e9;
    bool fadingIn = false;
    double fadeInStartMs = 0.0;
};

//==============================================================================
/** One percentage in the menu. */
class Surface::Row final : public juce::Button,
                           private juce::Timer
{
public:
    Row (Surface& owner, int percent, bool selected, bool roundTop, bool roundBottom, const juce::Font& font);

    [[nodiscard]] int getPercent() const noexcept { return percent; }
    [[nodiscard]] bool isSelected() const noexcept { return selected; }
    [[nodiscard]] float getHoverLevel() const noexcept { return hover; }

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void tick();

private:
    void timerCallback() override { tick(); }
    void animateTo (float target);

    Surface& surface;
    int percent;
    bool selected, roundTop, roundBottom;
    juce::Font font;
    float hover = 0.0f, hoverStart = 0.0f, hoverTarget = 0.0f;
    double hoverStartMs = 0.0;
};

//==============================================================================
/** The menu's panel with one row per offered value. */
class Surface::Menu final : public juce::Component
{
public:
    Menu (Surface& owner, const std::vector<int>& percents, int currentPercent, const juce::Font& font);

    [[nodiscard]] int getNumRows() const noexcept { return static_cast<int> (rows.size()); }
    [[nodiscard]] Row& getRow (int index) const { return *rows[static_cast<size_t> (index)]; }

    void paint (juce::Graphics&) override;

private:
    std::vector<std::unique_ptr<Row>> rows;
};

//==============================================================================
/** The call-out box the menu sits in; Escape or a click anywhere else closes it. */
class Surface::MenuBox final : public juce::CallOutBox
{
public:
    MenuBox (Surface& owner, Menu& menu, juce::Rectangle<int> area);

    bool hitTest (int x, int y) override;
    void inputAttemptWhenModal() override;
    bool keyPressed (const juce::KeyPress&) override;
    /** The surface places the box itself; the menu's size never changes. */
    void childBoundsChanged (juce::Component*) override {}

private:
    Surface& surface;
};

//==============================================================================
/** The window's content: owns the surface and gives it its full bounds. */
class AppContent final : public juce::Component
{
public:
    AppContent() = default;
    ~AppContent() override;

    /** Takes the surface (the previous one, if any, is deleted) and shows it over the whole area. */
    void setSurface (std::unique_ptr<Surface> newSurface);
    [[nodiscard]] Surface* getSurface() const noexcept { return surface.get(); }

    void resized() override;

private:
    std::unique_ptr<Surface> surface;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AppContent)
};
} // namespace orvaneRescale
