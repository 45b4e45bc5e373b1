// libFuzzer target for the checked audio input: the container check on the raw bytes, then the
// same bytes opened as a .wav, .aif and .flac file and read to the end in 4096-frame pieces.
#include "fuzz/FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    plexafuzz::fuzzAudioInput (data, size, plexafuzz::processScratchFolder ("plexa_fuzz_audio_input"));
    return 0;
}
