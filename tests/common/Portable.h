#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string>

/** The few places where tests need the operating system: temporary folders, the environment and
    child processes. One implementation per platform lives behind these. */
namespace plexatest
{
/** A new, empty folder with a unique name (prefix plus random characters) in the system's
    temporary folder, safe against test processes running in parallel; an invalid File on failure. */
[[nodiscard]] juce::File makeUniqueTempFolder (const juce::String& prefix);

/** Sets a variable in this process's environment (inherited by children it starts). */
bool setEnvironment (const juce::String& name, const juce::String& value);

/** The variable's value, or an empty text when it is unset. */
[[nodiscard]] juce::String environment (const juce::String& name);

/** Sets the file's length, leaving any new part as a hole where the file system allows. */
bool resizeFile (const juce::File& file, juce::int64 length);

/** True for the POSIX superuser, who ignores permission bits (never on Windows). */
[[nodiscard]] bool runningAsRoot();

/** True on Windows, where some cases (symlinks without privilege, POSIX permission bits) cannot be made. */
constexpr bool onWindows =
#if defined(_WIN32)
    true;
#else
    false;
#endif

/** A program started with standard input from the null device and its standard output and error
    written to files (never a terminal). Killed on destruction if still running. */
class ChildProcess
{
public:
    ChildProcess();
    ~ChildProcess();
    ChildProcess (const ChildProcess&) = delete;
    ChildProcess& operator= (const ChildProcess&) = delete;

    /** argv[0] is the program's path. An invalid stderrFile sends standard error to the null device.
        interruptible: on Windows the child gets a console of its own, which interrupt() needs.
        On Windows a start that wine failed to make (the program never ran and wrote nothing) is
        made again, so this watches the program's first second there and returns as soon as it
        writes anything or ends. */
    bool start (const juce::StringArray& argv, const juce::File& stdoutFile, const juce::File& stderrFile,
                bool interruptible = false);

    /** The exit code (128 + signal number for a POSIX signal), or -1 if it has not ended in time. */
    int waitForExit (int timeoutMs = -1);

    [[nodiscard]] bool isRunning();

    /** Sends the interrupt a user sends with Ctrl+C (SIGINT; on Windows a Ctrl+C event on the
        child's console). False when the platform could not send it. */
    bool interrupt();

    void kill();

    /** The operating system's id of the started process. */
    [[nodiscard]] long processId() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

#if ! defined(_WIN32)
struct CommandResult
{
    int exitCode = -1; // -1 also when the command could not be started or did not exit normally
    std::string output;
};

/** Runs a command line in the POSIX shell to its end, with its standard output captured. */
CommandResult runShellCommand (const std::string& command);
#endif

/** Runs the program to its end and returns its exit code (-1 if it could not be started or did not end in time). */
int runChild (const juce::StringArray& argv, const juce::File& stdoutFile, const juce::File& stderrFile,
              int timeoutMs = 600000);
} // namespace plexatest
