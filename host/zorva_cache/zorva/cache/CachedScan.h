#pragma once

#include <zorva/cache/ScanCache.h>
#include <zorva/pool/ScanPool.h>

#include <atomic>
#include <mutex>

namespace zorva
{
    /** Scans a list of bundles, answering from a ScanCache where it can and sending
        only the rest to a ScanPool, then records the new results in the cache.

        A bundle whose last scan failed is answered from the cache too, with that
        failure: it stays blocked until its module changes or retryFailed is set.

        With ScanOptions::checkPlugins, the checks are cached with the scans: a current entry
        that holds its plug-ins' checks is answered whole from the cache, failed checks too; one
        whose plug-ins were never checked is only checked (ScanPool::checkFiles), not scanned
        again; a new or changed bundle is scanned and checked. Without checkPlugins the results
        carry no checks.

        A check made again (recheck, or rescan with checkPlugins) may fail where the cached one
        passed, and a run can be stopped before its end without a chance to save (killed, out of
        memory, the machine gone). So before any check begins, the cache file is saved with those
        entries' checks withdrawn: what a stopped run leaves is checked again by the next, never
        answered with the old pass. Checks that then found nothing against the plug-ins (or never
        began) put the old ones back; those cut short by a cancel leave them withdrawn.
    */
    class CachedScan
    {
    public:
        struct Options
        {
            ScanOptions scan;
            bool rescan = false;        // scan everything again (the cache is still updated)
            bool retryFailed = false;   // scan blocked bundles again
            bool recheck = false;       // with scan.checkPlugins: check every plug-in again, even where the scan comes from the cache
        };

        struct Report
        {
            std::vector<ScanCache::Entry> bundles;   // sorted by path
            int numFromCache = 0;
            int numScannersLaunched = 0;
            int numChecksRun = 0;               // plug-ins checked in this run (with scan.checkPlugins)
            int numChecksFromCache = 0;         // plug-ins whose check was answered from the cache
            bool cancelled = false;             // some bundles were left out
            ScanCache::SaveResult cacheSaved;   // saved too when there is no cache

            /** Failed when the scan gave up on a scanner that does not start, with the pool's one
                message about it: "the scanner at X does not start: ...". The bundles it left are notScanned. */
            juce::Result scannerStarts = juce::Result::ok();
        };

        /** With no cache, every bundle is scanned and nothing is stored. The cache should
            have been loaded already and must outlive this object.
        */
        CachedScan (Options options, ScanCache* cache);

        /** Blocks until every bundle is answered or cancel() is called; then saves the
            cache with what was finished. The listener hears about cache hits as well as scans.
        */
        Report run (const juce::StringArray& bundlePaths, ScanProgressListener* listener = nullptr);

        /** From any thread (not a signal handler): stops the scanners; run() then keeps and
            stores only the files that were finished before the call.
        */
        void cancel();

    private:
        class ResultFilter;

        /** What run() found to do for each bundle. */
        struct Plan;

        Plan makePlan (const juce::StringArray& bundlePaths, Report& report, ScanProgressListener* listener);
        bool shouldCheck (const ScanCache::Entry& entry) const;
        void withdrawPassingChecks (Plan& plan);
        void storeChecks (Plan& plan, const ScanCache::Entry& entry, bool begun);

        Options options;
        ScanCache* cache;

        std::mutex poolLock;
        ScanPool* activePool = nullptr;   // guarded by poolLock
        std::atomic<bool> cancelled { false };

        JUCE_DECLARE_NON_COPYABLE (CachedScan)
    };
}
