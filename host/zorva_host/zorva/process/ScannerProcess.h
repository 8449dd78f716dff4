#pragma once

#include <zorva/process/OutputTail.h>
#include <zorva/process/ProcessStat.h>
#include <zorva/process/Reaper.h>

#include <zorva/ScannerMessages.h>

#include <sys/types.h>

#include <mutex>
#include <string>

namespace zorva
{
    /** One scanner process, started with posix_spawn in a session (and process group) of its own.

        Its standard output and error go to a pipe that an OutputTail drains, keeping the
        last lines for failure reports. TMPDIR is set to a directory of the caller's choosing,
        so that the log a dead scanner leaves behind can be found, and markVariable to a value
        of this launch's own, by which ProcessTree finds what its plug-ins started. It also gets
        a lifeline (ScannerMessages::lifelineVariable) whose write end only this object holds,
        so that it ends soon after our process does, however that ends.

        It is started by a Reaper, whose child it is: so its exit status or signal reaches us
        whatever the host does with SIGCHLD, and it is observed without being reaped until kill()
        or the destructor, so its pid (and process group) cannot be reused while we may still
        signal it.
    */
    class ScannerProcess
    {
    public:
        ScannerProcess() = default;
        ~ScannerProcess();   // kill()

        /** Starts arguments[0] with the given arguments, and with our environment but for the
            "NAME=value" entries of environment, which replace ours of their names; on failure, says why. */
        juce::Result start (const juce::StringArray& arguments, const juce::File& tempDirectory,
                            const juce::StringArray& environment = {});

        bool isRunning();   // false once it has exited (or was never started)

        /** Waits up to timeoutMs for the process to end by itself; true if it has. */
        bool waitForExit (int timeoutMs);

        /** SIGKILLs the process group (if still running) and reaps the process; safe to call repeatedly. */
        void kill();

        /** Just sends SIGKILL to the process group, from any thread; the owner still calls kill() to reap. */
        void sendKillSignal();

        /** SIGKILLs what the scanner left besides its group (a plug-in's daemon): processes in its
            session, below it in the process tree, or carrying its mark (see ProcessTree). kill()
            does this too; call it before an orderly quit too, while the tree's links are there. */
        void killStragglersNow();

        /** Once it has exited: "crashed (signal 11)" or "exited with status 3" (see describeExit());
            empty while running. */
        juce::String getExitDescription();
        bool wasKilledBySignal();

        /** Once it has exited: the signal that killed it (0: none), and its exit status otherwise;
            unknownExitStatus when nobody could learn how it ended (its reaper was killed). */
        int getExitSignal();
        int getExitStatus();

        /** "crashed (signal 11)", "exited with status 3", and for unknownExitStatus "ended (exit status
            unknown)"; with when, "crashed <when> (signal 11)", "exited with status 3 <when>", "ended
            <when> (exit status unknown)". The words for people; the figures are what code reads. */
        static juce::String describeExit (int signal, int exitStatus, const juce::String& when = {});

        /** True once it has ended by itself with status 0, as a scanner asked to quit does. */
        bool exitedCleanly();

        /** True when kill() found it still running, so that its SIGKILL ended it. */
        bool wasKilledByUs();

        /** Whether it runs but is stopped (SIGSTOP, a debugger): it can answer nothing. */
        bool isStopped();

        /** Its resident memory (VmRSS), or 0 once it has ended. */
        juce::int64 getResidentBytes();

        /** The last lines (at most maxLinesKept) it wrote to standard output or error. */
        juce::StringArray getLastOutputLines() const { return output.getLastLines(); }

        pid_t getPid() const noexcept { return pid; }

        /** No exit status is negative: this one says that none is known. */
        static constexpr int unknownExitStatus = -1;

        static constexpr int maxLinesKept = OutputTail::maxLines;
        static constexpr const char* markVariable = ScannerMessages::markVariable;

    private:
        enum class State
        {
            notStarted,
            running,
            exited,
            reaped
        };

        bool updateState();      // true once exited; call with stateLock held
        void noteEnd (const Reaper::End& end);
        void killStragglers();   // with stateLock held

        std::mutex stateLock;
        State state = State::notStarted;
        pid_t pid = -1;
        unsigned long long startTime = 0;   // the process's, as ProcessStat::startTime: what it started came later
        int exitCode = 0, exitSignal = 0;
        bool killedByUs = false;

        Reaper reaper;         // the process's parent, ours
        int lifelineFd = -1;   // the write end of the scanner's lifeline, held until destruction
        std::string mark;      // "markVariable=<this launch's own value>"

        OutputTail output;
        ResidentMemory residentMemory;   // open while the process is ours, up to its reaping

        JUCE_DECLARE_NON_COPYABLE (ScannerProcess)
    };
}
