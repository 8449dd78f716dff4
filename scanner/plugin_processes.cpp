#include "plugin_processes.h"

#include <zorva/ScannerMessages.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace PluginProcesses
{
    namespace
    {
        /** What /proc/<pid>/stat says of a process: whose it is, and (with the pid) which one. */
        struct Process
        {
            pid_t pid = 0, parent = 0, group = 0, session = 0;
            unsigned long long startTime = 0;
        };

        std::string readFile (const std::string& path, size_t maxSize)
        {
            std::string text;
            const auto fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);

            if (fd < 0)
                return text;

            char buffer[4096];

            for (ssize_t n; text.size() < maxSize && (n = ::read (fd, buffer, sizeof (buffer))) != 0;)
            {
                if (n < 0 && errno == EINTR)
                    continue;

                if (n < 0)
                    break;

                text.append (buffer, (size_t) n);
            }

            ::close (fd);
            return text;
        }

        /** False for a process that is gone or has ended (a zombie has nothing left to kill). The
            command name may hold anything, ')' too: the fields are counted from the last ')'. */
        bool read (pid_t pid, Process& process)
        {
            const auto text = readFile ("/proc/" + std::to_string (pid) + "/stat", 4096);
            const auto end = text.rfind (')');

            if (end == std::string::npos)
                return false;

            // Fields 3 (state) to 22 (start time) follow the name.
            std::istringstream fields (text.substr (end + 1));
            std::vector<std::string> words;

            for (std::string word; words.size() < 20 && fields >> word;)
                words.push_back (word);

            if (words.size() < 20)
                return false;

            const auto number = [] (const std::string& word) { return std::strtoll (word.c_str(), nullptr, 10); };
            process.pid = pid;
            process.parent = (pid_t) number (words[1]);
            process.group = (pid_t) number (words[2]);
            process.session = (pid_t) number (words[3]);
            process.startTime = std::strtoull (words[19].c_str(), nullptr, 10);

            const auto state = words[0][0];
            return state != 'Z' && state != 'X' && state != 'x';
        }

        std::vector<Process> listProcesses (unsigned long long startedSince)
        {
            std::vector<Process> processes;

            if (auto* proc = ::opendir ("/proc"))
            {
                while (const auto* entry = ::readdir (proc))
                {
                    char* end = nullptr;
                    const auto pid = (pid_t) std::strtol (entry->d_name, &end, 10);

                    if (Process p; pid > 0 && *end == 0 && read (pid, p) && p.startTime >= startedSince)
                        processes.push_back (p);
                }

                ::closedir (proc);
            }

            return processes;
        }

        bool environmentHolds (pid_t pid, const std::string& entry)
        {
            auto environment = readFile ("/proc/" + std::to_string (pid) + "/environ", 1024 * 1024);
            environment.insert (environment.begin(), '\0');
            environment.push_back ('\0');
            return environment.find ('\0' + entry + '\0') != std::string::npos;
        }

        /** Ours: in our session or group, below us, or marked; the mark read last, for what is left. */
        std::vector<Process> findOwn (pid_t self, const std::vector<Process>& processes, const std::string& mark)
        {
            std::vector<Process> own;
            std::vector<pid_t> ownPids { self };
            std::vector<bool> taken (processes.size(), false);

            const auto take = [&] (size_t i) {
                taken[i] = true;
                own.push_back (processes[i]);
                ownPids.push_back (processes[i].pid);
            };

            for (size_t i = 0; i < processes.size(); ++i)
            {
                if (processes[i].pid == self)
                    taken[i] = true;
                else if (processes[i].session == self || processes[i].group == self)
                    take (i);
            }

            for (bool grown = true; grown;)
            {
                grown = false;

                for (size_t i = 0; i < processes.size(); ++i)
                    if (! taken[i] && std::find (ownPids.begin(), ownPids.end(), processes[i].parent) != ownPids.end())
                    {
                        take (i);
                        grown = true;
                    }
            }

            if (! mark.empty())
                for (size_t i = 0; i < processes.size(); ++i)
                    if (! taken[i] && environmentHolds (processes[i].pid, mark))
                        take (i);

            return own;
        }

        /** Through a pidfd taken before the process is looked at again, so that a pid given to
            another process since it was listed is never signalled. */
        bool killIfStillSame (const Process& listed)
        {
#ifdef SYS_pidfd_open
            const auto fd = (int) ::syscall (SYS_pidfd_open, listed.pid, 0);

            if (fd >= 0)
            {
                Process now;
                const auto same = read (listed.pid, now) && now.startTime == listed.startTime;
                const auto sent = same && ::syscall (SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
                ::close (fd);
                return sent;
            }
#endif
            Process now;
            return read (listed.pid, now) && now.startTime == listed.startTime && ::kill (listed.pid, SIGKILL) == 0;
        }
    }

    void killAll()
    {
        const auto self = ::getpid();
        Process me;

        if (! read (self, me))
            return;

        const auto* markValue = std::getenv (zorva::ScannerMessages::markVariable);
        const auto mark = markValue != nullptr && *markValue != 0 ? std::string (zorva::ScannerMessages::markVariable) + "=" + markValue
                                                                    : std::string();

        // What we started came after us. Killed all at once from one list: killing a parent first
        // would hand its children to init before they were found below it.
        for (int pass = 0; pass < 3; ++pass)
        {
            auto killedAny = false;

            for (const auto& process : findOwn (self, listProcesses (me.startTime), mark))
                killedAny = killIfStillSame (process) || killedAny;

            if (! killedAny)
                break;
        }
    }
}
