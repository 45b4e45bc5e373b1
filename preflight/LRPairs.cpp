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
struct LRMarker
{
    const char* text;
    bool isLeft;
    bool bare;
};

// First match wins: the separated markers must come before the bare letters, or "Kick_L" would be
// read as the bare "L" of the stem "Kick_".
constexpr LRMarker lrMarkers[] = {
    { " L", true, false }, { " R", false, false }, { "_L", true, false }, { "_R", false, false },
    { "-L", true, false }, { "-R", false, false }, { ".L", true, false }, { ".R", false, false },
    { "L", true, true },   { "R", false, true },
};

/** The file name: the text after the last separator of the full path. */
juce::String fileNameOf (const juce::File& file)
{
    const auto path = file.getFullPathName();
    return path.substring (path.lastIndexOfChar (juce::File::getSeparatorChar()) + 1);
}

/** The extension with its dot, lower-cased, or empty when the name has no '.'. */
juce::String lowerExtensionOf (const juce::File& file)
{
    const auto name = fileNameOf (file);
    const auto dot = name.lastIndexOfChar ('.');
    return dot < 0 ? juce::String() : name.substring (dot).toLowerCase();
}

struct LRGroup
{
    juce::File left, right;
    bool hasLeft = false, hasRight = false;
    int leftIndex = 0;
    bool leftBare = false, rightBare = false;
    bool ambiguous = false;
    juce::String baseName;
};

juce::int64 roundedRate (double sampleRate)
{
    return std::isfinite (sampleRate) ? static_cast<juce::int64> (std::llround (sampleRate)) : 0;
}
} // namespace

LRNameMatch parseLRName (const juce::File& file)
{
    auto name = fileNameOf (file);
    const auto dot = name.lastIndexOfChar ('.');
    if (dot > 0)
        name = name.substring (0, dot);
    name = name.trim();

    LRNameMatch match;
    for (const auto& marker : lrMarkers)
    {
        const juce::String markerText (marker.text);
        if (markerText.length() >= name.length() || ! name.endsWithIgnoreCase (markerText))
            continue;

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
    // Ordered by key: warnings come out in ascending key order (plain code-point comparison).
    std::map<juce::String, LRGroup> groups;

    for (size_t i = 0; i < files.size(); ++i)
    {
        const auto& file = files[i];
        const auto match = parseLRName (file);
        if (! match.matched)
            continue;

        const auto key = file.getParentDirectory().getFullPathName().toLowerCase() + "\n" + match.stem.toLowerCase()
                         + "\n" + lowerExtensionOf (file);
        auto& group = groups[key];
        group.baseName = match.stem;

        if (match.isLeft)
        {
            if (! group.hasLeft || ! group.left.existsAsFile())
            {
                group.left = file;
                group.hasLeft = true;
                group.leftIndex = static_cast<int> (i);
                group.leftBare = match.bare;
            }
            else
            {
                group.ambiguous = true;
            }
        }
        else
        {
            if (! group.hasRight || ! group.right.existsAsFile())
            {
                group.right = file;
                group.hasRight = true;
                group.rightBare = match.bare;
            }
            else
            {
                group.ambiguous = true;
            }
        }
    }

    LRPairScan scan;
    for (const auto& [key, group] : groups)
    {
        juce::ignoreUnused (key);
        if (! (group.hasLeft && group.hasRight && group.left.existsAsFile() && group.right.existsAsFile()))
            continue;

        const auto names = displayPathFor (group.left, targetFolder, relativeNames) + " + "
                           + displayPathFor (group.right, targetFolder, relativeNames);
        const auto warn = [&scan, &names] (const char* reason) { scan.warnings.push_back (juce::String (reason) + names); };

        if (group.ambiguous)
        {
            warn ("L/R pair skipped, ambiguous duplicate side: ");
            continue;
        }
        if (group.leftBare != group.rightBare)
        {
            warn ("L/R pair skipped, bare L/R suffix must be used on both sides: ");
            continue;
        }

        // Both readers live only for this group.
        const auto leftReader = openAudioReader (formatManager, group.left);
        const auto rightReader = leftReader != nullptr ? openAudioReader (formatManager, group.right) : nullptr;
        if (leftReader == nullptr || rightReader == nullptr)
        {
            warn ("L/R pair skipped, could not read both files: ");
            continue;
        }
        if (leftReader->numChannels != 1 || rightReader->numChannels != 1)
        {
            warn ("L/R pair skipped, both files must be mono: ");
            continue;
        }

        const auto leftRate = roundedRate (leftReader->sampleRate);
        const auto rightRate = roundedRate (rightReader->sampleRate);
        if (! (leftRate > 0 && leftRate == rightRate && leftRate <= std::numeric_limits<int>::max()))
        {
            warn ("L/R pair skipped, sample rates do not match: ");
            continue;
        }
        if (lowerExtensionOf (group.left) == ".flac" && leftReader->bitsPerSample != rightReader->bitsPerSample)
        {
            warn ("L/R pair skipped, FLAC bit depths do not match: ");
            continue;
        }

        const auto tolerance = static_cast<juce::int64> (std::llround (static_cast<double> (leftRate) * 0.01));
        const auto leftLength = leftReader->lengthInSamples;
        const auto rightLength = rightReader->lengthInSamples;
        const auto difference = leftLength > rightLength ? leftLength - rightLength : rightLength - leftLength;
        if (! (leftLength > 0 && rightLength > 0 && difference <= tolerance))
        {
            warn ("L/R pair skipped, lengths differ by more than 10 ms: ");
            continue;
        }

        LRPair pair;
        pair.left = group.left;
        pair.right = group.right;
        pair.baseName = group.baseName;
        pair.leftIndex = group.leftIndex;
        pair.sampleRate = static_cast<int> (leftRate);
        pair.bitsPerSample = static_cast<int> (leftReader->bitsPerSample);
        pair.lengthInSamples = std::max (leftLength, rightLength);
        pair.lengthDifference = difference;
        pair.needsPadding = difference > 0;
        scan.pairs.push_back (pair);
    }

    std::stable_sort (scan.pairs.begin(), scan.pairs.end(),
                      [] (const LRPair& a, const LRPair& b) { return a.leftIndex < b.leftIndex; });
    return scan;
}

bool pairFitsInMemory (const LRPair& pair, int targetSampleRate)
{
    return joinFitsInMemory ({ pair.left, pair.right, pair.lengthInSamples, pair.sampleRate }, targetSampleRate);
}
