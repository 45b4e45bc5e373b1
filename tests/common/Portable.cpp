/*
 * Gives the tests temporary folders, environment variables, child processes and file resizing
 * through Win32 or POSIX calls, chosen at compile time. A ChildProcess keeps its handles or pid in
 * its Impl: a successful start() fills it once, and the other methods act on it. On POSIX a
 * child's status can be collected a single time, so the waiting and checking methods share reap(),
 * which stores the exit code; on Windows the open process handle keeps the code available. The
 * destructor kills a child that still runs, so the object has to live as long as the child is
 * needed.
 */
#include "common/Portable.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
 #include <windows.h>
#else
 #include <csignal>
 #include <fcntl.h>
 #include <spawn.h>
 #include <sys/wait.h>
 #include <unistd.h>
// Passed to posix_spawn, so a child sees what setEnvironment() changed in this process before the
// start.
extern char** environ;
#endif

namespace plexatest
{
#if defined(_WIN32)
juce::File makeUniqueTempFolder (const juce::String& prefix)
{
    const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory);
    juce::Random random;
    // A failed creation leads to a new random name. After 100 failures, as in a temp folder that
    // cannot be written to, the result is an empty File, which the caller has to check for.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto candidate = root.getChildFile (prefix + juce::String::toHexString (random.nextInt64()).substring (0, 10));
        // CreateDirectoryW fails when the name exists, so two processes never share a folder.
        if (CreateDirectoryW (candidate.getFullPathName().toWideCharPointer(), nullptr))
            return candidate;
    }
    return {};
}

bool setEnvironment (const juce::String& name, const juce::String& value)
{
    // Both the process block (for children) and the C runtime's copy (for getenv in this process).
    const bool ok = SetEnvironmentVariableW (name.toWideCharPointer(), value.toWideCharPointer()) != 0;
    // The C runtime call stands first so that it is made even when the process block could not be
    // set.
    return _wputenv_s (name.toWideCharPointer(), value.toWideCharPointer()) == 0 && ok;
}

juce::String environment (const juce::String& name)
{
    wchar_t buffer[32768];
    const auto n = GetEnvironmentVariableW (name.toWideCharPointer(), buffer, 32768);
    // The returned length leaves out the terminator. 0 means unset or empty, and both give an
    // empty string, as does a value too long for the buffer.
    return n > 0 && n < 32768 ? juce::String (buffer) : juce::String();
}

bool runningAsRoot() { return false; }

struct ChildProcess::Impl
{
    PROCESS_INFORMATION info {};
    bool started = false;
};

namespace
{
/** One argument quoted the way the C runtime's command-line parser splits it again. */
juce::String quoteArgument (const juce::String& arg)
{
    // An empty argument needs its quotes or it would vanish from the command line. Backslashes are
    // plain characters unless a quote follows, so a path without spaces passes unchanged.
    if (arg.isNotEmpty() && ! arg.containsAnyOf (" \t\n\v\""))
        return arg;
    juce::String out ("\"");
    int backslashes = 0;
    for (auto c : arg)
    {
        if (c == '\\')
        {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character is known. One before a quote becomes
        // three, which the parser reads as a backslash and a literal quote; before other
        // characters the number stays.
        out << juce::String::repeatedString ("\\", c == '"' ? backslashes * 2 + 1 : backslashes);
        backslashes = 0;
        out << juce::String::charToString (c);
    }
    // Backslashes at the end are doubled, or the last one would escape the closing quote.
    out << juce::String::repeatedString ("\\", backslashes * 2) << "\"";
    return out;
}

HANDLE openInheritable (const juce::File& file, bool forWriting)
{
    SECURITY_ATTRIBUTES sa { sizeof (sa), nullptr, TRUE };
    const auto path = file == juce::File() ? juce::String ("NUL") : file.getFullPathName();
    // Sharing lets this process look at the file while the child writes to it. CREATE_ALWAYS
    // empties it, so output found after a start comes from that start.
    return CreateFileW (path.toWideCharPointer(), forWriting ? GENERIC_WRITE : GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                        forWriting ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
} // namespace

ChildProcess::ChildProcess() : impl (std::make_unique<Impl>()) {}

ChildProcess::~ChildProcess()
{
    if (impl->started)
    {
        // kill() still uses the process handle, so the handles are closed after it.
        kill();
        CloseHandle (impl->info.hProcess);
        CloseHandle (impl->info.hThread);
    }
}

namespace
{
/** Starts the program once; false when CreateProcessW refused. */
bool createChild (const juce::StringArray& argv, const juce::File& stdoutFile, const juce::File& stderrFile,
                  bool interruptible, PROCESS_INFORMATION& info)
{
    juce::StringArray quoted;
    for (const auto& a : argv)
        quoted.add (quoteArgument (a));
    auto commandLine = quoted.joinIntoString (" ");

    const auto in = openInheritable ({}, false);
    const auto out = openInheritable (stdoutFile, true);
    const auto err = openInheritable (stderrFile, true);

    STARTUPINFOW si {};
    si.cb = sizeof (si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;

    // The wide text's own length: a character outside the BMP takes two of its units.
    const auto* wide = commandLine.toWideCharPointer();
    // CreateProcessW may write into its command line, so it gets a copy of its own. The + 1 takes
    // the terminating zero along.
    std::vector<wchar_t> line (wide, wide + std::wcslen (wide) + 1);
    // An interruptible child gets a console of its own: interrupt() attaches to it to send Ctrl+C.
    const DWORD flags = interruptible ? CREATE_NEW_CONSOLE : CREATE_NEW_PROCESS_GROUP;
    const bool ok = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE
                    && CreateProcessW (nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                                       nullptr, nullptr, &si, &info);
    // The child has inherited its own copies, so these are closed whether or not the start worked.
    for (auto h : { in, out, err })
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle (h);
    return ok;
}

bool wroteNothing (const juce::File& stdoutFile, const juce::File& stderrFile)
{
    return stdoutFile.getSize() == 0 && (stderrFile == juce::File() || stderrFile.getSize() == 0);
}
} // namespace

bool ChildProcess::start (const juce::StringArray& argv, const juce::File& stdoutFile, const juce::File& stderrFile,
                          bool interruptible)
{
    if (impl->started || argv.isEmpty())
        return false;
    // Under wine, a program started while many others start now and then never runs: it is not
    // created, or it ends at once with no exit code of its own (a negative one), and it writes
    // nothing. Such a start is made again, twice at most, so the program's first second is
    // watched here (this returns as soon as the program writes or ends). A program that ran,
    // wrote anything or took a second is left as it is.
    for (int attempt = 1;; ++attempt)
    {
        const auto startedAt = juce::Time::getMillisecondCounter();
        const auto elapsedMs = [startedAt] { return juce::Time::getMillisecondCounter() - startedAt; };
        impl->started = createChild (argv, stdoutFile, stderrFile, interruptible, impl->info);
        // Stays -1 when the program was not created, so that case meets the same retry test below
        // as an early end with a negative code.
        int code = -1;
        if (impl->started)
        {
            bool ended = false;
            while (! ended && elapsedMs() < 1000 && wroteNothing (stdoutFile, stderrFile))
                ended = WaitForSingleObject (impl->info.hProcess, 5) == WAIT_OBJECT_0;
            // Here the program has written something or lasted the full second, so it counts as
            // started even if it ends right afterwards.
            if (! ended)
                return true;
            DWORD exitCode = 0;
            GetExitCodeProcess (impl->info.hProcess, &exitCode);
            code = static_cast<int> (exitCode);
        }
        // A silent program that ends at once with code 3 counts as started. One that ends with
        // 0xC0000135, negative as an int, is started again, and the third attempt's result stands
        // whatever it is.
        if ((impl->started && code >= 0) || ! wroteNothing (stdoutFile, stderrFile) || elapsedMs() >= 1000 || attempt == 3)
            return impl->started;
        std::fprintf (stderr, "ChildProcess: %s did not start (exit %d after %u ms, no output); starting it again\n",
                      argv[0].toRawUTF8(), code, static_cast<unsigned> (elapsedMs()));
        if (impl->started)
        {
            // The next attempt overwrites info, so the ended process's handles are closed first.
            CloseHandle (impl->info.hProcess);
            CloseHandle (impl->info.hThread);
            impl->info = {};
            impl->started = false;
        }
    }
}

int ChildProcess::waitForExit (int timeoutMs)
{
    if (! impl->started)
        return -1;
    // A negative timeout waits without limit. After a timeout the result is -1 and the child goes
    // on running.
    if (WaitForSingleObject (impl->info.hProcess, timeoutMs < 0 ? INFINITE : static_cast<DWORD> (timeoutMs)) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess (impl->info.hProcess, &code);
    return static_cast<int> (code);
}

bool ChildProcess::isRunning()
{
    return impl->started && WaitForSingleObject (impl->info.hProcess, 0) == WAIT_TIMEOUT;
}

long ChildProcess::processId() const { return static_cast<long> (impl->info.dwProcessId); }

bool ChildProcess::interrupt()
{
    // The child must have been started as interruptible, which gives it a console apart from this
    // process's.
    if (! isRunning())
        return false;
    // Ctrl+C goes to every process on a console, so join the child's, ignore it here, send it, and leave.
    FreeConsole();
    if (! AttachConsole (impl->info.dwProcessId))
        return false;
    SetConsoleCtrlHandler (nullptr, TRUE);
    const bool sent = GenerateConsoleCtrlEvent (CTRL_C_EVENT, 0) != 0;
    // Ctrl+C is delivered on another thread after the call returns, so this process keeps ignoring
    // it for a moment before it leaves the console.
    Sleep (100);
    FreeConsole();
    SetConsoleCtrlHandler (nullptr, FALSE);
    return sent;
}

void ChildProcess::kill()
{
    if (isRunning())
    {
        TerminateProcess (impl->info.hProcess, 1);
        // TerminateProcess returns before the process is gone. The wait lets it end, so that its
        // files are released.
        WaitForSingleObject (impl->info.hProcess, 10000);
    }
}
#else
juce::File makeUniqueTempFolder (const juce::String& prefix)
{
    // mkdtemp, because test processes run in parallel and a "first free name" would be shared.
    auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getChildFile (prefix + "XXXXXX")
                       .getFullPathName()
                       .toStdString();
    // mkdtemp creates the folder and writes the chosen name over the six X's, so pattern holds the
    // real path afterwards.
    if (mkdtemp (pattern.data()) == nullptr)
        return {};
    return juce::File (juce::String (pattern));
}

bool setEnvironment (const juce::String& name, const juce::String& value)
{
    return setenv (name.toRawUTF8(), value.toRawUTF8(), 1) == 0;
}

juce::String environment (const juce::String& name)
{
    const char* v = std::getenv (name.toRawUTF8());
    return v != nullptr ? juce::String::fromUTF8 (v) : juce::String();
}

bool runningAsRoot() { return geteuid() == 0; }

struct ChildProcess::Impl
{
    pid_t pid = 0;
    bool started = false, reaped = false;
    int exitCode = -1;

    // True once the child has ended. With WNOHANG it returns at once, with 0 it blocks. The reaped
    // flag prevents a second waitpid, which would fail because the status is already gone.
    bool reap (int options)
    {
        if (reaped)
            return true;
        int status = 0;
        if (waitpid (pid, &status, options) != pid)
            return false;
        reaped = true;
        // A child ended by a signal reports 128 plus its number, as shells do: 137 for SIGKILL
        // (9), 130 for SIGINT (2).
        exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        return true;
    }
};

ChildProcess::ChildProcess() : impl (std::make_unique<Impl>()) {}

ChildProcess::~ChildProcess() { kill(); }

// The last parameter is unused here, because sending SIGINT needs no preparation at the start.
bool ChildProcess::start (const juce::StringArray& argv, const juce::File& stdoutFile, const juce::File& stderrFile, bool)
{
    if (impl->started || argv.isEmpty())
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, stdoutFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (stderrFile == juce::File())
        posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, stderrFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<std::string> storage;
    for (const auto& a : argv)
        storage.push_back (a.toStdString());
    // The pointers are taken after storage is complete. Adding a string can move the others, and
    // short strings hold their characters inside themselves.
    std::vector<char*> raw;
    for (auto& s : storage)
        raw.push_back (s.data());
    raw.push_back (nullptr);

    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    impl->started = posix_spawn (&impl->pid, raw[0], &actions, nullptr, raw.data(), environ) == 0;
    posix_spawn_file_actions_destroy (&actions);
    return impl->started;
}

int ChildProcess::waitForExit (int timeoutMs)
{
    if (! impl->started)
        return -1;
    if (timeoutMs < 0)
        return impl->reap (0) ? impl->exitCode : -1;
    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    // reap() comes before the deadline check, so a timeout of 0 still reports a child that has
    // already ended.
    while (! impl->reap (WNOHANG))
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return -1;
        juce::Thread::sleep (5);
    }
    return impl->exitCode;
}

bool ChildProcess::isRunning()
{
    // This check may collect the child. The exit code is kept, so a later waitForExit() still
    // returns it.
    return impl->started && ! impl->reap (WNOHANG);
}

long ChildProcess::processId() const { return static_cast<long> (impl->pid); }

bool ChildProcess::interrupt()
{
    // Once a child is collected its pid can be given to another process, so isRunning() has to
    // come before the signal.
    return isRunning() && ::kill (impl->pid, SIGINT) == 0;
}

void ChildProcess::kill()
{
    if (isRunning())
    {
        ::kill (impl->pid, SIGKILL);
        // SIGKILL cannot be ignored, so this blocking wait ends, and it leaves no zombie behind.
        impl->reap (0);
    }
}

CommandResult runShellCommand (const std::string& command)
{
    CommandResult result;
    std::unique_ptr<FILE, int (*) (FILE*)> pipe (popen (command.c_str(), "r"), pclose);
    if (pipe == nullptr)
        return result;

    char buffer[256];
    // Lines longer than the buffer arrive in pieces and are joined again here. The shell's
    // standard error is not captured.
    while (std::fgets (buffer, sizeof (buffer), pipe.get()) != nullptr)
        result.output += buffer;

    // Released from the pointer so that the pipe is closed once and its status can be read. If
    // appending throws earlier, the pointer closes it.
    const int status = pclose (pipe.release());
    result.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return result;
}
#endif

bool resizeFile (const juce::File& file, juce::int64 length)
{
    // The error_code overload reports a missing file or a refused size as false instead of
    // throwing. A file made longer is filled with zeros.
    std::error_code error;
#if defined(_WIN32)
    std::filesystem::resize_file (std::filesystem::path (file.getFullPathName().toWideCharPointer()),
                                  static_cast<std::uintmax_t> (length), error);
#else
    std::filesystem::resize_file (std::filesystem::path (file.getFullPathName().toStdString()),
                                  static_cast<std::uintmax_t> (length), error);
#endif
    return ! error;
}

int runChild (const juce::StringArray& argv, const juce::File& stdoutFile, const juce::File& stderrFile, int timeoutMs)
{
    ChildProcess child;
    if (! child.start (argv, stdoutFile, stderrFile))
        return -1;
    // -1 means not started or timed out. In the second case child's destructor kills the program
    // on return, so it does not outlive this call.
    return child.waitForExit (timeoutMs);
}
} // namespace plexatest
