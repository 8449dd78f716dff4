#include <zorva/scanning/ScannerSession.h>
#include <zorva/scanning/ReplyLoop.h>
#include <zorva/discovery/GoneFile.h>
#include <zorva/process/RunningClock.h>
#include <zorva/process/ScannerProcess.h>
#include <zorva/connection/ScannerConnection.h>
#include <zorva/ScannerMessages.h>

#include <utility>

namespace zorva
{
    namespace
    {
        /** How a reused scanner's fault reads in the note of a file that then passed alone. */
        constexpr ReusedProcessFault reusedScanner { "the scanner", "other file", "other files", "scanned alone" };

        /** What the note of such a file adds: what the search among the earlier files found. */
        juce::String describeSearch (const CulpritSearch::Verdict& verdict)
        {
            return "; " + (verdict.culprit.has_value() ? verdict.culprit->file + ", checked alone, did it"
                                                       : juce::String ("no plug-in reproduced it alone"));
        }

        /** The result of a scan that the caller gave up on before it came to a verdict. */
        FileScanResult cancelledScan (const juce::String& bundlePath)
        {
            FileScanResult result;
            result.file = bundlePath;
            result.outcome = FileScanResult::Outcome::cancelled;
            result.failureReason = FileScanResult::cancelledReason;
            return result;
        }
    }

    ScannerSession::ScannerSession (juce::File scannerExecutable, const PrivatePipeDirectory& directory,
                                    std::atomic<int>* counter, KeptLogs logs)
        : executable (scannerExecutable),
          pipeDirectory (directory),
          launchCounter (counter),
          keptLogs (std::move (logs)),
          scanner (std::move (scannerExecutable), directory, reusedScanner, keptLogs, counter)
    {
    }

    ScannerSession::~ScannerSession()
    {
        close();
    }

    bool ScannerSession::isScannerRunning() const
    {
        return scanner.isRunning();
    }

    void ScannerSession::cancel()
    {
        scanner.cancel();
    }

    int ScannerSession::getNumFilesServedByScanner() const noexcept
    {
        return scanner.getNumRequests();
    }

    juce::int64 ScannerSession::getScannerResidentBytes() const
    {
        return scanner.getResidentBytes();
    }

    //==============================================================================
    void ScannerSession::close()
    {
        closeAll ({ this });
    }

    void ScannerSession::closeAll (const std::vector<ScannerSession*>& sessions, int graceMs, bool lookForCulprits)
    {
        QuitGroup group;

        for (auto* session : sessions)
            session->beginClose (group);

        group.waitForExits (graceMs);

        for (auto* session : sessions)
            session->finishClose (lookForCulprits);
    }

    void ScannerSession::beginClose (QuitGroup& group)
    {
        quitAsked = group.add (scanner);
    }

    void ScannerSession::finishClose (bool lookForCulprits)
    {
        // One that we had to kill hung while unloading, which costs only the grace; one that ended
        // by itself in a crash or with an error status was killed by what it unloaded, or, if it
        // was gone before it was asked, by one of its files while it waited for the next.
        const auto endedBadly = scanner.hasEndedBadly();
        const auto atUnload = std::exchange (quitAsked, false);
        const auto suspects = std::exchange (servedFiles, {});
        scanner.end();
        scanner.forgetRequests();

        if (lookForCulprits && endedBadly && ! suspects.empty() && ! scanner.isCancelled())
            searchCulprit (suspects, { RunningClock::nowSeconds(), atUnload }, {});
    }

    //==============================================================================
    std::vector<FileScanResult> ScannerSession::takeRevisedResults()
    {
        const std::lock_guard<std::mutex> sl (revisionLock);
        return std::exchange (revisions, {});
    }

    CulpritSearch::Verdict ScannerSession::searchCulprit (const std::vector<ServedFile>& suspects, CulpritSearch::Fault fault,
                                                          const std::function<bool()>& shouldStop)
    {
        const CulpritSearch search (lastTimeoutSeconds, [this] (auto&&... args) { return probeInFreshSession (args...); });
        auto verdict = search.run (suspects, fault, [&] { return scanner.stopRequested (shouldStop); });

        if (verdict.culprit.has_value())
        {
            const std::lock_guard<std::mutex> sl (revisionLock);
            revisions.push_back (*verdict.culprit);
        }

        return verdict;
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
                                    [&] { return scanner.stopRequested (shouldStop); });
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

        while (kept.getSeconds() < keepAliveSeconds && scanner.isRunning() && ! shouldStop())
        {
            juce::Thread::sleep (RunningClock::waitSliceMs);
            kept.sliceEnded (RunningClock::waitSliceMs);
        }

        // A watch cut short is no verdict, whether its scanner lived or died meanwhile; it is not
        // asked to quit either, which would cost the caller who gave up a grace.
        if (shouldStop())
        {
            scanner.end();
            return cancelledScan (suspect.file);
        }

        auto revised = suspect;
        revised.plugins.clear();
        revised.note = {};

        const auto revise = [&] (Outcome outcome, double secondsAfterListing) {
            revised.outcome = outcome;
            revised.scannerEnd = scanner.getEnd();
            revised.scannerEnd.secondsAfterListing = secondsAfterListing;
            revised.failureReason = CulpritSearch::describeLateDeath (outcome, revised.scannerEnd);
            scanner.end (&revised);
            return revised;
        };

        if (! scanner.isRunning())
            return revise (Outcome::diedAfterListing, RunningClock::nowSeconds() - listedSeconds);

        if (! scanner.quit() || ! scanner.hasEndedBadly())
        {
            scanner.end();
            return alone;
        }

        return revise (Outcome::diedAtUnload, -1.0);
    }

    //==============================================================================
    FileScanResult ScannerSession::scanFile (const juce::String& bundlePath, double timeoutSeconds,
                                             const std::function<bool()>& shouldStop)
    {
        using Outcome = FileScanResult::Outcome;
        lastTimeoutSeconds = timeoutSeconds;

        // Nothing to load: no scanner is asked, and a file that is not there is no plug-in's fault.
        if (GoneFile::isGone (bundlePath))
        {
            FileScanResult gone;
            gone.file = bundlePath;
            GoneFile::replaceVerdict (gone);
            return gone;
        }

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

        if (scannerWentAway && ! scanner.isCancelled() && (scannerLostUs || scannerFailedToStart || scanner.wasStoppedLately()))
            result = scanFileOnce (bundlePath, timeoutSeconds, shouldStop);

        result = checkAloneIfScannerWasReused (result, timeoutSeconds, shouldStop);

        // Removed while it was scanned: whatever the scanner made of the half-read module says
        // nothing about the plug-in.
        if (result.failed() && result.saysAnythingAboutTheBundle() && GoneFile::isGone (bundlePath))
            GoneFile::replaceVerdict (result);

        return result;
    }

    FileScanResult ScannerSession::checkAloneIfScannerWasReused (FileScanResult result, double timeoutSeconds,
                                                                 const std::function<bool()>& shouldStop)
    {
        using Outcome = FileScanResult::Outcome;

        const auto scannerDied = result.outcome == Outcome::crashed || result.outcome == Outcome::exited
                              || result.outcome == Outcome::stoppedAnswering;

        if (! scannerDied)
            return result;

        const HelperSession::Fault fault { result.failureReason, "while scanning this file", scanner.getNumRequests() - 1 };
        const auto file = result.file;

        // The death of a scanner that had served others is evidence, not a verdict, until the file
        // has been scanned alone: a caller who gives up first gets no verdict.
        if (scanner.stopRequested (shouldStop))
            return fault.numEarlier > 0 ? cancelledScan (file) : result;

        // The failed scanner is gone: the file is scanned alone in the fresh one that this session
        // starts, which then serves on. The earlier files of the dead one are the suspects, should
        // the file pass alone; the search runs in scanners of its own.
        const auto faultSeconds = RunningClock::nowSeconds();
        std::vector<ServedFile> suspects;

        const auto scanAlone = [&] {
            suspects = std::exchange (servedFiles, {});
            return scanFileOnce (file, timeoutSeconds, shouldStop);
        };

        auto interrupted = false;

        auto confirmed = scanner.confirmAlone (std::move (result), fault, scanAlone, [&] {
            const auto verdict = searchCulprit (suspects, { faultSeconds, false }, shouldStop);
            interrupted = verdict.interrupted;
            return describeSearch (verdict);
        });

        // A search the caller cut short is no verdict, nor is the scan it belongs to: no note says
        // "no plug-in reproduced it", and the call ends cancelled, as any other it gave up on.
        return interrupted ? cancelledScan (file) : confirmed;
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
        const auto finish = [&] (Outcome outcome, const juce::String& reason, Scanner what) {
            result.outcome = outcome;
            result.failureReason = reason;

            if (what != Scanner::keep)
                scanner.end (what == Scanner::stopAndReport ? &result : nullptr);

            if (what == Scanner::stopAndReport)
                ScannerPostMortem::excuseFailedStart (result);

            result.scanSeconds = RunningClock::nowSeconds() - startTime;
            return result;
        };

        const auto stopRequested = [&] { return scanner.stopRequested (shouldStop); };

        if (stopRequested())
            return finish (Outcome::cancelled, FileScanResult::cancelledReason, Scanner::keep);

        if (! scanner.isReachable())
        {
            // A scanner that died between files was killed by one it had served.
            if (scanner.hasEndedBadly() && ! stopRequested())
            {
                const auto suspects = std::exchange (servedFiles, {});
                scanner.end();

                if (searchCulprit (suspects, { RunningClock::nowSeconds(), false }, shouldStop).interrupted)
                    return finish (Outcome::cancelled, FileScanResult::cancelledReason, Scanner::keep);
            }

            scanner.end();
            servedFiles.clear();

            // A start that a stop cut short is a cancelled scan, however it ended.
            if (const auto started = scanner.start (timeoutSeconds, shouldStop); started.failed())
                return stopRequested() ? finish (Outcome::cancelled, FileScanResult::cancelledReason, Scanner::stop)
                                       : finish (Outcome::notScanned, started.getErrorMessage(), Scanner::stopAndReport);
        }

        scanner.noteRequest();
        auto& connection = scanner.getConnection();
        auto& process = scanner.getProcess();

        // A cancel() that came just after the start killed the scanner: that is no failure to send.
        if (! connection.sendScanRequest (ScannerMessages::vst3FormatName, bundlePath))
            return stopRequested() ? finish (Outcome::cancelled, FileScanResult::cancelledReason, Scanner::stop)
                                   : finish (Outcome::notScanned, "cannot send to the scanner", Scanner::stopAndReport);

        ReplyLoop replies (connection, process, bundlePath, result);

        // A file answered is served, whether its scanner lives on or died just after: one that
        // died is kept, dead, like one that dies between files, and the next scan or close()
        // looks among the files it served, this one too, for the one that killed it.
        const auto finishAnswered = [&] {
            if (replies.getOutcome() == Outcome::scanned)
                servedFiles.push_back ({ result, RunningClock::nowSeconds() });

            return finish (replies.getOutcome(), replies.getFailureReason(), Scanner::keep);
        };

        switch (replies.waitForDone (timeoutSeconds, stopRequested, [this] (bool endedLate) { scanner.noteWaitSlice (endedLate); }))
        {
            case ReplyLoop::Ending::done: return finishAnswered();
            case ReplyLoop::Ending::stopRequested: return finish (Outcome::cancelled, FileScanResult::cancelledReason, Scanner::stop);
            case ReplyLoop::Ending::timedOut:
                return finish (Outcome::timedOut, ReplyLoop::describeTimeout (timeoutSeconds), Scanner::stopAndReport);
            case ReplyLoop::Ending::stoppedAnswering:
                // Silent because it has given us up after a stop of ours: it is going, as below.
                if (! scanner.wasStoppedLately() && ! process.getLastOutputLines().contains (ScannerLog::connectionLost))
                    return finish (Outcome::stoppedAnswering, ReplyLoop::describeStoppedAnswering (scanner.isStopped()),
                                   Scanner::stopAndReport);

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
        if (scanner.isStopped())
            return finish (Outcome::stoppedAnswering, ReplyLoop::describeStoppedAnswering (true), Scanner::stopAndReport);

        const auto ending = scanner.waitForEnding();

        if (ending.unreachable)
            return finish (Outcome::notScanned, "lost the connection to the scanner", Scanner::stopAndReport);

        result.scannerEnd = ending.end;
        return finish (ending.outcome, ending.description, Scanner::stopAndReport);
    }
}
