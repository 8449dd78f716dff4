#include <zorva/scanning/ScannerSession.h>
#include <zorva/scanning/ReplyLoop.h>
#include <zorva/session/ReusedProcessFault.h>
#include <zorva/process/RunningClock.h>
#include <zorva/session/ScannerPostMortem.h>
#include <zorva/connection/ScannerConnection.h>
#include <zorva/process/ProcessStat.h>
#include <zorva/process/ScannerProcess.h>
#include <zorva/ScannerMessages.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace zorva
{
    ScannerSession::ScannerSession (juce::File scannerExecutable, const PrivatePipeDirectory& directory,
                                    std::atomic<int>* counter, KeptLogs logs)
        : executable (scannerExecutable),
          pipeDirectory (directory),
          startup (std::move (scannerExecutable), directory),
          launchCounter (counter),
          keptLogs (std::move (logs))
    {
    }

    ScannerSession::~ScannerSession()
    {
        close();
    }

    juce::String ScannerSession::describeTimeout (double seconds)
    {
        return "timed out after " + RunningClock::describeSeconds (seconds);
    }

    bool ScannerSession::isScannerRunning() const
    {
        const std::lock_guard<std::mutex> sl (processLock);
        return process != nullptr && process->isRunning();
    }

    void ScannerSession::cancel()
    {
        cancelled = true;

        const std::lock_guard<std::mutex> sl (processLock);

        if (process != nullptr)
            process->sendKillSignal();
    }

    //==============================================================================
    juce::Result ScannerSession::launch (double timeLimitSeconds, const std::function<bool()>& stopRequested)
    {
        const auto adoptProcess = [this] (std::unique_ptr<ScannerProcess> started) -> ScannerProcess& {
            {
                const std::lock_guard<std::mutex> sl (processLock);
                process = std::move (started);

                if (cancelled)
                    process->sendKillSignal();
            }

            if (launchCounter != nullptr)
                ++*launchCounter;

            return *process;
        };

        return startup.start (timeLimitSeconds, { scannerDirectory, connection, adoptProcess, stopRequested,
                                                  [this] (bool endedLate) { noteWait (endedLate); } });
    }

    /** Sends "QUIT" to a scanner that can hear it; true if it was sent. */
    bool ScannerSession::askToQuit()
    {
        // Before an orderly quit: once the scanner has gone, a plug-in's daemon can no longer be
        // told from other people's processes.
        if (process != nullptr)
            process->killStragglersNow();

        return connection != nullptr && process != nullptr && process->isRunning() && ! connection->isConnectionLost()
            && connection->sendQuit();
    }

    void ScannerSession::finishScanner (FileScanResult* failedResult)
    {
        if (process != nullptr)
            process->killStragglersNow();

        if (process != nullptr)
            process->kill();

        if (connection != nullptr)
            connection->close();

        if (failedResult != nullptr && process != nullptr)
            ScannerPostMortem::report (*process, scannerDirectory, keptLogs, *failedResult);

        connection.reset();

        {
            const std::lock_guard<std::mutex> sl (processLock);
            process.reset();
        }

        if (scannerDirectory != juce::File())
        {
            std::error_code ignored;
            std::filesystem::remove_all (scannerDirectory.getFullPathName().toStdString(), ignored);
            scannerDirectory = juce::File();
        }
    }

    void ScannerSession::close()
    {
        closeAll ({ this });
    }

    void ScannerSession::closeAll (const std::vector<ScannerSession*>& sessions, int graceMs, bool lookForCulprits)
    {
        std::vector<ScannerSession*> asked;

        for (auto* session : sessions)
            if (session->askToQuit())
                asked.push_back (session);

        // One grace for all of them: each wait takes only what is left of it.
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + graceMs;

        for (auto* session : asked)
            session->process->waitForExit (juce::jmax (0, (int) (deadline - juce::Time::getMillisecondCounterHiRes())));

        for (auto* session : sessions)
        {
            session->checkExitAfterQuit (std::find (asked.begin(), asked.end(), session) != asked.end(), lookForCulprits);
            session->numFilesServed = 0;
        }
    }

    void ScannerSession::checkExitAfterQuit (bool quitWasAsked, bool lookForCulprits)
    {
        // One that we had to kill hung while unloading, which costs only the grace; one that ended
        // by itself in a crash or with an error status was killed by what it unloaded, or, if it
        // was gone before it was asked, by one of its files while it waited for the next.
        const auto endedBadly = process != nullptr && ! process->isRunning() && ! process->exitedCleanly();
        auto suspects = std::move (servedFiles);
        servedFiles.clear();
        finishScanner (nullptr);

        if (lookForCulprits && endedBadly && ! suspects.empty() && ! cancelled)
            searchCulprit (suspects, { RunningClock::nowSeconds(), quitWasAsked }, {});
    }

    std::vector<FileScanResult> ScannerSession::takeRevisedResults()
    {
        const std::lock_guard<std::mutex> sl (revisionLock);
        return std::exchange (revisions, {});
    }

    juce::String ScannerSession::searchCulprit (const std::vector<ServedFile>& suspects, CulpritSearch::Fault fault,
                                                const std::function<bool()>& shouldStop)
    {
        const CulpritSearch search (lastTimeoutSeconds, [this] (auto&&... args) { return probeInFreshSession (args...); });
        auto culprit = search.run (suspects, fault, [&] { return cancelled || (shouldStop && shouldStop()); });

        if (! culprit.has_value())
            return {};

        const std::lock_guard<std::mutex> sl (revisionLock);
        revisions.push_back (std::move (*culprit));
        return revisions.back().file;
    }

    FileScanResult ScannerSession::probeInFreshSession (const FileScanResult& suspect, double keepAliveSeconds,
                                                        double timeLimitSeconds, const std::function<bool()>& shouldStop)
    {
        ScannerSession probe (executable, pipeDirectory, launchCounter, keptLogs);
        probe.lastTimeoutSeconds = timeLimitSeconds;
        return probe.probeAlone (suspect, keepAliveSeconds, shouldStop);
    }

    FileScanResult ScannerSession::recheckLateDeath (const FileScanResult& previous, double timeoutSeconds,
                                                     const std::function<bool()>& shouldStop)
    {
        // Kept alive as long as the search that found it would keep it, by the delay it recorded;
        // a death at unload needs no wait, only the quit.
        FileScanResult suspect;
        suspect.file = previous.file;
        return probeInFreshSession (suspect, CulpritSearch::keepAliveForRecheck (previous, timeoutSeconds), timeoutSeconds,
                                    [&] { return cancelled || (shouldStop && shouldStop()); });
    }

    FileScanResult ScannerSession::probeAlone (const FileScanResult& suspect, double keepAliveSeconds,
                                               const std::function<bool()>& shouldStop)
    {
        using Outcome = FileScanResult::Outcome;
        auto alone = scanFileOnce (suspect.file, lastTimeoutSeconds, shouldStop);

        // It fails alone, there and then (that is its verdict), or says nothing.
        if (alone.failed())
            return alone;

        const auto listedSeconds = RunningClock::nowSeconds();
        RunningClock kept;

        while (kept.getSeconds() < keepAliveSeconds && process->isRunning() && ! shouldStop())
        {
            juce::Thread::sleep (RunningClock::waitSliceMs);
            kept.sliceEnded (RunningClock::waitSliceMs);
        }

        auto revised = suspect;
        revised.plugins.clear();
        revised.note = {};

        const auto revise = [&] (Outcome outcome, double secondsAfterListing) {
            revised.outcome = outcome;
            revised.scannerEnd = { process->getExitSignal(), process->getExitStatus(), secondsAfterListing };
            revised.failureReason = CulpritSearch::describeLateDeath (outcome, revised.scannerEnd);
            finishScanner (&revised);
            return revised;
        };

        if (! process->isRunning())
            return revise (Outcome::diedAfterListing, RunningClock::nowSeconds() - listedSeconds);

        if (! askToQuit() || ! process->waitForExit (quitGraceMs) || process->exitedCleanly())
        {
            finishScanner (nullptr);
            return alone;
        }

        return revise (Outcome::diedAtUnload, -1.0);
    }

    int ScannerSession::getNumFilesServedByScanner() const noexcept
    {
        return numFilesServed;
    }

    juce::int64 ScannerSession::getScannerResidentBytes() const
    {
        const std::lock_guard<std::mutex> sl (processLock);

        if (process == nullptr || ! process->isRunning())
            return 0;

        // "size resident shared text lib data dt", in pages: resident is status's VmRSS, for a
        // fraction of what rendering the whole status file costs on every file scanned.
        std::string statm;

        if (readProcFile (process->getPid(), "statm", 256, statm).failed())
            return 0;

        unsigned long long sizePages = 0, residentPages = 0;

        if (std::sscanf (statm.c_str(), "%llu %llu", &sizePages, &residentPages) != 2)
            return 0;

        return (juce::int64) residentPages * (juce::int64)::sysconf (_SC_PAGESIZE);
    }

    //==============================================================================
    void ScannerSession::noteWait (bool endedLate)
    {
        if (endedLate)
            lastStopSeen = RunningClock::nowSeconds();
    }

    FileScanResult ScannerSession::scanFile (const juce::String& bundlePath, double timeoutSeconds,
                                             const std::function<bool()>& shouldStop)
    {
        using Outcome = FileScanResult::Outcome;
        lastTimeoutSeconds = timeoutSeconds;
        auto result = scanFileOnce (bundlePath, timeoutSeconds, shouldStop);

        // A scanner drops a coordinator that has not pinged it for 8 s, which is what a stopped
        // process (Ctrl-Z, a debugger) does. One that went because of that (its log says it lost
        // us and then shut down in order) or just after such a stop says nothing about the
        // plug-in: the file gets one more go, with a new scanner. A plug-in that closes the pipes
        // itself and then ends the process never lets the scanner shut down in order. Neither
        // does a scanner that failed to start (short of threads, say, which may pass): a new one
        // gets one more go, and if that fails too the file is left for the next scan.
        const auto scannerWentAway = result.outcome == Outcome::exited || result.outcome == Outcome::crashed
                                  || result.outcome == Outcome::notScanned;
        const auto scannerLostUs = ScannerPostMortem::endedInOrderAfterLosingItsCoordinator (result.lastLogLines);
        const auto scannerFailedToStart = result.outcome == Outcome::notScanned
                                       && ScannerPostMortem::saysItFailedToStart (result.lastLogLines);

        if (scannerWentAway && ! cancelled
            && (scannerLostUs || scannerFailedToStart || RunningClock::nowSeconds() - lastStopSeen < stopAftermathSeconds))
            result = scanFileOnce (bundlePath, timeoutSeconds, shouldStop);

        return checkAloneIfScannerWasReused (result, timeoutSeconds, shouldStop);
    }

    FileScanResult ScannerSession::checkAloneIfScannerWasReused (FileScanResult result, double timeoutSeconds,
                                                                 const std::function<bool()>& shouldStop)
    {
        using Outcome = FileScanResult::Outcome;

        // A scanner that had served other files before it died may have been killed by one of
        // them: a thread a plug-in started, a timer, memory it broke. That is evidence, not a
        // verdict: the file is scanned again, alone, in a fresh scanner (the failed one is gone),
        // and only a second failure is its own.
        const auto filesServed = numFilesServed.load();
        const auto scannerDied = result.outcome == Outcome::crashed || result.outcome == Outcome::exited
                              || result.outcome == Outcome::stoppedAnswering;

        if (! scannerDied || filesServed <= 1 || cancelled || (shouldStop && shouldStop()))
            return result;

        const auto firstFailure = result.failureReason;
        const auto faultSeconds = RunningClock::nowSeconds();
        auto suspects = std::move (servedFiles);
        servedFiles.clear();
        auto alone = scanFileOnce (result.file, timeoutSeconds, shouldStop);

        if (alone.outcome != Outcome::scanned)
            return alone;

        // It passes alone: the earlier files of the dead scanner are the suspects. The scanner
        // this one runs in now serves on; the search runs in scanners of its own.
        const auto culprit = searchCulprit (suspects, { faultSeconds, false }, shouldStop);
        alone.note = describeFaultNotReproduced (firstFailure, filesServed - 1, culprit);
        return alone;
    }

    juce::String ScannerSession::describeStoppedAnswering (bool processStopped)
    {
        return processStopped ? juce::String ("stopped answering: its process was stopped")
                              : "stopped answering for " + RunningClock::describeSeconds (ReplyLoop::silenceLimitSeconds);
    }

    bool ScannerSession::isStopped (ScannerProcess& scanner)
    {
        // 'T' stopped by a signal, 't' stopped under a tracer.
        ProcessStat stat;
        return scanner.isRunning() && ProcessStat::read (scanner.getPid(), stat).wasOk()
            && (stat.state == 'T' || stat.state == 't');
    }

    juce::String ScannerSession::describeFaultNotReproduced (const juce::String& failure, int numEarlierFiles,
                                                             const juce::String& culprit)
    {
        constexpr ReusedProcessFault reusedScanner { "the scanner", "other file", "other files", "scanned alone" };

        return reusedScanner.describeNotReproduced (failure, "while scanning this file", numEarlierFiles) + "; "
             + (culprit.isNotEmpty() ? culprit + ", checked alone, did it"
                                     : juce::String ("no plug-in reproduced it alone"));
    }

    FileScanResult ScannerSession::scanFileOnce (const juce::String& bundlePath, double timeoutSeconds,
                                                 const std::function<bool()>& shouldStop)
    {
        using Outcome = FileScanResult::Outcome;

        FileScanResult result;
        result.file = bundlePath;
        const auto startTime = RunningClock::nowSeconds();

        enum class Scanner
        {
            keep,
            stop,
            stopAndReport
        };

        // A scanner that failed is stopped, and its log and last lines go into the result;
        // one stopped because the caller gave up is just stopped.
        const auto finish = [&] (Outcome outcome, const juce::String& reason, Scanner scanner) {
            result.outcome = outcome;
            result.failureReason = reason;

            if (scanner != Scanner::keep)
                finishScanner (scanner == Scanner::stopAndReport ? &result : nullptr);

            if (scanner == Scanner::stopAndReport)
                ScannerPostMortem::excuseFailedStart (result);

            result.scanSeconds = RunningClock::nowSeconds() - startTime;
            return result;
        };

        const auto stopRequested = [&] { return cancelled || (shouldStop && shouldStop()); };

        if (stopRequested())
            return finish (Outcome::cancelled, FileScanResult::cancelledReason, Scanner::keep);

        if (process == nullptr || ! process->isRunning() || connection == nullptr || connection->isConnectionLost())
        {
            // A scanner that died between files was killed by one it had served.
            if (process != nullptr && ! process->isRunning() && ! process->exitedCleanly() && ! stopRequested())
            {
                auto suspects = std::move (servedFiles);
                finishScanner (nullptr);
                searchCulprit (suspects, { RunningClock::nowSeconds(), false }, shouldStop);
            }

            finishScanner (nullptr);
            numFilesServed = 0;
            servedFiles.clear();

            // A start that a stop cut short is a cancelled scan, however it ended.
            if (const auto started = launch (timeoutSeconds, stopRequested); started.failed())
                return stopRequested() ? finish (Outcome::cancelled, FileScanResult::cancelledReason, Scanner::stop)
                                       : finish (Outcome::notScanned, started.getErrorMessage(), Scanner::stopAndReport);
        }

        ++numFilesServed;

        // A cancel() that came just after the start killed the scanner: that is no failure to send.
        if (! connection->sendScanRequest (ScannerMessages::vst3FormatName, bundlePath))
            return stopRequested() ? finish (Outcome::cancelled, FileScanResult::cancelledReason, Scanner::stop)
                                   : finish (Outcome::notScanned, "cannot send to the scanner", Scanner::stopAndReport);

        ReplyLoop replies (*connection, *process, bundlePath, result);

        // A file answered is served, whether its scanner lives on or died just after: one that
        // died is kept, dead, like one that dies between files, and the next scan or close()
        // looks among the files it served, this one too, for the one that killed it.
        const auto finishAnswered = [&] {
            if (replies.getOutcome() == Outcome::scanned)
                servedFiles.push_back ({ result, RunningClock::nowSeconds() });

            return finish (replies.getOutcome(), replies.getFailureReason(), Scanner::keep);
        };

        switch (replies.waitForDone (timeoutSeconds, stopRequested, [this] (bool endedLate) { noteWait (endedLate); }))
        {
            case ReplyLoop::Ending::done: return finishAnswered();
            case ReplyLoop::Ending::stopRequested: return finish (Outcome::cancelled, FileScanResult::cancelledReason, Scanner::stop);
            case ReplyLoop::Ending::timedOut: return finish (Outcome::timedOut, describeTimeout (timeoutSeconds), Scanner::stopAndReport);
            case ReplyLoop::Ending::stoppedAnswering:
                // Silent because it has given us up after a stop of ours: it is going, as below.
                if (RunningClock::nowSeconds() - lastStopSeen >= stopAftermathSeconds
                    && ! process->getLastOutputLines().contains (ScannerLog::connectionLost))
                    return finish (Outcome::stoppedAnswering, describeStoppedAnswering (isStopped (*process)), Scanner::stopAndReport);

                break;
            case ReplyLoop::Ending::scannerGone: break;
        }

        // It finished this file before it died: the file is fine, the scanner is not.
        if (replies.drainAfterScannerGone())
            return finishAnswered();

        // A stop of ours, or a machine too busy to run us, starts the silence anew, and the pipe,
        // whose time-out counts that stop, may give up on the scanner first. A scanner whose own
        // process is stopped is not going, and no stop of ours stopped it (it has a session of its
        // own): it hangs, as if the silence had run out.
        if (isStopped (*process))
            return finish (Outcome::stoppedAnswering, describeStoppedAnswering (true), Scanner::stopAndReport);

        const auto ending = ScannerPostMortem::waitForEnding (*process);

        if (ending.unreachable)
            return finish (Outcome::notScanned, "lost the connection to the scanner", Scanner::stopAndReport);

        result.scannerEnd = ending.end;
        return finish (ending.outcome, ending.description, Scanner::stopAndReport);
    }
}
