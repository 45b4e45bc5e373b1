/*
 * Scales a content component to fit a Surface and lets the user pick the interface size in percent
 * from a small fading menu. A chosen row goes through rowClicked() to applyScale(), which passes a
 * pixel size to the sizeRequest callback and records the request. Ticks then compare the parent's
 * size with the requested one, update currentPercent once it is reached and save it if asked.
 * Because the size is asked for rather than set, a request can also time out. The Surface timer
 * runs slowly when idle and fast during a menu fade, while the buttons animate on timers of their
 * own.
 */
#include "ui/OrvaneRescale.h"

#include "ui/OrvaneLookAndFeel.h"
#include "ui/SettingsLocation.h"

#include <algorithm>

namespace orvaneRescale
{
namespace
{
constexpr int idleIntervalMs = 200;
constexpr int fadeIntervalMs = 16;
constexpr double fadeMs = 250.0;
constexpr double requestTimeoutMs = 1500.0;
constexpr int rowHeight = 32;
constexpr int menuWidth = 80;
const juce::Colour menuColour { 0xFF383838u };
const juce::Colour selectedTextColour { 0xFFF2F0E9u };
const juce::Colour rowTextColour { 0xFFA0A0A0u };

[[nodiscard]] double highResNow()
{
    return juce::Time::getMillisecondCounterHiRes();
}

/** Whether two animation levels differ at all (they are never NaN). */
[[nodiscard]] constexpr bool differs (float a, float b) noexcept
{
    return a < b || a > b;
}

// The elapsed share of fadeMs, held to 0..1: 125 ms after start gives 0.5, and a tick that comes
// late gives exactly 1, so an animation ends on its target instead of overshooting. A time before
// start gives 0.
[[nodiscard]] float linearProgress (double now, double start) noexcept
{
    return static_cast<float> (juce::jlimit (0.0, 1.0, (now - start) / fadeMs));
}
} // namespace

bool isAllowedPercent (int percent) noexcept
{
    return std::find (std::begin (allowedPercents), std::end (allowedPercents), percent) != std::end (allowedPercents);
}

juce::PropertiesFile::Options settingsOptions (const juce::String& settingsName)
{
    return Orvane::ui::settingsOptions (settingsName, 3000);
}

juce::File settingsFile (const juce::String& settingsName)
{
    // Beside the processing settings.
    return Orvane::ui::settingsFileLocation (settingsOptions (settingsName));
}

//==============================================================================
Surface::Surface (std::unique_ptr<juce::Component> contentToOwn, const juce::String& applicationName,
                  const juce::Font& font, SizeRequest onSizeRequest)
    : content (std::move (contentToOwn)),
      settingsName ("Rescale-" + applicationName),
      rowFont (font),
      sizeRequest (std::move (onSizeRequest)),
      clock (highResNow)
{
    jassert (content != nullptr);

    if (content != nullptr)
    {
        // The content's own size, before any transform, is the 100 percent size from which the
        // other sizes are computed. The listener lets componentMovedOrResized() take a new base
        // when the content later changes size.
        baseWidth = content->getWidth();
        baseHeight = content->getHeight();
        addAndMakeVisible (*content);
        content->setTopLeftPosition (0, 0);
        content->addComponentListener (this);
    }

    {
        const auto file = settingsFile (settingsName);

        if (file != juce::File() && file.existsAsFile())
        {
            juce::PropertiesFile settings (file, settingsOptions (settingsName));
            const int saved = settings.getIntValue ("percent", 100);
            // A stored value outside allowedPercents counts as 100. Loading sets only the starting
            // currentPercent and requests no size; while no request is pending, a tick that
            // recognises the parent's size replaces it.
            currentPercent = isAllowedPercent (saved) ? saved : 100;
        }
    }

    resizeButton = std::make_unique<ResizeButton> (*this);
    resizeButton->onClick = [this] { toggleMenu(); };
    addAndMakeVisible (*resizeButton);

    // setSize() can call resized() at once, and resized() places resizeButton, so the button has
    // to exist by now.
    setSize (baseWidth, baseHeight);
    startTimer (idleIntervalMs);
}

Surface::~Surface()
{
    stopTimer();
    // The box uses menuLook and refers to this Surface, so it has to go while both still exist.
    destroyMenu();

    if (content != nullptr)
        content->removeComponentListener (this);
}

// An empty function brings back the default clock. Start times already stored are not converted,
// so a clock with another origin makes a running fade or a pending request jump.
void Surface::setClock (std::function<double()> newClock)
{
    clock = newClock != nullptr ? std::move (newClock) : std::function<double()> (highResNow);
}

Surface::MenuBox* Surface::getMenuBox() const noexcept
{
    return ownedMenuBox.get();
}

//==============================================================================
void Surface::applyScale (int percent, bool save)
{
    if (! isAllowedPercent (percent))
        percent = 100;

    // The last listed percent that fits and is not above the wanted one wins. The first entry is
    // the fallback even when it does not fit, so there is a size to request in every case.
    int choice = allowedPercents[0];

    for (auto p : allowedPercents)
        if (p <= percent && fitsOnDisplay (p))
            choice = p;

    // A requestedPercent of 0 means that no request is pending. The request is recorded before the
    // callback runs, so a callback that resizes the parent immediately finds the new state in
    // place. A later call replaces a pending request and restarts its timeout.
    requestedPercent = choice;
    saveWhenReached = save;
    confirmationPending = false;
    requestStartMs = now();

    if (sizeRequest != nullptr)
        sizeRequest (choice * baseWidth / 100, choice * baseHeight / 100);
}

// Compares the scaled size with the display's user area less 32 in width and 72 in height. For a
// base of 1000 x 600, k = 1 and a user area of 1440 x 900, 1408 x 828 is available: 125 percent
// needs 1250 x 750 and fits, 150 percent needs 1500 x 900 and does not. An unknown base size or
// display counts as fitting, so nothing is restricted without a measurement.
bool Surface::fitsOnDisplay (int percent) const
{
    if (baseWidth <= 0 || baseHeight <= 0)
        return true;

    const auto screenBounds = getScreenBounds();
    const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (screenBounds);

    if (display == nullptr)
        return true;

    // k is the number of screen units per unit of this component, so a scale applied further up
    // the parent chain is counted. A component without width uses 1 to avoid dividing by zero.
    const double k = getWidth() < 1 ? 1.0 : static_cast<double> (screenBounds.getWidth()) / getWidth();
    const auto area = display->userArea;
    const double availableWidth = std::max (0, area.getWidth() - 32);
    const double availableHeight = std::max (0, area.getHeight() - 72);

    return availableWidth * 100.0 >= percent * baseWidth * k
           && availableHeight * 100.0 >= percent * baseHeight * k;
}

std::vector<int> Surface::getOfferedPercents() const
{
    std::vector<int> offered;

    for (auto p : allowedPercents)
        if (fitsOnDisplay (p))
            offered.push_back (p);

    // The menu needs at least one row. This row may not fit, in which case Menu shows it disabled.
    if (offered.empty())
        offered.push_back (allowedPercents[0]);

    return offered;
}

// Recognises a percent by the parent's exact size, or gives 0 when none matches. The integer
// division has to stay the same as in applyScale(): a base width of 333 at 150 percent is
// requested as 499, and only the same truncation finds 499 again.
int Surface::detectShownPercent() const
{
    const auto* parent = getParentComponent();

    if (parent == nullptr)
        return 0;

    for (auto p : allowedPercents)
        if (p * baseWidth / 100 == parent->getWidth() && p * baseHeight / 100 == parent->getHeight())
            return p;

    return 0;
}

void Surface::saveCurrentPercent()
{
    const auto file = settingsFile (settingsName);

    if (file == juce::File())
        return;

    // Opening the file reads what it already holds, so its other values survive the save.
    juce::PropertiesFile settings (file, settingsOptions (settingsName));
    settings.setValue ("percent", currentPercent);
    settings.saveIfNeeded();
}

//==============================================================================
void Surface::setLocked (bool shouldBeLocked)
{
    if (shouldBeLocked == locked)
        return;

    locked = shouldBeLocked;

    if (locked)
    {
        // The menu goes before stopAnimations(), because destroyMenu() updates the button's
        // highlight and can start its timer again.
        closeMenuNow();
        startTimer (idleIntervalMs);
        resizeButton->stopAnimations();
        resizeButton->setAlpha (0.0f);
        resizeButton->setEnabled (false);
        resizeButton->setVisible (false);
    }
    else
    {
        // The button starts from alpha 0 before it becomes visible, so it does not flash at full
        // strength before the first fade tick.
        resizeButton->setAlpha (0.0f);
        resizeButton->startFadeIn();
        resizeButton->setEnabled (true);
        resizeButton->setVisible (true);
    }
}

//==============================================================================
void Surface::toggleMenu()
{
    // A menu that is closing is not treated as open: a click during its fade-out removes it and
    // builds a new one from the current percents.
    if (menuPhase == MenuPhase::opening || menuPhase == MenuPhase::open)
    {
        closeMenu();
        return;
    }

    if (locked || content == nullptr)
        return;

    destroyMenu(); // a menu still fading out goes at once

    menu = std::make_unique<Menu> (*this, getOfferedPercents(), currentPercent, rowFont);
    const int boxHeight = menu->getHeight();
    // The button's x less 84 leaves a gap of 4 beside the 80 wide menu, and the box ends 8 above
    // the content's bottom edge. These are unscaled content coordinates, so the box takes the
    // content's transform as well.
    const juce::Rectangle<int> area (resizeButton->getX() - 84, content->getHeight() - boxHeight - 8, menuWidth, boxHeight);

    ownedMenuBox = std::make_unique<MenuBox> (*this, *menu, area);
    ownedMenuBox->setTransform (content->getTransform());
    ownedMenuBox->setAlpha (0.0f);
    // Being modal lets the box hear of clicks elsewhere through inputAttemptWhenModal(), and
    // taking the focus brings it the Escape key.
    ownedMenuBox->enterModalState (true);
    startMenuFade (1.0f, MenuPhase::opening);
}

void Surface::closeMenu()
{
    if (ownedMenuBox == nullptr || menuPhase == MenuPhase::closing || menuPhase == MenuPhase::closed)
        return;

    // Modality ends before the fade rather than after it, so the rest of the window responds at
    // once. With mouse clicks off as well, the fading box cannot take a second choice.
    if (ownedMenuBox->isCurrentlyModal (false))
        ownedMenuBox->exitModalState (0);

    ownedMenuBox->setInterceptsMouseClicks (false, false);
    startMenuFade (0.0f, MenuPhase::closing);
}

void Surface::closeMenuNow()
{
    destroyMenu();
    startTimer (idleIntervalMs);
}

// Removes the menu without a fade and can be called when there is none. The box goes before menu
// because it was built on a reference to it, and it lets go of the look-and-feel before it is
// deleted.
void Surface::destroyMenu()
{
    if (ownedMenuBox != nullptr)
    {
        if (ownedMenuBox->isCurrentlyModal (false))
            ownedMenuBox->exitModalState (0);

        ownedMenuBox->setLookAndFeel (nullptr);
        removeChildComponent (ownedMenuBox.get());
        ownedMenuBox.reset();
    }

    menu.reset();
    menuPhase = MenuPhase::closed;

    if (resizeButton != nullptr)
        resizeButton->updateHighlightTarget();
}

// Starts from the alpha shown now, so closing a half-opened menu does not jump: from 0.6, a fade
// to 0 stands at 0.3 after 125 ms. The phase is set before the highlight update, which reads it.
void Surface::startMenuFade (float target, MenuPhase phase)
{
    fadeStartAlpha = ownedMenuBox != nullptr ? ownedMenuBox->getAlpha() : 0.0f;
    fadeTargetAlpha = target;
    fadeStartMs = now();
    menuPhase = phase;
    startTimer (fadeIntervalMs);
    resizeButton->updateHighlightTarget();
}

void Surface::rowClicked (int percent)
{
    // closeMenu() only starts a fade. This call comes from the row's own click handler, so
    // deleting the menu here would delete the row while it is still running.
    closeMenu();

    // The fit is tested again because the window may have moved to a smaller display since the
    // menu was built.
    if (fitsOnDisplay (percent))
        applyScale (percent, true);
}

//==============================================================================
void Surface::tick()
{
    const double t = now();

    // The order matters: the shown percent is settled before shrinkToFitDisplay() judges
    // currentPercent.
    advanceMenuFade (t);
    followShownPercent (t);
    shrinkToFitDisplay();
}

void Surface::advanceMenuFade (double t)
{
    // A box that is no longer on screen goes at once, without a fade.
    if (ownedMenuBox != nullptr && ! isShowing())
        closeMenuNow();

    if (ownedMenuBox != nullptr && (menuPhase == MenuPhase::opening || menuPhase == MenuPhase::closing))
    {
        const float u = static_cast<float> (std::min (1.0, (t - fadeStartMs) / fadeMs));
        ownedMenuBox->setAlpha (fadeStartAlpha + (fadeTargetAlpha - fadeStartAlpha) * std::max (0.0f, u));

        if (u >= 1.0f)
        {
            if (menuPhase == MenuPhase::closing)
                destroyMenu();
            else
                menuPhase = MenuPhase::open;

            startTimer (idleIntervalMs);
            resizeButton->updateHighlightTarget();
        }
    }

    // Modal state can also end without closeMenu(), and the menu then has to fade out too. The
    // closing phase is left out because closeMenu() has already ended the modal state there.
    if (ownedMenuBox != nullptr && (menuPhase == MenuPhase::open || menuPhase == MenuPhase::opening)
        && ! ownedMenuBox->isCurrentlyModal (false))
        closeMenu();
}

/** A requested size counts as reached once the parent has shown it on two ticks in a row; a
    request not reached in time gives way to what is shown. */
void Surface::followShownPercent (double t)
{
    const int shown = detectShownPercent();

    if (requestedPercent != 0)
    {
        if (shown == requestedPercent)
        {
            if (! confirmationPending)
            {
                confirmationPending = true;
            }
            else
            {
                // currentPercent changes before the save, since saveCurrentPercent() writes that
                // field.
                currentPercent = requestedPercent;
                requestedPercent = 0;
                confirmationPending = false;

                if (saveWhenReached)
                    saveCurrentPercent();

                saveWhenReached = false;
            }
        }
        else
        {
            // A mismatch between two matches starts the count again, so a size passed through
            // briefly during a resize is not taken as reached.
            confirmationPending = false;

            if (t - requestStartMs > requestTimeoutMs)
            {
                requestedPercent = 0;
                saveWhenReached = false;

                // When the shown size matches an allowed percent it becomes current; otherwise the
                // last known percent stays. Requesting that size again brings a parent left at an
                // in-between size back to a listed one. This request is not tracked, so it cannot
                // time out and repeat itself.
                if (shown != 0)
                    currentPercent = shown;

                if (sizeRequest != nullptr)
                    sizeRequest (currentPercent * baseWidth / 100, currentPercent * baseHeight / 100);
            }
        }
    }
    else if (shown != 0)
    {
        // With no request pending, a size set from outside is adopted but not saved.
        currentPercent = shown;
    }
}

void Surface::shrinkToFitDisplay()
{
    if (currentPercent > allowedPercents[0] && ! fitsOnDisplay (currentPercent))
    {
        // The latch allows one request per misfit. Without it each tick would call applyScale()
        // again, restarting the timeout and clearing the confirmation, so the request could never
        // finish. It is released once the current percent fits. The smaller size is not saved, so
        // the user's stored choice survives a spell on a small display.
        if (! shrinkLatch)
        {
            shrinkLatch = true;
            closeMenuNow();
            applyScale (currentPercent, false);
        }
    }
    else if (fitsOnDisplay (currentPercent))
    {
        shrinkLatch = false;
    }
}

//==============================================================================
void Surface::resized()
{
    if (content == nullptr || baseWidth <= 0 || baseHeight <= 0)
        return;

    // The smaller ratio keeps the proportions and shows the whole content: a base of 800 x 600 in
    // 1200 x 750 gives min (1.25, 1.5) = 1.25, drawn at 1000 x 750.
    const auto s = std::min (static_cast<float> (getHeight()) / static_cast<float> (baseHeight),
                             static_cast<float> (getWidth()) / static_cast<float> (baseWidth));
    const auto transform = juce::AffineTransform::scale (s);

    content->setTransform (transform);
    resizeButton->setTransform (transform);
    // The bounds are in unscaled content coordinates; the transform then keeps the button in the
    // content's bottom right corner at any scale.
    resizeButton->setBounds (baseWidth - 36, baseHeight - 34, 28, 28);

    if (ownedMenuBox != nullptr)
        ownedMenuBox->setTransform (transform);
}

void Surface::componentMovedOrResized (juce::Component& c, bool, bool wasResized)
{
    if (&c != content.get() || ! wasResized)
        return;

    if (c.getWidth() == baseWidth && c.getHeight() == baseHeight)
        return;

    baseWidth = c.getWidth();
    baseHeight = c.getHeight();
    closeMenuNow();

    // A pending request is repeated for the new base with its save flag, so the user's choice is
    // not lost. Otherwise the current percent is requested without saving, as it has not changed.
    const bool pending = requestedPercent != 0;
    applyScale (pending ? requestedPercent : currentPercent, pending && saveWhenReached);
    // The Surface may keep its size while the base changes, so the scale is worked out again here:
    // a width of 1200 over a base of 800 is 1.5, but over 1000 it is 1.2.
    resized();
}

//==============================================================================
Surface::ResizeButton::ResizeButton (Surface& owner)
    : juce::Button ("Interface size"),
      surface (owner),
      icon (makeIcon())
{
    setWantsKeyboardFocus (false);
    setMouseClickGrabsKeyboardFocus (false);
}

juce::Path Surface::ResizeButton::makeIcon()
{
    juce::Path p;
    p.startNewSubPath (4.0f, 10.0f);
    p.lineTo (4.0f, 4.0f);
    p.lineTo (10.0f, 4.0f);
    p.startNewSubPath (4.0f, 4.0f);
    p.lineTo (10.0f, 10.0f);
    p.startNewSubPath (20.0f, 14.0f);
    p.lineTo (20.0f, 20.0f);
    p.lineTo (14.0f, 20.0f);
    p.startNewSubPath (20.0f, 20.0f);
    p.lineTo (14.0f, 14.0f);
    return p;
}

void Surface::ResizeButton::updateHighlightTarget()
{
    const bool menuShown = surface.getMenuPhase() == MenuPhase::opening || surface.getMenuPhase() == MenuPhase::open;
    const float target = (menuShown || isOver() || isDown()) ? 1.0f : 0.0f;

    // Returning early keeps repeated calls with the same target from restarting a fade that is
    // already running.
    if (! differs (target, highlightTarget))
        return;

    highlightStart = highlight;
    highlightTarget = target;
    highlightStartMs = surface.now();
    startTimer (fadeIntervalMs);
}

void Surface::ResizeButton::startFadeIn()
{
    fadeInStartMs = surface.now();
    fadingIn = true;
    startTimer (fadeIntervalMs);
}

void Surface::ResizeButton::stopAnimations()
{
    stopTimer();
    fadingIn = false;
    highlight = highlightStart = highlightTarget = 0.0f;
    // A start time far in the past makes linearProgress() give 1 and lets tick() stop the timer,
    // so no old fade resumes.
    highlightStartMs = -1.0e9;
}

void Surface::ResizeButton::tick()
{
    const double t = surface.now();

    if (fadingIn)
    {
        const float u = linearProgress (t, fadeInStartMs);
        setAlpha (smoothstep (u));

        if (u >= 1.0f)
            fadingIn = false;
    }

    // The highlight runs linearly, while the fade-in above is eased: a quarter of the way in,
    // smoothstep gives an alpha of about 0.16.
    const float level = highlightStart + (highlightTarget - highlightStart) * linearProgress (t, highlightStartMs);

    if (differs (level, highlight))
    {
        highlight = level;
        repaint();
    }

    // The timer serves both animations and stops when neither needs it. By then the progress is 1,
    // so the final level has already been applied in this tick.
    if (! fadingIn && t - highlightStartMs > fadeMs)
        stopTimer();
}

void Surface::ResizeButton::paintButton (juce::Graphics& g, bool, bool)
{
    const juce::Rectangle<float> area (6.0f, 6.0f, juce::jmax (0.0f, static_cast<float> (getWidth()) - 12.0f),
                                       juce::jmax (0.0f, static_cast<float> (getHeight()) - 12.0f));

    if (area.isEmpty())
        return;

    // The icon's bounds grow by half the 1.75 stroke width on each side, so the lines along its
    // edge count in the fit.
    const auto placement = juce::RectanglePlacement (juce::RectanglePlacement::centred)
                               .getTransformToFit (icon.getBounds().expanded (0.875f), area);

    g.setColour (juce::Colours::white.withAlpha (0.72f + 0.28f * juce::jlimit (0.0f, 1.0f, highlight)));
    g.strokePath (icon, juce::PathStrokeType (1.75f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt), placement);
}

//==============================================================================
Surface::Row::Row (Surface& owner, int value, bool isSelectedRow, bool top, bool bottom, const juce::Font& fontForRow)
    : juce::Button (juce::String (value) + "%"),
      surface (owner),
      percent (value),
      selected (isSelectedRow),
      roundTop (top),
      roundBottom (bottom),
      font (fontForRow)
{
    setButtonText (juce::String (value) + "%");
    setWantsKeyboardFocus (false);
    setMouseClickGrabsKeyboardFocus (false);
    onClick = [this] { surface.rowClicked (percent); };
}

void Surface::Row::animateTo (float target)
{
    // Starting from the present hover level keeps a quick enter and exit from jumping.
    hoverStart = hover;
    hoverTarget = target;
    hoverStartMs = surface.now();
    startTimer (fadeIntervalMs);
}

void Surface::Row::tick()
{
    const float u = linearProgress (surface.now(), hoverStartMs);
    hover = hoverStart + (hoverTarget - hoverStart) * u;
    repaint();

    if (u >= 1.0f)
        stopTimer();
}

void Surface::Row::mouseEnter (const juce::MouseEvent& e)
{
    animateTo (1.0f);
    juce::Button::mouseEnter (e);
}

void Surface::Row::mouseExit (const juce::MouseEvent& e)
{
    animateTo (0.0f);
    juce::Button::mouseExit (e);
}

void Surface::Row::paintButton (juce::Graphics& g, bool, bool)
{
    const float w = static_cast<float> (getWidth()), h = static_cast<float> (getHeight());

    if (hover > 0.0f)
    {
        juce::Path background;
        // Only the first and last rows have rounded outer corners, following the menu's own radius
        // of 12; rows between them fill square.
        background.addRoundedRectangle (0.0f, 0.0f, w, h, 12.0f, 12.0f, roundTop, roundTop, roundBottom, roundBottom);
        g.setColour (Orvane::ui::neutralGrey.withAlpha (juce::jlimit (0.0f, 1.0f, hover)));
        g.fillPath (background);
    }

    if (selected)
    {
        g.setColour (Orvane::ui::accentPink);
        g.fillRoundedRectangle (10.0f, (h - 16.0f) / 2.0f, 2.0f, 16.0f, 1.0f);
    }

    g.setColour (selected ? selectedTextColour : rowTextColour);
    g.setFont (font);
    g.drawText (getButtonText(), getLocalBounds(), juce::Justification::centred, false);
}

//==============================================================================
Surface::Menu::Menu (Surface& owner, const std::vector<int>& percents, int current, const juce::Font& font)
{
    // The extra 8 is a margin of 4 above and below the rows: three rows give a height of 104, with
    // the last one from 68 to 100.
    const int count = static_cast<int> (percents.size());
    setSize (menuWidth, count * rowHeight + 8);

    for (int i = 0; i < count; ++i)
    {
        const int value = percents[static_cast<size_t> (i)];
        auto row = std::make_unique<Row> (owner, value, value == current, i == 0, i == count - 1, font);
        row->setBounds (0, rowHeight * i + 4, menuWidth, rowHeight);
        row->setEnabled (owner.fitsOnDisplay (value));
        addAndMakeVisible (*row);
        rows.push_back (std::move (row));
    }
}

void Surface::Menu::paint (juce::Graphics& g)
{
    g.setColour (menuColour);
    g.fillRoundedRectangle (getLocalBounds().toFloat(), 12.0f);
}

//==============================================================================
Surface::MenuBox::MenuBox (Surface& owner, Menu& menuToShow, juce::Rectangle<int> area)
    : juce::CallOutBox (menuToShow, area, &owner),
      surface (owner)
{
    setArrowSize (0.0f);
    setLookAndFeel (&owner.menuLook);
    setWantsKeyboardFocus (true);
    // The CallOutBox constructor chooses a position of its own around the area, so the wanted
    // bounds are set after it.
    setBounds (area);
}

bool Surface::MenuBox::hitTest (int x, int y)
{
    return getLocalBounds().contains (x, y);
}

// Replaces the base class's own dismissal with the fading one.
void Surface::MenuBox::inputAttemptWhenModal()
{
    surface.closeMenu();
}

bool Surface::MenuBox::keyPressed (const juce::KeyPress& key)
{
    if (key.getKeyCode() == juce::KeyPress::escapeKey)
    {
        surface.closeMenu();
        return true;
    }

    return false;
}

//==============================================================================
AppContent::~AppContent() = default;

void AppContent::setSurface (std::unique_ptr<Surface> newSurface)
{
    // The old surface is detached before the assignment below deletes it. Passing null just
    // removes it.
    if (surface != nullptr)
        removeChildComponent (surface.get());

    surface = std::move (newSurface);

    if (surface != nullptr)
    {
        addAndMakeVisible (*surface);
        surface->setBounds (getLocalBounds());
    }
}

void AppContent::resized()
{
    if (surface != nullptr)
        surface->setBounds (getLocalBounds());
}
} // namespace orvaneRescale
