#pragma once

/** Ends a scanner whose message thread is stuck after its coordinator went away.

    A plug-in that hangs inside a scan keeps the message thread busy, so the quit
    requested on a lost connection is never reached and, since the coordinator side
    never kills its worker, the process would live on for ever. Once armed, the
    watchdog gives the message loop a grace period to end; if it has not been
    disarmed by then it logs why and ends the process with exit status 2, leaving
    the log file behind as the record of the hang.
*/
namespace HangWatchdog
{
    /** Creates the watchdog's thread, idle until armed. It is created up front
        so that arming it later, when the coordinator is gone, cannot fail for
        want of a thread. False when the thread could not be created. */
    bool start();

    /** Starts the grace period; later calls while it runs change nothing.
        Never blocks and never throws. */
    void arm();

    /** Called once the message loop has ended: the watchdog never fires after this. */
    void disarm();
}
