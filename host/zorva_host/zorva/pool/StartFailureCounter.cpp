/*
 * Runs scans through their sessions and gives up on the scanner once too many starts in a row have
 * failed. scan() passes a file straight on if its session's scanner is running; otherwise it waits
 * for a free start, registers the session, scans unlocked and has noteEndLocked() judge the
 * outcome. The threads share the failure count, the sessions now starting and the give-up message,
 * all used under one lock. Once set, that message refuses every further start until reset().
 */
#include <zorva/pool/StartFailureCounter.h>
#include <zorva/process/RunningClock.h>
#include <zorva/scanning/ScannerSession.h>

#include <algorithm>

namespace zorva
{
    StartFailureCounter::StartFailureCounter (const ScanOptions& o, GiveUpCallback onGiveUp)
        : options (o), giveUp (std::move (onGiveUp))
    {
    }

    juce::String StartFailureCounter::describeScannerThatDoesNotStart (const juce::File& scannerExecutable, const juce::String& reason)
    {
        return "the scanner at " + scannerExecutable.getFullPathName() + " does not start: " + reason;
    }

    int StartFailureCounter::countConnectingLocked() const
    {
        // A session has sent its scanner a file only once that scanner has connected and taken the
        // start block. (One whose last scanner died still shows that one's count until the new one
        // starts: at worst that lets one more start begin.)
        return (int) std::count_if (starting.begin(), starting.end(),
                                    [] (auto* session) { return session->getNumFilesServedByScanner() == 0; });
    }

    StartFailureCounter::Scan StartFailureCounter::scan (ScannerSession& session, const juce::String& bundlePath, double timeoutSeconds,
                                                         const std::function<bool()>& shouldStop)
    {
        using Outcome = FileScanResult::Outcome;

        // No start is at stake here, so the outcome neither adds to the failures in a row nor
        // clears them.
        if (session.isScannerRunning())
            return { session.scanFile (bundlePath, timeoutSeconds, shouldStop) };

        const auto stopRequested = [&] { return shouldStop != nullptr && shouldStop(); };

        const auto unscanned = [&] (Outcome outcome, const juce::String& reason) {
            Scan scan;
            scan.result.file = bundlePath;
            scan.result.outcome = outcome;
            scan.result.failureReason = reason;
            return scan;
        };

        {
            std::unique_lock<std::mutex> sl (lock);

            // Pending starts count as possible failures, so no more begin than could still be
            // needed to reach the limit. With a limit of 3, one failure and two starts pending
            // make the next wait; if one of those succeeds, the count falls to 0 + 1 and it may
            // go.
            while (givenUpMessage.isEmpty() && failuresInARow + countConnectingLocked() >= maxFailuresInARow)
            {
                if (stopRequested())
                    return unscanned (Outcome::cancelled, FileScanResult::cancelledReason);

                // Woken when a start ends; a scanner that connects is seen at the next look.
                changed.wait_for (sl, std::chrono::milliseconds (RunningClock::waitSliceMs));
            }

            if (givenUpMessage.isNotEmpty())
            {
                auto refused = unscanned (Outcome::notScanned, givenUpMessage);
                refused.refused = true;
                return refused;
            }

            // Registered under the same lock as the check above, so two threads cannot both take
            // the last free start.
            starting.push_back (&session);
        }

        auto result = session.scanFile (bundlePath, timeoutSeconds, shouldStop);

        // A start that a cancel cut short, however it ended, says nothing about the scanner.
        const auto cutShortByCancel = result.outcome == Outcome::cancelled || stopRequested();
        juce::String justGaveUp;

        {
            const std::lock_guard<std::mutex> sl (lock);
            starting.erase (std::find (starting.begin(), starting.end(), &session));
            noteEndLocked (result, cutShortByCancel, justGaveUp);
        }

        changed.notify_all();

        // Called without the lock, so the callback may itself call hasGivenUp() or reset().
        if (justGaveUp.isNotEmpty() && giveUp)
            giveUp (justGaveUp);

        return { result };
    }

    void StartFailureCounter::noteEndLocked (const FileScanResult& result, bool cutShortByCancel, juce::String& justGaveUp)
    {
        if (cutShortByCancel)
            return;

        if (result.outcome != FileScanResult::Outcome::notScanned)
        {
            // Any other outcome, a failed file included, breaks the row. It does not withdraw a
            // message already set.
            failuresInARow = 0;
            return;
        }

        // The isEmpty() test keeps the first message and lets just one scan() report it.
        if (++failuresInARow >= maxFailuresInARow && givenUpMessage.isEmpty())
        {
            givenUpMessage = describeScannerThatDoesNotStart (options.scannerExecutable, result.failureReason);
            justGaveUp = givenUpMessage;
        }
    }

    bool StartFailureCounter::hasGivenUp() const
    {
        const std::lock_guard<std::mutex> sl (lock);
        return givenUpMessage.isNotEmpty();
    }

    void StartFailureCounter::reset()
    {
        {
            const std::lock_guard<std::mutex> sl (lock);
            // Both must be cleared together: with the message gone but the count still at the
            // limit, scan() would wait for a start that nobody is making.
            failuresInARow = 0;
            givenUpMessage = {};
        }

        changed.notify_all();
    }
}
