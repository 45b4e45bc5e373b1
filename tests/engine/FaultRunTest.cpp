// Whole processing runs over a generated folder while things go wrong around them: the output
// file system fills up, sources are truncated, replaced or deleted between files, and stop
// requests arrive at many moments. Whatever happens, every output in plx decodes completely and is
// exactly what an undisturbed run writes for that source, no temporary file is left, and no
// source is changed.

#include "common/TestSupport.h"
#include "common/Portable.h"

#include "app/ProcessingSettings.h"
#include "engine/AudioInput.h"
#include "engine/OutputWriting.h"
#include "engine/ProcessingRun.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>

using namespace plexatest;

namespace
{
constexpr double rate = 48000.0;
constexpr int frames = 24000; // half a second

/** A tmpfs mounted on a folder for the lifetime of the object, when the system allows it. */
class ScopedTmpfs
{
public:
    ScopedTmpfs (const juce::File& mountPoint, const juce::String& options) : dir (mountPoint)
    {
        (void) dir.createDirectory();
        const auto command = "mount -t tmpfs -o " + options + " plexafault '" + dir.getFullPathName() + "' 2>/dev/null";
        mounted = plexatest::runningAsRoot() && std::system (command.toRawUTF8()) == 0;
    }

    ~ScopedTmpfs()
    {
        if (mounted)
            (void) std::system (("umount '" + dir.getFullPathName() + "'").toRawUTF8());
    }

    juce::File dir;
    bool mounted = false;
};

using Snapshot = std::map<juce::String, juce::MemoryBlock>; // relative path -> bytes

/** Every file below folder, by path relative to it; entries under skipBelow are left out. */
Snapshot snapshot (const juce::File& folder, const juce::File& skipBelow = {})
{
    Snapshot result;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
    {
        const auto& f = entry.getFile();
        if (skipBelow != juce::File() && f.isAChildOf (skipBelow))
            continue;
        result[f.getRelativePathFrom (folder)] = fileBytes (f);
    }
    return result;
}

/** The sources: copies, conversions to mono, rewrites, in WAV, AIFF and FLAC. */
struct SourceFile
{
    const char* name;
    int channels;
    int bits;
    std::function<float (int channel, int frame)> signal;
};

const std::vector<SourceFile>& sourceFiles()
{
    static const std::vector<SourceFile> files {
        { "a Mono.wav", 1, 16, [] (int, int i) { return sine (i, rate, 300.0, 0.5); } },
        { "b Wide.wav", 2, 24, [] (int c, int i) { return sine (i, rate, c == 0 ? 440.0 : 550.0, 0.5); } },
        { "c Dual.wav", 2, 16, [] (int, int i) { return sine (i, rate, 220.0, 0.6); } },
        { "d Panned.aif", 2, 16, [] (int c, int i) { return sine (i, rate, 660.0, c == 0 ? 0.8 : 0.4); } },
        { "e Wide.flac", 2, 16, [] (int c, int i) { return sine (i, rate, c == 0 ? 880.0 : 990.0, 0.4); } },
        { "f Mono.flac", 1, 24, [] (int, int i) { return sine (i, rate, 120.0, 0.7); } },
        { "g Dual.flac", 2, 24, [] (int, int i) { return sine (i, rate, 330.0, 0.3); } },
        { "h Wide.aif", 2, 24, [] (int c, int i) { return sine (i, rate, c == 0 ? 150.0 : 175.0, 0.6); } },
    };
    return files;
}

void writeSources (const juce::File& folder, float gain = 1.0f)
{
    for (const auto& source : sourceFiles())
    {
        const auto buffer = makeBuffer (source.channels, frames, [&] (int c, int i) { return source.signal (c, i) * gain; });
        ASSERT_TRUE (writeAudioFile (folder.getChildFile (source.name), buffer, rate, source.bits)) << source.name;
    }
}

ProcessingRequest requestFor (const juce::File& target)
{
    ProcessingRequest request;
    request.targetFolder = target.getFullPathName();
    for (const auto& source : sourceFiles())
        request.files.add (target.getChildFile (source.name).getFullPathName());
    request.preserveOriginalFormat = 1;
    request.detectDupEmpty = true;
    request.skipEmptyAndDup = true;
    request.detectClipped = true;
    request.pannedMonoMaxDiffDb = 12.0;
    return request;
}

/** What a run left in its output folder and said about it. */
struct RunResult
{
    ProcessingRun::Outcome outcome = ProcessingRun::Outcome::Failed;
    juce::File outputBase;
    juce::StringArray logLines;
    juce::StringArray errors;
};

/** A processing run on a juce::Thread, so that a stop reaches the reads and writes in progress. */
class RunThread final : public juce::Thread
{
public:
    RunThread (ProcessingRequest requestToRun, std::function<void (int position)> onFileToUse)
        : juce::Thread ("fault run"), request (std::move (requestToRun)), onFile (std::move (onFileToUse))
    {
    }

    ~RunThread() override { stopThread (-1); }

    void run() override
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        ProcessingRun::Callbacks callbacks;
        callbacks.onLogLine = [this] (const juce::String& line) { result.logLines.add (line); };
        callbacks.onProgress = [this] (int position, int, const juce::String&) {
            if (onFile)
                onFile (position);
        };
        callbacks.onError = [this] (ProcessingRun::ErrorKind, const juce::String& text) { result.errors.add (text); };
        ProcessingRun processing (request, formats, callbacks, &stopFlag);
        result.outcome = processing.run();
        result.outputBase = processing.getOutputBase();
    }

    ProcessingRequest request;
    std::function<void (int)> onFile;
    std::atomic<bool> stopFlag { false };
    RunResult result;
};

RunResult runOnThread (const ProcessingRequest& request, std::function<void (int)> onFile = {}, int stopAfterMs = -1)
{
    RunThread thread (request, std::move (onFile));
    thread.startThread();
    if (stopAfterMs >= 0)
    {
        juce::Thread::sleep (stopAfterMs);
        thread.stopFlag = true;
        thread.signalThreadShouldExit();
    }
    EXPECT_TRUE (thread.waitForThreadToExit (60000));
    return thread.result;
}

/** The outputs an undisturbed run writes, by path below plx. */
Snapshot referenceOutputs (const juce::File& scratch, const juce::String& name, float gain)
{
    const auto target = scratch.getChildFile (name);
    (void) target.createDirectory();
    writeSources (target, gain);
    const auto result = runOnThread (requestFor (target));
    EXPECT_EQ (result.outcome, ProcessingRun::Outcome::Finished);
    auto outputs = snapshot (result.outputBase);
    for (auto it = outputs.begin(); it != outputs.end();)
        it = it->first.startsWith ("plx log ") ? outputs.erase (it) : std::next (it);
    return outputs;
}

/** A fault: what it does to the target before the run and before each file, and its stop time. */
struct FaultCase
{
    juce::String name;
    std::function<void (const juce::File& target, int position)> beforeFile; // may be empty
    int stopAfterMs = -1;
    std::set<juce::String> changedSources;                         // sources the fault itself changes
    bool allOthersComplete = true;                                 // every untouched source must have its output
    bool logKeepsUp = true;                                        // the log can be written to the end
    bool fillsTheDisk = false;                                     // some output or the log must fail for want of space
    std::function<void (const juce::File& target)> meanwhile = {}; // on another thread, while the run goes on
};

class FaultRun : public TempFolderTest
{
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        reference = referenceOutputs (folder, "reference", 1.0f);
        replacement = referenceOutputs (folder, "replacement", 0.5f);
        ASSERT_EQ (reference.size(), sourceFiles().size());
    }

    /** Checks each fault on a fresh copy of the sources in a folder of its own (prefix plus its number). */
    void checkEach (const std::vector<FaultCase>& cases, const juce::String& prefix)
    {
        int n = 0;
        for (const auto& fault : cases)
        {
            const auto target = file (prefix + juce::String (n++));
            ASSERT_TRUE (target.createDirectory().wasOk());
            writeSources (target);
            check (fault, target);
        }
    }

    /** Runs the fault on a fresh copy of the sources (in `target`, which may be on a small file
        system) and checks everything the run left. */
    void check (const FaultCase& fault, const juce::File& target)
    {
        SCOPED_TRACE (fault.name.toStdString());
        const auto before = snapshot (target);
        std::function<void (int)> onFile;
        if (fault.beforeFile)
            onFile = [&] (int position) { fault.beforeFile (target, position); };
        std::thread other;
        if (fault.meanwhile)
            other = std::thread ([&] { fault.meanwhile (target); });
        const auto result = runOnThread (requestFor (target), onFile, fault.stopAfterMs);
        if (other.joinable())
            other.join();

        // Sources: unchanged, except those the fault itself changed.
        const auto plx = result.outputBase != juce::File() ? result.outputBase : target.getChildFile ("plx");
        const auto after = snapshot (target, plx);
        for (const auto& [path, bytes] : before)
        {
            if (fault.changedSources.count (path) > 0)
                continue;
            ASSERT_EQ (after.count (path), 1u) << path << " disappeared";
            EXPECT_TRUE (after.at (path) == bytes) << path << " was changed";
        }

        // No temporary file anywhere in the target.
        for (const auto& entry : juce::RangedDirectoryIterator (target, true, "*", juce::File::findFiles))
            EXPECT_FALSE (entry.getFile().getFileName().contains ("_temp")) << entry.getFile().getFullPathName();

        if (fault.fillsTheDisk)
        {
            const auto said = result.logLines.joinIntoString ("\n") + result.errors.joinIntoString ("\n");
            EXPECT_TRUE (said.contains ("FAILED: No space left on device") || said.contains ("Could not write the run log."))
                << said;
        }

        if (! plx.isDirectory())
            return;

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        const auto logText = result.logLines.joinIntoString ("\n");
        std::set<juce::String> present;

        for (const auto& [path, bytes] : snapshot (plx))
        {
            if (path.startsWith ("plx log "))
                continue;
            SCOPED_TRACE (path.toStdString());
            present.insert (path);

            // Exactly what an undisturbed run writes from the original or the replacement source.
            const auto matchesReference = reference.count (path) > 0 && reference.at (path) == bytes;
            const auto matchesReplacement = replacement.count (path) > 0 && replacement.at (path) == bytes;
            EXPECT_TRUE (matchesReference || matchesReplacement) << "unexpected content";

            // And it decodes to its end through the checked readers.
            auto reader = openAudioReader (formats, plx.getChildFile (path));
            ASSERT_NE (reader, nullptr);
            juce::AudioBuffer<float> buffer (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
            EXPECT_TRUE (reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true));

            if (fault.logKeepsUp)
            {
                EXPECT_TRUE (logText.contains ("/" + path.replaceCharacter ('\\', '/'))) << "an output the log does not name";
            }
        }

        if (fault.allOthersComplete)
        {
            for (const auto& [path, bytes] : reference)
            {
                // An output comes from the source file whose name starts with the same letter
                // (each source has a letter of its own).
                const auto letter = path.replaceCharacter ('\\', '/').fromLastOccurrenceOf ("/", false, false).substring (0, 1);
                bool touched = false;
                for (const auto& changed : fault.changedSources)
                    touched = touched || changed.startsWith (letter);
                if (! touched)
                {
                    EXPECT_EQ (present.count (path), 1u) << path << " is missing";
                }
            }
        }
    }

    Snapshot reference, replacement;
};

juce::String sourceName (int position) { return sourceFiles()[static_cast<size_t> (position) - 1].name; }
} // namespace

TEST_F (FaultRun, SourcesTruncatedReplacedOrDeletedBetweenFiles)
{
    const std::vector<FaultCase> cases {
        { "truncated to half", [] (const juce::File& t, int position) {
             if (position == 2 || position == 5)
             {
                 auto f = t.getChildFile (sourceName (position));
                 auto bytes = fileBytes (f);
                 bytes.setSize (bytes.getSize() / 2);
                 (void) writeBytes (f, bytes);
             }
         },
          -1,
          { "b Wide.wav", "e Wide.flac" } },
        { "cut inside the header", [] (const juce::File& t, int position) {
             if (position == 3)
             {
                 auto f = t.getChildFile (sourceName (position));
                 auto bytes = fileBytes (f);
                 bytes.setSize (20);
                 (void) writeBytes (f, bytes);
             }
         },
          -1,
          { "c Dual.wav" } },
        { "replaced by other audio", [this] (const juce::File& t, int position) {
             if (position == 1 || position == 4 || position == 6)
             {
                 // Another program swaps the file for a new one under the same name.
                 const auto name = sourceName (position);
                 const auto swapped = t.getSiblingFile ("swap").getChildFile (name);
                 (void) swapped.getParentDirectory().createDirectory();
                 ASSERT_TRUE (folder.getChildFile ("replacement").getChildFile (name).copyFileTo (swapped));
                 ASSERT_TRUE (swapped.moveFileTo (t.getChildFile (name)));
             }
         },
          -1,
          { "a Mono.wav", "d Panned.aif", "f Mono.flac" } },
        { "deleted", [] (const juce::File& t, int position) {
             if (position == 1 || position == 7)
                 (void) t.getChildFile (sourceName (position)).deleteFile();
         },
          -1,
          { "a Mono.wav", "g Dual.flac" } },
        { "garbage in place of audio", [] (const juce::File& t, int position) {
             if (position == 8)
                 (void) t.getChildFile (sourceName (position)).replaceWithText ("no longer audio");
         },
          -1,
          { "h Wide.aif" } },
    };

    checkEach (cases, "case");

    // A deleted source is logged as gone, not as a reader that could not be made.
    const auto target = file ("deleted-log");
    ASSERT_TRUE (target.createDirectory().wasOk());
    writeSources (target);
    const auto result = runOnThread (requestFor (target), [&] (int position) {
        if (position == 2)
            (void) target.getChildFile (sourceName (position)).deleteFile();
    });
    EXPECT_TRUE (result.logLines.contains ("Decision: Error: the file no longer exists (moved or deleted after the preflight)"))
        << result.logLines.joinIntoString ("\n");
    EXPECT_FALSE (result.logLines.contains ("Decision: Error: could not create audio reader"));
}

TEST_F (FaultRun, SourcesTruncatedOrReplacedWhileBeingRead)
{
    // Another program cuts or swaps the files at moments that land inside reads, copies and writes.
    std::set<juce::String> all;
    for (const auto& source : sourceFiles())
        all.insert (source.name);

    std::vector<FaultCase> cases;
    for (const int ms : { 0, 2, 5, 10, 20 })
    {
        FaultCase truncating { "truncated from " + juce::String (ms) + " ms on", {}, -1, all, false };
        truncating.meanwhile = [ms] (const juce::File& t) {
            juce::Thread::sleep (ms);
            for (const auto& source : sourceFiles())
            {
                // Shortened in place, the way a crashed writer or a full share leaves a file.
                const auto f = t.getChildFile (source.name);
                (void) ::truncate (f.getFullPathName().toRawUTF8(), f.getSize() / 3);
                juce::Thread::sleep (1);
            }
        };
        cases.push_back (truncating);

        FaultCase swapping { "replaced from " + juce::String (ms) + " ms on", {}, -1, all, false };
        swapping.meanwhile = [this, ms] (const juce::File& t) {
            juce::Thread::sleep (ms);
            for (const auto& source : sourceFiles())
            {
                const auto swapped = t.getSiblingFile (t.getFileName() + "-swap").getChildFile (source.name);
                (void) swapped.getParentDirectory().createDirectory();
                if (folder.getChildFile ("replacement").getChildFile (source.name).copyFileTo (swapped))
                    (void) swapped.moveFileTo (t.getChildFile (source.name));
                juce::Thread::sleep (1);
            }
        };
        cases.push_back (swapping);
    }

    checkEach (cases, "during");
}

TEST_F (FaultRun, StopRequestsAtManyMoments)
{
    // Between files (at each position) and at times that land inside reads, conversions and writes.
    std::vector<FaultCase> cases;
    for (int position = 1; position <= 8; position += 3)
        cases.push_back ({ "stop before file " + juce::String (position), [position] (const juce::File&, int p) {
                              if (p == position)
                                  juce::Thread::getCurrentThread()->signalThreadShouldExit();
                          },
                           -1,
                           {},
                           false });
    for (const int ms : { 0, 1, 3, 7, 15, 30, 60, 120 })
        cases.push_back ({ "stop after " + juce::String (ms) + " ms", {}, ms, {}, false });

    checkEach (cases, "case");
}

TEST_F (FaultRun, OutputFileSystemFillsUp)
{
    if (plexatest::onWindows)
        GTEST_SKIP() << "Windows has no tmpfs to mount as a small disk";
    if (! plexatest::runningAsRoot())
        GTEST_SKIP() << "mounting a small tmpfs needs root";

    juce::int64 sourceBytes = 0, outputBytes = 0;
    for (const auto& [path, bytes] : snapshot (folder.getChildFile ("reference"), folder.getChildFile ("reference/plx")))
        sourceBytes += static_cast<juce::int64> (bytes.getSize());
    for (const auto& [path, bytes] : reference)
        outputBytes += static_cast<juce::int64> (bytes.getSize());

    // Room for the sources, and then for a share of the outputs: the disk fills at different files.
    for (const int percent : { 0, 10, 35, 60, 90 })
    {
        const auto size = ((sourceBytes + outputBytes * percent / 100) / 4096 + 8) * 4096;
        ScopedTmpfs small (file ("small" + juce::String (percent)), "size=" + juce::String (size));
        if (! small.mounted)
            GTEST_SKIP() << "mounting a tmpfs is not permitted here";

        writeSources (small.dir);
        // Whatever room is left beyond the share, a filler takes.
        const auto filler = small.dir.getChildFile ("filler.bin");
        {
            juce::FileOutputStream out (filler);
            const juce::MemoryBlock block (4096, true);
            const auto room = juce::File (small.dir).getBytesFreeOnVolume() - outputBytes * percent / 100;
            for (juce::int64 done = 0; done + 4096 <= room; done += 4096)
                if (! out.write (block.getData(), block.getSize()))
                    break;
        }
        check ({ "disk full after " + juce::String (percent) + "% of the outputs", {}, -1, {}, false, false, true }, small.dir);
    }
}

TEST_F (FaultRun, DiskFullBeforeTheRunIsARunLevelError)
{
    if (plexatest::onWindows)
        GTEST_SKIP() << "Windows has no tmpfs to mount as a small disk";
    if (! plexatest::runningAsRoot())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    ScopedTmpfs small (file ("full"), "size=2m");
    if (! small.mounted)
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";

    writeSources (small.dir);
    {
        juce::FileOutputStream out (small.dir.getChildFile ("filler.bin"));
        const juce::MemoryBlock block (4096, true);
        while (out.write (block.getData(), block.getSize()) && out.getStatus().wasOk())
            out.flush();
    }

    const auto result = runOnThread (requestFor (small.dir));
    EXPECT_EQ (result.outcome, ProcessingRun::Outcome::Failed);
    ASSERT_EQ (result.errors.size(), 1);
    const auto lines = juce::StringArray::fromLines (result.errors[0]);
    ASSERT_EQ (lines.size(), 2) << result.errors[0];
    EXPECT_EQ (lines[0], "Could not write the run log.");
    EXPECT_TRUE (lines[1].startsWith (small.dir.getChildFile ("plx").getChildFile ("plx log ").getFullPathName())) << lines[1];
    EXPECT_TRUE (lines[1].endsWith (": No space left on device")) << lines[1];
    EXPECT_FALSE (small.dir.getChildFile ("plx").exists()) << "the unused output folder is taken back";
}
