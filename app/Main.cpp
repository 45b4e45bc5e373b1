// The framework's standard start-up: creates the one PlexaApplication, runs the message loop and
// deletes the application when the loop ends. The command line is not used.
//
// On Linux the window needs an X display. Without one the framework's windowing code has nothing
// to draw on and crashes, so the program first checks that it can open the display and otherwise
// says why in one line and exits with status 1, before anything is created or written.
#include "app/PlexaApplication.h"

#if JUCE_LINUX || JUCE_BSD
 #include <cstdio>
 #include <cstdlib>
 #include <dlfcn.h>

namespace
{
/** Empty when an X display can be opened; otherwise the reason, as one line for the user. */
juce::String displayProblem()
{
    constexpr const char* alternative =
        "Plexa needs a graphical desktop session; plexa-batch does the same work from a terminal.";

    const char* display = std::getenv ("DISPLAY");

    if (display == nullptr || *display == 0)
        return juce::String ("Plexa: DISPLAY is not set, so there is no display to open the window on. ") + alternative;

    using OpenDisplay = void* (*) (const char*);
    using CloseDisplay = int (*) (void*);

    void* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL);

    if (x11 == nullptr)
        return juce::String ("Plexa: the X11 library (libX11.so.6) cannot be loaded. ") + alternative;

    const auto openDisplay = reinterpret_cast<OpenDisplay> (dlsym (x11, "XOpenDisplay"));
    const auto closeDisplay = reinterpret_cast<CloseDisplay> (dlsym (x11, "XCloseDisplay"));
    void* connection = openDisplay != nullptr ? openDisplay (display) : nullptr;

    if (connection != nullptr && closeDisplay != nullptr)
        closeDisplay (connection);

    dlclose (x11);

    if (connection == nullptr)
        return juce::String ("Plexa: the display \"") + display + "\" cannot be opened. " + alternative;

    return {};
}
} // namespace

JUCE_CREATE_APPLICATION_DEFINE (PlexaApplication)

int main (int argc, char* argv[])
{
    if (const auto problem = displayProblem(); problem.isNotEmpty())
    {
        std::fprintf (stderr, "%s\n", problem.toRawUTF8());
        return 1;
    }

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
#else
START_JUCE_APPLICATION (PlexaApplication)
#endif
