/*
 * Holds one test with an empty check, so it passes once the test program links and starts.
 */
#include <gtest/gtest.h>

TEST (AppBuild, Links) { SUCCEED(); }
