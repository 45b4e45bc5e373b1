// libFuzzer target for the whole path of one file: the first byte chooses the settings and the
// extension, the rest is the file, which goes through the preflight and a processing run that
// writes its outputs and run log into a temporary folder (see plexafuzz::fuzzProcessingRun).
#include "fuzz/FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    plexafuzz::fuzzProcessingRun (data, size, plexafuzz::processScratchFolder ("plexa_fuzz_processing_run"));
    return 0;
}
