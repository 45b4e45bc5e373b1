#pragma once

#include "engine/EngineBasics.h"

#include <juce_core/juce_core.h>

/** A 1-based file number padded on the left with '0' to at least three characters
    (7 gives "007", 1234 stays "1234"). */
[[nodiscard]] juce::String positionText (int oneBasedPosition);

/** How a file is named in the terminal, the report and the run log: with subfolders on, its path
    relative to the target folder with '/' between folder names; otherwise its file name alone.
    Control characters are escaped (escapeControlCharacters), so a name is always one line. */
[[nodiscard]] juce::String displayPathFor (const juce::File& file, const juce::File& targetFolder, bool includeSubfolders);

/** A size in bytes as mebibytes with one decimal, a trailing ".0" dropped, and "MB" (12.3MB, 5MB). */
[[nodiscard]] juce::String formatSizeMB (juce::int64 bytes);

/** A number with a fixed count of decimals; a value that rounds to zero is written without a minus
    sign ("0.00", never "-0.00"), whatever the sign of the tiny value it came from. */
[[nodiscard]] juce::String fixedText (double value, int decimals);

/** The summary shown when a run has finished: "3 output files completed successfully from 5
    source files." (singular forms for 1). */
[[nodiscard]] juce::String runSummaryText (int written, int total);

/** How a processing run ended, as its log's footer, the window and plexa-batch report it. */
struct RunEnding
{
    int written = 0;      // outputs on disk, copies included
    int total = 0;        // source files in the run
    int failed = 0;       // files logged as failed (the log's error count)
    int done = 0;         // source files whose handling ended, in list order
    bool stopped = false; // a stop request ended the run before every file was handled

    [[nodiscard]] bool isClean() const noexcept { return ! stopped && failed == 0; }
};

/** What a run's end says: runSummaryText for a run that handled every file without a failure;
    with failures "... from 6 source files. 4 files failed."; for a stopped run "Stopped after 3 of
    6 source files. 2 output files completed successfully." (and the failures, if any). */
[[nodiscard]] juce::String runEndingText (const RunEnding& ending);
