#pragma once

/** What the plug-ins of this scanner started: daemons, helpers, and what those started.

    While the coordinator lives, it kills them when it closes the scanner. Once it has gone
    (the lifeline closed), nobody else will: the scanner kills them itself before it ends.
    They are found as the coordinator finds them: in the scanner's session or process group,
    below it in the process tree, or carrying the mark of this launch that the coordinator put
    in the scanner's environment (zorva::ScannerMessages::markVariable), which what they start
    inherits unless it clears its environment.
*/
namespace PluginProcesses
{
    /** SIGKILLs every process found so, a few passes, for what one started while we looked.
        From any thread: the message thread may be stuck in a plug-in. */
    void killAll();
}
