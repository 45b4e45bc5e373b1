/*
 * Finds and opens the settings file, with the same options deciding both its location and its
 * format.
 */
#include "app/SettingsStore.h"

#include "ui/SettingsLocation.h"

namespace SettingsStore
{
juce::PropertiesFile::Options options()
{
    // Written through on every change.
    return Orvane::ui::settingsOptions ("Plexa", 0);
}

juce::File file()
{
    return Orvane::ui::settingsFileLocation (options());
}

std::unique_ptr<juce::PropertiesFile> open()
{
    const auto target = file();

    if (target == juce::File())
        return nullptr;

    return std::make_unique<juce::PropertiesFile> (target, options());
}

bool readBool (const juce::PropertiesFile& store, const juce::String& key, bool fallback)
{
    if (! store.containsKey (key))
        return fallback;

    const auto text = store.getValue (key).trim();
    // "1" passes as a number; "true" has the number 0 and needs the comparison, which is
    // case-sensitive.
    return text.getIntValue() != 0 || text == "true";
}
} // namespace SettingsStore
