/*
 * Takes a snapshot of the live processes in /proc, picks out those that belong to one scanner, and
 * kills a process after checking its identity again. listProcesses makes the snapshot that
 * findScannersOwn sorts through, and environmentHolds can serve as its isMarked test. Since a
 * snapshot ages, killIfStillSame reads the process anew before it signals.
 */
#include <zorva/process/ProcessTree.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <string>

namespace zorva
{
    std::vector<ProcessStat> ProcessTree::listProcesses (unsigned long long startedSince)
    {
        std::vector<ProcessStat> processes;
        auto* proc = ::opendir ("/proc");

        if (proc == nullptr)
            return processes;

        while (const auto* entry = ::readdir (proc))
        {
            const std::string_view name (entry->d_name);

            if (name.empty() || name.find_first_not_of ("0123456789") != std::string_view::npos)
                continue;

            // A process may end between the listing and this read; the read then fails and the
            // entry is left out.
            if (ProcessStat stat; ProcessStat::read ((pid_t) std::stol (std::string (name)), stat).wasOk() && ! stat.hasEnded()
                                  && stat.startTime >= startedSince)
                processes.push_back (stat);
        }

        ::closedir (proc);
        return processes;
    }

    std::vector<ProcessStat> ProcessTree::findScannersOwn (pid_t scanner, const std::vector<ProcessStat>& processes,
                                                           const std::function<bool (pid_t)>& isMarked)
    {
        std::vector<ProcessStat> own;
        // Starts with the scanner itself, so that its direct children match in the first pass over
        // parents.
        std::vector<pid_t> ownPids { scanner };
        std::vector<bool> taken (processes.size(), false);

        const auto isOwnPid = [&] (pid_t pid) { return std::find (ownPids.begin(), ownPids.end(), pid) != ownPids.end(); };

        const auto take = [&] (size_t i) {
            taken[i] = true;
            own.push_back (processes[i]);
            ownPids.push_back (processes[i].pid);
        };

        for (size_t i = 0; i < processes.size(); ++i)
        {
            const auto& p = processes[i];

            // Taken but not added to own, so no later step can put the scanner in the result.
            if (p.pid == scanner)
                taken[i] = true;
            else if (p.session == scanner || p.group == scanner)
                take (i);
        }

        // Below any of ours, however deep: repeated until a pass adds nothing.
        for (bool grown = true; grown;)
        {
            // The list may name a grandchild before its parent: the first pass then takes the
            // child, the second the grandchild, and a third finds nothing and ends the loop.
            grown = false;

            for (size_t i = 0; i < processes.size(); ++i)
                if (! taken[i] && isOwnPid (processes[i].parent))
                {
                    take (i);
                    grown = true;
                }
        }

        // The mark is read last and only for what is left: reading environments is the costly part.
        if (isMarked != nullptr)
            for (size_t i = 0; i < processes.size(); ++i)
                if (! taken[i] && isMarked (processes[i].pid))
                    take (i);

        return own;
    }

    bool ProcessTree::environmentHolds (pid_t pid, const std::string& entry)
    {
        // Only our own user's processes can be read: everyone else's fail at once.
        std::string environment;

        if (readProcFile (pid, "environ", 1024 * 1024, environment).failed())
            return false;

        // Entries are separated by NULs; the first has none before it.
        environment.insert (environment.begin(), '\0');
        environment.push_back ('\0');
        // With a NUL on both sides only a whole entry matches: "A=1" is found neither in "A=12"
        // nor in "BA=1".
        return environment.find (std::string (1, '\0') + entry + '\0') != std::string::npos;
    }

    bool ProcessTree::killIfStillSame (const ProcessStat& process)
    {
        ProcessStat now;

        // A zombie still accepts a signal, so without hasEnded it would count as killed and a
        // caller that repeats until nothing is killed would go round again.
        if (ProcessStat::read (process.pid, now).failed() || now.startTime != process.startTime || now.hasEnded())
            return false;

        return ::kill (process.pid, SIGKILL) == 0;
    }
}
