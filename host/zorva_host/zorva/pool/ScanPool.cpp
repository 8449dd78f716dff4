#include <zorva/pool/ScanPool.h>
#include <zorva/pool/Lv2Listing.h>
#include <zorva/pool/PoolCore.h>
#include <zorva/pool/ScanSchedule.h>
#include <zorva/pool/StartFailureCounter.h>
#include <zorva/pool/WorkerThreads.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/process/ScannerLocation.h>
#include <zorva/scanning/ScannerSession.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace zorva
{
    // Named rather than anonymous: these sources may share a translation unit with others.
    namespace ScanPoolHelpers
    {
        /** One per file, in path order; a file not reached because of cancel() has none. */
        using ResultSlots = std::vector<std::optional<FileScanResult>>;

        /** Sorted first, so that duplicates are neighbours: StringArray::removeDuplicates() compares
            every pair, which for thousands of bundles costs more than scanning them. */
        juce::StringArray sortedWithoutDuplicates (juce::StringArray paths)
        {
            paths.removeEmptyStrings();
            paths.sort (false);

            juce::StringArray unique;
            unique.ensureStorageAllocated (paths.size());

            for (auto& path : paths)
                if (unique.isEmpty() || unique[unique.size() - 1] != path)
                    unique.add (std::move (path));

            return unique;
        }

        std::vector<double> estimateCosts (const juce::StringArray& paths, const ScanCostEstimates& estimatedSeconds, double checkSeconds)
        {
            std::vector<double> costs;

            for (auto& path : paths)
                costs.push_back (ScanSchedule::estimateSeconds (path, estimatedSeconds) + checkSeconds);

            return costs;
        }

        /** What a call does in place of its work when the options are invalid: each file, told to the
            listener as it would be, gets what refuse (file) makes of it. */
        std::vector<FileScanResult> refuseEach (std::vector<FileScanResult> files, ScanProgressListener* listener,
                                                const std::function<void (FileScanResult&)>& refuse)
        {
            for (auto& file : files)
            {
                if (listener != nullptr)
                    listener->fileStarted (file.file);

                refuse (file);

                if (listener != nullptr)
                    listener->fileFinished (file);
            }

            return files;
        }

        std::vector<FileScanResult> collectResults (ResultSlots slots)
        {
            std::vector<FileScanResult> results;

            for (auto& slot : slots)
                if (slot.has_value())
                    results.push_back (std::move (*slot));

            return results;
        }
    }

    //==============================================================================
    struct ScanPool::Pimpl
    {
        explicit Pimpl (ScanOptions options) : core (std::move (options)) {}

        /** Made on first use, and kept until the pool ends. */
        const PrivatePipeDirectory& getPipeDirectory()
        {
            const std::lock_guard<std::mutex> sl (lock);

            if (pipeDirectory == nullptr)
                pipeDirectory = std::make_unique<PrivatePipeDirectory>();

            return *pipeDirectory;
        }

        class Worker;

        PoolCore core;

        std::mutex lock;                                       // guards pipeDirectory
        std::unique_ptr<PrivatePipeDirectory> pipeDirectory;   // made on first use
    };

    //==============================================================================
    /** One worker of a scanFiles() call: a ScannerSession that takes file after file from the
        schedule until none is left or the call is cancelled, and with a checker, checks each file's
        plug-ins before it is finished. Each file's result goes to its own slot, so the workers share
        nothing but the schedule and the call's StartFailureCounter. */
    class ScanPool::Pimpl::Worker
    {
    public:
        using Session = std::unique_ptr<ScanCalls::CallSession>;

        Worker (Pimpl& p, ScanCalls::Call& c, ScanSchedule& s, StartFailureCounter& starts, size_t workerNumber,
                const juce::StringArray& sortedPaths, ScanProgressListener* progressListener,
                ScanPoolHelpers::ResultSlots& resultsByPath, const PreviousLateDeaths& previousLateDeaths)
            : pool (p), call (c), schedule (s), startFailures (starts), number (workerNumber), paths (sortedPaths),
              listener (progressListener), results (resultsByPath), lateDeaths (previousLateDeaths)
        {
        }

        void run()
        {
            const auto& options = pool.core.getOptions();
            auto session = startSession();
            RetiredScanner retired (*this);

            while (! call.isCancelled())
            {
                const auto needsNewScanner = ! session->get().isScannerRunning() && ! startFailures.hasGivenUp();
                const auto index = schedule.take (number, needsNewScanner);

                if (! index.has_value())
                    break;

                auto result = scan (session->get(), paths[(int) *index]);

                // A scan that cancel() cut short is not a result: leave it out.
                if (call.isCancelled() && ! result.saysAnythingAboutTheBundle())
                    break;

                // Checked while the worker still counts as busy, so that the schedule starts others
                // for the files waiting; checks that cancel() cut short leave the file without any.
                pool.core.finishFile (result, options.checkPlugins, call.shouldStop());

                schedule.finish (number);

                if (listener != nullptr)
                    listener->fileFinished (result);

                results[*index] = std::move (result);

                applyRevisions (session->get());

                if (hasServedEnough (session->get()))
                {
                    retired.close (std::move (session));
                    session = startSession();
                }
            }

            // Closed while cancel() can still reach it, so that a cancel cuts an orderly close short.
            // Each worker closes its own session on its own thread: the scanners close in parallel.
            session->get().close();
            applyRevisions (session->get());
            retired.finish();
            session.reset();
            schedule.finish (number);
        }

    private:
        /** A session revises only files it served: this worker's own slots. */
        void applyRevisions (ScannerSession& session)
        {
            for (auto& revised : PoolCore::takeRevisions (session))
            {
                const auto index = (size_t) paths.indexOf (revised.file);

                if (index >= results.size() || ! results[index].has_value())
                    continue;

                revised.scanSeconds = results[index]->scanSeconds;

                if (listener != nullptr)
                    listener->fileRevised (revised);

                results[index] = std::move (revised);
            }
        }

        /** A scanner retired for having served enough quits in order (QUIT, and its plug-ins' unload
            code runs) on a thread of its own, while the next file starts a fresh one: a retirement is
            no fault, and costs the worker only the new start. Without a thread it closes here. The
            session stays where cancel() reaches it until it has closed. */
        class RetiredScanner
        {
        public:
            explicit RetiredScanner (Worker& w) : worker (w) {}

            /** Reached with a scanner still retiring only when an exception ends the worker: nobody
                waits for its revisions, and it is killed rather than waited for. */
            ~RetiredScanner()
            {
                if (retired != nullptr)
                    retired->get().cancel();

                join();
            }

            void close (Session session)
            {
                finish();
                retired = std::move (session);

                if (WorkerThreads::startThread (closing, [s = &retired->get()] { s->close(); }).failed())
                    retired->get().close();
            }

            void finish()
            {
                join();

                if (retired != nullptr)
                {
                    // Its close may have found a culprit among its files (one that crashes when
                    // unloaded): applied here, on the worker's own thread, which owns the slots.
                    worker.applyRevisions (retired->get());
                }

                retired.reset();
            }

        private:
            void join()
            {
                for (auto& thread : closing)
                    thread.join();

                closing.clear();
            }

            Worker& worker;
            Session retired;
            std::vector<std::thread> closing;   // none or one

            JUCE_DECLARE_NON_COPYABLE (RetiredScanner)
        };

        Session startSession()
        {
            return std::make_unique<ScanCalls::CallSession> (pool.core.getCalls(), call, pool.core.makeSession (pool.getPipeDirectory()));
        }

        FileScanResult scan (ScannerSession& session, const juce::String& path)
        {
            if (listener != nullptr)
                listener->fileStarted (path);

            const auto timeoutSeconds = pool.core.getOptions().timeoutSeconds;
            const auto shouldStop = call.shouldStop();
            const auto lateDeath = lateDeaths.find (path);

            if (lateDeath != lateDeaths.end())
                return session.recheckLateDeath (lateDeath->second, timeoutSeconds, shouldStop);

            return startFailures.scan (session, path, timeoutSeconds, shouldStop).result;
        }

        /** A scanner keeps every module it loaded: past either limit it is retired, and the next file starts a fresh one.
            It is retired before the cap, too, once one more file as large as the largest it took would pass it. */
        bool hasServedEnough (const ScannerSession& session)
        {
            const auto& options = pool.core.getOptions();

            if (options.maxFilesPerScanner > 0 && session.getNumFilesServedByScanner() >= options.maxFilesPerScanner)
                return true;

            if (options.maxScannerMemoryBytes <= 0)
                return false;

            const auto resident = session.getScannerResidentBytes();

            if (session.getNumFilesServedByScanner() <= 1)
                largestFileBytes = 0;   // the first file's growth includes the scanner's own start
            else
                largestFileBytes = juce::jmax (largestFileBytes, resident - lastResidentBytes);

            lastResidentBytes = resident;
            return resident + largestFileBytes > options.maxScannerMemoryBytes;
        }

        Pimpl& pool;
        ScanCalls::Call& call;
        ScanSchedule& schedule;
        StartFailureCounter& startFailures;
        const size_t number;
        const juce::StringArray& paths;
        ScanProgressListener* const listener;
        ScanPoolHelpers::ResultSlots& results;
        const PreviousLateDeaths& lateDeaths;

        juce::int64 lastResidentBytes = 0, largestFileBytes = 0;   // of the running scanner
    };

    //==============================================================================
    ScanPool::ScanPool (ScanOptions options)
        : pimpl (std::make_unique<Pimpl> (std::move (options)))
    {
    }

    ScanPool::~ScanPool()
    {
        // Every session belongs to a call and is closed before it returns: once the running calls
        // have returned, all that is left to remove is the directory.
        pimpl->core.getCalls().cancelAndWait();
    }

    juce::File ScanPool::findDefaultScannerExecutable()
    {
        return ScannerLocation::findScanner();
    }

    juce::File ScanPool::findCheckerExecutable (const ScanOptions& options)
    {
        return ScannerLocation::findChecker (options.checkerExecutable, options.scannerExecutable);
    }

    int ScanPool::getNumScannersLaunched() const noexcept
    {
        return pimpl->core.getNumScannersLaunched();
    }

    void ScanPool::cancel()
    {
        pimpl->core.getCalls().cancel();
    }

    std::vector<FileScanResult> ScanPool::scanFiles (const juce::StringArray& bundlePaths, ScanProgressListener* listener,
                                                     const ScanCostEstimates& estimatedSeconds, const PreviousLateDeaths& lateDeaths)
    {
        auto& core = pimpl->core;
        const auto allPaths = ScanPoolHelpers::sortedWithoutDuplicates (bundlePaths);
        juce::StringArray lv2Paths, paths;

        for (const auto& path : allPaths)
            (path.endsWithIgnoreCase (".lv2") ? lv2Paths : paths).add (path);

        if (core.getValidation().failed() || lv2Paths.isEmpty())
            return scanWithScanners (allPaths, listener, estimatedSeconds, lateDeaths);

        // LV2 bundles are listed here, from their Turtle files, and only their checks need a process;
        // those that a cancel comes before are not reached, and left out. Without checks, each is
        // finished as it is listed.
        ScanCalls::Scope call (core.getCalls());
        auto results = scanWithScanners (paths, listener, estimatedSeconds, lateDeaths);

        if (call.isCancelled())
            return results;

        const auto checks = core.getOptions().checkPlugins;
        auto listed = Lv2Listing::list (lv2Paths, [&] (const FileScanResult& file) {
            if (listener != nullptr && ! checks)
            {
                listener->fileStarted (file.file);
                listener->fileFinished (file);
            }

            return ! call.isCancelled();
        });

        if (checks)
            listed = checkFiles (std::move (listed), listener);

        for (auto& file : listed)
            results.push_back (std::move (file));

        // By path, as JUCE's StringArray::sort orders them, like the rest.
        std::stable_sort (results.begin(), results.end(), [] (const auto& a, const auto& b) { return a.file.compare (b.file) < 0; });
        return results;
    }

    std::vector<FileScanResult> ScanPool::scanWithScanners (const juce::StringArray& paths, ScanProgressListener* listener,
                                                            const ScanCostEstimates& estimatedSeconds, const PreviousLateDeaths& lateDeaths)
    {
        auto& core = pimpl->core;
        const auto& options = core.getOptions();
        ScanCalls::Scope call (core.getCalls());

        if (paths.isEmpty() || call.isCancelled())
            return {};

        if (core.getValidation().failed())
        {
            std::vector<FileScanResult> files ((size_t) paths.size());

            for (int i = 0; i < paths.size(); ++i)
                files[(size_t) i].file = paths[i];

            return ScanPoolHelpers::refuseEach (std::move (files), listener, [&] (auto& file) { file = core.refused (file.file); });
        }

        // Each call counts its own failed starts: a scanner given up on is tried again by the next.
        StartFailureCounter startFailures (options, [listener] (const juce::String& message) {
            if (listener != nullptr)
                listener->scannerDoesNotStart (message);
        });

        // This thread only starts the workers, as the work needs them.
        ScanSchedule schedule (ScanPoolHelpers::estimateCosts (paths, estimatedSeconds, options.checkPlugins ? expectedCheckSeconds : 0.0));
        ScanPoolHelpers::ResultSlots results ((size_t) paths.size());
        const auto shouldStopStartingWorkers = [&] { return call.isCancelled() || startFailures.hasGivenUp(); };
        const auto maxWorkers = std::min ((size_t) paths.size(), (size_t) options.numJobs);

        WorkerThreads::run ([&] { return schedule.addWorkerWhenNeeded (maxWorkers, shouldStopStartingWorkers); },
                            [&] (size_t number) {
                                Pimpl::Worker (*pimpl, call, schedule, startFailures, number, paths, listener, results, lateDeaths).run();
                            },
                            shouldStopStartingWorkers, [&] { core.getCalls().cancel (call); });

        return ScanPoolHelpers::collectResults (std::move (results));
    }

    std::vector<FileScanResult> ScanPool::checkFiles (std::vector<FileScanResult> listedFiles, ScanProgressListener* listener)
    {
        auto& core = pimpl->core;
        ScanCalls::Scope call (core.getCalls());
        const auto shouldStop = call.shouldStop();
        std::atomic<size_t> next { 0 };

        if (core.getValidation().failed())
            return ScanPoolHelpers::refuseEach (std::move (listedFiles), listener, [&] (auto& file) { core.refuseChecks (file); });

        // A file not reached before a cancel comes back without checks, not with older ones.
        for (auto& file : listedFiles)
            file.checks.clear();

        // Each thread takes the next file until none is left or the call is cancelled.
        const auto checkFilesInTurn = [&] (size_t) {
            for (auto index = next++; index < listedFiles.size() && ! call.isCancelled(); index = next++)
            {
                auto& file = listedFiles[index];

                if (listener != nullptr)
                    listener->fileStarted (file.file);

                core.checkFile (file, shouldStop);

                if (listener != nullptr)
                    listener->fileFinished (file);
            }
        };

        const auto numThreads = std::min (listedFiles.size(), (size_t) core.getOptions().numJobs);
        size_t numStarted = 0;

        WorkerThreads::run ([&]() -> std::optional<size_t> {
                                if (numStarted < numThreads && ! call.isCancelled())
                                    return numStarted++;

                                return std::nullopt;
                            },
                            checkFilesInTurn, shouldStop, [&] { core.getCalls().cancel (call); });

        return listedFiles;
    }
}
