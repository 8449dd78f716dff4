#pragma once

#include <zorva/results/FileScanResult.h>
#include <zorva/session/KeptLogs.h>
#include <zorva/session/ReusedProcessFault.h>
#include <zorva/session/ScannerPostMortem.h>
#include <zorva/session/ScannerStartup.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zorva
{
    class PrivatePipeDirectory;
    class ScannerConnection;
    class ScannerProcess;

    /** The life of a helper process, a scanner or a checker, that serves request after request:
        one process at a time, the next one started once the last is gone.

        start() starts one in a subdirectory of the pipe directory of its own, holding its FIFOs and
        its TMPDIR (ScannerStartup), and waits for it to connect. An orderly end asks it to quit and
        gives it quitGraceMs to go (quit(); a QuitGroup gives many one grace together); one that
        does not is killed and not blamed, since an orderly end only lets a plug-in clean up after
        itself. One whose connection is gone gets waitForEnding() to tell how it ended. end() kills
        it and what its plug-ins left running, tells of a failed one (ScannerPostMortem: its last
        lines, a kept copy of its log) and removes its subdirectory.

        A process that had served other requests before it failed in one may have been killed by
        one of them: confirmAlone() is the rule for that, for scanners and checkers alike.

        cancel(), isRunning(), getNumRequests() and getResidentBytes() may come from any thread;
        the rest belongs to the thread that owns the session.
    */
    class HelperSession
    {
    public:
        /** words: how notes name this kind of helper and its requests. launchCounter, if given, is
            incremented for each process started. wrapper: a program each process runs under. */
        HelperSession (juce::File executable, const PrivatePipeDirectory& pipeDirectory, ReusedProcessFault words,
                       KeptLogs keptLogs = {}, std::atomic<int>* launchCounter = nullptr, LaunchWrapper wrapper = {});
        ~HelperSession();   // end()

        //==============================================================================
        /** Starts a process, once the last one was ended, and waits for it to connect: at most
            connectTimeoutMs, or the time limit when that is shorter. Fails with what went wrong,
            or with FileScanResult::cancelledReason once a stop was asked (cancel(), shouldStop()).
            What it started is the session's either way, for end(). */
        juce::Result start (double timeLimitSeconds, const std::function<bool()>& shouldStop);

        /** Whether a process was started and not ended with end() since, running or not. */
        bool hasProcess() const noexcept { return process != nullptr; }

        /** The process and its connection, while hasProcess(). */
        ScannerProcess& getProcess() const;
        ScannerConnection& getConnection() const;

        /** Whether the process runs; from any thread. */
        bool isRunning() const;

        /** Whether it runs and can hear a request: its connection is not lost. */
        bool isReachable() const;

        /** Whether it has ended by itself, and not cleanly: by a signal or with a non-zero status. */
        bool hasEndedBadly() const;

        /** Once it has ended: the signal that ended it, or its exit status. */
        FileScanResult::ScannerEnd getEnd() const;

        /** Whether it runs but is stopped (SIGSTOP, a debugger), and so cannot answer. */
        bool isStopped() const;

        /** The running process's resident memory, or 0; from any thread. */
        juce::int64 getResidentBytes() const;

        //==============================================================================
        /** Counts a request sent to the process. */
        void noteRequest() noexcept { ++numRequests; }

        /** How many requests the latest process was sent. Kept after it ended until the next start()
            or forgetRequests(), so that its fault can be judged by it; from any thread. */
        int getNumRequests() const noexcept { return numRequests; }
        void forgetRequests() noexcept { numRequests = 0; }

        //==============================================================================
        /** From any thread: kills the running process; every later start() fails as cancelled. */
        void cancel();
        bool isCancelled() const noexcept { return cancelled; }

        /** cancel() came, or shouldStop() (which may be empty) says so. */
        bool stopRequested (const std::function<bool()>& shouldStop) const;

        //==============================================================================
        /** Sends "QUIT" to a process that can hear it; true if it was sent. What its plug-ins left
            running is killed first: once the process has gone, a plug-in's daemon can no longer be
            told from other people's processes. */
        bool askToQuit();

        /** Waits up to timeoutMs for the process to end by itself; true if it has. */
        bool waitForExit (int timeoutMs);

        /** askToQuit(), then at most graceMs for it to go: true if it was asked and ended by itself.
            One that has not is left to end(), which kills it. */
        bool quit (int graceMs = quitGraceMs);

        /** Once its connection is gone, or it ended without one: a process that is ending may take a
            while to be gone, so this waits for it (ScannerPostMortem::waitForEnding) and says how it
            ended. Only one that still runs, unreachable, is killed. */
        ScannerPostMortem::Ending waitForEnding();

        /** Kills the process, if it still runs, with what its plug-ins left running, and closes its
            connection. A failed request's result gets its last output lines and a kept copy of its
            log (ScannerPostMortem::report). Then removes its subdirectory, whatever is in it; fails,
            naming what stays, when that cannot be done whole. Does nothing without a process. */
        juce::Result end (FileScanResult* failedResult = nullptr);

        /** The subdirectory of the process (its FIFOs, and its TMPDIR, "tmp"); empty once ended. */
        const juce::File& getFolder() const noexcept { return folder; }

        /** What the process logged, from the log it writes line by line in its TMPDIR and leaves
            behind when it dies, else its last output lines. */
        juce::StringArray readLog() const;

        //==============================================================================
        /** Notes one slice of a wait (RunningClock::sliceEnded()): one that ended late says that our
            own process was stopped (Ctrl-Z, a debugger) for a while. */
        void noteWaitSlice (bool endedLate);

        /** Whether our process was stopped lately: a helper drops a coordinator that has not pinged
            it for 8 s, so its end or silence now may be its reaction to that, no fault of a plug-in's. */
        bool wasStoppedLately() const;

        //==============================================================================
        /** How a process that had served others failed in one request. */
        struct Fault
        {
            Fault (juce::String failureText, juce::String duringWhat, int numEarlierRequests, juce::String failedSubject = {})
                : failure (std::move (failureText)),
                  during (std::move (duringWhat)),
                  numEarlier (numEarlierRequests),
                  subject (std::move (failedSubject))
            {
            }

            juce::String failure;   // "crashed (signal 11)", "hung for 30 s"
            juce::String during;    // "while scanning this file", "in prepare"
            int numEarlier = 0;     // the requests the process had served before this one
            juce::String subject;   // what failed, when it was not the process: "its check"
        };

        /** The rule of blame for a reused process. One that had served others before it failed in a
            request may have been killed by one of them: a thread a plug-in started, a timer, memory
            it broke; and a request that failed in it, the process alive, may have been misled by
            what they left behind, such as a module's globals. That is evidence, not a verdict:
            doAlone() does the request again alone, in a fresh process, and only a second failure
            is its own.

            Returns the result of the request in the reused process, unchanged, when that had served
            no other; else the lone result. One that passed alone has a note saying what its reused
            process did ("the scanner crashed (signal 11) while scanning this file, after 1 other
            file; scanned alone it passed, so it is not blamed"), then whatever moreOfTheNote()
            adds; that is called only then. A stop is the caller's to look for first. */
        template <typename Result, typename DoAlone>
        Result confirmAlone (Result inReusedProcess, const Fault& fault, DoAlone&& doAlone,
                             const std::function<juce::String()>& moreOfTheNote = {}) const
        {
            if (fault.numEarlier <= 0)
                return inReusedProcess;

            auto alone = doAlone();

            if (passed (alone))
                alone.note = words.describeNotReproduced (fault.failure, fault.during, fault.numEarlier, fault.subject)
                           + (moreOfTheNote != nullptr ? moreOfTheNote() : juce::String());

            return alone;
        }

        /** How long a process asked to quit may take to end (its plug-ins' unload code runs then)
            before it is killed. Nothing of a verdict depends on an orderly end but a crash while
            unloading, which comes as the module is unloaded; and a host waits this long, e.g. on
            its message thread, when a scan finishes. */
        static constexpr int quitGraceMs = 1000;

        /** quitGraceMs for a process of this session: longer for one that runs under a wrapper
            which slows it down, as its unload code is slowed down too. */
        int getQuitGraceMs() const noexcept { return juce::roundToInt (quitGraceMs * startup.getWrapper().slowdown); }

        /** How long a new process may take to connect (or the time limit, when that is shorter). */
        static constexpr int connectTimeoutMs = ScannerStartup::connectTimeoutMs;

        /** How long after a stop of ours (see RunningClock) a helper's end or silence may be its
            reaction to that stop. */
        static constexpr double stopAftermathSeconds = 5.0;

    private:
        static bool passed (const FileScanResult& result) noexcept { return ! result.failed(); }
        static bool passed (const PluginCheckResult& result) noexcept { return result.passed(); }

        const ScannerStartup startup;
        const ReusedProcessFault words;
        const KeptLogs keptLogs;
        std::atomic<int>* const launchCounter;

        juce::File folder;   // this launch's FIFOs and TMPDIR
        std::unique_ptr<ScannerConnection> connection;

        mutable std::mutex processLock;   // cancel() and the readers from other threads reach the process
        std::unique_ptr<ScannerProcess> process;
        std::atomic<bool> cancelled { false };
        std::atomic<int> numRequests { 0 };
        double lastStopSeen = -1.0e9;   // RunningClock::nowSeconds() of the last wait slice that ended late

        JUCE_DECLARE_NON_COPYABLE (HelperSession)
    };

    //==============================================================================
    /** Helper processes closed together: each is asked to quit as it is added, and they all then
        get one grace together, so that closing n of them whose plug-ins hang while unloading takes
        one grace, not n. What each one's end says is its session's to tell, afterwards.
    */
    class QuitGroup
    {
    public:
        /** Asks the session's process to quit (HelperSession::askToQuit()); true if it was asked. */
        bool add (HelperSession& session);

        /** Waits for every process asked to end by itself, at most graceMs for all of them. */
        void waitForExits (int graceMs = HelperSession::quitGraceMs);

    private:
        std::vector<HelperSession*> asked;
    };
}
