// plexa-batch --json as it is made: the document reaches its sink in pieces while it grows, each
// source's log block comes back from its packed form as the log said it, and the file has its name
// only once it is complete.

#include "BatchFolderTest.h"

#include "batch/BatchJson.h"
#include "common/Portable.h"

#include <csignal>

namespace
{
using plexatest::runTool;

/** Names that are not plain ASCII, so a piece cut inside a character would show. */
juce::String fileName (int n)
{
    // CharPointer_UTF8 makes JUCE decode the bytes as UTF-8. The number is padded to four digits,
    // so fileName (1) ends in "0001.wav".
    return juce::String (juce::CharPointer_UTF8 ("Sub/M\xc3\xbcller \xe6\x97\xa5\xe6\x9c\xac ")) + juce::String (n).paddedLeft ('0', 4) + ".wav";
}

// Builds a preflight of mono files in which indexes 1 and 2 form a left/right pair, so count must
// be at least 3. Positions are one higher than indexes.
JsonPreflight manyFiles (int count)
{
    JsonPreflight preflight;
    for (int n = 0; n < count; ++n)
    {
        JsonFileRecord f;
        f.position = n + 1;
        f.path = fileName (n);
        f.format = "WAV";
        f.sampleRate = 48000;
        f.bitDepth = 24;
        f.channels = 1;
        f.frames = 9600;
        f.verdict = "mono";
        // 3 - n swaps the two: file 1 names file 2 as its partner, and file 2 names file 1.
        if (n == 1 || n == 2)
            f.pairedWith = fileName (3 - n);
        preflight.files.push_back (f);
    }
    preflight.pairs.push_back ({ fileName (1), fileName (2), "Pair_ST.wav" });
    return preflight;
}

// Feeds the collector the log lines of a run over the files of manyFiles(), one block of three
// lines for each file but the right one of the pair. The count must match, since the documents
// made from both look files up by index.
JsonRunCollector loggedRun (int count)
{
    JsonRunCollector run (juce::File ("/music/Session"), static_cast<size_t> (count));
    run.setOutputFolder (juce::File ("/music/Session/plx"));
    for (int n = 0; n < count; ++n)
    {
        if (n == 2)
            continue; // the right file of the pair is logged with the left one
        const auto position = juce::String (n + 1).paddedLeft ('0', 3);
        // This line opens a block and its number picks the source: "001" is index 0. The Decision
        // and Output lines after it belong to that block until the next one opens. Padding is a
        // minimum width, so index 2999 gives "3000".
        run.addLogLine ("Processed: " + position + " " + fileName (n) + " -> Mono -> Copied");
        run.addLogLine ("Decision: Mono -> Copied");
        run.addLogLine ("Output (Mono): /Session/plx/Mono Files/" + fileName (n));
    }
    return run;
}
} // namespace

TEST (BatchJsonStream, TheDocumentReachesItsSinkInPiecesOfWholeLinesAsItGrows)
{
    // Large enough that the document cannot fit in one piece, given the limit on piece size
    // checked below.
    constexpr int count = 3000;
    const auto preflight = manyFiles (count);
    auto run = loggedRun (count);
    JsonRunEnd end;
    end.ended = "completed";
    BatchOptions options;
    const juce::File target ("/music/Session");

    std::vector<std::string> pieces;
    size_t received = 0;
    // The sink copies each piece and counts its bytes, so reading the count between calls shows
    // how much has already been handed over. Returning true asks for more.
    JsonDocumentStream document ([&] (const char* utf8, size_t size) {
        pieces.emplace_back (utf8, size);
        received += size;
        return true;
    });
    document.writePreflight (options, target, target, preflight);
    const auto afterPreflight = received;
    // The run part takes each file's path through this callback, by the same index the collector
    // uses.
    document.writeRun (options, run, end, [&] (size_t i) { return preflight.files[i].path; });
    const auto afterRun = received;
    ASSERT_TRUE (document.finish());

    // Each part went out while it was written, not held for the end.
    const auto whole = batchJsonDocument (options, target, target, preflight, &run, &end).toStdString();
    // The byte offset where the run part starts splits the whole document in two, giving the size
    // of each part for the checks that follow.
    const auto preflightPart = whole.find ("\"run\": {");
    ASSERT_NE (preflightPart, std::string::npos);
    // Only half is required, because the last stretch of a part may still be waiting to fill a
    // piece when the call returns.
    EXPECT_GT (afterPreflight, preflightPart / 2);
    EXPECT_GT (afterRun, afterPreflight + (whole.size() - preflightPart) / 2);

    std::string joined;
    for (size_t p = 0; p < pieces.size(); ++p)
    {
        const auto& piece = pieces[p];
        EXPECT_LT (piece.size(), 80000u) << "piece " << p;
        // A piece cut inside one of the multi-byte characters in the names would not be valid
        // UTF-8 by itself.
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (piece.data(), static_cast<int> (piece.size()))) << "piece " << p;
        if (p > 0)
        {
            // Every piece after the first begins with the line break, so cuts fall between lines
            // and joining the pieces needs no separator.
            EXPECT_EQ (piece.front(), '\n') << "piece " << p << " does not start a line";
        }
        joined += piece;
    }
    EXPECT_EQ (joined, whole) << "the same document as when it is made whole";

    const auto doc = juce::JSON::parse (juce::String::fromUTF8 (joined.data(), static_cast<int> (joined.size())));
    // Index 2 has no log block of its own, so its outcome can only come from its partner at index
    // 1.
    const auto right = doc["run"]["sources"][2];
    EXPECT_EQ (right["outcome"].toString(), "copied");
    EXPECT_EQ (right["outputOf"].toString(), fileName (1)) << "the right file of a pair shares the left one's outcome";
    EXPECT_EQ (doc["run"]["sources"][count - 1]["outputs"][0].toString(), "Mono Files/" + fileName (count - 1));

    // A sink that stops taking the text makes the document fail.
    JsonDocumentStream refused ([] (const char*, size_t) { return false; });
    // The refusal is not checked here but at finish(), which has to remember that a piece was
    // turned down earlier.
    refused.writePreflight (options, target, target, preflight);
    EXPECT_FALSE (refused.finish());
}

TEST (BatchJsonStream, EachSourceComesBackAsItsLogBlockSaidIt)
{
    // One log and what must be read back for one source. The index counts from 0 while log lines
    // count from 1, so "Processed: 002" is index 1. When logged is false, the expected values
    // after it are not compared.
    struct Case
    {
        const char* what;
        std::vector<const char*> lines;
        size_t index;
        bool logged;
        const char *outcome, *decision, *cause;
        std::vector<juce::String> outputs;
        std::optional<double> correlation, lrDiffDb;
    };
    // The failures show where the cause comes from: it repeats the decision line, and stays empty
    // when the block has none. The join shows the paths: an output below /Session/plx/ comes back
    // relative to plx, while /elsewhere/x.wav stays whole. It also takes 0.25 from the measurement
    // line and 1.5 from the decision text.
    const std::vector<Case> cases {
        { "copied, its output relative to plx",
          { "Processed: 001 a.wav -> Mono -> Copied", "Decision: Mono -> Copied", "Output (Mono): /Session/plx/Mono Files/a.wav" },
          0,
          true,
          "copied",
          "Mono -> Copied",
          "",
          { "Mono Files/a.wav" },
          {},
          {} },
        { "a read that failed",
          { "Processed: 001 a.wav -> Read FAILED", "Decision: Stereo -> Read FAILED (Permission denied)" },
          0,
          true,
          "failed",
          "Stereo -> Read FAILED (Permission denied)",
          "Stereo -> Read FAILED (Permission denied)",
          {},
          {},
          {} },
        { "a failure without a decision", { "Processed: 001 a.wav -> Write FAILED" }, 0, true, "failed", "", "", {}, {}, {} },
        { "a join, its measurements and both outputs",
          { "Processed: 002 L.wav -> L/R mono pair -> Joined to stereo", "Measured correlation: 0.2500 | Median Side/Mid: -3.10 dB",
            "Decision: L/R mono pair -> Joined to stereo, L/R diff 1.5 dB", "Output (Stereo): /Session/plx/Stereo Files/L_ST.wav",
            "Output (Mono): /elsewhere/x.wav" },
          1,
          true,
          "joined",
          "L/R mono pair -> Joined to stereo, L/R diff 1.5 dB",
          "",
          { "Stereo Files/L_ST.wav", "/elsewhere/x.wav" },
          0.25,
          1.5 },
        { "the last block of a file counts",
          { "Processed: 001 a.wav -> Mono -> Copied", "Decision: Mono -> Copied", "Processed: 002 b.wav -> Skipped",
            "Decision: Skipped (empty file, peak <= -90.0 dBFS)", "Processed: 001 a.wav -> Mono -> Rewritten",
            "Decision: Mono -> Rewritten" },
          0,
          true,
          "rewritten",
          "Mono -> Rewritten",
          "",
          {},
          {},
          {} },
        { "the footer ends the block",
          { "Processed: 001 a.wav -> Mono -> Copied", "Decision: Mono -> Copied", "=====", "Decision: Stereo -> Write FAILED" },
          0,
          true,
          "copied",
          "Mono -> Copied",
          "",
          {},
          {},
          {} },
        { "a position out of range is no block",
          { "Processed: 009 z.wav -> Mono -> Copied", "Decision: Mono -> Copied" },
          2,
          false,
          "",
          "",
          "",
          {},
          {},
          {} },
        { "a file never logged", { "Processed: 001 a.wav -> Mono -> Copied" }, 1, false, "", "", "", {}, {}, {} },
    };
    for (const auto& c : cases)
    {
        // Read back both while the block is the newest and once the run's log has ended.
        for (const bool ended : { false, true })
        {
            // A fresh collector for each pass keeps one case's blocks out of the next. It has room
            // for 3 sources, which puts position 009 out of range.
            JsonRunCollector run (juce::File ("/music/Session"), 3);
            run.setOutputFolder (juce::File ("/music/Session/plx"));
            for (const auto* line : c.lines)
                run.addLogLine (line);
            if (ended)
                run.findExactOutputNames ({});
            const auto s = run.source (c.index);
            // Must come before the values are read: a source without a block yields an empty
            // optional, and the continue below skips the comparisons that would dereference it.
            ASSERT_EQ (s.has_value(), c.logged) << c.what;
            EXPECT_EQ (run.hasSource (c.index), c.logged) << c.what;
            if (! s.has_value())
                continue;
            EXPECT_EQ (s->outcome, c.outcome) << c.what;
            EXPECT_EQ (s->decision, c.decision) << c.what;
            EXPECT_EQ (s->cause, c.cause) << c.what;
            EXPECT_EQ (s->outputs, c.outputs) << c.what;
            // Sizes run parallel to the outputs, one entry each, even though none of these files
            // exist on disk.
            EXPECT_EQ (s->outputBytes.size(), c.outputs.size()) << c.what;
            // Exact comparison works because 0.25 and 1.5 have exact binary forms; two empty
            // optionals also compare equal.
            EXPECT_EQ (s->correlation, c.correlation) << c.what;
            EXPECT_EQ (s->lrDiffDb, c.lrDiffDb) << c.what;
        }
    }
}

class BatchJsonFile : public plexatest::BatchFolderTest
{
protected:
    void write (const juce::String& name, int channels, int frames, double hz)
    {
        ASSERT_TRUE (plexatest::writeAudioFile (target.getChildFile (name),
                                                plexatest::makeBuffer (channels, frames,
                                                                       [hz] (int c, int i) {
                                                                           // The second channel is 1 Hz higher, for example 440
                                                                           // and 441 Hz, so a two-channel file does not hold
                                                                           // the same signal twice.
                                                                           return plexatest::sine (i, 48000.0, hz + c, 0.5);
                                                                       }),
                                                48000.0, 24));
    }

    /** The temporary files a document is written under, in folder. */
    static juce::Array<juce::File> partFiles (const juce::File& folder)
    {
        // Looks in this folder only, not below it, so callers must pass the folder the document
        // itself goes to.
        return folder.findChildFiles (juce::File::findFiles, false, ".plexa-batch-*.part", juce::File::FollowSymlinks::no);
    }
};

TEST_F (BatchJsonFile, TheDocumentIsWrittenWhileTheRunGoesOnAndHasItsNameOnlyWhenComplete)
{
    // Enough files for the preflight part to reach the disk before the run starts, and long ones
    // for the run to be under way when it is stopped.
    for (int n = 0; n < 150; ++n)
        write ("Short " + juce::String (n).paddedLeft ('0', 3) + ".wav", 1, 480, 200.0 + n);
    for (int n = 0; n < 8; ++n)
        write ("Tone " + juce::String (n) + ".wav", 2, 48000 * 2, 440.0 + 10.0 * n);
    const auto docs = scratch.getChildFile ("docs");
    ASSERT_TRUE (docs.createDirectory().wasOk());
    const auto jsonFile = docs.getChildFile ("results.json");

    plexatest::ChildProcess tool;
    ASSERT_TRUE (tool.start ({ PLEXA_BATCH_EXECUTABLE, "--sample-rate", "44100", "--normalise", "-1", "--json",
                               jsonFile.getFullPathName(), target.getFullPathName() },
                             scratch.getChildFile ("stdout.txt"), {}, true));
    const auto deadline = juce::Time::getMillisecondCounter() + 30000;
    juce::Array<juce::File> parts;
    // Polls until a single temporary file has content. The loop also ends when the tool exits or
    // 30 seconds pass, so the checks below must tell those cases apart.
    while (tool.isRunning() && juce::Time::getMillisecondCounter() < deadline)
    {
        parts = partFiles (docs);
        if (parts.size() == 1 && parts[0].getSize() > 0)
            break;
        juce::Thread::sleep (5);
    }
    ASSERT_EQ (parts.size(), 1) << "no document under way while the tool ran";
    EXPECT_TRUE (parts[0].loadFileAsString().contains ("\"preflight\": {")) << "the preflight part is written before the run";
    EXPECT_FALSE (jsonFile.exists()) << "the document's name is taken before it is complete";

    PLEXA_INTERRUPT_TOOL (tool);
    // The stop is meant to come while the run goes on; a run that beat it ends as usual.
    const auto exitCode = tool.waitForExit (60000);
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_TRUE (exitCode == 130 || exitCode == 0) << exitCode;

    // Read only after the tool has exited, since the final name appears at the end of its work.
    const auto doc = juce::JSON::parse (jsonFile.loadFileAsString());
    EXPECT_EQ (doc["run"]["ended"].toString(), exitCode == 0 ? "completed" : "stopped");
    // The 150 short and 8 long files are all listed, including those a stopped run never reached.
    EXPECT_EQ (doc["run"]["sources"].size(), 158);
    EXPECT_TRUE (partFiles (docs).isEmpty()) << "the temporary file is left behind";
}

TEST_F (BatchJsonFile, ADocumentThatCannotBeWrittenLeavesNothing)
{
    write ("Mono.wav", 1, 4800, 330.0);
    // Never created, so the tool has no folder in which to put the document or its temporary file.
    const auto missing = scratch.getChildFile ("missing");
    const auto jsonFile = missing.getChildFile ("results.json");
    const auto r = runTool ({ "--json", jsonFile.getFullPathName(), target.getFullPathName() }, scratch);
    // Exit code 4 comes from the document alone, as the single source converts without trouble;
    // the plx folder checked below shows the run was not called off.
    EXPECT_EQ (r.exitCode, 4) << "the run went well, its document did not";
    EXPECT_TRUE (r.err.contains ("could not write the JSON document to " + jsonFile.getFullPathName() + ": ")) << r.err;
    EXPECT_TRUE (target.getChildFile ("plx").isDirectory()) << "the run still went";
    // The tool must not create the absent folder to make room for its document, nor, as the next
    // check shows, leave a temporary file in the folder above.
    EXPECT_FALSE (missing.exists());
    EXPECT_TRUE (partFiles (scratch).isEmpty());
}
