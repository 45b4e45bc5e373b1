#pragma once

#include <juce_core/juce_core.h>

/** Small rules the whole engine shares, each written once. */

/** True once the calling thread has been asked to stop. Every long loop of the engine polls it
    between pieces, so a stop ends a read, an analysis or a write within one piece. */
[[nodiscard]] inline bool stopRequested()
{
    // JUCE finds the calling thread's object under one process-wide lock and a shared count on
    // every call, which jobs polling at once contend for; a thread's object is the same for as
    // long as the thread runs (none on threads JUCE did not start), so it is looked up once.
    thread_local juce::Thread* const current = juce::Thread::getCurrentThread();
    return current != nullptr && current->threadShouldExit();
}

/** Whether a file of this rounded rate (Hz) is resampled under a target rate (0: each file keeps its
    rate). The one answer to that question, wherever it is asked. */
[[nodiscard]] constexpr bool resamplesTo (int targetSampleRate, int sourceRateHz) noexcept
{
    return targetSampleRate >= 1 && targetSampleRate != sourceRateHz;
}

/** 20·log10(x) for x > 0, else -999 (which also marks an absent value in log lines). */
[[nodiscard]] double decibels (double linear);

/** The audio formats Plexa reads, as a file's extension names them. */
enum class AudioFileKind
{
    wav,  // .wav, .wave
    aiff, // .aif, .aiff
    flac, // .flac
    other
};

/** The extension lower-cased with its leading dot; "" stays "" (" WAV" gives ".wav"). */
[[nodiscard]] juce::String normalisedExtension (const juce::String& extension);

/** The kind an extension names, with or without its leading dot, in any case. */
[[nodiscard]] AudioFileKind audioFileKindForExtension (const juce::String& extension);

/** The kind the file's extension names (JUCE's rule: the text from the last '.' of the name). */
[[nodiscard]] AudioFileKind audioFileKindOf (const juce::File& file);

/** The room in memory the engine wants before it hands work to JUCE's readers and containers. */
constexpr size_t memoryHeadroomBytes = 16u << 20;

/** Whether a block of this many bytes could be had just now (it is taken and given back at once).
    JUCE's containers do not report running out of memory: they write through the null pointer
    they were given. So the engine asks before it starts on work that goes through them, and takes
    a no as out of memory. */
[[nodiscard]] bool memoryHeadroomAvailable (size_t bytes = memoryHeadroomBytes) noexcept;

/** Throws std::bad_alloc unless memoryHeadroomAvailable. */
void requireMemoryHeadroom();
