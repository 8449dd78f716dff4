#pragma once

#include <atomic>
#include <functional>
#include <thread>

/** Turns SIGINT and SIGTERM into a call on an ordinary thread.

    A signal handler may do almost nothing, and stopping scanners takes locks and
    kills processes; so the handler only writes a byte to a pipe, and a thread
    waiting on the pipe makes the call. A second signal gets the default action,
    so that a stuck shutdown can still be interrupted.
*/
class InterruptWatcher
{
public:
    /** Installs the handlers; only one watcher may exist at a time. */
    explicit InterruptWatcher (std::function<void()> onInterrupt);

    /** Puts the previous handlers back. */
    ~InterruptWatcher();

    bool wasInterrupted() const noexcept    { return interruptSignal.load() != 0; }

private:
    static void handleSignal (int signal);

    std::function<void()> callback;
    std::thread thread;
    int pipeFds[2] { -1, -1 };

    static std::atomic<int> interruptSignal;
    static std::atomic<int> wakeFd;
};
