// Sources proven unchanged: the preflight's records, the trusted run, and sources that change.

#include "common/TestSupport.h"

#include "app/ProcessingSettings.h"
#include "engine/ProcessingRun.h"
#include "engine/SourceProof.h"
#include "preflight/Preflight.h"

#include <fstream>
#include <thread>

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <sys/stat.h>
#endif

using namespace plexatest;

namespace
{
// Also serves as a frame count: rate frames last one second, rate / 2 half a second and rate * 60
// a minute.
constexpr int rate = 48000;

/** A true-stereo tone: the two sides at different frequencies. */
juce::AudioBuffer<float> stereoTone (int frames, double leftHz, double rightHz)
{
    // Equal frequencies make both sides identical, which is how the tests get a dual mono file
    // from the same helper.
    return makeBuffer (2, frames, [=] (int channel, int i) { return sine (i, rate, channel == 0 ? leftHz : rightHz, 0.5); });
}

/** Overwrites the file's bytes where they are (same inode, same size), as an editor saving over
    a take does; with keepModified the modification time is put back to what it was. */
void overwriteInPlace (const juce::File& file, const juce::MemoryBlock& bytes, bool keepModified)
{
#if ! JUCE_WINDOWS
    // Taken before the write, which moves the modification time. The word struct is needed because
    // stat is also the name of the function called next.
    struct stat before
    {};
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &before), 0);
#else
    const auto before = file.getLastModificationTime();
#endif
    {
        // Opening for both reading and writing keeps the existing content and size; out alone
        // would cut the file to zero first. The file must exist, and bytes must be as long as the
        // file, or the old tail would stay.
        std::fstream out (file.getFullPathName().toRawUTF8(), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE (out.is_open());
        out.write (static_cast<const char*> (bytes.getData()), static_cast<std::streamsize> (bytes.getSize()));
        ASSERT_TRUE (out.good());
    }
    // The stream is closed by now, so no late flush can move the modification time again after it
    // has been put back.
    if (keepModified)
    {
#if ! JUCE_WINDOWS
        // Access and modification time go back to the nanosecond. The inode's change time still
        // moves on, since utimensat can't set it.
        const struct timespec times[2] = { before.st_atim, before.st_mtim };
        ASSERT_EQ (::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0), 0);
#else
        ASSERT_TRUE (file.setLastModificationTime (before));
#endif
    }
}

/** The bytes of a WAV of the same shape as the one given, with other audio. */
juce::MemoryBlock otherTake (const juce::File& scratch, int frames)
{
    // Only the folder of scratch matters; scratch itself is never created. Callers pass a path
    // outside Target, so neither preflight nor run comes across this file.
    const auto other = scratch.getSiblingFile ("other take.wav");
    // Same channels, frames, rate and bit depth as writeStereo uses, hence the same file size,
    // which the callers assert. The frequencies are used by no stereo source here.
    EXPECT_TRUE (writeAudioFile (other, stereoTone (frames, 1234.0, 321.0), rate, 24));
    auto bytes = fileBytes (other);
    other.deleteFile();
    return bytes;
}

// What a run leaves behind for the checks. The output folder stays on disk, and a test that runs
// again deletes or moves it first.
struct RunTrace
{
    juce::StringArray logLines; // without the lines that name times
    ProcessingCounters counters;
    juce::File outputBase;
};

// These lines hold clock times or the log's file name, so they'd differ between two otherwise
// equal runs and spoil the comparison of their logs.
bool namesATime (const juce::String& line)
{
    return line.startsWith ("Started: ") || line.startsWith ("Finished: ") || line.contains ("plx log ");
}

/** A run whose copies first call a hook (another program at work on the source). */
class HookedCopyRun final : public ProcessingRun
{
public:
    using ProcessingRun::ProcessingRun;
    // May be empty, in which case the run copies as usual. It must be set before run() is called.
    std::function<void (const juce::File& source)> beforeCopy;

protected:
    // By this point the run has decided to copy the source, but the copy proper hasn't begun, so a
    // change made in the hook falls between the decision and the reading. Rewritten and joined
    // outputs are disturbed from a thread instead.
    CopyOutcome copyOutput (const juce::File& source, const juce::File& destination) override
    {
        if (beforeCopy)
            beforeCopy (source);
        return ProcessingRun::copyOutput (source, destination);
    }
};

// Sources lie in Target and everything else beside it. Preflight and run both read the settings
// member, so a test sets its options before the first of them and leaves them alone until the run
// is over.
class SourceProofTest : public AudioFilesTest
{
protected:
    juce::File target() const { return folder.getChildFile ("Target"); }

    void SetUp() override
    {
        // Comes first, because target() is built on the folder that the base fixture provides.
        AudioFilesTest::SetUp();
        ASSERT_TRUE (target().createDirectory());
        settings = ProcessingSettings {};
        // Both detections are off unless a test replaces the settings, so the log and counters
        // show just the decisions that the test has set up.
        settings.detectDupEmpty = false;
        settings.detectClipped = false;
    }

    juce::File writeStereo (const juce::String& name, int frames, double leftHz, double rightHz) const
    {
        const auto file = target().getChildFile (name);
        EXPECT_TRUE (writeAudioFile (file, stereoTone (frames, leftHz, rightHz), rate, 24));
        return file;
    }

    PreflightResult preflight() const
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        auto result = runPreflight (makePreflightRequest (settings, target().getFullPathName()), formats);
        EXPECT_TRUE (result.has_value());
        // A missing result has already failed the test above; the default one lets the helper
        // return, and holds no records for a test to go on with.
        return result.has_value() ? std::move (*result) : PreflightResult {};
    }

    /** The run over what the preflight found, with its records unless told otherwise. */
    RunTrace run (const PreflightResult& found, bool useRecords = true, int jobs = 1,
                  std::function<void (const juce::File&)> beforeCopy = {}, std::function<void()> atStart = {}) const
    {
        juce::StringArray files;
        // The run gets the files in the preflight's order, which is the order its records are in
        // too.
        for (const auto& f : found.files)
            files.add (f.getFullPathName());

        RunTrace trace;
        ProcessingRun::Callbacks callbacks;
        // One call can carry several lines, so the text is split before the lines with times are
        // dropped.
        callbacks.onLogLine = [&trace] (const juce::String& text) {
            for (const auto& line : juce::StringArray::fromLines (text))
                if (! namesATime (line))
                    trace.logLines.add (line);
        };
        // Stores the folder before calling atStart. The run waits inside this callback, so atStart
        // has to return at once; a hook that must wait for output starts a thread.
        callbacks.onOutputReady = [&trace, &atStart] (const juce::File& base, const juce::File&) {
            trace.outputBase = base;
            if (atStart)
                atStart();
        };
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        HookedCopyRun processing (makeProcessingRequest (settings, target().getFullPathName(), files), formats, callbacks);
        processing.beforeCopy = std::move (beforeCopy);
        processing.setJobs (jobs);
        // Without the records the run has no earlier findings to lean on and must read and measure
        // each source itself.
        if (useRecords)
            processing.setPreflightRecords (found.records);
        // Holds for runs with failed files too: a source that can't be processed shows up in the
        // error counter, not in the outcome.
        EXPECT_EQ (processing.run(), ProcessingRun::Outcome::Finished);
        trace.counters = processing.getCounters();
        return trace;
    }

    ProcessingSettings settings;
};

TEST_F (SourceProofTest, PreflightRecordsIdentityAndHashOfEveryFile)
{
    const auto a = writeStereo ("A.wav", rate / 2, 440.0, 550.0);
    const auto b = writeStereo ("B.wav", rate / 2, 440.0, 440.0);
    const auto found = preflight();

    ASSERT_EQ (found.records.size(), 2u);
    // Pairs hold pointers, so the records are looked at in place and not copied.
    for (const auto& [record, file] : { std::pair (&found.records[0], a), std::pair (&found.records[1], b) })
    {
        EXPECT_EQ (record->file, file);
        // The identity is taken again here, which also shows that the preflight's reading leaves
        // it unchanged.
        EXPECT_TRUE (record->proof.identity == sourceIdentityOf (file));
        EXPECT_EQ (record->proof.identity.size, file.getSize());
        ASSERT_TRUE (record->proof.hash.has_value());
        const auto bytes = fileBytes (file);
        // Covers the whole file, header included, and not just the audio samples.
        EXPECT_EQ (*record->proof.hash, SourceReadHash::ofBytes (bytes.getData(), bytes.getSize()));
        EXPECT_TRUE (record->checkText.isEmpty());
        // Asserted, because the values are dereferenced after the loop.
        ASSERT_TRUE (record->stereo.has_value());
    }
    EXPECT_EQ (*found.records[0].stereo, StereoDecision::TrueStereo);
    EXPECT_EQ (*found.records[1].stereo, StereoDecision::DualMono);
}

TEST_F (SourceProofTest, HashOfScatteredReadsIsTheHashOfTheFile)
{
    // Reads that skip ahead, go back and stop short: the hash still covers the file in order.
    juce::MemoryBlock bytes;
    // Appends the first byte of i, on a little-endian machine its lowest, so the content counts 0
    // to 255 over and over.
    for (int i = 0; i < 300000; ++i)
        bytes.append (&i, 1);
    const auto file = writeFile ("bytes.bin", bytes);
    const auto whole = SourceReadHash::ofBytes (bytes.getData(), bytes.getSize());

    // Must exist before the stream is opened. Nothing hands the stream to the watch; it learns of
    // the reads because they go through openRegularFileStream.
    SourceWatch watch (file, {});
    {
        const auto in = openRegularFileStream (file);
        ASSERT_NE (in, nullptr);
        char piece[5000];
        // With 5000 bytes a read, the end moves to 5000, 5100, 75000, stays there for the read at
        // 20, then goes to 155000; the last read ends at 154000 and adds nothing.
        for (const auto at : { 0, 100, 70000, 20, 150000, 149000 })
        {
            ASSERT_TRUE (in->setPosition (at));
            ASSERT_EQ (in->read (piece, static_cast<int> (sizeof (piece))), static_cast<int> (sizeof (piece)));
        }
    }
    // The furthest end of any read, so the skipped stretches, 5100 to 70000 and 75000 to 150000,
    // have been hashed as well.
    EXPECT_EQ (watch.readHash().hashedUpTo(), 155000);
    // Takes in the 145000 bytes that no read reached, then must agree with the hash made from
    // memory.
    EXPECT_EQ (watch.readHash().finish (file, file.getSize()), std::optional<juce::uint64> (whole));
    EXPECT_EQ (fileBytesHash (file), std::optional<juce::uint64> (whole));
}

TEST_F (SourceProofTest, TrustedRunIsTheRunThatMeasuresAgain)
{
    // Outputs and log of a run that trusts the preflight's records are those of a run that reads
    // every source again, under each set of options, with one job and with four.
    writeStereo ("Dual.wav", rate, 330.0, 330.0);
    writeStereo ("Wide.wav", rate, 330.0, 440.0);
    // The same audio as Wide.wav under another name, so the set holds a pair of duplicates.
    writeStereo ("Copy of Wide.wav", rate, 330.0, 440.0);
    ASSERT_TRUE (writeAudioFile (target().getChildFile ("Mono.wav"), makeBuffer (1, rate, [] (int, int i) { return sine (i, rate, 200.0, 0.9); }), rate, 16));
    ASSERT_TRUE (writeAudioFile (target().getChildFile ("Quiet.flac"), makeBuffer (2, rate, [] (int, int) { return 0.0f; }), rate, 24));
    // With one silent side here and two in Quiet.flac, the options that strip a silent side have
    // something to act on.
    ASSERT_TRUE (writeAudioFile (target().getChildFile ("Left only.flac"), makeBuffer (2, rate, [] (int c, int i) { return c == 0 ? sine (i, rate, 500.0, 0.7) : 0.0f; }), rate, 24));

    struct Options
    {
        const char* name;
        std::function<void (ProcessingSettings&)> apply;
    };
    const std::vector<Options> optionSets = {
        { "defaults", [] (ProcessingSettings&) {} },
        { "first start", [] (ProcessingSettings& s) { s = firstStartSettings(); } },
        { "44.1k 16-bit", [] (ProcessingSettings& s) { s.targetSampleRate = 44100; s.targetBitDepth = 16; } },
        { "normalise, to WAV", [] (ProcessingSettings& s) { s.normaliseOn = 1; s.preserveOriginalFormat = 0; } },
        { "normalise, strip silent side", [] (ProcessingSettings& s) { s.normaliseOn = 1; s.stripSilentStereoSide = true; } },
        { "strip silent side, clipped", [] (ProcessingSettings& s) { s.stripSilentStereoSide = true; s.detectClipped = true; } },
    };

    for (const auto& options : optionSets)
    {
        SCOPED_TRACE (options.name);
        // Starts from the defaults each time, so no option leaks into the next set; this also
        // undoes the two detections that SetUp turned off.
        settings = ProcessingSettings {};
        options.apply (settings);
        const auto found = preflight();
        for (const int jobs : { 1, 4 })
        {
            SCOPED_TRACE (jobs);
            // The run without records goes first and is the yardstick for the trusted one.
            auto reading = run (found, false, jobs);
            const auto moved = folder.getChildFile ("reading");
            ASSERT_TRUE (reading.outputBase.moveFileTo (moved)); // so that the next run's folder has the same name
            reading.outputBase = moved;
            const auto trusted = run (found, true, jobs);
            // Logs can be compared line by line only because both runs wrote to a folder of the
            // same name and the lines with times are gone.
            expectLines (std::vector<juce::String> (trusted.logLines.begin(), trusted.logLines.end()),
                         std::vector<juce::String> (reading.logLines.begin(), reading.logLines.end()));

            const auto outputs = trusted.outputBase.findChildFiles (juce::File::findFiles, true, "*.*");
            int audioOutputs = 0;
            for (const auto& output : outputs)
            {
                // The log file holds times, so its bytes differ between runs, and it isn't among
                // the outputs that the counter knows.
                if (output.getFileName().startsWith ("plx log "))
                    continue;
                ++audioOutputs;
                const auto same = reading.outputBase.getChildFile (output.getRelativePathFrom (trusted.outputBase));
                EXPECT_TRUE (fileBytes (output) == fileBytes (same)) << output.getFullPathName();
            }
            // Ties the files compared to the run's own count, so a trusted run that lost an output
            // can't pass unnoticed.
            EXPECT_EQ (audioOutputs, trusted.counters.written);
            EXPECT_EQ (trusted.counters.errors, 0);
            // Both folders have to go, or the next round would find the names plx and reading
            // taken.
            trusted.outputBase.deleteRecursively();
            reading.outputBase.deleteRecursively();
        }
    }
}

TEST_F (SourceProofTest, SourceRewrittenDuringItsCopyFailsAndLeavesNoOutput)
{
    for (const bool keepModified : { false, true })
    {
        SCOPED_TRACE (keepModified ? "modification time put back" : "modification time new");
        const auto source = writeStereo ("Take.wav", rate, 330.0, 440.0);
        const auto found = preflight();
        const auto newTake = otherTake (folder.getChildFile ("scratch"), rate);
        // The sizes must match, or the size alone would give the change away and the test would
        // prove less.
        ASSERT_EQ (newTake.getSize(), static_cast<size_t> (source.getSize()));

        // With keepModified the size and the modification time are both as before, so neither of
        // them can reveal the new content.
        const auto trace = run (found, true, 1, [&] (const juce::File& s) { overwriteInPlace (s, newTake, keepModified); });

        EXPECT_TRUE (trace.logLines.contains (juce::String ("Decision: Stereo -> Copy FAILED: ") + sourceChangedText))
            << trace.logLines.joinIntoString ("\n");
        EXPECT_FALSE (trace.outputBase.getChildFile ("Stereo Files/Take.wav").exists());
        // Counts every file in the folder, so a half-written copy left under a temporary name
        // fails too.
        EXPECT_EQ (trace.outputBase.getChildFile ("Stereo Files").getNumberOfChildFiles (juce::File::findFiles), 0);
        EXPECT_EQ (trace.counters.errors, 1);
        EXPECT_EQ (trace.counters.written, 0);
        EXPECT_TRUE (trace.logLines.contains ("  Errors: 1"));
        trace.outputBase.deleteRecursively();
        source.deleteFile();
    }
}

TEST_F (SourceProofTest, SourceRewrittenDuringItsRewriteFailsAndLeavesNoOutput)
{
    // The source is saved over as soon as the run has begun writing its output.
    settings.targetSampleRate = 44100;
    // A new rate and normalising rule out a plain copy, so the source has to be read, processed
    // and written anew.
    settings.normaliseOn = 1;
    for (const bool keepModified : { false, true })
    {
        SCOPED_TRACE (keepModified ? "modification time put back" : "modification time new");
        // A minute of audio, 2880000 frames of 6 bytes or about 17 MB, keeps the run busy long
        // enough for the other thread to strike in the middle.
        const auto source = writeStereo ("Long take.wav", rate * 60, 330.0, 440.0);
        const auto found = preflight();
        const auto newTake = otherTake (folder.getChildFile ("scratch"), rate * 60);
        ASSERT_EQ (newTake.getSize(), static_cast<size_t> (source.getSize()));

        std::thread saver;
        const auto trace = run (found, true, 1, {}, [&] {
            saver = std::thread ([&] {
                // Spelled out, since the run's output folder isn't returned until the run is over.
                // It depends on the folder being called plx, hence the clean-up at the end of each
                // round.
                const auto outputs = target().getChildFile ("plx/Stereo Files");
                // After 20 seconds the wait ends, so a run that never writes makes the test fail
                // instead of hang.
                const auto deadline = juce::Time::getMillisecondCounter() + 20000;
                while (outputs.getNumberOfChildFiles (juce::File::findFiles) == 0 && juce::Time::getMillisecondCounter() < deadline)
                    std::this_thread::yield();
                overwriteInPlace (source, newTake, keepModified);
            });
        });
        // Joined before the checks, which also keeps the references the thread holds valid. The
        // thread exists only if the run reached onOutputReady.
        saver.join();

        EXPECT_TRUE (trace.logLines.contains (juce::String ("Decision: Stereo -> Write FAILED: ") + sourceChangedText))
            << trace.logLines.joinIntoString ("\n");
        EXPECT_EQ (trace.outputBase.getChildFile ("Stereo Files").getNumberOfChildFiles (juce::File::findFiles), 0);
        EXPECT_EQ (trace.counters.errors, 1);
        EXPECT_EQ (trace.counters.written, 0);
        trace.outputBase.deleteRecursively();
        source.deleteFile();
    }
}

TEST_F (SourceProofTest, SourceTouchedOrChangedBeforeTheRunIsProcessedAsItIsThen)
{
    const auto touched = writeStereo ("Touched.wav", rate, 330.0, 440.0);
    const auto changed = writeStereo ("Changed.wav", rate, 330.0, 330.0); // dual mono when the preflight sees it
    const auto found = preflight();
    ASSERT_EQ (found.records.size(), 2u);
    // Changed.wav sorts before Touched.wav, so record 0 is the one that is about to become out of
    // date.
    EXPECT_EQ (found.records[0].stereo, std::optional<StereoDecision> (StereoDecision::DualMono));

    const auto touchedBytes = fileBytes (touched);
    // A whole hour, so the new time differs however coarsely the file system stores times. The
    // bytes were read beforehand for the comparison below.
    ASSERT_TRUE (touched.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::hours (1)));
    const auto newTake = otherTake (folder.getChildFile ("scratch"), rate);
    // The harder case: size and modification time still fit the record, but the file is now true
    // stereo.
    overwriteInPlace (changed, newTake, true);

    const auto trace = run (found);
    EXPECT_EQ (trace.counters.errors, 0) << trace.logLines.joinIntoString ("\n");
    EXPECT_TRUE (trace.logLines.contains ("Decision: Stereo -> Copied"));
    // This line would show that the run had followed the outdated record.
    EXPECT_FALSE (trace.logLines.contains ("Decision: Dual mono -> Converted to mono"));
    EXPECT_TRUE (fileBytes (trace.outputBase.getChildFile ("Stereo Files/Touched.wav")) == touchedBytes);
    EXPECT_TRUE (fileBytes (trace.outputBase.getChildFile ("Stereo Files/Changed.wav")) == newTake);
}
TEST_F (SourceProofTest, AnOutputIsOnDiskUnderItsNameWhenItsLogLineComes)
{
    // Outputs are synced and moved off the writing thread; each one's log line still follows its
    // move, in file order, and a stop waits for the outputs already handed over.
    for (int n = 0; n < 8; ++n)
        writeStereo ("Take " + juce::String (n) + ".wav", rate / 4, 300.0 + n, 410.0 + n);
    settings.targetBitDepth = 16; // every file rewritten
    const auto found = preflight();

    for (const bool stopEarly : { false, true })
        for (const int jobs : { 1, 4 })
        {
            SCOPED_TRACE (juce::String (jobs) + (stopEarly ? " jobs, stopped" : " jobs"));
            juce::StringArray files;
            for (const auto& f : found.files)
                files.add (f.getFullPathName());
            // Atomic, because the run is given its address and may look at it from other threads
            // while the callback sets it.
            std::atomic<bool> stop { false };
            int outputLines = 0, progressCalls = 0;
            juce::StringArray missing;
            ProcessingRun::Callbacks callbacks;
            callbacks.onLogLine = [&] (const juce::String& text) {
                for (const auto& line : juce::StringArray::fromLines (text))
                    if (line.startsWith ("Output ("))
                    {
                        ++outputLines;
                        // The logged path starts with a slash but is relative to the folder above
                        // Target, so the slash is cut off and the rest looked up from there.
                        const auto shown = line.fromFirstOccurrenceOf ("): /", false, false);
                        // Looked up inside the callback, at the very moment the line arrives;
                        // after the run a file that came late would no longer be noticed.
                        if (! target().getParentDirectory().getChildFile (shown).existsAsFile())
                            missing.add (shown);
                    }
            };
            callbacks.onProgress = [&] (int, int, const juce::String&) {
                // The third progress call asks for the stop, while files are still to come.
                if (stopEarly && ++progressCalls == 3)
                    stop = true;
            };
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            ProcessingRun processing (makeProcessingRequest (settings, target().getFullPathName(), files), formats,
                                      callbacks, &stop);
            processing.setJobs (jobs);
            processing.setPreflightRecords (found.records);
            // A stopped run ends as Finished too.
            ASSERT_EQ (processing.run(), ProcessingRun::Outcome::Finished);

            EXPECT_TRUE (missing.isEmpty()) << missing.joinIntoString (", ");
            const auto base = processing.getOutputBase();
            const auto onDisk = base.getChildFile ("Stereo Files").findChildFiles (juce::File::findFiles, false, "*");
            EXPECT_EQ (static_cast<int> (onDisk.size()), outputLines); // every output logged, no temporary file left
            EXPECT_EQ (processing.getCounters().written, outputLines);
            // How many outputs a stopped run gets done depends on timing, so only the full run has
            // a fixed count, one for each of the 8 takes.
            if (! stopEarly)
            {
                EXPECT_EQ (outputLines, 8);
            }
            base.deleteRecursively();
        }
}
} // namespace

TEST_F (SourceProofTest, APairMemberSavedOverDuringItsJoinFailsTheJoinAndLeavesNoOutput)
{
    // Either file of an L/R pair is saved over (same size, other take) as soon as the run has begun
    // writing the joined file.
    settings.joinLRMonoPairs = true;
    // A minute again, to leave time for the save to land while the joined file is being written.
    constexpr int frames = rate * 60;
    const auto monoTake = [] (double hz) {
        return makeBuffer (1, frames, [=] (int, int i) { return sine (i, rate, hz, 0.5); });
    };
    for (const bool right : { true, false })
    {
        for (const bool keepModified : { false, true })
        {
            SCOPED_TRACE (juce::String (right ? "right" : "left") + (keepModified ? ", modification time put back" : ""));
            const auto left = target().getChildFile ("Take L.wav");
            const auto rightFile = target().getChildFile ("Take R.wav");
            ASSERT_TRUE (writeAudioFile (left, monoTake (330.0), rate, 24));
            ASSERT_TRUE (writeAudioFile (rightFile, monoTake (440.0), rate, 24));
            const auto found = preflight();

            const auto other = folder.getChildFile ("other take.wav");
            ASSERT_TRUE (writeAudioFile (other, monoTake (1234.0), rate, 24));
            const auto newTake = fileBytes (other);
            other.deleteFile();
            // The file to be saved over; the other side of the pair stays as the preflight saw it.
            const auto saved = right ? rightFile : left;
            ASSERT_EQ (newTake.getSize(), static_cast<size_t> (saved.getSize()));

            std::thread saver;
            const auto trace = run (found, true, 1, {}, [&] {
                saver = std::thread ([&] {
                    const auto plx = target().getChildFile ("plx");
                    const auto deadline = juce::Time::getMillisecondCounter() + 20000;
                    // Any file that isn't text or log counts as output being written, so this also
                    // notices a joined file that still has a temporary name.
                    const auto writing = [&] {
                        for (const auto& f : plx.findChildFiles (juce::File::findFiles, true))
                            if (! f.hasFileExtension ("txt") && ! f.hasFileExtension ("log"))
                                return true;
                        return false;
                    };
                    while (! writing() && juce::Time::getMillisecondCounter() < deadline)
                        std::this_thread::yield();
                    overwriteInPlace (saved, newTake, keepModified);
                });
            });
            saver.join();

            EXPECT_TRUE (trace.logLines.contains (juce::String ("Decision: L/R mono pair -> Join FAILED: ") + sourceChangedText))
                << trace.logLines.joinIntoString ("\n");
            const auto outputs = trace.outputBase.findChildFiles (juce::File::findFiles, true, "*.wav");
            EXPECT_TRUE (outputs.isEmpty()) << outputs.getFirst().getFullPathName();
            EXPECT_EQ (trace.counters.pairsJoined, 0);
            // One error for the pair as a whole, not one for each side.
            EXPECT_EQ (trace.counters.errors, 1);
            EXPECT_EQ (trace.counters.written, 0);
            trace.outputBase.deleteRecursively();
            left.deleteFile();
            rightFile.deleteFile();
        }
    }
}

TEST_F (SourceProofTest, AnUntouchedPairIsJoinedWithOrWithoutThePreflightsRecords)
{
    // Trusted (the preflight's hashes) and not (the admission's own read): the same joined file,
    // holding both sides as written.
    settings.joinLRMonoPairs = true;
    // The sides differ in both frequency and level, so swapped channels or a changed gain would
    // show in the samples checked below.
    const auto left = makeBuffer (1, rate, [] (int, int i) { return sine (i, rate, 330.0, 0.5); });
    const auto right = makeBuffer (1, rate, [] (int, int i) { return sine (i, rate, 440.0, 0.25); });
    ASSERT_TRUE (writeAudioFile (target().getChildFile ("Kick L.wav"), left, rate, 24));
    ASSERT_TRUE (writeAudioFile (target().getChildFile ("Kick R.wav"), right, rate, 24));
    const auto found = preflight();

    std::optional<juce::MemoryBlock> first;
    for (const bool useRecords : { true, false })
    {
        SCOPED_TRACE (useRecords ? "with records" : "without records");
        const auto trace = run (found, useRecords);
        EXPECT_EQ (trace.counters.pairsJoined, 1);
        EXPECT_EQ (trace.counters.errors, 0);
        const auto outputs = trace.outputBase.findChildFiles (juce::File::findFiles, true, "*.wav");
        // Exactly one file: the sides must not also be written on their own.
        ASSERT_EQ (outputs.size(), 1);
        juce::AudioBuffer<float> joined;
        double joinedRate = 0.0;
        int joinedBits = 0;
        ASSERT_TRUE (readAudioFile (outputs[0], joined, joinedRate, joinedBits));
        EXPECT_EQ (joinedBits, 24);
        ASSERT_EQ (joined.getNumChannels(), 2);
        ASSERT_EQ (joined.getNumSamples(), rate);
        // A 24-bit step is about 1.2e-7, so the tolerance allows for some eight steps of rounding
        // and no audible change.
        EXPECT_NEAR (joined.getSample (0, 100), left.getSample (0, 100), 1.0e-6);
        EXPECT_NEAR (joined.getSample (1, 100), right.getSample (0, 100), 1.0e-6);
        const auto bytes = fileBytes (outputs[0]);
        // The first round stores the joined file's bytes and the second must match them exactly.
        if (first.has_value())
            EXPECT_EQ (bytes, *first);
        else
            first = bytes;
        // Removed before the next round, so that its search for WAV files starts from a fresh
        // output folder.
        trace.outputBase.deleteRecursively();
    }
}
