/*
 * Checks audio conversion by writing synthetic files into a temporary folder, running them through
 * the streaming and in-memory converters, and reading the results back to compare samples, peaks,
 * depths or whole files. Other tests hand settings to rewriteReasonsFor and preflightCheck, which
 * decide before any conversion whether a file must be rewritten and whether that is allowed. The
 * fixture's format manager has to be registered before a converter uses it. Tests of failed or
 * stopped conversions also count what is left in the output folder, since nothing may remain
 * there.
 */
#include "common/ByteWriters.h"
#include "common/TestSupport.h"

#include "app/ProcessingSettings.h"
#include "engine/AudioInput.h"
#include "engine/MonoConversion.h"
#include "engine/OutputWriting.h"

#include <atomic>
#include <cstring>

using namespace plexatest;

namespace
{
// These four texts are compared character for character with what preflightCheck returns, so a
// change of wording in the engine has to be repeated here.
const juce::String integerText ("32-bit integer audio cannot be rewritten with Bit depth set to Preserve without losing "
                                "precision. Choose 16-bit, 24-bit or WAV 32-bit float explicitly; unchanged files can "
                                "still be copied.");
const juce::String aiffText ("32-bit AIFF cannot be rewritten in its original format. Choose WAV output or explicitly "
                             "choose 16-bit or 24-bit; unchanged files can still be copied.");
const juce::String floatNeedsWavText ("32-bit float requires WAV output. Turn off Preserve original format, or choose "
                                      "Preserve, 16-bit or 24-bit.");
const juce::String integerAiffText ("32-bit integer AIFF cannot be converted to WAV with Bit depth set to Preserve. "
                                    "Choose 16-bit, 24-bit or 32-bit float.");

/** A 32-bit AIFF file written byte by byte (JUCE's AIFF writer stops at 24 bits): integer PCM in a
    plain "AIFF" form, or float in an "AIFC" form with compression type "fl32". */
bool writeRawAiff32 (const juce::File& f, const juce::AudioBuffer<float>& buffer, int sampleRate, bool floatingPoint)
{
    const auto channels = buffer.getNumChannels();
    const auto frames = buffer.getNumSamples();

    juce::MemoryOutputStream comm;
    // The COMM fields must come in this order: channels, frames, bits per sample, then the rate as
    // an 80-bit extended float. AIFF is big-endian, hence the true passed to each writer.
    put16 (comm, channels, true);
    put32 (comm, frames, true);
    put16 (comm, 32, true);
    comm << extended80 (sampleRate);
    if (floatingPoint)
    {
        // AIFC adds a compression type and a Pascal-style name. The name is empty, so one zero
        // byte gives its length and a second pads the chunk to an even size: 18 + 4 + 2 = 24
        // bytes.
        comm.write ("fl32", 4);
        comm.writeByte (0);
        comm.writeByte (0);
    }

    juce::MemoryOutputStream sound;
    // SSND data opens with an offset and a block size. Both are zero, so the first sample follows
    // directly.
    put32 (sound, 0, true);
    put32 (sound, 0, true);
    // Frames on the outside and channels on the inside give the interleaved order the format
    // needs.
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            putSample (sound, buffer.getSample (c, i), 32, floatingPoint, true);

    juce::MemoryOutputStream body;
    body.write (floatingPoint ? "AIFC" : "AIFF", 4);
    if (floatingPoint)
    {
        // The version chunk belongs to the AIFC form alone and goes in ahead of COMM; the plain
        // AIFF form is written without it.
        juce::MemoryOutputStream version;
        put32 (version, 0xA2805140u, true);
        body << chunk ("FVER", version.getMemoryBlock(), true);
    }
    body << chunk ("COMM", comm.getMemoryBlock(), true) << chunk ("SSND", sound.getMemoryBlock(), true);
    // The outer chunk is built last because its length covers the form type and all the chunks
    // inside it.
    return writeBytes (f, chunk ("FORM", body.getMemoryBlock(), true));
}

juce::AudioBuffer<float> silence (int channels, int frames)
{
    // The AudioBuffer constructor leaves its samples uninitialised, so without clear() the
    // "silence" could hold anything.
    juce::AudioBuffer<float> b (channels, frames);
    b.clear();
    return b;
}

double peakOf (const juce::AudioBuffer<float>& b)
{
    // The magnitude is the highest absolute sample across all channels. An empty buffer gives 0.0,
    // the same as silence.
    return b.getNumSamples() > 0 ? static_cast<double> (b.getMagnitude (0, b.getNumSamples())) : 0.0;
}

// Takes a linear level above zero, for example 0.5 gives about -6.02; zero would give minus
// infinity.
double dB (double x) { return 20.0 * std::log10 (x); }

// Compares the raw bytes of two channels, so there is no tolerance and even 0.0 and -0.0 count as
// different. The lengths are compared first, which keeps memcmp inside both buffers. Both channel
// numbers must exist in their buffers.
bool sameChannel (const juce::AudioBuffer<float>& a, int channelA, const juce::AudioBuffer<float>& b, int channelB)
{
    return a.getNumSamples() == b.getNumSamples()
           && std::memcmp (a.getReadPointer (channelA), b.getReadPointer (channelB),
                           sizeof (float) * static_cast<size_t> (a.getNumSamples()))
                  == 0;
}

class MonoConversionTest : public TempFolderTest
{
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        // A format manager starts with no formats at all; without this call it could not create a
        // reader for any test file.
        formats.registerBasicFormats();
    }

    // Reads a file from the test folder and optionally reports its depth and whether it holds
    // float data. A failed read is recorded with EXPECT, because ASSERT cannot be used in a
    // function that returns a value, so the calling test carries on with whatever is in the
    // buffer.
    juce::AudioBuffer<float> load (const juce::String& name, int* bits = nullptr, bool* isFloat = nullptr)
    {
        juce::AudioBuffer<float> b;
        double rate = 0;
        int depth = 0;
        EXPECT_TRUE (readAudioFile (file (name), b, rate, depth)) << name;
        if (bits != nullptr)
            *bits = depth;
        if (isFloat != nullptr)
        {
            // readAudioFile reports the depth but not the sample type, so a second reader is
            // opened to tell 32-bit float from 32-bit integer. If no reader can be made the answer
            // is false.
            std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file (name)));
            *isFloat = reader != nullptr && reader->usesFloatingPointData;
        }
        return b;
    }

    juce::AudioFormatManager formats;
};

juce::AudioBuffer<float> tone (int channels, int frames, double amplitudeL, double amplitudeR)
{
    // Channel 0 is 440 Hz and any other channel 660 Hz, so output taken from the wrong channel
    // shows in the samples and not just in the level. With one channel amplitudeR has no effect.
    return makeBuffer (channels, frames, [=] (int c, int i) { return sine (i, 48000, c == 0 ? 440.0 : 660.0, c == 0 ? amplitudeL : amplitudeR); });
}
} // namespace

//==============================================================================
TEST (MonoConversionBasics, LevelsDepthsAndDerivation)
{
    // The constants are linear factors, so they are turned into decibels to compare them with the
    // levels they stand for.
    EXPECT_NEAR (dB (emptyThreshold), -90.0, 1e-9);
    EXPECT_NEAR (dB (clipThreshold), -0.1, 1e-9);
    EXPECT_NEAR (dB (clipGain), -0.01, 1e-9);

    // Each triple is source depth, target depth, expected depth. Target 0 keeps the source depth,
    // or falls back to 24 when that is 0 as well. A target that is no usable depth, such as 7, is
    // ignored: 24 stays 24.
    const int depths[][3] = { { 24, 0, 24 }, { 0, 0, 24 }, { 32, 0, 32 }, { 16, 0, 16 }, { 24, 16, 16 }, { 16, 24, 24 }, { 16, 32, 32 }, { 24, 7, 24 } };
    for (const auto& d : depths)
        EXPECT_EQ (outputBitDepth (d[0], d[1]), d[2]) << d[0] << " bits with target " << d[1];

    // At frame 2 the left side is 0.25 * 2 = 0.5 and the right is -0.5, so the three sources give
    // 0.5, -0.5 and 0.0 and cannot be mistaken for each other.
    const auto stereo = makeBuffer (2, 4, [] (int c, int i) { return c == 0 ? 0.25f * static_cast<float> (i) : -0.5f; });
    const auto monoSource = makeBuffer (1, 4, [] (int, int i) { return 0.1f * static_cast<float> (i); });
    const struct
    {
        MonoSource source;
        float expectedAt2;
    } cases[] = { { MonoSource::Left, 0.5f }, { MonoSource::Right, -0.5f }, { MonoSource::Average, 0.0f } };

    for (const auto& c : cases)
    {
        juce::AudioBuffer<float> mono (1, 4);
        deriveMonoChunk (stereo, c.source, 4, mono);
        EXPECT_NEAR (mono.getSample (0, 2), c.expectedAt2, 1e-7);

        deriveMonoChunk (monoSource, c.source, 4, mono);
        EXPECT_NEAR (mono.getSample (0, 3), 0.3f, 1e-7) << "a mono source always gives its channel";
    }

    // 0.75 doubled must be 1.5 and not 1.0: applyGain works on floats and does not clamp at full
    // scale. The copy leaves stereo unchanged.
    auto gained = stereo;
    applyGain (gained, 2.0);
    EXPECT_NEAR (gained.getSample (0, 3), 1.5f, 1e-7);
    EXPECT_NEAR (gained.getSample (1, 0), -1.0f, 1e-7);
}

TEST_F (MonoConversionTest, RewriteReasonsFollowTheSettings)
{
    // No audio file is created in this test. The answers follow from this hand-filled probe, the
    // extension in the path, the clipped flag and the settings.
    AudioProbeResult probe;
    probe.sampleRateHz = 48000;
    probe.bitsPerSample = 32;
    probe.usesFloatingPointData = true;

    ProcessingRequest r;
    r.targetBitDepth = 32;
    EXPECT_FALSE (rewriteReasonsFor (file ("a.wav"), probe, false, checkSettingsFrom (r)).any()) << "32-bit float at 32: copied";
    probe.usesFloatingPointData = false;
    // A target of 32 means 32-bit float, so an integer source changes its sample type even though
    // the number of bits stays the same.
    EXPECT_TRUE (rewriteReasonsFor (file ("a.wav"), probe, false, checkSettingsFrom (r)).bitDepthChange) << "32-bit integer at 32";

    // Back to the default settings, under which clip detection is on; the clipped flag alone is
    // then enough reason for a rewrite.
    r = {};
    EXPECT_TRUE (rewriteReasonsFor (file ("a.WAV"), probe, true, checkSettingsFrom (r)).clipFix);
    // With detection off the same clipped flag gives no reason. Turning off the original format
    // asks for WAV, so ".wave" needs no change while ".aif" does.
    r.detectClipped = false;
    r.preserveOriginalFormat = 0;
    EXPECT_FALSE (rewriteReasonsFor (file ("a.wave"), probe, true, checkSettingsFrom (r)).any());
    EXPECT_TRUE (rewriteReasonsFor (file ("a.aif"), probe, false, checkSettingsFrom (r)).formatChange);
    // A target equal to the probe's 48000 Hz is not a resample; only a different rate such as
    // 44100 counts.
    r.targetSampleRate = 48000;
    EXPECT_FALSE (rewriteReasonsFor (file ("a.wav"), probe, false, checkSettingsFrom (r)).resample);
    r.targetSampleRate = 44100;
    EXPECT_TRUE (rewriteReasonsFor (file ("a.wav"), probe, false, checkSettingsFrom (r)).resample);
}

//==============================================================================
TEST_F (MonoConversionTest, DualMonoIsTheLeftChannelBitForBit)
{
    for (const auto* name : { "dual.wav", "dual.flac", "dual.aif" })
    {
        SCOPED_TRACE (name);
        const auto isFlac = juce::String (name).endsWith ("flac");
        // The FLAC case runs at 16 bits and the other two at 24, so keeping the source depth is
        // tested with more than one depth.
        const auto bits = isFlac ? 16 : 24;
        auto source = tone (2, 30000, 0.7, 0.7);
        source.applyGain (1, 0, 30000, 0.999f); // the right side is slightly different
        ASSERT_TRUE (writeAudioFile (file (name), source, 48000, bits));

        const auto out = juce::String ("out/") + name;
        // 30000 frames at 48 kHz last 0.625 s, so chunks of 0.1 s end in a shorter one and the
        // joins between chunks are covered too. Depth 0 and no normalisation leave nothing that
        // may alter a sample.
        ASSERT_TRUE (rewriteStreaming (formats, file (name), file (out), StreamedChannels::LeftOnly, ConversionOptions {}.withChunkSeconds (0.1).withBitDepth (0).withNormalisation (false, -1.0)));

        int outBits = 0;
        const auto written = load (out, &outBits);
        // The comparison uses the file as read back, not the generated buffer, because writing 16
        // or 24 bits has already rounded the samples.
        const auto original = load (name);
        EXPECT_EQ (outBits, bits);
        ASSERT_EQ (written.getNumChannels(), 1);
        EXPECT_TRUE (sameChannel (written, 0, original, 0));
    }
}

TEST_F (MonoConversionTest, PannedMonoIsTheAverageWithoutCompensation)
{
    // Both sides carry the same sine at 1.0 and 0.5, so a plain average peaks at (1.0 + 0.5) / 2 =
    // 0.75. Any make-up gain for the panning would move that peak.
    const auto panned = makeBuffer (2, 20000, [] (int c, int i) { return sine (i, 48000, 440.0, c == 0 ? 1.0 : 0.5); });
    ASSERT_TRUE (writeAudioFile (file ("pan.wav"), panned, 48000, 24));
    ASSERT_TRUE (convertToMonoStreaming (formats, file ("pan.wav"), file ("pan_out.wav"), MonoSource::Average, ConversionOptions {}.withChunkSeconds (3.0).withBitDepth (0).withNormalisation (false, -1.0)));
    const auto source = load ("pan.wav");
    const auto out = load ("pan_out.wav");
    ASSERT_EQ (out.getNumSamples(), 20000);
    // Every 97th frame is enough to follow the whole signal. The tolerance is a little over one
    // 24-bit step, which is about 1.2e-7, to leave room for rounding the average.
    for (int i = 0; i < 20000; i += 97)
        ASSERT_NEAR (out.getSample (0, i), 0.5f * (source.getSample (0, i) + source.getSample (1, i)), 1.5e-7) << i;
    EXPECT_NEAR (peakOf (out), 0.75, 1e-3);
}

//==============================================================================
TEST_F (MonoConversionTest, GainLandsThePeakOnTheTarget)
{
    // loud: 0.5 peak; clipped: a full-scale square-ish tone above clipThreshold.
    ASSERT_TRUE (writeAudioFile (file ("loud.wav"), tone (2, 24000, 0.5, 0.25), 48000, 24));
    ASSERT_TRUE (writeAudioFile (file ("mono.wav"), tone (1, 24000, 0.3, 0.0), 48000, 24));
    ASSERT_TRUE (writeAudioFile (file ("clipped.wav"),
                                 makeBuffer (2, 24000, [] (int, int i) { return (i / 50) % 2 == 0 ? 1.0f : -1.0f; }), 48000, 24));
    ASSERT_TRUE (writeAudioFile (file ("silent.wav"), silence (2, 24000), 48000, 24));
    for (const auto* f : { "loud.wav", "mono.wav", "clipped.wav", "silent.wav" })
        ASSERT_TRUE (file (f).existsAsFile());

    // Selects which converter the switch below calls and which channels it is asked to keep.
    enum class Path
    {
        Rewrite,
        DualMono,
        Mono,
        InMemory,
        InMemoryDualMono
    };
    struct Case
    {
        const char* what;
        Path path;
        const char* source;
        int bits;
        bool normalise;
        bool clipped;
        // Doubles as a marker: -999 or lower means the output must be pure silence and is not
        // converted to a level.
        double expectedDb;    // of the output peak; -999 for silence
        double tolerance = 0; // beyond one step of the output depth
    };

    // The peak is measured in the written file and not taken as 0 dB, so anything that storing
    // full-scale samples in 24 bits did to them is already included.
    const auto sourcePeakDb = [this] (const char* name) { return dB (peakOf (load (name))); };
    // Normalising moves the 0.5 peak of loud.wav to -3 dB, about 0.708. The clip fix takes off a
    // further 0.01 dB, so clipped files end at -3.01 when normalised and at 0.01 dB below their
    // own peak when not.
    const Case cases[] = {
        { "stereo rewrite normalised, 24-bit", Path::Rewrite, "loud.wav", 24, true, false, -3.0 },
        { "stereo rewrite normalised, 16-bit", Path::Rewrite, "loud.wav", 16, true, false, -3.0 },
        { "mono rewrite normalised", Path::Rewrite, "mono.wav", 16, true, false, -3.0 },
        { "dual mono normalised on both channels", Path::DualMono, "loud.wav", 24, true, false, -3.0 },
        { "derived mono normalised", Path::Mono, "loud.wav", 24, true, false, -3.0 },
        { "in-memory resampled and normalised", Path::InMemory, "loud.wav", 24, true, false, -3.0 },
        // Measured on the source before resampling, so the resampled peak may move a little.
        { "in-memory dual mono", Path::InMemoryDualMono, "loud.wav", 16, true, false, -3.0, 2e-4 },
        { "clipped, not normalised", Path::Rewrite, "clipped.wav", 24, false, true, sourcePeakDb ("clipped.wav") - 0.01 },
        { "clipped derived mono", Path::Mono, "clipped.wav", 24, false, true, sourcePeakDb ("clipped.wav") - 0.01 },
        { "clipped and normalised", Path::Rewrite, "clipped.wav", 24, true, true, -3.01 },
        { "clipped in memory and normalised", Path::InMemory, "clipped.wav", 24, true, true, -3.01 },
        { "silence is not amplified", Path::Rewrite, "silent.wav", 24, true, false, -999.0 },
        { "silence in memory", Path::InMemory, "silent.wav", 24, true, false, -999.0 },
    };

    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto out = "out/" + juce::String (++n) + ".wav";
        auto ok = false;
        switch (c.path)
        {
            case Path::Rewrite:
                // The -3.0 target is passed in every case, also with normalising off, where it
                // must have no effect on the level.
                ok = rewriteStreaming (formats, file (c.source), file (out), StreamedChannels::All, ConversionOptions {}.withChunkSeconds (0.1).withBitDepth (c.bits).withNormalisation (c.normalise, -3.0).withClipFix (c.clipped));
                break;
            case Path::DualMono:
                ok = rewriteStreaming (formats, file (c.source), file (out), StreamedChannels::LeftOnly, ConversionOptions {}.withChunkSeconds (0.1).withBitDepth (c.bits).withNormalisation (c.normalise, -3.0).withClipFix (c.clipped));
                break;
            case Path::Mono:
                ok = convertToMonoStreaming (formats, file (c.source), file (out), MonoSource::Left, ConversionOptions {}.withChunkSeconds (0.1).withBitDepth (c.bits).withNormalisation (c.normalise, -3.0).withClipFix (c.clipped));
                break;
            case Path::InMemory:
                // A rate of 44100 differs from the 48000 Hz sources, so the in-memory cases check
                // the level after a real resample.
                ok = convertInMemory (formats, file (c.source), file (out), InMemoryShape::AsRead, 0, ConversionOptions {}.withSampleRate (44100).withBitDepth (c.bits).withNormalisation (c.normalise, -3.0).withClipFix (c.clipped)) == InMemoryOutcome::Written;
                break;
            case Path::InMemoryDualMono:
                ok = convertInMemory (formats, file (c.source), file (out), InMemoryShape::DualMonoLeft, 0, ConversionOptions {}.withSampleRate (44100).withBitDepth (c.bits).withNormalisation (c.normalise, -3.0).withClipFix (c.clipped)) == InMemoryOutcome::Written;
                break;
        }
        ASSERT_TRUE (ok);

        const auto peak = peakOf (load (out));
        // Silence has to stay exactly zero, as a tolerance would hide amplified noise. Other peaks
        // may miss by one step of the output depth, for example 1/32768 at 16 bits, plus the
        // case's own allowance.
        if (c.expectedDb <= -999.0)
            EXPECT_LE (peak, 0.0);
        else
            EXPECT_NEAR (peak, std::pow (10.0, c.expectedDb / 20.0), 1.0 / std::ldexp (1.0, c.bits - 1) + c.tolerance);
    }
}

//==============================================================================
TEST_F (MonoConversionTest, PreflightRefusesLossy32BitRewrites)
{
    ASSERT_TRUE (file ("src").createDirectory().wasOk());
    const auto quiet = tone (1, 9600, 0.5, 0.0);
    // Samples at full scale count as clipped, which is in itself a reason to rewrite; the 0.5 tone
    // in quiet gives no such reason.
    const auto full = makeBuffer (1, 9600, [] (int, int i) { return i % 2 == 0 ? 1.0f : -1.0f; });
    ASSERT_TRUE (writeRawWav (file ("src/int.wav"), quiet, 48000, 32, false));
    ASSERT_TRUE (writeRawWav (file ("src/intclip.wav"), full, 48000, 32, false));
    ASSERT_TRUE (writeRawWav (file ("src/silent.wav"), silence (1, 9600), 48000, 32, false));
    // The two channels are identical, so this file is due to become mono even when no setting asks
    // for a change.
    ASSERT_TRUE (writeRawWav (file ("src/dual.wav"), makeBuffer (2, 48000, [] (int, int i) { return sine (i, 48000, 440.0, 0.5); }),
                              48000, 32, false));
    ASSERT_TRUE (writeRawWav (file ("src/float.wav"), quiet, 48000, 32, true));
    ASSERT_TRUE (writeRawAiff32 (file ("src/int.aif"), quiet, 48000, false));
    ASSERT_TRUE (writeRawAiff32 (file ("src/float.aif"), quiet, 48000, true));

    // One row holds a source file, the settings that go into a request, and the exact text
    // expected back. An empty text means the file is accepted.
    struct Case
    {
        const char* source;
        int depth;
        int preserveFormat;
        int normalise;
        int rate;
        // Passed to preflightCheck separately from the settings. It makes a rewrite certain:
        // int.wav is accepted with the same settings without it and refused with it.
        bool force;
        // Lets silent.wav through with normalising on, since a file that is skipped is not
        // rewritten; with it off the same row is refused.
        bool skipEmpty;
        juce::String expected;
    };
    // A refusal needs both a rewrite and a depth that cannot be kept. int.wav at depth 0 passes
    // when nothing changes or the rate is already 48000, but is refused when normalised or taken
    // to 44100; asking for 24 or 32 bits settles it. float.aif normalised is refused as AIFF but
    // accepted once the original format is dropped, because WAV can hold the float samples.
    // int.aif is refused in that same move to WAV, even without normalising.
    const Case cases[] = {
        { "int.wav", 0, 1, 0, 0, false, false, {} },
        { "int.wav", 0, 1, 1, 0, false, false, integerText },
        { "int.wav", 0, 1, 0, 44100, false, false, integerText },
        { "int.wav", 0, 1, 0, 48000, false, false, {} },
        { "int.wav", 0, 1, 0, 0, true, false, integerText },
        { "int.wav", 24, 1, 1, 0, false, false, {} },
        { "int.wav", 32, 1, 1, 0, false, false, {} },
        { "intclip.wav", 0, 1, 0, 0, false, false, integerText },
        { "silent.wav", 0, 1, 1, 0, false, true, {} },
        { "silent.wav", 0, 1, 1, 0, false, false, integerText },
        { "dual.wav", 0, 1, 0, 0, false, false, integerText },
        { "float.wav", 0, 1, 1, 0, false, false, {} },
        { "float.aif", 0, 1, 1, 0, false, false, aiffText },
        { "float.aif", 0, 1, 0, 0, false, false, {} },
        { "float.aif", 0, 0, 1, 0, false, false, {} },
        { "float.aif", 32, 1, 0, 0, false, false, floatNeedsWavText },
        { "int.aif", 0, 1, 0, 0, false, false, {} },
        { "int.aif", 0, 1, 1, 0, false, false, integerText },
        { "int.aif", 0, 0, 0, 0, false, false, integerAiffText },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.source) + " depth " + juce::String (c.depth) + " preserve " + juce::String (c.preserveFormat)
                      + " normalise " + juce::String (c.normalise) + " rate " + juce::String (c.rate)
                      + (c.force ? " pair" : "") + (c.skipEmpty ? " skip-empty" : ""));
        // The same settings go through both request types. Each is turned into check settings on
        // its own, and the two must agree, or a file accepted beforehand could be judged
        // differently when it is processed.
        PreflightRequest p;
        p.targetBitDepth = c.depth;
        p.preserveOriginalFormat = c.preserveFormat;
        p.normaliseOn = c.normalise;
        p.targetSampleRate = c.rate;
        p.skipEmptyAndDup = c.skipEmpty;
        EXPECT_EQ (preflightCheck (formats, file ("src").getChildFile (c.source), checkSettingsFrom (p), c.force), c.expected);

        ProcessingRequest r;
        r.targetBitDepth = c.depth;
        r.preserveOriginalFormat = c.preserveFormat;
        r.normaliseOn = c.normalise;
        r.targetSampleRate = c.rate;
        r.skipEmptyAndDup = c.skipEmpty;
        EXPECT_EQ (preflightCheck (formats, file ("src").getChildFile (c.source), checkSettingsFrom (r), c.force), c.expected);
    }
}

TEST_F (MonoConversionTest, ConversionsKeep32BitPrecisionOrFail)
{
    ASSERT_TRUE (file ("src").createDirectory().wasOk());
    const auto quiet = tone (2, 9600, 0.5, 0.4);
    ASSERT_TRUE (writeRawWav (file ("src/int.wav"), quiet, 48000, 32, false));
    ASSERT_TRUE (writeRawWav (file ("src/float.wav"), quiet, 48000, 32, true));
    ASSERT_TRUE (writeRawAiff32 (file ("src/int.aif"), quiet, 48000, false));
    ASSERT_TRUE (writeRawAiff32 (file ("src/float.aif"), quiet, 48000, true));

    // In rows where ok is false the conversion must refuse; bits and isFloat are then not looked
    // at.
    struct Case
    {
        const char* source;
        const char* destExtension;
        int depth;
        bool ok;
        int bits;
        bool isFloat;
    };
    // Depth 0 keeps the source depth, which fails for 32-bit integers because the 32-bit output is
    // float; asking for 32 outright accepts that change. AIFF and FLAC outputs refuse 32 bits
    // whether it is kept or requested, yet take the same source at 16 or 24. float.aif to WAV at
    // depth 0 stays 32-bit float.
    const Case cases[] = {
        { "int.wav", ".wav", 0, false, 0, false },
        { "int.wav", ".wav", 32, true, 32, true },
        { "int.wav", ".wav", 24, true, 24, false },
        { "int.wav", ".aif", 16, true, 16, false },
        { "float.wav", ".wav", 0, true, 32, true },
        { "float.wav", ".aif", 0, false, 0, false },
        { "float.wav", ".aif", 32, false, 0, false },
        { "float.wav", ".flac", 0, false, 0, false },
        { "float.wav", ".flac", 32, false, 0, false },
        { "float.wav", ".flac", 24, true, 24, false },
        { "float.aif", ".aif", 0, false, 0, false },
        { "float.aif", ".wav", 0, true, 32, true },
        { "int.aif", ".aif", 0, false, 0, false },
        { "int.aif", ".aif", 24, true, 24, false },
    };

    // Each row runs through all three converters, because they have to follow the same depth
    // rules.
    enum Form
    {
        Rewrite,
        Mono,
        InMemory
    };
    int n = 0;
    for (const auto& c : cases)
        for (const auto form : { Rewrite, Mono, InMemory })
        {
            const auto formName = form == Rewrite ? "rewriteStreaming" : form == Mono ? "convertToMonoStreaming"
                                                                                      : "convertInMemory";
            SCOPED_TRACE (juce::String (formName) + ": " + c.source + " -> " + c.destExtension + " at " + juce::String (c.depth));
            // The counter rises for every form as well as every row, so no output can be mistaken
            // for one left by an earlier run.
            const auto out = "out/" + juce::String (++n) + c.destExtension;
            bool ok = false;
            if (form == Rewrite)
                ok = rewriteStreaming (formats, file ("src").getChildFile (c.source), file (out), StreamedChannels::All, ConversionOptions {}.withChunkSeconds (0.1).withBitDepth (c.depth).withNormalisation (false, -1.0));
            else if (form == Mono)
                ok = convertToMonoStreaming (formats, file ("src").getChildFile (c.source), file (out), MonoSource::Left, ConversionOptions {}.withChunkSeconds (0.1).withBitDepth (c.depth).withNormalisation (false, -1.0));
            else
                ok = convertInMemory (formats, file ("src").getChildFile (c.source), file (out), InMemoryShape::AsRead, 0, ConversionOptions {}.withSampleRate (44100).withBitDepth (c.depth).withNormalisation (false, -1.0)) == InMemoryOutcome::Written;

            EXPECT_EQ (ok, c.ok);
            // A refusal must also leave no file at the destination, so success and the file's
            // existence have to match.
            EXPECT_EQ (file (out).existsAsFile(), c.ok);
            if (ok)
            {
                int bits = 0;
                bool isFloat = false;
                const auto written = load (out, &bits, &isFloat);
                EXPECT_EQ (bits, c.bits);
                EXPECT_EQ (isFloat, c.isFloat);
                // The mono form writes one channel from the stereo sources; the other two keep
                // both.
                EXPECT_EQ (written.getNumChannels(), form == Mono ? 1 : 2);
            }
        }

    // Float in, float out at the same rate: the samples are untouched.
    ASSERT_TRUE (rewriteStreaming (formats, file ("src/float.wav"), file ("same.wav"), StreamedChannels::All, ConversionOptions {}.withChunkSeconds (0.1).withBitDepth (0).withNormalisation (false, -1.0)));
    const auto original = load ("src/float.wav");
    const auto copy = load ("same.wav");
    EXPECT_TRUE (sameChannel (original, 0, copy, 0) && sameChannel (original, 1, copy, 1));
}

//==============================================================================
TEST_F (MonoConversionTest, FailedConversionsLeaveNothing)
{
    ASSERT_TRUE (writeAudioFile (file ("src.wav"), tone (2, 48000, 0.5, 0.3), 48000, 16));
    ASSERT_TRUE (file ("out").createDirectory().wasOk());

    {
        // One second of 16-bit stereo at 48 kHz is 192000 bytes of samples, so a limit of 30000
        // makes the write fail partway and not at the start. The braces confine the limit to this
        // conversion.
        CheckedAudioOutputStream::ScopedByteLimit full (30000);
        EXPECT_FALSE (rewriteStreaming (formats, file ("src.wav"), file ("out/a.wav"), StreamedChannels::All, ConversionOptions {}.withChunkSeconds (0.1).withBitDepth (0).withNormalisation (false, -1.0)));
    }
    {
        CheckedAudioOutputStream::ScopedByteLimit full (3000); // a pure tone compresses well
        EXPECT_FALSE (convertToMonoStreaming (formats, file ("src.wav"), file ("out/b.flac"), MonoSource::Average, ConversionOptions {}.withChunkSeconds (0.1).withBitDepth (0).withNormalisation (true, -1.0)));
        // One second of one channel at 44100 Hz and 24 bits takes about 132300 bytes, so the limit
        // of 3000 stops this one too. The outcome has to name the write as the cause.
        EXPECT_EQ (convertInMemory (formats, file ("src.wav"), file ("out/c.aif"), InMemoryShape::KeptChannel, 1, ConversionOptions {}.withSampleRate (44100).withBitDepth (24).withNormalisation (false, -1.0)),
                   InMemoryOutcome::WriteFailed);
    }
    // The byte limits are out of scope by now, so the missing source is what fails, and it must be
    // reported as a read failure.
    EXPECT_EQ (convertInMemory (formats, file ("missing.wav"), file ("out/d.wav"), InMemoryShape::AsRead, 0, ConversionOptions {}.withSampleRate (44100).withBitDepth (24).withNormalisation (false, -1.0)),
               InMemoryOutcome::ReadFailed);
    EXPECT_FALSE (rewriteStreaming (formats, file ("missing.wav"), file ("out/e.wav"), StreamedChannels::All, ConversionOptions {}.withChunkSeconds (0.1).withBitDepth (0).withNormalisation (false, -1.0)));

    // Directories and files under any name are counted, so a temporary file left by any of the
    // five attempts fails the test.
    EXPECT_EQ (file ("out").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

//==============================================================================
namespace
{
// Runs one conversion on a juce::Thread so that the test can ask it to stop from outside. No stop
// flag is handed to the converter; the request reaches it through the thread it runs on.
class ConversionThread final : public juce::Thread
{
public:
    ConversionThread (juce::File sourceFile, juce::File destFile)
        : juce::Thread ("conversion"), source (std::move (sourceFile)), dest (std::move (destFile))
    {
    }

    void run() override
    {
        // The thread has a format manager of its own, so nothing is shared with the fixture's
        // while both threads run.
        juce::AudioFormatManager formatManager;
        formatManager.registerBasicFormats();
        result = convertToMonoStreaming (formatManager, source, dest, MonoSource::Average, ConversionOptions {}.withChunkSeconds (0.001).withBitDepth (24).withNormalisation (true, -1.0));
        // Set after result, so whoever sees finished as true also sees the conversion's final
        // result.
        finished = true;
    }

    const juce::File source, dest;
    // Starts as true, so the test's false can only come from run() having stored it after the
    // conversion gave up.
    std::atomic<bool> result { true };
    std::atomic<bool> finished { false };
};
} // namespace

TEST_F (MonoConversionTest, StopRequestDuringAConversionLeavesNothing)
{
    // 60 s of stereo, converted in 1 ms chunks, so the conversion runs long enough to be stopped.
    ASSERT_TRUE (writeAudioFile (file ("long.wav"), tone (2, 48000 * 60, 0.5, 0.2), 48000, 16));
    const auto outFolder = file ("out");
    ASSERT_TRUE (outFolder.createDirectory().wasOk());

    ConversionThread thread (file ("long.wav"), outFolder.getChildFile ("long.wav"));
    ASSERT_TRUE (thread.startThread());

    // Stop once the temporary output exists, i.e. in the middle of writing.
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    // Yields until a file appears in the folder. The finished flag and the five-second deadline
    // keep the loop from running for ever if none does.
    while (outFolder.getNumberOfChildFiles (juce::File::findFiles) == 0 && ! thread.finished
           && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::yield();
    // If the conversion had already ended, the stop request would prove nothing, so the test fails
    // here instead of passing by luck.
    ASSERT_FALSE (thread.finished.load()) << "the conversion ended before it could be stopped";

    thread.signalThreadShouldExit();
    // The thread has to be gone before the result and the folder are checked; until then it might
    // still be removing its output.
    ASSERT_TRUE (thread.waitForThreadToExit (5000));
    EXPECT_FALSE (thread.result.load());
    EXPECT_EQ (outFolder.getNumberOfChildFiles (juce::File::findFiles), 0);
}

//==============================================================================
namespace
{
// One conversion that is done twice, once from the whole file in memory and once in pieces. The
// last three fields have defaults, so a row names them only where it differs.
struct InPiecesCase
{
    const char* name;
    const char* source;
    int channels, bits;
    InMemoryShape shape;
    // Only the KeptChannel row sets this to 1, the right side; the other rows pass 0.
    int keptChannel;
    const char* output;
    // 0 keeps the source depth. The output format follows the extension of the output name.
    int outputBits;
    bool clipFix;
    int toRate = 44100;
    bool normalise = false;
    float level = 0.2f; // the noise's peak (band-limited, its peaks reach twice that)
};
} // namespace

TEST_F (MonoConversionTest, ChangingTheRateInPiecesWritesWhatTheWholeFileGives)
{
    // Eight seconds: more than one block of the resampler. Noise, so that any sample out of place
    // changes the bytes. Noise near full scale has inter-sample overs, which the guard takes off
    // in a second pass.
    const InPiecesCase cases[] = {
        { "stereo wav as read", "s.wav", 2, 24, InMemoryShape::AsRead, 0, "as-read.wav", 0, false },
        { "one-sided aiff, right kept", "s.aif", 2, 16, InMemoryShape::KeptChannel, 1, "kept.aif", 24, true },
        { "panned flac averaged", "s.flac", 2, 24, InMemoryShape::Average, 0, "average.flac", 16, false },
        { "dual mono left, float out", "s.wav", 2, 24, InMemoryShape::DualMonoLeft, 0, "left.wav", 32, true },
        { "mono wav", "m.wav", 1, 16, InMemoryShape::AsRead, 0, "mono.wav", 0, false },
        { "stereo raised to 96k", "s.wav", 2, 24, InMemoryShape::AsRead, 0, "raised.wav", 16, false, 96000 },
        { "stereo normalised", "s.wav", 2, 24, InMemoryShape::AsRead, 0, "normalised.wav", 24, true, 44100, true },
        { "raised and normalised", "m.wav", 1, 16, InMemoryShape::AsRead, 0, "raised-normalised.flac", 16, false, 88200, true },
        { "hot stereo, guarded", "h.wav", 2, 24, InMemoryShape::AsRead, 0, "hot.wav", 16, false, 44100, false, 0.9999f },
        { "hot mono raised, guarded", "hm.wav", 1, 16, InMemoryShape::AsRead, 0, "hot-raised.aif", 24, true, 96000, false, 0.9999f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fixed seed, started afresh for each case, gives the same noise on every run, so a
        // difference between the outputs can be reproduced.
        juce::Random random (3);
        const auto level = c.level;
        // The extra 11 frames keep the length, 384011 frames, off a round number, so the last
        // piece is an uneven one. The generator is captured by reference because it has to advance
        // from sample to sample.
        const auto source = makeBuffer (c.channels, 48000 * 8 + 11, [&random, level] (int, int) { return (random.nextFloat() * 2.0f - 1.0f) * level; });
        ASSERT_TRUE (writeAudioFile (file (c.source), source, 48000, c.bits));

        const auto options = ConversionOptions {}
                                 .withSampleRate (c.toRate)
                                 .withBitDepth (c.outputBits)
                                 .withClipFix (c.clipFix)
                                 .withNormalisation (c.normalise, -0.5);
        // Without this check the second conversion could also take the whole-file route, and two
        // equal outputs would say nothing about the pieces.
        ASSERT_TRUE (convertsInPieces (48000, options));
        LoadedAudio loaded;
        ASSERT_TRUE (readWholeFile (formats, file (c.source), loaded.buffer, loaded.sampleRateHz, loaded.bitsPerSample,
                                    loaded.numChannels, nullptr));
        const auto whole = file (juce::String ("whole-") + c.output), pieces = file (juce::String ("pieces-") + c.output);
        // 1.0 is a value neither check below accepts, so a conversion that never reports its guard
        // cannot pass.
        double wholeGuard = 1.0, piecesGuard = 1.0;
        // Handing over the loaded audio makes this the whole-file reference. The next call passes
        // nullptr instead, so it has to read the source itself, piece by piece.
        ASSERT_EQ (convertInMemory (formats, file (c.source), whole, c.shape, c.keptChannel, options, &loaded, &wholeGuard),
                   InMemoryOutcome::Written);
        ASSERT_EQ (convertInMemory (formats, file (c.source), pieces, c.shape, c.keptChannel, options, nullptr, &piecesGuard),
                   InMemoryOutcome::Written);
        EXPECT_EQ (wholeGuard, piecesGuard);
        // A negative guard means the level was lowered and zero that it was left alone. Only the
        // 0.9999 noise goes over full scale after resampling. Float output is excluded because it
        // can hold samples above 1.0.
        if (c.level > 0.99f && c.outputBits != 32)
            EXPECT_LT (piecesGuard, 0.0) << "the guard lowered nothing";
        else
            EXPECT_EQ (piecesGuard, 0.0);

        juce::MemoryBlock a, b;
        ASSERT_TRUE (whole.loadFileAsData (a) && pieces.loadFileAsData (b));
        // Two empty or header-only files would also be equal, so a minimum size is required first.
        EXPECT_GT (a.getSize(), 1000u);
        EXPECT_TRUE (a == b) << "the outputs differ";
    }

    // A raised rate and a normalised file go in pieces too; a kept rate is no rate change.
    EXPECT_TRUE (convertsInPieces (44100, ConversionOptions {}.withSampleRate (48000)));
    EXPECT_TRUE (convertsInPieces (48000, ConversionOptions {}.withSampleRate (44100).withNormalisation (true, -1.0)));
    // Default options set no target rate, so the 48000 Hz source keeps its own.
    EXPECT_FALSE (convertsInPieces (48000, ConversionOptions {}));
}

TEST_F (MonoConversionTest, ASourceThatFailsHalfwayThroughItsPiecesIsAReadFailureLeavingNothing)
{
    juce::Random random (4);
    ASSERT_TRUE (writeAudioFile (file ("cut.wav"), makeBuffer (2, 48000 * 10, [&random] (int, int) { return random.nextFloat() - 0.5f; }), 48000, 24));
    // Cut to 60 %: the header still promises every frame, so the reads after the cut fail.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file ("cut.wav").loadFileAsData (bytes));
    // Ten seconds of 24-bit stereo are 2880000 bytes of samples, so about six seconds remain. The
    // first pieces can be read normally and the failure comes later on.
    ASSERT_TRUE (file ("cut.wav").replaceWithData (bytes.getData(), bytes.getSize() * 6 / 10));
    ASSERT_TRUE (file ("out").createDirectory().wasOk());

    // No loaded audio is passed, so the source is read in pieces. Running out of data must be
    // reported as a read failure and not end in a shorter file that looks complete.
    EXPECT_EQ (convertInMemory (formats, file ("cut.wav"), file ("out/cut.wav"), InMemoryShape::AsRead, 0,
                                ConversionOptions {}.withSampleRate (44100).withBitDepth (16)),
               InMemoryOutcome::ReadFailed);
    EXPECT_EQ (file ("out").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}
