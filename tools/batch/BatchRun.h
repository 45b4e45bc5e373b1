#pragma once

#include "batch/BatchOptions.h"

#include <atomic>

enum BatchExitCode
{
    batchExitSuccess = 0,
    batchExitBlocked = 1,        // START blocked, or the run refused a file or pair
    batchExitUsage = 2,
    batchExitOutputFolder = 3,   // the output folder could not be created
    batchExitInterrupted = 130
};

/** Set from the SIGINT handler; the preflight and the run poll it like the window's STOP. */
extern std::atomic<bool> batchStopRequested;

/** Runs the preflight and, unless asked not to, the processing run; prints the program's texts on
    standard output and errors on standard error. Returns the process exit code. */
[[nodiscard]] int runBatch (const BatchOptions& options);
