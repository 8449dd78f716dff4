#include <zorva/cache/CachedScan.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zorva
{
    /** Passes progress on, and notes which files finished before a cancel(): a scanner
    killed by the cancel (or by the same Ctrl-C that caused it) comes back crashed or
    timed out, which says nothing about its plug-in and must not block it.
*/
    class CachedScan::ResultFilter : public ScanProgressListener
    {
    public:
        ResultFilter (CachedScan& scanToWatch, ScanProgressListener* listenerToCall)
            : scan (scanToWatch), cancelled (scanToWatch.cancelled), listener (listenerToCall)
        {
        }

        void fileStarted (const juce::String& bundlePath) override
        {
            // A cancel() that came just before the pool's call began did not reach that call: again.
            if (cancelled)
                scan.cancel();

            {
                const std::lock_guard<std::mutex> lock (mutex);
                startedFiles.insert (bundlePath.toStdString());
            }

            if (listener != nullptr)
                listener->fileStarted (bundlePath);
        }

        void scannerDoesNotStart (const juce::String& message) override
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                scannerStarts = juce::Result::fail (message);
            }

            if (listener != nullptr)
                listener->scannerDoesNotStart (message);
        }

        juce::Result getScannerStarts() const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return scannerStarts;
        }

        void fileFinished (const FileScanResult& result) override
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                finishTimes[result.file.toStdString()] = { juce::Time::getCurrentTime(), ! cancelled.load() };
            }

            if (listener != nullptr)
                listener->fileFinished (result);
        }

        void fileRevised (const FileScanResult& result) override
        {
            if (listener != nullptr)
                listener->fileRevised (result);
        }

        /** A result is kept if it finished before any cancel, or if it is a real answer anyway. */
        bool shouldKeep (const FileScanResult& result) const
        {
            if (! cancelled.load())
                return true;

            if (result.outcome == FileScanResult::Outcome::scanned
                || result.outcome == FileScanResult::Outcome::reportedError)
                return true;

            const std::lock_guard<std::mutex> lock (mutex);
            const auto it = finishTimes.find (result.file.toStdString());
            return it != finishTimes.end() && it->second.beforeCancel;
        }

        bool hasStarted (const std::string& file) const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return startedFiles.count (file) != 0;
        }

        bool hasFinished (const juce::String& file) const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return finishTimes.count (file.toStdString()) != 0;
        }

        juce::Time getFinishTime (const juce::String& file) const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            const auto it = finishTimes.find (file.toStdString());
            return it != finishTimes.end() ? it->second.time : juce::Time::getCurrentTime();
        }

    private:
        struct Finish
        {
            juce::Time time;
            bool beforeCancel = true;
        };

        CachedScan& scan;
        const std::atomic<bool>& cancelled;
        ScanProgressListener* listener;

        mutable std::mutex mutex;
        std::unordered_map<std::string, Finish> finishTimes;
        std::unordered_set<std::string> startedFiles;
        juce::Result scannerStarts = juce::Result::ok();
    };

    //==============================================================================
    CachedScan::CachedScan (Options o, ScanCache* c)
        : options (std::move (o)), cache (c)
    {
    }

    struct CachedScan::Plan
    {
        juce::StringArray toScan;
        std::vector<ScanCache::Entry> toCheck;   // answered from the cache, but for their checks
        ScanCostEstimates estimatedSeconds;
        PreviousLateDeaths lateDeaths;
        // Hashed, as comparing long paths is what costs, and keyed by views of the paths run() was given.
        std::unordered_map<std::string_view, ScanCache::ModuleStamp> stamps;

        /** The cache's entries whose passing checks this run makes again, as they were, by path. */
        std::unordered_map<std::string, ScanCache::Entry> withdrawn;
    };

    namespace
    {
        std::string_view viewOf (const juce::String& text)
        {
            return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
        }

        bool holdsAPassingCheck (const FileScanResult& result)
        {
            return std::any_of (result.checks.begin(), result.checks.end(), [] (const auto& check) { return check.passed(); });
        }

        /** Checks that ran to their end (none cut short by a cancel) and failed no plug-in, though
            some may not have run: what the cache said before still stands. */
        bool foundNothingAgainst (const FileScanResult& result)
        {
            return ! result.checks.empty()
                && std::none_of (result.checks.begin(), result.checks.end(),
                                 [] (const auto& check) { return check.outcome == PluginCheckResult::Outcome::failed; });
        }
    }

    void CachedScan::withdrawPassingChecks (Plan& plan)
    {
        if (cache == nullptr || plan.withdrawn.empty())
            return;

        for (const auto& [path, entry] : plan.withdrawn)
        {
            auto withoutChecks = entry;
            withoutChecks.result.checks.clear();
            cache->store (std::move (withoutChecks));
        }

        // One that fails fails the save at the end too, which says so; the run goes on meanwhile.
        cache->save();
    }

    void CachedScan::storeChecks (Plan& plan, const ScanCache::Entry& entry, bool begun)
    {
        const auto withdrawn = plan.withdrawn.find (entry.result.file.toStdString());

        // Checks that could not run, or never began, leave the cache's entry as it was. Those cut
        // short by a cancel, and those that failed a plug-in but could not check every one, leave
        // a withdrawn one without its checks: the next run checks again what this one may have seen fail.
        if (ScanCache::holdsEveryCheck (entry.result))
            cache->store (entry);
        else if (withdrawn != plan.withdrawn.end() && (! begun || foundNothingAgainst (entry.result)))
            cache->store (withdrawn->second);

        if (withdrawn != plan.withdrawn.end())
            plan.withdrawn.erase (withdrawn);
    }

    bool CachedScan::shouldCheck (const ScanCache::Entry& entry) const
    {
        return options.scan.checkPlugins && ! entry.result.failed() && ! entry.result.plugins.isEmpty()
            && (options.recheck || entry.needsChecks());
    }

    CachedScan::Plan CachedScan::makePlan (const juce::StringArray& bundlePaths, Report& report, ScanProgressListener* listener)
    {
        Plan plan;
        plan.stamps.reserve ((size_t) bundlePaths.size());
        report.bundles.reserve ((size_t) bundlePaths.size());   // for a warm run, one each

        // Read before the scan: a module replaced while it is being scanned is scanned again next time.
        const auto moduleStamps = ScanCache::ModuleStamp::readAll (bundlePaths);

        for (int i = 0; i < bundlePaths.size(); ++i)
        {
            const auto& path = bundlePaths[i];
            const auto& stamp = moduleStamps[(size_t) i];

            if (! plan.stamps.try_emplace (viewOf (path), stamp).second)
                continue;

            // A binary that was there just now was inside the bundle, or was the bundle.
            if (cache != nullptr && options.rescan && stamp.size >= 0)
                cache->noteBundleExists (path);

            if (cache != nullptr && ! options.rescan)
            {
                if (auto entry = cache->findCurrentSharedNotingExistence (path, stamp))
                {
                    if (! entry->result.failed() || ! options.retryFailed)
                    {
                        ++report.numFromCache;

                        if (shouldCheck (*entry))
                        {
                            if (holdsAPassingCheck (entry->result))
                                plan.withdrawn.emplace (path.toStdString(), *entry);

                            auto hit = *entry;
                            hit.result.fromCache = true;
                            hit.result.checks.clear();
                            plan.toCheck.push_back (std::move (hit));
                            continue;
                        }

                        if (options.scan.checkPlugins)
                            report.numChecksFromCache += (int) entry->result.checks.size();

                        // An entry read from the file is the report's as it is, shared rather than copied.
                        if (entry->result.fromCache && (entry->result.checks.empty() || options.scan.checkPlugins))
                        {
                            if (listener != nullptr)
                                listener->fileFinished (entry->result);

                            report.bundles.push_back (std::move (entry));
                            continue;
                        }

                        auto hit = *entry;
                        hit.result.fromCache = true;

                        if (! options.scan.checkPlugins)
                            hit.result.checks.clear();

                        if (listener != nullptr)
                            listener->fileFinished (hit.result);

                        report.bundles.push_back (std::move (hit));
                        continue;
                    }
                }
            }

            // An unchanged module scanned again (rescan) is checked again too.
            if (cache != nullptr && options.scan.checkPlugins)
                if (const auto* current = cache->findCurrent (path, stamp); current != nullptr && holdsAPassingCheck (current->result))
                    plan.withdrawn.emplace (path.toStdString(), *current);

            // What the last scan took, even of an older module, is the best guess at what the next will.
            // One that killed its scanner late is watched alone for it again.
            if (cache != nullptr)
                if (const auto* previous = cache->find (path); previous != nullptr)
                {
                    if (previous->result.scanSeconds > 0.0)
                        plan.estimatedSeconds[path] = previous->result.scanSeconds;

                    if (const auto outcome = previous->result.outcome;
                        outcome == FileScanResult::Outcome::diedAfterListing || outcome == FileScanResult::Outcome::diedAtUnload)
                        plan.lateDeaths[path] = previous->result;
                }

            plan.toScan.add (path);
        }

        return plan;
    }

    CachedScan::Report CachedScan::run (const juce::StringArray& bundlePaths, ScanProgressListener* listener)
    {
        Report report;
        auto plan = makePlan (bundlePaths, report, listener);

        if ((! plan.toScan.isEmpty() || ! plan.toCheck.empty()) && ! cancelled)
        {
            ResultFilter filter (*this, listener);
            std::vector<FileScanResult> scanned, checked;
            withdrawPassingChecks (plan);

            {
                // The pool exists only while there is something to do; its destructor removes the pipes.
                ScanPool pool (options.scan);

                {
                    const std::lock_guard<std::mutex> lock (poolLock);
                    activePool = &pool;
                }

                if (! cancelled && ! plan.toScan.isEmpty())
                    scanned = pool.scanFiles (plan.toScan, &filter, plan.estimatedSeconds, plan.lateDeaths);

                if (! cancelled && ! plan.toCheck.empty())
                {
                    std::vector<FileScanResult> listed;

                    for (const auto& entry : plan.toCheck)
                        listed.push_back (entry.result);

                    checked = pool.checkFiles (std::move (listed), &filter);
                }

                {
                    const std::lock_guard<std::mutex> lock (poolLock);
                    activePool = nullptr;
                }

                report.numScannersLaunched = pool.getNumScannersLaunched();
            }

            report.scannerStarts = filter.getScannerStarts();

            for (auto& result : scanned)
            {
                if (! filter.shouldKeep (result))
                    continue;

                const auto path = result.file;
                const auto stamp = plan.stamps.find (viewOf (path));
                ScanCache::Entry entry { std::move (result), stamp != plan.stamps.end() ? stamp->second : ScanCache::ModuleStamp(), filter.getFinishTime (path) };
                entry.result.fromCache = false;
                report.numChecksRun += (int) entry.result.checks.size();

                if (cache != nullptr)
                    cache->store (entry);

                plan.withdrawn.erase (path.toStdString());
                report.bundles.push_back (std::move (entry));
            }

            // Each comes back in the order given; one left out by a cancel is left out of the report.
            auto planned = plan.toCheck.begin();

            for (auto& result : checked)
            {
                planned = std::find_if (planned, plan.toCheck.end(), [&] (const auto& e) { return e.result.file == result.file; });

                if (planned == plan.toCheck.end())
                    break;

                auto entry = std::move (*planned++);
                entry.result.checks = std::move (result.checks);
                entry.checksFromCache = false;
                report.numChecksRun += (int) entry.result.checks.size();

                if (cache != nullptr)
                    storeChecks (plan, entry, filter.hasStarted (entry.result.file.toStdString()));

                // Every file is finished once for the listener, whether or not the pool told it.
                if (listener != nullptr && ! filter.hasFinished (entry.result.file))
                    listener->fileFinished (entry.result);

                report.bundles.push_back (std::move (entry));
            }

            // A withdrawn check whose file a cancel left out before it began says what it said before.
            for (auto& [path, entry] : plan.withdrawn)
                if (cache != nullptr && ! filter.hasStarted (path))
                    cache->store (std::move (entry));
        }

        report.bundles.sortByPath();
        report.cancelled = cancelled && report.bundles.size() < plan.stamps.size();

        if (cache != nullptr)
            report.cacheSaved = cache->save();

        return report;
    }

    void CachedScan::BundleList::sortByPath()
    {
        // A warm run's come in BundleFinder's order, already sorted: a sort would still move every entry.
        const auto byPath = [] (const Held& a, const Held& b) { return std::strcmp (a->result.file.toRawUTF8(), b->result.file.toRawUTF8()) < 0; };

        if (! std::is_sorted (entries.begin(), entries.end(), byPath))
            std::sort (entries.begin(), entries.end(), byPath);
    }

    void CachedScan::cancel()
    {
        cancelled = true;

        const std::lock_guard<std::mutex> lock (poolLock);

        if (activePool != nullptr)
            activePool->cancel();
    }
}
