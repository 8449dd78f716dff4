#pragma once

#include <juce_core/juce_core.h>

#include <spawn.h>
#include <sys/types.h>

#include <initializer_list>
#include <optional>

namespace zorva
{
    /** The parent a helper process gets in our place: a process of our own, forked from this one,
        that starts the helper, waits for it, and tells us over a socket how it ended.

        The host's way with SIGCHLD cannot take that from us. A host that ignores SIGCHLD has its
        children reaped by the kernel, and one whose handler reaps every child takes their wait
        statuses; either way, for a helper that was our child, a crash would read as nothing at
        all. The helper is the reaper's child, and the reaper puts SIGCHLD back to its default.

        The reaper keeps the helper's zombie until release(), so that the helper's pid, and its
        process group, stay the helper's for as long as we may signal them. It ends when released,
        or as soon as our end of the socket closes, however this process ends; a helper that still
        runs then is left to end by itself (it has its own lifeline), adopted by whoever adopts
        orphans.

        Between its fork and its exit the reaper makes only async-signal-safe calls, and
        posix_spawn: it may have been forked from a host with many threads. It closes every
        descriptor it inherited, so that it holds none of the host's pipes open.
    */
    class Reaper
    {
    public:
        Reaper() = default;
        ~Reaper();   // release()

        /** What posix_spawn is given, made before the fork: the reaper allocates nothing. */
        struct Spawn
        {
            const char* path;
            const posix_spawn_file_actions_t* actions;
            const posix_spawnattr_t* attributes;
            char* const* argv;
            char* const* envp;
        };

        /** Starts the reaper and, in it, the helper; on failure, the reason either did not start
            (posix_spawn's error for the helper). descriptorsForTheHelper: those the file actions
            use, kept open in the reaper until the helper has started. */
        juce::Result start (const Spawn& spawn, std::initializer_list<int> descriptorsForTheHelper);

        pid_t getHelperPid() const noexcept { return helper; }

        /** Polls readable once there is news of the helper's end, and after release(); valid
            until destruction, so another thread may poll it. */
        int getDescriptor() const noexcept { return socket; }

        /** How the helper ended; known is false when the reaper went before it could tell
            (someone killed it), and then nobody can tell. */
        struct End
        {
            int signal = 0;       // the signal that killed it; 0: none
            int exitStatus = 0;   // its exit status, when no signal killed it
            bool known = true;
        };

        /** The helper's end, once it has ended: waits up to timeoutMs for it (-1: as long as it takes). */
        std::optional<End> waitForEnd (int timeoutMs);

        /** Lets the reaper go: it reaps the helper, if that has ended, and exits; then it is reaped.
            Nothing more is learnt after this. Safe to call repeatedly. */
        void release();

        /** The name the reaper goes by (its /proc/<pid>/comm). */
        static constexpr const char* processName = "zorva-reaper";

    private:
        void readReport();

        int socket = -1;     // ours; the reaper ends when this is shut down or closed
        bool released = false;
        int reaperFd = -1;   // a pidfd for the reaper, so that reaping it never takes another's pid; -1 without
        pid_t reaperPid = -1, helper = -1;
        std::optional<End> end;

        JUCE_DECLARE_NON_COPYABLE (Reaper)
    };
}
