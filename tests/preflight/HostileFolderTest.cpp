// Folders as strangers, old drives and network shares hand them over: named pipes, names that
// are not UTF-8, link graphs, float audio that is not finite.
#include "common/TestSupport.h"
#include "common/Portable.h"
#include "app/ProcessingSettings.h"
#include "engine/AudioInput.h"
#include "engine/ProcessingRun.h"
#include "preflight/ContentHash.h"
#include "preflight/Preflight.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#if ! defined(_WIN32)
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <sys/wait.h>
 #include <unistd.h>
#endif

namespace
{
using plexatest::expectLines;
using Lines = std::vector<juce::String>;

// Built through CharPointer_UTF8 because a plain char literal given to juce::String is expected to
// be ASCII. It joins a file name and the reason in the expected lines.
const juce::String emDash (juce::CharPointer_UTF8 (" \xe2\x80\x94 "));

class HostileFolderTest : public plexatest::TempFolderTest
{
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        // These formats serve the calls made on the test's own thread; the preflight worker
        // registers its own.
        formats.registerBasicFormats();
    }

    // A tenth of a second of mono audio, small enough to show as 0MB. Missing parent folders are
    // created, so names like "open/a.wav" work. A failed ASSERT leaves only this helper, and the
    // test goes on.
    void writeWav (const juce::File& f)
    {
        f.getParentDirectory().createDirectory();
        ASSERT_TRUE (plexatest::writeAudioFile (f, plexatest::makeBuffer (1, 800, [] (int, int i) { return plexatest::sine (i, 8000.0, 440.0, 0.5); }),
                                                8000.0, 16));
    }

    /** The path of a child of the folder given as raw bytes (which need not be UTF-8). */
    [[nodiscard]] std::string rawPath (const std::string& relative) const
    {
        // Joined as bytes in a std::string for the POSIX calls, so that a name that is not valid
        // text does not pass through juce::String on the way.
        return std::string (folder.getFullPathName().toRawUTF8()) + "/" + relative;
    }

    /** A preflight on its own juce::Thread, so that a hang fails the test instead of stalling it. */
    std::optional<PreflightResult> preflight (const juce::File& target, bool includeSubfolders = true)
    {
        struct Worker final : juce::Thread
        {
            Worker (PreflightRequest r) : juce::Thread ("hostile preflight"), request (std::move (r)) {}
            void run() override
            {
                // The thread has its own format manager and a copy of the request, so it shares
                // neither with the test while it runs.
                juce::AudioFormatManager threadFormats;
                threadFormats.registerBasicFormats();
                result = runPreflight (request, threadFormats);
            }
            PreflightRequest request;
            // Stays empty until runPreflight has returned, so callers check has_value before
            // looking inside.
            std::optional<PreflightResult> result;
        };

        PreflightRequest request;
        request.targetFolder = target.getFullPathName();
        request.includeSubfolders = includeSubfolders;
        Worker worker (request);
        worker.startThread();
        const bool ended = worker.waitForThreadToExit (20000);
        if (! ended)
        {
            // Records the failure first, then frees the thread. Opening a pipe for writing with
            // O_NONBLOCK fails at once when no reader waits; when one does, the open succeeds and
            // lets it go on, and closing gives it the end of the data.
            ADD_FAILURE() << "the preflight did not finish";
#if ! defined(_WIN32)
            // Whatever it waits on, a writer on every pipe of the folder lets it go.
            for (const auto& e : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
                if (const int fd = ::open (e.getFile().getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK); fd >= 0)
                    ::close (fd);
#endif
            // A negative time means wait without limit, not kill. The worker lives on this stack
            // frame and must have ended before the function returns.
            worker.stopThread (-1);
        }
        return worker.result;
    }

    juce::AudioFormatManager formats;
};

// Keeps the order of the list and cuts off the temporary folder, so the expected lines can be
// written as constants.
Lines relativePaths (const std::vector<juce::File>& files, const juce::File& root)
{
    Lines out;
    for (const auto& f : files)
        out.push_back (f.getRelativePathFrom (root));
    return out;
}

TEST_F (HostileFolderTest, NamedPipesAreNeverOpened)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no named pipes inside folders (mkfifo)";
#else
    writeWav (file ("real.wav"));
    // Mode 0600 lets the owner read the pipe, so a refusal comes from the kind of file and not
    // from its permissions. Opening it for reading in the usual way would wait for a writer that
    // does not exist here.
    ASSERT_EQ (::mkfifo (file ("pipe.wav").getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE (file ("pipe.wav").createSymbolicLink (file ("link to pipe.wav"), false));

    // Listed: regular files only, links followed.
    expectLines (relativePaths (collectAudioFiles (folder, false), folder), { "real.wav" });
    expectLines (relativePaths (collectAudioFiles (folder, true), folder), { "real.wav" });

    // Opened by name anyway (a file swapped for a pipe after the scan): refused at once.
    EXPECT_EQ (openAudioReader (formats, file ("pipe.wav")), nullptr);
    // The link is judged by what it leads to, as a link to a pipe would block just like the pipe.
    EXPECT_EQ (openAudioReader (formats, file ("link to pipe.wav")), nullptr);
    EXPECT_EQ (openRegularFileStream (file ("pipe.wav")), nullptr);
    EXPECT_EQ (fileContentHash (file ("pipe.wav")), "");
    EXPECT_EQ (validateForProcessing (formats, file ("pipe.wav"), true, 0, 0, false), "Could not open audio file.");

    // Pipes are passed over in silence: one file is found and the start stays open, unlike with
    // the unreadable names and folders in the tests below.
    const auto result = preflight (folder);
    ASSERT_TRUE (result.has_value());
    EXPECT_EQ (result->files.size(), 1u);
    EXPECT_FALSE (result->startBlocked);
#endif
}

TEST_F (HostileFolderTest, NamesThatAreNotUtf8AreListedAndBlockStart)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows names files in UTF-16: a name that is not valid text cannot be made";
#else
    // The files are made under plain names and then renamed with raw bytes, because writeWav takes
    // a juce::File and cannot be given such a name.
    writeWav (file ("ok.wav"));
    writeWav (file ("a.wav"));
    writeWav (file ("b.wav"));
    writeWav (file ("c.wav"));
    ASSERT_TRUE (file ("notes.txt").create().wasOk());
    ASSERT_EQ (::mkdir (rawPath ("sub\xe9").c_str(), 0700), 0);
    ASSERT_EQ (::rename (file ("a.wav").getFullPathName().toRawUTF8(), rawPath ("caf\xe9.wav").c_str()), 0); // Latin-1 "café.wav"
    ASSERT_EQ (::rename (file ("b.wav").getFullPathName().toRawUTF8(), rawPath ("sub\xe9/inner.wav").c_str()), 0);
    ASSERT_EQ (::rename (file ("c.wav").getFullPathName().toRawUTF8(), rawPath ("x\xf0.WAV").c_str()), 0); // cut off inside a sequence
    // A text file with the same kind of name. It must not appear in the lists, as a bad name
    // matters only where the ending is that of an audio file.
    ASSERT_EQ (::rename (file ("notes.txt").getFullPathName().toRawUTF8(), rawPath ("caf\xe9.txt").c_str()), 0);

    const auto scan = scanAudioFolder (folder, true);
    expectLines (relativePaths (scan.files, folder), { "ok.wav" });
    // The offending byte is shown as the text \xE9 and the rest of the name stays legible. The
    // damaged part may be the file's name or a folder above it, and the ending .WAV counts in
    // capitals too.
    expectLines (scan.unreadableNames, { "caf\\xE9.wav", "sub\\xE9/inner.wav", "x\\xF0.WAV" });
    expectLines (scanAudioFolder (folder, false).unreadableNames, { "caf\\xE9.wav", "x\\xF0.WAV" });

    const auto result = preflight (folder);
    ASSERT_TRUE (result.has_value());
    // Starting would leave these files out of the output, so one such name is enough to block it,
    // even with a good file beside it.
    EXPECT_TRUE (result->startBlocked);
    expectLines (relativePaths (result->files, folder), { "ok.wav" });
    // The first nine lines run from the heading to the first numbered file; what follows is not
    // part of this test.
    const Lines head (result->terminalLines.begin(), result->terminalLines.begin() + 9);
    // The count of 4 is ok.wav plus the three unreadable names. These come first and carry no
    // number, so ok.wav is still 001.
    expectLines (head, { "Target folder path:", folder.getFullPathName(), "",
                         "Found 4 audio files in " + folder.getFileName() + ":", "",
                         "caf\\xE9.wav" + emDash + unreadableNameText,
                         "sub\\xE9/inner.wav" + emDash + unreadableNameText,
                         "x\\xF0.WAV" + emDash + unreadableNameText,
                         "001 ok.wav (mono, size 0MB)" });
    EXPECT_NE (std::find (result->reportLines.begin(), result->reportLines.end(), "caf\\xE9.wav" + emDash + unreadableNameText),
               result->reportLines.end());
#endif
}

TEST_F (HostileFolderTest, TargetFolderNamedInLatin1IsNotAnEmptyFolder)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows names files in UTF-16: a name that is not valid text cannot be made";
#else
    ASSERT_EQ (::mkdir (rawPath ("fold\xe9r").c_str(), 0700), 0);
    writeWav (file ("a.wav"));
    ASSERT_EQ (::rename (file ("a.wav").getFullPathName().toRawUTF8(), rawPath ("fold\xe9r/a.wav").c_str()), 0);

    // The path as the program receives it from a command line or a drop: its bytes as they are.
    const juce::File target (juce::String::fromUTF8 (rawPath ("fold\xe9r").c_str()));
    const auto result = preflight (target);
    ASSERT_TRUE (result.has_value());
    EXPECT_TRUE (result->startBlocked);
    // An empty file list alone would look like a folder without audio. The blocked start and the
    // count of 1 below tell the two apart.
    EXPECT_TRUE (result->files.empty());
    const auto shown = folder.getFullPathName() + "/fold\\xE9r";
    // The name a.wav is plain text. It is listed as unreadable because the folder above it is not,
    // and its path is therefore no use.
    expectLines (result->terminalLines, { "Target folder path:", shown, "", "Found 1 audio files in fold\\xE9r:", "",
                                          "a.wav" + emDash + unreadableNameText, "" });
#endif
}

TEST_F (HostileFolderTest, EveryRealFolderIsSearchedOnceHoweverManyLinksLeadToIt)
{
    // Seventeen folders outside the target, each holding two links to the next; the last holds one
    // file. Every path through the links would be 2^17 listings of that file.
    const auto store = folder.getChildFile ("store");
    const auto target = folder.getChildFile ("target");
    ASSERT_TRUE (target.createDirectory().wasOk());
    // Folders d0 to d16. Two links in the target and two in each of the first sixteen folders
    // double the paths 17 times, which gives 131072 ways to one file.
    constexpr int levels = 17;
    for (int i = 0; i < levels; ++i)
        ASSERT_TRUE (store.getChildFile ("d" + juce::String (i)).createDirectory().wasOk());
    writeWav (store.getChildFile ("d16/only.wav"));
    if (plexatest::onWindows)
    {
        // Tries one link before building the graph, so a missing privilege skips the test instead
        // of failing it. The probe is deleted in either case and does not take part in the scan.
        const auto probe = store.getChildFile ("probe");
        const bool made = store.getChildFile ("d1").createSymbolicLink (probe, false);
        (void) probe.deleteFile();
        if (! made)
            GTEST_SKIP() << "creating symbolic links needs a privilege on Windows that this account lacks";
    }

    std::vector<juce::File> links;
    for (int i = 0; i < levels - 1; ++i)
        for (const auto* name : { "left", "right" })
        {
            links.push_back (store.getChildFile ("d" + juce::String (i)).getChildFile (name));
            // The folder linked to is the object and the new link is the argument. false means
            // that something already there is not overwritten.
            ASSERT_TRUE (store.getChildFile ("d" + juce::String (i + 1)).createSymbolicLink (links.back(), false));
        }
    for (const auto* name : { "left", "right" })
    {
        links.push_back (target.getChildFile (name));
        ASSERT_TRUE (store.getChildFile ("d0").createSymbolicLink (links.back(), false));
    }

    const auto found = relativePaths (collectAudioFiles (target, true), target);
    ASSERT_EQ (found.size(), 1u);
    // The one listing uses the first path in name order, left at every step: one step from the
    // target into d0 and sixteen more to d16.
    EXPECT_EQ (found[0], "left/" + juce::String::repeatedString ("left/", levels - 1) + "only.wav");

    for (auto& l : links)
        (void) l.deleteFile();
}

TEST_F (HostileFolderTest, FoldersThatCannotBeListedAreNamedAndBlockStart)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no permission bits (chmod 0) to make a folder unlistable";
#else
    writeWav (file ("open/a.wav"));
    writeWav (file ("closed/b.wav"));
    // The child may run under another user id, so the base folder and "open" must be readable for
    // everyone. Otherwise they would be reported as well and hide what is being tested.
    ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0755), 0);
    ASSERT_EQ (::chmod (file ("open").getFullPathName().toRawUTF8(), 0755), 0);
    ASSERT_EQ (::chmod (file ("closed").getFullPathName().toRawUTF8(), 0), 0);

    // Permissions do not hold for root, so the scan runs in a child that is not.
    const auto child = ::fork();
    if (child == 0)
    {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Exit code 2 keeps a failure here apart from a wrong result.
        if (::geteuid() == 0 && (::setgid (65534) != 0 || ::setuid (65534) != 0))
            std::_Exit (2);
        const auto scan = scanAudioFolder (folder, true);
        // Gathered in a bool and not in EXPECT checks, since a failure recorded in the child would
        // not reach the parent's test result. The exit status is what carries the answer.
        const bool expected = scan.files.size() == 1 && scan.files[0] == file ("open/a.wav") && scan.unreadableNames.empty()
                              && scan.unreadableFolders == std::vector<juce::String> { "closed/" };
        const auto result = preflight (folder);
        const bool blocked = result.has_value() && result->startBlocked
                             && std::find (result->terminalLines.begin(), result->terminalLines.end(),
                                           "closed/" + emDash + unreadableFolderText)
                                    != result->terminalLines.end();
        // _Exit ends the child without destructors or exit handlers, which would otherwise run a
        // second time on its copy of the parent's state.
        std::_Exit (expected && blocked ? 0 : 1);
    }
    // fork gives -1 on failure, and that must not be passed on to waitpid, where it means any
    // child.
    ASSERT_GT (child, 0);
    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    (void) ::chmod (file ("closed").getFullPathName().toRawUTF8(), 0700);
    // Checked after the folder has its permissions back, because a failing ASSERT leaves the test
    // at once and the folder would stay closed.
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0) << "2: could not drop root; 1: the closed folder was not reported";
#endif
}

/** A 32-bit float WAV whose right channel holds one value that is not finite. */
void writeFloatWavWith (const juce::File& f, float bad)
{
    // Written first as ordinary finite audio, so the header is valid and exactly one value differs
    // afterwards.
    ASSERT_TRUE (plexatest::writeRawWav (f, plexatest::makeBuffer (2, 1000, [] (int c, int i) { return plexatest::sine (i, 8000.0, 440.0 + c, 0.5); }),
                                         8000, 32, true));
    auto bytes = plexatest::fileBytes (f);
    const auto* raw = static_cast<const char*> (bytes.getData());
    const char* const tag = "data";
    // Searches for the id of the data chunk instead of assuming a header length. If it is missing,
    // search returns the end, data equals the size and the next check fails.
    const auto data = static_cast<size_t> (std::search (raw, raw + bytes.getSize(), tag, tag + 4) - raw);
    ASSERT_LT (data, bytes.getSize());
    juce::uint32 bits = 0;
    // memcpy takes the float's bits as they are; a cast would convert the value. WAV stores them
    // with the low byte first, hence the swap on big-endian machines.
    std::memcpy (&bits, &bad, 4);
    const auto littleEndian = juce::ByteOrder::swapIfBigEndian (bits);
    // Skips 8 bytes of chunk id and length, then goes to frame 500, channel 1: (500 * 2 + 1) * 4 =
    // 4004 bytes into the samples.
    bytes.copyFrom (&littleEndian, static_cast<int> (data + 8 + (500 * 2 + 1) * 4), 4);
    ASSERT_TRUE (plexatest::writeBytes (f, bytes));
}

TEST_F (HostileFolderTest, FloatAudioThatIsNotFiniteIsBlockedInThePreflightAndRefusedByTheRun)
{
    writeWav (file ("fine.wav"));
    writeFloatWavWith (file ("inf.wav"), std::numeric_limits<float>::infinity());

    const auto result = preflight (folder);
    ASSERT_TRUE (result.has_value());
    EXPECT_TRUE (result->startBlocked);
    // The file keeps its number, 002 after fine.wav in name order, because it can be opened and
    // named; the fault lies in its samples.
    EXPECT_NE (std::find (result->terminalLines.begin(), result->terminalLines.end(),
                          "002 inf.wav" + emDash + nonFiniteSamplesText),
               result->terminalLines.end());

    // Run with and without normalising, so that the refusal does not depend on that setting.
    for (const bool normalise : { false, true })
    {
        SCOPED_TRACE (normalise ? "normalising" : "plain");
        ProcessingSettings settings;
        settings.normaliseOn = normalise ? 1 : 0;
        // Handed to the run directly, without the preflight's result, so the run has to find the
        // bad value itself.
        juce::StringArray files { file ("fine.wav").getFullPathName(), file ("inf.wav").getFullPathName() };

        juce::String error;
        ProcessingRun::Callbacks callbacks;
        callbacks.onError = [&] (ProcessingRun::ErrorKind, const juce::String& text) { error = text; };
        ProcessingRun run (makeProcessingRequest (settings, folder.getFullPathName(), files), formats, callbacks);

        EXPECT_EQ (run.run(), ProcessingRun::Outcome::Failed);
        EXPECT_EQ (error, juce::String ("inf.wav: ") + nonFiniteSamplesText);
        // No output folder remains, although fine.wav comes first in the list and has nothing
        // wrong with it. The second pass of the loop therefore starts from the same folder as the
        // first.
        EXPECT_FALSE (folder.getChildFile ("plx").exists());
    }
}
} // namespace
