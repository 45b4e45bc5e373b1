#pragma once

#include <juce_core/juce_core.h>

/** The processing options read from the controls at one moment. The defaults are used only
    before the controls have been read. */
struct ProcessingSettings
{
    double chunkSeconds = 3.0;
    double corrThreshold = 0.99;
    double midSideTrigger = -50.0;       // dB
    double pannedMonoMaxDiffDb = 0.0;    // dB
    int targetSampleRate = 0;            // Hz; 0 keeps each file's rate
    int preserveOriginalFormat = 1;      // flag
    int targetBitDepth = 0;              // 0 keeps each file's depth, else 16, 24 or 32 (float)
    int normaliseOn = 0;                 // flag
    double normaliseTargetDb = -3.0;     // dBFS
    bool detectDupEmpty = true;
    bool detectClipped = true;
    bool skipEmptyAndDup = false;
    bool includeSubfolders = true;
    bool appendMono = false;
    bool prefixSequential = false;
    bool keepSameFolder = false;
    bool joinLRMonoPairs = false;
    bool stripSilentStereoSide = false;
};

/** What the preflight thread is built with: a private copy, never tied to the controls. */
struct PreflightRequest
{
    juce::String targetFolder;           // full path
    double chunkSeconds = 3.0;
    double corrThreshold = 0.99;
    double midSideTrigger = -50.0;
    double pannedMonoMaxDiffDb = 0.0;
    int targetSampleRate = 0;
    int preserveOriginalFormat = 1;
    int targetBitDepth = 0;
    int normaliseOn = 0;
    double normaliseTargetDb = -3.0;
    bool detectDupEmpty = true;
    bool detectClipped = true;
    bool skipEmptyAndDup = false;
    bool includeSubfolders = true;
    bool joinLRMonoPairs = false;
    bool stripSilentStereoSide = false;
};

/** What the processing thread is built with: the preflight's accepted files and a private copy
    of the settings. */
struct ProcessingRequest
{
    juce::String targetFolder;
    juce::StringArray files;             // full paths, in preflight order
    bool appendMono = false;
    bool prefixSequential = false;
    bool keepSameFolder = false;
    double chunkSeconds = 3.0;
    double corrThreshold = 0.99;
    double midSideTrigger = -50.0;
    double pannedMonoMaxDiffDb = 0.0;
    int targetSampleRate = 0;
    int preserveOriginalFormat = 1;
    int targetBitDepth = 0;
    int normaliseOn = 0;
    double normaliseTargetDb = -3.0;
    bool skipEmptyAndDup = false;
    bool detectDupEmpty = true;
    bool detectClipped = true;
    bool joinLRMonoPairs = false;
    bool stripSilentStereoSide = false;
};

/** Copies the fields of the same names; targetFolder is left empty. */
[[nodiscard]] PreflightRequest makePreflightRequest (const ProcessingSettings&, const juce::String& targetFolder);

/** Copies the fields of the same names and the file list. */
[[nodiscard]] ProcessingRequest makeProcessingRequest (const ProcessingSettings&, const juce::String& targetFolder,
                                                       const juce::StringArray& files);

/** The sample rate a SAMPLE RATE combo-box text stands for: "Preserve" gives 0, "44.1k" 44100,
    "48000" 48000 (leading and trailing spaces are ignored). */
[[nodiscard]] int sampleRateFromText (const juce::String& text);

/** The bit depth of a BIT DEPTH item ID: 2 gives 16, 3 gives 24, 4 gives 32 (float), others 0. */
[[nodiscard]] int bitDepthFromItemId (int itemId);
