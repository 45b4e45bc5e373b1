/*
 * Finds left and right mono files that belong together by their names, then confirms each
 * candidate from its audio headers. findLRPairs has parseLRName split each name into stem and
 * marker and collects the sides in a map keyed by folder, stem and extension. Groups with both
 * sides pass the name checks first and the header checks second, so files are opened only when
 * their names already fit. The first problem found becomes the group's single warning; a group
 * without problems becomes a pair. Pairs are finally sorted into input order, while warnings keep
 * the key order.
 */
#include "preflight/LRPairs.h"

#include "engine/AudioInput.h"
#include "engine/OutputWriting.h"
#include "preflight/DisplayText.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace
{
// One suffix and the side it stands for; bare marks a letter without a separator, which
// nameProblem does not let pair with a separated one.
struct LRMarker
{
    const char* text;
    bool isLeft;
    bool bare;
};

// First match wins: the separated markers must come before the bare letters, or "Kick_L" would be
// read as the bare "L" of the stem "Kick_".
constexpr LRMarker lrMarkers[] = {
    { " L", true, false },
    { " R", false, false },
    { "_L", true, false },
    { "_R", false, false },
    { "-L", true, false },
    { "-R", false, false },
    { ".L", true, false },
    { ".R", false, false },
    { "L", true, true },
    { "R", false, true },
};

// The sides collected for one key. A side's file, index and bare flag mean something only once its
// has flag is set.
struct LRGroup
{
    juce::File left, right;
    bool hasLeft = false, hasRight = false;
    int leftIndex = 0;
    bool leftBare = false, rightBare = false;
    bool ambiguous = false;
    juce::String baseName;
    juce::String extension; // lower-cased, with its dot; the same for both sides
};

/** Ordered by key: warnings come out in ascending key order (plain code-point comparison). */
using LRGroups = std::map<juce::String, LRGroup>;

// Gives 0 for an infinite or NaN rate, which headerProblem then refuses. Rounding lets 44099.6 and
// 44100 count as the same rate.
juce::int64 roundedRate (double sampleRate)
{
    return std::isfinite (sampleRate) ? static_cast<juce::int64> (std::llround (sampleRate)) : 0;
}

/** Takes the file as its group's side; a second file for a side whose first still exists makes
    the group ambiguous. */
void addToGroup (LRGroup& group, const juce::File& file, const LRNameMatch& match, int index)
{
    if (match.isLeft)
    {
        // Files such as "Kick_L" and "Kick-L" share a stem and both claim the left. The first is
        // kept and the group marked; if the first has vanished from disk, the new one takes its
        // place.
        if (group.hasLeft && group.left.existsAsFile())
        {
            group.ambiguous = true;
            return;
        }
        group.left = file;
        group.hasLeft = true;
        group.leftIndex = index;
        group.leftBare = match.bare;
        return;
    }

    if (group.hasRight && group.right.existsAsFile())
    {
        group.ambiguous = true;
        return;
    }
    group.right = file;
    group.hasRight = true;
    group.rightBare = match.bare;
}

/** The files with a marker, grouped by folder, stem and extension without regard to case. */
[[nodiscard]] LRGroups groupByStem (const std::vector<juce::File>& files)
{
    LRGroups groups;
    for (size_t i = 0; i < files.size(); ++i)
    {
        const auto& file = files[i];
        const auto match = parseLRName (file);
        if (! match.matched)
            continue;

        const auto extension = file.getFileExtension().toLowerCase();
        // The line breaks keep the three parts apart, so the end of one can't be read as the start
        // of the next. The separator is not part of the key: "Kick_L", "Kick-L" and "KickL" all
        // give the stem "Kick".
        const auto key = file.getParentDirectory().getFullPathName().toLowerCase() + "\n" + match.stem.toLowerCase()
                         + "\n" + extension;
        auto& group = groups[key];
        // Set again for each file, so the last one decides the letter case: "Kick_L" followed by
        // "kick_R" gives "kick".
        group.baseName = match.stem;
        group.extension = extension;
        addToGroup (group, file, match, static_cast<int> (i));
    }
    return groups;
}

/** Why the names alone keep the group from being joined, or nullptr. */
[[nodiscard]] const char* nameProblem (const LRGroup& group)
{
    if (group.ambiguous)
        return "L/R pair skipped, ambiguous duplicate side: ";
    // "KickL" and "Kick_R" land in one group but are refused here. Two different separators, as in
    // "Kick-L" and "Kick_R", are accepted.
    if (group.leftBare != group.rightBare)
        return "L/R pair skipped, bare L/R suffix must be used on both sides: ";
    return nullptr;
}

// Subtracts the smaller length from the larger, so the result is never negative.
[[nodiscard]] juce::int64 lengthDifference (const juce::AudioFormatReader& left, const juce::AudioFormatReader& right)
{
    return left.lengthInSamples > right.lengthInSamples ? left.lengthInSamples - right.lengthInSamples
                                                        : right.lengthInSamples - left.lengthInSamples;
}

/** Why the two headers keep the group from being joined, or nullptr. Either reader may be null. */
[[nodiscard]] const char* headerProblem (const LRGroup& group, const juce::AudioFormatReader* left,
                                         const juce::AudioFormatReader* right)
{
    // Must come first, since the later checks use both readers.
    if (left == nullptr || right == nullptr)
        return "L/R pair skipped, could not read both files: ";
    if (left->numChannels != 1 || right->numChannels != 1)
        return "L/R pair skipped, both files must be mono: ";

    const auto rate = roundedRate (left->sampleRate);
    // The upper limit matters because makePair stores the rate as an int.
    if (! (rate > 0 && rate == roundedRate (right->sampleRate) && rate <= std::numeric_limits<int>::max()))
        return "L/R pair skipped, sample rates do not match: ";
    // Other formats may differ in depth; the pair then takes the left file's.
    if (group.extension == ".flac" && left->bitsPerSample != right->bitsPerSample)
        return "L/R pair skipped, FLAC bit depths do not match: ";

    // 10 ms in samples, rounded: 441 at 44100 Hz, so a difference of 441 passes and 442 does not.
    // An empty file is refused with the same message.
    const auto tolerance = static_cast<juce::int64> (std::llround (static_cast<double> (rate) * 0.01));
    if (! (left->lengthInSamples > 0 && right->lengthInSamples > 0 && lengthDifference (*left, *right) <= tolerance))
        return "L/R pair skipped, lengths differ by more than 10 ms: ";
    return nullptr;
}

// Expects a group and readers that headerProblem has accepted: the narrowing of the rate relies on
// its range check, and taking the left rate relies on both being equal.
[[nodiscard]] LRPair makePair (const LRGroup& group, const juce::AudioFormatReader& left,
                               const juce::AudioFormatReader& right)
{
    LRPair pair;
    pair.left = group.left;
    pair.right = group.right;
    pair.baseName = group.baseName;
    pair.leftIndex = group.leftIndex;
    pair.sampleRate = static_cast<int> (roundedRate (left.sampleRate));
    pair.bitsPerSample = static_cast<int> (left.bitsPerSample);
    pair.lengthInSamples = std::max (left.lengthInSamples, right.lengthInSamples);
    pair.lengthDifference = lengthDifference (left, right);
    pair.needsPadding = pair.lengthDifference > 0;
    return pair;
}
} // namespace

LRNameMatch parseLRName (const juce::File& file)
{
    const auto name = file.getFileNameWithoutExtension().trim();

    LRNameMatch match;
    for (const auto& marker : lrMarkers)
    {
        const juce::String markerText (marker.text);
        // A marker as long as the whole name would leave no stem. A file named "_L" therefore
        // skips the separated marker and matches the bare "L" with the stem "_".
        if (markerText.length() >= name.length() || ! name.endsWithIgnoreCase (markerText))
            continue;

        // Trimmed again so that "Kick _L" and "Kick_R" share the stem "Kick".
        const auto stem = name.dropLastCharacters (markerText.length()).trim();
        if (stem.isEmpty())
            continue;

        match.matched = true;
        match.isLeft = marker.isLeft;
        match.bare = marker.bare;
        match.stem = stem;
        break;
    }
    return match;
}

LRPairScan findLRPairs (juce::AudioFormatManager& formatManager, const std::vector<juce::File>& files,
                        const juce::File& targetFolder, bool relativeNames)
{
    LRPairScan scan;
    for (const auto& entry : groupByStem (files))
    {
        const auto& group = entry.second;
        // One-sided groups are dropped without a warning, because ordinary names match too:
        // "Vocal" reads as the bare left side of "Voca".
        if (! (group.hasLeft && group.hasRight && group.left.existsAsFile() && group.right.existsAsFile()))
            continue;

        const auto warn = [&] (const char* reason) {
            scan.warnings.push_back (juce::String (reason) + displayPathFor (group.left, targetFolder, relativeNames) + " + "
                                     + displayPathFor (group.right, targetFolder, relativeNames));
        };

        if (const auto* problem = nameProblem (group))
        {
            warn (problem);
            continue;
        }

        // Both readers live only for this group.
        const auto leftReader = openAudioReader (formatManager, group.left);
        // The right file is not opened when the left one failed; headerProblem reports the null
        // reader.
        const auto rightReader = leftReader != nullptr ? openAudioReader (formatManager, group.right) : nullptr;
        if (const auto* problem = headerProblem (group, leftReader.get(), rightReader.get()))
        {
            warn (problem);
            continue;
        }

        scan.pairs.push_back (makePair (group, *leftReader, *rightReader));
    }

    // The map yields groups in key order, so the pairs are put back in the order of their left
    // files in the input list.
    std::stable_sort (scan.pairs.begin(), scan.pairs.end(),
                      [] (const LRPair& a, const LRPair& b) { return a.leftIndex < b.leftIndex; });
    return scan;
}

bool pairFitsInMemory (const LRPair& pair, int targetSampleRate)
{
    // Passes the longer of the two lengths, as stored by makePair, so the estimate is not based on
    // the shorter side.
    return joinFitsInMemory ({ pair.left, pair.right, pair.lengthInSamples, pair.sampleRate }, targetSampleRate);
}
