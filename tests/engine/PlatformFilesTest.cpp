// The platform unit's file operations, on both platforms: an exclusive create never takes a
// name that is taken (a link to nothing included), a move never replaces, and every failure
// carries the system's reason in the same words everywhere.
#include "common/TestSupport.h"

#include "engine/PlatformFiles.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#if ! defined(_WIN32)
 #include <sys/resource.h>
#endif

namespace
{
// Adds nothing to the base, which supplies file() and folder; it only gives these tests a suite
// name of their own.
class PlatformFiles : public plexatest::TempFolderTest
{
};

TEST_F (PlatformFiles, ExclusiveCreateTakesOnlyAFreeName)
{
    juce::String reason;
    EXPECT_EQ (createFileExclusively (file ("a.wav"), reason), CreateOutcome::created);
    EXPECT_TRUE (file ("a.wav").existsAsFile());
    EXPECT_EQ (file ("a.wav").getSize(), 0);
    EXPECT_EQ (createFileExclusively (file ("a.wav"), reason), CreateOutcome::nameTaken);
    // A taken name fills in the reason as well, so it is not kept for the failed outcome alone.
    EXPECT_EQ (reason, systemErrorText (EEXIST));

    // Files and folders share one set of names: a folder blocks a file of the same name, and a
    // file blocks a folder.
    EXPECT_EQ (createFolderExclusively (file ("d"), reason), CreateOutcome::created);
    EXPECT_EQ (createFolderExclusively (file ("d"), reason), CreateOutcome::nameTaken);
    EXPECT_EQ (createFileExclusively (file ("d"), reason), CreateOutcome::nameTaken);
    EXPECT_EQ (createFolderExclusively (file ("a.wav"), reason), CreateOutcome::nameTaken);

    // Emptied so that the text checked next cannot be left over from the calls above. A missing
    // parent folder counts as failed, not as a taken name, and is not made on the way.
    reason = {};
    EXPECT_EQ (createFileExclusively (file ("missing/b.wav"), reason), CreateOutcome::failed);
    EXPECT_EQ (reason, systemErrorText (ENOENT));
    EXPECT_EQ (createFolderExclusively (file ("missing/e"), reason), CreateOutcome::failed);

#if ! defined(_WIN32)
    // A link to nothing is a taken name: creating through it would make a file elsewhere.
    ASSERT_TRUE (file ("nowhere").createSymbolicLink (file ("link.wav"), true));
    EXPECT_EQ (createFileExclusively (file ("link.wav"), reason), CreateOutcome::nameTaken);
    EXPECT_FALSE (file ("nowhere").exists());
#endif
}

TEST_F (PlatformFiles, ExclusiveWriteWritesANewFileOnlyAndLeavesATakenOneAsItWas)
{
    juce::String reason;
    const juce::String text ("report line\n");
    EXPECT_EQ (writeNewFileExclusively (file ("r.txt"), text.toRawUTF8(), text.getNumBytesAsUTF8(), reason), CreateOutcome::created);
    EXPECT_EQ (file ("r.txt").loadFileAsString(), text);

    // Differs from the first text in content and length, so an overwrite or an append would show
    // when the file is read back.
    const juce::String other ("other");
    EXPECT_EQ (writeNewFileExclusively (file ("r.txt"), other.toRawUTF8(), other.getNumBytesAsUTF8(), reason), CreateOutcome::nameTaken);
    EXPECT_EQ (reason, systemErrorText (EEXIST));
    EXPECT_EQ (file ("r.txt").loadFileAsString(), text);

    EXPECT_EQ (writeNewFileExclusively (file ("missing/r.txt"), other.toRawUTF8(), other.getNumBytesAsUTF8(), reason), CreateOutcome::failed);
    EXPECT_EQ (reason, systemErrorText (ENOENT));

#if ! defined(_WIN32)
    // A write the system cuts short (here by a file-size limit): the part written does not stay
    // behind to pass for the whole.
    rlimit saved {};
    // The limit holds for the whole process, so the old one is saved first and put back right
    // after the single write.
    ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &saved), 0);
    // Passing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write fail with EFBIG instead.
    const auto oldHandler = std::signal (SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // The text has 12 bytes, so at most 4 fit. Only the soft limit drops; with the hard limit
    // unchanged, the process may raise it again.
    small.rlim_cur = 4;
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &small), 0);
    // The outcome is kept and checked after the limit is lifted, since a failing check prints a
    // message that could itself hit the limit.
    const auto outcome = writeNewFileExclusively (file ("cut.txt"), text.toRawUTF8(), text.getNumBytesAsUTF8(), reason);
    setrlimit (RLIMIT_FSIZE, &saved);
    std::signal (SIGXFSZ, oldHandler);
    EXPECT_EQ (outcome, CreateOutcome::failed);
    EXPECT_EQ (reason, systemErrorText (EFBIG));
    EXPECT_FALSE (file ("cut.txt").exists());
#endif
}

TEST_F (PlatformFiles, MoveNeverReplaces)
{
    ASSERT_TRUE (file ("from.wav").replaceWithText ("from"));
    ASSERT_TRUE (file ("there.wav").replaceWithText ("there"));
    juce::String reason;

    // Each file holds its own name as text, so the contents show which one ended up where.
    EXPECT_EQ (moveWithoutReplacing (file ("from.wav"), file ("there.wav"), reason), MoveOutcome::destinationExists);
    EXPECT_EQ (file ("there.wav").loadFileAsString(), "there");
    EXPECT_EQ (file ("from.wav").loadFileAsString(), "from");

    EXPECT_EQ (moveWithoutReplacing (file ("from.wav"), file ("to.wav"), reason), MoveOutcome::moved);
    EXPECT_EQ (file ("to.wav").loadFileAsString(), "from");
    EXPECT_FALSE (file ("from.wav").exists());

    // The source went away with the move above, so this fails for want of a source although the
    // destination name is free.
    EXPECT_EQ (moveWithoutReplacing (file ("from.wav"), file ("again.wav"), reason), MoveOutcome::failed);
    EXPECT_EQ (reason, systemErrorText (ENOENT));
}

TEST_F (PlatformFiles, RegularFilesOpenAndRefusalsKeepTheSystemsReason)
{
    ASSERT_TRUE (file ("a.wav").replaceWithText ("RIFF"));
    // The error outlasts the call that set it, so it is cleared before a success is expected to
    // leave 0.
    clearLastFileError();
    auto stream = openRegularFileForReading (file ("a.wav"));
    ASSERT_NE (stream, nullptr);
    EXPECT_EQ (stream->getTotalLength(), 4);
    EXPECT_EQ (lastFileError(), 0);

    // A folder is no regular file, but the system refused nothing.
    ASSERT_TRUE (file ("d").createDirectory());
    // Null alone does not tell a folder from a refusal; the last error does: 0 here, the missing
    // file's code below.
    EXPECT_EQ (openRegularFileForReading (file ("d")), nullptr);
    EXPECT_EQ (lastFileError(), 0);

    EXPECT_EQ (openRegularFileForReading (file ("missing.wav")), nullptr);
    EXPECT_EQ (platformErrorText (lastFileError()), systemErrorText (ENOENT));
    clearLastFileError();
    EXPECT_EQ (lastFileError(), 0);
}

TEST_F (PlatformFiles, FreeSpaceAndTheShortWriteReason)
{
    EXPECT_GT (freeSpaceBytes (folder), 0);
    // A path that does not exist gives -1, which a caller can tell from a full disk's 0.
    EXPECT_EQ (freeSpaceBytes (file ("missing")), -1);
    EXPECT_EQ (shortWriteReason (file ("a.wav")), "the file system stored less than was written");
    EXPECT_EQ (systemErrorText (ENOSPC), juce::String (std::strerror (ENOSPC)));
}
} // namespace
