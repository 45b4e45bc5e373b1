// libFuzzer target for WAV headers that lie the ways recorders and tools leave them (a RIFF size
// that stops short, "fmt " after "data", RF64 with a wrong ds64 size): the file must open and give
// exactly the frames of its data chunk (see plexafuzz::fuzzHeaderRepair).
#include "fuzz/FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    plexafuzz::fuzzHeaderRepair (data, size, plexafuzz::processScratchFolder ("plexa_fuzz_header_repair"));
    return 0;
}
