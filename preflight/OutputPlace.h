#pragma once

#include <juce_core/juce_core.h>

/** What the preflight says when the plx folder could not be made inside the target folder,
    followed by the system's reason and a full stop. */
inline constexpr const char* outputPlaceBlockedText = "The plx output folder cannot be created in the target folder: ";

/** Why no new folder can be made inside folder (the system's words: "Read-only file system",
    "Permission denied", "Operation not permitted"), or empty when one can. Asks the system
    without writing anything. On Windows it tells a read-only volume and a folder whose access
    list refuses this user the right to add a folder; what it cannot see there (a share's own
    permissions, a full disk, a security program that blocks writes) the run's own folder
    creation reports. */
[[nodiscard]] juce::String outputPlaceProblem (const juce::File& folder);
