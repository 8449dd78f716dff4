#pragma once

/** Keeps a plug-in's exit() its own.

    A plug-in that calls exit (3) has the process run its atexit handlers and static
    destructors while the scanner's threads still run: the watchdog's std::thread, still
    joinable, calls std::terminate, and the scanner dies of SIGABRT, which reads as a crash.
    While the application runs, a handler registered after every static of the scanner ends
    the process with the status given to exit(), before any of them is destroyed. The
    scanner's own end, once the application has returned, goes through exit() as usual.
*/
namespace PluginExit
{
    /** From now until applicationEnded(), an exit() ends the process at once with its status. */
    void catchUntilApplicationEnds();

    void applicationEnded() noexcept;
}
