#pragma once

// Linux only: an X server of its own for a launch test that drives the real window from outside.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern "C" char** environ;

/** An Xvfb server that only this test's programs use. The server picks a free display number
    itself and names it once it accepts connections (-displayfd): a number chosen by looking for
    one that seems free can be taken at the same moment by another test, of this run or of another
    run on the machine, and both tests then share a server that either may end. The server ends by
    itself after ten minutes should the test be killed before it can stop it. */
class PrivateXServer
{
public:
    /** The server never resets (-noreset): a resetting server can drop a client that connects just
        as its last one leaves (a test starting the program again right after it quit, or the
        program's own second connection after the check of its first), and it forgets what its
        clients made, such as atoms. */
    PrivateXServer (int width, int height)
    {
        int fds[2] = {};
        if (pipe2 (fds, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> args { "/usr/bin/timeout", "600", "Xvfb", "-displayfd", "3", "-screen", "0",
                                        std::to_string (width) + "x" + std::to_string (height) + "x24", "-nolisten", "tcp",
                                        "-noreset" };
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2 (&actions, fds[1], 3); // the copy keeps no close-on-exec flag
        if (posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy (&actions);
        close (fds[1]);

        // The number and a newline come when the server is ready; the pipe ends unread if it failed.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        while (pid > 0 && std::chrono::steady_clock::now() < deadline)
        {
            pollfd p { fds[0], POLLIN, 0 };
            if (poll (&p, 1, 100) <= 0)
                continue;
            char c = 0;
            if (read (fds[0], &c, 1) != 1)
                break;
            if (c == '\n')
            {
                if (! number.empty())
                    name = ":" + number;
                break;
            }
            number += c;
        }
        close (fds[0]);
    }

    ~PrivateXServer()
    {
        if (pid <= 0)
            return;
        kill (pid, SIGTERM); // timeout passes it on to the server
        for (int i = 0; i < 250; ++i)
        {
            if (waitpid (pid, nullptr, WNOHANG) == pid)
                return;
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
    }

    PrivateXServer (const PrivateXServer&) = delete;
    PrivateXServer& operator= (const PrivateXServer&) = delete;

    [[nodiscard]] bool isRunning() const { return ! name.empty(); }

    /** The command line run with this display. */
    [[nodiscard]] std::string with (const std::string& command) const { return "DISPLAY=" + name + " " + command; }

    /** ":N", or empty when no server could be started. */
    std::string name;

private:
    pid_t pid = -1;
};
