/*
 * Checks the helpers that turn positions, paths, byte counts, levels and run results into text for
 * the user, mostly by comparing exact strings. The tests share no state, so they can run in any
 * order. The run-ending table feeds one RunEnding value to the status text, the log line and the
 * clean flag, which shows that the three agree.
 */
#include <gtest/gtest.h>

#include "preflight/DisplayText.h"
#include "preflight/RunLogWriter.h"

TEST (DisplayText, PositionTextPadsToThreeDigits)
{
    EXPECT_EQ (positionText (7), "007");
    EXPECT_EQ (positionText (42), "042");
    // Three digits is a minimum width, so longer numbers keep all their digits.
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
    // The cast cuts 12897484.8 down to 12897484 bytes, a hair under 12.3 MB, so the result also
    // depends on rounding to one decimal.
    EXPECT_EQ (formatSizeMB (static_cast<juce::int64> (12.3 * 1048576.0)), "12.3MB");
    EXPECT_EQ (formatSizeMB (0), "0MB");
}

TEST (DisplayText, DecibelsMarksSilenceAsMinus999)
{
    EXPECT_DOUBLE_EQ (decibels (1.0), 0.0);
    EXPECT_NEAR (decibels (0.5), -6.0206, 1e-4);
    // The logarithm has no finite value at zero or below, so such input gets the fixed marker
    // -999.
    EXPECT_DOUBLE_EQ (decibels (0.0), -999.0);
    EXPECT_DOUBLE_EQ (decibels (-1.0), -999.0);
}

TEST (DisplayText, RunSummaryUsesSingularForOne)
{
    EXPECT_EQ (runSummaryText (3, 5), "3 output files completed successfully from 5 source files.");
    EXPECT_EQ (runSummaryText (1, 1), "1 output file completed successfully from 1 source file.");
    EXPECT_EQ (runSummaryText (0, 2), "0 output files completed successfully from 2 source files.");
}

TEST (DisplayText, EveryRunEndingSaysWhatHappenedInTheStatusAndTheLog)
{
    struct Case
    {
        // Failed counts separately from written: in the third row a single source file gives one
        // output and one failure.
        RunEnding ending; // written, total, failed, done, stopped
        const char* summary;
        const char* logEnd;
    };
    const Case cases[] = {
        { { 3, 5, 0, 5, false }, "3 output files completed successfully from 5 source files.", "Orvane Plexa | Process complete." },
        { { 2, 6, 4, 6, false }, "2 output files completed successfully from 6 source files. 4 files failed.", "Orvane Plexa | Process complete with errors: 4 files failed." },
        { { 1, 1, 1, 1, false }, "1 output file completed successfully from 1 source file. 1 file failed.", "Orvane Plexa | Process complete with errors: 1 file failed." },
        { { 2, 6, 0, 2, true }, "Stopped after 2 of 6 source files. 2 output files completed successfully.", "Orvane Plexa | Process stopped after 2 of 6 source files." },
        { { 1, 6, 1, 2, true }, "Stopped after 2 of 6 source files. 1 output file completed successfully. 1 file failed.", "Orvane Plexa | Process stopped after 2 of 6 source files, 1 file failed." },
        { { 0, 1, 0, 0, true }, "Stopped after 0 of 1 source file. 0 output files completed successfully.", "Orvane Plexa | Process stopped after 0 of 1 source file." },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (runEndingText (c.ending), c.summary);
        EXPECT_EQ (runLogEndLine (c.ending), c.logEnd);
        // Only the first row has neither a failure nor a stop, so only there may isClean() be
        // true.
        EXPECT_EQ (c.ending.isClean(), juce::String (c.logEnd) == "Orvane Plexa | Process complete.");
    }
}

TEST (DisplayText, FixedTextNeverPrintsMinusZero)
{
    EXPECT_EQ (fixedText (-0.00001, 4), "0.0000");
    EXPECT_EQ (fixedText (-0.004, 2), "0.00");
    EXPECT_EQ (fixedText (-0.0, 1), "0.0");
    EXPECT_EQ (fixedText (0.00001, 4), "0.0000");
    // This one rounds to a nonzero digit, so the minus sign has to stay, unlike -0.004 above.
    EXPECT_EQ (fixedText (-0.005, 2), "-0.01");
    EXPECT_EQ (fixedText (-12.5, 1), "-12.5");
    EXPECT_EQ (fixedText (0.9876, 2), "0.99");
}
