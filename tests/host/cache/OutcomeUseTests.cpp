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

        for (const auto& c : { OutcomeUse { Outcome::scanned, false, true },
                               OutcomeUse { Outcome::reportedError, true, true },
                               OutcomeUse { Outcome::crashed, true, true },
                               OutcomeUse { Outcome::exited, true, true },
                               OutcomeUse { Outcome::timedOut, true, true },
                               // Neither says anything about the bundle.
                               OutcomeUse { Outcome::notScanned, false, false },
                               OutcomeUse { Outcome::cancelled, false, false } })
        {
            SCOPED_TRACE ((int) c.outcome);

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
