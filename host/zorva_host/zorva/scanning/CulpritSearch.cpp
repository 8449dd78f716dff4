/*
 * Finds which file killed a scanner by probing the suspects again one at a time, latest first,
 * until one fails in a way that blames its bundle. The probe and the clock are passed in, and run
 * keeps no state between calls. The static helpers hold the rules for how long a scanner is
 * watched and how a late death is worded.
 */
#include <zorva/scanning/CulpritSearch.h>
#include <zorva/process/RunningClock.h>
#include <zorva/process/ScannerProcess.h>

#include <cmath>

namespace zorva
{
    // An empty clock falls back to RunningClock. Whichever is used must be the one behind
    // listedSeconds and the fault's seconds, since run subtracts them from each other.
    CulpritSearch::CulpritSearch (double limit, Probe p, std::function<double()> c)
        : timeLimitSeconds (limit),
          probe (std::move (p)),
          clock (c != nullptr ? std::move (c) : std::function<double()> (&RunningClock::nowSeconds))
    {
    }

    CulpritSearch::Verdict CulpritSearch::run (const std::vector<Suspect>& suspects, Fault fault,
                                               const std::function<bool()>& shouldStop) const
    {
        // Bounded however many files the scanner had served: a search that runs out of time
        // blames nobody, which is what it would have done without one.
        const auto budgetEnd = clock() + searchBudgetInTimeLimits * timeLimitSeconds;
        const auto stopRequested = [&] { return shouldStop != nullptr && shouldStop(); };
        const Verdict nobody, interrupted { {}, true };

        // The latest first: a fault that comes soon after a file was listed is likeliest its.
        for (auto it = suspects.rbegin(); it != suspects.rend(); ++it)
        {
            if (stopRequested())
                return interrupted;

            // Measured afresh for each suspect against an end fixed at the start: with a limit of
            // 10 s the budget is 30 s, and after 25 s the next probe gets a time limit of 5 s.
            const auto left = budgetEnd - clock();

            if (left <= 0.0)
                return nobody;

            // A fault stamped earlier than the listing counts as 0 s, which still gives the
            // minimum keep-alive.
            const auto tookSeconds = juce::jmax (0.0, fault.seconds - it->listedSeconds);
            const auto keepAlive = fault.atUnload ? 0.0 : juce::jmin (left, keepAliveAfterListing (tookSeconds, timeLimitSeconds));
            auto probed = probe (it->result, keepAlive, juce::jmin (timeLimitSeconds, left), stopRequested);

            // A probe cut short by a stop proves nothing either way: its scanner may have died of the stop.
            if (stopRequested())
                return interrupted;

            if (isCulprit (probed))
                return { std::move (probed), false };
        }

        // Asked once more because the loop may not have run at all, or a stop may have come since
        // the last check.
        return stopRequested() ? interrupted : nobody;
    }

    bool CulpritSearch::isCulprit (const FileScanResult& probed)
    {
        return probed.saysAnythingAboutTheBundle() && probed.failed();
    }

    double CulpritSearch::keepAliveAfterListing (double tookSeconds, double timeLimitSeconds)
    {
        // The time limit is applied last and so beats the minimum. With a limit of 10 s, a delay
        // of 1 s gives 3 s, 4 s gives 8 s and 7 s gives 10 s; with a limit of 2 s all give 2 s.
        return juce::jmin (timeLimitSeconds, juce::jmax (minimumKeepAliveSeconds, 2.0 * tookSeconds));
    }

    double CulpritSearch::keepAliveForRecheck (const FileScanResult& previous, double timeLimitSeconds)
    {
        using Outcome = FileScanResult::Outcome;
        jassert (previous.outcome == Outcome::diedAfterListing || previous.outcome == Outcome::diedAtUnload);

        if (previous.outcome == Outcome::diedAtUnload)
            return 0.0;

        const auto& end = previous.scannerEnd;
        return end.hasSecondsAfterListing() ? keepAliveAfterListing (end.secondsAfterListing, timeLimitSeconds)
                                            : timeLimitSeconds;
    }

    juce::String CulpritSearch::describeLateDeath (FileScanResult::Outcome outcome, const FileScanResult::ScannerEnd& end)
    {
        // Rounded to tenths, so 1.4832 is described as 1.5.
        const auto when = outcome == FileScanResult::Outcome::diedAtUnload
                            ? juce::String ("when it was unloaded")
                            : RunningClock::describeSeconds (std::round (end.secondsAfterListing * 10.0) / 10.0) + " after it was listed";

        return ScannerProcess::describeExit (end.signal, end.exitStatus, when);
    }
}
