// plexa-batch with little memory: a limit on the address space (ulimit -v) and many jobs end the
// preflight or the run with its out-of-memory message, or finish; never with a signal.
#include "common/TestSupport.h"

#include <cstdlib>
#include <string>

#if ! defined(_WIN32)
 #include <sys/wait.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define PLEXA_TEST_SANITIZED 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  #define PLEXA_TEST_SANITIZED 1
 #endif
#endif

namespace
{
#if defined(_WIN32)
TEST (BatchLowMemory, ManyJobsUnderAnAddressSpaceLimitNeverCrash)
{
    GTEST_SKIP() << "Windows has no per-process address space limit to set from a shell (ulimit -v)";
}
#elif defined(PLEXA_TEST_SANITIZED)
TEST (BatchLowMemory, ManyJobsUnderAnAddressSpaceLimitNeverCrash)
{
    GTEST_SKIP() << "a sanitizer reserves terabytes of address space: the program cannot start under ulimit -v";
}
#else
class BatchLowMemory : public plexatest::TempFolderTest
{
protected:
    /** Runs the tool under the address-space limit (KiB); the exit code, or 128 + the signal. */
    int run (int limitKiB, const std::string& arguments)
    {
        const auto out = folder.getChildFile ("out.txt").getFullPathName().toStdString();
        const auto command = "ulimit -v " + std::to_string (limitKiB) + "; exec timeout -s KILL 120 " + PLEXA_BATCH_EXECUTABLE + " "
                             + arguments + " '" + folder.getChildFile ("target").getFullPathName().toStdString() + "' >'" + out
                             + "' 2>&1 </dev/null";
        const int status = std::system (command.c_str());
        shown = folder.getChildFile ("out.txt").loadFileAsString();
        if (WIFSIGNALED (status))
            return 128 + WTERMSIG (status);
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }

    juce::String shown;
};

TEST_F (BatchLowMemory, ManyJobsUnderAnAddressSpaceLimitNeverCrash)
{
    ASSERT_TRUE (file ("target").createDirectory());
    for (int i = 0; i < 48; ++i)
    {
        const auto frames = 2000 + 997 * i;
        ASSERT_TRUE (plexatest::writeAudioFile (file ("target/f" + juce::String (i).paddedLeft ('0', 2) + ".wav"),
                                                plexatest::makeBuffer (1 + i % 2, frames,
                                                                       [i] (int c, int n) {
                                                                           return plexatest::sine (n, 44100.0, 220.0 * (1 + c + i % 5), 0.4);
                                                                       }),
                                                44100.0, 16));
    }

    // Each limit was seen to kill the tool with SIGSEGV or SIGABRT on some of such runs: JUCE's
    // containers write through the null pointer that an allocation gave them.
    for (const int limit : { 100000, 150000, 250000 })
        for (int round = 0; round < 8; ++round)
        {
            const int code = run (limit, "--jobs 64 --preflight-only");
            ASSERT_TRUE (code == 0 || code == 1) << "limit " << limit << " KiB, exit " << code << "\n"
                                                 << shown;
            EXPECT_TRUE (shown.contains ("Not enough memory to complete preflight safely.") || shown.contains ("f47.wav (stereo"))
                << shown;
        }

    for (const int limit : { 150000, 250000 })
    {
        const int code = run (limit, "--jobs 64 --sample-rate 48000");
        ASSERT_TRUE (code == 0 || code == 1 || code == 4) << "limit " << limit << " KiB, exit " << code << "\n"
                                                          << shown;
        folder.getChildFile ("target/plx").deleteRecursively();
        for (const auto& f : folder.getChildFile ("target").findChildFiles (juce::File::findDirectories, false, "plx*"))
            f.deleteRecursively();
    }
}
#endif
} // namespace
