#include <zorva/checking/PluginChecker.h>
#include <zorva/process/ScannerLocation.h>
#include <zorva/connection/ScannerConnection.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/process/ScannerProcess.h>
#include <zorva/session/ReusedProcessFault.h>
#include <zorva/process/RunningClock.h>
#include <zorva/scanning/ScannerSession.h>
#include <zorva/session/ScannerStartup.h>

namespace zorva
{
    juce::String PluginCheckResult::describe() const
    {
        switch (outcome)
        {
            case Outcome::passed: return "ok";
            case Outcome::failed: return failedStep + ": " + failure;
            case Outcome::notChecked: break;
        }

        return "not checked: " + failure;
    }

    PluginCheckResult::Figures PluginCheckResult::getFigures() const
    {
        const auto measured = [] (int figure) {
            return PluginCheckReport::isMeasured (figure) ? std::optional<int> (figure) : std::nullopt;
        };

        const auto scaled = [&] (int figure, double unitsPerValue) {
            const auto value = measured (figure);
            return value.has_value() ? std::optional<double> (*value / unitsPerValue) : std::nullopt;
        };

        Figures figures;
        figures.createMilliseconds = scaled (report.createMicroseconds, Figures::microsecondsPerMillisecond);
        figures.prepareMilliseconds = scaled (report.prepareMicroseconds, Figures::microsecondsPerMillisecond);
        figures.cpuShare = scaled (report.processingCostPerMillion, Figures::costUnitsPerShare);
        figures.latencySamples = measured (report.latencySamples);
        figures.tailMilliseconds = measured (report.tailMilliseconds);
        figures.numParameters = measured (report.numParameters);
        figures.numEmulatedMidiParameters = measured (report.numEmulatedMidiParameters);
        figures.busLayout = report.busLayout;

        for (const auto& time : report.stepTimes)
            figures.stepTimes.push_back ({ time.step, time.microseconds / Figures::microsecondsPerMillisecond });

        return figures;
    }

    namespace CheckResults
    {
        PluginCheckResult notChecked (const juce::String& why)
        {
            PluginCheckResult result;
            result.failure = why;
            return result;
        }

        PluginCheckResult failed (const juce::String& step, const juce::String& failure)
        {
            PluginCheckResult result;
            result.outcome = PluginCheckResult::Outcome::failed;
            result.failedStep = step;
            result.failure = failure;
            return result;
        }

        PluginCheckResult fromReport (const PluginCheckReport& report)
        {
            PluginCheckResult result;
            result.report = report;
            result.outcome = report.passed() ? PluginCheckResult::Outcome::passed : PluginCheckResult::Outcome::failed;
            result.failedStep = report.failedStep;
            result.failure = report.failure;
            return result;
        }

        /** A plug-in whose check passed, failed by how its checker ended after the report. */
        PluginCheckResult failedAfterReport (PluginCheckResult passed, const juce::String& howTheCheckerEnded)
        {
            passed.outcome = PluginCheckResult::Outcome::failed;
            passed.failedStep = ScannerMessages::CheckStep::unload;
            passed.failure = howTheCheckerEnded;
            return passed;
        }

        /** How a reused checker's fault reads in the note of a plug-in that then passed alone. */
        constexpr ReusedProcessFault reusedChecker { "its checker", "other plug-in of the file", "other plug-ins of the file",
                                                     "checked alone" };
    }

    //==============================================================================
    /** One checker process, which checks one plug-in after another ("CHCK", then its "CHKR" and
        "DONE"), with the module loaded once, until it is asked to quit or dies. */
    class CheckerProcess
    {
    public:
        CheckerProcess (const juce::File& executable, const std::function<bool()>& stop)
            : startup (executable, pipeDirectory), shouldStop (stop)
        {
        }

        ~CheckerProcess()
        {
            if (process != nullptr)
                process->kill();

            if (connection != nullptr)
                connection->close();

            if (checkerDirectory != juce::File())
                checkerDirectory.deleteRecursively();
        }

        /** Fails with what went wrong, or with FileScanResult::cancelledReason. */
        juce::Result start (double timeLimitSeconds)
        {
            const auto started = startup.start (timeLimitSeconds, { checkerDirectory, connection,
                                                                    [this] (std::unique_ptr<ScannerProcess> p) -> ScannerProcess& {
                                                                        process = std::move (p);
                                                                        return *process;
                                                                    },
                                                                    [this] { return stopRequested(); }, [] (bool) {} });

            if (stopRequested())
                return juce::Result::fail (FileScanResult::cancelledReason);

            if (started.wasOk())
                running = true;

            return started;
        }

        /** How one check in this checker went. */
        struct Attempt
        {
            enum class End
            {
                reported,        // its "CHKR" came; the checker may check again
                checkerFailed,   // it crashed, exited or hung in the check, and is gone
                notSent,         // it had gone before the request could be sent
                unanswered       // stopped, or a "DONE" without a report; the checker is gone
            };

            End end;
            PluginCheckResult result;
            juce::String checkerFault;   // checkerFailed: "crashed (signal 11)", "hung for 30 s"
        };

        /** Sends one "CHCK" and waits, at most timeLimitSeconds, for its "CHKR" and "DONE". A checker
            that died, hung or was stopped in it cannot check again (isReady()). */
        Attempt check (const juce::PluginDescription& description, double timeLimitSeconds)
        {
            if (! isReady() || ! connection->sendCheckRequest (description))
            {
                running = false;
                return { Attempt::End::notSent, CheckResults::notChecked ("cannot send to the checker"), {} };
            }

            ++numRequests;
            auto attempt = waitForReport (description, timeLimitSeconds);

            if (attempt.end == Attempt::End::reported)
                ++numReports;
            else
                running = false;

            return attempt;
        }

        /** Sends one "UCLS" and waits, at most timeLimitSeconds, for its "UCLR" and "DONE". The
            checker is done with after it: the caller kills it, its module's unload says nothing. */
        PluginChecker::ClassesOnlyInUtf16 findClassesOnlyInUtf16 (const juce::String& bundle, double timeLimitSeconds)
        {
            const auto fail = [] (const juce::String& why) { return PluginChecker::ClassesOnlyInUtf16 { {}, juce::Result::fail (why) }; };

            if (! isReady() || ! connection->sendUtf16ClassesRequest (bundle))
                return fail ("cannot send to the checker");

            RunningClock clock;
            std::optional<juce::StringArray> names;
            juce::String error;

            for (;;)
            {
                ScannerReply reply;
                const auto waited = connection->waitForReply (reply, RunningClock::waitSliceMs);
                clock.sliceEnded (RunningClock::waitSliceMs);

                if (stopRequested())
                    return fail (FileScanResult::cancelledReason);

                if (waited == ScannerConnection::WaitResult::reply)
                {
                    if (reply.type == ScannerReply::Type::utf16Classes && reply.file == bundle)
                        names = reply.classNames;
                    else if (reply.type == ScannerReply::Type::error && error.isEmpty())
                        error = reply.message;
                    else if (reply.type == ScannerReply::Type::done)
                        return names.has_value() ? PluginChecker::ClassesOnlyInUtf16 { *names, juce::Result::ok() }
                                                 : fail (error.isNotEmpty() ? error : juce::String ("the checker answered without the classes"));

                    continue;
                }

                if (waited == ScannerConnection::WaitResult::connectionLost || ! process->isRunning())
                {
                    process->waitForExit (1000);
                    return fail ("the checker " + describeEnd());
                }

                if (clock.getSeconds() >= timeLimitSeconds)
                    return fail ("no answer within " + RunningClock::describeSeconds (timeLimitSeconds) + " (hung)");
            }
        }

        /** Whether it still runs and has answered every check it was sent. */
        bool isReady() { return running && ! connection->isConnectionLost() && process->isRunning(); }

        /** How a checker ended after its last report. */
        struct LateEnd
        {
            bool endedBadly = false;    // by a signal or with a non-zero status
            int signal = 0, exitStatus = 0;
            bool beforeQuit = false;    // it had ended before it was asked to quit

            bool isFault() const { return endedBadly; }

            /** "the checker crashed when the module was unloaded (signal 11)" */
            juce::String describe() const
            {
                return "the checker "
                     + ScannerProcess::describeExit (signal, exitStatus, beforeQuit ? "after its report" : "when the module was unloaded");
            }
        };

        /** Asks a checker whose last check ended in a report to quit (unless it has ended already),
            and says how it ended. As for a scanner, one that hangs while unloading is killed after
            a grace and not blamed: an orderly end only lets a plug-in clean up after itself. */
        LateEnd finish()
        {
            LateEnd end;

            if (numReports == 0 || numReports != numRequests || stopRequested())
                return end;

            if (process->isRunning() && ! connection->isConnectionLost())
            {
                connection->sendQuit();

                if (! process->waitForExit (quitGraceMs))
                    return end;
            }
            else
            {
                end.beforeQuit = true;
                process->waitForExit (quitGraceMs);
            }

            if (! process->isRunning() && ! process->exitedCleanly())
            {
                end.endedBadly = true;
                end.signal = process->getExitSignal();
                end.exitStatus = process->getExitStatus();
            }

            return end;
        }

        static constexpr int quitGraceMs = 2000;

    private:
        bool stopRequested() const { return shouldStop != nullptr && shouldStop(); }

        Attempt waitForReport (const juce::PluginDescription& description, double timeLimitSeconds)
        {
            RunningClock clock;
            std::optional<PluginCheckReport> report;

            for (;;)
            {
                ScannerReply reply;
                const auto waited = connection->waitForReply (reply, RunningClock::waitSliceMs);
                clock.sliceEnded (RunningClock::waitSliceMs);

                if (stopRequested())
                {
                    process->kill();
                    return { Attempt::End::unanswered, CheckResults::notChecked (FileScanResult::cancelledReason), {} };
                }

                if (waited == ScannerConnection::WaitResult::reply)
                {
                    if (reply.type == ScannerReply::Type::checked && reply.check.fileOrIdentifier == description.fileOrIdentifier
                        && reply.check.uniqueId == description.uniqueId)
                        report = reply.check;
                    else if (reply.type == ScannerReply::Type::done && report.has_value())
                        return { Attempt::End::reported, CheckResults::fromReport (*report), {} };
                    else if (reply.type == ScannerReply::Type::done)
                        return { Attempt::End::unanswered, answeredWithoutReport(), {} };

                    continue;
                }

                // Ended after its report: finish() tells whether that blames the plug-in.
                if (waited == ScannerConnection::WaitResult::connectionLost || ! process->isRunning())
                {
                    if (report.has_value())
                        return { Attempt::End::reported, CheckResults::fromReport (*report), {} };

                    process->waitForExit (1000);
                    const auto end = describeEnd();
                    return { Attempt::End::checkerFailed, died ("the checker " + end), end };
                }

                if (clock.getSeconds() >= timeLimitSeconds)
                {
                    process->kill();
                    const auto limit = RunningClock::describeSeconds (timeLimitSeconds);
                    return { Attempt::End::checkerFailed, died ("no answer within " + limit + " (hung)"), "hung for " + limit };
                }
            }
        }

        /** A "DONE" with no result for this plug-in before it: a program that does not check, or a
            result that did not parse, which is never misread. */
        PluginCheckResult answeredWithoutReport()
        {
            connection->sendQuit();
            process->waitForExit (quitGraceMs);
            return CheckResults::notChecked ("the checker answered without a result for this plug-in");
        }

        juce::String describeEnd()
        {
            const auto end = process->getExitDescription();
            return end.isNotEmpty() ? end : juce::String ("lost its connection");
        }

        /** A checker that crashed or hung: the step it was in is the last one it logged. */
        PluginCheckResult died (const juce::String& how) const
        {
            const auto step = findLastLoggedStep();
            return CheckResults::failed (step.isNotEmpty() ? step : juce::String (ScannerMessages::CheckStep::create), how);
        }

        /** The last step that the current check logged: a check's steps follow its first ("create"),
            so those of the n-th request follow the n-th "create". From the log file, which the
            checker writes line by line and leaves behind when it dies; its standard output as a
            fallback. */
        juce::String findLastLoggedStep() const
        {
            juce::StringArray lines;

            for (const auto& log : checkerDirectory.getChildFile ("tmp").findChildFiles (juce::File::findFiles, false,
                                                                                         ScannerMessages::logFileWildcard))
                lines.addLines (log.loadFileAsString());

            if (lines.isEmpty() && process != nullptr)
                lines = process->getLastOutputLines();

            const auto firstStep = juce::String (ScannerLog::checkStep (ScannerMessages::CheckStep::create));
            juce::String step;
            int checksBegun = 0;

            for (const auto& line : lines)
            {
                if (! line.startsWith (ScannerLog::checkStepPrefix))
                    continue;

                if (line == firstStep && ++checksBegun > numRequests)
                    break;

                if (checksBegun == numRequests)
                    step = line.fromFirstOccurrenceOf (ScannerLog::checkStepPrefix, false, false);
            }

            return step;
        }

        PrivatePipeDirectory pipeDirectory;
        ScannerStartup startup;
        const std::function<bool()>& shouldStop;

        juce::File checkerDirectory;
        std::unique_ptr<ScannerConnection> connection;
        std::unique_ptr<ScannerProcess> process;
        bool running = false;
        int numRequests = 0, numReports = 0;
    };

    //==============================================================================
    /** The plug-ins of one file, checked one after another in one checker while it lasts. A
        crash or hang in a checker that had checked others first is confirmed alone in a fresh
        one, as a scanner's is, and so is a bad end after the last report of several. */
    class OneFileChecks
    {
    public:
        OneFileChecks (const PluginChecker& c, const juce::Array<juce::PluginDescription>& p, double limit,
                       const std::function<bool()>& stop)
            : checker (c), plugins (p), timeLimitSeconds (limit), shouldStop (stop), results ((size_t) p.size())
        {
        }

        std::vector<PluginCheckResult> run()
        {
            for (int i = 0; i < plugins.size(); ++i)
                results[(size_t) i] = stopRequested() ? CheckResults::notChecked (FileScanResult::cancelledReason) : checkNext (i);

            if (running != nullptr)
                retireChecker();

            return results;
        }

    private:
        bool stopRequested() const { return shouldStop != nullptr && shouldStop(); }

        PluginCheckResult checkNext (int index)
        {
            // One that ended by itself after its last report is done with; what that says is
            // settled before the next plug-in goes to a fresh checker.
            if (running != nullptr && ! running->isReady())
                retireChecker();

            if (running == nullptr)
            {
                running = std::make_unique<CheckerProcess> (checker.getExecutable(), shouldStop);
                const auto started = running->start (timeLimitSeconds);

                if (started.failed())
                {
                    running.reset();
                    return CheckResults::notChecked (started.getErrorMessage());
                }
            }

            const auto& plugin = plugins.getReference (index);
            auto attempt = running->check (plugin, timeLimitSeconds);
            const auto numEarlier = (int) reportedByRunning.size();

            using End = CheckerProcess::Attempt::End;

            // It ended by itself between two checks: after its report on the one before.
            if (attempt.end == End::notSent && numEarlier > 0)
            {
                retireChecker();
                return checker.check (plugin, timeLimitSeconds, shouldStop);
            }

            if (attempt.end == End::reported)
                reportedByRunning.push_back (index);

            if (attempt.end != End::checkerFailed)
                return attempt.result;

            // It crashed or hung in this check and is gone; the plug-ins after it go to a fresh one.
            running.reset();
            reportedByRunning.clear();

            if (numEarlier == 0 || stopRequested())
                return attempt.result;

            return confirmAlone (plugin, attempt.result.failedStep, attempt.checkerFault, numEarlier);
        }

        /** A checker that had checked others first is not evidence enough: the plug-in is checked
            again alone, and only a second failure is its own. */
        PluginCheckResult confirmAlone (const juce::PluginDescription& plugin, const juce::String& step,
                                        const juce::String& checkerFault, int numEarlier) const
        {
            auto alone = checker.check (plugin, timeLimitSeconds, shouldStop);

            if (alone.passed())
                alone.note = CheckResults::reusedChecker.describeNotReproduced (checkerFault, "in " + step, numEarlier);

            return alone;
        }

        /** Quits the running checker; a bad end after its reports fails the one plug-in it checked,
            or, when it checked several, each of them that does it alone. */
        void retireChecker()
        {
            const auto end = running->finish();
            running.reset();
            auto reported = std::move (reportedByRunning);
            reportedByRunning.clear();

            if (! end.isFault() || stopRequested())
                return;

            for (auto index : reported)
            {
                auto& result = results[(size_t) index];

                if (! result.passed())
                    continue;

                result = reported.size() == 1 ? CheckResults::failedAfterReport (result, end.describe())
                                              : confirmAlone (plugins.getReference (index), ScannerMessages::CheckStep::unload,
                                                              ScannerProcess::describeExit (end.signal, end.exitStatus), (int) reported.size() - 1);
            }
        }

        const PluginChecker& checker;
        const juce::Array<juce::PluginDescription>& plugins;
        const double timeLimitSeconds;
        const std::function<bool()>& shouldStop;

        std::vector<PluginCheckResult> results;
        std::unique_ptr<CheckerProcess> running;
        std::vector<int> reportedByRunning;   // the plug-ins the running checker has sent a report on
    };

    //==============================================================================
    PluginChecker::PluginChecker (juce::File checkerExecutable)
        : executable (checkerExecutable != juce::File() ? std::move (checkerExecutable)
                                                        : ScannerLocation::findScanner().getSiblingFile (executableName))
    {
    }

    PluginCheckResult PluginChecker::check (const juce::PluginDescription& description, double timeLimitSeconds,
                                            const std::function<bool()>& shouldStop) const
    {
        if (! executable.existsAsFile())
            return CheckResults::notChecked ("checker executable not found: " + executable.getFullPathName());

        CheckerProcess checker (executable, shouldStop);
        const auto started = checker.start (timeLimitSeconds);

        if (started.failed())
            return CheckResults::notChecked (started.getErrorMessage());

        const auto attempt = checker.check (description, timeLimitSeconds);
        const auto end = checker.finish();

        return end.isFault() && attempt.result.passed() ? CheckResults::failedAfterReport (attempt.result, end.describe()) : attempt.result;
    }

    PluginChecker::ClassesOnlyInUtf16 PluginChecker::findClassesOnlyInUtf16 (const juce::String& bundle, double timeLimitSeconds,
                                                                           const std::function<bool()>& shouldStop) const
    {
        if (! executable.existsAsFile())
            return { {}, juce::Result::fail ("checker executable not found: " + executable.getFullPathName()) };

        CheckerProcess checker (executable, shouldStop);
        const auto started = checker.start (timeLimitSeconds);

        if (started.failed())
            return { {}, started };

        return checker.findClassesOnlyInUtf16 (bundle, timeLimitSeconds);
    }

    std::vector<PluginCheckResult> PluginChecker::checkAll (const juce::Array<juce::PluginDescription>& pluginsOfOneFile,
                                                            double timeLimitSeconds, const std::function<bool()>& shouldStop) const
    {
        if (! executable.existsAsFile())
            return std::vector<PluginCheckResult> ((size_t) pluginsOfOneFile.size(), check ({}, timeLimitSeconds, shouldStop));

        return OneFileChecks (*this, pluginsOfOneFile, timeLimitSeconds, shouldStop).run();
    }
}
