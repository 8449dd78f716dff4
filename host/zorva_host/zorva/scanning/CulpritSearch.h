#pragma once

#include <zorva/results/FileScanResult.h>

#include <functional>
#include <optional>
#include <vector>

namespace zorva
{
    /** Looks among the files a dead scanner had listed for the one that killed it.

        Each suspect, the latest first, is probed alone (in a fresh scanner: the Probe), kept alive
        after its "DONE" for twice as long as the fault came after its listing (at least
        minimumKeepAliveSeconds, at most the time limit), or, for a fault at unload, just asked to
        quit. The first whose probe fails is the culprit, and its probe's result is its revised one
        (diedAfterListing, diedAtUnload, or how it failed alone). The whole search takes at most
        searchBudgetInTimeLimits time limits: one that runs out blames nobody, which is what a scan
        without a search would have done. One that is stopped (the caller gave up: a cancel, a
        destructor, a thread told to exit) comes to no verdict at all, not even "nobody": a probe
        that the stop cut short says nothing about its file, whatever it came back with.

        Knows nothing of processes: the probe and the clock are given, so the order, the keep-alive
        and the budget are the search's own.
    */
    class CulpritSearch
    {
    public:
        /** A file the dead scanner listed cleanly, and when its "DONE" came (on the search's clock). */
        struct Suspect
        {
            FileScanResult result;
            double listedSeconds = 0.0;
        };

        /** Scans the suspect alone within timeLimitSeconds, keeps its scanner keepAliveSeconds after
            its "DONE" (0: none), then asks it to quit: the suspect's revised result if its scanner died
            or the scan failed; otherwise how it scanned. */
        using Probe = std::function<FileScanResult (const FileScanResult& suspect, double keepAliveSeconds,
                                                    double timeLimitSeconds, const std::function<bool()>& shouldStop)>;

        /** What a fault was: when it came, and whether it came when the scanner was asked to quit. */
        struct Fault
        {
            double seconds = 0.0;
            bool atUnload = false;
        };

        /** clock: seconds on the clock the suspects were listed by (RunningClock::nowSeconds, by default). */
        CulpritSearch (double timeLimitSeconds, Probe probe, std::function<double()> clock = {});

        /** How a search ended: with its culprit, with nobody (no suspect reproduced the fault within
            the budget), or interrupted by a stop, which is no verdict: neither a culprit nor nobody. */
        struct Verdict
        {
            std::optional<FileScanResult> culprit;   // its revised result
            bool interrupted = false;                // a stop cut it short; then culprit is empty
        };

        Verdict run (const std::vector<Suspect>& suspects, Fault fault, const std::function<bool()>& shouldStop = {}) const;

        /** How long a file found earlier to kill its scanner late (diedAfterListing, diedAtUnload) is
            kept alive when it is checked again: as the search that found it kept it, from its
            FileScanResult::ScannerEnd::secondsAfterListing; for a death at unload 0 (only the quit).
            An entry that does not know its delay (a cache written before it was kept) is kept the
            whole time limit, the longest the search keeps any suspect, so that a culprit is still
            caught; its new result then knows its delay. */
        static double keepAliveForRecheck (const FileScanResult& previous, double timeLimitSeconds);

        /** A suspect whose scanner died tookSeconds after it was listed is watched for twice that. */
        static double keepAliveAfterListing (double tookSeconds, double timeLimitSeconds);

        /** A probe's result that blames its file: a failure that says something about the bundle. */
        static bool isCulprit (const FileScanResult& probed);

        /** The failureReason of a revised result, made from its facts: "crashed 1.5 s after it was
            listed (signal 11)", "exited with status 3 when it was unloaded". */
        static juce::String describeLateDeath (FileScanResult::Outcome outcome, const FileScanResult::ScannerEnd& end);

        /** How long one search may take at most, in time limits of the file. */
        static constexpr double searchBudgetInTimeLimits = 3.0;

        /** The least time a suspect's lone scanner is kept alive after its "DONE": a thread started
            while it was listed may fire later than it did in the scanner that died. */
        static constexpr double minimumKeepAliveSeconds = 3.0;

    private:
        const double timeLimitSeconds;
        const Probe probe;
        const std::function<double()> clock;
    };
}
