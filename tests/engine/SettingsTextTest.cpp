/*
 * Checks that sampleRateFromText gives a rate in Hz from texts with or without "k", ignores
 * surrounding blanks and turns "Preserve" into 0.
 */
#include <gtest/gtest.h>

#include "app/ProcessingSettings.h"

TEST (ProcessingSettings, SampleRateTextParsing)
{
    EXPECT_EQ (sampleRateFromText ("     Preserve"), 0);
    EXPECT_EQ (sampleRateFromText ("     44.1k"), 44100);
    EXPECT_EQ (sampleRateFromText ("48k"), 48000);
    EXPECT_EQ (sampleRateFromText ("     88.2k"), 88200);
    EXPECT_EQ (sampleRateFromText ("192k "), 192000);
    EXPECT_EQ (sampleRateFromText ("48000"), 48000);
}
