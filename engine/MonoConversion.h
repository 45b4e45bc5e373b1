#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "engine/AudioInput.h"
#include "engine/PortableMath.h"

#include <cmath>
#include <functional>
#include <optional>

/** Level thresholds, as linear amplitudes. */
inline const double emptyThreshold = portableMath::exp10 (-4.5);  // -90 dBFS: a peak at or below it is empty
inline const double clipThreshold = portableMath::exp10 (-0.005); // -0.1 dBFS: a peak above it is clipped
inline const double clipGain = portableMath::exp10 (-0.0005);     // -0.01 dB: given to a clipped file

/** How a mono signal is taken from a two-channel source. */
enum class MonoSource
{
    Left,   // channel 0
    Right,  // channel 1
    Average // (L + R) * 0.5 in float
};

/** Why a file is written anew instead of copied. */
struct RewriteReasons
{
    bool formatChange = false;   // not preserving the format and the source is not a WAV
    bool resample = false;       // a target rate is set and differs from the file's rounded rate
    bool bitDepthChange = false; // 16/24 differing from the file's bits, or 32 and the file is not float
    bool normalise = false;
    bool clipFix = false; // detectClipped and the file's peak is above clipThreshold

    [[nodiscard]] bool any() const noexcept { return formatChange || resample || bitDepthChange || normalise || clipFix; }
};

/** What the engine's admission check and decisions read of a run's settings. Made once from a
    request, on the caller's side (see checkSettingsFrom below). */
struct CheckSettings
{
    bool preserveOriginalFormat = true;
    int targetBitDepth = 0;   // 0 keeps each file's depth, else 16, 24 or 32 (float)
    int targetSampleRate = 0; // Hz; 0 keeps each file's rate
    bool normaliseOn = false;
    bool detectDupEmpty = true;
    bool skipEmptyAndDup = false;
    bool detectClipped = true;
    bool stripSilentStereoSide = false;
    double chunkSeconds = 3.0;
    double corrThreshold = 0.99;
    double midSideTrigger = -50.0;    // dB
    double pannedMonoMaxDiffDb = 0.0; // dB
};

struct CommonSettings;

/** The engine's check settings of the settings both requests share: the one conversion from the
    window's requests (defined in ProcessingRun.cpp, the engine's one reader of those types). */
[[nodiscard]] CheckSettings checkSettingsFrom (const CommonSettings& settings);

/** How one output is written anew. Each conversion reads what it needs: the streaming forms keep
    the source's rate and ignore targetSampleRate; the in-memory form reads the whole file and
    ignores chunkSeconds. Set the fields by name, or chain the with… setters. */
struct ConversionOptions
{
    double chunkSeconds = 3.0; // the streaming forms' block length
    int targetSampleRate = 0;  // Hz; 0 keeps the file's rate
    int targetBitDepth = 0;    // 0 Preserve, else 16, 24 or 32 (float)
    bool normaliseOn = false;
    double normaliseTargetDb = -3.0; // dBFS
    bool clipFix = false;            // the file is clipped: clipGain is applied too
    // The peak of what a streamed conversion writes (every channel's, the left side's, the kept
    // side's or the average's), when already measured: it then normalises without a first pass.
    std::optional<double> knownPeak;

    [[nodiscard]] ConversionOptions withChunkSeconds (double seconds) const
    {
        auto o = *this;
        o.chunkSeconds = seconds;
        return o;
    }

    [[nodiscard]] ConversionOptions withSampleRate (int hz) const
    {
        auto o = *this;
        o.targetSampleRate = hz;
        return o;
    }

    [[nodiscard]] ConversionOptions withBitDepth (int bits) const
    {
        auto o = *this;
        o.targetBitDepth = bits;
        return o;
    }

    [[nodiscard]] ConversionOptions withNormalisation (bool on, double targetDb) const
    {
        auto o = *this;
        o.normaliseOn = on;
        o.normaliseTargetDb = targetDb;
        return o;
    }

    [[nodiscard]] ConversionOptions withClipFix (bool fix) const
    {
        auto o = *this;
        o.clipFix = fix;
        return o;
    }
};

/** The reasons for one file under the run's settings. clipped: the file's peak is above
    clipThreshold. */
[[nodiscard]] RewriteReasons rewriteReasonsFor (const juce::File& sourceFile, const AudioProbeResult& probe, bool clipped,
                                                const CheckSettings& settings);

/** The depth written: 16, 24 or 32 (float) when asked for; for Preserve (0) the source's bits when
    positive, else 24. */
[[nodiscard]] int outputBitDepth (int sourceBits, int targetBitDepth);

/** Fills channel 0 of mono (which must hold numSamples) from the source; a one-channel source
    always gives its channel 0. */
void deriveMonoChunk (const juce::AudioBuffer<float>& source, MonoSource monoSource, int numSamples,
                      juce::AudioBuffer<float>& mono);

/** The gain that brings a signal whose peak is `peak` to normaliseTargetDb, times otherGain (the
    clip gain, or 1): otherGain alone for a peak <= 1e-12. The value is a float, chosen so that
    the peak sample scaled by it in float lands at or just below the target, never above. */
[[nodiscard]] double normalisationGain (double peak, double normaliseTargetDb, double otherGain = 1.0);

/** Multiplies every channel by gain. */
void applyGain (juce::AudioBuffer<float>& buffer, double gain);

/** Streams a two-channel (or mono) file into a one-channel output at the source's rate: chunk by
    chunk, the mono signal taken with monoSource, normalised on the derived signal (a first pass)
    when asked, times clipGain when clipFix. Used for one-sided and panned-mono files. */
[[nodiscard]] bool convertToMonoStreaming (juce::AudioFormatManager& formatManager, const juce::File& sourceFile,
                                           const juce::File& destFile, MonoSource monoSource,
                                           const ConversionOptions& options);

/** Which channels a streamed rewrite writes; the normalisation peak is over what is written. */
enum class StreamedChannels
{
    All,     // every channel as read; the peak over the first two
    LeftOnly // channel 0 alone (dual mono); the peak over it alone
};

/** Streams a file into a new one at its own rate, chunk by chunk, normalised (a first pass) when
    asked, times clipGain when clipFix. */
[[nodiscard]] bool rewriteStreaming (juce::AudioFormatManager& formatManager, const juce::File& sourceFile,
                                     const juce::File& destFile, StreamedChannels channels,
                                     const ConversionOptions& options);

/** What the in-memory conversion derives from the file it read. */
enum class InMemoryShape
{
    AsRead,      // a mono source or a true stereo file: every channel kept
    KeptChannel, // a one-sided file: the kept channel alone
    Average,     // a panned-mono file: (L + R) * 0.5
    DualMonoLeft // a dual-mono file: the left channel alone
};

enum class InMemoryOutcome
{
    Written,
    ReadFailed, // the source could not be read whole
    WriteFailed // anything after the read: derivation, resampling, gain or the write
};

/** A file read whole with readWholeFile, as the in-memory conversion needs it. */
struct LoadedAudio
{
    juce::AudioBuffer<float> buffer;
    int sampleRateHz = 0, bitsPerSample = 0, numChannels = 0;
};

/** The largest level an integer output of this depth (16 or 24) holds below full scale: a sample
    at it is written one step under the top step, also when dithered (the level is then one step
    lower still, since the dither moves a sample by less than a step before it is rounded). 0 for
    any other depth (float output). */
[[nodiscard]] double belowFullScale (int bits, bool dithered = false);

/** belowFullScale for an output of this depth opened on the calling thread: dithered when the
    dither in force there (currentOutputDither) reduces to this depth. */
[[nodiscard]] double guardLimitFor (int bits);

/** The gains a written anew output gets, applied one after the other in float: the
    normalisation gain (when normalising), the clip gain (when clip-fixing) and, for an integer
    output of a changed rate that is not normalised, the guard that keeps the peak the resampler
    may raise between the source's samples (inter-sample overs) below full scale. */
struct OutputGains
{
    std::optional<double> normalise, clip;
    double guard = 1.0;

    /** The guard in dB (0 when it leaves the level alone, else negative). */
    [[nodiscard]] double guardDb() const;
};

/** The gains for an output whose samples before any gain have this peak. limit: belowFullScale of
    the output, or 0 for no guard; a normalised output has none (its peak is the target). */
[[nodiscard]] OutputGains outputGainsFor (double peak, const ConversionOptions& options, double limit);

/** Multiplies numFrames frames of each channel by the gains, in their order. */
void applyGains (float* const* channels, int numChannels, int numFrames, const OutputGains& gains);

/** The text a file's log decision gains when the guard lowered its level, e.g.
    ", level lowered 0.42 dB to stay below full scale"; empty when it did not. */
[[nodiscard]] juce::String guardText (double guardDb);

/** Reads the frames of a streamed output's source in order from its first frame: numFrames frames
    of every output channel into buffer from frame start on. false when they cannot be read. */
using StreamedRead = std::function<bool (juce::AudioBuffer<float>& buffer, int start, int numFrames)>;

/** What writeStreamedOutput writes. */
struct StreamedOutput
{
    juce::File destination;
    int numChannels = 0;
    juce::int64 sourceFrames = 0;
    int sourceRate = 0, outputRate = 0; // the output is resampled when they differ
    int bits = 24;                      // 16, 24 or 32 (float)
    juce::StringPairArray metadata;
};

/** Writes an output a block at a time, never whole, reading its source through a fresh reader
    from openSource for each pass: resampled when the rates differ, with the gains of
    outputGainsFor from the peak (channels 0 and 1) of the resampled samples. Normalised, it
    measures in a first pass; otherwise, for an integer output of a changed rate, it writes at
    once and writes again with the guard only when the peak calls for it (a second pass only for
    files with inter-sample overs). The samples are those
    of the whole-buffer form. guardDb, when given, receives OutputGains::guardDb. false on any
    failed read, write or finish, or a stop. */
[[nodiscard]] bool writeStreamedOutput (const std::function<StreamedRead()>& openSource, const StreamedOutput& output,
                                        const ConversionOptions& options, double* guardDb = nullptr);

/** true when convertInMemory, given no loaded audio, works on a file of this rate a block at a
    time instead of whole: its rate is changed (normalised or not). Such a conversion needs no
    whole-file memory. */
[[nodiscard]] bool convertsInPieces (int sourceRateHz, const ConversionOptions& options);

/** Derives the shape, resamples to targetSampleRate, applies the gains of outputGainsFor
    (normalisation on the peak of the derived, resampled samples, clipGain when clipFix, the guard
    for an integer output), and writes the result at the new rate with the source's metadata, its
    positions rescaled to that rate. Without loaded audio, a rate the resampler can change goes a
    block at a time (writeStreamedOutput), whatever the length; otherwise the file is read whole.
    keptChannel is used for KeptChannel (clamped to the file's channels). When loaded is given,
    its audio (read from sourceFile by readWholeFile) is used in place of a new read and taken
    from it; the outcome is what the read would have given. guardDb, when given, receives
    OutputGains::guardDb of what was written. */
[[nodiscard]] InMemoryOutcome convertInMemory (juce::AudioFormatManager& formatManager, const juce::File& sourceFile,
                                               const juce::File& destFile, InMemoryShape shape, int keptChannel,
                                               const ConversionOptions& options, LoadedAudio* loaded = nullptr,
                                               double* guardDb = nullptr);

/** Empty when the file may take part in a run under these settings, else the reason. Refuses files
    that the run would have to rewrite in a way that loses 32-bit precision or that the output
    format cannot hold. forceMemoryCheck: the file is a member of an L/R pair to be joined.
    wholeFileRead is handed to validateForProcessing. */
[[nodiscard]] juce::String preflightCheck (juce::AudioFormatManager& formatManager, const juce::File& file,
                                           const CheckSettings& settings, bool forceMemoryCheck,
                                           const WholeFileRead& wholeFileRead = {});
