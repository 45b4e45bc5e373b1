#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include "common/Portable.h"

int main (int argc, char** argv)
{
    // Tests never see the real user's home: settings files, documents and caches all land in a
    // fresh folder of this process. PLEXA_APPDATA moves the settings folder on every platform
    // (on Windows, HOME does not move AppData); it is the folder the XDG variables name on Linux.
    const auto home = plexatest::makeUniqueTempFolder ("plexa-test-home-");
    if (home == juce::File())
        return 1;
    const auto config = home.getChildFile (".config");
    const auto data = home.getChildFile (".local").getChildFile ("share");
    plexatest::setEnvironment ("HOME", home.getFullPathName());
    plexatest::setEnvironment ("XDG_CONFIG_HOME", config.getFullPathName());
    plexatest::setEnvironment ("XDG_DATA_HOME", data.getFullPathName());
    plexatest::setEnvironment ("PLEXA_APPDATA", config.getFullPathName());
    config.createDirectory();
    data.createDirectory();

    ::testing::InitGoogleTest (&argc, argv);
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        result = RUN_ALL_TESTS();
    }
    home.deleteRecursively();
    return result;
}
