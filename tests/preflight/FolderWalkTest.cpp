// The folder walk: the order of files (path components, the same on every platform), the folders
// it leaves out (and says so), and paths the system cannot open (listed, START blocked).
#include "common/TestSupport.h"

#include "app/ProcessingSettings.h"
#include "preflight/Preflight.h"

#include <string>
#include <vector>

#if ! defined(_WIN32)
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace
{
class FolderWalk : public plexatest::AudioFilesTest
{
protected:
    void writeWav (const juce::String& relative)
    {
        const auto f = file ("target/" + relative);
        ASSERT_TRUE (f.getParentDirectory().createDirectory());
        ASSERT_TRUE (plexatest::writeAudioFile (f, plexatest::makeBuffer (1, 400, [] (int, int i) { return plexatest::sine (i, 8000.0, 440.0, 0.5); }),
                                                8000.0, 16));
    }

    [[nodiscard]] juce::StringArray relativeOrder() const
    {
        juce::StringArray names;
        for (const auto& f : collectAudioFiles (file ("target"), true))
            names.add (f.getRelativePathFrom (file ("target")).replaceCharacter ('\\', '/'));
        return names;
    }

    [[nodiscard]] PreflightResult preflight()
    {
        auto result = runPreflight (makePreflightRequest (ProcessingSettings(), file ("target").getFullPathName()), manager);
        EXPECT_TRUE (result.has_value());
        return result.value_or (PreflightResult());
    }

    static juce::String joined (const std::vector<juce::String>& lines)
    {
        return juce::StringArray (lines.data(), static_cast<int> (lines.size())).joinIntoString ("\n");
    }
};

TEST_F (FolderWalk, FilesAreOrderedByPathComponentsWithoutRegardToCase)
{
    for (const auto* name : { "kit2/a.wav", "kit/b.wav", "Kit.wav", "kit-x/c.wav", "b.wav", "A.wav", "sub/deeper/c.wav", "sub/c.wav" })
        writeWav (name);

    // A separator never takes part: "kit" comes before "kit-x" and "kit2", and before "Kit.wav".
    EXPECT_EQ (relativeOrder().joinIntoString (" "), "A.wav b.wav kit/b.wav kit-x/c.wav Kit.wav kit2/a.wav sub/c.wav sub/deeper/c.wav");
}

#if ! defined(_WIN32)
TEST_F (FolderWalk, NamesThatDifferOnlyInCaseKeepOneOrder)
{
    for (const auto* name : { "b/x.wav", "B/x.wav", "a.wav", "A.wav" })
        writeWav (name);
    EXPECT_EQ (relativeOrder().joinIntoString (" "), "A.wav a.wav B/x.wav b/x.wav");
}
#endif

TEST_F (FolderWalk, FoldersLeftOutAreNamedWithTheirReason)
{
    writeWav ("kept.wav");
    for (const auto* name : { "plx/a.wav", "sub/PLX_3/b.wav", "sub/deep/plxtra/c.wav", "plx_2/d.wav", "plx_4/e.wav", "plx_5/f.wav", "plx_6/g.wav" })
        writeWav (name);

    const auto result = preflight();
    EXPECT_FALSE (result.startBlocked);
    ASSERT_EQ (result.files.size(), 1u);
    const auto text = joined (result.terminalLines);
    const juce::String dash (juce::CharPointer_UTF8 (" \xe2\x80\x94 "));
    for (const auto* leftOut : { "plx/", "plx_2/", "plx_4/", "plx_5/", "plx_6/" })
        EXPECT_TRUE (text.contains (juce::String (leftOut) + dash + plxFolderLeftOutText)) << text;
    EXPECT_TRUE (text.contains ("... and 2 more folders left out for the same reason.")) << text;
    EXPECT_TRUE (joined (result.reportLines).contains ("plx/" + dash + plxFolderLeftOutText));

    // Too deep to search: left out, and said so.
    juce::String deep = "target/kept";
    for (int i = 0; i < 130; ++i)
        deep << "/d";
    ASSERT_TRUE (file (deep).createDirectory());
    EXPECT_TRUE (joined (preflight().terminalLines).contains (dash + tooDeepFolderLeftOutText));
}

#if ! defined(_WIN32)
TEST_F (FolderWalk, APathLongerThanTheSystemTakesIsListedAndBlocksStart)
{
    writeWav ("near.wav");
    // Folders of 200-byte names, made one inside the other by descriptor: the full path soon
    // passes PATH_MAX (4096), which no call taking a path accepts.
    int dir = ::open (file ("target").getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE (dir, 0);
    const std::string name (200, 'n');
    for (int i = 0; i < 22; ++i)
    {
        ASSERT_EQ (::mkdirat (dir, name.c_str(), 0755), 0);
        const int inner = ::openat (dir, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close (dir);
        ASSERT_GE (inner, 0);
        dir = inner;
    }
    const int wav = ::openat (dir, "deep.wav", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE (wav, 0);
    ::close (wav);
    ::close (dir);

    const auto result = preflight();
    EXPECT_TRUE (result.startBlocked);
    ASSERT_EQ (result.files.size(), 1u);
    const auto text = joined (result.terminalLines);
    EXPECT_TRUE (text.contains (juce::String (unopenablePathText) + "File name too long")) << text.substring (0, 400);

    // Removed from the inside out, by descriptor: no call taking the whole path reaches them.
    std::vector<int> chain { ::open (file ("target").getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY) };
    for (int i = 0; i < 22; ++i)
        chain.push_back (::openat (chain.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ (::unlinkat (chain.back(), "deep.wav", 0), 0);
    for (size_t i = chain.size() - 1; i > 0; --i)
    {
        ::close (chain[i]);
        EXPECT_EQ (::unlinkat (chain[i - 1], name.c_str(), AT_REMOVEDIR), 0);
    }
    ::close (chain[0]);
}
#endif
} // namespace
