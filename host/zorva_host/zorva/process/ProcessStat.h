#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

#include <string>
#include <string_view>

namespace zorva
{
    /** Reads /proc/<pid>/<name> (up to maxSize bytes) into text; fails once the process is gone
        or is not ours to read. */
    juce::Result readProcFile (pid_t pid, const char* name, size_t maxSize, std::string& text);

    /** One process's resident memory, from the /proc/<pid>/statm that open() opened: each look
        is one read of that descriptor rather than a walk of the path, which a scan makes for
        every file. The descriptor stands for the process it was opened for, whatever its pid
        names later. */
    class ResidentMemory
    {
    public:
        ResidentMemory() = default;
        ~ResidentMemory() { close(); }

        void open (pid_t pid);
        void close();

        /** VmRSS in bytes; 0 when nothing is open or the process has gone. */
        juce::int64 readBytes() const;

    private:
        int fd = -1;

        JUCE_DECLARE_NON_COPYABLE (ResidentMemory)
    };

    /** The CPU time a process's main thread has used, in seconds, from /proc/<pid>/schedstat
        (or, without it, the clock ticks of /proc/<pid>/stat); a negative value when neither can
        be read. That it grows tells a process that is slowly getting somewhere from a stuck one. */
    double readCpuSeconds (pid_t pid);

    /** The fields of /proc/<pid>/stat that tell whose a process is and which process it is. */
    struct ProcessStat
    {
        pid_t pid = 0, parent = 0, group = 0, session = 0;
        char state = 0;
        unsigned long long startTime = 0;   // clock ticks after boot: with the pid, names one process

        /** A process that has ended (a zombie, or one being torn down): nothing to signal. */
        bool hasEnded() const noexcept { return state == 'Z' || state == 'X' || state == 'x'; }

        /** Stopped by a signal ('T', e.g. SIGSTOP) or under a tracer ('t'). */
        bool isStopped() const noexcept { return state == 'T' || state == 't'; }

        /** Parses the text of a /proc/<pid>/stat file. The command name is in parentheses and may
            hold anything, spaces and ')' included, so the fields are counted from the last ')'. */
        static juce::Result parse (std::string_view text, ProcessStat& result);

        /** Reads and parses /proc/<pid>/stat; fails once the process is gone. */
        static juce::Result read (pid_t pid, ProcessStat& result);
    };
}
