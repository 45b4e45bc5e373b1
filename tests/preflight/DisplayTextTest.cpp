/*
 * Pins the exact wording and rounding of the texts shown to the user: positions, paths, sizes,
 * levels and run summaries.
 */
#include <gtest/gtest.h>

#include "preflight/DisplayText.h"

TEST (DisplayText, PositionTextPadsToThreeDigits)
{
    EXPECT_EQ (positionText (7), "007");
    EXPECT_EQ (positionText (42), "042");
    // Three digits are a minimum width, so longer numbers are not cut.
    EXPECT_EQ (positionText (1000), "1000");
    EXPECT_EQ (positionText (1234), "1234");
}

TEST (DisplayText, DisplayPathUsesSlashesOrTheFileName)
{
    const auto root = juce::File ("/tmp/target");
    const auto f = root.getChildFile ("Drums").getChildFile ("Kick L.wav");
    EXPECT_EQ (displayPathFor (f, root, true), "Drums/Kick L.wav");
    EXPECT_EQ (displayPathFor (f, root, false), "Kick L.wav");
}

TEST (DisplayText, SizeDropsATrailingZeroDecimal)
{
    EXPECT_EQ (formatSizeMB (5 * 1048576), "5MB");
    // The product is 12897484.8 and the cast drops the fraction, yet the size still rounds to
    // 12.3.
    EXPECT_EQ (formatSizeMB (static_cast<juce::int64> (12.3 * 1048576.0)), "12.3MB");
    EXPECT_EQ (formatSizeMB (0), "0MB");
}

TEST (DisplayText, DecibelsMarksSilenceAsMinus999)
{
    EXPECT_DOUBLE_EQ (decibels (1.0), 0.0);
    EXPECT_NEAR (decibels (0.5), -6.0206, 1e-4);
    // The logarithm has no finite value at zero or below, so both cases share a fixed number.
    EXPECT_DOUBLE_EQ (decibels (0.0), -999.0);
    EXPECT_DOUBLE_EQ (decibels (-1.0), -999.0);
}

TEST (DisplayText, RunSummaryUsesSingularForOne)
{
    EXPECT_EQ (runSummaryText (3, 5), "3 output files completed successfully from 5 source files.");
    EXPECT_EQ (runSummaryText (1, 1), "1 output file completed successfully from 1 source file.");
    EXPECT_EQ (runSummaryText (0, 2), "0 output files completed successfully from 2 source files.");
}

TEST (DisplayText, FixedTextNeverPrintsMinusZero)
{
    // The sign goes when the rounded digits are zero. -0.005 rounds to -0.01 and keeps it.
    EXPECT_EQ (fixedText (-0.00001, 4), "0.0000");
    EXPECT_EQ (fixedText (-0.004, 2), "0.00");
    EXPECT_EQ (fixedText (-0.0, 1), "0.0");
    EXPECT_EQ (fixedText (0.00001, 4), "0.0000");
    EXPECT_EQ (fixedText (-0.005, 2), "-0.01");
    EXPECT_EQ (fixedText (-12.5, 1), "-12.5");
    EXPECT_EQ (fixedText (0.9876, 2), "0.99");
}
