#pragma once

// Linux only: a connection to an X server, for the launch tests that drive the real window.

#include <X11/Xlib.h> // types only: the functions are looked up at run time
#include <dlfcn.h>

#include <string>

/** The few X library calls the launch tests need, looked up at run time. */
class XClient
{
public:
    /** Connects to the named display, or to $DISPLAY when none is named. */
    explicit XClient (const char* displayName = nullptr)
    {
        library = dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return;

        openDisplay = reinterpret_cast<OpenDisplay> (dlsym (library, "XOpenDisplay"));
        internAtom = reinterpret_cast<InternAtom> (dlsym (library, "XInternAtom"));
        sendEvent = reinterpret_cast<SendEvent> (dlsym (library, "XSendEvent"));
        flush = reinterpret_cast<Flush> (dlsym (library, "XFlush"));
        closeDisplay = reinterpret_cast<CloseDisplay> (dlsym (library, "XCloseDisplay"));

        if (openDisplay != nullptr && internAtom != nullptr && sendEvent != nullptr && flush != nullptr
            && closeDisplay != nullptr)
            display = openDisplay (displayName);
    }

    ~XClient()
    {
        if (display != nullptr)
            closeDisplay (display);
        if (library != nullptr)
            dlclose (library);
    }

    XClient (const XClient&) = delete;
    XClient& operator= (const XClient&) = delete;

    [[nodiscard]] bool isOpen() const { return display != nullptr; }

    /** The framework only takes part in the close protocol when its atoms already exist, which a
        window manager normally sees to (in a test process, where the framework installs no X error
        handler, a missing one even ends the process). The server forgets atoms when its last
        client disconnects, so keep this client open while the windows live. */
    void createWindowManagerAtoms()
    {
        for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                  "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                  "_NET_WM_STATE_HIDDEN" })
            (void) internAtom (display, name, 0);
        flush (display);
    }

    /** Asks the window to close the way a window manager's close button does. */
    bool requestClose (const std::string& window)
    {
        const auto id = static_cast<Window> (std::stoul (window));
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = id;
        event.xclient.message_type = internAtom (display, "WM_PROTOCOLS", 0);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long> (internAtom (display, "WM_DELETE_WINDOW", 0));
        event.xclient.data.l[1] = 0; // CurrentTime
        const bool sent = sendEvent (display, id, 0, NoEventMask, &event) != 0;
        flush (display);
        return sent;
    }

private:
    using OpenDisplay = Display* (*) (const char*);
    using InternAtom = Atom (*) (Display*, const char*, int);
    using SendEvent = int (*) (Display*, Window, int, long, XEvent*);
    using Flush = int (*) (Display*);
    using CloseDisplay = int (*) (Display*);

    void* library = nullptr;
    Display* display = nullptr;
    OpenDisplay openDisplay = nullptr;
    InternAtom internAtom = nullptr;
    SendEvent sendEvent = nullptr;
    Flush flush = nullptr;
    CloseDisplay closeDisplay = nullptr;
};
