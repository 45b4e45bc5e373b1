#include "ui/FontFallback.h"

namespace Orvane::ui
{
namespace
{
/** A character no font maps (a Unicode noncharacter): what a typeface draws for it is its
    "missing" glyph. */
constexpr juce::juce_wchar probeForMissing = 0xFFFF;

/** The outline a typeface draws for c, as text, or nothing when it draws none. */
juce::String outlineOf (juce::Typeface& typeface, juce::juce_wchar c)
{
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    typeface.getGlyphPositions (juce::String::charToString (c), glyphs, offsets);
    if (glyphs.isEmpty() || glyphs.getFirst() < 0)
        return {};

    juce::Path path;
    if (! typeface.getOutlineForGlyph (glyphs.getFirst(), path))
        return {};
    return path.toString();
}

/** The style to take of a family: its regular face when it has one. */
juce::String regularStyleOf (const juce::String& family)
{
    const auto styles = juce::Font::findAllTypefaceStyles (family);
    for (const char* wanted : { "Regular", "Book", "Normal", "Medium", "Roman" })
        if (styles.contains (wanted))
            return wanted;
    return styles.isEmpty() ? juce::String ("Regular") : styles[0];
}
} // namespace

FontFallback::FontFallback (juce::Typeface::Ptr primaryTypeface) : primary (std::move (primaryTypeface)) {}

bool FontFallback::hasGlyph (juce::Typeface& typeface, juce::juce_wchar c)
{
    // Typefaces answer every character with some glyph; one that lacks c answers with the glyph
    // it also draws for a character no font has.
    const auto outline = outlineOf (typeface, c);
    return outline.isNotEmpty() && outline != outlineOf (typeface, probeForMissing);
}

void FontFallback::listCandidates()
{
    listed = true;
    const auto families = juce::Font::findAllTypefaceNames();
    const auto primaryName = primary != nullptr ? primary->getName() : juce::String();

    for (const bool monospaced : { true, false })
        for (const auto& family : families)
            if (family.containsIgnoreCase ("mono") == monospaced && family != primaryName)
                candidates.push_back ({ family, regularStyleOf (family), nullptr, false });
}

juce::Typeface::Ptr FontFallback::candidateTypeface (Candidate& candidate)
{
    if (! candidate.tried)
    {
        candidate.tried = true;
        // The system's own typeface for the family, not a look-and-feel's choice for its name.
        candidate.typeface = juce::Typeface::createSystemTypefaceFor (juce::Font (candidate.family, candidate.style, 15.0f));
    }
    return candidate.typeface;
}

juce::Typeface::Ptr FontFallback::typefaceFor (juce::juce_wchar c)
{
    if (primary == nullptr)
        return primary;

    // Printable ASCII is in every terminal font.
    if (c >= 0x20 && c < 0x7f)
        return primary;

    if (const auto known = choice.find (c); known != choice.end())
        return known->second < 0 ? primary : candidates[static_cast<size_t> (known->second)].typeface;

    int chosen = -1;
    if (! hasGlyph (*primary, c))
    {
        if (! listed)
            listCandidates();

        for (size_t i = 0; i < candidates.size() && chosen < 0; ++i)
            if (auto t = candidateTypeface (candidates[i]); t != nullptr && hasGlyph (*t, c))
                chosen = static_cast<int> (i);
    }

    choice[c] = chosen;
    return chosen < 0 ? primary : candidates[static_cast<size_t> (chosen)].typeface;
}
} // namespace Orvane::ui
