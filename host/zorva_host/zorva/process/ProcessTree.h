#pragma once

#include <zorva/process/ProcessStat.h>

#include <functional>
#include <vector>

namespace zorva
{
    /** Finding and killing what a scanner's plug-ins left running, through /proc.

        A plug-in may start a daemon that leaves the scanner's process group, its session,
        or both, and whose parent dies so that it is handed to init. What still ties such a
        process to the scanner: its session (setpgid keeps it), its place below the scanner
        in the process tree (while the links are there), and the mark the scanner's
        environment carries, which every process it starts inherits unless it clears its
        environment. Nothing else tells it apart from other people's processes.
    */
    struct ProcessTree
    {
        /** Every process that /proc lists and that has not ended, as far as it can be read; with
            'startedSince' (clock ticks after boot, as ProcessStat::startTime), only those started
            at or after it. Whatever a scanner started came after it: the scanner's own start
            spares a search the environments of everything older. */
        static std::vector<ProcessStat> listProcesses (unsigned long long startedSince = 0);

        /** Of 'processes', those that are the scanner's (not the scanner itself): in the session or
            process group that 'scanner' leads, below it in the process tree, or holding isMarked. */
        static std::vector<ProcessStat> findScannersOwn (pid_t scanner, const std::vector<ProcessStat>& processes,
                                                         const std::function<bool (pid_t)>& isMarked);

        /** True when the process's environment holds 'entry' ("NAME=value") exactly. */
        static bool environmentHolds (pid_t pid, const std::string& entry);

        /** SIGKILLs the process only if it is still the one described: a pid that has since been given
            to a new process has another start time. True if the signal was sent. */
        static bool killIfStillSame (const ProcessStat& process);
    };
}
