// Work when the system runs out of file descriptors: a file whose content could not be hashed is
// named with the system's reason and never taken for unique, in the preflight and in the run, and
// whichever step of a run meets the shortage (a re-read, the proof, the output) names it.
#include "common/ByteWriters.h"
#include "common/TestSupport.h"
#include "app/ProcessingSettings.h"
#include "engine/AudioInput.h"
#include "engine/MonoConversion.h"
#include "engine/OutputWriting.h"
#include "engine/ProcessingRun.h"
#include "engine/SourceProof.h"
#include "preflight/ContentHash.h"
#include "preflight/Preflight.h"

#include <algorithm>

#if ! defined(_WIN32)
 #include <sys/resource.h>
 #include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
 #define PLEXA_TEST_SANITIZED 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer)
  #define PLEXA_TEST_SANITIZED 1
 #endif
#endif

/** The sanitizers check memory through a pipe of their own: in a process left without a spare
    descriptor they report errors that are not there (an "invalid vptr"). */
#if defined(PLEXA_TEST_SANITIZED)
 #define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizers need spare file descriptors of their own to check memory"
#else
 #define SKIP_UNDER_SANITIZERS() (void) 0
#endif

namespace
{
#if defined(_WIN32)
TEST (DescriptorShortage, FilesThatCannotBeHashedAreNamedAndNeverTakenForUnique)
{
    GTEST_SKIP() << "Windows has no per-process limit on open files to lower";
}
#else
const juce::String emDash (juce::CharPointer_UTF8 (" \xe2\x80\x94 "));
const juce::String shortageText ("The file could not be read: Too many open files");

/** For its lifetime, this process may open only `spare` more files than it holds now. */
class LoweredOpenFileLimit
{
public:
    explicit LoweredOpenFileLimit (int spare)
    {
        const int lowestFree = ::dup (0);
        ::close (lowestFree);
        ::getrlimit (RLIMIT_NOFILE, &saved);
        auto lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t> (lowestFree + spare);
        ::setrlimit (RLIMIT_NOFILE, &lowered);
    }
    ~LoweredOpenFileLimit() { ::setrlimit (RLIMIT_NOFILE, &saved); }

private:
    struct rlimit saved
    {};
};

class DescriptorShortage : public plexatest::TempFolderTest
{
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        formats.registerBasicFormats();
        target = file ("target");
        ASSERT_TRUE (target.createDirectory().wasOk());
        // Two copies and a file of the same length that differs: every one must be hashed.
        write ("a.wav", 440.0);
        ASSERT_TRUE (target.getChildFile ("a.wav").copyFileTo (target.getChildFile ("b copy.wav")));
        write ("c.wav", 660.0);
    }

    /** A mono 16-bit WAV with a chunk after its audio, which no reader of the audio reaches. */
    void writeWithTrailingChunk (const juce::String& name)
    {
        juce::MemoryOutputStream samples;
        for (int i = 0; i < 2400; ++i)
            plexatest::putSample (samples, plexatest::sine (i, 48000.0, 550.0, 0.5), 16, false);
        juce::MemoryOutputStream body;
        body.write ("WAVE", 4);
        body << plexatest::chunk ("fmt ", plexatest::fmtBody (1, 1, 48000, 16));
        body << plexatest::chunk ("data", samples.getMemoryBlock());
        body << plexatest::chunk ("junk", juce::MemoryBlock (5000, true));
        const auto bytes = plexatest::chunk ("RIFF", body.getMemoryBlock());
        ASSERT_TRUE (target.getChildFile (name).replaceWithData (bytes.getData(), bytes.getSize()));
    }

    void write (const juce::String& name, double hz)
    {
        ASSERT_TRUE (plexatest::writeAudioFile (target.getChildFile (name),
                                                plexatest::makeBuffer (1, 2400, [hz] (int, int i) { return plexatest::sine (i, 48000.0, hz, 0.5); }),
                                                48000.0, 16));
    }

    [[nodiscard]] static bool anyLine (const std::vector<juce::String>& lines, const juce::String& wanted)
    {
        return std::find (lines.begin(), lines.end(), wanted) != lines.end();
    }

    juce::AudioFormatManager formats;
    juce::File target;
};

TEST_F (DescriptorShortage, AHashThatCannotBeMadeGivesTheSystemsReason)
{
    SKIP_UNDER_SANITIZERS();
    const auto f = target.getChildFile ("a.wav");
    juce::String refusal = "unset";
    juce::String hash;
    {
        const LoweredOpenFileLimit limit (0);
        hash = fileContentHash (f, refusal);
    }
    EXPECT_EQ (hash, "");
    EXPECT_EQ (refusal, shortageText);

    EXPECT_EQ (fileContentHash (f, refusal), fileContentHash (f));
    EXPECT_EQ (refusal, "");
    EXPECT_EQ (fileContentHash (target.getChildFile ("gone.wav"), refusal), "");
    EXPECT_EQ (refusal, "The file could not be read: No such file or directory");
}

TEST_F (DescriptorShortage, OutputsAndRereadsRefusedForTheShortageGiveItAsTheirCause)
{
    // The writer's own open of its temporary file: the system's reason, not a format's limits.
    bool writeFailed = false;
    clearOutputFailureReason();
    {
        const LoweredOpenFileLimit limit (0);
        EXPECT_EQ (createOutputWriter (file ("out_temp.wav"), ".wav", 48000.0, 1, 16, {}, writeFailed), nullptr);
    }
    EXPECT_EQ (lastOutputFailureReason(), "Too many open files");

    // A source read again for its conversion.
    ConversionOptions options;
    options.targetBitDepth = 24;
    const auto source = target.getChildFile ("a.wav");
    InMemoryOutcome outcome = InMemoryOutcome::Written;
    {
        const LoweredOpenFileLimit limit (0);
        outcome = convertInMemory (formats, source, file ("out.wav"), InMemoryShape::AsRead, 0, options, nullptr, nullptr);
    }
    EXPECT_EQ (outcome, InMemoryOutcome::ReadFailed);
    EXPECT_EQ (lastOutputFailureReason(), "Too many open files");
    EXPECT_FALSE (file ("out.wav").exists());

    // The streamed rewrite and the join of an L/R pair open their sources again too.
    const StereoPairSources pair { source, target.getChildFile ("c.wav"), 2400, 48000 };
    for (const auto preserveDepth : { true, false })
    {
        SCOPED_TRACE (preserveDepth ? "preserved depth" : "new depth");
        auto convert = options;
        convert.targetBitDepth = preserveDepth ? 0 : 24;
        bool rewritten = true, joined = true;
        juce::String rewriteCause, joinCause;
        {
            const LoweredOpenFileLimit limit (0);
            rewritten = rewriteStreaming (formats, source, file ("rewritten.wav"), StreamedChannels::All, convert);
            rewriteCause = lastOutputFailureReason();
            joined = joinPairToStereo (formats, pair, file ("joined.wav"), convert, true, nullptr);
            joinCause = lastOutputFailureReason();
        }
        EXPECT_FALSE (rewritten);
        EXPECT_EQ (rewriteCause, "Too many open files");
        EXPECT_FALSE (joined);
        EXPECT_EQ (joinCause, "Too many open files");
    }

    // A damaged source names no system reason, and none is left over from the outputs before.
    ASSERT_TRUE (file ("damaged.wav").replaceWithText ("RIFF not audio"));
    EXPECT_EQ (convertInMemory (formats, file ("damaged.wav"), file ("out.wav"), InMemoryShape::AsRead, 0, options, nullptr, nullptr),
               InMemoryOutcome::ReadFailed);
    EXPECT_EQ (lastOutputFailureReason(), "");
    noteOutputFailureReason ("No space left on device");
    EXPECT_FALSE (rewriteStreaming (formats, file ("damaged.wav"), file ("rewritten.wav"), StreamedChannels::All, options));
    EXPECT_EQ (lastOutputFailureReason(), "");
    noteOutputFailureReason ("No space left on device");
    EXPECT_FALSE (joinPairToStereo (formats, { file ("damaged.wav"), source, 2400, 48000 }, file ("joined.wav"), options, false, nullptr));
    EXPECT_EQ (lastOutputFailureReason(), "");
    const auto left = folder.findChildFiles (juce::File::findFiles, false, "*.wav");
    ASSERT_EQ (left.size(), 1);
    EXPECT_EQ (left[0].getFileName(), "damaged.wav"); // no output, whole or partial
}

TEST_F (DescriptorShortage, AProofTheSystemWouldNotReadGivesItsReasonNotAChange)
{
    // Only the start of each file is read under its watch: the proof must read the rest itself.
    writeWithTrailingChunk ("d trailing.wav");
    const auto readStart = [] (const juce::File& f) {
        auto stream = openRegularFileStream (f);
        ASSERT_NE (stream, nullptr);
        char start[100];
        ASSERT_EQ (stream->read (start, 100), 100);
    };

    const auto unchanged = target.getChildFile ("d trailing.wav");
    {
        SourceWatch watch (unchanged, { sourceIdentityOf (unchanged), {} });
        readStart (unchanged);
        bool proven = true;
        juce::String cause;
        {
            const LoweredOpenFileLimit limit (0);
            clearOutputFailureReason();
            proven = publishedSourceIsProven();
            cause = lastOutputFailureReason();
        }
        EXPECT_FALSE (proven);
        EXPECT_EQ (cause, "Too many open files");
        EXPECT_EQ (watch.failureText(), "Too many open files");
    }

    // A source that did change is still called changed.
    const auto changed = target.getChildFile ("c.wav");
    SourceWatch watch (changed, { sourceIdentityOf (changed), {} });
    readStart (changed);
    ASSERT_TRUE (changed.appendData ("more", 4));
    clearOutputFailureReason();
    EXPECT_FALSE (publishedSourceIsProven());
    EXPECT_EQ (lastOutputFailureReason(), sourceChangedText);
    EXPECT_EQ (watch.failureText(), sourceChangedText);
}

TEST_F (DescriptorShortage, PreflightNamesEveryFileItCouldNotHashAndBlocksStart)
{
    SKIP_UNDER_SANITIZERS();
    // From no spare descriptor up to plenty: the shortage meets the preflight at each of its
    // opens in turn (the folder, the check, the reader, the hash with the reader still open).
    bool sawHashRefused = false;
    for (int spare = 0; spare <= 8; ++spare)
    {
        SCOPED_TRACE ("spare descriptors: " + std::to_string (spare));
        std::optional<PreflightResult> result;
        {
            const LoweredOpenFileLimit limit (spare);
            result = runPreflight (makePreflightRequest (ProcessingSettings(), target.getFullPathName()), formats);
        }
        ASSERT_TRUE (result.has_value());
        const auto& lines = result->terminalLines;

        // Each file is shown with its verdict, or refused with the system's reason.
        int refused = 0;
        for (const auto* entry : { "001 a.wav", "002 b copy.wav", "003 c.wav" })
        {
            const bool shown = anyLine (lines, entry + juce::String (" (mono, size 0MB)"));
            const bool refusedForShortage = anyLine (lines, entry + emDash + shortageText);
            if (result->files.size() == 3)
            {
                EXPECT_TRUE (shown != refusedForShortage) << entry;
            }
            refused += refusedForShortage ? 1 : 0;
        }

        // A file left without a hash blocks START; with all three hashed, the copy is found.
        if (refused > 0)
        {
            EXPECT_TRUE (result->startBlocked);
        }
        if (result->files.size() == 3 && refused == 0)
        {
            EXPECT_FALSE (result->startBlocked);
            EXPECT_TRUE (anyLine (result->reportLines, "-- duplicate group --"));
        }

        // The reader opened, but the hash's own open was refused: the case that went unseen.
        for (const auto& record : result->records)
            if (record.opened && record.checkText == shortageText)
                sawHashRefused = true;
    }
    EXPECT_TRUE (sawHashRefused) << "no limit left the reader open but the hash refused";
}

TEST_F (DescriptorShortage, RunNeverWritesACopyItCouldNotCompareAndNamesTheShortage)
{
    SKIP_UNDER_SANITIZERS();
    // Whatever the limit, each copy is written once at most: the second is skipped as a
    // duplicate, or fails; nothing of the run is silently taken for unique, and every failure
    // gives the shortage as its cause, whichever step met it.
    struct Case
    {
        const char* name;
        int bitDepth, sampleRate;
        bool normalise;
    };
    const Case cases[] = {
        { "copies", 0, 0, false },
        { "new depth, in memory", 24, 0, false },
        { "new rate, in pieces", 0, 44100, false },
        { "new rate and depth, normalised", 24, 96000, true },
    };
    writeWithTrailingChunk ("d trailing.wav");
    for (const auto& c : cases)
        for (const int jobs : { 1, 3 })
            for (int spare = 2; spare <= 12; ++spare)
            {
                SCOPED_TRACE (c.name + (", jobs " + std::to_string (jobs)) + ", spare descriptors: " + std::to_string (spare));
                ProcessingSettings settings;
                settings.skipEmptyAndDup = true;
                settings.targetBitDepth = c.bitDepth;
                settings.targetSampleRate = c.sampleRate;
                settings.normaliseOn = c.normalise ? 1 : 0;
                const juce::StringArray sources { target.getChildFile ("a.wav").getFullPathName(),
                                                  target.getChildFile ("b copy.wav").getFullPathName(),
                                                  target.getChildFile ("c.wav").getFullPathName(),
                                                  target.getChildFile ("d trailing.wav").getFullPathName() };
                const auto request = makeProcessingRequest (settings, target.getFullPathName(), sources);

                juce::StringArray log;
                ProcessingRun::Callbacks callbacks;
                callbacks.onLogLine = [&log] (const juce::String& line) { log.add (line); };
                {
                    const LoweredOpenFileLimit limit (spare);
                    ProcessingRun run (request, formats, callbacks, nullptr);
                    run.setJobs (jobs);
                    (void) run.run();
                }

                int copiesWritten = 0;
                for (const auto& f : target.findChildFiles (juce::File::findFiles, true, "*.wav"))
                    if (f.getParentDirectory() != target && (f.getFileName() == "a.wav" || f.getFileName() == "b copy.wav"))
                        ++copiesWritten;
                EXPECT_LE (copiesWritten, 1) << log.joinIntoString ("\n");
                for (const auto& line : log)
                {
                    if (line.startsWith ("Decision: ") && line.contains ("FAILED"))
                    {
                        EXPECT_TRUE (line.endsWith ("FAILED: Too many open files")) << line;
                    }
                    EXPECT_FALSE (line.contains (sourceChangedText)) << "no source changed: " << line;
                }

                for (const auto& f : target.findChildFiles (juce::File::findDirectories, false, "plx*"))
                    ASSERT_TRUE (f.deleteRecursively());
            }
}
#endif
} // namespace
