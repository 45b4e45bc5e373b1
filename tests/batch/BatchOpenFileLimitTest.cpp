// plexa-batch under a low limit on open files (ulimit -n): it works on no more files at once than
// the limit serves, says so in one line, and every healthy file is processed.
#include "common/TestSupport.h"

#include <cstdlib>
#include <string>

#if ! defined(_WIN32)
 #include <sys/wait.h>
#endif

namespace
{
#if defined(_WIN32)
TEST (BatchOpenFileLimit, JobsFitTheLimitAndEveryHealthyFileIsProcessed)
{
    GTEST_SKIP() << "Windows has no per-process limit on open files";
}
#else
class BatchOpenFileLimit : public plexatest::TempFolderTest
{
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        ASSERT_TRUE (file ("target").createDirectory());
        // Mono and stereo files, FLAC and AIFF among them, an L/R pair and a duplicate.
        for (int i = 0; i < 24; ++i)
        {
            const auto name = juce::String ("f") + juce::String (i).paddedLeft ('0', 2) + (i % 6 == 1 ? ".flac" : i % 6 == 2 ? ".aiff"
                                                                                                                             : ".wav");
            write (name, 1 + i % 2, 220.0 + 37.0 * i);
        }
        write ("kick L.wav", 1, 100.0);
        write ("kick R.wav", 1, 103.0);
        ASSERT_TRUE (file ("target/f00.wav").copyFileTo (file ("target/f00 copy.wav")));
    }

    void write (const juce::String& name, int channels, double hz)
    {
        ASSERT_TRUE (plexatest::writeAudioFile (file ("target/" + name),
                                                plexatest::makeBuffer (channels, 4800,
                                                                       [hz] (int c, int n) {
                                                                           return plexatest::sine (n, 48000.0, hz * (1 + c), 0.4);
                                                                       }),
                                                48000.0, 16));
    }

    /** Runs the tool after the shell commands (ulimit); its exit code, standard output and error. */
    int run (const std::string& limits, const std::string& arguments)
    {
        const auto out = file ("out.txt").getFullPathName().toStdString();
        const auto err = file ("err.txt").getFullPathName().toStdString();
        // The streams are opened before the limit is lowered, which they might not fit under.
        const auto command = "exec >'" + out + "' 2>'" + err + "' </dev/null; " + limits + " exec timeout -s KILL 120 "
                             + PLEXA_BATCH_EXECUTABLE + " " + arguments + " '" + file ("target").getFullPathName().toStdString() + "'";
        const int status = std::system (command.c_str());
        shown = file ("out.txt").loadFileAsString();
        errors = file ("err.txt").loadFileAsString();
        for (const auto& f : file ("target").findChildFiles (juce::File::findDirectories, false, "plx*"))
            f.deleteRecursively();
        if (WIFSIGNALED (status))
            return 128 + WTERMSIG (status);
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }

    /** The "Processed:" lines, which name each file and what became of it. */
    [[nodiscard]] juce::StringArray processedLines() const
    {
        juce::StringArray lines;
        for (const auto& line : juce::StringArray::fromLines (shown))
            if (line.startsWith ("Processed: "))
                lines.add (line);
        return lines;
    }

    juce::String shown, errors;
};

TEST_F (BatchOpenFileLimit, JobsFitTheLimitAndEveryHealthyFileIsProcessed)
{
    ASSERT_EQ (run ("", "--jobs 1 --join-lr"), 0) << shown << errors;
    const auto expected = processedLines();
    ASSERT_EQ (expected.size(), 26) << shown; // the copy is skipped, the pair joined
    EXPECT_EQ (errors, "");

    enum class Notice
    {
        lowered,
        none,
        either // --jobs 0: as many jobs as there are cores, which may be few enough
    };
    struct Case
    {
        const char* name;
        std::string limits;
        std::string arguments;
        int asked;
        Notice notice;
        int limit; // the limit the notice names
    };
    // With the hard limit as low as the soft one nothing can be raised: the jobs are lowered. The
    // tool also counts the descriptors it inherits below the limit (the test process's own).
    const std::string hard20 = "ulimit -S -n 20 && ulimit -H -n 20 &&";
    const Case cases[] = {
        { "8 jobs, hard limit 20", hard20, "--jobs 8 --join-lr", 8, Notice::lowered, 20 },
        { "64 jobs, hard limit 20", hard20, "--jobs=64 --join-lr --sample-rate 44100", 64, Notice::lowered, 20 },
        { "one per core, hard limit 16", "ulimit -S -n 16 && ulimit -H -n 16 &&", "--jobs 0 --join-lr", 0, Notice::either, 16 },
        { "8 jobs, hard limit 20, quiet", hard20, "--jobs 8 --join-lr --quiet", 8, Notice::none, 20 },
        // A low soft limit under a higher hard one is raised: all jobs run.
        { "8 jobs, soft limit 12", "ulimit -S -n 12 &&", "--jobs 8 --join-lr", 8, Notice::none, 0 },
        { "2 jobs, hard limit 40", "ulimit -S -n 40 && ulimit -H -n 40 &&", "--jobs 2 --join-lr", 2, Notice::none, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const int code = run (c.limits, c.arguments);
        EXPECT_FALSE (shown.containsIgnoreCase ("open files")) << shown;
        EXPECT_EQ (code, 0) << shown << errors;
        if (c.arguments.find ("--quiet") == std::string::npos)
        {
            // The same files, with the same decisions (a new rate rewrites them all).
            const auto lines = processedLines();
            if (c.arguments.find ("--sample-rate") == std::string::npos)
            {
                EXPECT_EQ (lines, expected);
            }
            else
            {
                EXPECT_EQ (lines.size(), expected.size());
            }
            EXPECT_TRUE (shown.contains ("  Errors: 0")) << shown;
        }

        // Nothing on standard error but the one line that says the jobs were lowered.
        if (errors.isEmpty())
        {
            EXPECT_NE (c.notice, Notice::lowered);
            continue;
        }
        EXPECT_NE (c.notice, Notice::none) << errors;
        const auto served = errors.fromFirstOccurrenceOf ("working on ", false, false).upToFirstOccurrenceOf (" ", false, false);
        const auto asked = errors.fromFirstOccurrenceOf (" instead of ", false, false).upToFirstOccurrenceOf (":", false, false);
        EXPECT_EQ (errors, "plexa-batch: working on " + served + " files at once instead of " + asked
                               + ": the limit on open files (" + juce::String (c.limit) + ") serves no more\n");
        if (c.asked > 0)
        {
            EXPECT_EQ (asked, juce::String (c.asked));
        }
        EXPECT_TRUE (served.getIntValue() >= 1 && served.getIntValue() < asked.getIntValue()) << errors;
    }
}
#endif
} // namespace
