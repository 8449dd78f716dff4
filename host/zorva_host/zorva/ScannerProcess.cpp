/*
 * Starts a scanner as a child process in its own process group, follows its state and keeps the
 * last lines it printed. start() spawns the child and a reader thread that drains its output pipe;
 * the state moves from notStarted to running, then through exited to reaped, or straight to
 * reaped. The state mutex guards that progress together with the pid and exit values, and a
 * separate mutex guards the output lines. Exits are first observed without reaping, so the pid
 * remains valid for signalling the group until kill() collects the child and joins the reader.
 */
#include <zorva/ScannerProcess.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace zorva
{
    namespace
    {
        juce::String errorText (int error)     { return juce::String::fromUTF8 (std::strerror (error)); }

        /** The environment we run with, with TMPDIR replaced. */
        std::vector<std::string> makeEnvironment (const juce::File& tempDirectory)
        {
            std::vector<std::string> env;

            // The 7 characters compared include the equals sign, so TMPDIR=/tmp is left out while
            // TMPDIR2=/x is kept. Dropping the inherited entry avoids two definitions of the same
            // variable.
            for (auto** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
                if (std::strncmp (*entry, "TMPDIR=", 7) != 0)
                    env.emplace_back (*entry);

            env.push_back ("TMPDIR=" + tempDirectory.getFullPathName().toStdString());
            return env;
        }

        std::vector<char*> makePointerArray (std::vector<std::string>& strings)
        {
            // The pointers refer into the strings passed in, which must stay alive and unchanged
            // until the spawn call has returned. The closing null marks the end of the array for
            // exec.
            std::vector<char*> pointers;

            for (auto& s : strings)
                pointers.push_back (s.data());

            pointers.push_back (nullptr);
            return pointers;
        }
    }

    ScannerProcess::~ScannerProcess()
    {
        kill();
    }

    bool ScannerProcess::start (const juce::StringArray& arguments, const juce::File& tempDirectory, juce::String& error)
    {
        // An object starts one process at most, and the first argument is the executable itself.
        jassert (state == State::notStarted && ! arguments.isEmpty());

        int fds[2];

        // Close-on-exec, so that scanners started at the same time by other threads
        // do not inherit each other's output pipes (and keep them from reaching EOF).
        if (::pipe2 (fds, O_CLOEXEC) != 0)
        {
            error = "cannot create a pipe: " + errorText (errno);
            return false;
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        // Reading standard input gives the scanner an immediate end of file instead of the host's
        // own input.
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        // The duplicates do not carry close-on-exec, so output and errors both stay connected to
        // the pipe. Actions run in the order added: closing everything from 3 up must come last,
        // or the pipe would be gone before it was duplicated.
        posix_spawn_file_actions_adddup2 (&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2 (&actions, fds[1], 2);
        // JUCE opens its FIFOs without O_CLOEXEC: other scanners' pipes must not leak in.
        posix_spawn_file_actions_addclosefrom_np (&actions, 3);

        // A process group of its own, so that a kill also reaches anything a plug-in started;
        // and a clean signal state whatever the host has blocked or ignored.
        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        // Each attribute set here takes effect only if its flag is present.
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // Zero makes the child's pid its group id as well, which is what lets the kill calls
        // address the group as -pid.
        posix_spawnattr_setpgroup (&attributes, 0);

        sigset_t signals;
        sigemptyset (&signals);
        // The still empty set means that no signal starts out blocked. The attribute keeps its own
        // copy, so the same variable can be filled for the default handlers next.
        posix_spawnattr_setsigmask (&attributes, &signals);

        for (auto sig : { SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGSEGV, SIGABRT })
            sigaddset (&signals, sig);

        posix_spawnattr_setsigdefault (&attributes, &signals);

        std::vector<std::string> args;

        for (auto& a : arguments)
            args.push_back (a.toStdString());

        auto env = makeEnvironment (tempDirectory);
        auto argv = makePointerArray (args);
        auto envp = makePointerArray (env);

        // Held across the spawn, so that another thread sees either no process or a running one
        // with its pid, nothing in between.
        const std::lock_guard<std::mutex> sl (stateLock);
        pid_t newPid = -1;
        // There is no PATH search here, so the first argument must be a path. Failure comes back
        // as the return value, not through errno.
        const auto result = ::posix_spawn (&newPid, argv[0], &actions, &attributes, argv.data(), envp.data());

        // Done on success and failure alike. The parent's write end is closed too: left open, it
        // would keep the reader from ever seeing the end of the pipe.
        posix_spawnattr_destroy (&attributes);
        posix_spawn_file_actions_destroy (&actions);
        ::close (fds[1]);

        if (result != 0)
        {
            ::close (fds[0]);
            error = "cannot start " + arguments[0] + ": " + errorText (result);
            return false;
        }

        pid = newPid;
        state = State::running;
        // The read end now belongs to the reader thread, which closes it when it finishes.
        reader = std::thread ([this, fd = fds[0]] { readOutput (fd); });
        return true;
    }

    // Returns true once the process has ended and false while it runs or before it was started.
    // Callers must hold the state mutex, which cannot be locked twice.
    bool ScannerProcess::updateState()
    {
        if (state != State::running)
            return state != State::notStarted;

        // WNOWAIT: look, but leave the zombie, so that the pid stays ours until kill().
        siginfo_t info {};

        if (::waitid (P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        {
            if (info.si_pid != pid)
                return false;

            // si_status holds the exit status after a normal exit and the signal number otherwise:
            // exit (3) gives exitCode 3, a segmentation fault on Linux exitSignal 11.
            if (info.si_code == CLD_EXITED)
                exitCode = info.si_status;
            else
                exitSignal = info.si_status;

            state = State::exited;
            return true;
        }

        if (errno == ECHILD)    // reaped behind our back (SIGCHLD ignored): nothing left to signal
        {
            state = State::reaped;
            return true;
        }

        return false;
    }

    bool ScannerProcess::isRunning()
    {
        const std::lock_guard<std::mutex> sl (stateLock);
        return state == State::running && ! updateState();
    }

    bool ScannerProcess::waitForExit (int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);

        for (;;)
        {
            {
                // Locked anew for each look and released during the sleep, so that another thread
                // can kill the process while this one waits.
                const std::lock_guard<std::mutex> sl (stateLock);

                // updateState() returns false for a process never started, so that case is tested
                // separately, or the wait would last until the timeout.
                if (state == State::notStarted || updateState())
                    return true;
            }

            if (juce::Time::getMillisecondCounter() >= end)
                return false;

            juce::Thread::sleep (5);
        }
    }

    // Signals without reaping or joining, so it does not wait for the process to die; a later
    // updateState() records the exit, and kill() is still needed to clean up.
    void ScannerProcess::sendKillSignal()
    {
        const std::lock_guard<std::mutex> sl (stateLock);

        // The group's leader is not reaped yet, so its pid still names our group.
        if (state == State::running || state == State::exited)
            ::kill (-pid, SIGKILL);
    }

    void ScannerProcess::kill()
    {
        {
            const std::lock_guard<std::mutex> sl (stateLock);

            // An exited leader still gets its group signalled, since processes it started may have
            // outlived it. A repeated call finds the state reaped and skips this.
            if (state == State::running || state == State::exited)
            {
                ::kill (-pid, SIGKILL);

                int status = 0;
                pid_t result;

                // Blocks until the child is collected; a signal arriving in the host merely
                // restarts the wait.
                do { result = ::waitpid (pid, &status, 0); } while (result < 0 && errno == EINTR);

                // If updateState() already saw the exit, its values stand; otherwise they come
                // from this status, for example exitCode 0 and exitSignal 9 when the SIGKILL ended
                // it.
                if (state == State::running && result == pid)
                {
                    exitCode   = WIFEXITED (status)   ? WEXITSTATUS (status) : 0;
                    exitSignal = WIFSIGNALED (status) ? WTERMSIG (status) : 0;
                }

                // From here on the system may give the pid to another process, so this state keeps
                // later calls from signalling it.
                state = State::reaped;
            }
        }

        // Set after the reaping, because the reader takes an empty pipe plus this flag to mean
        // that all the process's output has been read.
        stopReading = true;

        if (reader.joinable())
            reader.join();
    }

    juce::String ScannerProcess::getExitDescription()
    {
        const std::lock_guard<std::mutex> sl (stateLock);

        // Empty text means that there is no exit to describe: the process is running or was never
        // started.
        if (! updateState())
            return {};

        if (exitSignal != 0)
            return "crashed (signal " + juce::String (exitSignal) + ")";

        return "exited with status " + juce::String (exitCode);
    }

    bool ScannerProcess::wasKilledBySignal()
    {
        const std::lock_guard<std::mutex> sl (stateLock);
        return updateState() && exitSignal != 0;
    }

    //==============================================================================
    void ScannerProcess::readOutput (int fd)
    {
        ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) | O_NONBLOCK);
        // The descriptor is non-blocking, so an empty pipe makes read() fail with EAGAIN, and the
        // 100 ms poll limits how long a stop request goes unnoticed.
        char buffer[4096];

        for (;;)
        {
            pollfd pfd { fd, POLLIN, 0 };
            ::poll (&pfd, 1, 100);

            const auto numRead = ::read (fd, buffer, sizeof (buffer));

            if (numRead > 0)
            {
                addOutput (buffer, (size_t) numRead);
                continue;
            }

            if (numRead == 0)
                break;      // every writer is gone

            // Once the process is reaped, what it wrote is all in the pipe and has been read;
            // anything still holding the pipe open is not ours to wait for.
            if (errno != EINTR && (errno != EAGAIN || stopReading))
                break;
        }

        ::close (fd);

        const std::lock_guard<std::mutex> sl (outputLock);

        // Output that ended without a newline, as in a crash halfway through a line, is still kept
        // as a last line.
        if (! partialLine.empty())
        {
            lastLines.push_back (juce::String::fromUTF8 (partialLine.data(), (int) partialLine.size()));
            partialLine.clear();

            if (lastLines.size() > (size_t) maxLinesKept)
                lastLines.pop_front();
        }
    }

    void ScannerProcess::addOutput (const char* data, size_t size)
    {
        constexpr size_t maxLineLength = 4096;
        const std::lock_guard<std::mutex> sl (outputLock);

        for (size_t i = 0; i < size; ++i)
        {
            if (data[i] != '\n')
            {
                // Bytes past the limit are dropped until the next newline: a line of 5000 bytes
                // keeps its first 4096. An unfinished line carries over between calls, so "ab"
                // followed by "c\n" yields "abc".
                if (partialLine.size() < maxLineLength)
                    partialLine += data[i];

                continue;
            }

            lastLines.push_back (juce::String::fromUTF8 (partialLine.data(), (int) partialLine.size()));
            partialLine.clear();

            // One line was added, so removing one is enough to restore the limit.
            if (lastLines.size() > (size_t) maxLinesKept)
                lastLines.pop_front();
        }
    }

    juce::StringArray ScannerProcess::getLastOutputLines() const
    {
        const std::lock_guard<std::mutex> sl (outputLock);
        // Copied under the mutex, so the caller's list stays fixed while the reader goes on. A
        // line still being written is not in it.
        juce::StringArray lines;

        for (auto& line : lastLines)
            lines.add (line);

        return lines;
    }
}
