// Starting the real program where no window can be shown: a terminal without a desktop session.

#include <gtest/gtest.h>

#include "common/Portable.h"

#include <chrono>
#include <cstdlib>

#if ! defined(_WIN32)
namespace
{
/** Sets an environment variable (or unsets it, for an empty value) for the life of the object. */
class ScopedEnvironment
{
public:
    // The old value is read in the initialiser list, before the body overwrites it.
    ScopedEnvironment (const char* nameIn, const juce::String& value)
        : name (nameIn), before (plexatest::environment (nameIn)), wasSet (std::getenv (nameIn) != nullptr)
    {
        set (value);
    }

    ~ScopedEnvironment()
    {
        // A variable that did not exist before is removed again, because set treats an empty value
        // as a request to unset.
        set (wasSet ? before : juce::String());
    }

private:
    void set (const juce::String& value)
    {
        if (value.isEmpty())
            unsetenv (name);
        else
            plexatest::setEnvironment (name, value);
    }

    // Only the pointer is kept, so the name must outlive the object; string literals do.
    const char* name;
    juce::String before;
    bool wasSet;
};

/** A display number with no X server behind it on this machine. */
juce::String absentDisplay()
{
    // An X server for display n normally leaves a socket X<n> and a lock file .X<n>-lock, so a
    // number is taken as free only if both are absent.
    for (int n = 987; n < 1100; ++n)
        if (! juce::File ("/tmp/.X11-unix/X" + juce::String (n)).exists()
            && ! juce::File ("/tmp/.X" + juce::String (n) + "-lock").exists())
            return ":" + juce::String (n);
    // Reached only when all numbers from 987 to 1099 show traces of a server.
    return ":1099";
}
} // namespace

TEST (NoDisplayLaunch, ExitsWithOneLineThatNamesTheCauseAndTheBatchTool)
{
    const struct
    {
        const char* name;
        juce::String display; // empty: DISPLAY unset
        const char* cause;
    } cases[] {
        { "unset", {}, "DISPLAY is not set" },
        { "no server", absentDisplay(), "cannot be opened" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto home = plexatest::makeUniqueTempFolder ("plexa-nodisplay");
        ASSERT_TRUE (home.isDirectory());

        // The variables must be set before the child starts, as it inherits them then. They are
        // restored at the end of each pass, so no case sees another's display.
        const ScopedEnvironment display ("DISPLAY", c.display);
        const ScopedEnvironment homeVariable ("HOME", home.getFullPathName());
        const ScopedEnvironment config ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName());
        const ScopedEnvironment data ("XDG_DATA_HOME", home.getChildFile (".local/share").getFullPathName());

        // The output files sit beside the home folder, not in it, or they would spoil the check
        // below that it stayed empty.
        const auto out = home.getSiblingFile (home.getFileName() + ".out");
        const auto err = home.getSiblingFile (home.getFileName() + ".err");
        plexatest::ChildProcess plexa;
        ASSERT_TRUE (plexa.start ({ PLEXA_APP_EXECUTABLE }, out, err));

        const auto started = std::chrono::steady_clock::now();
        // The wait is longer than the five seconds allowed below, so a slow exit still yields its
        // real status and time.
        const int status = plexa.waitForExit (10000);
        const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();

        EXPECT_EQ (status, 1);
        EXPECT_LT (seconds, 5.0);
        EXPECT_EQ (out.loadFileAsString(), "");

        const auto message = err.loadFileAsString();
        EXPECT_TRUE (message.endsWithChar ('\n'));
        EXPECT_EQ (juce::StringArray::fromLines (message.trimEnd()).size(), 1) << message;
        EXPECT_TRUE (message.contains (c.cause)) << message;
        EXPECT_TRUE (message.contains ("plexa-batch")) << message;
        // Without a display there is no name for the message to repeat.
        if (c.display.isNotEmpty())
        {
            EXPECT_TRUE (message.contains (c.display)) << message;
        }

        // Nothing written: no settings file, no folder of the program's, no core dump.
        juce::Array<juce::File> left;
        // Hidden entries are found too, which matters because .config and .local start with a dot.
        home.findChildFiles (left, juce::File::findFilesAndDirectories, true);
        EXPECT_TRUE (left.isEmpty()) << left.getFirst().getFullPathName();

        home.deleteRecursively();
        out.deleteFile();
        err.deleteFile();
    }
}
#endif
