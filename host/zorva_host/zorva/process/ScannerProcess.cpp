#include <zorva/process/ScannerProcess.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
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

            for (auto** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
                if (std::strncmp (*entry, "TMPDIR=", 7) != 0)
                    env.emplace_back (*entry);

            env.push_back ("TMPDIR=" + tempDirectory.getFullPathName().toStdString());
            return env;
        }

        std::vector<char*> makePointerArray (std::vector<std::string>& strings)
        {
            std::vector<char*> pointers;

            for (auto& s : strings)
                pointers.push_back (s.data());

            pointers.push_back (nullptr);
            return pointers;
        }

        /** A descriptor that polls readable once the process has ended (close-on-exec), or -1 where
            the kernel has none (before Linux 5.3): then the waits fall back to short sleeps. */
        int openExitDescriptor (pid_t pid)
        {
           #ifdef SYS_pidfd_open
            return (int) ::syscall (SYS_pidfd_open, pid, 0);
           #else
            juce::ignoreUnused (pid);
            return -1;
           #endif
        }
    }

    ScannerProcess::~ScannerProcess()
    {
        kill();

        if (exitFd >= 0)
            ::close (exitFd);
    }

    juce::Result ScannerProcess::start (const juce::StringArray& arguments, const juce::File& tempDirectory)
    {
        jassert (state == State::notStarted && ! arguments.isEmpty());

        int fds[2];

        // Close-on-exec, so that scanners started at the same time by other threads
        // do not inherit each other's output pipes (and keep them from reaching EOF).
        if (::pipe2 (fds, O_CLOEXEC) != 0)
        {
            return juce::Result::fail ("cannot create a pipe: " + errorText (errno));
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2 (&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2 (&actions, fds[1], 2);
        // JUCE opens its FIFOs without O_CLOEXEC: other scanners' pipes must not leak in.
        posix_spawn_file_actions_addclosefrom_np (&actions, 3);

        // A session (and so a process group) of its own, so that a kill also reaches anything a
        // plug-in started, and what moved to a group of its own can still be found by its session;
        // and a clean signal state whatever the host has blocked or ignored.
        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        sigset_t signals;
        sigemptyset (&signals);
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

        const std::lock_guard<std::mutex> sl (stateLock);
        pid_t newPid = -1;
        const auto result = ::posix_spawn (&newPid, argv[0], &actions, &attributes, argv.data(), envp.data());

        posix_spawnattr_destroy (&attributes);
        posix_spawn_file_actions_destroy (&actions);
        ::close (fds[1]);

        if (result != 0)
        {
            ::close (fds[0]);
            return juce::Result::fail ("cannot start " + arguments[0] + ": " + errorText (result));
        }

        pid = newPid;
        state = State::running;
        exitFd = openExitDescriptor (pid);     // before the pid can be reaped, so it is surely this process's
        stopReadingFd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

        try
        {
            reader = std::thread ([this, fd = fds[0]] { readOutput (fd); });
        }
        catch (const std::system_error& e)
        {
            // Under a thread limit: a scanner nobody reads is no use, so it goes at once.
            ::kill (-pid, SIGKILL);
            while (::waitpid (pid, nullptr, 0) < 0 && errno == EINTR) {}
            ::close (fds[0]);

            if (stopReadingFd >= 0)
                ::close (std::exchange (stopReadingFd, -1));

            state = State::reaped;
            return juce::Result::fail ("cannot start a thread: " + juce::String (e.what()));
        }

        return juce::Result::ok();
    }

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
                const std::lock_guard<std::mutex> sl (stateLock);

                if (state == State::notStarted || updateState())
                    return true;
            }

            const auto now = juce::Time::getMillisecondCounter();

            if (now >= end)
                return false;

            // The pidfd wakes us the moment the process ends; without one, look again every 5 ms.
            pollfd exited { exitFd, POLLIN, 0 };

            if (exitFd < 0 || ::poll (&exited, 1, (int) (end - now)) < 0 || (exited.revents & POLLNVAL) != 0)
                juce::Thread::sleep (5);
        }
    }

    void ScannerProcess::sendKillSignal()
    {
        const std::lock_guard<std::mutex> sl (stateLock);

        // The group's leader is not reaped yet, so its pid still names our group.
        if (state == State::running || state == State::exited)
        {
            killStragglers();
            ::kill (-pid, SIGKILL);
        }
    }

    namespace
    {
        struct ProcessEntry
        {
            pid_t pid = 0, parent = 0, group = 0, session = 0;
            unsigned long long startTime = 0;
        };

        /** pid, parent, group, session and start time from /proc/<pid>/stat. */
        bool readProcessEntry (pid_t pid, ProcessEntry& entry)
        {
            const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();

            // The command name is in parentheses and may hold anything, spaces and ')' included.
            const auto afterName = stat.fromLastOccurrenceOf (")", false, false);
            const auto fields = juce::StringArray::fromTokens (afterName, " ", "");

            if (fields.size() < 20 || fields[0] == "Z")
                return false;

            entry.pid       = pid;
            entry.parent    = (pid_t) fields[1].getIntValue();
            entry.group     = (pid_t) fields[2].getIntValue();
            entry.session   = (pid_t) fields[3].getIntValue();
            entry.startTime = (unsigned long long) fields[19].getLargeIntValue();
            return true;
        }
    }

    void ScannerProcess::killStragglers()
    {
        if (pid <= 0)
            return;

        // Everything in the scanner's session or group, and everything below it in the process
        // tree while it still runs (a daemon that made a session of its own). Best effort: what
        // escaped both and was orphaned cannot be told apart from other people's processes.
        std::vector<ProcessEntry> entries;

        for (const auto& dir : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false, "*",
                                                                   juce::File::FollowSymlinks::no))
            if (const auto other = (pid_t) dir.getFileName().getIntValue(); other > 0 && other != pid
                                                                              && dir.getFileName().containsOnly ("0123456789"))
                if (ProcessEntry entry; readProcessEntry (other, entry))
                    entries.push_back (entry);

        std::vector<pid_t> ours { pid };

        for (bool grown = true; grown;)
        {
            grown = false;

            for (auto& entry : entries)
            {
                if (entry.pid == 0)
                    continue;

                const auto belowOurs = std::find (ours.begin(), ours.end(), entry.parent) != ours.end();

                if (entry.session == pid || entry.group == pid || belowOurs)
                {
                    ours.push_back (entry.pid);

                    // Only if it is still the process we looked at, not a new one under a reused pid.
                    if (ProcessEntry now; readProcessEntry (entry.pid, now) && now.startTime == entry.startTime)
                        ::kill (entry.pid, SIGKILL);

                    entry.pid = 0;
                    grown = true;
                }
            }
        }
    }

    void ScannerProcess::killStragglersNow()
    {
        const std::lock_guard<std::mutex> sl (stateLock);

        if (state == State::running || state == State::exited)
            killStragglers();
    }

    void ScannerProcess::kill()
    {
        {
            const std::lock_guard<std::mutex> sl (stateLock);

            if (state == State::running || state == State::exited)
            {
                killStragglers();
                ::kill (-pid, SIGKILL);

                int status = 0;
                pid_t result;

                do { result = ::waitpid (pid, &status, 0); } while (result < 0 && errno == EINTR);

                if (state == State::running && result == pid)
                {
                    exitCode   = WIFEXITED (status)   ? WEXITSTATUS (status) : 0;
                    exitSignal = WIFSIGNALED (status) ? WTERMSIG (status) : 0;

                    // Not ended before our signal: it did not crash, we stopped it.
                    killedByUs = WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL;
                }

                state = State::reaped;
            }
        }

        stopReading = true;

        if (stopReadingFd >= 0)
        {
            const juce::uint64 one = 1;
            juce::ignoreUnused (::write (stopReadingFd, &one, sizeof (one)));
        }

        if (reader.joinable())
            reader.join();

        if (stopReadingFd >= 0)
            ::close (std::exchange (stopReadingFd, -1));
    }

    juce::String ScannerProcess::getExitDescription()
    {
        const std::lock_guard<std::mutex> sl (stateLock);

        if (! updateState())
            return {};

        if (exitSignal != 0)
            return "crashed (signal " + juce::String (exitSignal) + ")";

        return "exited with status " + juce::String (exitCode);
    }

    bool ScannerProcess::wasKilledByUs()
    {
        const std::lock_guard<std::mutex> sl (stateLock);
        return killedByUs;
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
        char buffer[4096];

        // Once the process is reaped, all it wrote is in the pipe: that is read, up to a bound,
        // and then reading stops. Whatever else still holds the pipe open (a plug-in's daemon
        // that left the process group, say) is not ours to wait for, however long it writes.
        constexpr size_t maxBytesAfterExit = 256 * 1024;
        size_t bytesAfterExit = 0;

        while (bytesAfterExit < maxBytesAfterExit)
        {
            const bool finalRead = stopReading;

            // Woken by output, the end of the pipe, or kill(); without the eventfd, a look every 100 ms.
            if (! finalRead)
            {
                pollfd pfds[] { { fd, POLLIN, 0 }, { stopReadingFd, POLLIN, 0 } };
                ::poll (pfds, stopReadingFd >= 0 ? 2 : 1, stopReadingFd >= 0 ? -1 : 100);
            }

            const auto numRead = ::read (fd, buffer, sizeof (buffer));

            if (numRead > 0)
            {
                addOutput (buffer, (size_t) numRead);

                if (finalRead)
                    bytesAfterExit += (size_t) numRead;

                continue;
            }

            if (numRead == 0)
                break;      // every writer is gone

            if (errno != EINTR && (errno != EAGAIN || finalRead))
                break;
        }

        ::close (fd);

        const std::lock_guard<std::mutex> sl (outputLock);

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
                if (partialLine.size() < maxLineLength)
                    partialLine += data[i];

                continue;
            }

            lastLines.push_back (juce::String::fromUTF8 (partialLine.data(), (int) partialLine.size()));
            partialLine.clear();

            if (lastLines.size() > (size_t) maxLinesKept)
                lastLines.pop_front();
        }
    }

    juce::StringArray ScannerProcess::getLastOutputLines() const
    {
        const std::lock_guard<std::mutex> sl (outputLock);
        juce::StringArray lines;

        for (auto& line : lastLines)
            lines.add (line);

        return lines;
    }
}
