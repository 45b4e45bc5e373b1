// libFuzzer target for the checked audio input: the container check on the raw bytes, then the
// same bytes opened as a .wav, .aif and .flac file and read to the end in 4096-frame pieces.
#include "engine/AudioInput.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstddef>
#include <cstdint>
#include <unistd.h>

namespace
{
juce::AudioFormatManager& formatManager()
{
    static juce::AudioFormatManager manager;

    if (manager.getNumKnownFormats() == 0)
        manager.registerBasicFormats();

    return manager;
}

juce::File scratchFile (const char* extension)
{
    static const auto base = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                 .getChildFile ("plexa_fuzz_audio_input_" + juce::String ((int) getpid()));
    return base.withFileExtension (extension);
}

void readEverything (juce::AudioFormatReader& reader)
{
    const auto channels = juce::jlimit (1, 64, (int) reader.numChannels);
    juce::AudioBuffer<float> piece (channels, 4096);

    for (juce::int64 start = 0; start < reader.lengthInSamples; start += 4096)
    {
        const auto n = (int) std::min ((juce::int64) 4096, reader.lengthInSamples - start);

        if (! readBlockChecked (reader, piece, n, start))
            return;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    {
        juce::MemoryInputStream stream (data, size, false);
        (void) checkPcmContainer (stream);
    }

    for (const char* extension : { ".wav", ".aif", ".flac" })
    {
        const auto file = scratchFile (extension);

        if (! file.replaceWithData (data, size))
            continue;

        if (auto reader = openAudioReader (formatManager(), file))
        {
            (void) probeReader (*reader);
            readEverything (*reader);
        }

        (void) file.deleteFile();
    }

    return 0;
}
