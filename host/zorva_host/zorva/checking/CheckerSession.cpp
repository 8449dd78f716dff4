/*
 * Runs plug-in checks in a separate process and turns its replies, its silence or its death into
 * one result per plug-in. check() uses a checker for a single plug-in; checkAll() keeps one
 * running for many and replaces it once it dies or leaves a request unanswered. A normal run goes
 * through start(), checkInRunning(), finish() and checker.end(), in that order, because finish()
 * still needs the process. answeringAll, numReports and reportedByRunning describe the running
 * checker. A failure that earlier plug-ins may have caused is tried again by a second session,
 * which checks the plug-in alone.
 */
#include <zorva/checking/CheckerSession.h>
#include <zorva/checking/MemoryCheck.h>
#include <zorva/connection/ScannerConnection.h>
#include <zorva/process/ProcessStat.h>
#include <zorva/process/RunningClock.h>
#include <zorva/process/ScannerProcess.h>
#include <zorva/ScannerMessages.h>

#include <cstdlib>
#include <optional>
#include <utility>

namespace zorva
{
    namespace
    {
        /** How a reused checker's fault reads in the note of a plug-in that then passed alone. */
        constexpr ReusedProcessFault reusedChecker { "its checker", "other plug-in of the file", "other plug-ins of the file",
                                                     "checked alone" };

        /** What failed, in that note, when the checker lived on and reported the failure. */
        constexpr const char* itsCheck = "its check";

        namespace CheckResults
        {
            PluginCheckResult failed (const juce::String& step, const juce::String& failure)
            {
                PluginCheckResult result;
                result.outcome = PluginCheckResult::Outcome::failed;
                result.failedStep = step;
                result.failure = failure;
                return result;
            }

            // Keeps the report whatever the outcome, so a failed or unchecked plug-in still
            // carries the figures that the checker sent. The result starts as notChecked, and the
            // early return below relies on that.
            PluginCheckResult fromReport (const PluginCheckReport& report)
            {
                PluginCheckResult result;
                result.report = report;
                result.failure = report.failure;

                // A description the file no longer answers to was not checked: no verdict on a broken plug-in.
                if (report.isNotInTheFile())
                    return result;

                result.outcome = report.passed() ? PluginCheckResult::Outcome::passed : PluginCheckResult::Outcome::failed;
                result.failedStep = report.failedStep;
                return result;
            }

            /** A plug-in whose check passed, failed by how its checker ended after the report. */
            PluginCheckResult failedAfterReport (PluginCheckResult passed, const juce::String& howTheCheckerEnded)
            {
                // Only the verdict changes: the result came in by value with its report, so the
                // figures measured before the bad ending are kept.
                passed.outcome = PluginCheckResult::Outcome::failed;
                passed.failedStep = ScannerMessages::CheckStep::unload;
                passed.failure = howTheCheckerEnded;
                return passed;
            }
        }
    }

    // Members are initialised in the order of their declaration, whatever this list says. So
    // executable has to be declared before checker, whose initialiser moves the parameter away,
    // and valgrind and pipeDirectory before checker, which uses them. fileTime is a plain pointer
    // that is not owned: null means no limit for the file as a whole, otherwise it must outlive
    // the session.
    CheckerSession::CheckerSession (juce::File checkerExecutable, std::function<bool()> stop, juce::File valgrindToRun, int boundMegabytes,
                                    const FileCheckTime* fileCheckTime)
        : executable (checkerExecutable),
          valgrind (std::move (valgrindToRun)),
          memoryBoundMegabytes (boundMegabytes),
          shouldStop (std::move (stop)),
          fileTime (fileCheckTime),
          checker (std::move (checkerExecutable), pipeDirectory, reusedChecker, {}, nullptr, makeLaunchWrapper (valgrind))
    {
    }

    // Under valgrind the wrapper is valgrind's alone and the malloc setting below is left out.
    // Without it, the checker's environment gets the tunables variable.
    LaunchWrapper CheckerSession::makeLaunchWrapper (const juce::File& valgrind)
    {
        if (valgrind != juce::File())
            return MemoryCheck::makeWrapper (valgrind);

        LaunchWrapper wrapper;

        // Builds on the value this process already has, which getenv gives as null when the
        // variable is unset. An empty answer means there is nothing to set, and the checker's
        // environment is then left as it is.
        if (const auto tunables = ScannerMessages::withMallocCacheOff (std::getenv (ScannerMessages::tunablesVariable)); ! tunables.empty())
            wrapper.environment.add (juce::String (ScannerMessages::tunablesVariable) + "=" + juce::String (tunables));

        return wrapper;
    }

    PluginCheckResult CheckerSession::notChecked (const juce::String& why)
    {
        PluginCheckResult result;
        result.failure = why;
        return result;
    }

    // A memory error found by valgrind takes precedence over the exit status, which in that case
    // is only valgrind's way of reporting it. Otherwise beforeQuit picks the wording: true when
    // the checker could no longer be asked to quit, false when it ended badly after being asked.
    juce::String CheckerSession::LateEnd::describe() const
    {
        if (memoryError.isNotEmpty())
            return memoryError + " in " + ScannerMessages::CheckStep::unload;

        return "the checker "
             + ScannerProcess::describeExit (exit.signal, exit.exitStatus, beforeQuit ? "after its report" : "when the module was unloaded");
    }

    juce::String CheckerSession::LateEnd::describeFault() const
    {
        return memoryError.isNotEmpty() ? describeMemoryFault (memoryError) : ScannerProcess::describeExit (exit.signal, exit.exitStatus);
    }

    juce::String CheckerSession::describeMemoryFault (const juce::String& memoryError)
    {
        return "was stopped by valgrind (" + memoryError + ")";
    }

    //==============================================================================
    double CheckerSession::limitFor (double timeLimitSeconds) const
    {
        // The caller's limit may come back shortened by the time left for the file.
        // checkInRunning() compares the two values to tell which limit a timeout hit.
        return fileTime != nullptr ? fileTime->limitFor (timeLimitSeconds) : timeLimitSeconds;
    }

    bool CheckerSession::fileTimeHasRunOut() const
    {
        return fileTime != nullptr && fileTime->hasRunOut();
    }

    //==============================================================================
    PluginCheckResult CheckerSession::check (const juce::PluginDescription& plugin, double timeLimitSeconds)
    {
        if (fileTimeHasRunOut())
            return fileTime->ranOut();

        // A failed start gives no verdict on the plug-in. The file's time is looked at again
        // because starting the checker can itself have used it up.
        if (const auto started = start (limitFor (timeLimitSeconds)); started.failed())
        {
            checker.end();
            return fileTimeHasRunOut() ? fileTime->ranOut() : notChecked (started.getErrorMessage());
        }

        const auto attempt = checkInRunning (plugin, timeLimitSeconds);
        // Has to come before checker.end(): finish() asks the process to quit and reads how it
        // ended. The check is over only then, since a module can still crash while it is unloaded.
        const auto end = finish();
        checker.end();

        // A bad ending only turns a pass into a failure. A check that had already failed keeps its
        // own step and message, which came first.
        return end.isFault() && attempt.result.passed() ? CheckResults::failedAfterReport (attempt.result, end.describe()) : attempt.result;
    }

    std::vector<PluginCheckResult> CheckerSession::checkAll (const juce::Array<juce::PluginDescription>& plugins, double timeLimitSeconds)
    {
        // Sized in full before the loop, because checkNext() and retire() go back and overwrite
        // results of earlier plug-ins by index while later ones are still to come.
        std::vector<PluginCheckResult> results ((size_t) plugins.size());

        for (int i = 0; i < plugins.size(); ++i)
            results[(size_t) i] = stopRequested()       ? notChecked (FileScanResult::cancelledReason)
                                : fileTimeHasRunOut()   ? fileTime->ranOut()
                                                        : checkNext (plugins, i, results, timeLimitSeconds);

        // The last checker is still running when the loop ends. Without this, a crash while it
        // unloads its modules would go unnoticed and its plug-ins would keep their passes.
        if (checker.hasProcess())
            retire (plugins, results, timeLimitSeconds);

        return results;
    }

    // Asks a checker for a bundle's class names instead of a check. Replies are gathered until
    // "done": names count only when they are for this bundle, and the first error is kept. If both
    // arrive, the names win; if neither does, the answer is still a failure. No report is counted
    // here, so numReports stays 0.
    PluginChecker::ClassesOnlyInUtf16 CheckerSession::findClassesOnlyInUtf16 (const juce::String& bundle, double timeLimitSeconds)
    {
        const auto fail = [] (const juce::String& why) { return PluginChecker::ClassesOnlyInUtf16 { {}, juce::Result::fail (why) }; };

        if (const auto started = start (timeLimitSeconds); started.failed())
            return { {}, started };

        if (! isReady() || ! checker.getConnection().sendUtf16ClassesRequest (bundle))
            return fail ("cannot send to the checker");

        checker.noteRequest();
        std::optional<juce::StringArray> names;
        juce::String error;

        const auto take = [&] (const ScannerReply& reply) {
            if (reply.type == ScannerReply::Type::utf16Classes && reply.file == bundle)
                names = reply.classNames;
            else if (reply.type == ScannerReply::Type::error && error.isEmpty())
                error = reply.message;

            return reply.type == ScannerReply::Type::done;
        };

        switch (waitForAnswer (timeLimitSeconds, take))
        {
            case Wait::answered:
                return names.has_value() ? PluginChecker::ClassesOnlyInUtf16 { *names, juce::Result::ok() }
                                         : fail (error.isNotEmpty() ? error : juce::String ("the checker answered without the classes"));
            case Wait::stopRequested: return fail (FileScanResult::cancelledReason);
            case Wait::checkerGone: return fail ("the checker " + describeEnd());
            case Wait::timedOut: break;
        }

        return fail ("no answer within " + RunningClock::describeSeconds (timeLimitSeconds) + " (hung)");
    }

    //==============================================================================
    juce::Result CheckerSession::start (double timeLimitSeconds)
    {
        // Cleared before the attempt, so that after a failed start isReady() is false and no count
        // from the previous checker is left for finish() to compare.
        answeringAll = false;
        numReports = 0;
        const auto started = checker.start (timeLimitSeconds, shouldStop);
        answeringAll = started.wasOk();

        // A checker that died while starting may have been stopped by valgrind, and the memory
        // error then says more than the general start failure. findMemoryError() is empty without
        // valgrind, so the ordinary error is returned in that case.
        if (started.failed() && checker.hasProcess() && ! checker.isRunning())
            if (const auto error = findMemoryError(); error.isNotEmpty())
                return juce::Result::fail ("the checker " + error + " as it starts, under valgrind");

        return started;
    }

    // True only while every request since start() has been answered with a report and the checker
    // can still be reached. One unanswered request is enough to have the process replaced, since a
    // late reply could otherwise be mixed up with the next check.
    bool CheckerSession::isReady() const
    {
        return answeringAll && checker.isReachable();
    }

    CheckerSession::Attempt CheckerSession::checkInRunning (const juce::PluginDescription& plugin, double timeLimitSeconds)
    {
        if (! isReady() || ! checker.getConnection().sendCheckRequest (plugin, memoryBoundMegabytes))
        {
            answeringAll = false;
            return { Attempt::End::notSent, notChecked ("cannot send to the checker"), {} };
        }

        // Noted only once the request was sent. A failed send thus leaves the number of requests
        // equal to numReports, and finish() can still judge the ending of a checker that died
        // between two checks. findLastLoggedStep() relies on the same count.
        checker.noteRequest();
        std::optional<PluginCheckReport> report;
        const auto limit = limitFor (timeLimitSeconds);

        // The report is kept only if both the file and the id match the plug-in asked for. It does
        // not end the wait; "done" does, so a checker that says "done" without a matching report
        // counts as not having answered.
        const auto take = [&] (const ScannerReply& reply) {
            if (reply.type == ScannerReply::Type::checked && reply.check.fileOrIdentifier == plugin.fileOrIdentifier
                && reply.check.uniqueId == plugin.uniqueId)
                report = reply.check;

            return reply.type == ScannerReply::Type::done;
        };

        const auto attempt = [&]() -> Attempt {
            switch (waitForAnswer (limit, take))
            {
                case Wait::answered:
                    if (report.has_value())
                        return { Attempt::End::reported, CheckResults::fromReport (*report), {} };

                    return { Attempt::End::unanswered, answeredWithoutReport(), {} };

                case Wait::stopRequested:
                    checker.getProcess().kill();
                    return { Attempt::End::unanswered, notChecked (FileScanResult::cancelledReason), {} };

                case Wait::checkerGone:
                {
                    // Ended after its report: finish() tells whether that blames the plug-in.
                    if (report.has_value())
                        return { Attempt::End::reported, CheckResults::fromReport (*report), {} };

                    // Waits for the process to end, so it comes before findMemoryError(), which
                    // reads the exit status.
                    const auto end = describeEnd();

                    if (const auto error = findMemoryError(); error.isNotEmpty())
                    {
                        const auto step = findStepItDiedIn();
                        return { Attempt::End::checkerFailed, CheckResults::failed (step, error + " in " + step), describeMemoryFault (error) };
                    }

                    return { Attempt::End::checkerFailed, died ("the checker " + end), end };
                }

                case Wait::timedOut: break;
            }

            checker.getProcess().kill();

            // Cut short by the file's time, not its own: that says nothing of the plug-in.
            if (limit < timeLimitSeconds)
                return { Attempt::End::unanswered, fileTime->ranOut(), {} };

            const auto described = RunningClock::describeSeconds (timeLimitSeconds);
            return { Attempt::End::checkerFailed, died ("no answer within " + described + " (hung)"), "hung for " + described };
        }();

        // Decides whether the checker may be used again: any end other than a report makes
        // isReady() false, and the mismatch between reports and requests keeps finish() from
        // blaming earlier plug-ins.
        if (attempt.end == Attempt::End::reported)
            ++numReports;
        else
            answeringAll = false;

        return attempt;
    }

    // Waits in short slices so that a stop request is noticed soon, even while the checker is
    // silent. A stop takes precedence over a reply that arrived in the same slice. Replies are
    // taken before the checker is judged to be gone, so a report sent just before its death still
    // counts.
    CheckerSession::Wait CheckerSession::waitForAnswer (double timeLimitSeconds, const std::function<bool (const ScannerReply&)>& take)
    {
        auto& connection = checker.getConnection();
        RunningClock clock;

        for (;;)
        {
            ScannerReply reply;
            const auto waited = connection.waitForReply (reply, RunningClock::waitSliceMs);
            // Tells the clock how long the slice was meant to last; the time limit is measured by
            // this clock and not by counting slices.
            clock.sliceEnded (RunningClock::waitSliceMs);

            if (stopRequested())
                return Wait::stopRequested;

            if (waited == ScannerConnection::WaitResult::reply)
            {
                if (take (reply))
                    return Wait::answered;

                continue;
            }

            if (waited == ScannerConnection::WaitResult::connectionLost || ! checker.isRunning())
                return Wait::checkerGone;

            if (clock.getSeconds() >= timeLimitSeconds)
                return Wait::timedOut;
        }
    }

    // Ends a checker that has answered everything, and tells whether it ended badly. It returns an
    // empty LateEnd when there was no report, when a request is still open or when a stop was
    // requested: with 3 requests and 2 reports, the ending belongs to the open request, which
    // checkInRunning() has already judged.
    CheckerSession::LateEnd CheckerSession::finish()
    {
        LateEnd end;

        if (! checker.hasProcess() || numReports == 0 || numReports != checker.getNumRequests() || stopRequested())
            return end;

        // As for a scanner, one that hangs while unloading is killed after the grace and not blamed.
        if (checker.askToQuit())
        {
            if (! waitForQuit())
                return end;
        }
        else
        {
            // It could not be asked to quit, so whatever ended it happened after the last report
            // and before any orderly unload. If it is merely unreachable and has not ended, there
            // is no exit to judge.
            end.beforeQuit = true;

            if (checker.waitForEnding().unreachable)
                return end;
        }

        if (checker.hasEndedBadly())
        {
            end.endedBadly = true;
            end.exit = checker.getEnd();
            end.memoryError = findMemoryError();
        }

        return end;
    }

    bool CheckerSession::waitForQuit()
    {
        // Past the grace, a checker still busy ending (its CPU time grows: a module tearing much
        // down, a busy machine, a sanitizer's exit) gets more, up to maxQuitGraces graces, so that
        // a crash at its unload is not missed; one that sleeps or hangs is given up after one.
        const auto graceMs = checker.getQuitGraceMs();
        // Four slices to a grace, and at least 1 ms, so that waitedMs grows even when the grace is
        // under 4 ms.
        const auto sliceMs = juce::jmax (1, graceMs / 4);
        const auto pid = checker.getProcess().getPid();
        auto lastCpuSeconds = readCpuSeconds (pid);

        for (int waitedMs = 0;; waitedMs += sliceMs)
        {
            if (checker.waitForExit (sliceMs))
                return true;

            const auto cpuSeconds = readCpuSeconds (pid);
            const auto gotOn = cpuSeconds > lastCpuSeconds;
            lastCpuSeconds = cpuSeconds;

            // With a grace of 2000 ms the slices are 500 ms. A checker whose CPU time stood still
            // in the fourth slice is given up at 2000 ms; one that is still working goes on slice
            // by slice until it pauses for a whole slice or reaches graceMs * maxQuitGraces.
            // Before the first grace is over, a pause does not matter.
            if (waitedMs + sliceMs >= graceMs && (! gotOn || waitedMs + sliceMs >= graceMs * maxQuitGraces))
                return false;
        }
    }

    //==============================================================================
    PluginCheckResult CheckerSession::checkNext (const juce::Array<juce::PluginDescription>& plugins, int index,
                                                 std::vector<PluginCheckResult>& results, double timeLimitSeconds)
    {
        // One that ended by itself after its last report is done with; what that says is
        // settled before the next plug-in goes to a fresh checker.
        if (checker.hasProcess() && ! isReady())
            retire (plugins, results, timeLimitSeconds);

        // Also true right after the retire() above, which ends the process. The start counts
        // against the file's time, so that may have run out when it fails.
        if (! checker.hasProcess())
        {
            if (const auto started = start (limitFor (timeLimitSeconds)); started.failed())
            {
                checker.end();
                return fileTimeHasRunOut() ? fileTime->ranOut() : notChecked (started.getErrorMessage());
            }
        }

        const auto& plugin = plugins.getReference (index);
        // Read before the check, which raises numReports when it gets a report. Afterwards the
        // number would include this plug-in, and the first one in a checker would look as if
        // others had come before it.
        const auto numEarlier = numReports;
        auto attempt = checkInRunning (plugin, timeLimitSeconds);

        using End = Attempt::End;

        // It ended by itself between two checks: after its report on the one before.
        if (attempt.end == End::notSent && numEarlier > 0)
        {
            // Settles the earlier plug-ins first, as the checker's death comes after their
            // reports. This plug-in was never sent, so it has no failure to confirm and simply
            // gets a checker of its own.
            retire (plugins, results, timeLimitSeconds);
            return checkInFreshChecker (plugin, timeLimitSeconds);
        }

        if (attempt.end == End::reported)
        {
            // What the plug-ins before it left in the process, a module's globals above all, can
            // fail a check as surely as a crash: any failure after others is confirmed alone too.
            // The checker lives on for the plug-ins after it.
            if (attempt.result.outcome != PluginCheckResult::Outcome::failed || numEarlier == 0 || stopRequested())
            {
                // Remembers whose result was taken as it stands, so that retire() can come back to
                // it if the checker ends badly later. A failure that is confirmed alone is not
                // listed, as its result no longer depends on this process.
                reportedByRunning.push_back (index);
                return attempt.result;
            }

            const HelperSession::Fault fault { "failed (" + attempt.result.failure + ")", "in " + attempt.result.failedStep,
                                               numEarlier, itsCheck };

            return checker.confirmAlone (attempt.result, fault, [&] { return checkInFreshChecker (plugin, timeLimitSeconds); });
        }

        // Covers a stop, the file's time running out, an answer without a report and a first
        // request that could not be sent. None of these blames the plug-in. The process is left
        // for the next retire() to end.
        if (attempt.end != End::checkerFailed)
            return attempt.result;

        // It crashed or hung in this check and is gone; the plug-ins after it go to a fresh one.
        checker.end();
        // The crash happened in this plug-in's check, so the earlier ones keep their results and
        // must not be tried again when the next checker is retired.
        reportedByRunning.clear();

        if (stopRequested())
            return attempt.result;

        return checker.confirmAlone (attempt.result, { attempt.checkerFault, "in " + attempt.result.failedStep, numEarlier },
                                     [&] { return checkInFreshChecker (plugin, timeLimitSeconds); });
    }

    // Ends the running checker and settles what its ending means for the plug-ins it reported on.
    // Any of them could have caused a crash at unload, so after a fault each one that passed is
    // checked again alone. With 3 plug-ins passed and a crash at unload, that makes up to 3 fresh
    // checkers.
    void CheckerSession::retire (const juce::Array<juce::PluginDescription>& plugins, std::vector<PluginCheckResult>& results,
                                 double timeLimitSeconds)
    {
        const auto end = finish();
        const auto numChecked = numReports;
        checker.end();
        // Empties the list for the next checker while this loop still works through its own copy.
        const auto reported = std::exchange (reportedByRunning, {});

        if (! end.isFault() || stopRequested())
            return;

        // numChecked is at least 1 here, because finish() reports no fault without a report. For
        // each plug-in the others are one fewer: 3 reports make 2 others.
        const HelperSession::Fault fault { end.describeFault(), "in " + juce::String (ScannerMessages::CheckStep::unload), numChecked - 1 };

        for (auto index : reported)
        {
            auto& result = results[(size_t) index];

            // Plug-ins that had failed or were not checked stay as they are; the late fault adds
            // nothing to their verdict.
            if (result.passed())
                result = checker.confirmAlone (CheckResults::failedAfterReport (result, end.describe()), fault,
                                               [&] { return checkInFreshChecker (plugins.getReference (index), timeLimitSeconds); });
        }
    }

    // A separate session with its own process and counts, so the one running here is not
    // disturbed. It shares the stop function and the file's time, so retries draw on the same
    // allowance. It calls check(), which never confirms a failure, so a retry cannot lead to
    // another one.
    PluginCheckResult CheckerSession::checkInFreshChecker (const juce::PluginDescription& plugin, double timeLimitSeconds) const
    {
        return CheckerSession (executable, shouldStop, valgrind, memoryBoundMegabytes, fileTime).check (plugin, timeLimitSeconds);
    }

    //==============================================================================
    PluginCheckResult CheckerSession::answeredWithoutReport()
    {
        // The checker is told to quit because its answers can no longer be matched to requests.
        // The open request then keeps finish() from blaming anyone.
        checker.quit();
        return notChecked ("the checker answered without a result for this plug-in");
    }

    juce::String CheckerSession::describeEnd()
    {
        const auto ending = checker.waitForEnding();
        return ending.unreachable ? juce::String ("lost its connection") : ending.description;
    }

    PluginCheckResult CheckerSession::died (const juce::String& how) const
    {
        return CheckResults::failed (findStepItDiedIn(), how);
    }

    juce::String CheckerSession::findStepItDiedIn() const
    {
        // Empty when the current check logged nothing, as when the checker died before its first
        // step. The failure is then put down to "create", so a failed result always names a step.
        const auto step = findLastLoggedStep();
        return step.isNotEmpty() ? step : juce::String (ScannerMessages::CheckStep::create);
    }

    juce::String CheckerSession::findMemoryError() const
    {
        // Needs the process entry, so it has to be called before checker.end().
        if (valgrind == juce::File() || ! checker.hasProcess())
            return {};

        const auto end = checker.getEnd();
        // Only valgrind's own error status counts, and only without a signal. A checker killed by
        // a signal is described as a crash, even under valgrind.
        return end.signal == 0 && end.exitStatus == MemoryCheck::errorExitStatus ? MemoryCheck::findFirstError (checker.getFolder())
                                                                                 : juce::String();
    }

    /** The last step that the current check logged: a check's steps follow its first ("create"),
        so those of the n-th request follow the n-th "create". From the log, which the checker writes
        line by line and leaves behind when it dies; its standard output as a fallback. */
    juce::String CheckerSession::findLastLoggedStep() const
    {
        const auto numRequests = checker.getNumRequests();
        const auto firstStep = juce::String (ScannerLog::checkStep (ScannerMessages::CheckStep::create));
        juce::String step;
        int checksBegun = 0;

        for (const auto& line : checker.readLog())
        {
            if (! line.startsWith (ScannerLog::checkStepPrefix))
                continue;

            // The count rises only on a "create" line, as the comparison comes first. With 2
            // requests and the log create, prepare, create, prepare, the first pair is passed over
            // at count 1, and the second sets step to "create" and then "prepare". A third
            // "create" would end the loop.
            if (line == firstStep && ++checksBegun > numRequests)
                break;

            if (checksBegun == numRequests)
                step = line.fromFirstOccurrenceOf (ScannerLog::checkStepPrefix, false, false);
        }

        return step;
    }
}
