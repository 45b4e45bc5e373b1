#pragma once

#include "batch/BatchOptions.h"

#include <atomic>

enum BatchExitCode
{
    batchExitSuccess = 0,
    batchExitBlocked = 1, // START blocked, or the run refused a file or pair
    batchExitUsage = 2,
    batchExitOutputFolder = 3, // the output folder or the run log could not be created or written
    batchExitFilesFailed = 4,  // the run finished, but one or more files failed
    batchExitInterrupted = 130 // Ctrl+C; other stop signals give 128 + their number
};

/** Set from the SIGINT, SIGTERM and SIGHUP handler; the preflight and the run poll it like the
    window's STOP. batchStopSignal holds the first signal that arrived. */
extern std::atomic<bool> batchStopRequested;
extern std::atomic<int> batchStopSignal;

/** Runs the preflight and, unless asked not to, the processing run; prints the program's texts on
    standard output and errors on standard error. Returns the process exit code. */
[[nodiscard]] int runBatch (const BatchOptions& options);
