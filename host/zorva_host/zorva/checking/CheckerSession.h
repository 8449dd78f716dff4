#pragma once

#include <zorva/checking/FileCheckTime.h>
#include <zorva/checking/PluginChecker.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/session/HelperSession.h>

#include <functional>
#include <vector>

namespace zorva
{
    struct ScannerReply;

    /** The checks of one PluginChecker call: the checker's use of a HelperSession, in
        zorva-plugin-checker processes whose pipes are in a private directory of the call's own.

        A checker checks one plug-in after another ("CHCK", then its "CHKR" and "DONE") with the
        module loaded once, until it is asked to quit or dies. A crash or hang is put at the step
        the checker logged last. One that crashes or exits badly after its last report, when the
        module is unloaded or before it was asked to quit, fails the plug-in at CheckStep::unload;
        one that hangs while unloading is killed after the grace and not blamed, as a scanner is.

        Blame in a checker that checked several is as for scans (HelperSession::confirmAlone()):
        a crash or hang in one that had checked others first is confirmed alone in a fresh checker,
        and so is a bad end after the last report of several, and any failure it reported after
        others.

        Each check is sent with memoryBoundMegabytes, which the checker holds it to itself: one that
        goes over it reports the check failed, "used more than 2048 MB in prepare", and may end.

        With valgrind named, each checker runs under its memcheck (MemoryCheck). One that memcheck
        stopped failed the plug-in at the step it logged last, as a crash does, with what memcheck
        found ("uses uninitialised memory in process"); after its report, at CheckStep::unload.

        With a FileCheckTime, the checks, and the checks alone that confirm a fault, all spend that
        one file's time: each check is limited to what is left of it, and one it cut short is
        killed and not blamed (FileCheckTime::ranOut()), as is each plug-in it left no time for.

        Belongs to one thread; shouldStop is polled while it waits, and a stop kills the checker.
    */
    class CheckerSession
    {
    public:
        CheckerSession (juce::File checkerExecutable, std::function<bool()> shouldStop, juce::File valgrind = {},
                        int memoryBoundMegabytes = 0, const FileCheckTime* fileTime = nullptr);

        /** One plug-in in a fresh checker, which is then asked to quit: see PluginChecker::check(). */
        PluginCheckResult check (const juce::PluginDescription& plugin, double timeLimitSeconds);

        /** The plug-ins of one file, in their order, one after another in one checker while it
            lasts: see PluginChecker::checkAll(). */
        std::vector<PluginCheckResult> checkAll (const juce::Array<juce::PluginDescription>& plugins, double timeLimitSeconds);

        /** One "UCLS" to a fresh checker, whose "UCLR" and "DONE" it waits for at most timeLimitSeconds.
            The checker is killed after it: its module's unload says nothing of the classes. */
        PluginChecker::ClassesOnlyInUtf16 findClassesOnlyInUtf16 (const juce::String& bundle, double timeLimitSeconds);

        /** A result that says nothing about the plug-in: the check could not run, or was cancelled. */
        static PluginCheckResult notChecked (const juce::String& why);

        /** How a checker is started: under valgrind's memcheck when one is named; otherwise with
            glibc's malloc cache turned off in its environment, which its patterned heap needs and
            which it would otherwise start itself again to set (ScannerMessages::withMallocCacheOff()).
            Under memcheck the heap is valgrind's, and the tunables are left as they are. */
        static LaunchWrapper makeLaunchWrapper (const juce::File& valgrind);

    private:
        /** How one check in the running checker went. */
        struct Attempt
        {
            enum class End
            {
                reported,        // its "CHKR" came; the checker may check again
                checkerFailed,   // it crashed, exited or hung in the check, and is gone
                notSent,         // it had gone before the request could be sent
                unanswered       // stopped, or a "DONE" without a report; the checker is done with
            };

            End end;
            PluginCheckResult result;
            juce::String checkerFault;   // checkerFailed: "crashed (signal 11)", "hung for 30 s", "was stopped by valgrind (...)"
        };

        /** How a checker ended after its last report. */
        struct LateEnd
        {
            bool endedBadly = false;           // by a signal or with a non-zero status
            FileScanResult::ScannerEnd exit;   // its signal or status
            bool beforeQuit = false;           // it had ended before it was asked to quit
            juce::String memoryError;          // what memcheck stopped it for, if it did

            bool isFault() const noexcept { return endedBadly; }

            /** "the checker crashed when the module was unloaded (signal 11)", "uses uninitialised
                memory in unload" */
            juce::String describe() const;

            /** What the checker did, for the note of one that passed alone: "crashed (signal 11)" */
            juce::String describeFault() const;
        };

        /** How the wait for the answer to one request ended. */
        enum class Wait
        {
            answered,        // its "DONE" came
            stopRequested,   // shouldStop() turned true first
            checkerGone,     // the connection was lost, or the checker ended without it
            timedOut         // the time limit passed first
        };

        bool stopRequested() const { return checker.stopRequested (shouldStop); }

        /** The limit of a check that starts now: timeLimitSeconds, or what is left of the file's time. */
        double limitFor (double timeLimitSeconds) const;
        bool fileTimeHasRunOut() const;

        /** Starts a checker; fails with what went wrong, or with FileScanResult::cancelledReason. */
        juce::Result start (double timeLimitSeconds);

        /** Whether the checker runs and has answered every check it was sent. */
        bool isReady() const;

        /** Sends one "CHCK" and waits, at most timeLimitSeconds (limitFor()), for its "CHKR" and "DONE".
            A checker that died, hung or was stopped in it, or that the file's time ran out on, cannot
            check again (isReady()). */
        Attempt checkInRunning (const juce::PluginDescription& plugin, double timeLimitSeconds);

        /** Waits for the replies to the request just sent, on the running-time clock, handing each to
            take() until that says it was the last ("DONE"). */
        Wait waitForAnswer (double timeLimitSeconds, const std::function<bool (const ScannerReply&)>& take);

        /** Asks a checker whose checks all ended in a report to quit (unless it has ended already),
            and says how it ended. */
        LateEnd finish();

        /** After askToQuit(): true once it has ended, within the quit grace, or within maxQuitGraces
            of them while it is still busy ending. */
        bool waitForQuit();
        static constexpr int maxQuitGraces = 10;

        /** The next plug-in of checkAll(), in the running checker or a fresh one. */
        PluginCheckResult checkNext (const juce::Array<juce::PluginDescription>& plugins, int index,
                                     std::vector<PluginCheckResult>& results, double timeLimitSeconds);

        /** Quits the running checker of checkAll(); a bad end after its reports fails the one plug-in
            it checked, or, when it checked several, each of them that passed in it and does it alone. */
        void retire (const juce::Array<juce::PluginDescription>& plugins, std::vector<PluginCheckResult>& results,
                     double timeLimitSeconds);

        /** The plug-in checked alone, in a checker of its own. */
        PluginCheckResult checkInFreshChecker (const juce::PluginDescription& plugin, double timeLimitSeconds) const;

        /** A "DONE" with no result for this plug-in before it: a program that does not check, or a
            result that did not parse, which is never misread. */
        PluginCheckResult answeredWithoutReport();

        /** How a checker whose connection is gone ended: "crashed (signal 11)", "lost its connection". */
        juce::String describeEnd();

        /** A checker that crashed or hung: the step it was in is the last one it logged. */
        PluginCheckResult died (const juce::String& how) const;
        juce::String findStepItDiedIn() const;
        juce::String findLastLoggedStep() const;

        /** Once the checker has ended: what memcheck stopped it for ("uses uninitialised memory"),
            or empty when it did not. */
        juce::String findMemoryError() const;

        /** For the note of a plug-in that passed alone after memcheck stopped its reused checker. */
        static juce::String describeMemoryFault (const juce::String& memoryError);

        const juce::File executable;
        const juce::File valgrind;   // with the memory check
        const int memoryBoundMegabytes;   // 0: none
        const std::function<bool()> shouldStop;
        const FileCheckTime* const fileTime;   // checkAll(): shared with the checks that confirm a fault alone
        PrivatePipeDirectory pipeDirectory;
        HelperSession checker;

        bool answeringAll = false;            // every check sent to the running checker was answered
        int numReports = 0;                   // by the running checker
        std::vector<int> reportedByRunning;   // checkAll(): the plug-ins whose results are the running checker's reports

        JUCE_DECLARE_NON_COPYABLE (CheckerSession)
    };
}
