#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <memory>

/** The processing settings file: the framework's XML properties file "Plexa.settings" in the
    "Orvane" folder of the user's application-data directory, written through on every change. */
namespace SettingsStore
{
/** Application name "Plexa", suffix "settings", folder "Orvane", XML, saved after 0 ms, no lock. */
[[nodiscard]] juce::PropertiesFile::Options options();

/** Where the file lies. On Linux this is under the XDG configuration folder (the user's
    application-data directory there) rather than the framework's default of the home folder.
    The environment variable PLEXA_APPDATA, when it holds an absolute path, replaces the
    application-data directory (test runs set it). */
[[nodiscard]] juce::File file();

/** The store, or null when it could not be created. A missing or unreadable file leaves it empty. */
[[nodiscard]] std::unique_ptr<juce::PropertiesFile> open();

/** A stored boolean: a non-zero number or the text "true" reads as true, any other stored text
    as false; fallback when the key is absent. */
[[nodiscard]] bool readBool (const juce::PropertiesFile& store, const juce::String& key, bool fallback);
} // namespace SettingsStore
