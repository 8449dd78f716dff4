#include <zorva/process/Reaper.h>

#include <zorva/PosixIo.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zorva
{
    namespace
    {
        /** What the reaper tells us, one message each (a SOCK_SEQPACKET socket keeps them whole). */
        struct Report
        {
            enum Kind : int
            {
                started,      // first: the helper's pid
                notStarted,   // first: posix_spawn's error
                ended         // first: the signal that killed it, or 0; second: its exit status
            };

            int kind = started, first = 0, second = 0;
        };

        int openPidDescriptor (pid_t pid)
        {
#ifdef SYS_pidfd_open
            return (int) ::syscall (SYS_pidfd_open, pid, 0);
#else
            juce::ignoreUnused (pid);
            return -1;
#endif
        }

        //==============================================================================
        // The reaper's side: async-signal-safe from the fork on.

        void sendReport (int socket, Report report)
        {
            while (::send (socket, &report, sizeof (report), MSG_NOSIGNAL) < 0 && errno == EINTR) {}
        }

        /** As exec would for the helper, which inherits our dispositions: the host's handlers mean
            nothing here and go back to the default, what it ignores stays ignored. But not SIGCHLD,
            with which ignored (or SA_NOCLDWAIT) the kernel would reap the helper for us. */
        void resetSignals()
        {
            struct sigaction byDefault {};
            byDefault.sa_handler = SIG_DFL;

            for (int sig = 1; sig < NSIG; ++sig)
                if (struct sigaction current {}; ::sigaction (sig, nullptr, &current) == 0
                                                     && (sig == SIGCHLD || current.sa_handler != SIG_IGN))
                    ::sigaction (sig, &byDefault, nullptr);   // refused for SIGKILL, SIGSTOP and the C library's own

            sigset_t none;
            sigemptyset (&none);
            ::sigprocmask (SIG_SETMASK, &none, nullptr);
        }

        /** Closes every descriptor from 'first' on, up to 'last' (-1: all of them). */
        void closeRange (int first, int last)
        {
            if (last >= 0 && first > last)
                return;

#ifdef SYS_close_range
            if (::syscall (SYS_close_range, (unsigned) first, last < 0 ? ~0u : (unsigned) last, 0) == 0)
                return;
#endif
            if (last < 0)
            {
                rlimit limit {};
                last = ::getrlimit (RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (rlim_t) 1024 * 1024
                         ? (int) limit.rlim_cur - 1
                         : 1024 * 1024 - 1;
            }

            for (auto fd = first; fd <= last; ++fd)
                ::close (fd);
        }

        /** Closes every descriptor but the standard three and those in keep (sorted here). */
        void closeAllBut (int* keep, int numKept)
        {
            for (int i = 1; i < numKept; ++i)
                for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j)
                    std::swap (keep[j - 1], keep[j]);

            auto next = 3;

            for (int i = 0; i < numKept; ++i)
            {
                if (keep[i] < next)
                    continue;

                closeRange (next, keep[i] - 1);
                next = keep[i] + 1;
            }

            closeRange (next, -1);
        }

        /** A sanitizer's interceptors of prctl and _exit take locks (a thread registry, a leak
            check that stops the world) that another thread of the host may have held at the fork:
            these two go to the kernel directly. */
        void setProcessName (const char* name)
        {
            ::syscall (SYS_prctl, PR_SET_NAME, name, 0, 0, 0);
        }

        [[noreturn]] void exitAtOnce()
        {
            for (;;)
                ::syscall (SYS_exit_group, 0);
        }

        [[noreturn]] void runReaper (int socket, const Reaper::Spawn& spawn, int* kept, int numKept)
        {
            resetSignals();
            ::setsid();   // out of the host's process group: a terminal's Ctrl-C is for the host
            setProcessName (Reaper::processName);

            kept[numKept] = socket;
            closeAllBut (kept, numKept + 1);

            pid_t helper = -1;
            const auto error = ::posix_spawn (&helper, spawn.path, spawn.actions, spawn.attributes, spawn.argv, spawn.envp);

            for (int i = 0; i < numKept + 1; ++i)
                if (kept[i] != socket)
                    ::close (kept[i]);

            sendReport (socket, error == 0 ? Report { Report::started, helper, 0 } : Report { Report::notStarted, error, 0 });

            // Taken before the helper can be reaped, so it is surely the helper's.
            const auto exitFd = error == 0 ? openPidDescriptor (helper) : -1;
            auto ended = error != 0;

            for (;;)
            {
                // Without a pidfd (before Linux 5.3), the helper's end is looked for every 10 ms.
                pollfd fds[] { { socket, POLLIN, 0 }, { ended ? -1 : exitFd, POLLIN, 0 } };

                if (::poll (fds, 2, ended || exitFd >= 0 ? -1 : 10) < 0 && errno != EINTR)
                    break;

                if (siginfo_t info {}; ! ended && ::waitid (P_PID, (id_t) helper, &info, WEXITED | WNOHANG | WNOWAIT) == 0
                                       && info.si_pid == helper)
                {
                    ended = true;
                    sendReport (socket, info.si_code == CLD_EXITED ? Report { Report::ended, 0, info.si_status }
                                                             : Report { Report::ended, info.si_status, 0 });
                }

                // The host never writes: anything readable is its end going.
                if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0)
                    break;
            }

            if (ended && error == 0)
                while (::waitpid (helper, nullptr, 0) < 0 && errno == EINTR) {}

            exitAtOnce();
        }
    }

    //==============================================================================
    Reaper::~Reaper()
    {
        release();

        if (socket >= 0)
            ::close (socket);
    }

    juce::Result Reaper::start (const Spawn& spawn, std::initializer_list<int> descriptorsForTheHelper)
    {
        jassert (socket < 0 && ! released && descriptorsForTheHelper.size() <= 8);

        int sockets[2];

        if (::socketpair (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
            return juce::Result::fail (posix::errorText (errno));

        // Copied before the fork: the reaper allocates nothing.
        int kept[10] {};
        int numKept = 0;

        for (auto fd : descriptorsForTheHelper)
            kept[numKept++] = fd;

        const auto forked = ::fork();

        if (forked == 0)
            runReaper (sockets[1], spawn, kept, numKept);   // closes sockets[0] with the host's other descriptors

        const auto forkError = errno;
        ::close (sockets[1]);

        if (forked < 0)
        {
            ::close (sockets[0]);
            return juce::Result::fail (posix::errorText (forkError));
        }

        socket = sockets[0];
        reaperPid = forked;
        reaperFd = openPidDescriptor (forked);   // it does not end before we let it go

        Report report;
        ssize_t received;

        while ((received = ::recv (socket, &report, sizeof (report), 0)) < 0 && errno == EINTR) {}

        if (received == (ssize_t) sizeof (report) && report.kind == Report::started)
        {
            helper = report.first;
            return juce::Result::ok();
        }

        release();
        ::close (socket);
        socket = -1;

        if (received == (ssize_t) sizeof (report) && report.kind == Report::notStarted)
            return juce::Result::fail (posix::errorText (report.first));

        return juce::Result::fail ("the process that was to start it ended first");
    }

    void Reaper::readReport()
    {
        Report report;
        const auto received = ::recv (socket, &report, sizeof (report), MSG_DONTWAIT);

        if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return;

        if (received == (ssize_t) sizeof (report) && report.kind == Report::ended)
            end = End { report.first, report.second, true };
        else if (received <= 0)
            end = End { 0, 0, false };   // the reaper is gone, and what it knew with it
    }

    std::optional<Reaper::End> Reaper::waitForEnd (int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);

        while (! end.has_value() && socket >= 0 && ! released)
        {
            const auto now = juce::Time::getMillisecondCounter();
            pollfd readable { socket, POLLIN, 0 };
            const auto numReady = ::poll (&readable, 1, timeoutMs < 0 ? -1 : (int) (deadline > now ? deadline - now : 0));

            if (numReady > 0)
                readReport();
            else if (numReady == 0)
                break;
            else if (errno != EINTR)
                end = End { 0, 0, false };
        }

        return end;
    }

    void Reaper::release()
    {
        // Shut down, not closed: the descriptor stays valid for whoever still polls it.
        if (socket >= 0 && ! released)
            ::shutdown (socket, SHUT_RDWR);

        released = true;

        if (reaperPid <= 0)
            return;

        // A host that ignores SIGCHLD, or reaps every child itself, has this fail with ECHILD
        // once the reaper has gone: that is all we wait for. By its pidfd, never another's pid.
        auto reaped = false;

        if (reaperFd >= 0)
        {
            constexpr auto byPidfd = (idtype_t) 3;   // P_PIDFD, from Linux 5.4
            siginfo_t info {};
            int result;

            while ((result = ::waitid (byPidfd, (id_t) reaperFd, &info, WEXITED)) < 0 && errno == EINTR) {}

            reaped = result == 0 || errno != EINVAL;
            ::close (reaperFd);
            reaperFd = -1;
        }

        if (! reaped)
            while (::waitpid (reaperPid, nullptr, 0) < 0 && errno == EINTR) {}

        reaperPid = -1;
    }
}
