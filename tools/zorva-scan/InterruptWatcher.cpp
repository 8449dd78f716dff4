#include "InterruptWatcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

std::atomic<int> InterruptWatcher::interruptSignal { 0 };
std::atomic<int> InterruptWatcher::wakeFd { -1 };

namespace
{
    constexpr int handledSignals[] { SIGINT, SIGTERM, SIGHUP };
    struct sigaction previousActions[std::size (handledSignals)];
}

InterruptWatcher::InterruptWatcher (std::function<void()> onInterrupt)
    : callback (std::move (onInterrupt))
{
    // Close-on-exec, or every scanner would hold the pipe open too.
    if (::pipe2 (pipeFds, O_CLOEXEC) != 0)
        return;

    wakeFd = pipeFds[1];

    thread = std::thread ([this] {
        char byte = 0;

        for (;;)
        {
            const auto numRead = ::read (pipeFds[0], &byte, 1);

            if (numRead < 0 && errno == EINTR)
                continue;

            // A byte with no signal behind it is the destructor saying goodbye.
            if (numRead <= 0 || interruptSignal.load() == 0)
                return;

            callback();
            return;
        }
    });

    struct sigaction action = {};
    action.sa_handler = handleSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset (&action.sa_mask);

    for (size_t i = 0; i < std::size (handledSignals); ++i)
        ::sigaction (handledSignals[i], &action, &previousActions[i]);
}

InterruptWatcher::~InterruptWatcher()
{
    if (pipeFds[1] < 0)
        return;

    // Once interrupted, the process is on its way out with 128 + the first signal;
    // later ones must not turn that into a death by signal.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset (&ignore.sa_mask);

    for (size_t i = 0; i < std::size (handledSignals); ++i)
        ::sigaction (handledSignals[i], wasInterrupted() ? &ignore : &previousActions[i], nullptr);

    wakeFd = -1;
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write (pipeFds[1], &byte, 1);
    thread.join();

    ::close (pipeFds[0]);
    ::close (pipeFds[1]);
}

void InterruptWatcher::handleSignal (int signal)
{
    const auto savedErrno = errno;
    int none = 0;

    // Only the first signal counts, and only it wakes the thread.
    if (const auto fd = wakeFd.load(); fd >= 0 && interruptSignal.compare_exchange_strong (none, signal))
    {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write (fd, &byte, 1);
    }

    errno = savedErrno;
}
