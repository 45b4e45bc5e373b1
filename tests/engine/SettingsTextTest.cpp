/*
 * Checks the rate in Hz for item ids 1 to 6, and 0 for ids on either side.
 */
#include <gtest/gtest.h>

#include "app/ProcessingSettings.h"

#include <utility>

TEST (ProcessingSettings, SampleRateOfEachItemId)
{
    const std::pair<int, int> cases[] = { { 1, 0 }, { 2, 44100 }, { 3, 48000 }, { 4, 88200 }, { 5, 96000 }, { 6, 192000 }, { 0, 0 }, { 7, 0 } };
    for (const auto& [itemId, hz] : cases)
        EXPECT_EQ (sampleRateFromItemId (itemId), hz) << itemId;
}
