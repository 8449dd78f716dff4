#pragma once

/** Ends a scanner whose message thread is stuck after its coordinator went away.

    A plug-in that hangs inside a scan keeps the message thread busy, so the quit
    requested on a lost connection is never reached and, since the coordinator side
    never kills its worker, the process would live on for ever. The watchdog's thread
    gives the message loop a grace period to end once it is armed; if the loop has not
    ended by then it logs why and ends the process with exit status 2, leaving the log
    file behind as the record of the hang.

    A coordinator may also give the scanner a lifeline (zorva::ScannerMessages::lifelineVariable),
    which the same thread watches. Its end-of-file is certain death, unlike a silent pipe,
    which a stopped coordinator causes too: the scanner then kills what its plug-ins started
    (PluginProcesses), asks to quit at once, and gives the rest of its life, shutdown included,
    only a short grace before it ends itself.
*/
namespace HangWatchdog
{
    /** Creates the watchdog's thread, idle until armed. It is created up front so that
        arming it later, when the coordinator is gone, cannot fail for want of a thread.
        lifeline is the descriptor to watch for the coordinator's death, or -1.
        False when the thread could not be created. */
    bool start (int lifeline);

    /** The connection was lost: starts the grace period of the message loop; later calls
        while it runs change nothing. Never blocks and never throws. */
    void arm();

    /** Called once the message loop has ended: a lost connection no longer ends the process
        (the lifeline's grace, once started, still runs). */
    void messageLoopEnded();

    /** Called at the very end of shutdown: the watchdog never fires after this. */
    void stop();

    /** The lifeline our coordinator gave us: the descriptor that lifelineVariable names, when
        it is the read end of a pipe; otherwise -1. Marked close-on-exec, so that programs a
        plug-in runs do not hold it. */
    int findLifeline();
}
