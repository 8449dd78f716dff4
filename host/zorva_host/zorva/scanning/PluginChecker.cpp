/*
 * Checks plug-ins one at a time, each in a checker process of its own, so that a crash or hang
 * there becomes a failed result and the caller carries on. check() makes a PluginCheckRun, which
 * starts the process, sends the description and waits for a matching report followed by "DONE". An
 * ending that speaks against the plug-in is reported as failed, with the step it happened in. A
 * run that was stopped, could not start or brought no usable answer counts as not checked.
 */
#include <zorva/PluginChecker.h>
#include <zorva/ScannerLocation.h>
#include <zorva/connection/ScannerConnection.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/process/ScannerProcess.h>
#include <zorva/scanning/RunningClock.h>
#include <zorva/scanning/ScannerStartup.h>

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

    /** One check in one checker process, from its start to its end. */
    class PluginCheckRun
    {
    public:
        PluginCheckRun (const juce::File& executable, const juce::PluginDescription& d, double limit,
                        const std::function<bool()>& stop)
            : startup (executable, pipeDirectory), description (d), timeLimitSeconds (limit), shouldStop (stop)
        {
        }

        // The process goes first, so nothing is still using the connection or writing to the
        // directory when they go. Any of the three may be unset if the start failed early.
        ~PluginCheckRun()
        {
            if (process != nullptr)
                process->kill();

            if (connection != nullptr)
                connection->close();

            if (checkerDirectory != juce::File())
                checkerDirectory.deleteRecursively();
        }

        PluginCheckResult run()
        {
            // The process is stored in the member as soon as it is handed over, so the destructor
            // can kill it even if a later part of the start fails.
            const auto started = startup.start (timeLimitSeconds, { checkerDirectory, connection,
                                                                    [this] (std::unique_ptr<ScannerProcess> p) -> ScannerProcess& {
                                                                        process = std::move (p);
                                                                        return *process;
                                                                    },
                                                                    [this] { return stopRequested(); }, [] (bool) {} });

            // Tested before the start's own result, so a start cut short by a stop reads as
            // cancelled and not as a start-up error.
            if (stopRequested())
                return notChecked (FileScanResult::cancelledReason);

            if (started.failed())
                return notChecked (started.getErrorMessage());

            if (! connection->sendCheckRequest (description))
                return notChecked ("cannot send to the checker");

            return waitForReport();
        }

    private:
        // An empty function means the check cannot be stopped; calling it would throw
        // std::bad_function_call.
        bool stopRequested() const { return shouldStop != nullptr && shouldStop(); }

        PluginCheckResult waitForReport()
        {
            // Counting begins here, so time spent in startup.start() does not use up this limit.
            RunningClock clock;
            // Held back until "DONE" or the process's end; a later report for the same plug-in
            // replaces it.
            std::optional<PluginCheckReport> report;

            for (;;)
            {
                ScannerReply reply;
                const auto waited = connection->waitForReply (reply, RunningClock::waitSliceMs);
                clock.sliceEnded (RunningClock::waitSliceMs);

                if (stopRequested())
                {
                    process->kill();
                    return notChecked (FileScanResult::cancelledReason);
                }

                // A reply goes straight back to waiting, so those already queued are read before
                // the end of the process or the time limit is looked at.
                if (waited == ScannerConnection::WaitResult::reply)
                {
                    if (reply.type == ScannerReply::Type::checked && reply.check.fileOrIdentifier == description.fileOrIdentifier)
                        report = reply.check;
                    else if (reply.type == ScannerReply::Type::done)
                        return report.has_value() ? finished (*report) : answeredWithoutReport();

                    continue;
                }

                if (waited == ScannerConnection::WaitResult::connectionLost || ! process->isRunning())
                {
                    // A report that arrived before the process went away still counts, though its
                    // "DONE" never came.
                    if (report.has_value())
                        return finished (*report);

                    // The connection can be lost a moment before the process has ended; this wait
                    // gives its exit description time to exist.
                    process->waitForExit (1000);
                    return died ("the checker " + describeEnd());
                }

                if (clock.getSeconds() >= timeLimitSeconds)
                {
                    process->kill();
                    return died ("no answer within " + RunningClock::describeSeconds (timeLimitSeconds) + " (hung)");
                }
            }
        }

        PluginCheckResult finished (const PluginCheckReport& report)
        {
            connection->sendQuit();
            // A checker that has not quit after 2 s is left to the destructor, which kills it.
            process->waitForExit (2000);

            PluginCheckResult result;
            result.report = report;
            result.outcome = report.passed() ? PluginCheckResult::Outcome::passed : PluginCheckResult::Outcome::failed;
            result.failedStep = report.failedStep;
            result.failure = report.failure;
            return result;
        }

        /** A "DONE" with no result for this plug-in before it: a program that does not check, or a
            result that did not parse, which is never misread. */
        PluginCheckResult answeredWithoutReport()
        {
            connection->sendQuit();
            process->waitForExit (2000);
            return notChecked ("the checker answered without a result for this plug-in");
        }

        juce::String describeEnd()
        {
            const auto end = process->getExitDescription();
            return end.isNotEmpty() ? end : juce::String ("lost its connection");
        }

        /** A checker that crashed or hung: the step it was in is the last one it logged. */
        PluginCheckResult died (const juce::String& how)
        {
            PluginCheckResult result;
            result.outcome = PluginCheckResult::Outcome::failed;
            result.failedStep = findLastLoggedStep();
            result.failure = how;

            // Nothing was logged, so the failure is put down to the create step.
            if (result.failedStep.isEmpty())
                result.failedStep = ScannerMessages::CheckStep::create;

            return result;
        }

        /** The log file, which the checker writes line by line and leaves behind when it dies;
            its standard output as a fallback. */
        juce::String findLastLoggedStep() const
        {
            juce::StringArray lines;

            for (const auto& log : checkerDirectory.getChildFile ("tmp").findChildFiles (juce::File::findFiles, false,
                                                                                         ScannerMessages::logFileWildcard))
                lines.addLines (log.loadFileAsString());

            // Only used when the log files gave no lines at all, not when they merely hold no
            // step.
            if (lines.isEmpty() && process != nullptr)
                lines = process->getLastOutputLines();

            // Searched backwards, since the last step begun is the one that never finished: with
            // steps A and then B logged, this returns B.
            for (int i = lines.size(); --i >= 0;)
                if (lines[i].startsWith (ScannerLog::checkStepPrefix))
                    return lines[i].fromFirstOccurrenceOf (ScannerLog::checkStepPrefix, false, false);

            return {};
        }

        static PluginCheckResult notChecked (const juce::String& why)
        {
            // The outcome keeps its default, which describe() words as "not checked".
            PluginCheckResult result;
            result.failure = why;
            return result;
        }

        // Must stay declared before startup, whose constructor is given it.
        PrivatePipeDirectory pipeDirectory;
        ScannerStartup startup;
        const juce::PluginDescription description;
        const double timeLimitSeconds;
        // A reference to the caller's function, which has to outlive the run; check() ensures that
        // by running and destroying it within one statement.
        const std::function<bool()>& shouldStop;

        juce::File checkerDirectory;
        std::unique_ptr<ScannerConnection> connection;
        std::unique_ptr<ScannerProcess> process;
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
        // A missing executable says nothing about the plug-in, so the outcome is left unset and
        // not made a failure.
        if (! executable.existsAsFile())
        {
            PluginCheckResult result;
            result.failure = "checker executable not found: " + executable.getFullPathName();
            return result;
        }

        // The temporary is destroyed as this returns, so the process and its directory are gone
        // before the caller sees the result.
        return PluginCheckRun (executable, description, timeLimitSeconds, shouldStop).run();
    }

    std::vector<PluginCheckResult> PluginChecker::checkAll (const juce::Array<juce::PluginDescription>& pluginsOfOneFile,
                                                            double timeLimitSeconds, const std::function<bool()>& shouldStop) const
    {
        std::vector<PluginCheckResult> results;

        // Each plug-in gets the full limit: three at 30 s may wait 90 s for answers, plus starts.
        // A stop does not end the loop, so there is still one result per plug-in, in the order
        // given.
        for (const auto& plugin : pluginsOfOneFile)
            results.push_back (check (plugin, timeLimitSeconds, shouldStop));

        return results;
    }
}
