/*
 * Exercises the code that names, writes, copies, moves and joins output files, working on real
 * files in a temporary folder. Samples come from quantisedNoise, whose values survive a round trip
 * at their depth, so sameSamples can demand bit equality, and filesBelow then shows what a success
 * or a failure left on disk. Failures are provoked with byte limits on the checked stream, small
 * or read-only tmpfs mounts, over-long names, damaged or truncated data and a named pipe. Where
 * the platform cannot provide a condition, the test skips or uses a substitute. The recorded
 * failure reason belongs to a thread and starts afresh with a new output, so it has to be read
 * straight after the call it explains.
 */
#include "common/TestSupport.h"
#include "common/Portable.h"

#include "engine/MonoConversion.h"
#include "engine/OutputWriting.h"
#include "preflight/LRPairs.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>
#ifndef _WIN32
 #include <sys/stat.h>
 #include <unistd.h>
#endif

using namespace plexatest;

namespace
{
/** Every file below the folder (recursively), to see what a failed output left behind. */
juce::StringArray filesBelow (const juce::File& folder)
{
    // Only files are listed, so an empty folder left by a failed output does not show up here.
    // Forward slashes and sorting make the result comparable with a literal list, whatever the
    // platform's separator and the order in which the directory is read.
    juce::StringArray names;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
        names.add (entry.getFile().getRelativePathFrom (folder).replaceCharacter (juce::File::getSeparatorChar(), '/'));
    names.sort (false);
    return names;
}

/** A tmpfs mounted on a folder for the lifetime of the object, when the system allows it. */
class ScopedTmpfs
{
public:
    // The folder is created first because mount needs an existing mount point; it therefore exists
    // even when the mount is refused. A refusal is silent, so the test has to look at mounted
    // before it relies on the options.
    ScopedTmpfs (const juce::File& mountPoint, const juce::String& options) : dir (mountPoint)
    {
        dir.createDirectory();
        const auto command = "mount -t tmpfs -o " + options + " plexatest '" + dir.getFullPathName() + "' 2>/dev/null";
        mounted = std::system (command.toRawUTF8()) == 0;
    }

    // Runs when the test body ends, before the fixture is torn down, so the mount is gone by the
    // time the temporary folder is cleaned up. The status is dropped because a destructor could do
    // nothing with it.
    ~ScopedTmpfs()
    {
        if (mounted)
            (void) std::system (("umount '" + dir.getFullPathName() + "'").toRawUTF8());
    }

    juce::File dir;
    // False means that dir is an ordinary folder without the size limit or write protection asked
    // for.
    bool mounted = false;
};

/** Values exactly representable at the given depth, so a lossless round trip compares exactly. */
juce::AudioBuffer<float> quantisedNoise (int channels, int frames, int bits, juce::uint32 seed)
{
    // The fixed seed makes the noise the same on every run. nextInt excludes the upper end of its
    // range, so 16 bits give integers from -32767 to 32767, divided by 32768: the magnitude stays
    // below 1.0 and nothing clips. Use it up to 24 bits, the widest integers that a float's
    // significand holds exactly.
    juce::Random random (seed);
    const auto scale = static_cast<float> (1 << (bits - 1));
    return makeBuffer (channels, frames, [&] (int, int) { return static_cast<float> (random.nextInt ({ -(1 << (bits - 1)) + 1, 1 << (bits - 1) })) / scale; });
}

bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * static_cast<size_t> (a.getNumSamples())) != 0)
            return false;
    return true;
}

// Adds a format manager with JUCE's basic formats to the temporary folder; joinPairToStereo takes
// it to read its two sources.
class OutputWritingTest : public TempFolderTest
{
protected:
    void SetUp() override
    {
        // The base class's set-up has to be called by hand, since this override replaces it.
        TempFolderTest::SetUp();
        formats.registerBasicFormats();
    }

    juce::AudioFormatManager formats;
};
} // namespace

//==============================================================================
TEST_F (OutputWritingTest, OutputFoldersTakeTheFirstFreeName)
{
    // A folder holds the first name and a regular file the second, so a search that looked for
    // folders only would stop at plx_2 instead of going on to plx_3.
    ASSERT_TRUE (file ("plx").createDirectory().wasOk());
    ASSERT_TRUE (file ("plx_2").replaceWithText ("a file also takes the name"));

    const auto folders = createOutputFolders (folder, false);
    EXPECT_TRUE (folders.error.isEmpty());
    EXPECT_EQ (folders.base, file ("plx_3"));
    EXPECT_EQ (folders.mono, file ("plx_3/Mono Files"));
    EXPECT_EQ (folders.stereo, file ("plx_3/Stereo Files"));
    EXPECT_TRUE (folders.mono.isDirectory() && folders.stereo.isDirectory());

    // With the flag set, mono and stereo files share the base folder and no subfolders are made.
    // The first call left plx_3 on disk, which is why the same request now yields plx_4.
    const auto same = createOutputFolders (folder, true);
    EXPECT_EQ (same.base, file ("plx_4"));
    EXPECT_EQ (same.mono, same.base);
    EXPECT_EQ (same.stereo, same.base);
    EXPECT_FALSE (same.base.getChildFile ("Mono Files").exists());
}

TEST_F (OutputWritingTest, OutputFolderNamesAreClaimedByCreatingThem)
{
    // A dangling link has no target, so exists() is false for it; the name is still taken.
#if defined(_WIN32)
    const bool linked = file ("nowhere").createSymbolicLink (file ("plx"), false);
    // Without the link a regular file holds the name instead, so the expectations about the names
    // handed out below still apply; only the dangling link itself goes unchecked.
    if (! linked)
    {
        std::cout << "[ NOT CHECKED ] a dangling link as an output folder's name: creating symbolic links needs a privilege on Windows that this account lacks\n";
        ASSERT_TRUE (file ("plx").replaceWithText ("a file, not a folder"));
    }
#else
    const bool linked = true;
    ASSERT_EQ (symlink ("nowhere", file ("plx").getFullPathName().toRawUTF8()), 0);
#endif
    // An existing folder with something in it: a run that settled for an existing folder would put
    // its own entries here, and the count of one child at the end would no longer hold.
    ASSERT_TRUE (file ("plx_2").createDirectory().wasOk());
    ASSERT_TRUE (file ("plx_2/keep.txt").replaceWithText ("someone else's"));

    // Many runs at once on one folder: each gets a folder of its own.
    constexpr int runs = 8;
    // Sized before the threads start, so the vector never reallocates and each thread writes only
    // its own element. That needs no lock, as the results are read after the joins.
    std::vector<OutputFolders> made (runs);
    {
        std::vector<std::thread> threads;
        // Even indices ask for one shared folder and odd ones for separate subfolders, so both
        // layouts compete for the same names.
        for (int i = 0; i < runs; ++i)
            threads.emplace_back ([&, i] { made[static_cast<size_t> (i)] = createOutputFolders (folder, i % 2 == 0); });
        for (auto& t : threads)
            t.join();
    }

    std::set<juce::String> bases;
    for (const auto& f : made)
    {
        EXPECT_TRUE (f.error.isEmpty()) << f.error;
        // insert reports false in second when the name is already in the set, which is how two
        // runs sharing a folder would show.
        EXPECT_TRUE (bases.insert (f.base.getFileName()).second) << f.base.getFileName() << " was handed out twice";
    }
    EXPECT_EQ (bases.size(), static_cast<size_t> (runs));
    EXPECT_EQ (bases.count ("plx"), 0u);
    EXPECT_EQ (bases.count ("plx_2"), 0u);
    // The entry that held the name must still be what it was, neither replaced nor followed to
    // create a folder at its target.
    EXPECT_TRUE (linked ? file ("plx").isSymbolicLink() : file ("plx").existsAsFile());
    EXPECT_EQ (file ("plx_2").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}

TEST_F (OutputWritingTest, OutputFoldersFailInAReadOnlyFolder)
{
    if (plexatest::onWindows)
        GTEST_SKIP() << "Windows has no read-only folders: the read-only attribute does not stop new entries";
    const auto target = file ("locked");
    // Root ignores permission bits, so there a read-only mount stands in for a locked folder.
    ScopedTmpfs readOnly (target, "ro,size=64k");
    // The two ways of locking the folder give different system errors, so the expected text below
    // depends on which one is in force. Root without the right to mount has neither and skips.
    if (! readOnly.mounted)
    {
        if (plexatest::runningAsRoot())
            GTEST_SKIP() << "running as root without permission to mount a read-only tmpfs";
        // The folder is there although the mount failed, because ScopedTmpfs creates it before
        // mounting. Only the folder itself is made read-only, not what is below it.
        ASSERT_TRUE (target.setReadOnly (true, false));
    }

    const auto folders = createOutputFolders (target, false);
    // The message names the folder that was tried first, plx, followed by the system's own
    // wording. A failed call also leaves base as an empty File, so no caller can mistake it for a
    // usable folder.
    EXPECT_EQ (folders.error, "Could not create the output folder.\n" + target.getChildFile ("plx").getFullPathName()
                                  + (readOnly.mounted ? ": Read-only file system" : ": Permission denied"));
    EXPECT_EQ (folders.base, juce::File());

    const auto buffer = quantisedNoise (1, 1000, 16, 1);
    EXPECT_FALSE (writeBufferToFile (target.getChildFile ("out.wav"), ".wav", buffer, 44100, 16, {}));
    // This source does not exist, so the copy has two reasons to fail. The next copy uses a real
    // source, which leaves the locked destination as the only cause.
    EXPECT_EQ (copyFileVerified (folder.getSiblingFile ("nonexistent.wav"), target.getChildFile ("c.wav")), CopyOutcome::Failed);
    ASSERT_TRUE (writeAudioFile (file ("src.wav"), buffer, 44100, 16));
    EXPECT_EQ (copyFileVerified (file ("src.wav"), target.getChildFile ("c.wav")), CopyOutcome::Failed);
    EXPECT_TRUE (filesBelow (target).isEmpty());
}

TEST_F (OutputWritingTest, AnOutputFolderErrorShowsThePathsControlCharactersEscaped)
{
    // The error is a dialog's text of several lines: the name in it must stay on one.
    const auto target = file (juce::String ("gone\nname\x01"));
    // The target itself was never created, so making plx inside it has to fail and the error has
    // to quote the awkward path.
    const auto folders = createOutputFolders (target, false);
    const juce::String separator (juce::File::getSeparatorString());
    EXPECT_TRUE (folders.error.startsWith ("Could not create the output folder.\n" + folder.getFullPathName() + separator
                                           + "gone\\x0Aname\\x01" + separator + "plx: "))
        << folders.error;
    // Takes the text after the first line break, the one that ends the heading, and requires that
    // no other follows: the line break in the folder's name must appear as the four characters
    // \x0A instead.
    EXPECT_FALSE (folders.error.fromFirstOccurrenceOf ("\n", false, false).containsChar ('\n')) << folders.error;
}

//==============================================================================
TEST_F (OutputWritingTest, NamesFollowTheNamingRules)
{
    // None of these paths is created: the functions under test are checked purely on the names
    // they compute.
    const auto mono = file ("plx/Mono Files");
    struct Case
    {
        const char* what;
        juce::File got;
        juce::File expected;
    };

    // The position passed to withSequentialPrefix counts from zero and is printed plus one, padded
    // to at least three digits: 4 gives 005, while 1233 gives 1234 with nothing cut off. Suffixes
    // go between the stem and the extension.
    const Case cases[] = {
        { "subfolders mirrored", outputCandidate (file ("drums/kick/Kick.wav"), folder, mono), mono.getChildFile ("drums/kick/Kick.wav") },
        { "fifth file prefixed", withSequentialPrefix (mono.getChildFile ("Kick.wav"), 4, true), mono.getChildFile ("005 Kick.wav") },
        { "first file prefixed", withSequentialPrefix (mono.getChildFile ("Kick.wav"), 0, true), mono.getChildFile ("001 Kick.wav") },
        { "four-digit position", withSequentialPrefix (mono.getChildFile ("Kick.wav"), 1233, true), mono.getChildFile ("1234 Kick.wav") },
        { "prefix off", withSequentialPrefix (mono.getChildFile ("Kick.wav"), 4, false), mono.getChildFile ("Kick.wav") },
        { "mono suffix", withMonoSuffix (mono.getChildFile ("Pad.wav")), mono.getChildFile ("Pad_MONO.wav") },
        { "panned left", pannedMonoOutputName (mono.getChildFile ("Vox.aif"), true, 35), mono.getChildFile ("Vox_MONO_panL35.aif") },
        { "panned right", pannedMonoOutputName (mono.getChildFile ("Vox.aif"), false, 100), mono.getChildFile ("Vox_MONO_panR100.aif") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The paths are compared as strings because juce::File's own comparison ignores case on
        // systems whose file names do, and would let a change of case through.
        EXPECT_EQ (c.got.getFullPathName(), c.expected.getFullPathName());
    }
}

TEST_F (OutputWritingTest, JoinedPairNamesComeFromTheBaseName)
{
    // leftIndex is 2 and counts from zero, so the prefixed name starts with 003. The subfolder
    // drums comes from the position of the left file below the input folder.
    const auto stereo = file ("plx/Stereo Files");
    LRPair pair;
    pair.left = file ("drums/Kick L.WAV");
    pair.right = file ("drums/Kick R.WAV");
    pair.baseName = "Kick";
    pair.leftIndex = 2;

    const auto name = joinedPairOutputName (folder, stereo, pair.left, pair.baseName, pair.leftIndex, false);
    // The stem comes from the base name and the extension from the left file, still in capitals at
    // this stage. Reserving the name is what lower-cases it, as the loop below shows for both
    // modes.
    EXPECT_EQ (name, stereo.getChildFile ("drums/Kick_ST.WAV"));
    EXPECT_EQ (joinedPairOutputName (folder, stereo, pair.left, pair.baseName, pair.leftIndex, true), stereo.getChildFile ("drums/003 Kick_ST.WAV"));

    for (const bool preserve : { true, false })
    {
        SCOPED_TRACE (preserve ? "preserving the format" : "converting to WAV");
        // A new set for each mode: with a shared one the second pass would find Kick_ST.wav
        // already reserved and get a name ending in _2.
        ReservedOutputNames reserved;
        EXPECT_EQ (reserveUniqueOutputPath (name, preserve, reserved).getFileName(), "Kick_ST.wav");
    }
}

TEST_F (OutputWritingTest, ReservedNamesNeverClashOnDiskOrInTheRun)
{
    const auto mono = file ("out");
    ASSERT_TRUE (mono.createDirectory().wasOk());
    // One set serves the whole test, so the order of the calls matters. Kick.wav is reserved first
    // and Kick.aif then gets Kick_2.wav; KICK.WAV clashes with both, since case is ignored, and
    // becomes KICK_3.wav with its own capitals kept in the stem.
    ReservedOutputNames reserved;

    // Kick.wav and Kick.aif both become Kick.wav when converting to WAV.
    EXPECT_EQ (reserveUniqueOutputPath (mono.getChildFile ("Kick.wav"), false, reserved), mono.getChildFile ("Kick.wav"));
    EXPECT_EQ (reserveUniqueOutputPath (mono.getChildFile ("Kick.aif"), false, reserved), mono.getChildFile ("Kick_2.wav"));
    // Case is ignored against the run's names.
    EXPECT_EQ (reserveUniqueOutputPath (mono.getChildFile ("KICK.WAV"), true, reserved), mono.getChildFile ("KICK_3.wav"));

    // Names taken on disk are skipped, and not reserved, whatever the kind of entry.
    ASSERT_TRUE (mono.getChildFile ("Snare.wav").replaceWithText ("x"));
    // A folder occupies a name just as a file does, so the search has to pass over it as well.
    ASSERT_TRUE (mono.getChildFile ("Snare_2.wav").createDirectory().wasOk());
    EXPECT_EQ (reserveUniqueOutputPath (mono.getChildFile ("Snare.wav"), true, reserved), mono.getChildFile ("Snare_3.wav"));
    // The set is keyed by the full path in lower case. A name skipped because of the disk must not
    // be entered, as the run does not own it.
    EXPECT_EQ (reserved.count (mono.getChildFile ("Snare.wav").getFullPathName().toLowerCase()), 0u);

    // A preserved AIFF keeps its extension, lower-cased.
    EXPECT_EQ (reserveUniqueOutputPath (mono.getChildFile ("Hat.AIF"), true, reserved), mono.getChildFile ("Hat.aif"));

    // nonExistingSibling looks at regular files only.
    ASSERT_TRUE (mono.getChildFile ("Vox.wav").replaceWithText ("x"));
    // With both names present as files the search goes on to Vox_3.wav, whereas a free name such
    // as Tom.wav comes back unchanged.
    ASSERT_TRUE (mono.getChildFile ("Vox_2.wav").replaceWithText ("x"));
    EXPECT_EQ (nonExistingSibling (mono.getChildFile ("Vox.wav")), mono.getChildFile ("Vox_3.wav"));
    EXPECT_EQ (nonExistingSibling (mono.getChildFile ("Tom.wav")), mono.getChildFile ("Tom.wav"));
}

//==============================================================================
// clang-format off
TEST_F (OutputWritingTest, WriterExistsOnlyForWritableCombinations)
{
    struct Case
    {
        const char* extension;
        int bits;
        bool expected;
    };
    // The extension is accepted in either case and with or without its dot. Of the formats here
    // only WAV takes 32 bits, which it stores as floating point; AIFF and FLAC are refused at that
    // depth, and an unknown or empty extension at any depth tried.
    const Case cases[] = { { ".wav", 16, true },  { ".WAV", 24, true },  { "wav", 32, true },   { ".wave", 24, true },
                           { ".aif", 16, true },  { ".aiff", 24, true }, { ".aif", 32, false }, { ".flac", 16, true },
                           { ".flac", 24, true }, { ".flac", 32, false }, { ".mp3", 16, false }, { "", 16, false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.extension) + " at " + juce::String (c.bits));
        auto failed = false;
        const auto temp = file ("w" + juce::String (c.bits) + juce::String (c.extension).removeCharacters ("."));
        auto writer = createOutputWriter (temp, c.extension, 48000, 2, c.bits, {}, failed);
        EXPECT_EQ (writer != nullptr, c.expected);
        if (writer != nullptr)
        {
            EXPECT_EQ (writer->isFloatingPoint(), c.bits == 32);
        }
        // The writer completes its header and flushes when it is destroyed, so failed is final
        // only after this reset. It must also stay false for refused combinations: having no
        // writer is not a failed write.
        writer.reset();
        EXPECT_FALSE (failed);
    }
}
// clang-format on

TEST_F (OutputWritingTest, WrittenFilesDecodeToTheSamplesWritten)
{
    struct Case
    {
        const char* name;
        int bits;
    };
    const Case cases[] = { { "a.wav", 16 }, { "b.wav", 24 }, { "c.aif", 24 }, { "d.flac", 16 }, { "e.flac", 24 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The noise is made at the depth being written, so quantising it loses nothing and the
        // decoded samples must match bit for bit. Noise at a greater depth than the file's would
        // be rounded.
        const auto buffer = quantisedNoise (2, 10001, c.bits, static_cast<juce::uint32> (c.bits));
        const auto dest = file ("out").getChildFile (c.name);
        ASSERT_TRUE (writeBufferToFile (dest, dest.getFileExtension(), buffer, 48000, c.bits, {}));

        juce::AudioBuffer<float> back;
        double rate = 0;
        int bits = 0;
        ASSERT_TRUE (readAudioFile (dest, back, rate, bits));
        EXPECT_EQ (bits, c.bits);
        EXPECT_DOUBLE_EQ (rate, 48000.0);
        EXPECT_TRUE (sameSamples (buffer, back));
    }
    // An exact list rather than a check for each file, so a temporary file left beside the outputs
    // would fail the test too.
    EXPECT_EQ (filesBelow (file ("out")), juce::StringArray ({ "a.wav", "b.wav", "c.aif", "d.flac", "e.flac" }));

    // Nothing at all for an empty buffer or a depth the format cannot hold.
    EXPECT_FALSE (writeBufferToFile (file ("out/empty.wav"), ".wav", juce::AudioBuffer<float> (1, 0), 48000, 16, {}));
    // The depth requested is what counts here: the samples would fit in 16 bits, but the file is
    // asked for at 32, which FLAC does not get.
    EXPECT_FALSE (writeBufferToFile (file ("out/f32.flac"), ".flac", quantisedNoise (1, 100, 16, 1), 48000, 32, {}));
    EXPECT_EQ (filesBelow (file ("out")).size(), 5);
}

TEST_F (OutputWritingTest, CheckedStreamWritesTheSameBytesAsAPlainFileStream)
{
    // Pieces below, at and far above the checked stream's buffer, and the writers' seeks back to
    // their headers, must leave exactly the bytes a plain buffered file stream would.
    struct Case
    {
        const char* name;
        int bits;
    };
    const Case cases[] = { { "a.wav", 16 }, { "b.wav", 32 }, { "c.aif", 24 }, { "d.flac", 24 } };
    // Frame counts, used in turn until all 40000 are written. One round of six makes 39597 frames;
    // then come 1 and 37, and the next 4096 is cut by jmin to the 365 that remain.
    const int pieces[] = { 1, 37, 4096, 5461, 30000, 2 };

    const auto buffer = quantisedNoise (2, 40000, 16, 9);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto writeWith = [&] (const juce::File& dest, bool checked) {
            std::unique_ptr<juce::AudioFormat> format;
            if (juce::String (c.name).endsWith (".wav"))
                format = std::make_unique<juce::WavAudioFormat>();
            else if (juce::String (c.name).endsWith (".aif"))
                format = std::make_unique<juce::AiffAudioFormat>();
            else
                format = std::make_unique<juce::FlacAudioFormat>();

            // Declared before the stream and the writer because the checked stream keeps a pointer
            // to it and may still set it while the writer is being destroyed.
            auto failed = false;
            std::unique_ptr<juce::OutputStream> stream;
            // The inner file stream gets a buffer size of 0, which leaves the checked stream to do
            // the buffering. The plain one keeps JUCE's default buffer.
            if (checked)
                stream = std::make_unique<CheckedAudioOutputStream> (std::make_unique<juce::FileOutputStream> (dest, 0), &failed);
            else
                stream = std::make_unique<juce::FileOutputStream> (dest);

            std::unique_ptr<juce::AudioFormatWriter> writer (
                format->createWriterFor (stream.get(), 48000, 2, c.bits, {}, 0));
            if (writer == nullptr)
                return false;
            // A writer that was created owns the stream and deletes it, so the unique_ptr has to
            // let go. This comes after the null check because without a writer the stream still
            // belongs to the unique_ptr.
            stream.release();

            auto ok = true;
            for (int start = 0, i = 0; ok && start < buffer.getNumSamples(); ++i)
            {
                const auto n = juce::jmin (pieces[static_cast<size_t> (i) % std::size (pieces)], buffer.getNumSamples() - start);
                ok = writer->writeFromAudioSampleBuffer (buffer, start, n);
                start += n;
            }
            // Destroying the writer finishes the header and flushes the last bytes. Returning
            // before that would miss a late failure and leave the caller comparing incomplete
            // files.
            writer.reset();
            return ok && ! failed;
        };

        const auto plain = file ("plain").getChildFile (c.name);
        const auto checked = file ("checked").getChildFile (c.name);
        ASSERT_TRUE (file ("plain").createDirectory() && file ("checked").createDirectory());
        ASSERT_TRUE (writeWith (plain, false));
        ASSERT_TRUE (writeWith (checked, true));
        // Guards the comparison below: two empty or nearly empty files would be equal as well and
        // prove nothing.
        ASSERT_GT (plain.getSize(), 40000);
        EXPECT_EQ (fileBytes (checked), fileBytes (plain));
    }
}

TEST_F (OutputWritingTest, WriteFailurePartWayLeavesNothing)
{
    // Limits inside the header, inside the audio and just short of the end.
    const auto buffer = quantisedNoise (2, 50000, 16, 7);
    // The audio is 50000 frames of two 16-bit channels, 200000 bytes, so a limit of 199000 stops
    // just before the end. Noise hardly compresses, which keeps the limits meaningful for FLAC
    // too.
    for (const auto* name : { "cut.wav", "cut.aif", "cut.flac" })
        for (const juce::int64 limit : { 20, 40000, 199000 })
        {
            SCOPED_TRACE (juce::String (name) + " after " + juce::String (limit) + " bytes");
            const auto dest = file ("out").getChildFile (name);
            {
                // The limit applies while this object lives, so the write has to happen inside the
                // same block.
                CheckedAudioOutputStream::ScopedByteLimit full (limit);
                EXPECT_FALSE (writeBufferToFile (dest, dest.getFileExtension(), buffer, 44100, 16, {}));
            }
            EXPECT_TRUE (filesBelow (folder).isEmpty()) << filesBelow (folder).joinIntoString (", ");
        }
}

TEST_F (OutputWritingTest, DestinationThatAppearsDuringTheWriteIsKept)
{
    for (const auto* name : { "late.wav", "late.flac" })
    {
        SCOPED_TRACE (name);
        // The folder bears the same name as the file in it, which gives each format a folder of
        // its own to list at the end.
        const auto dest = file (name).getChildFile (name);
        PendingOutputFile pending;
        ASSERT_TRUE (pending.open (dest, dest.getFileExtension(), 44100, 1, 16, {}));
        const auto buffer = quantisedNoise (1, 20000, 16, 3);
        ASSERT_TRUE (pending.writeFrames (buffer.getArrayOfReadPointers(), buffer.getNumSamples()));

        // The writing so far went to a temporary file, so the destination's name is still free.
        // The other file takes it after the audio is written and before finish moves the output
        // into place.
        ASSERT_TRUE (dest.replaceWithText ("someone else's file"));
        EXPECT_FALSE (pending.finish());
        EXPECT_EQ (dest.loadFileAsString(), "someone else's file");
        // pending is still alive at this point, so it is finish itself, and not the destructor,
        // that has removed the temporary file.
        EXPECT_EQ (filesBelow (file (name)), juce::StringArray (name));
    }
}

TEST_F (OutputWritingTest, FlacReadBackCatchesDamageOnDisk)
{
    const auto dest = file ("damaged.flac");
    PendingOutputFile pending;
    ASSERT_TRUE (pending.open (dest, ".flac", 44100, 2, 16, {}));
    const auto buffer = quantisedNoise (2, 200000, 16, 11);
    ASSERT_TRUE (pending.writeFrames (buffer.getArrayOfReadPointers(), buffer.getNumSamples()));

    // Flip a byte of audio that has already reached the disk; the encoder never notices.
    const auto temp = pending.getTemporaryFile();
    // The writer is still open and may hold its latest data in memory. A size above 100000 bytes
    // shows that the byte at offset 50000 is already on disk and well inside the audio.
    ASSERT_GT (temp.getSize(), 100000);
    {
        std::fstream f (temp.getFullPathName().toStdString(), std::ios::in | std::ios::out | std::ios::binary);
        if (! f.is_open() && plexatest::onWindows)
            GTEST_SKIP() << "Windows locks a file being written against other writers, so no damage can be made";
        f.seekg (50000);
        char b = 0;
        f.read (&b, 1);
        // XOR with a value other than zero changes the byte whatever it was, so the damage cannot
        // turn out to be no change.
        b = static_cast<char> (b ^ 0x5a);
        // Reading moved the position on by one, and a file stream needs a seek between a read and
        // a write anyway.
        f.seekp (50000);
        f.write (&b, 1);
    }

    // All the writes succeeded, so only reading the finished file back can reveal the damage.
    // finish then has to refuse to publish the file and remove it.
    EXPECT_FALSE (pending.finish());
    EXPECT_FALSE (dest.exists());
    EXPECT_TRUE (filesBelow (folder).isEmpty());
}

TEST_F (OutputWritingTest, FullFilesystemFailsWritesAndCopies)
{
    ScopedTmpfs small (file ("small"), "size=256k");
    if (! small.mounted)
        GTEST_SKIP() << "mounting a 256 KiB tmpfs is not permitted here";

    // About 1.1 MB of audio: far more than fits.
    const auto buffer = quantisedNoise (2, 140000, 16, 5);
    // On disk this is 140000 frames of 4 bytes, 560000 bytes of PCM against the 262144 the mount
    // holds, and noise gives FLAC almost nothing to save.
    for (const auto* name : { "big.wav", "big.aif", "big.flac" })
    {
        SCOPED_TRACE (name);
        const auto dest = small.dir.getChildFile ("Mono Files").getChildFile (name);
        EXPECT_FALSE (writeBufferToFile (dest, dest.getFileExtension(), buffer, 44100, 16, {}));
        EXPECT_FALSE (dest.exists());
        EXPECT_TRUE (filesBelow (small.dir).isEmpty()) << filesBelow (small.dir).joinIntoString (", ");
    }

    // The source lies outside the small mount, so it is complete and only the copy runs out of
    // space.
    ASSERT_TRUE (writeAudioFile (file ("source.wav"), buffer, 44100, 16));
    EXPECT_EQ (copyFileVerified (file ("source.wav"), small.dir.getChildFile ("copy.wav")), CopyOutcome::Failed);
    EXPECT_TRUE (filesBelow (small.dir).isEmpty());

    // A file that fits still goes through.
    const auto little = quantisedNoise (1, 2000, 16, 6);
    // 2000 mono frames at 16 bits take 4000 bytes plus a header. That they fit also shows that the
    // failed attempts above gave their space back.
    EXPECT_TRUE (writeBufferToFile (small.dir.getChildFile ("small.wav"), ".wav", little, 44100, 16, {}));
}

//==============================================================================
TEST_F (OutputWritingTest, CopiesAreByteIdenticalAndNeverReplace)
{
    const auto buffer = quantisedNoise (2, 3000, 24, 9);
    ASSERT_TRUE (file ("in").createDirectory().wasOk());
    ASSERT_TRUE (writeAudioFile (file ("in/a.wav"), buffer, 48000, 24));
    ASSERT_TRUE (writeAudioFile (file ("in/b.flac"), buffer, 48000, 24));

    // The folders out and out/sub do not exist yet, so the copy has to create them.
    EXPECT_EQ (copyFileVerified (file ("in/a.wav"), file ("out/sub/a.wav")), CopyOutcome::Copied);
    EXPECT_EQ (fileBytes (file ("out/sub/a.wav")), fileBytes (file ("in/a.wav")));
    EXPECT_EQ (copyFileVerified (file ("in/b.flac"), file ("out/b.flac")), CopyOutcome::Copied);
    EXPECT_EQ (fileBytes (file ("out/b.flac")), fileBytes (file ("in/b.flac")));

    // A source with other content is used on purpose: had the copy replaced the file, the
    // comparison of bytes below would show it.
    EXPECT_EQ (copyFileVerified (file ("in/b.flac"), file ("out/sub/a.wav")), CopyOutcome::DestinationExists);
    EXPECT_EQ (fileBytes (file ("out/sub/a.wav")), fileBytes (file ("in/a.wav")));
    EXPECT_EQ (filesBelow (file ("out")), juce::StringArray ({ "b.flac", "sub/a.wav" }));
}

TEST_F (OutputWritingTest, TruncatedCopiesFail)
{
    // A source cut short copies consistently, so only the copy's own check can catch it.
    for (const auto* name : { "cut.wav", "cut.flac" })
    {
        SCOPED_TRACE (name);
        const auto whole = file ("whole").getChildFile (name);
        ASSERT_TRUE (file ("whole").createDirectory().wasOk());
        ASSERT_TRUE (writeBufferToFile (whole, whole.getFileExtension(), quantisedNoise (1, 40000, 16, 2), 44100, 16, {}));
        auto bytes = fileBytes (whole);
        // The cut takes 100 bytes off the end and leaves the header alone. The WAV header still
        // promises 40000 frames, 80000 bytes of audio, which the file no longer has.
        bytes.setSize (bytes.getSize() - 100);
        ASSERT_TRUE (file ("in").createDirectory().wasOk());
        ASSERT_TRUE (writeBytes (file ("in").getChildFile (name), bytes));

        EXPECT_EQ (copyFileVerified (file ("in").getChildFile (name), file ("out").getChildFile (name)), CopyOutcome::Failed);
        EXPECT_TRUE (filesBelow (file ("out")).isEmpty());
        // The whole file copies.
        EXPECT_EQ (copyFileVerified (whole, file ("ok").getChildFile (name)), CopyOutcome::Copied);
    }
}

TEST_F (OutputWritingTest, LongestNamesThatFitAreWrittenAndCopied)
{
    // Final names of 255 bytes (the common limit), in ASCII and in two-byte characters.
    const auto buffer = quantisedNoise (1, 3000, 16, 12);
    ASSERT_TRUE (writeAudioFile (file ("source.wav"), buffer, 44100, 16));
    const juce::String twoByte (juce::CharPointer_UTF8 ("\xc3\xa9")); // é
    // With ".wav" both names come to exactly 255 bytes: 251 + 4 for the plain one, and 125 * 2 + 1
    // + 4 for the accented one, which has far fewer characters.
    const auto ascii = juce::String::repeatedString ("a", 251);
    const auto accented = juce::String::repeatedString (twoByte, 125) + "b";
    ASSERT_TRUE (file ("out").createDirectory().wasOk());

    for (const auto& stem : { ascii, accented })
    {
        const auto out = file ("out").getChildFile (stem + ".wav");
        ASSERT_EQ (out.getFileName().getNumBytesAsUTF8(), 255u);
        SCOPED_TRACE (out.getFileName().substring (0, 8));

        // A temporary name is longer than the final one by its marker, so here the stem has to be
        // shortened to make room while "_temp" and the extension survive.
        const auto temp = createTemporaryBeside (out);
        ASSERT_NE (temp, nullptr) << lastOutputFailureReason();
        EXPECT_LE (temp->getFile().getFileName().getNumBytesAsUTF8(), 255u);
        EXPECT_TRUE (temp->getFile().getFileName().endsWith (".wav"));
        EXPECT_TRUE (temp->getFile().getFileName().contains ("_temp"));
        EXPECT_TRUE (temp->getFile().existsAsFile()) << "the temporary name is claimed on disk";

        // Swapping the first character gives new names near the limit: the plain one stays at 255
        // bytes, and the accented one drops to 254 because a two-byte character gives way to one
        // byte.
        const auto copied = out.getSiblingFile ("c" + out.getFileName().substring (1));
        EXPECT_EQ (copyFileVerified (file ("source.wav"), copied), CopyOutcome::Copied) << lastOutputFailureReason();
        EXPECT_EQ (fileBytes (copied), fileBytes (file ("source.wav")));

        const auto written = out.getSiblingFile ("w" + out.getFileName().substring (1));
        EXPECT_TRUE (writeBufferToFile (written, ".wav", buffer, 44100, 16, {})) << lastOutputFailureReason();
    }
    // Two stems, each with one copy and one written file, make four.
    EXPECT_EQ (filesBelow (file ("out")).size(), 4) << "the copies and the written files; the unused temporaries are gone";
}

TEST_F (OutputWritingTest, FailuresRecordTheSystemsReason)
{
    const auto buffer = quantisedNoise (1, 3000, 16, 13);
    ASSERT_TRUE (writeAudioFile (file ("source.wav"), buffer, 44100, 16));

    // 252 characters and ".wav" make 256 bytes, one more than the common limit.
    const auto tooLong = file ("out").getChildFile (juce::String::repeatedString ("x", 252) + ".wav");
    EXPECT_FALSE (writeBufferToFile (tooLong, ".wav", buffer, 44100, 16, {}));
#if defined(_WIN32)
    // Windows versions (and wine) name an over-long name in different words; a cause is still given.
    EXPECT_NE (lastOutputFailureReason(), "");
    EXPECT_EQ (copyFileVerified (file ("source.wav"), tooLong), CopyOutcome::Failed);
    EXPECT_NE (lastOutputFailureReason(), "");
#else
    EXPECT_EQ (lastOutputFailureReason(), "File name too long");
    EXPECT_EQ (copyFileVerified (file ("source.wav"), tooLong), CopyOutcome::Failed);
    EXPECT_EQ (lastOutputFailureReason(), "File name too long");
#endif

    EXPECT_EQ (copyFileVerified (file ("gone.wav"), file ("out/gone.wav")), CopyOutcome::Failed);
    EXPECT_EQ (lastOutputFailureReason(), "the source file no longer exists");

    {
        // The audio alone needs 6000 bytes, so the write hits the limit part way. The simulated
        // full disk reports the same wording on every platform, which is why this check stands
        // outside the #if.
        const CheckedAudioOutputStream::ScopedByteLimit full (1000);
        EXPECT_FALSE (writeBufferToFile (file ("out/full.wav"), ".wav", buffer, 44100, 16, {}));
        EXPECT_EQ (lastOutputFailureReason(), "No space left on device");
    }

    EXPECT_TRUE (writeBufferToFile (file ("out/fine.wav"), ".wav", buffer, 44100, 16, {}));
    EXPECT_TRUE (lastOutputFailureReason().isEmpty()) << "a new output starts without an old cause";
    EXPECT_EQ (filesBelow (file ("out")), juce::StringArray ({ "fine.wav" }));
}

TEST (OutputFailureReason, TheFirstCauseOnAThreadIsKeptAndALongOneIsCutAtAWholeCharacter)
{
    // Earlier work on this thread may have left a cause behind, and since the first one is kept it
    // would hide those noted here.
    clearOutputFailureReason();
    noteOutputFailureReason ("No space left on device");
    noteOutputFailureReason ("a later cause");
    EXPECT_EQ (lastOutputFailureReason(), "No space left on device");

    // Starts with a text that is not empty, so the empty string found afterwards must have come
    // from the other thread's call.
    juce::String seenElsewhere ("not asked");
    std::thread other ([&seenElsewhere] { seenElsewhere = lastOutputFailureReason(); });
    other.join();
    EXPECT_EQ (seenElsewhere, "") << "each thread has its own cause";

    // Names in a cause can be long and in any script: after two ASCII letters, "é" (two bytes)
    // repeated cannot end on a whole character at the room's edge of 1023 bytes and a null.
    const auto longName = "xx" + juce::String::repeatedString (juce::CharPointer_UTF8 ("\xc3\xa9"), 1023);
    // The text is 2 + 1023 * 2 = 2048 bytes, twice the room. Of 1023 bytes the two letters leave
    // 1021, enough for 510 whole "é" and one byte over, so what is kept is 512 characters in 1022
    // bytes; a cut at the byte limit would split a character.
    clearOutputFailureReason();
    noteOutputFailureReason (longName);
    const auto kept = lastOutputFailureReason();
    EXPECT_GT (kept.length(), 400);
    EXPECT_TRUE (longName.startsWith (kept));
    EXPECT_TRUE (kept.containsOnly (juce::CharPointer_UTF8 ("x\xc3\xa9")));
    EXPECT_TRUE (kept.endsWith (juce::CharPointer_UTF8 ("\xc3\xa9")));
    // Clearing makes the next expectation possible and leaves no cause behind on this thread for
    // later tests.
    clearOutputFailureReason();
    EXPECT_EQ (lastOutputFailureReason(), "");
}

TEST_F (OutputWritingTest, MoveNeverReplacesAnExistingFile)
{
    ASSERT_TRUE (file ("from").replaceWithText ("new"));
    ASSERT_TRUE (file ("to").replaceWithText ("old"));

    bool existed = false;
    // The flag tells a taken name apart from other failures. Both files must keep their content,
    // so the refusal loses neither the old file nor the new one.
    EXPECT_FALSE (moveFileWithoutReplacing (file ("from"), file ("to"), &existed));
    EXPECT_TRUE (existed);
    EXPECT_EQ (file ("to").loadFileAsString(), "old");
    EXPECT_EQ (file ("from").loadFileAsString(), "new");

    // existed is still true from the refused move, so this also checks that a successful move sets
    // it back to false.
    EXPECT_TRUE (moveFileWithoutReplacing (file ("from"), file ("free"), &existed));
    EXPECT_FALSE (existed);
    EXPECT_EQ (file ("free").loadFileAsString(), "new");
    EXPECT_FALSE (file ("from").exists());
}

//==============================================================================
TEST_F (OutputWritingTest, PairJoinsToTheLongerLengthWithSilentPadding)
{
    // The lengths differ by 200 frames and the seeds differ too, so swapped channels or a missing
    // pad could not go unnoticed.
    ASSERT_TRUE (writeAudioFile (file ("Kick L.wav"), quantisedNoise (1, 1000, 24, 21), 48000, 24));
    ASSERT_TRUE (writeAudioFile (file ("Kick R.wav"), quantisedNoise (1, 1200, 24, 22), 48000, 24));
    juce::AudioBuffer<float> left, right;
    double rate = 0;
    int bits = 0;
    // The sources are read back to serve as the reference, so the joined file is compared with
    // what a reader actually gets from them.
    ASSERT_TRUE (readAudioFile (file ("Kick L.wav"), left, rate, bits));
    ASSERT_TRUE (readAudioFile (file ("Kick R.wav"), right, rate, bits));

    LRPair pair;
    pair.left = file ("Kick L.wav");
    pair.right = file ("Kick R.wav");
    pair.baseName = "Kick";
    pair.sampleRate = 48000;
    pair.bitsPerSample = 24;
    pair.lengthInSamples = 1200;
    pair.lengthDifference = 200;
    pair.needsPadding = true;

    const auto dest = file ("out/Kick_ST.wav");
    // Zero for the rate and the depth keeps those of the sources: the result below has 24 bits and
    // 1200 frames. Normalisation is off, so the samples must pass through unchanged.
    ASSERT_TRUE (joinPairToStereo (formats, { pair.left, pair.right, pair.lengthInSamples, pair.sampleRate }, dest, ConversionOptions {}.withSampleRate (0).withBitDepth (0).withNormalisation (false, -1.0), false));

    juce::AudioBuffer<float> joined;
    ASSERT_TRUE (readAudioFile (dest, joined, rate, bits));
    ASSERT_EQ (joined.getNumChannels(), 2);
    ASSERT_EQ (joined.getNumSamples(), 1200);
    EXPECT_EQ (bits, 24);
    // Only the first 1000 frames of the left channel come from its file, while the right one is
    // compared over all 1200.
    EXPECT_EQ (std::memcmp (joined.getReadPointer (0), left.getReadPointer (0), 1000 * sizeof (float)), 0);
    EXPECT_EQ (std::memcmp (joined.getReadPointer (1), right.getReadPointer (0), 1200 * sizeof (float)), 0);
    // A magnitude cannot be negative, so at most 0.0 means that the 200 padded frames are exactly
    // silent.
    EXPECT_LE (joined.getMagnitude (0, 1000, 200), 0.0f);

    // Normalised to -6 dBFS at 16 bits: full-scale noise counts as clipped, so the peak lands
    // 0.01 dB below the target, within one step.
    const auto normalised = file ("out/Kick_ST_2.wav");
    ASSERT_TRUE (joinPairToStereo (formats, { pair.left, pair.right, pair.lengthInSamples, pair.sampleRate }, normalised, ConversionOptions {}.withSampleRate (0).withBitDepth (16).withNormalisation (true, -6.0), true));
    ASSERT_TRUE (readAudioFile (normalised, joined, rate, bits));
    EXPECT_EQ (bits, 16);
    // -6.01 dB is about 0.50061 and -6 dB about 0.50119, some 19 steps of 1/32768 apart. A
    // tolerance of one step therefore tells the reduced target from the plain one.
    EXPECT_NEAR (joined.getMagnitude (0, joined.getNumSamples()), std::pow (10.0, -6.01 / 20.0), 1.0 / 32768.0);

    // A mismatched pair (stereo right file) fails and leaves nothing.
    ASSERT_TRUE (writeAudioFile (file ("Kick R.wav"), quantisedNoise (2, 1200, 24, 23), 48000, 24));
    // The pair still describes the earlier mono file, so the join has to notice the second channel
    // when it opens the source.
    EXPECT_FALSE (joinPairToStereo (formats, { pair.left, pair.right, pair.lengthInSamples, pair.sampleRate }, file ("out/bad.wav"), ConversionOptions {}.withSampleRate (0).withBitDepth (0).withNormalisation (false, -1.0), false));
    EXPECT_EQ (filesBelow (file ("out")), juce::StringArray ({ "Kick_ST.wav", "Kick_ST_2.wav" }));
}

TEST_F (OutputWritingTest, CopyOfASourceSwappedForAPipeFailsAtOnce)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no named pipes in the file system";
#else
    // Nothing ever writes into the pipe: a copy that opened it as a plain file would block for ever.
    ASSERT_EQ (::mkfifo (file ("swapped.wav").getFullPathName().toRawUTF8(), 0600), 0);
    // The counter is an unsigned 32-bit number, so the difference taken below stays right even if
    // it wraps round in between.
    const auto started = juce::Time::getMillisecondCounter();
    EXPECT_EQ (copyFileVerified (file ("swapped.wav"), file ("out/copy.wav")), CopyOutcome::Failed);
    // Five seconds is a generous bound for a refusal that needs no data, so a slow machine does
    // not fail the test. An attempt that blocked for good would never reach this line.
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u);
    EXPECT_TRUE (filesBelow (file ("out")).isEmpty());
#endif
}
