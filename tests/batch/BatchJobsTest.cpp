// plexa-batch --jobs: several files at once must give exactly what one job gives (every output
// byte, every line on standard output and in the log, the report, the exit code), and a Ctrl+C
// during such a run must leave only complete outputs.

#include "BatchFolderTest.h"

#include "common/Portable.h"

#include <csignal>
#include <map>
#include <set>

namespace
{
struct ToolRun
{
    int exitCode = -1;
    juce::String out, err, report, log;
    std::map<juce::String, juce::MemoryBlock> outputs; // by path below the output folder, log aside
    int logFiles = 0;
};

/** The text with the clock taken out: the Started and Finished lines and the log's file name
    (which carries the time the run started) lose what follows their fixed part. */
std::vector<juce::String> withoutTimes (const juce::String& text)
{
    std::vector<juce::String> lines;
    for (auto line : juce::StringArray::fromLines (text))
    {
        for (const char* timed : { "Started: ", "Finished: " })
            if (line.startsWith (timed))
                line = timed;
        if (line.contains ("plx log "))
            line = line.upToFirstOccurrenceOf ("plx log ", true, false);
        lines.push_back (line);
    }
    return lines;
}

void expectSameOutputs (const ToolRun& one, const ToolRun& many)
{
    std::vector<juce::String> oneNames, manyNames;
    for (const auto& [name, bytes] : one.outputs)
        oneNames.push_back (name);
    for (const auto& [name, bytes] : many.outputs)
        manyNames.push_back (name);
    plexatest::expectLines (manyNames, oneNames);

    for (const auto& [name, bytes] : one.outputs)
    {
        if (const auto other = many.outputs.find (name); other != many.outputs.end())
        {
            EXPECT_TRUE (other->second == bytes) << name << " differs between one job and several";
        }
    }
}

class BatchJobs : public plexatest::BatchFolderTest
{
protected:
    void write (const juce::String& name, int channels, const std::function<float (int, int)>& sample,
                double rate = 48000.0, int bits = 24, int frames = 9600)
    {
        const auto f = target.getChildFile (name);
        ASSERT_TRUE (f.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (plexatest::writeAudioFile (f, plexatest::makeBuffer (channels, frames, sample), rate, bits)) << name;
    }

    static std::function<float (int, int)> tone (double hz, float left, float right, double rate = 48000.0)
    {
        return [=] (int c, int i) { return plexatest::sine (i, rate, hz, 0.5) * (c == 0 ? left : right); };
    }

    static std::function<float (int, int)> wide (double leftHz, double rightHz)
    {
        return [=] (int c, int i) { return plexatest::sine (i, 48000.0, c == 0 ? leftHz : rightHz, 0.4); };
    }

    /** A folder with a file for every decision: mono conversions of each kind, copies, rewrites,
        skips, a joined pair, names that collide, a subfolder and a file whose output cannot be
        written. */
    void writeEveryKindOfFile()
    {
        write ("Dual.wav", 2, tone (440.0, 1.0f, 1.0f));
        write ("Wide.wav", 2, wide (330.0, 550.0));
        write ("Left Only.wav", 2, tone (660.0, 1.0f, 0.0f));
        write ("Panned.wav", 2, tone (770.0, 1.0f, 0.5f));
        write ("Kick.flac", 1, tone (110.0, 1.0f, 1.0f));
        ASSERT_TRUE (target.getChildFile ("Kick.flac").copyFileTo (target.getChildFile ("Kick copy.flac")));
        write ("Empty.wav", 2, [] (int, int) { return 0.0f; });
        write ("Pad L.wav", 1, tone (220.0, 1.0f, 1.0f));
        write ("Pad R.wav", 1, tone (225.0, 0.8f, 0.8f));
        write ("Clash.wav", 2, tone (880.0, 0.7f, 0.7f));      // made mono: Clash_MONO.wav with --append-mono
        write ("Clash_MONO.wav", 1, tone (990.0, 1.0f, 1.0f)); // then takes the next free name
        write ("Tom.flac", 1, tone (150.0, 1.0f, 1.0f));
        write ("Tom.wav", 1, tone (160.0, 1.0f, 1.0f)); // the same name as Tom.flac with --convert-to-wav
        write ("Six.wav", 6, tone (300.0, 1.0f, 1.0f));
        write (
            "Room.wav", 2, [] (int c, int i) { return plexatest::sine (i, 44100.0, c == 0 ? 500.0 : 700.0, 0.3); }, 44100.0, 16, 8820);
        write ("Drums/Dual.wav", 2, tone (480.0, 0.9f, 0.9f));
        write ("Drums/Snare.aif", 2, wide (200.0, 240.0));
        // Its name fits, but the name of its mono output with _MONO is 4 bytes over the limit.
        write (juce::String::repeatedString ("n", 247) + ".wav", 2, tone (440.0, 0.6f, 0.6f));
    }

    /** Runs the tool over the target folder with these options and --jobs, then moves its output
        folder away so that the next run finds the folder as this one did. */
    ToolRun runWith (juce::StringArray options, int jobs)
    {
        const auto label = "run" + juce::String (++runs);
        const auto report = scratch.getChildFile (label + "-report.txt");
        const auto outFile = scratch.getChildFile (label + "-stdout.txt");
        const auto errFile = scratch.getChildFile (label + "-stderr.txt");
        juce::StringArray argv { PLEXA_BATCH_EXECUTABLE, "--jobs", juce::String (jobs), "--report", report.getFullPathName() };
        argv.addArray (options);
        argv.add (target.getFullPathName());

        ToolRun r;
        r.exitCode = plexatest::runChild (argv, outFile, errFile);
        r.out = outFile.loadFileAsString();
        r.err = errFile.loadFileAsString();
        r.report = report.loadFileAsString();

        const auto plx = target.getChildFile ("plx");
        for (const auto& f : plx.findChildFiles (juce::File::findFiles, true, "*"))
        {
            if (f.getParentDirectory() == plx && f.getFileName().startsWith ("plx log "))
            {
                r.log = f.loadFileAsString();
                ++r.logFiles;
                continue;
            }
            r.outputs[f.getRelativePathFrom (plx).replaceCharacter ('\\', '/')] = plexatest::fileBytes (f);
        }
        EXPECT_FALSE (target.getChildFile ("plx_2").exists()) << "a run found the output folder of the one before";
        if (plx.exists())
        {
            EXPECT_TRUE (plx.moveFileTo (scratch.getChildFile (label + "-plx")));
        }
        return r;
    }

    /** One job and four over the same folder with the same options give the same everything. */
    void expectFourJobsLikeOne (const juce::StringArray& options)
    {
        SCOPED_TRACE (options.joinIntoString (" "));
        const auto one = runWith (options, 1);
        const auto four = runWith (options, 4);

        EXPECT_EQ (four.exitCode, one.exitCode);
        plexatest::expectLines (withoutTimes (four.out), withoutTimes (one.out));
        EXPECT_EQ (four.err, one.err);
        plexatest::expectLines (withoutTimes (four.report), withoutTimes (one.report));
        EXPECT_EQ (four.logFiles, one.logFiles);
        plexatest::expectLines (withoutTimes (four.log), withoutTimes (one.log));
        expectSameOutputs (one, four);
    }

    int runs = 0;
};
} // namespace

TEST_F (BatchJobs, FourJobsGiveTheOutputsLogAndTextOfOne)
{
    writeEveryKindOfFile();

    // The runs are what they should be, so that the comparisons below compare something.
    const auto check = runWith ({ "--join-lr", "--strip-silent-side", "--append-mono", "--pan-bias", "9" }, 1);
    EXPECT_EQ (check.exitCode, 4) << check.err; // the over-long name fails, the rest succeed
    for (const char* decision : { "-> Dual mono", "-> Stereo", "-> One-sided", "-> Panned", "Duplicate", "Empty",
                                  "Joined", "Multi-channel", "Conversion FAILED" })
        EXPECT_TRUE (check.out.contains (decision)) << decision << " is missing from\n"
                                                    << check.out;
    EXPECT_EQ (check.outputs.count ("Mono Files/Clash_MONO_2.wav"), 1u) << "the colliding name was not made unique";
    EXPECT_EQ (check.logFiles, 1);

    for (const auto& options : { juce::StringArray { "--join-lr", "--strip-silent-side", "--append-mono", "--pan-bias", "9" },
                                 juce::StringArray { "--sample-rate", "44100", "--bit-depth", "16", "--normalise", "-1",
                                                     "--prefix", "--join-lr", "--append-mono" },
                                 juce::StringArray { "--same-folder", "--convert-to-wav", "--no-skip", "--sample-rate", "48000" },
                                 juce::StringArray { "--preflight-only", "--no-subfolders" } })
        expectFourJobsLikeOne (options);
}

TEST_F (BatchJobs, FourJobsFindWhatOneFindsInDamagedFiles)
{
    writeEveryKindOfFile();
    write ("Clipped.wav", 2, [] (int c, int i) { return (i / 40 + c) % 2 == 0 ? 1.0f : -1.0f; });
    write ("Bass L.wav", 1, tone (100.0, 1.0f, 1.0f));
    write ("Bass R.wav", 1, tone (100.0, 1.0f, 1.0f, 44100.0), 44100.0); // a near-miss pair: the rates differ
    write ("Cut.wav", 2, wide (400.0, 410.0));
    write ("Flipped.flac", 2, wide (450.0, 460.0));
    ASSERT_TRUE (target.getChildFile ("Noise.wav").replaceWithText ("RIFF not really a wave file"));

    // A truncated WAV and a FLAC with one byte of its audio changed.
    const auto cut = target.getChildFile ("Cut.wav");
    auto bytes = plexatest::fileBytes (cut);
    bytes.setSize (bytes.getSize() / 2);
    ASSERT_TRUE (plexatest::writeBytes (cut, bytes));
    const auto flipped = target.getChildFile ("Flipped.flac");
    bytes = plexatest::fileBytes (flipped);
    static_cast<char*> (bytes.getData())[bytes.getSize() * 2 / 3] ^= 0x10;
    ASSERT_TRUE (plexatest::writeBytes (flipped, bytes));

    const auto check = runWith ({ "--preflight-only", "--join-lr" }, 1);
    EXPECT_EQ (check.exitCode, 1) << "damaged files block START";
    EXPECT_GT (check.report.length(), 0);

    expectFourJobsLikeOne ({ "--preflight-only", "--join-lr" });
}

TEST_F (BatchJobs, CtrlCDuringFourJobsLeavesOnlyCompleteOutputs)
{
    // Distinct true-stereo files, so every one is resampled, normalised and written.
    constexpr int sources = 24;
    constexpr int seconds = 4;
    for (int n = 0; n < sources; ++n)
        write ("Tone" + juce::String (n).paddedLeft ('0', 2) + ".wav", 2, wide (300.0 + 10.0 * n, 500.0 + 7.0 * n),
               48000.0, 24, 48000 * seconds);

    const auto outFile = scratch.getChildFile ("stdout.txt");
    plexatest::ChildProcess tool;
    ASSERT_TRUE (tool.start ({ PLEXA_BATCH_EXECUTABLE, "--jobs", "4", "--sample-rate", "44100", "--normalise", "-1",
                               target.getFullPathName() },
                             outFile, {}, true));

    // Interrupt as soon as the first file has been handled, while the other jobs are busy.
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;
    while (! outFile.loadFileAsString().contains ("Processed: 001") && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (5);
    PLEXA_INTERRUPT_TOOL (tool);
    EXPECT_EQ (tool.waitForExit (60000), 130);

    const auto out = outFile.loadFileAsString();
    // The footer is written after a stop, and it and the summary say the run was stopped.
    EXPECT_TRUE (out.contains ("\nOrvane Plexa | Process stopped after ")) << out;
    EXPECT_TRUE (out.contains ("\nStopped after ")) << out;
    EXPECT_FALSE (out.contains ("Process complete")) << out;

    // The blocks that were written are in file order, and the outputs they name are exactly the
    // outputs there are.
    std::set<juce::String> logged;
    int lastBlock = 0;
    juce::StringArray logLines;
    const auto plx = target.getChildFile ("plx");
    const auto logs = plx.findChildFiles (juce::File::findFiles, false, "plx log *.txt");
    ASSERT_EQ (logs.size(), 1);
    const auto log = logs[0].loadFileAsString();
    const auto allLogLines = juce::StringArray::fromLines (log.trimEnd());
    EXPECT_TRUE (allLogLines[allLogLines.size() - 1].startsWith ("Orvane Plexa | Process stopped after ")) << log;
    for (const auto& line : juce::StringArray::fromLines (log))
    {
        if (line.startsWith ("Processed: "))
        {
            const auto block = line.fromFirstOccurrenceOf ("Processed: ", false, false).getIntValue();
            EXPECT_GT (block, lastBlock) << line;
            lastBlock = block;
        }
        if (line.startsWith ("Output (Stereo): ") || line.startsWith ("Output (Mono): "))
            logged.insert (line.fromLastOccurrenceOf ("/", false, false));
    }
    EXPECT_LT (lastBlock, sources) << "the run went to the end before the interrupt";

    juce::AudioFormatManager fm;
    fm.registerBasicFormats();
    std::set<juce::String> present;
    for (const auto& f : plx.findChildFiles (juce::File::findFiles, true, "*"))
    {
        if (f == logs[0])
            continue;
        SCOPED_TRACE (f.getFullPathName());
        EXPECT_FALSE (f.getFileName().contains ("_temp")) << "a temporary file was left behind";
        juce::AudioBuffer<float> buffer;
        double rate = 0;
        int bits = 0;
        EXPECT_TRUE (plexatest::readAudioFile (f, buffer, rate, bits));
        EXPECT_EQ (static_cast<int> (rate), 44100);
        EXPECT_EQ (buffer.getNumChannels(), 2);
        EXPECT_EQ (buffer.getNumSamples(), 44100 * seconds);
        present.insert (f.getFileName());
    }
    std::vector<juce::String> loggedNames (logged.begin(), logged.end()), presentNames (present.begin(), present.end());
    plexatest::expectLines (presentNames, loggedNames);
    EXPECT_LT (present.size(), static_cast<size_t> (sources));
}
