/*
 * Runs a background thread that ends the process if it lingers after losing its coordinator. Two
 * events start a countdown: a call to arm(), and the closing of the lifeline pipe, which the
 * thread notices itself. Deadlines and flags are shared under one mutex, and the public calls that
 * change them then write to an eventfd, so the thread leaves poll() and recomputes its timeout.
 * start() creates that eventfd and the thread; stop() ends the thread and joins it.
 */
#include "hang_watchdog.h"
#include "plugin_processes.h"
#include "scanner_application.h"

#include <zorva/ScannerMessages.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace HangWatchdog
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        constexpr auto lostConnectionGrace = std::chrono::seconds (10);
        constexpr auto lifelineGrace = std::chrono::seconds (1);

        std::mutex mutex;
        std::optional<Clock::time_point> lostConnectionDeadline, lifelineDeadline;
        bool hasMessageLoopEnded = false, isStopping = false;

        int wakeFd = -1;   // an eventfd: the state above changed
        // Both descriptors are set in start() before the thread exists, so the thread reads them
        // without the lock.
        int lifelineFd = -1;
        std::thread thread;

        void wake()
        {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto ignored = ::write (wakeFd, &one, sizeof (one));
        }

        /** With the lock held: when the process must be gone, if ever, and the line that says why. */
        std::optional<Clock::time_point> nextDeadline (const char*& reason)
        {
            std::optional<Clock::time_point> deadline;

            // The end of the message loop cancels only this deadline; the lifeline one still
            // applies.
            if (lostConnectionDeadline.has_value() && ! hasMessageLoopEnded)
            {
                deadline = lostConnectionDeadline;
                reason = zorva::ScannerLog::stillRunningAfterConnectionLost;
            }

            // The earlier deadline wins. With arm() at 0 s and the lifeline deadline set at 4 s,
            // the result is 5 s rather than 10 s, with the lifeline's reason.
            if (lifelineDeadline.has_value() && (! deadline.has_value() || *lifelineDeadline <= *deadline))
            {
                deadline = lifelineDeadline;
                reason = zorva::ScannerLog::stillRunningAfterLifelineClosed;
            }

            return deadline;
        }

        /** After poll() said the lifeline is readable: true once its write end is gone. The
            coordinator writes nothing to it; anything that comes is read and ignored. */
        bool lifelineHasClosed()
        {
            char buffer[64];
            const auto numRead = ::read (lifelineFd, buffer, sizeof (buffer));
            // Zero is end of file. An interrupted or empty read leaves the lifeline open; other
            // errors count as closed.
            return numRead == 0 || (numRead < 0 && errno != EINTR && errno != EAGAIN);
        }

        void coordinatorHasGone()
        {
            // Nobody is left to end what the plug-ins started; before anything else, which may hang.
            PluginProcesses::killAll();

            {
                const std::lock_guard<std::mutex> lock (mutex);
                lifelineDeadline = Clock::now() + lifelineGrace;
            }

            log (zorva::ScannerLog::lifelineClosed);
            juce::JUCEApplicationBase::quit();
        }

        void watch()
        {
            auto isWatchingLifeline = lifelineFd >= 0;

            for (;;)
            {
                auto timeoutMs = -1;

                {
                    const std::lock_guard<std::mutex> lock (mutex);

                    if (isStopping)
                        return;

                    const char* reason = nullptr;

                    if (const auto deadline = nextDeadline (reason))
                    {
                        const auto now = Clock::now();

                        if (now >= *deadline)
                        {
                            log (reason);
                            // Exits without running static destructors or atexit handlers, which
                            // could block on whatever is already hanging.
                            std::_Exit (zorva::ScannerMessages::hangExitStatus);
                        }

                        // Rounded up: 0.4 ms cut to 0 would make poll() return at once and the
                        // loop spin until the deadline.
                        timeoutMs = (int) std::chrono::ceil<std::chrono::milliseconds> (*deadline - now).count();
                    }
                }

                // poll() skips an entry whose descriptor is negative, so -1 switches the lifeline
                // off.
                pollfd fds[] { { wakeFd, POLLIN, 0 }, { isWatchingLifeline ? lifelineFd : -1, POLLIN, 0 } };

                // A timeout or an interrupted wait goes back to the top, where the deadlines are
                // checked again.
                if (::poll (fds, 2, timeoutMs) <= 0)
                    continue;

                if ((fds[0].revents & POLLIN) != 0)
                {
                    std::uint64_t count;
                    // Reading resets the counter, however many wakes were added to it; otherwise
                    // poll() would keep returning immediately.
                    [[maybe_unused]] const auto ignored = ::read (wakeFd, &count, sizeof (count));
                }

                if ((fds[1].revents & POLLNVAL) != 0)
                {
                    // The descriptor isn't open, which says nothing about the coordinator, so
                    // watching just stops.
                    isWatchingLifeline = false;
                }
                else if (fds[1].revents != 0 && lifelineHasClosed())
                {
                    // End of file stays readable, so polling on would report it on each pass.
                    isWatchingLifeline = false;
                    coordinatorHasGone();
                }
            }
        }
    }

    bool start (int lifeline)
    {
        wakeFd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

        if (wakeFd < 0)
            return false;

        lifelineFd = lifeline;

        try
        {
            thread = std::thread (watch);
            return true;
        }
        catch (const std::system_error&)
        {
            return false;
        }
    }

    void arm()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);

            // Only the first call sets the deadline; repeated calls can't postpone it.
            if (! lostConnectionDeadline.has_value())
                lostConnectionDeadline = Clock::now() + lostConnectionGrace;
        }

        wake();
    }

    void messageLoopEnded()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            hasMessageLoopEnded = true;
        }

        wake();
    }

    void stop()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            isStopping = true;
        }

        wake();

        // Joined after the lock is released, since watch() needs the mutex to see isStopping. If
        // no thread was started, there is nothing to join.
        if (thread.joinable())
            thread.join();
    }

    int findLifeline()
    {
        const auto* value = std::getenv (zorva::ScannerMessages::lifelineVariable);

        if (value == nullptr || *value == 0)
            return -1;

        char* end = nullptr;
        const auto number = std::strtol (value, &end, 10);

        // Rejects trailing text such as "12x", and the range check also catches overflow, since
        // strtol then returns an extreme value.
        if (*end != 0 || number < 0 || number > 1024 * 1024)
            return -1;

        const auto fd = (int) number;
        struct stat info;
        const auto flags = ::fcntl (fd, F_GETFL);

        // The number may name some unrelated descriptor, so only the read-only end of a pipe is
        // accepted.
        if (::fstat (fd, &info) != 0 || ! S_ISFIFO (info.st_mode) || flags < 0 || (flags & O_ACCMODE) != O_RDONLY)
            return -1;

        ::fcntl (fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }
}
