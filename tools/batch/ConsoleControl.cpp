#include "batch/ConsoleControl.h"

#include "batch/BatchRun.h"

#if defined(_WIN32)
 #include <windows.h>
 #include <cstdio>
 #include <fcntl.h>
 #include <io.h>
#else
 #include <unistd.h>
#endif

#include <atomic>

namespace
{
std::atomic<bool> runFinished { false };

#if defined(_WIN32)
BOOL WINAPI onConsoleEvent (DWORD event)
{
    switch (event)
    {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            batchStopRequested.store (true);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends when this returns (the system allows about five seconds): stop the
            // run and give it the time to finish the current piece and write the log footer.
            batchStopRequested.store (true);
            for (int i = 0; i < 450 && ! runFinished.load(); ++i)
                Sleep (10);
            return TRUE;
        default:
            return FALSE;
    }
}

bool enableVirtualTerminal (DWORD which)
{
    const auto handle = GetStdHandle (which);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || ! GetConsoleMode (handle, &mode))
        return false; // redirected to a file or a pipe
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0
           || SetConsoleMode (handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}
#endif
} // namespace

bool prepareBatchConsole()
{
#if defined(_WIN32)
    (void) _setmode (_fileno (stdout), _O_BINARY);
    (void) _setmode (_fileno (stderr), _O_BINARY);
    SetConsoleCtrlHandler (onConsoleEvent, TRUE);
    const bool colour = enableVirtualTerminal (STD_OUTPUT_HANDLE);
    (void) enableVirtualTerminal (STD_ERROR_HANDLE);
    return colour;
#else
    return isatty (STDOUT_FILENO) != 0;
#endif
}

void batchConsoleFinished()
{
    runFinished.store (true);
}
