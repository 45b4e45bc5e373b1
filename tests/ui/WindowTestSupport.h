#pragma once

#include <cstdlib>

#if ! defined(_WIN32)
 #include <dlfcn.h>
#endif

namespace plexatest
{
[[nodiscard]] inline bool hasDisplay()
{
#if defined(_WIN32)
    return true; // the desktop is always there
#else
    const char* display = std::getenv ("DISPLAY");
    return display != nullptr && *display != 0;
#endif
}

/** The connection below, kept reachable until exit: it is deliberately never closed. */
inline void* keptWindowManagerDisplay = nullptr;

/** Creates the atoms a window manager would, so the framework's windows work on a bare X server
    (without them a test process, where the framework installs no X error handler, can end on the
    first window). The connection stays open for the life of the process: the server forgets atoms
    when its last client leaves. It also installs the forgiving X error handler the framework
    installs in a real application: without it an error about another client's window that has
    just gone away (other tests start and close windows on the same display) ends the process. */
[[nodiscard]] inline bool ensureWindowManagerAtoms()
{
#if defined(_WIN32)
    return true; // nothing to prepare: there is no X server
#else
    static const bool done = [] {
        if (! hasDisplay())
            return false;
        auto* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (x11 == nullptr)
            return false;
        using OpenDisplay = void* (*) (const char*);
        using InternAtom = unsigned long (*) (void*, const char*, int);
        using Flush = int (*) (void*);
        using ErrorHandler = int (*) (void*, void*);
        using SetErrorHandler = ErrorHandler (*) (ErrorHandler);
        auto openDisplay = reinterpret_cast<OpenDisplay> (dlsym (x11, "XOpenDisplay"));
        auto internAtom = reinterpret_cast<InternAtom> (dlsym (x11, "XInternAtom"));
        auto flush = reinterpret_cast<Flush> (dlsym (x11, "XFlush"));
        auto setErrorHandler = reinterpret_cast<SetErrorHandler> (dlsym (x11, "XSetErrorHandler"));
        if (openDisplay == nullptr || internAtom == nullptr || flush == nullptr || setErrorHandler == nullptr)
            return false;
        (void) setErrorHandler ([] (void*, void*) { return 0; });
        auto* display = openDisplay (nullptr);
        if (display == nullptr)
            return false;
        for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                  "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                  "_NET_WM_STATE_HIDDEN" })
            (void) internAtom (display, name, 0);
        flush (display);
        keptWindowManagerDisplay = display;
        return true;
    }();
    return done;
#endif
}
} // namespace plexatest
