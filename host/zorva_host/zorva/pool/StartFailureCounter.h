#pragma once

#include <zorva/pool/ScanOptions.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace zorva
{
    class ScannerSession;

    /** Finds a scanner that does not start, once.

        Every scan goes through scan(). After maxFailuresInARow scans in a row that had to start
        a scanner came back notScanned, the scanner is given up on: no more are started, onGiveUp
        hears "the scanner at X does not start: <why the last start failed>" once, and every later
        scan that would start one fails at once as notScanned with that text, instead of paying
        the connect wait again. A start that a cancel cut short counts for nothing either way;
        a scan whose scanner started sets the count back to 0.

        Only as many scanners may be connecting at once as could still fail before the limit,
        so that callers on many threads do not all pay the connect wait of a scanner that never
        connects; a scanner that has connected frees its place at once.

        Thread-safe: one counter serves every thread that starts scanners for the same owner.
    */
    class StartFailureCounter
    {
    public:
        using GiveUpCallback = std::function<void (const juce::String& message)>;

        /** options is the owner's own (its scanner executable names the scanner in the message),
            and must outlive this object. onGiveUp is called on the thread whose scan gave up. */
        explicit StartFailureCounter (const ScanOptions& options, GiveUpCallback onGiveUp = {});

        static constexpr int maxFailuresInARow = 3;

        /** What scan() gave: the file's result, and whether the file was refused untried because the
            scanner had been given up on (its result is then notScanned, with the message onGiveUp heard). */
        struct Scan
        {
            FileScanResult result;
            bool refused = false;
        };

        /** session.scanFile (bundlePath, timeoutSeconds, shouldStop), counting how the scanner's start
            went if it had to start one. Once the scanner was given up on, a scan that would start one
            is refused: notScanned without it. One that waits for its turn to start one returns cancelled
            as soon as shouldStop() returns true. */
        Scan scan (ScannerSession& session, const juce::String& bundlePath, double timeoutSeconds,
                   const std::function<bool()>& shouldStop);

        bool hasGivenUp() const;

        /** Counts afresh, as if no start had failed. */
        void reset();

        /** "the scanner at /usr/bin/zorva-plugin-scanner does not start: <reason>" */
        static juce::String describeScannerThatDoesNotStart (const juce::File& scannerExecutable, const juce::String& reason);

    private:
        int countConnectingLocked() const;
        void noteEndLocked (const FileScanResult& result, bool cutShortByCancel, juce::String& justGaveUp);

        const ScanOptions& options;
        const GiveUpCallback giveUp;

        mutable std::mutex lock;           // guards the members below
        std::condition_variable changed;   // a start ended
        int failuresInARow = 0;
        std::vector<const ScannerSession*> starting;   // sessions starting a scanner in scan()
        juce::String givenUpMessage;                   // empty until given up

        JUCE_DECLARE_NON_COPYABLE (StartFailureCounter)
    };
}
