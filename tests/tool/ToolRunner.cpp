/*
 * Starts a child process with a chosen environment and output targets, then collects what it
 * prints and how it ended. The constructor opens a pipe for stdout and a pipe or pseudo-terminal
 * for stderr, spawns the child, and keeps the reading ends in outFd and errFd, where -1 means
 * nothing to read. wait() drains both to end of file, reaps the child and sets waited, which tells
 * the destructor that there is nothing left to kill.
 */
#include "ToolRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace
{
    std::vector<std::string> makeEnvironment (const std::map<std::string, std::string>& changes)
    {
        std::map<std::string, std::string> variables;

        for (auto** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string text (*entry);
            // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c".
            const auto equals = text.find ('=');

            if (equals != std::string::npos)
                variables[text.substr (0, equals)] = text.substr (equals + 1);
        }

        for (const auto& [name, value] : changes)
        {
            if (value.empty())
                variables.erase (name);
            else
                variables[name] = value;
        }

        std::vector<std::string> result;

        for (const auto& [name, value] : variables)
            result.push_back (name + "=" + value);

        return result;
    }

    // The pointers lead into the strings' own buffers, so the vector passed in must outlive the
    // result and stay unchanged. The null at the end is how exec finds the end of argv and envp.
    std::vector<char*> toPointers (std::vector<std::string>& strings)
    {
        std::vector<char*> pointers;

        for (auto& s : strings)
            pointers.push_back (s.data());

        pointers.push_back (nullptr);
        return pointers;
    }

    // Reads errno, so it has to directly follow the call it judges. posix_spawn returns its error
    // instead, which is why the constructor copies that into errno first.
    void check (bool ok, const char* what)
    {
        if (! ok)
            throw std::runtime_error (std::string (what) + ": " + std::strerror (errno));
    }
}

ToolProcess::ToolProcess (const std::vector<std::string>& commandLine,
                          const std::map<std::string, std::string>& environment,
                          bool stderrToTerminal,
                          OutputTarget stdoutTarget,
                          int terminalColumns)
{
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps these descriptors out of the child; only the copies that dup2 makes as 1
    // and 2 survive. A stray writing end held elsewhere would keep wait() from seeing end of file.
    check (::pipe2 (outPipe, O_CLOEXEC) == 0, "pipe2");

    if (stderrToTerminal)
    {
        int master, slave;
        winsize size {};
        size.ws_col = (unsigned short) terminalColumns;
        size.ws_row = terminalColumns > 0 ? 24 : 0;
        // With 0 columns no size is passed, so the terminal reports no width; with 100 it reports
        // 100 columns and 24 rows.
        check (::openpty (&master, &slave, nullptr, nullptr, terminalColumns > 0 ? &size : nullptr) == 0, "openpty");
        ::fcntl (master, F_SETFD, FD_CLOEXEC);
        ::fcntl (slave, F_SETFD, FD_CLOEXEC);
        errPipe[0] = master;
        errPipe[1] = slave;
    }
    else
    {
        check (::pipe2 (errPipe, O_CLOEXEC) == 0, "pipe2");
    }

    // Closed before the child exists, so that not even its first write can be read.
    if (stdoutTarget == OutputTarget::pipeNobodyReads)
    {
        ::close (outPipe[0]);
        outPipe[0] = -1;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);

    switch (stdoutTarget)
    {
        case OutputTarget::captured:
        case OutputTarget::pipeNobodyReads: posix_spawn_file_actions_adddup2 (&actions, outPipe[1], 1); break;
        case OutputTarget::fullDevice: posix_spawn_file_actions_addopen (&actions, 1, "/dev/full", O_WRONLY, 0); break;
        case OutputTarget::closed: posix_spawn_file_actions_addclose (&actions, 1); break;
    }

    posix_spawn_file_actions_adddup2 (&actions, errPipe[1], 2);

    auto arguments = commandLine;
    auto variables = makeEnvironment (environment);
    auto argv = toPointers (arguments);
    auto envp = toPointers (variables);

    // A process group of its own, whose parent (this test) is in another group of the same
    // session: such a group is never orphaned, so the kernel never sends it SIGHUP when a
    // test stops the tool (orphaned groups with a stopped member get SIGHUP and SIGCONT).
    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup (&attributes, 0);

    const auto result = ::posix_spawn (&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);
    posix_spawnattr_destroy (&attributes);

    ::close (outPipe[1]);
    ::close (errPipe[1]);
    // The parent's writing ends are closed by now, so a read can reach end of file once the
    // child's side has closed its own.
    outFd = outPipe[0];
    errFd = errPipe[0];

    // For fullDevice and closed the child never got the pipe, so its reading end is dropped and
    // wait() polls stderr alone.
    if (stdoutTarget != OutputTarget::captured && outFd >= 0)
    {
        ::close (outFd);
        outFd = -1;
    }

    if (result != 0)
    {
        errno = result;
        check (false, "posix_spawn");
    }
}

ToolProcess::~ToolProcess()
{
    if (! waited && pid > 0)
    {
        ::kill (pid, SIGKILL);
        wait();
    }
}

// Reads both streams in one loop, because a child blocked on a full stderr pipe would never finish
// its stdout. It ends only when each writing end is closed, including those a grandchild
// inherited.
ToolRun ToolProcess::wait()
{
    ToolRun run;
    std::string* sinks[] { &run.out, &run.err };
    int* fds[] { &outFd, &errFd };

    for (;;)
    {
        pollfd polled[2];
        int numPolled = 0;
        int which[2];

        for (int i = 0; i < 2; ++i)
        {
            if (*fds[i] >= 0)
            {
                polled[numPolled] = { *fds[i], POLLIN, 0 };
                // Maps the poll slot back to its stream: once stdout is closed, stderr sits in
                // slot 0 and which[0] is 1, so its bytes still go to run.err.
                which[numPolled++] = i;
            }
        }

        if (numPolled == 0)
            break;

        if (::poll (polled, (nfds_t) numPolled, -1) < 0)
        {
            if (errno == EINTR)
                continue;

            break;
        }

        for (int p = 0; p < numPolled; ++p)
        {
            // Reading a descriptor that is not ready would block while the other one fills up.
            if (polled[p].revents == 0)
                continue;

            char buffer[4096];
            const auto numRead = ::read (polled[p].fd, buffer, sizeof (buffer));

            if (numRead > 0)
            {
                sinks[which[p]]->append (buffer, (size_t) numRead);
            }
            else if (numRead == 0 || errno != EINTR)
            {
                // A pseudo-terminal's master reports EIO once the child side is closed.
                ::close (*fds[which[p]]);
                *fds[which[p]] = -1;
            }
        }
    }

    int status = 0;

    while (::waitpid (pid, &status, 0) < 0 && errno == EINTR) {}

    // From here on the pid may belong to another process, so the destructor must not signal it.
    waited = true;

    if (WIFEXITED (status))
        run.exitStatus = WEXITSTATUS (status);
    else if (WIFSIGNALED (status))
        run.terminationSignal = WTERMSIG (status);

    return run;
}
