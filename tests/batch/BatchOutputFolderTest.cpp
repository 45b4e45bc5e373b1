// --output DIR: the plx folder is made inside DIR, the source folder only read.

#include "BatchFolderTest.h"

#include "common/Portable.h"

#include <map>

namespace
{
using plexatest::runTool;
using plexatest::ToolResult;

/** Every entry below root: relative path to its bytes (folders to "<dir>"), and root's own
    modification time, so that any change in the tree shows. The run log, named after the time of
    its run, is left out when asked. */
std::map<juce::String, juce::MemoryBlock> treeOf (const juce::File& root, bool withoutRunLog = false)
{
    // A map keeps its keys sorted, so two trees compare equal whatever order the directory
    // iterator went through them.
    std::map<juce::String, juce::MemoryBlock> tree;
    for (const auto& entry : juce::RangedDirectoryIterator (root, true, "*", juce::File::findFilesAndDirectories))
    {
        const auto& f = entry.getFile();
        // Paths are relative to root, so that trees at different places can be compared, as the
        // run inside a copy is with the one in outRoot below.
        const auto name = f.getRelativePathFrom (root);
        if (withoutRunLog && f.getFileName().startsWith ("plx log "))
            continue;
        juce::MemoryBlock bytes;
        if (f.isDirectory())
            bytes.append ("<dir>", 5);
        else
            f.loadFileAsData (bytes);
        tree[name] = bytes;
    }
    return tree;
}

class BatchOutputFolder : public plexatest::BatchFolderTest
{
protected:
    void SetUp() override
    {
        BatchFolderTest::SetUp();
        outRoot = file ("Elsewhere");
        ASSERT_TRUE (outRoot.createDirectory().wasOk());
        // A negative right value changes the pitch as well as the level: the second channel then
        // plays 440 + 110 = 550 Hz at the absolute gain, so -0.8 gives two unlike channels. With
        // 1.0 both channels are identical.
        const auto tone = [] (int channels, float right) {
            return plexatest::makeBuffer (channels, 4800, [=] (int c, int i) {
                return plexatest::sine (i, 48000.0, 440.0 + 110.0 * c * (right < 0.0f ? 1.0 : 0.0), 0.5) * (c == 0 ? 1.0f : std::abs (right));
            });
        };
        ASSERT_TRUE (target.getChildFile ("Sub").createDirectory().wasOk());
        ASSERT_TRUE (plexatest::writeAudioFile (target.getChildFile ("Dual.wav"), tone (2, 1.0f), 48000.0, 24));
        ASSERT_TRUE (plexatest::writeAudioFile (target.getChildFile ("Mono.wav"), tone (1, 1.0f), 48000.0, 16));
        ASSERT_TRUE (plexatest::writeAudioFile (target.getChildFile ("Sub/Wide.wav"), tone (2, -0.8f), 48000.0, 24));
    }

    // Where --output points. It is made anew for each test and lies outside target, because a
    // folder inside the source is refused.
    juce::File outRoot;
};
} // namespace

TEST_F (BatchOutputFolder, ReadOnlySourceStaysByteIdenticalAndGetsTheOutputsOfARunInsideIt)
{
    const auto before = treeOf (target);
    // Adding or removing an entry directly in the folder changes its time, so even a file made and
    // deleted again during the run shows, which comparing the two trees would miss.
    const auto sourceTime = target.getLastModificationTime();

    // Read-only for everyone: root ignores the mode bits, so the tree is also made immutable where
    // the file system allows it.
    const auto quoted = target.getFullPathName().quoted ('\'');
    bool immutable = false;
#ifndef _WIN32
    // A non-zero result means chattr is missing, not permitted or not supported here; the test
    // then relies on the mode bits alone.
    immutable = std::system (("chattr -R +i " + quoted + " 2>/dev/null").toRawUTF8()) == 0;
#endif
    target.setReadOnly (true, true);

    const auto r = runTool ({ "--sample-rate", "44100", "--output", outRoot.getFullPathName(), target.getFullPathName() }, scratch);

    // Made writable again before the checks, so that a failing assertion cannot leave a locked
    // tree behind.
    target.setReadOnly (false, true);
    if (immutable)
    {
        EXPECT_EQ (std::system (("chattr -R -i " + quoted).toRawUTF8()), 0);
    }
    EXPECT_EQ (r.exitCode, 0) << r.err;
    EXPECT_TRUE (r.out.contains ("plx folder path: " + outRoot.getChildFile ("plx").getFullPathName())) << r.out;
    EXPECT_TRUE (treeOf (target) == before) << "the source folder changed";
    EXPECT_EQ (target.getLastModificationTime(), sourceTime);

    // The same outputs, in the same tree, as a run inside a copy of the source folder.
    const auto copy = file ("Copy");
    ASSERT_TRUE (target.copyDirectoryTo (copy));
    const auto inside = runTool ({ "--sample-rate", "44100", copy.getFullPathName() }, scratch);
    ASSERT_EQ (inside.exitCode, 0) << inside.err;
    const auto expected = treeOf (copy.getChildFile ("plx"), true);
    // Keeps two empty trees from passing as equal. Sub inside Stereo Files is one more entry than
    // the five named, hence "at least".
    EXPECT_GE (expected.size(), 5u) << "Mono Files, Stereo Files and three outputs";
    EXPECT_TRUE (treeOf (outRoot.getChildFile ("plx"), true) == expected);
    EXPECT_TRUE (outRoot.getChildFile ("plx/Stereo Files/Sub/Wide.wav").existsAsFile());
}

TEST_F (BatchOutputFolder, AFolderInsideTheSourceIsRefusedAndTheSourceItselfAccepted)
{
    // Sub exists, so the refusal is about where it lies; a folder that does not exist gets another
    // message further down.
    const auto inside = target.getChildFile ("Sub");
    const auto refused = runTool ({ "--output", inside.getFullPathName(), target.getFullPathName() }, scratch);
    EXPECT_EQ (refused.exitCode, 2);
    EXPECT_TRUE (refused.err.startsWith ("plexa-batch: --output: " + inside.getFullPathName() + " lies inside")) << refused.err;
    // The refusal has to come before anything is made, in the folder named as well as in the
    // source.
    EXPECT_FALSE (inside.getChildFile ("plx").exists());
    EXPECT_FALSE (target.getChildFile ("plx").exists());

    const auto missing = runTool ({ "--output", file ("Nowhere").getFullPathName(), target.getFullPathName() }, scratch);
    EXPECT_EQ (missing.exitCode, 2);
    EXPECT_TRUE (missing.err.contains ("--output: not a folder")) << missing.err;

    // Naming the source itself amounts to the default place, so plx is made there as in a run
    // without the option.
    const auto itself = runTool ({ "--output=" + target.getFullPathName(), target.getFullPathName() }, scratch);
    EXPECT_EQ (itself.exitCode, 0) << itself.err;
    EXPECT_TRUE (target.getChildFile ("plx/Mono Files/Mono.wav").existsAsFile());
}

#ifndef _WIN32
TEST_F (BatchOutputFolder, AnOutputFolderThatCannotBeWrittenIsFoundBeforeThePreflight)
{
    const auto quoted = outRoot.getFullPathName().quoted ('\'');
    const bool immutable = std::system (("chattr +i " + quoted + " 2>/dev/null").toRawUTF8()) == 0;
    outRoot.setReadOnly (true, false);
    // Whether the lock holds is tried out with a real file, since root can write in spite of the
    // mode bits.
    const bool writable = outRoot.getChildFile ("probe").create().wasOk();
    outRoot.getChildFile ("probe").deleteFile();

    ToolResult r;
    // The tool runs only if the folder really is locked; otherwise r stays empty and the test is
    // skipped after the clean-up.
    if (! writable)
        r = runTool ({ "--output", outRoot.getFullPathName(), target.getFullPathName() }, scratch);
    if (immutable)
    {
        EXPECT_EQ (std::system (("chattr -i " + quoted).toRawUTF8()), 0);
    }
    // Comes after chattr -i, because the mode of an immutable folder cannot be changed.
    outRoot.setReadOnly (false, false);
    if (writable)
        GTEST_SKIP() << "could not make the output folder unwritable here (no chattr, running as root)";

    // Not the 2 of a wrong argument: the folder exists and is allowed, but the system will not let
    // the tool write there.
    EXPECT_EQ (r.exitCode, 3);
    EXPECT_TRUE (r.err.startsWith ("plexa-batch: --output: cannot write in " + outRoot.getFullPathName() + ": ")) << r.err;
    EXPECT_TRUE (r.out.isEmpty()) << "refused before the preflight: " << r.out;
}
#endif
