#include "app/ProcessingSettings.h"

#include <cmath>

PreflightRequest makePreflightRequest (const ProcessingSettings& s, const juce::String& targetFolder)
{
    PreflightRequest r;
    r.targetFolder = targetFolder;
    r.chunkSeconds = s.chunkSeconds;
    r.corrThreshold = s.corrThreshold;
    r.midSideTrigger = s.midSideTrigger;
    r.pannedMonoMaxDiffDb = s.pannedMonoMaxDiffDb;
    r.targetSampleRate = s.targetSampleRate;
    r.preserveOriginalFormat = s.preserveOriginalFormat;
    r.targetBitDepth = s.targetBitDepth;
    r.normaliseOn = s.normaliseOn;
    r.normaliseTargetDb = s.normaliseTargetDb;
    r.detectDupEmpty = s.detectDupEmpty;
    r.detectClipped = s.detectClipped;
    r.skipEmptyAndDup = s.skipEmptyAndDup;
    r.includeSubfolders = s.includeSubfolders;
    r.joinLRMonoPairs = s.joinLRMonoPairs;
    r.stripSilentStereoSide = s.stripSilentStereoSide;
    return r;
}

ProcessingRequest makeProcessingRequest (const ProcessingSettings& s, const juce::String& targetFolder,
                                         const juce::StringArray& files)
{
    ProcessingRequest r;
    r.targetFolder = targetFolder;
    r.files = files;
    r.appendMono = s.appendMono;
    r.prefixSequential = s.prefixSequential;
    r.keepSameFolder = s.keepSameFolder;
    r.chunkSeconds = s.chunkSeconds;
    r.corrThreshold = s.corrThreshold;
    r.midSideTrigger = s.midSideTrigger;
    r.pannedMonoMaxDiffDb = s.pannedMonoMaxDiffDb;
    r.targetSampleRate = s.targetSampleRate;
    r.preserveOriginalFormat = s.preserveOriginalFormat;
    r.targetBitDepth = s.targetBitDepth;
    r.normaliseOn = s.normaliseOn;
    r.normaliseTargetDb = s.normaliseTargetDb;
    r.skipEmptyAndDup = s.skipEmptyAndDup;
    r.detectDupEmpty = s.detectDupEmpty;
    r.detectClipped = s.detectClipped;
    r.joinLRMonoPairs = s.joinLRMonoPairs;
    r.stripSilentStereoSide = s.stripSilentStereoSide;
    return r;
}

int sampleRateFromText (const juce::String& text)
{
    const auto trimmed = text.trim();
    if (trimmed == "Preserve")
        return 0;

    const double x = trimmed.replaceCharacter ('k', ' ').trim().getDoubleValue();
    // Halves round away from zero, as everywhere in the program.
    return static_cast<int> (std::round (x >= 1000.0 ? x : x * 1000.0));
}

int bitDepthFromItemId (int itemId)
{
    switch (itemId)
    {
        case 2: return 16;
        case 3: return 24;
        case 4: return 32;
        default: return 0;
    }
}
