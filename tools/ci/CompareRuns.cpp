// Cross-platform check of plexa-batch:
//   plexa_compare_runs make FOLDER      writes a small folder of generated audio
//   plexa_compare_runs compare A B      compares two processed copies of it: every output file's
//                                       decoded audio, sample for sample, and the run logs' lines
//                                       apart from the times and the folder's own path.
// Exits 0 when they are the same, 1 otherwise (naming the first difference).

#include "engine/PortableMath.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <iostream>

namespace
{
// Exact on purpose: both platforms must decode every file to the very same samples.
template <typename Number>
bool exactlyEqual (Number a, Number b)
{
    // No tolerance: a difference in the last bit counts. NaN differs even from itself, while 0.0
    // and -0.0 are equal.
    return std::equal_to<Number>() (a, b);
}

// Renders sample (channel, frame) into a float buffer, then encodes it in the format that the
// file's extension selects. Returns false when no format matches, the file can't be opened or the
// writer refuses the rate, channels or bit depth.
bool writeFile (const juce::File& f, int channels, double rate, int bits,
                const std::function<double (int, int)>& sample, int frames)
{
    juce::AudioBuffer<float> buffer (channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (c, i, static_cast<float> (sample (c, i)));
    juce::AudioFormatManager fm;
    fm.registerBasicFormats();
    auto* format = fm.findFormatForFileExtension (f.getFileExtension());
    std::unique_ptr<juce::OutputStream> out (f.createOutputStream().release());
    if (format == nullptr || out == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (out.get(), rate, static_cast<unsigned int> (channels), bits, {}, 0));
    if (writer == nullptr)
        return false;
    // The writer owns the stream from here on, so it must be let go or it would be deleted twice.
    // When no writer was made, the stream is still ours and is freed on return.
    out.release();
    return writer->writeFromAudioSampleBuffer (buffer, 0, frames);
}

// Frame i of a sine that starts at zero: 1000 Hz at 96000 repeats every 96 frames and reaches its
// peak, amp, at frame 24.
double tone (int i, double rate, double hz, double amp)
{
    return amp * portableMath::sin (2.0 * juce::MathConstants<double>::pi * hz * i / rate);
}

int make (const juce::File& folder)
{
    folder.createDirectory();
    // &= does not short-circuit, so after one failure the remaining files are still written and
    // the result stays false.
    bool ok = true;
    // Two sines, one per side: a wide stereo file that is rewritten.
    ok &= writeFile (
        folder.getChildFile ("Two Sines.wav"), 2, 44100, 16,
        [] (int c, int i) { return tone (i, 44100, c == 0 ? 300 : 500, 0.2); }, 44100);
    // The channel number is ignored, so both sides carry identical samples.
    ok &= writeFile (
        folder.getChildFile ("Dual.wav"), 2, 48000, 24, [] (int, int i) { return tone (i, 48000, 440, 0.5); }, 48000);
    // Both sides are in phase, the left at twice the level of the right: neither identical
    // channels nor two different signals.
    ok &= writeFile (
        folder.getChildFile ("Panned.aif"), 2, 48000, 24,
        [] (int c, int i) { return tone (i, 48000, 220, c == 0 ? 0.6 : 0.3); }, 48000);
    ok &= writeFile (
        folder.getChildFile ("Quiet Left.flac"), 2, 96000, 24,
        [] (int c, int i) { return c == 0 ? tone (i, 96000, 1000, 0.4) : 0.0; }, 96000);
    folder.getChildFile ("Kick").createDirectory();
    // A pair of mono files with the same 60 Hz tone, at 0.7 and 0.6, so the two sides differ in
    // level alone.
    ok &= writeFile (
        folder.getChildFile ("Kick/Kick L.wav"), 1, 44100, 16, [] (int, int i) { return tone (i, 44100, 60, 0.7); }, 22050);
    ok &= writeFile (
        folder.getChildFile ("Kick/Kick R.wav"), 1, 44100, 16, [] (int, int i) { return tone (i, 44100, 60, 0.6); }, 22050);
    // Folders whose names sort one way with '/' between the parts and the other with '\': the
    // same copy is kept, the same file numbered and the same one given "_2" on both platforms.
    for (const auto* name : { "Kit/Hat.wav", "Kit2/Hat.wav", "Kit-B/Hat.wav" })
    {
        // In character order '-' < '/' < '2' < '\'. With '/' the paths sort Kit-B, Kit, Kit2; with
        // '\' they sort Kit-B, Kit2, Kit.
        folder.getChildFile (name).getParentDirectory().createDirectory();
        ok &= writeFile (
            folder.getChildFile (name), 1, 44100, 16, [] (int, int i) { return tone (i, 44100, 3000, 0.3); }, 4410);
    }
    return ok ? 0 : 1;
}

// Reduces a run log to the lines that should match between two runs. Unless there is exactly one
// log, the count found becomes the only line, so it shows up in the comparison.
juce::StringArray logLines (const juce::File& plx, const juce::File& target)
{
    const auto logs = plx.findChildFiles (juce::File::findFiles, false, "plx log *.txt");
    if (logs.size() != 1)
        return { "<" + juce::String (logs.size()) + " run logs>" };
    juce::StringArray out;
    const auto full = target.getFullPathName();
    for (auto line : juce::StringArray::fromLines (logs[0].loadFileAsString()))
    {
        if (line.startsWith ("Started: ") || line.startsWith ("Finished: ") || line.startsWith ("Log file: "))
            continue;
        // The Windows build sees the same folder as Z:\... with its own separator.
        line = line.replaceCharacter ('\\', '/');
        // The drive form has to be replaced first. With the folder /tmp/a, Z:\tmp\a\x.wav is by
        // now Z:/tmp/a/x.wav and becomes <target>/x.wav; the other order would leave
        // Z:<target>/x.wav.
        line = line.replace ("Z:" + full, "<target>").replace (full, "<target>");
        out.add (line);
    }
    return out;
}

// Walks the first copy's plx folder and looks up each file in the second by relative path, then
// compares the file counts and the logs. Differences are printed and counted as they are found, so
// one bad file doesn't hide the next.
int compare (const juce::File& a, const juce::File& b)
{
    juce::AudioFormatManager fm;
    fm.registerBasicFormats();
    int failures = 0;
    const auto fail = [&] (const juce::String& what) { std::cout << "DIFFERENT: " << what << "\n"; ++failures; };

    const auto plxA = a.getChildFile ("plx"), plxB = b.getChildFile ("plx");
    auto filesA = plxA.findChildFiles (juce::File::findFiles, true, "*");
    int compared = 0;
    for (const auto& fa : filesA)
    {
        const auto rel = fa.getRelativePathFrom (plxA);
        // Logs hold times and paths that differ between runs; logLines compares them below.
        if (fa.getFileName().startsWith ("plx log "))
            continue;
        const auto fb = plxB.getChildFile (rel);
        if (! fb.existsAsFile())
        {
            fail (rel + " only in the first");
            continue;
        }
        std::unique_ptr<juce::AudioFormatReader> ra (fm.createReaderFor (fa)), rb (fm.createReaderFor (fb));
        if (ra == nullptr || rb == nullptr)
        {
            fail (rel + " does not open");
            continue;
        }
        // Has to come before the samples are read: both buffers are sized from the first reader's
        // length, and the loop below uses the first one's channel count for both.
        if (ra->numChannels != rb->numChannels || ra->lengthInSamples != rb->lengthInSamples
            || ! exactlyEqual (ra->sampleRate, rb->sampleRate) || ra->bitsPerSample != rb->bitsPerSample)
        {
            fail (rel + " format or length");
            continue;
        }
        const auto n = static_cast<int> (ra->lengthInSamples);
        juce::AudioBuffer<float> ba (static_cast<int> (ra->numChannels), n), bb (static_cast<int> (rb->numChannels), n);
        ra->read (&ba, 0, n, 0, true, true);
        rb->read (&bb, 0, n, 0, true, true);
        int differing = 0;
        for (int c = 0; c < ba.getNumChannels(); ++c)
            for (int i = 0; i < n; ++i)
                differing += exactlyEqual (ba.getSample (c, i), bb.getSample (c, i)) ? 0 : 1;
        // However many samples differ, the file adds one to failures.
        if (differing > 0)
            fail (rel + ": " + juce::String (differing) + " samples differ");
        ++compared;
    }
    // Catches files that exist only in the second folder, which the loop above never visits. If a
    // file missing there evens out the count, the loop has already reported that one. Logs are
    // included on both sides.
    if (plxB.findChildFiles (juce::File::findFiles, true, "*").size() != filesA.size())
        fail ("the output folders hold different numbers of files");

    const auto la = logLines (plxA, a), lb = logLines (plxB, b);
    // Runs to the longer log's end; an index past the shorter one yields an empty string, so extra
    // text shows as a difference.
    for (int i = 0; i < std::max (la.size(), lb.size()); ++i)
        if (la[i] != lb[i])
        {
            fail ("log line " + juce::String (i + 1) + ": \"" + la[i] + "\" / \"" + lb[i] + "\"");
            // One added or lost line shifts all that follow, so only the first mismatch is
            // reported.
            break;
        }
    std::cout << compared << " output files and " << la.size() << " log lines compared, "
              << failures << " differences\n";
    // Comparing nothing is a failure too: two empty folders would otherwise pass as the same.
    return failures == 0 && compared > 0 ? 0 : 1;
}
} // namespace

int main (int argc, char** argv)
{
    const juce::String mode = argc > 1 ? argv[1] : "";
    // Relative paths start at the working directory, and an absolute path is used as it stands. A
    // wrong number of arguments falls through to the usage text.
    if (mode == "make" && argc == 3)
        return make (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]));
    if (mode == "compare" && argc == 4)
        return compare (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]),
                        juce::File::getCurrentWorkingDirectory().getChildFile (argv[3]));
    std::cerr << "usage: plexa_compare_runs make FOLDER | compare A B\n";
    return 2;
}
