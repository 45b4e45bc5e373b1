/*
 * Measures an audio file's peaks and stereo character in a single run over its samples, so one
 * read serves each question asked. The caller's settings become a request, and an accumulator is
 * given consecutive chunks, keeps running peaks and passes stereo audio to the one-sided detector
 * and the stereo analyser. The chunks come from a reader, from a buffer already loaded, or from a
 * whole-file read while it is in progress. All three routes take their chunk length from the
 * accumulator and ask for the result after the last chunk. A stop request turns the result into a
 * failed one.
 */
#include "engine/FileMeasurements.h"

#include "engine/AudioInput.h"
#include "engine/EngineBasics.h"
#include "engine/MonoConversion.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace
{
/** Takes the chunks of one file in order and gives the measurements once they are all in. */
class Measurement
{
public:
    Measurement (const MeasureRequest& wantToUse, int numChannels, double sampleRateToUse, juce::int64 totalFramesToUse)
        : want (wantToUse),
          channels (numChannels),
          sampleRate (sampleRateToUse),
          totalFrames (totalFramesToUse),
          analyser (want.corrThreshold, want.midSideTrigger, want.pannedMonoMaxDiffDb)
    {
    }

    // Gates the detector and the analyser alike: mono, three or more channels, an unknown rate or
    // an empty file never reach them.
    [[nodiscard]] bool isAnalysable() const { return channels == 2 && sampleRate > 0.0 && totalFrames >= 1; }

    /** The frames read at a time: the analysis chunks of a stereo file, else pieces. */
    [[nodiscard]] int chunkLength() const
    {
        constexpr juce::int64 pieceFrames = 65536;
        // With no frames this gives 0, which would keep a loop stepping by it from advancing, so
        // callers check for frames first. A mono file of 100000 frames is taken as 65536 and then
        // 34464.
        return isAnalysable() ? analysisChunkFrames (sampleRate, want.chunkSeconds, totalFrames)
                              : static_cast<int> (std::min (pieceFrames, totalFrames));
    }

    /** One chunk: channel pointers (the second used only for two channels) and its length. */
    void add (const float* const* chunk, int n)
    {
        // The second pointer is read only for two channels, since a mono buffer's pointer array
        // has no second channel to offer.
        if (wantsPeak())
            peak = std::max ({ peak, static_cast<double> (magnitudeOf (chunk[0], n)),
                               channels == 2 ? static_cast<double> (magnitudeOf (chunk[1], n)) : 0.0 });

        if (wantsSidePeaks())
        {
            leftPeak = std::max (leftPeak, static_cast<double> (magnitudeOf (chunk[0], n)));
            rightPeak = std::max (rightPeak, static_cast<double> (magnitudeOf (chunk[1], n)));
            average.resize (static_cast<size_t> (n));
            for (int i = 0; i < n; ++i)
                average[static_cast<size_t> (i)] = (chunk[0][i] + chunk[1][i]) * 0.5f; // as deriveMonoChunk makes it
            // The average's peak has to be measured, as it does not follow from the side peaks:
            // 0.8 on the left and -0.8 on the right average to 0.
            averagePeak = std::max (averagePeak, static_cast<double> (magnitudeOf (average.data(), n)));
        }

        if (isAnalysable())
        {
            if (want.oneSided)
                detector.addChunk (chunk[0], chunk[1], n);
            analyser.addChunk (chunk[0], chunk[1], n);
        }
    }

    [[nodiscard]] FileMeasurements result() const
    {
        FileMeasurements measured;
        measured.made = true;
        if (wantsPeak())
            measured.peak = peak;
        if (wantsSidePeaks())
        {
            measured.leftPeak = leftPeak;
            measured.rightPeak = rightPeak;
            measured.averagePeak = averagePeak;
        }
        if (isAnalysable() && want.oneSided)
            measured.oneSided = detector.result (totalFrames);
        // Comes after the one-sided result is stored, because the analyser takes that verdict as
        // an input.
        measured.stereo = analyser.result (channels, sampleRate, totalFrames, measured.oneSided.oneSided);
        return measured;
    }

private:
    [[nodiscard]] bool wantsPeak() const { return want.peak && (channels == 1 || channels == 2); }
    [[nodiscard]] bool wantsSidePeaks() const { return want.sidePeaks && channels == 2; }

    /** The largest absolute sample, as AudioBuffer::getMagnitude finds it. */
    [[nodiscard]] static float magnitudeOf (const float* samples, int n)
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax (samples, n);
        // Negating both ends covers a range on either side of zero: a minimum of -0.9 and a
        // maximum of 0.3 give 0.9.
        return juce::jmax (range.getStart(), -range.getStart(), range.getEnd(), -range.getEnd());
    }

    // Held by reference, so the request must outlive this object. It is declared before the
    // analyser because members are initialised in this order and the analyser's thresholds are
    // read through it.
    const MeasureRequest& want;
    const int channels;
    const double sampleRate;
    const juce::int64 totalFrames;
    StereoChunkAnalyser analyser;
    OneSidedChunkDetector detector;
    double peak = 0.0;
    double leftPeak = 0.0, rightPeak = 0.0, averagePeak = 0.0;
    std::vector<float> average;
};

/** Measures the chunks of a whole-file read as they come in, in the chunks measureLoadedAudio
    takes. */
class MeasurementOnTheWay final : public WholeFilePieces
{
public:
    MeasurementOnTheWay (const MeasureRequest& wantToUse, double sampleRateToUse) : want (wantToUse), sampleRate (sampleRateToUse) {}

    int pieceLength (int numChannels, juce::int64 totalFrames) override
    {
        // The channel count and length are first known here, so the accumulator is built now. This
        // must run before the first piece arrives.
        measurement.emplace (want, numChannels, sampleRate, totalFrames);
        return measurement->chunkLength();
    }

    void pieceRead (const juce::AudioBuffer<float>& buffer, int start, int numFrames) override
    {
        // For mono the second pointer repeats channel 0, which keeps it valid.
        const float* chunk[2] = { buffer.getReadPointer (0, start),
                                  buffer.getReadPointer (std::min (1, buffer.getNumChannels() - 1), start) };
        measurement->add (chunk, numFrames);
    }

    [[nodiscard]] bool hasMeasured() const { return measurement.has_value(); }
    // Call only when hasMeasured is true, as the optional is dereferenced unchecked.
    [[nodiscard]] FileMeasurements result() const { return measurement->result(); }

private:
    const MeasureRequest& want;
    const double sampleRate;
    std::optional<Measurement> measurement;
};

FileMeasurements failedMeasurement()
{
    // A failure also counts as made, so made alone does not mean the values are usable; readFailed
    // has to be checked too.
    FileMeasurements measured;
    measured.made = true;
    measured.readFailed = true;
    return measured;
}
} // namespace

MeasureRequest measureRequestFor (const CheckSettings& checks, bool peak)
{
    MeasureRequest want;
    want.peak = peak;
    want.oneSided = checks.stripSilentStereoSide;
    // Side and average peaks cost an extra pass over each chunk, so they are taken only when
    // normalising is on.
    want.sidePeaks = checks.normaliseOn;
    want.chunkSeconds = checks.chunkSeconds;
    want.corrThreshold = checks.corrThreshold;
    want.midSideTrigger = checks.midSideTrigger;
    want.pannedMonoMaxDiffDb = checks.pannedMonoMaxDiffDb;
    return want;
}

FileMeasurements measureInOnePass (juce::AudioFormatReader& reader, const MeasureRequest& want)
{
    const auto channels = static_cast<int> (reader.numChannels);
    const juce::int64 totalFrames = reader.lengthInSamples;
    Measurement measurement (want, channels, reader.sampleRate, totalFrames);

    if (channels > 0 && totalFrames > 0)
    {
        const int chunkLength = measurement.chunkLength();
        juce::AudioBuffer<float> chunk (channels, chunkLength);

        for (juce::int64 start = 0; start < totalFrames; start += chunkLength)
        {
            // The last chunk is cut to the frames that remain, so the reused buffer may hold older
            // samples beyond n.
            const int n = static_cast<int> (std::min<juce::int64> (chunkLength, totalFrames - start));

            // Partial measurements are dropped: a stop or a failed read gives up the whole file.
            if (stopRequested() || ! readBlockChecked (reader, chunk, n, start))
                return failedMeasurement();

            measurement.add (chunk.getArrayOfReadPointers(), n);
        }
    }

    // Catches a stop that arrived during the last chunk, after the loop's final poll.
    if (stopRequested())
        return failedMeasurement();
    return measurement.result();
}

FileMeasurements measureLoadedAudio (const juce::AudioBuffer<float>& audio, double sampleRate, const MeasureRequest& want)
{
    const auto channels = audio.getNumChannels();
    const juce::int64 totalFrames = audio.getNumSamples();
    Measurement measurement (want, channels, sampleRate, totalFrames);

    if (channels > 0 && totalFrames > 0)
    {
        const int chunkLength = measurement.chunkLength();
        // Steps exactly as measureInOnePass does, so equal rate, length and request give the same
        // chunk boundaries. The samples are in memory already, and a stop is looked for only after
        // the loop.
        for (juce::int64 start = 0; start < totalFrames; start += chunkLength)
        {
            const int n = static_cast<int> (std::min<juce::int64> (chunkLength, totalFrames - start));
            const float* chunk[2] = { audio.getReadPointer (0, static_cast<int> (start)),
                                      audio.getReadPointer (std::min (1, channels - 1), static_cast<int> (start)) };
            measurement.add (chunk, n);
        }
    }

    if (stopRequested())
        return failedMeasurement();
    return measurement.result();
}

bool readWholeFileMeasured (juce::AudioFormatManager& manager, const juce::File& file, juce::AudioBuffer<float>& buffer,
                            int& sampleRateHz, int& bitsPerSample, int& numChannels, double sampleRate,
                            const MeasureRequest& want, FileMeasurements& measured)
{
    MeasurementOnTheWay onTheWay (want, sampleRate);
    // On failure measured is left untouched. A stop noticed after a successful read still returns
    // true, with the failure marked in measured instead.
    if (! readWholeFile (manager, file, buffer, sampleRateHz, bitsPerSample, numChannels, nullptr, &onTheWay))
        return false;

    if (! onTheWay.hasMeasured()) // not so for a file read whole, which has frames; kept safe all the same
        measured = measureLoadedAudio (buffer, sampleRate, want);
    else
        measured = stopRequested() ? failedMeasurement() : onTheWay.result();
    return true;
}

StereoDecision stereoDecisionOf (const FileMeasurements& measured, bool stripSilentStereoSide)
{
    // With stripping off, a default one-sided result stands in for the measured one, so a
    // detection made earlier cannot affect the decision through that argument.
    return classifyStereo (stripSilentStereoSide ? measured.oneSided : OneSidedResult {}, measured.stereo);
}
