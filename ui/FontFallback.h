#pragma once

#include <juce_graphics/juce_graphics.h>

#include <unordered_map>
#include <vector>

namespace Orvane::ui
{
/** Font fallback through the installed fonts: for a character that a typeface cannot draw, the
    first installed typeface that can. Installed families whose name says "Mono" are tried first,
    so fallback text stays monospaced where it can; then the others, in the system's order. Each
    character's answer is looked up once and kept. Message thread only. */
class FontFallback
{
public:
    explicit FontFallback (juce::Typeface::Ptr primaryTypeface);

    /** The typeface to draw c with: the primary one when it has a glyph for c (or when no
        installed typeface has one), else the first installed typeface that has one. */
    [[nodiscard]] juce::Typeface::Ptr typefaceFor (juce::juce_wchar c);

    [[nodiscard]] const juce::Typeface::Ptr& getPrimary() const noexcept { return primary; }

    /** True when the typeface draws c with a glyph of its own rather than its "missing" glyph. */
    [[nodiscard]] static bool hasGlyph (juce::Typeface& typeface, juce::juce_wchar c);

private:
    struct Candidate
    {
        juce::String family, style;
        juce::Typeface::Ptr typeface; // made on first need
        bool tried = false;
    };

    [[nodiscard]] juce::Typeface::Ptr candidateTypeface (Candidate& candidate);
    void listCandidates();

    juce::Typeface::Ptr primary;
    std::vector<Candidate> candidates;
    bool listed = false;
    std::unordered_map<juce::juce_wchar, int> choice; // character to candidate index, -1 for the primary
};
} // namespace Orvane::ui
