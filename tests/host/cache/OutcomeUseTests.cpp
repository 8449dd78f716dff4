// What the rest of the host library makes of each outcome a scanner session decides: whether
// the bundle goes on a host's blocklist, and whether the scan cache keeps it.

#include "HostTestSupport.h"

#include <zorva/results/KnownPluginListResults.h>
#include <zorva/cache/ScanCache.h>

namespace zorva::test
{
    using Outcome = FileScanResult::Outcome;

    struct OutcomeUse
    {
        Outcome outcome;
        bool blocklisted, cached;
    };

    TEST (ScannerSessionOutcomes, OnlyAScanThatRanToAnEndIsBlocklistedOrCached)
    {
        ScratchDirectory scratch;

        // Every outcome, in the order FileScanResult declares them.
        const OutcomeUse cases[] { { Outcome::scanned, false, true },
                                   { Outcome::reportedError, true, true },
                                   { Outcome::crashed, true, true },
                                   { Outcome::exited, true, true },
                                   { Outcome::timedOut, true, true },
                                   // A hang of its file: the scanner's process was stopped or stuck whole.
                                   { Outcome::stoppedAnswering, true, true },
                                   // Listed, but its scanner then died of it, later or when it was unloaded.
                                   { Outcome::diedAfterListing, true, true },
                                   { Outcome::diedAtUnload, true, true },
                                   // Neither says anything about the bundle.
                                   { Outcome::notScanned, false, false },
                                   { Outcome::cancelled, false, false } };

        ASSERT_EQ (std::size (cases), (size_t) Outcome::cancelled + 1);

        for (size_t i = 0; i < std::size (cases); ++i)
        {
            const auto& c = cases[i];
            SCOPED_TRACE ((int) c.outcome);
            ASSERT_EQ ((size_t) c.outcome, i) << "an outcome without its row";

            ScanCache::Entry entry;
            entry.result.file = "/plugins/A.vst3";
            entry.result.outcome = c.outcome;
            entry.result.failureReason = c.outcome == Outcome::scanned ? "" : "some reason";

            EXPECT_EQ (shouldBlocklist (entry.result), c.blocklisted);

            juce::KnownPluginList list;
            addToKnownPluginList (list, entry.result);
            EXPECT_EQ (list.getBlacklistedFiles().contains (entry.result.file), c.blocklisted);

            ScanCache cache (scratch.getFile().getChildFile ("cache.json"));
            cache.store (entry);
            EXPECT_EQ (cache.getNumEntries(), c.cached ? 1 : 0);
        }
    }
}
