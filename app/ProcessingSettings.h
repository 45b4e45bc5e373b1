#pragma once

#include <juce_core/juce_core.h>

#include <iterator>

//==============================================================================
/** A numeric setting's bounds, step and first-start value. The window's sliders keep a value
    inside the bounds and on the steps, the settings store pulls a stored value to the nearer
    bound, and plexa-batch refuses a value outside the bounds or off the steps. */
struct SettingRange
{
    double minimum;
    double maximum;
    double step;
    double defaultValue;

    /** The value pulled to the nearer bound. */
    [[nodiscard]] double clamp (double value) const noexcept { return juce::jlimit (minimum, maximum, value); }
};

/** One item of a choice setting: the text the window's combo box shows (its item ID is the
    item's position counted from 1), the word plexa-batch accepts, and the value it stands for. */
struct SettingChoice
{
    const char* itemText;
    const char* optionText;
    int value;
};

/** Every setting's range, step and default, for the window, the settings store and plexa-batch. */
namespace SettingRanges
{
inline constexpr SettingRange chunkSeconds { 0.01, 10.0, 0.01, 3.0 };
inline constexpr SettingRange corrThreshold { 0.5, 0.99, 0.0001, 0.99 };
inline constexpr SettingRange midSideTrigger { -90.0, -1.0, 0.1, -50.0 };  // dB
inline constexpr SettingRange pannedMonoMaxDiffDb { 0.0, 24.0, 1.0, 0.0 }; // dB
inline constexpr SettingRange normaliseTargetDb { -24.0, 0.0, 0.1, -3.0 }; // dBFS

/** Target sample rates in Hz; 0 keeps each file's rate. */
// clang-format off
inline constexpr SettingChoice sampleRates[] = { { "Preserve", "preserve", 0 },  { "44.1k", "44100", 44100 },
                                                 { "48k", "48000", 48000 },     { "88.2k", "88200", 88200 },
                                                 { "96k", "96000", 96000 },     { "192k", "192000", 192000 } };
// clang-format on
/** Target bit depths; 0 keeps each file's depth, 32 is floating point. */
// clang-format off
inline constexpr SettingChoice bitDepths[] = { { "Preserve", "preserve", 0 }, { "16-bit", "16", 16 },
                                               { "24-bit", "24", 24 },        { "32-bit float", "32f", 32 } };
// clang-format on

inline constexpr int numSampleRates = static_cast<int> (std::size (sampleRates));
inline constexpr int numBitDepths = static_cast<int> (std::size (bitDepths));
/** The item both combo boxes start on: Preserve. */
inline constexpr int defaultChoiceId = 1;
} // namespace SettingRanges

//==============================================================================
/** The settings both the preflight and the processing run read. */
struct CommonSettings
{
    double chunkSeconds = SettingRanges::chunkSeconds.defaultValue;
    double corrThreshold = SettingRanges::corrThreshold.defaultValue;
    double midSideTrigger = SettingRanges::midSideTrigger.defaultValue;           // dB
    double pannedMonoMaxDiffDb = SettingRanges::pannedMonoMaxDiffDb.defaultValue; // dB
    int targetSampleRate = 0;                                                     // Hz; 0 keeps each file's rate
    int preserveOriginalFormat = 1;                                               // flag
    int targetBitDepth = 0;                                                       // 0 keeps each file's depth, else 16, 24 or 32 (float)
    int normaliseOn = 0;                                                          // flag
    double normaliseTargetDb = SettingRanges::normaliseTargetDb.defaultValue;     // dBFS
    bool detectDupEmpty = true;
    bool detectClipped = true;
    bool skipEmptyAndDup = false;
    bool joinLRMonoPairs = false;
    bool stripSilentStereoSide = false;
};

/** The processing options read from the controls at one moment. The defaults are used only
    before the controls have been read. */
struct ProcessingSettings : CommonSettings
{
    bool includeSubfolders = true;
    bool appendMono = false;
    bool prefixSequential = false;
    bool keepSameFolder = false;
    bool ditherOn = false; // TPDF dither where a file's bit depth is reduced
};

/** What the preflight thread is built with: a private copy, never tied to the controls. */
struct PreflightRequest : CommonSettings
{
    juce::String targetFolder; // full path
    juce::String outputRoot;   // full path of the folder the plx folder is made in; empty: the target folder
    bool includeSubfolders = true;
};

/** What the processing thread is built with: the preflight's accepted files and a private copy
    of the settings. */
struct ProcessingRequest : CommonSettings
{
    juce::String targetFolder;
    juce::String outputRoot; // full path of the folder the plx folder is made in; empty: the target folder
    juce::StringArray files; // full paths, in preflight order
    bool appendMono = false;
    bool prefixSequential = false;
    bool keepSameFolder = false;
    bool ditherOn = false; // TPDF dither where a file's bit depth is reduced
};

/** The settings of a first start, before anything was stored: the defaults above with skipping
    empty files and duplicates on. */
[[nodiscard]] ProcessingSettings firstStartSettings();

/** Copies the fields of the same names and sets the target folder. */
[[nodiscard]] PreflightRequest makePreflightRequest (const ProcessingSettings&, const juce::String& targetFolder);

/** Copies the fields of the same names and sets the target folder and the file list. */
[[nodiscard]] ProcessingRequest makeProcessingRequest (const ProcessingSettings&, const juce::String& targetFolder,
                                                       const juce::StringArray& files);

/** The sample rate of a SAMPLE RATE item ID: 1 (Preserve) gives 0, 2 gives 44100, 3 48000, ...,
    6 192000; others 0. */
[[nodiscard]] int sampleRateFromItemId (int itemId);

/** The bit depth of a BIT DEPTH item ID: 2 gives 16, 3 gives 24, 4 gives 32 (float), others 0. */
[[nodiscard]] int bitDepthFromItemId (int itemId);
