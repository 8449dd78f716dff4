#pragma once

#include <zorva/cache/ScanCache.h>
#include <zorva/pool/ScanPool.h>

#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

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

        /** A report's bundles, read like a const std::vector<ScanCache::Entry>. Those answered from the
            cache are the cache's own entries, shared rather than copied: a warm run of thousands of
            bundles would spend more on the copies than on everything else.
        */
        class BundleList
        {
        public:
            using value_type = ScanCache::Entry;
            using size_type = size_t;
            using Held = std::shared_ptr<const ScanCache::Entry>;

            class const_iterator
            {
            public:
                using iterator_category = std::random_access_iterator_tag;
                using value_type = ScanCache::Entry;
                using difference_type = std::ptrdiff_t;
                using pointer = const ScanCache::Entry*;
                using reference = const ScanCache::Entry&;

                const_iterator() = default;
                explicit const_iterator (std::vector<Held>::const_iterator at) : it (at) {}

                reference operator*() const { return **it; }
                pointer operator->() const { return it->get(); }
                reference operator[] (difference_type n) const { return *it[n]; }

                const_iterator& operator++() { ++it; return *this; }
                const_iterator& operator--() { --it; return *this; }
                const_iterator operator++ (int) { return const_iterator (it++); }
                const_iterator operator-- (int) { return const_iterator (it--); }
                const_iterator& operator+= (difference_type n) { it += n; return *this; }
                const_iterator& operator-= (difference_type n) { it -= n; return *this; }
                const_iterator operator+ (difference_type n) const { return const_iterator (it + n); }
                const_iterator operator- (difference_type n) const { return const_iterator (it - n); }
                friend const_iterator operator+ (difference_type n, const_iterator i) { return i + n; }
                difference_type operator- (const const_iterator& other) const { return it - other.it; }

                bool operator== (const const_iterator& other) const { return it == other.it; }
                bool operator!= (const const_iterator& other) const { return it != other.it; }
                bool operator< (const const_iterator& other) const { return it < other.it; }
                bool operator> (const const_iterator& other) const { return it > other.it; }
                bool operator<= (const const_iterator& other) const { return it <= other.it; }
                bool operator>= (const const_iterator& other) const { return it >= other.it; }

            private:
                std::vector<Held>::const_iterator it;
            };

            using iterator = const_iterator;
            using const_reverse_iterator = std::reverse_iterator<const_iterator>;
            using reverse_iterator = const_reverse_iterator;

            const_iterator begin() const { return const_iterator (entries.begin()); }
            const_iterator end() const { return const_iterator (entries.end()); }
            const_reverse_iterator rbegin() const { return const_reverse_iterator (end()); }
            const_reverse_iterator rend() const { return const_reverse_iterator (begin()); }

            size_t size() const noexcept { return entries.size(); }
            bool empty() const noexcept { return entries.empty(); }
            const ScanCache::Entry& operator[] (size_t i) const { return *entries[i]; }
            const ScanCache::Entry& front() const { return *entries.front(); }
            const ScanCache::Entry& back() const { return *entries.back(); }

            void reserve (size_t n) { entries.reserve (n); }
            void push_back (ScanCache::Entry entry) { entries.push_back (std::make_shared<const ScanCache::Entry> (std::move (entry))); }
            void push_back (Held entry) { entries.push_back (std::move (entry)); }

            /** By the paths' UTF-8 bytes, whose order is juce::String's (code points) without decoding. */
            void sortByPath();

        private:
            std::vector<Held> entries;
        };

        struct Report
        {
            BundleList bundles;   // sorted by path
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
