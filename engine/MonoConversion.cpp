#include "engine/MonoConversion.h"

#include "engine/EngineBasics.h"
#include "engine/AudioMetadata.h"
#include "engine/Dither.h"
#include "engine/OutputWriting.h"
#include "engine/PortableMath.h"
#include "engine/Resampler.h"
#include "engine/StereoAnalysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace
{

int roundedRate (double sampleRate)
{
    // Rates are compared and written in whole hertz, so a reader's 44100.4 counts as 44100.
    return juce::roundToInt (sampleRate);
}

/** The Preserve rules for 32-bit sources: integer data would lose precision as float, and AIFF
    cannot hold 32-bit float. */
bool preservedDepthAllowed (const juce::AudioFormatReader& reader, int targetBitDepth, const juce::File& destFile)
{
    // A target of 0 means Preserve. An explicit depth or a source of another depth passes; 32-bit
    // integer then fails for every destination, 32-bit float only for AIFF.
    if (targetBitDepth != 0 || reader.bitsPerSample != 32)
        return true;
    return reader.usesFloatingPointData && audioFileKindOf (destFile) != AudioFileKind::aiff;
}

/** What a streamed conversion writes: one channel made with monoSource (deriveMono), channel 0
    alone (leftOnly), or every channel as read; peakChannels is passed to measurePeak. */
struct StreamShape
{
    // deriveMono goes first: when it is set, leftOnly and peakChannels have no effect.
    // peakChannels counts only when the channels are written as read.
    bool deriveMono = false;
    MonoSource monoSource = MonoSource::Left;
    bool leftOnly = false;
    int peakChannels = 1;
};

/** The peak of what a streamed conversion writes, read in a first pass; nullopt when a read fails
    or a stop is requested. */
std::optional<double> streamedPeak (juce::AudioFormatReader& reader, const StreamShape& shape, int chunk,
                                    juce::AudioBuffer<float>& source, juce::AudioBuffer<float>& mono)
{
    if (! shape.deriveMono)
    {
        // Only what is written counts: the left channel alone when the right one is dropped.
        return measurePeak (reader, shape.leftOnly ? 1 : shape.peakChannels);
    }

    // The level that is written is the derived signal's, so that is what is measured.
    const auto length = reader.lengthInSamples;
    // Left 0.8 and right 0.2 average to 0.5; a gain worked out from the source's 0.8 would leave
    // the output too quiet.
    double peak = 0.0;
    for (juce::int64 pos = 0; pos < length; pos += chunk)
    {
        const auto n = static_cast<int> (std::min<juce::int64> (chunk, length - pos));
        if (stopRequested() || ! readBlockChecked (reader, source, n, pos))
            return std::nullopt;
        deriveMonoChunk (source, shape.monoSource, n, mono);
        // Limited to n because on a short last chunk the rest of mono still holds samples of the
        // chunk before.
        peak = std::max (peak, static_cast<double> (mono.getMagnitude (0, 0, n)));
    }
    // A file without frames gives 0, which normalisationGain answers with the other gain alone.
    return peak;
}

/** The shared body of the two streaming forms. */
bool streamConvert (juce::AudioFormatManager& formatManager, const juce::File& sourceFile, const juce::File& destFile,
                    const StreamShape& shape, const ConversionOptions& options)
{
    clearOutputFailureReason();
    auto reader = openOutputSource (formatManager, sourceFile);
    if (reader == nullptr)
        return false;

    if (! preservedDepthAllowed (*reader, options.targetBitDepth, destFile))
        return false;

    const auto sourceChannels = static_cast<int> (reader->numChannels);
    const auto rateHz = roundedRate (reader->sampleRate);
    if (sourceChannels < 1 || rateHz < 1)
        return false;

    const auto bits = outputBitDepth (static_cast<int> (reader->bitsPerSample), options.targetBitDepth);
    const auto length = reader->lengthInSamples;
    const auto metadata = outputMetadataFrom (sourceFile, rateHz, rateHz, length, destFile.getFileExtension());
    const auto chunk = analysisChunkFrames (rateHz, options.chunkSeconds, length);

    juce::AudioBuffer<float> source (sourceChannels, chunk);
    juce::AudioBuffer<float> mono (shape.deriveMono ? 1 : 0, shape.deriveMono ? chunk : 0);

    auto gain = options.clipFix ? clipGain : 1.0;

    if (options.normaliseOn)
    {
        const auto peak = options.knownPeak.has_value() ? options.knownPeak
                                                        : streamedPeak (*reader, shape, chunk, source, mono);
        if (! peak.has_value())
            return false;
        gain = normalisationGain (*peak, options.normaliseTargetDb, gain);
    }

    const auto applyTheGain = std::abs (gain - 1.0) > 1e-12;
    const auto outputChannels = (shape.deriveMono || shape.leftOnly) ? 1 : sourceChannels;

    PendingOutputFile pending;
    if (! pending.open (destFile, destFile.getFileExtension().toLowerCase(), rateHz, outputChannels, bits, metadata)
        || pending.hasFailed())
        return false;

    for (juce::int64 pos = 0; pos < length; pos += chunk)
    {
        const auto n = static_cast<int> (std::min<juce::int64> (chunk, length - pos));
        if (stopRequested() || ! readBlockChecked (*reader, source, n, pos))
            return false;

        auto& out = shape.deriveMono ? mono : source;
        if (shape.deriveMono)
            deriveMonoChunk (source, shape.monoSource, n, mono);

        if (applyTheGain)
            for (int c = 0; c < outputChannels; ++c)
                out.applyGain (c, 0, n, static_cast<float> (gain));

        if (! pending.canWrite() || ! pending.writeFrames (out.getArrayOfReadPointers(), n))
            return false;
    }

    return pending.finish();
}

const char* const unreadableText = "Could not read all audio samples.";

/** The file's peak over its channels, measured the first time it is asked for with a fresh reader
    (a failed reader stays failed); nullopt when it cannot be read. */
class LazyPeak
{
public:
    LazyPeak (juce::AudioFormatManager& manager, const juce::File& fileToMeasure, int channels)
        : formatManager (manager), file (fileToMeasure), numChannels (channels)
    {
    }

    std::optional<double> get()
    {
        if (! measured)
        {
            if (auto reader = openOutputSource (formatManager, file))
                peak = measurePeak (*reader, numChannels);
            measured = true;
        }
        return peak;
    }

private:
    juce::AudioFormatManager& formatManager;
    // A reference, so the file object must outlive this one.
    const juce::File& file;
    int numChannels = 0;
    bool measured = false;
    std::optional<double> peak;
};

/** Whether a stereo file would be written anew by its analysis' decision (one-sided, dual mono or
    panned mono); nullopt when it cannot be read. */
std::optional<bool> stereoDecisionRewrites (juce::AudioFormatManager& formatManager, const juce::File& file,
                                            const CheckSettings& s)
{
    if (s.stripSilentStereoSide)
    {
        const auto oneSided = detectOneSidedStereo (formatManager, file, s.chunkSeconds);
        if (oneSided.readFailed)
            return std::nullopt;
        if (oneSided.oneSided)
            return true;
    }

    const auto analysis = analyseStereo (formatManager, file, s.chunkSeconds, s.corrThreshold, s.midSideTrigger,
                                         s.pannedMonoMaxDiffDb, false);
    if (analysis.readFailed)
        return std::nullopt;
    return classifyStereo ({}, analysis) != StereoDecision::TrueStereo; // one-sided was ruled out above
}

/** The check of a 32-bit file under Preserve that the output cannot hold as it is: refused when the
    run would write it anew, since the rewrite would lose precision or not fit the format. */
juce::String preservedDepthCheck (juce::AudioFormatManager& formatManager, const juce::File& file,
                                  const AudioProbeResult& probe, const CheckSettings& s, bool forceMemoryCheck)
{
    const juce::String refusal = probe.usesFloatingPointData
                                     ? "32-bit AIFF cannot be rewritten in its original format. Choose WAV output or explicitly choose 16-bit or 24-bit; unchanged files can still be copied."
                                     : "32-bit integer audio cannot be rewritten with Bit depth set to Preserve without losing precision. Choose 16-bit, 24-bit or WAV 32-bit float explicitly; unchanged files can still be copied.";

    if (forceMemoryCheck)
        return refusal;

    // The peak is measured at most once.
    LazyPeak filePeak (formatManager, file, probe.numChannels);

    if (s.detectDupEmpty && s.skipEmptyAndDup)
    {
        const auto p = filePeak.get();
        if (! p.has_value())
            return unreadableText;
        if (*p <= emptyThreshold)
            return {};
    }

    if (s.normaliseOn || resamplesTo (s.targetSampleRate, probe.sampleRateHz)
        || (! s.preserveOriginalFormat && audioFileKindOf (file) != AudioFileKind::wav))
        return refusal;

    if (s.detectClipped)
    {
        const auto p = filePeak.get();
        if (! p.has_value())
            return unreadableText;
        if (*p > clipThreshold)
            return refusal;
    }

    if (probe.numChannels == 2)
    {
        const auto rewrites = stereoDecisionRewrites (formatManager, file, s);
        if (! rewrites.has_value())
            return unreadableText;
        if (*rewrites)
            return refusal;
    }

    return {};
}
} // namespace

//==============================================================================
RewriteReasons rewriteReasonsFor (const juce::File& sourceFile, const AudioProbeResult& probe, bool clipped,
                                  const CheckSettings& settings)
{
    RewriteReasons reasons;
    reasons.formatChange = ! settings.preserveOriginalFormat && audioFileKindOf (sourceFile) != AudioFileKind::wav;
    reasons.resample = resamplesTo (settings.targetSampleRate, probe.sampleRateHz);

    if (settings.targetBitDepth == 16 || settings.targetBitDepth == 24)
        reasons.bitDepthChange = settings.targetBitDepth != probe.bitsPerSample;
    else if (settings.targetBitDepth == 32)
        reasons.bitDepthChange = ! (probe.bitsPerSample == 32 && probe.usesFloatingPointData);

    reasons.normalise = settings.normaliseOn;
    reasons.clipFix = settings.detectClipped && clipped;
    return reasons;
}

int outputBitDepth (int sourceBits, int targetBitDepth)
{
    if (targetBitDepth == 16 || targetBitDepth == 24 || targetBitDepth == 32)
        return targetBitDepth;
    // Under Preserve a 16-bit source gives 16; a source that states no depth gives 24.
    return sourceBits > 0 ? sourceBits : 24;
}

void deriveMonoChunk (const juce::AudioBuffer<float>& source, MonoSource monoSource, int numSamples,
                      juce::AudioBuffer<float>& mono)
{
    if (source.getNumChannels() < 1 || mono.getNumChannels() < 1)
        return;

    // The shortest of the three sets the length, so a request beyond either buffer is cut; samples
    // of mono behind n are left as they were.
    const auto n = std::min ({ numSamples, source.getNumSamples(), mono.getNumSamples() });
    if (n <= 0)
        return;

    auto* out = mono.getWritePointer (0);
    const auto* left = source.getReadPointer (0);

    // With a single channel monoSource is ignored, so even Right gives that channel.
    if (source.getNumChannels() < 2)
    {
        std::copy (left, left + n, out);
        return;
    }

    const auto* right = source.getReadPointer (1);
    switch (monoSource)
    {
        case MonoSource::Left:
            std::copy (left, left + n, out);
            return;
        case MonoSource::Right:
            std::copy (right, right + n, out);
            return;
        case MonoSource::Average:
            // Half the sum keeps two full-scale channels at full scale, while opposite signals
            // such as 0.5 and -0.5 cancel to 0.
            for (int i = 0; i < n; ++i)
                out[i] = (left[i] + right[i]) * 0.5f;
            return;
    }
}

double normalisationGain (double peak, double normaliseTargetDb, double otherGain)
{
    // Written as a negated comparison so that NaN ends here too. Near silence would otherwise be
    // divided by almost nothing and get an enormous gain.
    if (! (peak > 1e-12) || ! std::isfinite (peak))
        return otherGain;

    // A target of -6 dB is about 0.501; with a peak of 0.25 and no other gain, the gain becomes
    // about 2.005.
    const auto target = portableMath::exp10 (normaliseTargetDb / 20.0);
    const auto peakSample = static_cast<float> (peak);
    auto gain = static_cast<float> (otherGain * target / peak);

    // Samples are scaled in float: step the gain down until the scaled peak, rounded to float,
    // stays at or below the target, so the written peak never overshoots it (nor full scale).
    const auto targetFloat = static_cast<float> (target);
    // The conversion to float may have rounded the target up; one step towards zero then gives the
    // largest float that is not above it.
    const auto bound = static_cast<double> (targetFloat) > target ? std::nextafter (targetFloat, 0.0f) : targetFloat;
    // Each pass lowers the gain by one float step. With an otherGain of 1 it starts within
    // rounding of the bound, so few passes are needed; the count of 64 keeps the loop finite.
    for (int i = 0; i < 64 && gain > 0.0f && peakSample * gain > bound; ++i)
        gain = std::nextafter (gain, 0.0f);
    return static_cast<double> (gain);
}

void applyGain (juce::AudioBuffer<float>& buffer, double gain)
{
    // normalisationGain returns a value that is already a float, so this cast gives back the very
    // gain it tested against the target.
    const auto g = static_cast<float> (gain);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        juce::FloatVectorOperations::multiply (buffer.getWritePointer (c), g, buffer.getNumSamples());
}

double belowFullScale (int bits, bool dithered)
{
    // Two steps under full scale; three with dither, which adds less than one step before the
    // rounding, so that a dithered sample too stays under the top step.
    return bits == 16 || bits == 24 ? 1.0 - (dithered ? 3.0 : 2.0) * std::ldexp (1.0, 1 - bits) : 0.0;
}

double guardLimitFor (int bits)
{
    const auto dither = currentOutputDither();
    return belowFullScale (bits, dither.has_value() && dither->reduces (bits));
}

double OutputGains::guardDb() const
{
    return guard < 1.0 ? 20.0 * std::log10 (guard) : 0.0;
}

OutputGains outputGainsFor (double peak, const ConversionOptions& options, double limit)
{
    OutputGains gains;
    // The peak sample as the gains scale it, in float: rounding is monotonic, so no other sample
    // ends above it.
    auto scaled = static_cast<float> (peak);
    if (options.normaliseOn)
    {
        gains.normalise = normalisationGain (peak, options.normaliseTargetDb);
        scaled *= static_cast<float> (*gains.normalise);
    }
    if (options.clipFix)
    {
        gains.clip = clipGain;
        scaled *= static_cast<float> (clipGain);
    }

    // A normalised output's peak is the target the user chose, measured on these same samples.
    const auto bound = static_cast<float> (limit);
    if (limit > 0.0 && ! options.normaliseOn && scaled > bound)
    {
        auto guard = static_cast<float> (limit / static_cast<double> (scaled));
        for (int i = 0; i < 64 && guard > 0.0f && scaled * guard > bound; ++i)
            guard = std::nextafter (guard, 0.0f);
        gains.guard = static_cast<double> (guard);
    }
    return gains;
}

void applyGains (float* const* channels, int numChannels, int numFrames, const OutputGains& gains)
{
    const auto multiply = [&] (double gain) {
        for (int c = 0; c < numChannels; ++c)
            juce::FloatVectorOperations::multiply (channels[c], static_cast<float> (gain), numFrames);
    };
    if (gains.normalise.has_value())
        multiply (*gains.normalise);
    if (gains.clip.has_value())
        multiply (*gains.clip);
    if (gains.guard < 1.0)
        multiply (gains.guard);
}

juce::String guardText (double guardDb)
{
    if (! (guardDb < 0.0))
        return {};
    const auto amount = -guardDb < 0.005 ? juce::String ("less than 0.01") : juce::String (-guardDb, 2);
    return ", level lowered " + amount + " dB to stay below full scale";
}

namespace
{
/** The peak over channels 0 and 1 of numFrames frames, as bufferPeak measures a buffer. */
double framesPeak (const float* const* channels, int numChannels, int numFrames)
{
    double peak = 0.0;
    for (int c = 0; c < std::min (2, numChannels); ++c)
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax (channels[c], numFrames);
        peak = std::max (peak, static_cast<double> (std::max (-range.getStart(), range.getEnd())));
    }
    return peak;
}
} // namespace

bool writeStreamedOutput (const std::function<StreamedRead()>& openSource, const StreamedOutput& output,
                          const ConversionOptions& options, double* guardDb)
{
    const auto resampling = output.outputRate != output.sourceRate;
    const auto limit = resampling ? guardLimitFor (output.bits) : 0.0;
    const auto channels = output.numChannels;
    if (channels < 1 || output.sourceFrames < 0)
        return false;

    // One pass over the source: resampled in pieces, or in blocks as read.
    const auto runPass = [&] (const ResampleOutput& sink) {
        const auto read = openSource();
        if (output.sourceFrames == 0)
            return true;
        if (resampling)
            return resampleInPieces (channels, output.sourceFrames, output.sourceRate, output.outputRate, read, sink);

        constexpr int blockFrames = 65536;
        juce::AudioBuffer<float> block (channels, static_cast<int> (std::min<juce::int64> (blockFrames, output.sourceFrames)));
        for (juce::int64 position = 0; position < output.sourceFrames;)
        {
            const auto n = static_cast<int> (std::min<juce::int64> (block.getNumSamples(), output.sourceFrames - position));
            if (stopRequested() || ! read (block, 0, n) || ! sink (block.getArrayOfWritePointers(), n))
                return false;
            position += n;
        }
        return true;
    };

    double peak = 0.0;
    std::optional<OutputGains> gains;
    if (options.normaliseOn)
    {
        if (! runPass ([&peak, channels] (float* const* out, int n) {
                peak = std::max (peak, framesPeak (out, channels, n));
                return true;
            }))
            return false;
        gains = outputGainsFor (peak, options, limit);
    }
    else if (limit <= 0.0)
    {
        gains = outputGainsFor (0.0, options, 0.0);
    }

    // Without a measured peak, the first write is made without the guard while the peak is taken;
    // if the guard is needed after all, that output is discarded and the file written again.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const auto measuring = ! gains.has_value();
        const auto applied = gains.value_or (outputGainsFor (0.0, options, 0.0));
        peak = 0.0;

        PendingOutputFile pending;
        if (! pending.open (output.destination, output.destination.getFileExtension().toLowerCase(), output.outputRate, channels,
                            output.bits, output.metadata)
            || pending.hasFailed())
            return false;

        const ResampleOutput write = [&] (float* const* out, int n) {
            if (measuring)
                peak = std::max (peak, framesPeak (out, channels, n));
            applyGains (out, channels, n, applied);
            return pending.canWrite() && pending.writeFrames (out, n);
        };
        if (! runPass (write))
            return false;

        if (measuring)
        {
            gains = outputGainsFor (peak, options, limit);
            if (gains->guard < 1.0)
                continue; // the pending output is discarded
        }

        if (guardDb != nullptr)
            *guardDb = applied.guardDb();
        return ! stopRequested() && pending.finish();
    }
    return false;
}

bool convertToMonoStreaming (juce::AudioFormatManager& formatManager, const juce::File& sourceFile, const juce::File& destFile,
                             MonoSource monoSource, const ConversionOptions& options)
{
    // The last two values go unread: for a derived channel streamedPeak measures the derived
    // signal itself.
    return streamConvert (formatManager, sourceFile, destFile, { true, monoSource, false, 1 }, options);
}

bool rewriteStreaming (juce::AudioFormatManager& formatManager, const juce::File& sourceFile, const juce::File& destFile,
                       StreamedChannels channels, const ConversionOptions& options)
{
    const auto leftOnly = channels == StreamedChannels::LeftOnly;
    // MonoSource::Left is unread here because nothing is derived. The 2 applies when the channels
    // stay as read; with leftOnly, streamedPeak measures one channel.
    return streamConvert (formatManager, sourceFile, destFile, { false, MonoSource::Left, leftOnly, 2 }, options);
}

namespace
{
/** The buffer reduced to the shape's channels. */
void deriveShape (juce::AudioBuffer<float>& buffer, InMemoryShape shape, int keptChannel)
{
    // The buffer must hold at least one channel, which convertInMemory checks before the call;
    // otherwise the channel limit below would have no valid value.
    const auto channels = buffer.getNumChannels();
    const auto frames = buffer.getNumSamples();

    switch (shape)
    {
        case InMemoryShape::AsRead:
            break;
        case InMemoryShape::KeptChannel:
        {
            // The new channel is filled before it replaces the buffer, so for a moment a stereo
            // file takes the memory of three channels.
            juce::AudioBuffer<float> kept (1, frames);
            // A kept channel of 1 on a mono file becomes 0 instead of reading past the last
            // channel.
            kept.copyFrom (0, 0, buffer, juce::jlimit (0, channels - 1, keptChannel), 0, frames);
            buffer = std::move (kept);
            break;
        }
        case InMemoryShape::Average:
        {
            juce::AudioBuffer<float> mono (1, frames);
            deriveMonoChunk (buffer, MonoSource::Average, frames, mono);
            buffer = std::move (mono);
            break;
        }
        case InMemoryShape::DualMonoLeft:
        {
            juce::AudioBuffer<float> left (1, frames);
            left.copyFrom (0, 0, buffer, 0, 0, frames);
            buffer = std::move (left);
            break;
        }
    }
}

/** The source read in order for resampleInPieces, a piece at a time, each piece reduced to the
    shape's channels as deriveShape reduces the whole buffer. */
class ShapedSource
{
public:
    ShapedSource (juce::AudioFormatReader& readerToUse, InMemoryShape shapeToUse, int keptChannelToUse)
        : reader (readerToUse), shape (shapeToUse),
          keptChannel (juce::jlimit (0, static_cast<int> (reader.numChannels) - 1, keptChannelToUse)),
          piece (static_cast<int> (reader.numChannels), shape == InMemoryShape::AsRead ? 0 : pieceFrames),
          mono (1, shape == InMemoryShape::Average ? pieceFrames : 0)
    {
    }

    // For AsRead piece has no frames but still carries the reader's channel count, which is what
    // this returns.
    [[nodiscard]] int outputChannels() const { return shape == InMemoryShape::AsRead ? piece.getNumChannels() : 1; }

    // position runs on from call to call, so the calls must ask for the source in order and
    // without gaps; start is a place in the target buffer, not in the file.
    [[nodiscard]] bool read (juce::AudioBuffer<float>& into, int start, int numFrames)
    {
        // Every channel as read goes straight into place.
        if (shape == InMemoryShape::AsRead)
        {
            failed = ! readBlockCheckedAt (reader, into, start, numFrames, position);
            position += numFrames;
            return ! failed;
        }

        // A request for 100000 frames is read as 65536 and 34464, the second part landing at start
        // + 65536.
        for (int done = 0; done < numFrames;)
        {
            const int n = std::min (pieceFrames, numFrames - done);
            if (! readBlockChecked (reader, piece, n, position))
            {
                // Stays set, so convertInPieces can still ask for the cause after the resampler
                // has given up.
                failed = true;
                return false;
            }

            switch (shape)
            {
                case InMemoryShape::AsRead: // read in place above
                    break;
                case InMemoryShape::KeptChannel:
                    into.copyFrom (0, start + done, piece, keptChannel, 0, n);
                    break;
                case InMemoryShape::Average:
                    deriveMonoChunk (piece, MonoSource::Average, n, mono);
                    into.copyFrom (0, start + done, mono, 0, 0, n);
                    break;
                case InMemoryShape::DualMonoLeft:
                    into.copyFrom (0, start + done, piece, 0, 0, n);
                    break;
            }

            position += n;
            done += n;
        }
        return true;
    }

    /** A read of the source failed (rather than the resampling or the output). */
    [[nodiscard]] bool readFailed() const { return failed; }

private:
    static constexpr int pieceFrames = 65536;

    // The order of these members matters: keptChannel is initialised from reader, and piece and
    // mono from shape.
    juce::AudioFormatReader& reader;
    const InMemoryShape shape;
    const int keptChannel;
    juce::AudioBuffer<float> piece, mono;
    juce::int64 position = 0;
    bool failed = false;
};

/** convertInMemory for a file whose rate is changed: read, resampled and written a block at a
    time, never whole (twice when normalised or guarded). The outcomes are those of the whole-file
    form: a failed read of the source is a read failure, anything else a write failure. */
InMemoryOutcome convertInPieces (juce::AudioFormatReader& reader, const juce::File& sourceFile, const juce::File& destFile,
                                 InMemoryShape shape, int keptChannel, const ConversionOptions& options, double* guardDb)
{
    const auto length = reader.lengthInSamples;
    const auto rateHz = roundedRate (reader.sampleRate);
    if (reader.numChannels < 1 || length < 1 || rateHz < 1)
        return InMemoryOutcome::ReadFailed;

    StreamedOutput output;
    output.destination = destFile;
    output.sourceFrames = length;
    output.sourceRate = rateHz;
    output.outputRate = options.targetSampleRate;
    output.bits = outputBitDepth (static_cast<int> (reader.bitsPerSample), options.targetBitDepth);
    output.metadata = outputMetadataFrom (sourceFile, rateHz, output.outputRate, resampledLength (length, rateHz, output.outputRate),
                                          destFile.getFileExtension());

    // Each pass reads with a source of its own, from the first frame on.
    std::optional<ShapedSource> source;
    bool readFailed = false;
    const auto openSource = [&]() -> StreamedRead {
        readFailed = readFailed || (source.has_value() && source->readFailed());
        source.emplace (reader, shape, keptChannel);
        return [&source] (juce::AudioBuffer<float>& into, int start, int numFrames) { return source->read (into, start, numFrames); };
    };
    output.numChannels = ShapedSource (reader, shape, keptChannel).outputChannels();

    clearOutputFailureReason();
    if (! writeStreamedOutput (openSource, output, options, guardDb))
        return readFailed || (source.has_value() && source->readFailed()) ? InMemoryOutcome::ReadFailed : InMemoryOutcome::WriteFailed;
    return InMemoryOutcome::Written;
}
} // namespace

bool convertsInPieces (int sourceRateHz, const ConversionOptions& options)
{
    return options.targetSampleRate > 0 && resamplesInPieces (sourceRateHz, options.targetSampleRate);
}

InMemoryOutcome convertInMemory (juce::AudioFormatManager& formatManager, const juce::File& sourceFile,
                                 const juce::File& destFile, InMemoryShape shape, int keptChannel,
                                 const ConversionOptions& options, LoadedAudio* loaded, double* guardDb)
{
    // A source the system would not open again ("Too many open files") says so as the output's cause.
    clearOutputFailureReason();
    const auto mayGoInPieces = loaded == nullptr && options.targetSampleRate > 0;
    if (options.targetBitDepth == 0 || mayGoInPieces)
    {
        auto reader = openOutputSource (formatManager, sourceFile);
        if (reader == nullptr)
            return InMemoryOutcome::ReadFailed;

        // The same Preserve rules as the streaming forms: no 32-bit integer written as float, no
        // 32-bit float into AIFF.
        if (! preservedDepthAllowed (*reader, options.targetBitDepth, destFile))
            return InMemoryOutcome::WriteFailed;

        // Nothing has been read through the reader yet: the conversion in pieces reads with it.
        if (mayGoInPieces && convertsInPieces (roundedRate (reader->sampleRate), options))
            return convertInPieces (*reader, sourceFile, destFile, shape, keptChannel, options, guardDb);
    }

    juce::AudioBuffer<float> buffer;
    int rateHz = 0, sourceBits = 0, numChannels = 0;
    if (loaded != nullptr)
    {
        buffer = std::move (loaded->buffer);
        rateHz = loaded->sampleRateHz;
        sourceBits = loaded->bitsPerSample;
        numChannels = loaded->numChannels;
    }
    else if (! readWholeFile (formatManager, sourceFile, buffer, rateHz, sourceBits, numChannels, nullptr))
    {
        if (const auto reason = lastFileSystemReason(); reason.isNotEmpty())
            noteOutputFailureReason (reason);
        return InMemoryOutcome::ReadFailed;
    }

    if (buffer.getNumChannels() < 1 || buffer.getNumSamples() < 1 || rateHz < 1)
        return InMemoryOutcome::WriteFailed;

    deriveShape (buffer, shape, keptChannel);

    auto outputRate = rateHz;
    if (resamplesTo (options.targetSampleRate, rateHz))
    {
        buffer = resampleBuffer (buffer, rateHz, options.targetSampleRate);
        outputRate = options.targetSampleRate;
        if (buffer.getNumChannels() < 1 || buffer.getNumSamples() < 1)
            return InMemoryOutcome::WriteFailed;
    }

    // The gains come from the samples that are written: the derived buffer after resampling,
    // whose peak may lie above (or below) any sample of the source.
    const auto bits = outputBitDepth (sourceBits, options.targetBitDepth);
    const auto gains = outputGainsFor (bufferPeak (buffer, true), options, outputRate != rateHz ? guardLimitFor (bits) : 0.0);
    applyGains (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples(), gains);
    if (guardDb != nullptr)
        *guardDb = gains.guardDb();

    if (stopRequested())
        return InMemoryOutcome::WriteFailed;

    const auto metadata = outputMetadataFrom (sourceFile, rateHz, outputRate, buffer.getNumSamples(), destFile.getFileExtension());
    return writeBufferToFile (destFile, destFile.getFileExtension().toLowerCase(), buffer, outputRate, bits, metadata)
               ? InMemoryOutcome::Written
               : InMemoryOutcome::WriteFailed;
}

juce::String preflightCheck (juce::AudioFormatManager& formatManager, const juce::File& file,
                             const CheckSettings& s, bool forceMemoryCheck, const WholeFileRead& wholeFileRead)
{
    const auto validation = validateForProcessing (formatManager, file, s.preserveOriginalFormat, s.targetBitDepth,
                                                   s.targetSampleRate, forceMemoryCheck, wholeFileRead);
    if (validation.isNotEmpty())
        return validation;

    if (s.targetBitDepth != 0)
        return {};

    auto reader = openAudioReader (formatManager, file);
    if (reader == nullptr)
        return systemRefusalOr (incompleteReadText);

    const auto probe = probeReader (*reader);
    reader.reset();
    if (probe.bitsPerSample != 32 || probe.numChannels < 1 || probe.numChannels > 2)
        return {};

    const auto outExt = outputExtensionFor (file, s.preserveOriginalFormat);
    if (probe.usesFloatingPointData && audioFileKindForExtension (outExt) == AudioFileKind::wav)
        return {};

    return preservedDepthCheck (formatManager, file, probe, s, forceMemoryCheck);
}
