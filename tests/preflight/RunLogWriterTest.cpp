/*
 * Pins down the exact text of the run log and how its writer treats the file on disk. The first
 * group checks the formatting functions by themselves; the fixture tests then build a RunLogWriter
 * whose sink collects each line, and compare those lines with expected text or with the file.
 * Header, file blocks and footer all pass through the same two outputs, so sink and file must
 * agree while the file can be written. When it cannot, the writer gives a reason and keeps feeding
 * the sink. The writer opens its file on construction and refuses an existing entry, so tests that
 * build several writers need a fresh path for each or must clear the folder first.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "preflight/RunLogWriter.h"

#include <functional>
#include <iostream>
#include <limits>
#include <vector>

#if ! defined(_WIN32)
 #include <unistd.h>
#endif

namespace
{
// Written out here rather than taken from the writer, so a change to the log's rule line shows up
// as a failure.
const juce::String separator ("============================================================");

TEST (RunLogText, DateCarriesOrdinalSuffixAndEnglishMonth)
{
    struct Case
    {
        int day;
        const char* text;
    };
    // Days 11 to 13 take "th" although they end in 1, 2 and 3, while 21 to 23 go back to "st",
    // "nd" and "rd".
    const Case cases[] = {
        { 1, "1st" },
        { 2, "2nd" },
        { 3, "3rd" },
        { 4, "4th" },
        { 11, "11th" },
        { 12, "12th" },
        { 13, "13th" },
        { 21, "21st" },
        { 22, "22nd" },
        { 23, "23rd" },
        { 31, "31st" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.day);
        // juce::Time counts months from zero, so 11 is December. The final true makes this local
        // time, which keeps the expected text independent of the machine's time zone.
        const juce::Time time (2026, 11, c.day, 6, 37, 5, 0, true);
        EXPECT_EQ (formatLogDate (time), juce::String (c.text) + " December 2026 at 06.37");
    }
    // The seconds are dropped, not rounded: 23:05:59 stays at 23.05.
    EXPECT_EQ (formatLogDate (juce::Time (2027, 2, 2, 23, 5, 59, 0, true)), "2nd March 2027 at 23.05");
}

TEST (RunLogText, FileNameUsesStartTime)
{
    // The month is written one-based and padded, so 11 becomes 12. Dots separate the time because
    // Windows does not allow colons in file names.
    EXPECT_EQ (runLogFileName (juce::Time (2026, 11, 15, 6, 37, 5, 0, true)), "plx log 2026-12-15 06.37.05.txt");
}

TEST (RunLogText, DurationsRoundToMillisecondsFirst)
{
    struct Case
    {
        double seconds;
        const char* text;
    };
    // Seconds are first rounded to whole milliseconds and then cut to whole seconds. So 0.9996
    // becomes 1000 ms and gives 1s, while 0.4 becomes 400 ms and gives 0s; 3599.5 stays at 59m59s,
    // but 59.9996 carries over to 1m00s. Negative and NaN input give 0s.
    const Case cases[] = {
        { 0.0, "0s" },
        { 0.4, "0s" },
        { 0.9996, "1s" },
        { 7.0, "7s" },
        { 59.9996, "1m00s" },
        { 187.2, "3m07s" },
        { 3599.5, "59m59s" },
        { 3600.0, "1h00m00s" },
        { 3723.0, "1h02m03s" },
        { 36061.0, "10h01m01s" },
        { -5.0, "0s" },
        { std::numeric_limits<double>::quiet_NaN(), "0s" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.seconds);
        EXPECT_EQ (formatDuration (c.seconds), juce::String (c.text));
    }
}

TEST (RunLogText, OutputRateAndBits)
{
    // Zero or less means that the rate was left alone. Other rates are divided by 1000, with a
    // decimal shown where it is needed: 44100 gives 44.1k and 48000 gives 48k.
    const std::pair<int, const char*> rates[] = {
        { 0, "preserved original" },
        { -1, "preserved original" },
        { 44100, "44.1k" },
        { 48000, "48k" },
        { 96000, "96k" },
        { 88200, "88.2k" },
        { 8000, "8k" },
    };
    for (const auto& [rate, text] : rates)
    {
        SCOPED_TRACE (rate);
        EXPECT_EQ (formatOutputRate (rate), juce::String (text));
    }

    // The list holds the bit depths of the outputs. An empty list has no depth to name, equal
    // entries collapse to one value, and differing ones give "mixed" even if one depth is more
    // frequent.
    EXPECT_EQ (formatOutputBits ({}), "n/a");
    EXPECT_EQ (formatOutputBits ({ 24 }), "24bit");
    EXPECT_EQ (formatOutputBits ({ 16, 16 }), "16bit");
    EXPECT_EQ (formatOutputBits ({ 16, 24 }), "mixed");
    EXPECT_EQ (formatOutputBits ({ 32, 32, 16 }), "mixed");
}

TEST (RunLogText, LogPathsInsideAndOutsideTheTarget)
{
    const juce::File target ("/tmp/Session One");
    // Paths within the target are shortened to start at the target's own folder name.
    EXPECT_EQ (logPathText (target, target), "/Session One");
    // The match ignores case, and the result uses the target's spelling rather than that of the
    // path passed in.
    EXPECT_EQ (logPathText (juce::File ("/tmp/session one"), target), "/Session One");
    EXPECT_EQ (logPathText (target.getChildFile ("Drums/Kick L.wav"), target), "/Session One/Drums/Kick L.wav");
    EXPECT_EQ (logPathText (target.getChildFile ("plx/Mono Files/Kick.wav"), target), "/Session One/plx/Mono Files/Kick.wav");
    const auto slashed = [] (const char* path) { return juce::File (path).getFullPathName().replaceCharacter (juce::File::getSeparatorChar(), '/'); };
    EXPECT_EQ (logPathText (juce::File ("/tmp/Elsewhere/Snare.wav"), target), slashed ("/tmp/Elsewhere/Snare.wav"));
    // Shares its leading text with the target but is a sibling folder, so a plain prefix
    // comparison would wrongly shorten it.
    EXPECT_EQ (logPathText (juce::File ("/tmp/Session One Extra/Snare.wav"), target), slashed ("/tmp/Session One Extra/Snare.wav"));
}

//==============================================================================
class RunLog : public plexatest::TempFolderTest
{
protected:
    // The sink captures the fixture, so a writer must not outlive the test. Writers made one after
    // another append to the same list, which is why loops clear it first.
    std::unique_ptr<RunLogWriter> makeWriter (const juce::File& logFile)
    {
        return std::make_unique<RunLogWriter> (logFile, target(), outputRoot(),
                                               [this] (const juce::String& line) { lines.push_back (line); });
    }

    juce::File target() const { return folder.getChildFile ("Session"); }
    juce::File outputRoot() const { return target().getChildFile ("plx"); }
    juce::File logFile() const { return outputRoot().getChildFile ("plx log 2026-12-15 06.37.05.txt"); }

    /** The file's text, with a check that it is what the sink saw after any earlier content. */
    juce::String fileText() const { return logFile().loadFileAsString(); }

    // Builds the file content expected for a list of lines: a newline after each, the last
    // included.
    static juce::String joined (const std::vector<juce::String>& list)
    {
        juce::String text;
        for (const auto& l : list)
            text << l << "\n";
        return text;
    }

    // Everything the sink received, in order, including a warning issued while the writer is being
    // constructed.
    std::vector<juce::String> lines;
};

// clang-format off
TEST_F (RunLog, HeaderLines)
{
    struct Case
    {
        const char* label;
        double corr, midSide, chunk;
        int rate, bits;
        bool normalise;
        double normaliseDb, panned;
        bool join, strip;
        std::vector<const char*> settingLines;
    };
    // The values show the rounding and the fallbacks: -45.26 prints as -45.3, a panned limit of
    // 6.4 as 6dB and 2.5 as 3dB, and zero or a negative limit turns the detection off. A depth of
    // 20 is not one the log knows, so it reads as preserving the original.
    const Case cases[] = {
        { "defaults", 0.99, -50.0, 3.0, 0, 0, false, -3.0, 0.0, false, false,
          { "Correlation threshold: 0.9900", "Side/Mid dB threshold: -50.0", "Chunk seconds: 3.00",
            "Panned mono detection: OFF", "Join L/R mono pairs: OFF", "Strip silent stereo side: OFF",
            "Target sample rate: preserve original", "Target bit depth: preserve original", "Normalise OFF" } },
        { "everything on", 0.95, -45.26, 2.5, 48000, 24, true, -3.0, 6.4, true, true,
          { "Correlation threshold: 0.9500", "Side/Mid dB threshold: -45.3", "Chunk seconds: 2.50",
            "Panned mono detection: 6dB max L/R RMS difference", "Join L/R mono pairs: ON", "Strip silent stereo side: ON",
            "Target sample rate: 48000Hz", "Target bit depth: 24-bit", "Normalise ON, with target of -3.0dBFS peak" } },
        { "16-bit, panned rounds half up", 0.9, -60.0, 1.0, 44100, 16, true, -0.5, 2.5, false, true,
          { "Correlation threshold: 0.9000", "Side/Mid dB threshold: -60.0", "Chunk seconds: 1.00",
            "Panned mono detection: 3dB max L/R RMS difference", "Join L/R mono pairs: OFF", "Strip silent stereo side: ON",
            "Target sample rate: 44100Hz", "Target bit depth: 16-bit", "Normalise ON, with target of -0.5dBFS peak" } },
        { "float, odd depth is preserve", 0.99, -50.0, 3.0, 96000, 32, false, -3.0, -1.0, false, false,
          { "Correlation threshold: 0.9900", "Side/Mid dB threshold: -50.0", "Chunk seconds: 3.00",
            "Panned mono detection: OFF", "Join L/R mono pairs: OFF", "Strip silent stereo side: OFF",
            "Target sample rate: 96000Hz", "Target bit depth: 32-bit float", "Normalise OFF" } },
        { "unknown depth", 0.99, -50.0, 3.0, 0, 20, false, -3.0, 0.0, false, false,
          { "Correlation threshold: 0.9900", "Side/Mid dB threshold: -50.0", "Chunk seconds: 3.00",
            "Panned mono detection: OFF", "Join L/R mono pairs: OFF", "Strip silent stereo side: OFF",
            "Target sample rate: preserve original", "Target bit depth: preserve original", "Normalise OFF" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        lines.clear();
        // Each case gets a file of its own, named after its label, because a writer does not open
        // a log that already exists.
        auto writer = makeWriter (folder.getChildFile (juce::String (c.label) + ".txt"));
        writer->writeHeader ({ c.corr, c.midSide, c.chunk, c.rate, c.bits, c.normalise, c.normaliseDb, c.panned, c.join, c.strip });

        // Four opening lines, nine settings, a separator and a blank line make 15.
        ASSERT_EQ (lines.size(), 15u);
        EXPECT_EQ (lines[0], separator);
        EXPECT_EQ (lines[1], "Orvane Plexa run log");
        // The start time comes from the real clock, so only its shape can be checked.
        EXPECT_TRUE (lines[2].startsWith ("Started: ")) << lines[2];
        EXPECT_TRUE (lines[2].contains (" at ")) << lines[2];
        EXPECT_EQ (lines[3], "plx folder path: " + outputRoot().getFullPathName());
        for (size_t i = 0; i < c.settingLines.size(); ++i)
            EXPECT_EQ (lines[4 + i], juce::String (c.settingLines[i]));
        EXPECT_EQ (lines[13], separator);
        EXPECT_EQ (lines[14], "");
    }
}
// clang-format on

TEST_F (RunLog, DitherLineOnlyWhenOn)
{
    // Fields not set here keep their defaults, so the result differs from a default header by the
    // chosen depth and the added line.
    RunLogHeader header;
    header.targetBitDepth = 16;
    header.ditherOn = true;
    auto writer = makeWriter (folder.getChildFile ("dither.txt"));
    writer->writeHeader (header);

    // One line more than a default header, right after the bit depth.
    ASSERT_EQ (lines.size(), 16u);
    // The settings begin at index 4 and the bit depth is the eighth of them, hence 11. The dither
    // line moves the normalise line from 12 to 13.
    EXPECT_EQ (lines[11], "Target bit depth: 16-bit");
    EXPECT_EQ (lines[12], "Dither: TPDF, where the bit depth is reduced");
    EXPECT_EQ (lines[13], "Normalise OFF");
}

TEST_F (RunLog, FileBlocks)
{
    auto writer = makeWriter (logFile());
    const auto source = target().getChildFile ("Drums/Kick L.wav");
    const auto mono = outputRoot().getChildFile ("Mono Files/Drums/Kick.wav");
    const auto stereo = outputRoot().getChildFile ("Stereo Files/Drums/Kick_ST.wav");

    // The number is set apart from the block and padded to three digits. A negative one prints as
    // 000, and 1234 is printed in full rather than cut.
    writer->setFileNumber (7);
    // Correlation is rounded to four decimals, 0.99876 to 0.9988, and side/mid to two, -62.347 to
    // -62.35. An output that is not set produces no line.
    writer->writeFileBlock ({ source, 48000, 24, 2, 187.2 }, { 0.99876, -62.347, 12, 3, 15 }, { "Dual mono -> Mono", mono, std::nullopt });
    writer->setFileNumber (-4);
    // A bit depth of 0 prints as Unknown. Five chunks were counted but none was active, so a note
    // replaces the measured values.
    writer->writeFileBlock ({ source, 44100, 0, 2, 0.4 }, { 0.0, -999.0, 0, 5, 5 }, { "Stereo -> Copied", std::nullopt, stereo });
    writer->setFileNumber (1234);
    // With no chunks at all the analysis line shrinks to "n/a". Both outputs are set here, and the
    // mono line comes before the stereo one.
    writer->writeFileBlock ({ source, 48000, 16, 2, 3.0 }, { 0.0, -999.0, 0, 0, 0 },
                            { "L/R mono pair -> Joined to stereo", mono, stereo });

    const std::vector<juce::String> expected {
        "Processed: 007 Kick L.wav -> Dual mono -> Mono",
        "Path: /Session/Drums/Kick L.wav",
        "Sample Rate: 48000 | Bit Depth: 24 | Channels: 2 | Duration: 3m07s",
        "Measured correlation: 0.9988 | Median Side/Mid: -62.35 dB | Active chunks: 12 | Ignored silent chunks: 3 | Total chunks: 15",
        "Decision: Dual mono -> Mono",
        "Output (Mono): /Session/plx/Mono Files/Drums/Kick.wav",
        "",
        "",
        "Processed: 000 Kick L.wav -> Stereo -> Copied",
        "Path: /Session/Drums/Kick L.wav",
        "Sample Rate: 44100 | Bit Depth: Unknown | Channels: 2 | Duration: 0s",
        "Analysis: no active chunks | Active chunks: 0 | Ignored silent chunks: 5 | Total chunks: 5",
        "Decision: Stereo -> Copied",
        "Output (Stereo): /Session/plx/Stereo Files/Drums/Kick_ST.wav",
        "",
        "",
        "Processed: 1234 Kick L.wav -> L/R mono pair -> Joined to stereo",
        "Path: /Session/Drums/Kick L.wav",
        "Sample Rate: 48000 | Bit Depth: 16 | Channels: 2 | Duration: 3s",
        "Analysis: n/a",
        "Decision: L/R mono pair -> Joined to stereo",
        "Output (Mono): /Session/plx/Mono Files/Drums/Kick.wav",
        "Output (Stereo): /Session/plx/Stereo Files/Drums/Kick_ST.wav",
        "",
        "",
    };
    EXPECT_EQ (lines, expected);
    // Confirms that file and sink received the same text, the two blank lines after each block
    // included.
    EXPECT_EQ (fileText(), joined (expected));
}

TEST_F (RunLog, ReadFailedBlockAndFileOutsideTarget)
{
    auto writer = makeWriter (logFile());
    writer->setFileNumber (3);
    // Nothing could be read, so the block has no format or analysis line. The file also lies
    // outside the session folder, so its path is expected in full.
    writer->writeReadFailedBlock (folder.getChildFile ("Elsewhere/Broken.aif"), "Error: could not read all audio samples");

    const std::vector<juce::String> expected {
        "Processed: 003 Broken.aif -> Read FAILED",
        "Path: " + folder.getChildFile ("Elsewhere/Broken.aif").getFullPathName().replaceCharacter (juce::File::getSeparatorChar(), '/'),
        "Decision: Error: could not read all audio samples",
        "",
        "",
    };
    EXPECT_EQ (lines, expected);
}

TEST_F (RunLog, FooterLines)
{
    auto writer = makeWriter (logFile());
    // The counts differ from one another, so two swapped lines would be noticed. The twelfth is 0
    // and does not appear in the expected lines.
    writer->writeFooter ({ { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0 }, formatOutputRate (44100), formatOutputBits ({ 16, 24 }), outputRoot(), logFile() });

    // Fifteen lines up to the bit depth, one with the finishing time and five closing lines.
    ASSERT_EQ (lines.size(), 21u);
    const std::vector<juce::String> head {
        separator,
        "Deets",
        "  File converted to mono: 1",
        "  L/R mono pairs joined: 2",
        "  Silent-side stereo converted: 3",
        "  Panned-mono stereo converted: 4",
        "  Files rewritten: 5",
        "  Mono files copied: 6",
        "  Stereo files copied: 7",
        "  Empty files skipped: 8",
        "  Duplicate files skipped: 9",
        "  Multi-channel skipped: 10",
        "  Errors: 11",
        "  Output sample rate: 44.1k",
        "  Output bitrate: mixed",
    };
    EXPECT_EQ (std::vector<juce::String> (lines.begin(), lines.begin() + 15), head);
    EXPECT_TRUE (lines[15].startsWith ("Finished: ")) << lines[15];
    // The closing sentence depends on the error count: 11 errors give this form, while a footer
    // with none ends in "Process complete."
    const std::vector<juce::String> tail {
        separator,
        "plx path: " + outputRoot().getFullPathName(),
        "Log file: " + logFile().getFullPathName(),
        separator,
        "Orvane Plexa | Process complete with errors: 11 files failed.",
    };
    EXPECT_EQ (std::vector<juce::String> (lines.begin() + 16, lines.end()), tail);

    // The last line ends with its own "\n" and nothing follows it.
    EXPECT_TRUE (fileText().endsWith ("Orvane Plexa | Process complete with errors: 11 files failed.\n"));
}

TEST_F (RunLog, BytesAreUtf8WithoutBomAndNewlinesOnly)
{
    const juce::String accented (juce::CharPointer_UTF8 ("Processed: 001 Caf\xc3\xa9 G\xc3\xa4nsemarsch.wav -> Mono -> Copied"));
    // Guards the test's own input: the two accented letters take two bytes each, so the byte count
    // exceeds the character count by exactly 2. If the literal were decoded wrongly, the
    // comparison below would prove little.
    ASSERT_EQ (accented.getNumBytesAsUTF8(), static_cast<size_t> (accented.length()) + 2);

    // The parent folder does not exist yet: the writer makes it.
    ASSERT_FALSE (outputRoot().exists());
    {
        auto writer = makeWriter (logFile());
        EXPECT_TRUE (writer->isWritingToFile());
        writer->writeLine (accented);
        writer->writeLine ({});
        // The empty line before this one must leave a bare newline, which gives the double "\n" in
        // the expected bytes.
        writer->writeLine ("end");
        // Written through per line: complete in the file while the writer is still open.
        EXPECT_EQ (plexatest::fileBytes (logFile()).getSize(),
                   (accented + "\n\nend\n").getNumBytesAsUTF8());
    }

    // Read again after the writer is destroyed, to show that closing adds nothing to the file.
    const auto bytes = plexatest::fileBytes (logFile());
    const auto expected = accented + "\n\nend\n";
    ASSERT_EQ (bytes.getSize(), expected.getNumBytesAsUTF8());
    EXPECT_EQ (std::memcmp (bytes.getData(), expected.toRawUTF8(), bytes.getSize()), 0);
    // 0xef is the first byte of a UTF-8 byte order mark.
    EXPECT_NE (static_cast<const juce::uint8*> (bytes.getData())[0], 0xef);
    EXPECT_FALSE (bytes.toString().containsChar ('\r'));
}

TEST_F (RunLog, EveryLineIsInTheFileForAnotherReaderAsSoonAsItIsWritten)
{
    // A second reader opens the file anew after each line (as a viewer would during a run): it
    // must find exactly the lines so far, whole, while the writer is still open.
    std::vector<juce::String> seen;
    juce::StringArray mismatches;
    // The sink has to be called after the line has reached the file. If it ran first, the reader
    // would find one line fewer than seen holds, and each call would record a mismatch.
    RunLogWriter writer (logFile(), target(), outputRoot(), [&] (const juce::String& line) {
        seen.push_back (line);
        juce::FileInputStream reader (logFile());
        const auto text = reader.openedOk() ? reader.readEntireStreamAsString() : juce::String ("<could not open>");
        // Collected instead of asserted on the spot, so one failure message at the end names each
        // line that was late.
        if (text != joined (seen))
            mismatches.add ("after line " + juce::String (static_cast<int> (seen.size())) + ": " + text.getLastCharacters (80).quoted());
    });

    writer.writeHeader ({ 0.999, -60.0, 1.0, 44100, 24, true, -1.0, 6.0, true, false });
    writer.setFileNumber (1);
    writer.writeFileBlock ({ target().getChildFile ("A.wav"), 48000, 24, 2, 1.0 }, { 0.9999, -70.0, 1, 0, 1 },
                           { "Dual mono -> Mono", outputRoot().getChildFile ("Mono Files/A.wav"), std::nullopt });
    writer.writeReadFailedBlock (target().getChildFile ("B.wav"), "Skipped - could not read file");
    writer.writeFooter ({ { 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, "44.1k", "24bit", outputRoot(), logFile() });

    EXPECT_TRUE (writer.isWritingToFile()) << writer.getFailureReason();
    // Header 15, file block 8, failed block 5 and footer 21 make 49 lines. The looser bound merely
    // proves that the sink was fed, as an empty mismatch list would otherwise mean nothing.
    EXPECT_GT (seen.size(), 40u);
    EXPECT_TRUE (mismatches.isEmpty()) << mismatches.joinIntoString ("\n");
    EXPECT_EQ (fileText(), joined (seen));

    // Lines after the footer's sync still reach the file and are synced on destruction.
    writer.writeLine ("after");
    EXPECT_TRUE (fileText().endsWith ("Process complete.\nafter\n"));
}

TEST_F (RunLog, ALogRemovedOrCutShortBehindTheWriterEndsItsWriting)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows lets no one remove or rewrite a file that the writer holds open";
#endif
    struct Case
    {
        const char* name;
        std::function<void (const juce::File&)> meddle;
        const char* reason;
    };
    // A folder in the log's place counts as removal, because the file itself is gone. In the last
    // case "x" is shorter than the 11 bytes of "first line" and its newline, so the size no longer
    // adds up.
    const Case cases[] = {
        { "removed", [] (const juce::File& f) { ASSERT_TRUE (f.deleteFile()); }, "the log file was removed during the run" },
        { "replaced by a folder",
          [] (const juce::File& f) {
              ASSERT_TRUE (f.deleteFile());
              ASSERT_TRUE (f.createDirectory().wasOk());
          },
          "the log file was removed during the run" },
        { "cut short", [] (const juce::File& f) { ASSERT_TRUE (f.replaceWithText ("x", false, false, "\n")); },
          "the file system stored less than was written" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Clears away what the previous case left behind, since the writer would refuse an
        // existing entry and the case would fail before the meddling begins.
        ASSERT_TRUE (outputRoot().deleteRecursively());
        lines.clear();
        auto writer = makeWriter (logFile());
        writer->writeLine ("first line");
        ASSERT_TRUE (writer->isWritingToFile()) << writer->getFailureReason();

        c.meddle (logFile());
        // The change is noticed when the next line is written, not at the moment it happens.
        writer->writeLine ("second line");
        EXPECT_FALSE (writer->isWritingToFile());
        EXPECT_EQ (writer->getFailureReason(), c.reason);
        // After the failure the writer stays usable: lines no longer go to the file but still
        // arrive at the sink.
        writer->writeLine ("third line");
        EXPECT_EQ (lines.back(), "third line"); // the sink still gets every line
    }
}

TEST_F (RunLog, NeverWritesIntoAnExistingEntry)
{
    // Another run's log of the same name, and a dangling link that would create a file elsewhere.
    ASSERT_TRUE (outputRoot().createDirectory().wasOk());
    ASSERT_TRUE (logFile().replaceWithText ("earlier run\n", false, false, "\n"));
    const auto linked = outputRoot().getChildFile ("linked.txt");
#if defined(_WIN32)
    std::vector<juce::File> entries { logFile() };
    if (outputRoot().getChildFile ("elsewhere.txt").createSymbolicLink (linked, false))
        entries.push_back (linked);
    else
        std::cout << "[ NOT CHECKED ] a dangling link as the log's name: creating symbolic links needs a privilege on Windows that this account lacks\n";
#else
    // The link's destination does not exist, so opening the link in the ordinary creating way
    // would make that file.
    ASSERT_EQ (symlink (outputRoot().getChildFile ("elsewhere.txt").getFullPathName().toRawUTF8(),
                        linked.getFullPathName().toRawUTF8()),
               0);
    const std::vector<juce::File> entries { logFile(), linked };
#endif

    for (const auto& f : entries)
    {
        SCOPED_TRACE (f.getFileName());
        lines.clear();
        auto writer = makeWriter (f);
        EXPECT_FALSE (writer->isWritingToFile());
        EXPECT_EQ (writer->getFailureReason(), "File exists");
        writer->writeLine ("later run");
        // The warning with path and reason reaches the sink ahead of the first line, so someone
        // watching the output learns that no log is being kept.
        EXPECT_EQ (lines, (std::vector<juce::String> { "WARNING: Could not create log file: " + f.getFullPathName()
                                                           + ": File exists",
                                                       "later run" }));
    }
    // The earlier text must be unchanged, neither cut nor appended to, and the link's destination
    // must still be absent.
    EXPECT_EQ (fileText(), "earlier run\n");
    EXPECT_FALSE (outputRoot().getChildFile ("elsewhere.txt").exists());
}

TEST_F (RunLog, UncreatableLogWarnsAndKeepsFeedingTheSink)
{
    // The output root is a plain file, so no log can be made below it (whoever runs the test).
    ASSERT_TRUE (target().createDirectory().wasOk());
    ASSERT_TRUE (outputRoot().replaceWithText ("not a folder"));

    auto writer = makeWriter (logFile());
    EXPECT_FALSE (writer->isWritingToFile());
    writer->writeLine ("first line");
    // Value-initialised counts, a rate of 0 and an empty depth list check the footer's text for a
    // run that produced nothing.
    writer->writeFooter ({ {}, formatOutputRate (0), formatOutputBits ({}), outputRoot(), logFile() });

    // One warning, one plain line and the 21 footer lines. The footer begins at index 2, so its
    // rate line, the fourteenth, is at 15.
    ASSERT_EQ (lines.size(), 23u);
#if defined(_WIN32)
    // Windows reports a path through a file as a path that does not exist.
    EXPECT_EQ (lines[0], "WARNING: Could not create log file: " + logFile().getFullPathName() + ": No such file or directory");
#else
    EXPECT_EQ (lines[0], "WARNING: Could not create log file: " + logFile().getFullPathName() + ": Not a directory");
#endif
    EXPECT_EQ (lines[1], "first line");
    EXPECT_EQ (lines[2], separator);
    EXPECT_EQ (lines[15], "  Output sample rate: preserved original");
    EXPECT_EQ (lines[16], "  Output bitrate: n/a");
    EXPECT_FALSE (logFile().exists());

    // Without a sink the writer is just as usable.
    RunLogWriter silent (logFile(), target(), outputRoot());
    silent.writeLine ("nobody listens");
    EXPECT_FALSE (logFile().exists());
}

TEST_F (RunLog, ReadOnlyFolderWarns)
{
    ASSERT_TRUE (outputRoot().createDirectory().wasOk());
    ASSERT_TRUE (outputRoot().setReadOnly (true, false));
    // Some accounts, such as root on POSIX systems, can write here despite the read-only flag. The
    // probe finds out directly, as the warning would not appear for them.
    if (outputRoot().getChildFile ("probe").create().wasOk())
        GTEST_SKIP() << "this user can write into read-only folders";

    auto writer = makeWriter (logFile());
    writer->writeLine ("after the warning");
    EXPECT_EQ (lines, (std::vector<juce::String> { "WARNING: Could not create log file: " + logFile().getFullPathName()
                                                       + ": Permission denied",
                                                   "after the warning" }));
    EXPECT_FALSE (logFile().exists());
}
} // namespace
