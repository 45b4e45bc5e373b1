#include "preflight/OutputPlace.h"

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <cstring>
 #include <unistd.h>
#endif

juce::String outputPlaceProblem (const juce::File& folder)
{
#if JUCE_WINDOWS
    juce::ignoreUnused (folder);
    return {};
#else
    // Unlike JUCE's hasWriteAccess, access() also answers for the superuser: a read-only mount
    // or an immutable folder refuses even root.
    if (::access (folder.getFullPathName().toRawUTF8(), W_OK | X_OK) != 0)
        return std::strerror (errno);
    return {};
#endif
}
