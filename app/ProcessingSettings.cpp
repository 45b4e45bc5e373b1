/*
 * Turns one reading of the settings into self-contained requests for the preflight and processing
 * threads, and combo box item IDs into the numbers those settings hold.
 */
#include "app/ProcessingSettings.h"

#include <cmath>

ProcessingSettings firstStartSettings()
{
    ProcessingSettings s;
    s.skipEmptyAndDup = true;
    return s;
}

PreflightRequest makePreflightRequest (const ProcessingSettings& s, const juce::String& targetFolder)
{
    PreflightRequest r;
    // Assigns only the shared base part, so a field added to CommonSettings is carried along
    // unasked.
    static_cast<CommonSettings&> (r) = s;
    r.targetFolder = targetFolder;
    r.includeSubfolders = s.includeSubfolders;
    return r;
}

ProcessingRequest makeProcessingRequest (const ProcessingSettings& s, const juce::String& targetFolder,
                                         const juce::StringArray& files)
{
    ProcessingRequest r;
    static_cast<CommonSettings&> (r) = s;
    // outputRoot stays empty, which means the target folder.
    r.targetFolder = targetFolder;
    r.files = files;
    r.appendMono = s.appendMono;
    r.prefixSequential = s.prefixSequential;
    r.keepSameFolder = s.keepSameFolder;
    r.ditherOn = s.ditherOn;
    return r;
}

int sampleRateFromItemId (int itemId)
{
    // Guards the index below: ID 6 reads element 5, while 0 or 7 would fall outside the table.
    if (itemId < 1 || itemId > SettingRanges::numSampleRates)
        return 0;

    return SettingRanges::sampleRates[itemId - 1].value;
}

int bitDepthFromItemId (int itemId)
{
    if (itemId < 1 || itemId > SettingRanges::numBitDepths)
        return 0;

    // ID 4 reads element 3, giving 32.
    return SettingRanges::bitDepths[itemId - 1].value;
}
