// The limit on open files: the jobs are no more than the descriptors left serve, and the soft
// limit is raised towards the hard one first.
#include "common/TestSupport.h"

#include "engine/JobThreads.h"
#include "engine/PlatformFiles.h"

#if ! defined(_WIN32)
 #include <fcntl.h>
 #include <sys/resource.h>
 #include <unistd.h>
#endif

namespace
{
TEST (OpenFileLimit, JobsAreNoMoreThanTheSpareDescriptorsServe)
{
    struct Case
    {
        int asked;
        juce::int64 spare;
        int expected;
    };
    // clang-format off
    const Case cases[] = {
        { 8, -1, 8 },       // no limit
        { 64, 1000, 64 },   // room for every one
        { 8, 16, 4 },       // 4 beside the jobs, 3 each
        { 8, 15, 3 },
        { 64, 28, 8 },
        { 8, 7, 1 },        // a job alone does what it can
        { 8, 0, 1 },
        { 1, 3, 1 },
        { 3, 13, 3 },       // exactly enough
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ (jobsTheseDescriptorsServe (c.asked, c.spare), c.expected) << c.asked << " jobs, " << c.spare << " spare";
}

#if defined(_WIN32)
TEST (OpenFileLimit, TheSoftLimitIsRaisedAndWhatIsLeftOfItCounted)
{
    EXPECT_EQ (openFileLimit(), -1);
    EXPECT_EQ (spareFileDescriptors(), -1);
    raiseOpenFileLimit(); // nothing to raise
    EXPECT_EQ (openFileLimit(), -1);
}
#else
TEST (OpenFileLimit, TheSoftLimitIsRaisedAndWhatIsLeftOfItCounted)
{
    struct rlimit saved
    {};
    ASSERT_EQ (getrlimit (RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup (0);
    ASSERT_GE (lowestFree, 0);
    ::close (lowestFree);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < static_cast<rlim_t> (lowestFree + 40))
        GTEST_SKIP() << "the hard limit on open files (" << saved.rlim_max << ") leaves no room to lower the soft one";

    // A soft limit below the hard one: counted, every descriptor open below it taken off.
    auto lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t> (lowestFree + 20);
    ASSERT_EQ (setrlimit (RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ (openFileLimit(), lowestFree + 20);
    const auto spare = spareFileDescriptors();
    EXPECT_GE (spare, 1);
    EXPECT_LE (spare, 20);
    const int held = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ (spareFileDescriptors(), spare - 1);
    ::close (held);
    EXPECT_EQ (spareFileDescriptors(), spare);

    // Raised to the hard limit, or to plenty when that is higher: then nothing limits the jobs.
    raiseOpenFileLimit();
    struct rlimit raised
    {};
    ASSERT_EQ (getrlimit (RLIMIT_NOFILE, &raised), 0);
    const auto plenty = static_cast<rlim_t> (openFileLimitWanted);
    if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max >= plenty)
    {
        EXPECT_EQ (raised.rlim_cur, plenty);
        EXPECT_EQ (openFileLimit(), -1);
        EXPECT_EQ (spareFileDescriptors(), -1);
    }
    else
    {
        EXPECT_EQ (raised.rlim_cur, saved.rlim_max);
        EXPECT_EQ (openFileLimit(), static_cast<juce::int64> (saved.rlim_max));
    }
    EXPECT_EQ (raised.rlim_max, saved.rlim_max);

    // A soft limit higher than what is asked for stays as it is.
    if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max > plenty)
    {
        auto high = saved;
        high.rlim_cur = plenty + 1;
        ASSERT_EQ (setrlimit (RLIMIT_NOFILE, &high), 0);
        raiseOpenFileLimit();
        ASSERT_EQ (getrlimit (RLIMIT_NOFILE, &raised), 0);
        EXPECT_EQ (raised.rlim_cur, plenty + 1);
    }
    ASSERT_EQ (setrlimit (RLIMIT_NOFILE, &saved), 0);
}
#endif
} // namespace
