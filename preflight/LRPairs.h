#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

/** What the name of one file says about it as a member of a left/right pair. */
struct LRNameMatch
{
    bool matched = false; // a marker was found and a non-empty stem remains
    bool isLeft = false;  // true for a left marker, false for a right one
    bool bare = false;    // the marker was the bare letter "L" or "R" (no separator)
    juce::String stem;    // the name without extension and marker, trimmed, in its own letter case
};

/** Two mono files accepted for joining into one stereo file. */
struct LRPair
{
    juce::File left;                  // becomes channel 0
    juce::File right;                 // becomes channel 1
    juce::String baseName;            // the joined file is named from it
    int leftIndex = 0;                // 0-based position of the left file in the input list
    int sampleRate = 0;               // the common sample rate in Hz (rounded)
    int bitsPerSample = 0;            // the left file's
    juce::int64 lengthInSamples = 0;  // the longer of the two lengths
    juce::int64 lengthDifference = 0; // absolute difference of the two lengths, in samples
    bool needsPadding = false;        // lengthDifference > 0
};

/** The pairs found in a file list (by leftIndex ascending) and a warning for every near-miss
    (in ascending order of the grouping key). */
struct LRPairScan
{
    std::vector<LRPair> pairs;
    std::vector<juce::String> warnings;
};

/** Reads the left/right marker off the end of a file name (extension removed, trimmed). Markers are
    tried in the order " L", " R", "_L", "_R", "-L", "-R", ".L", ".R", then the bare "L" and "R";
    letter case is ignored and a marker that leaves an empty stem does not count. */
[[nodiscard]] LRNameMatch parseLRName (const juce::File& file);

/** Groups the files of the list by folder, stem and extension (without regard to case), and checks
    every group that has both sides: unambiguous sides, the same kind of marker, both readable, both
    mono, the same rate, the same depth for FLAC, lengths within 10 ms. Opens only the headers of the
    candidates, two readers at a time, through openAudioReader with the caller's manager.
    relativeNames: warnings name files by their path relative to targetFolder with '/' between
    folders; otherwise by their file names. */
[[nodiscard]] LRPairScan findLRPairs (juce::AudioFormatManager& formatManager, const std::vector<juce::File>& files,
                                      const juce::File& targetFolder, bool relativeNames);

/** Whether joining the pair (and resampling it to targetSampleRate Hz, 0 or less keeping its rate)
    fits in the memory budget. false for a length outside 1 … 2,147,483,639 or a rate below 1. */
[[nodiscard]] bool pairFitsInMemory (const LRPair& pair, int targetSampleRate);
