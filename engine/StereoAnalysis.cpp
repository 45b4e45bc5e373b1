/*
 * Judges two-channel audio by its samples: one side silent, both sides the same signal, or one
 * signal louder on one side. The file entry points open a reader, cut the audio into chunks and
 * feed an accumulating object, which is asked for its result after the last chunk. The stereo
 * analysis keeps a few values per non-silent chunk and judges by their medians; the one-sided
 * detection keeps a peak and an energy sum per channel over the whole file. The one-sided outcome
 * goes into the stereo analysis as a flag, so it has to be known first. A failed read or a stop
 * request gives no verdict.
 */
#include "engine/StereoAnalysis.h"

#include "engine/EngineBasics.h"
#include "engine/AudioInput.h"
#include "engine/PortableMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
// -90 dBFS as a linear amplitude: at or below it a chunk counts as silent.
const double silenceThreshold = portableMath::exp10 (-4.5);

// Halves away from zero, the program's rounding rule.
double roundHalfAway (double x)
{
    return std::round (x);
}


/** The sums of one chunk, all in double precision. */
struct ChunkSums
{
    double peak = 0.0;
    double sumL = 0.0, sumR = 0.0;
    double sumLL = 0.0, sumRR = 0.0, sumLR = 0.0;
    // Mid and side energy, scaled so that their total equals sumLL + sumRR apart from rounding.
    double sumMid2 = 0.0, sumSide2 = 0.0;
};

/** Four interleaved partial sums per quantity keep the dependency chains short; the partials are
    added at the end, all in double. */
ChunkSums sumChunk (const float* left, const float* right, int n)
{
    // With this factor l = r = 0.5 gives mid 0.7071 and side 0, so mid² + side² is 0.5, the same
    // as l² + r².
    constexpr double k = 0.70710678118654752440; // 1 / sqrt (2)
    constexpr int lanes = 4;

    double sL[lanes] = {}, sR[lanes] = {}, sLL[lanes] = {}, sRR[lanes] = {}, sLR[lanes] = {};
    double sM[lanes] = {}, sS[lanes] = {};
    float peak[lanes] = {};

    int i = 0;
    for (; i + lanes <= n; i += lanes)
    {
        for (int lane = 0; lane < lanes; ++lane)
        {
            const float lf = left[i + lane], rf = right[i + lane];
            // The running peak has to stay the first argument: std::max returns its first argument
            // when the comparison is false, so a NaN in second place leaves the peak as it was.
            peak[lane] = std::max (peak[lane], std::max (std::abs (lf), std::abs (rf)));
            // Widened before multiplying: the product of two floats fits a double exactly, so l *
            // l, r * r and l * r lose nothing before they are added.
            const double l = lf, r = rf;
            const double mid = (l + r) * k, side = (l - r) * k;
            sL[lane] += l;
            sR[lane] += r;
            sLL[lane] += l * l;
            sRR[lane] += r * r;
            sLR[lane] += l * r;
            sM[lane] += mid * mid;
            sS[lane] += side * side;
        }
    }

    // The up to three frames left over go to lane 0. With n = 10 the loop above takes frames 0 to
    // 7 and this one takes 8 and 9.
    for (; i < n; ++i)
    {
        const float lf = left[i], rf = right[i];
        peak[0] = std::max (peak[0], std::max (std::abs (lf), std::abs (rf)));
        const double l = lf, r = rf;
        const double mid = (l + r) * k, side = (l - r) * k;
        sL[0] += l;
        sR[0] += r;
        sLL[0] += l * l;
        sRR[0] += r * r;
        sLR[0] += l * r;
        sM[0] += mid * mid;
        sS[0] += side * side;
    }

    ChunkSums sums;
    for (int lane = 0; lane < lanes; ++lane)
    {
        sums.peak = std::max (sums.peak, static_cast<double> (peak[lane]));
        sums.sumL += sL[lane];
        sums.sumR += sR[lane];
        sums.sumLL += sLL[lane];
        sums.sumRR += sRR[lane];
        sums.sumLR += sLR[lane];
        sums.sumMid2 += sM[lane];
        sums.sumSide2 += sS[lane];
    }

    // std::max drops a NaN sample from the peak, but a NaN also makes the sums NaN, and a chunk
    // with a NaN mid RMS never counts as silent, so the verdict does not depend on the peak then.
    return sums;
}

// Pearson correlation from the sums alone: the covariance divided by both standard deviations. The
// means are taken out, so a constant offset in a channel does not count as signal.
double chunkCorrelation (const ChunkSums& s, double n)
{
    const double meanL = s.sumL / n, meanR = s.sumR / n;
    const double varL = s.sumLL / n - meanL * meanL;
    const double varR = s.sumRR / n - meanR * meanR;
    // Rounding can push the variance of a constant channel slightly below zero; such values count
    // as flat too and never reach the square roots. A NaN variance fails both tests and travels on
    // into r.
    const bool flatL = varL < 1e-12, flatR = varR < 1e-12;

    // Two constant channels count as fully correlated, while a constant channel beside a varying
    // one counts as unrelated.
    if (flatL && flatR)
        return 1.0;
    if (flatL || flatR)
        return 0.0;

    // The added 1e-12 lowers the result for very quiet chunks: identical channels with variance
    // 1e-8 give 0.9999, at the flat limit of 1e-12 only 0.5.
    const double r = (s.sumLR / n - meanL * meanR) / (std::sqrt (varL) * std::sqrt (varR) + 1e-12);
    return std::isnan (r) ? r : std::clamp (r, -1.0, 1.0);
}

// NaN must stay out of the lists, because medianOf orders them with operator<, and
// std::nth_element needs a consistent ordering.
void appendUnlessNaN (std::vector<double>& list, double value)
{
    if (! std::isnan (value))
        list.push_back (value);
}

[[nodiscard]] bool isAnalysableStereo (const juce::AudioFormatReader& reader)
{
    return reader.numChannels == 2 && reader.sampleRate > 0.0 && reader.lengthInSamples >= 1;
}

/** Reads a two-channel file in analysis chunks from its start, handing each chunk and its length
    to addChunk; false when a read fails or a stop is requested. */
template <typename AddChunk>
[[nodiscard]] bool readInAnalysisChunks (juce::AudioFormatReader& reader, double chunkSeconds, AddChunk&& addChunk)
{
    const juce::int64 totalFrames = reader.lengthInSamples;
    // Never longer than the file, so a short file gets one chunk of its own length.
    const int chunkLength = analysisChunkFrames (reader.sampleRate, chunkSeconds, totalFrames);
    juce::AudioBuffer<float> chunk (2, chunkLength);

    for (juce::int64 start = 0; start < totalFrames; start += chunkLength)
    {
        // The last chunk may be shorter: 100 frames in chunks of 48 give 48, 48 and 4. The buffer
        // is reused, so addChunk must look at the first n frames only and keep no pointer into it.
        const int n = static_cast<int> (std::min<juce::int64> (chunkLength, totalFrames - start));

        if (stopRequested() || ! readBlockChecked (reader, chunk, n, start))
            return false;

        addChunk (chunk, n);
    }
    return true;
}

StereoAnalysisResult analyseOpened (juce::AudioFormatReader& reader, double chunkSeconds, double corrThreshold,
                                    double midSideTrigger, double pannedMonoMaxDiffDb, bool oneSidedAlreadyFound)
{
    StereoChunkAnalyser analyser (corrThreshold, midSideTrigger, pannedMonoMaxDiffDb);

    // A file that is not two-channel, or has no frames, is not a read error: nothing is read, and
    // result() then fills in no more than the duration.
    const bool read = ! isAnalysableStereo (reader)
                      || readInAnalysisChunks (reader, chunkSeconds, [&analyser] (const juce::AudioBuffer<float>& chunk, int n) {
                             analyser.addChunk (chunk.getReadPointer (0), chunk.getReadPointer (1), n);
                         });

    return read ? analyser.result (reader, oneSidedAlreadyFound) : analyser.failedResult (reader);
}

OneSidedResult detectOneSidedOpened (juce::AudioFormatReader& reader, double chunkSeconds)
{
    if (! isAnalysableStereo (reader))
        return {};

    OneSidedChunkDetector detector;
    if (! readInAnalysisChunks (reader, chunkSeconds, [&detector] (const juce::AudioBuffer<float>& chunk, int n) { detector.addChunk (chunk, n); }))
    {
        OneSidedResult failed;
        failed.readFailed = true;
        return failed;
    }

    return detector.result (reader.lengthInSamples);
}

/** Opens the file and runs the analysis on it; a file that does not open gives a result marked
    readFailed. */
template <typename Result, typename Analysis>
Result withOpenedFile (juce::AudioFormatManager& formatManager, const juce::File& file, Analysis&& analysis)
{
    // The reader lives until this function returns, so the analysis must return its result by
    // value and keep no reference to the reader.
    auto reader = openAudioReader (formatManager, file);
    if (reader != nullptr)
        return analysis (*reader);

    Result failed;
    failed.readFailed = true;
    return failed;
}
} // namespace

//==============================================================================
StereoChunkAnalyser::StereoChunkAnalyser (double corrThresholdToUse, double midSideTriggerToUse, double pannedMonoMaxDiffDbToUse)
    : corrThreshold (corrThresholdToUse), midSideTrigger (midSideTriggerToUse), pannedMonoMaxDiffDb (pannedMonoMaxDiffDbToUse)
{
}

void StereoChunkAnalyser::addChunk (const float* left, const float* right, int n)
{
    const ChunkSums s = sumChunk (left, right, n);
    ++totalChunks;

    // An empty chunk is divided by 1 instead of 0; its sums are all zero, so it is counted as
    // silent.
    const double count = static_cast<double> (std::max (n, 1));
    const double midRms = std::sqrt (s.sumMid2 / count);

    // Both tests are needed. With right = -left the mid RMS is 0, yet the peak keeps the chunk
    // active; a single click has a low RMS but a high peak. Silent chunks add nothing to the
    // medians.
    if (midRms <= silenceThreshold && s.peak <= silenceThreshold)
    {
        ++silentChunks;
        return;
    }

    appendUnlessNaN (correlations, chunkCorrelation (s, count));
    // The 1e-20 terms keep the divisor and the logarithm's argument above zero when side or mid is
    // exactly 0, as with identical channels.
    appendUnlessNaN (sideMidRatios, decibels ((std::sqrt (s.sumSide2 / count) + 1e-20) / (midRms + 1e-20)));
    // Signed, left minus right, so the median later tells both the size of the difference and the
    // louder side.
    appendUnlessNaN (differences, decibels (std::sqrt (s.sumLL / count) + 1e-20)
                                      - decibels (std::sqrt (s.sumRR / count) + 1e-20));
}

// Reports the chunks counted up to the failure but no medians or verdict. The duration comes from
// the reader's stated length, not from the frames actually read.
StereoAnalysisResult StereoChunkAnalyser::failedResult (const juce::AudioFormatReader& reader) const
{
    StereoAnalysisResult result;
    result.readFailed = true;
    if (reader.sampleRate > 0.0)
        result.durationSeconds = static_cast<double> (reader.lengthInSamples) / reader.sampleRate;
    result.totalChunks = totalChunks;
    result.silentChunks = silentChunks;
    return result;
}

StereoAnalysisResult StereoChunkAnalyser::result (const juce::AudioFormatReader& reader, bool oneSidedAlreadyFound) const
{
    return result (static_cast<int> (reader.numChannels), reader.sampleRate, reader.lengthInSamples, oneSidedAlreadyFound);
}

// Changes no state, since medianOf works on copies of the lists; totalFrames serves for the
// duration and the check for an empty file.
StereoAnalysisResult StereoChunkAnalyser::result (int numChannels, double sampleRate, juce::int64 totalFrames,
                                                  bool oneSidedAlreadyFound) const
{
    StereoAnalysisResult result;

    if (sampleRate > 0.0)
        result.durationSeconds = static_cast<double> (totalFrames) / sampleRate;

    // Written as a negated conjunction so that a NaN sample rate also ends here.
    if (! (numChannels == 2 && sampleRate > 0.0 && totalFrames >= 1))
        return result;

    // Set before the check for active chunks, so that an entirely silent file still reports its
    // counts.
    result.totalChunks = totalChunks;
    result.silentChunks = silentChunks;

    if (correlations.empty() || sideMidRatios.empty())
        return result; // no active chunks: no verdict

    // Each list drops its own NaN values, so this can be less than the total minus the silent
    // chunks.
    result.activeChunks = static_cast<int> (correlations.size());
    result.medianCorrelation = medianOf (correlations);
    result.medianSideMidDb = medianOf (sideMidRatios);

    if (! differences.empty())
    {
        // The median is taken over signed values and split afterwards: -4, -2 and 1 dB give -2,
        // hence a difference of 2 dB with the right side louder.
        const double d = medianOf (differences);
        result.lrDiffDb = std::abs (d);
        result.leftLouder = d >= 0.0;
    }

    // The absolute value lets inverted polarity pass the correlation test; the side/mid limit then
    // has to decide, and that ratio is very high when right is close to -left.
    result.dualMono = std::abs (result.medianCorrelation) >= corrThreshold && result.medianSideMidDb <= midSideTrigger;

    // A maximum of zero or less switches this verdict off. The correlation is signed here, so
    // inverted channels do not qualify, and under 1 dB the channels count as balanced. dualMono
    // may be true as well; classifyStereo settles which one wins.
    result.pannedMono = pannedMonoMaxDiffDb > 0.0
                        && ! oneSidedAlreadyFound
                        && result.medianCorrelation >= corrThreshold
                        && result.lrDiffDb >= 1.0
                        && result.lrDiffDb <= pannedMonoMaxDiffDb;

    // A difference of 24 dB maps to 100 percent: 6 dB gives 25, 3 dB gives 12.5 and so 13, and 30
    // dB is held at 100.
    if (result.pannedMono)
        result.panPercent = static_cast<int> (std::clamp (roundHalfAway (result.lrDiffDb / 24.0 * 100.0), 1.0, 100.0));

    return result;
}

void OneSidedChunkDetector::addChunk (const juce::AudioBuffer<float>& chunk, int n)
{
    addChunk (chunk.getReadPointer (0), chunk.getReadPointer (1), n);
}

// Peak and energy accumulate across calls, so one detector serves one file and each frame must be
// fed once.
void OneSidedChunkDetector::addChunk (const float* left, const float* right, int n)
{
    for (int channel = 0; channel < 2; ++channel)
    {
        const float* x = channel == 0 ? left : right;
        // The largest absolute value is the greatest of both ends and their negatives: a range of
        // -0.8 to 0.3 gives 0.8.
        const auto range = juce::FloatVectorOperations::findMinAndMax (x, n);
        peak[channel] = std::max (peak[channel], static_cast<double> (juce::jmax (range.getStart(), -range.getStart(),
                                                                                  range.getEnd(), -range.getEnd())));

        double partial[4] = {};
        int i = 0;
        for (; i + 4 <= n; i += 4)
            for (int lane = 0; lane < 4; ++lane)
                partial[lane] += static_cast<double> (x[i + lane]) * static_cast<double> (x[i + lane]);
        for (; i < n; ++i)
            partial[0] += static_cast<double> (x[i]) * static_cast<double> (x[i]);

        sumSquares[channel] += (partial[0] + partial[1]) + (partial[2] + partial[3]);
    }
}

// totalFrames must be the number of frames fed in, because the energy of all chunks is divided by
// it; a larger number would make both channels look quieter.
OneSidedResult OneSidedChunkDetector::result (juce::int64 totalFrames) const
{
    OneSidedResult result;
    const double count = static_cast<double> (std::max<juce::int64> (totalFrames, 1));
    result.leftPeakDb = decibels (peak[0]);
    result.rightPeakDb = decibels (peak[1]);
    result.leftRmsDb = decibels (std::sqrt (sumSquares[0] / count));
    result.rightRmsDb = decibels (std::sqrt (sumSquares[1] / count));

    // Levels between the two limits are neither silent nor active, which keeps borderline files
    // from a verdict: left at -20 dB with right at -85 dB is not one-sided. Peak and RMS must
    // agree, so one loud click stops a channel from being silent.
    const auto isSilent = [] (double peakDb, double rmsDb) { return peakDb <= -90.0 && rmsDb <= -90.0; };
    const auto isActive = [] (double peakDb, double rmsDb) { return peakDb > -80.0 && rmsDb > -80.0; };

    const bool leftSilent = isSilent (result.leftPeakDb, result.leftRmsDb);
    const bool rightSilent = isSilent (result.rightPeakDb, result.rightRmsDb);
    const bool leftActive = isActive (result.leftPeakDb, result.leftRmsDb);
    const bool rightActive = isActive (result.rightPeakDb, result.rightRmsDb);

    if (leftActive && rightSilent)
    {
        result.oneSided = true;
        result.keptSide = 0;
    }
    else if (rightActive && leftSilent)
    {
        result.oneSided = true;
        result.keptSide = 1;
    }

    return result;
}

int analysisChunkFrames (double sampleRate, double chunkSeconds, juce::int64 totalFrames)
{
    // For example, 44100 Hz and 0.5 seconds give 22050 frames.
    const double frames = roundHalfAway (sampleRate * chunkSeconds);
    if (! (frames >= 1.0)) // also catches NaN
        return 1;

    // The header sets the rate, so the length in frames is held to a fixed bound as well: memory
    // stays the same for every header, whatever rate it claims.
    const double limit = static_cast<double> (std::clamp<juce::int64> (totalFrames, 1, maxAnalysisChunkFrames));
    // The limit is applied while the value is still a double, since converting one beyond the
    // range of int is undefined. In a file of 1000 frames, 22050 becomes 1000.
    return static_cast<int> (std::min (frames, limit));
}

StereoAnalysisResult analyseStereo (juce::AudioFormatManager& formatManager, const juce::File& file, double chunkSeconds,
                                    double corrThreshold, double midSideTrigger, double pannedMonoMaxDiffDb,
                                    bool oneSidedAlreadyFound)
{
    return withOpenedFile<StereoAnalysisResult> (formatManager, file, [&] (juce::AudioFormatReader& reader) {
        return analyseOpened (reader, chunkSeconds, corrThreshold, midSideTrigger, pannedMonoMaxDiffDb, oneSidedAlreadyFound);
    });
}

OneSidedResult detectOneSidedStereo (juce::AudioFormatManager& formatManager, const juce::File& file, double chunkSeconds)
{
    return withOpenedFile<OneSidedResult> (formatManager, file, [&] (juce::AudioFormatReader& reader) {
        return detectOneSidedOpened (reader, chunkSeconds);
    });
}

// Distinguishes no signal from no measurement: 0.0 when there are no channels or frames, an empty
// optional when a read fails or a stop is requested.
std::optional<double> measurePeak (juce::AudioFormatReader& reader, int channelsWanted)
{
    constexpr int pieceFrames = 4096;

    const juce::int64 totalFrames = reader.lengthInSamples;
    if (reader.numChannels == 0 || totalFrames <= 0)
        return 0.0;

    // Fewer than one wanted channel counts as one, and a mono file is measured on its single
    // channel even when two are wanted.
    const bool both = std::max (channelsWanted, 1) >= 2 && reader.numChannels >= 2;

    // Blocks of three seconds bound how often the stop request is asked between pieces; the
    // pieces themselves are what is held in memory, so the result is the largest piece peak.
    const double blockSeconds = roundHalfAway (reader.sampleRate * 3.0);
    // The cap keeps the conversion within the 64-bit range, and the minimum of 1 keeps the outer
    // loop advancing when the rate is zero.
    const juce::int64 blockFrames = blockSeconds >= 1.0 ? static_cast<juce::int64> (std::min (blockSeconds, 9.0e18)) : 1;

    juce::AudioBuffer<float> piece (both ? 2 : 1, static_cast<int> (std::min<juce::int64> (pieceFrames, totalFrames)));
    double peak = 0.0;

    for (juce::int64 blockStart = 0; blockStart < totalFrames; blockStart += blockFrames)
    {
        const juce::int64 blockEnd = std::min (totalFrames, blockStart + blockFrames);

        for (juce::int64 start = blockStart; start < blockEnd; start += pieceFrames)
        {
            // Pieces end at the block's end: at 44100 Hz a block has 132300 frames, read as 32
            // pieces of 4096 and one of 1228.
            const int n = static_cast<int> (std::min<juce::int64> (pieceFrames, blockEnd - start));

            if (stopRequested() || ! readBlockChecked (reader, piece, n, start))
                return std::nullopt;

            const double piecePeak = std::max (static_cast<double> (piece.getMagnitude (0, 0, n)),
                                               both ? static_cast<double> (piece.getMagnitude (1, 0, n)) : 0.0);
            peak = std::max (peak, piecePeak);
        }

        // Catches a stop that arrives during the block's last piece, so that even after the final
        // read no peak is returned.
        if (stopRequested())
            return std::nullopt;
    }

    return peak;
}

double bufferPeak (const juce::AudioBuffer<float>& buffer, bool bothChannels)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return 0.0;

    double peak = buffer.getMagnitude (0, 0, numSamples);
    if (bothChannels && buffer.getNumChannels() >= 2)
        peak = std::max (peak, static_cast<double> (buffer.getMagnitude (1, 0, numSamples)));

    return peak;
}

// Takes the list by value because std::nth_element reorders it; the caller's list keeps its order.
// An empty list gives 0.0, which looks like a measurement, so callers check for that first.
double medianOf (std::vector<double> values)
{
    if (values.empty())
        return 0.0;

    const size_t middle = values.size() / 2;
    std::nth_element (values.begin(), values.begin() + static_cast<std::ptrdiff_t> (middle), values.end());
    const double upper = values[middle];

    if (values.size() % 2 != 0)
        return upper;

    // Everything before the middle is now no greater than upper, so the largest value there is the
    // other central one. For 4, 1, 3, 2 upper is 3 and lower is 2, giving 2.5.
    const double lower = *std::max_element (values.begin(), values.begin() + static_cast<std::ptrdiff_t> (middle));
    return (lower + upper) / 2.0;
}

// The order is the priority when several verdicts hold. TrueStereo is merely what remains:
// readFailed and the chunk counts are not looked at, so the caller has to check them.
StereoDecision classifyStereo (const OneSidedResult& oneSided, const StereoAnalysisResult& analysis)
{
    if (oneSided.oneSided)
        return StereoDecision::OneSided;
    if (analysis.dualMono)
        return StereoDecision::DualMono;
    if (analysis.pannedMono)
        return StereoDecision::PannedMono;
    return StereoDecision::TrueStereo;
}
