#include "engine/EngineBasics.h"

#include "engine/PortableMath.h"

#include <cstdlib>
#include <mutex>
#include <new>

double decibels (double linear)
{
    return linear > 0.0 ? 20.0 * portableMath::log10 (linear) : -999.0;
}

juce::String normalisedExtension (const juce::String& extension)
{
    auto ext = extension.trim().toLowerCase();
    // An empty extension gets no dot, so a file without one falls through to other.
    if (ext.isNotEmpty() && ! ext.startsWithChar ('.'))
        ext = "." + ext;
    return ext;
}

AudioFileKind audioFileKindForExtension (const juce::String& extension)
{
    const auto ext = normalisedExtension (extension);

    if (ext == ".wav" || ext == ".wave")
        return AudioFileKind::wav;
    if (ext == ".aif" || ext == ".aiff")
        return AudioFileKind::aiff;
    if (ext == ".flac")
        return AudioFileKind::flac;
    return AudioFileKind::other;
}

AudioFileKind audioFileKindOf (const juce::File& file)
{
    return audioFileKindForExtension (file.getFileExtension());
}

bool memoryHeadroomAvailable (size_t bytes) noexcept
{
    // One question at a time: blocks asked for at once by many jobs would add up to a no.
    static std::mutex oneAtATime;
    const std::lock_guard<std::mutex> lock (oneAtATime);

    // A block this large is mapped on its own, so it is given back to the system at once. The
    // pointer is volatile so that the compiler cannot leave the pair of calls out.
    void* volatile block = std::malloc (bytes);
    const bool got = block != nullptr;
    std::free (block);
    return got;
}

void requireMemoryHeadroom()
{
    if (! memoryHeadroomAvailable())
        throw std::bad_alloc();
}
