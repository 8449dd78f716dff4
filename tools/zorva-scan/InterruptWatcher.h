#pragma once

#include <atomic>
#include <functional>
#include <thread>

/** Turns SIGINT, SIGTERM and SIGHUP into a call on an ordinary thread.

    A signal handler may do almost nothing, and stopping scanners takes locks and
    kills processes; so the handler only writes a byte to a pipe, and a thread
    waiting on the pipe makes the call. Further signals are absorbed while the
    watcher lives: a second Ctrl-C must not leave scanners, pipes or an unsaved
    cache behind, and the cleanup it would skip is bounded anyway.
*/
class InterruptWatcher
{
public:
    /** Installs the handlers; only one watcher may exist at a time. */
    explicit InterruptWatcher (std::function<void()> onInterrupt);

    /** Puts the previous handlers back; after an interrupt, ignores those signals instead. */
    ~InterruptWatcher();

    bool wasInterrupted() const noexcept { return interruptSignal.load() != 0; }

    /** The first signal that arrived, or 0. */
    int getSignal() const noexcept { return interruptSignal.load(); }

private:
    static void handleSignal (int signal);

    std::function<void()> callback;
    std::thread thread;
    int pipeFds[2] { -1, -1 };

    static std::atomic<int> interruptSignal;
    static std::atomic<int> wakeFd;
};
