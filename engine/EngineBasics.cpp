/*
 * Turns linear levels into decibels and file extensions into format kinds; the kind lookup
 * normalises its text first, so case, outer spaces and a missing dot make no difference.
 */
#include "engine/EngineBasics.h"

#include "engine/PortableMath.h"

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
