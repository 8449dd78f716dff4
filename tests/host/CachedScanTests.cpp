/*
 * Runs CachedScan against a cache that already holds a crash, and checks when the stored answer is
 * used, when the bundle is scanned again and what is then on disk. The fixture makes the bundle
 * and stores its entry before each test; the test chooses the scanner path and the retry flag. The
 * two retry tests load the cache file into a second ScanCache, so they judge what was saved and
 * not what the first object still has in memory.
 */
#include "HostTestSupport.h"

#include <zorva/CachedScan.h>

namespace
{
    using zorva::CachedScan;
    using zorva::FileScanResult;
    using zorva::ScanCache;

    /** A cache holding a failure for a copy of the test module that crashes. */
    class CachedScanTest  : public zorva::test::IsolatedHostTest
    {
    protected:
        // Declared first because the initialisers of crash and cache both use it; it is also
        // destroyed after them.
        zorva::test::ScratchDirectory scratch;
        juce::String crash = zorva::test::makeBundleCopy (scratch.getFile(), "Crash", ZorvaTestPlugins::Crash::bundlePath);
        ScanCache cache { scratch.getFile().getChildFile ("cache.json") };

        void SetUp() override
        {
            ScanCache::Entry entry;
            entry.result.file = crash;
            entry.result.outcome = FileScanResult::Outcome::crashed;
            entry.result.failureReason = "crashed (signal 11)";
            // Read from the bundle itself, so a stamp read again later in a test still matches as
            // long as the bundle is unchanged.
            entry.module = ScanCache::ModuleStamp::read (juce::File (crash));
            cache.store (entry);
        }

        static CachedScan::Options withScanner (juce::File scanner, bool retryFailed)
        {
            CachedScan::Options options;
            options.scan.scannerExecutable = std::move (scanner);
            options.scan.timeoutSeconds = 10.0;
            options.retryFailed = retryFailed;
            return options;
        }
    };
}

TEST_F (CachedScanTest, BlockedBundleIsAnsweredWithoutAScanner)
{
    // No process can be started from this path, so an answer can only come from the cache.
    CachedScan scan (withScanner (juce::File ("/nonexistent/zorva-plugin-scanner"), false), &cache);
    const auto report = scan.run ({ crash });

    ASSERT_EQ (report.bundles.size(), 1u);
    EXPECT_TRUE (report.bundles[0].result.fromCache);
    EXPECT_EQ (report.bundles[0].result.failureReason, "crashed (signal 11)");
    EXPECT_EQ (report.numScannersLaunched, 0);
    EXPECT_EQ (report.numFromCache, 1);
    expectNothingLeftBehind();
}

TEST_F (CachedScanTest, RetryThatCannotStartAScannerKeepsTheBlock)
{
    CachedScan scan (withScanner (juce::File ("/nonexistent/zorva-plugin-scanner"), true), &cache);
    const auto report = scan.run ({ crash });

    ASSERT_EQ (report.bundles.size(), 1u);
    EXPECT_EQ (report.bundles[0].result.outcome, FileScanResult::Outcome::notScanned);
    EXPECT_FALSE (report.bundles[0].result.fromCache);

    ScanCache reloaded (cache.getFile());
    ASSERT_TRUE (reloaded.load().wasOk());
    const auto* kept = reloaded.findCurrent (crash, ScanCache::ModuleStamp::read (juce::File (crash)));
    ASSERT_NE (kept, nullptr);
    EXPECT_EQ (kept->result.outcome, FileScanResult::Outcome::crashed);
}

TEST_F (CachedScanTest, RetryScansAgainAndRecordsTheNewAnswer)
{
    CachedScan scan (withScanner (zorva::test::scannerExecutable(), true), &cache);
    const auto report = scan.run ({ crash, juce::String (ZorvaTestPlugins::One::bundlePath) });

    ASSERT_EQ (report.bundles.size(), 2u);
    EXPECT_EQ (report.numFromCache, 0);
    EXPECT_GE (report.numScannersLaunched, 1);
    // The crash bundle is passed first, but the report is expected in ascending order of path.
    EXPECT_LT (report.bundles[0].result.file, report.bundles[1].result.file);

    for (const auto& bundle : report.bundles)
    {
        EXPECT_FALSE (bundle.result.fromCache);
        // Compares two truths: the crash bundle must have crashed, and the other bundle must not
        // have.
        EXPECT_EQ (bundle.result.file == crash, bundle.result.outcome == FileScanResult::Outcome::crashed);
    }

    ScanCache reloaded (cache.getFile());
    ASSERT_TRUE (reloaded.load().wasOk());
    // The new crash replaces the stored entry under the same file, so two bundles give two
    // entries, not three.
    EXPECT_EQ (reloaded.getNumEntries(), 2);
    expectNothingLeftBehind();
}
