/*
 * Connects a batch run to the console it was started from: it finds out what the standard streams
 * lead to, writes text to them and, on Windows, turns console events into stop requests.
 * prepareBatchConsole belongs before the first output, since it sets the stream modes and installs
 * the event handler. That handler runs on a thread of its own and shares two atomics with the run:
 * batchStopRequested asks for a stop, and runFinished, set through batchConsoleFinished, answers
 * that the run has ended.
 */
#include "batch/ConsoleControl.h"

#include "batch/BatchRun.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
 #include <windows.h>
 #include <fcntl.h>
 #include <io.h>
#else
 #include <unistd.h>
#endif

#include <algorithm>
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
            // 450 waits of 10 ms make about 4.5 seconds, just inside the system's limit; the loop
            // ends sooner once batchConsoleFinished has set the flag.
            for (int i = 0; i < 450 && ! runFinished.load(); ++i)
                Sleep (10);
            return TRUE;
        default:
            return FALSE;
    }
}

HANDLE handleOf (BatchStream stream)
{
    return GetStdHandle (stream == BatchStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool isConsole (HANDLE handle)
{
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode (handle, &mode) != 0;
}

bool enableVirtualTerminal (HANDLE handle)
{
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || ! GetConsoleMode (handle, &mode))
        return false; // redirected to a file or a pipe
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0
           || SetConsoleMode (handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}
#endif

std::FILE* fileOf (BatchStream stream)
{
    return stream == BatchStream::out ? stdout : stderr;
}
} // namespace

bool decorationsAllowedBy (const char* noColor, const char* term)
{
    if (noColor != nullptr && noColor[0] != '\0')
        return false;
    // An unset TERM allows decorations, so a Windows console without the variable keeps its
    // colours.
    return term == nullptr || std::strcmp (term, "dumb") != 0;
}

BatchConsoleModes prepareBatchConsole()
{
    BatchConsoleModes modes;
    modes.decorationsAllowed = decorationsAllowedBy (std::getenv ("NO_COLOR"), std::getenv ("TERM"));
#if defined(_WIN32)
    (void) _setmode (_fileno (stdout), _O_BINARY);
    (void) _setmode (_fileno (stderr), _O_BINARY);
    SetConsoleCtrlHandler (onConsoleEvent, TRUE);
    modes.outIsTerminal = enableVirtualTerminal (handleOf (BatchStream::out));
    modes.errIsTerminal = enableVirtualTerminal (handleOf (BatchStream::err));
#else
    modes.outIsTerminal = isatty (STDOUT_FILENO) != 0;
    modes.errIsTerminal = isatty (STDERR_FILENO) != 0;
#endif
    return modes;
}

void writeToStream (BatchStream stream, const juce::String& text)
{
    auto* file = fileOf (stream);
#if defined(_WIN32)
    if (const auto handle = handleOf (stream); isConsole (handle))
    {
        // Text still in the C stream's buffer has to go first: the console call bypasses that
        // buffer and would overtake it.
        std::fflush (file);
        const auto* wide = text.toWideCharPointer();
        auto remaining = static_cast<DWORD> (wcslen (wide));
        while (remaining > 0)
        {
            DWORD written = 0;
            // 20000 UTF-16 units go out as 8192, 8192 and 3616. The console may take fewer than
            // offered, so the pointer moves by what was written.
            const auto piece = std::min<DWORD> (remaining, 8192);
            if (! WriteConsoleW (handle, wide, piece, &written, nullptr) || written == 0)
                break;
            wide += written;
            remaining -= written;
        }
        return;
    }
#endif
    const auto* bytes = text.toRawUTF8();
    std::fwrite (bytes, 1, text.getNumBytesAsUTF8(), file);
    std::fflush (file);
}

void batchConsoleFinished()
{
    runFinished.store (true);
}
