#include <zorva/checking/PluginChecker.h>
#include <zorva/pool/ScanPool.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/checking/FileChecks.h>
#include <zorva/checking/NoPluginsHint.h>
#include <zorva/scanning/ScannerSession.h>
#include <zorva/pool/ScanSchedule.h>
#include <zorva/pool/StartFailureCounter.h>
#include <zorva/process/ScannerLocation.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

namespace zorva
{
    ScanPool::ScanPool (ScanOptions o)
        : options (std::move (o))
    {
        if (options.scannerExecutable == juce::File())
            options.scannerExecutable = findDefaultScannerExecutable();

        if (options.numJobs <= 0)
            options.numJobs = juce::jmax (1, juce::SystemStats::getNumCpus());
    }

    /** What one scanFiles() call shares with cancel(): its flag, and its workers' sessions. */
    struct ScanPool::Call
    {
        std::atomic<bool> cancelled { false };
        std::vector<ScannerSession*> sessions;   // guarded by the pool's mutex
    };

    /** A Call listed in the pool's runningCalls for as long as it exists, unless the pool is
        being destroyed: then it is not listed, and counts as cancelled. */
    class ScanPool::RunningCall : public Call
    {
    public:
        explicit RunningCall (ScanPool& p) : pool (p)
        {
            const std::lock_guard<std::mutex> sl (pool.mutex);
            listed = ! pool.destroying;

            if (listed)
                pool.runningCalls.push_back (this);
            else
                cancelled = true;
        }

        ~RunningCall()
        {
            if (! listed)
                return;

            // Notified under the lock: once it is released, a destructor waiting for this may free the pool.
            const std::lock_guard<std::mutex> sl (pool.mutex);
            pool.runningCalls.erase (std::find (pool.runningCalls.begin(), pool.runningCalls.end(), this));
            pool.callEnded.notify_all();
        }

    private:
        ScanPool& pool;
        bool listed = false;

        JUCE_DECLARE_NON_COPYABLE (RunningCall)
    };

    ScanPool::~ScanPool()
    {
        // Every session belongs to a scanFiles() call and is closed before it returns: once the
        // running calls have returned, all that is left to remove is the directory.
        std::unique_lock<std::mutex> sl (mutex);
        destroying = true;
        cancelLocked();
        callEnded.wait (sl, [this] { return runningCalls.empty(); });
    }

    juce::File ScanPool::findDefaultScannerExecutable()
    {
        return ScannerLocation::findScanner();
    }

    int ScanPool::getNumScannersLaunched() const noexcept
    {
        return numScannersLaunched.load();
    }

    void ScanPool::cancel()
    {
        const std::lock_guard<std::mutex> sl (mutex);
        cancelLocked();
    }

    void ScanPool::cancelLocked()
    {
        for (auto* call : runningCalls)
        {
            call->cancelled = true;

            for (auto* session : call->sessions)
                session->cancel();
        }
    }

    const PrivatePipeDirectory& ScanPool::getPipeDirectory()
    {
        const std::lock_guard<std::mutex> sl (mutex);

        if (pipeDirectory == nullptr)
            pipeDirectory = std::make_unique<PrivatePipeDirectory>();

        return *pipeDirectory;
    }

    void ScanPool::addActiveSession (Call& call, ScannerSession& session)
    {
        const std::lock_guard<std::mutex> sl (mutex);
        call.sessions.push_back (&session);

        // cancel() may have come before this session could hear of it.
        if (call.cancelled)
            session.cancel();
    }

    void ScanPool::removeActiveSession (Call& call, ScannerSession& session)
    {
        const std::lock_guard<std::mutex> sl (mutex);
        call.sessions.erase (std::find (call.sessions.begin(), call.sessions.end(), &session));
    }

    //==============================================================================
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

        /** std::thread tells of a thread limit by throwing; here it is a result like any other. */
        juce::Result startThread (std::vector<std::thread>& threads, std::function<void()> function)
        {
            try
            {
                threads.emplace_back (std::move (function));
                return juce::Result::ok();
            }
            catch (const std::system_error& e)
            {
                return juce::Result::fail (e.what());
            }
        }

        /** Starts each worker the schedule asks for on a thread of its own, and waits for them all.
            Under a thread limit it makes do with the threads it could start; with none, this thread
            does the work. */
        void runWorkers (ScanSchedule& schedule, size_t maxWorkers, const std::function<bool()>& shouldStop,
                         const std::function<void (size_t)>& runWorker)
        {
            std::vector<std::thread> threads;
            threads.reserve (maxWorkers);
            std::optional<size_t> workerWithoutThread;

            while (const auto number = schedule.addWorkerWhenNeeded (maxWorkers, shouldStop))
            {
                if (startThread (threads, [&runWorker, n = *number] { runWorker (n); }).failed())
                {
                    workerWithoutThread = number;
                    break;
                }
            }

            if (threads.empty() && workerWithoutThread.has_value() && ! shouldStop())
                runWorker (*workerWithoutThread);

            for (auto& thread : threads)
                thread.join();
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
    /** One worker of a scanFiles() call: a ScannerSession that takes file after file from the
        schedule until none is left or the call is cancelled, and with a checker, checks each file's
        plug-ins before it is finished. Each file's result goes to its own slot, so the workers share
        nothing but the schedule and the call's StartFailureCounter. */
    class ScanPool::Worker
    {
    public:
        Worker (ScanPool& p, Call& c, ScanSchedule& s, StartFailureCounter& starts, size_t workerNumber,
                const juce::StringArray& sortedPaths, ScanProgressListener* progressListener,
                ScanPoolHelpers::ResultSlots& resultsByPath, const PreviousLateDeaths& previousLateDeaths,
                const PluginChecker* pluginChecker)
            : pool (p), call (c), schedule (s), startFailures (starts), number (workerNumber), paths (sortedPaths),
              listener (progressListener), results (resultsByPath), lateDeaths (previousLateDeaths), checker (pluginChecker)
        {
        }

        void run()
        {
            auto session = startSession();
            RetiredScanner retired (*this);

            while (! call.cancelled)
            {
                const auto needsNewScanner = ! session->isScannerRunning() && ! startFailures.hasGivenUp();
                const auto index = schedule.take (number, needsNewScanner);

                if (! index.has_value())
                    break;

                auto result = scan (*session, paths[(int) *index]);

                // A scan that cancel() cut short is not a result: leave it out.
                if (call.cancelled && ! result.saysAnythingAboutTheBundle())
                    break;

                // Why a module that loads lists nothing, which only a checker can tell.
                if (NoPluginsHint::mayApply (result))
                    NoPluginsHint::add (result, PluginChecker (ScanPool::findCheckerExecutable (pool.options)), pool.options.timeoutSeconds,
                                        [this] { return call.cancelled.load(); });

                // Checked while the worker still counts as busy, so that the schedule starts others
                // for the files waiting; checks that cancel() cut short leave the file without any.
                if (checker != nullptr)
                    FileChecks::fill (result, *checker, pool.options.timeoutSeconds, [this] { return call.cancelled.load(); });

                schedule.finish (number);

                if (listener != nullptr)
                    listener->fileFinished (result);

                results[*index] = std::move (result);

                applyRevisions (*session);

                if (hasServedEnough (*session))
                {
                    retired.close (std::move (session));
                    session = startSession();
                }
            }

            // Closed while cancel() can still reach it, so that a cancel cuts an orderly close short.
            // Each worker closes its own session on its own thread: the scanners close in parallel.
            session->close();
            applyRevisions (*session);
            retired.finish();
            pool.removeActiveSession (call, *session);
            schedule.finish (number);
        }

    private:
        /** A session revises only files it served: this worker's own slots. */
        void applyRevisions (ScannerSession& session)
        {
            for (auto& revised : session.takeRevisedResults())
            {
                const auto index = (size_t) paths.indexOf (revised.file);

                if (index >= results.size() || ! results[index].has_value())
                    continue;

                revised.scanSeconds = results[index]->scanSeconds;
                revised.checks.clear();   // a file that kills its scanner is blocklisted whole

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
            ~RetiredScanner() { finish(); }

            void close (std::unique_ptr<ScannerSession> session)
            {
                finish();
                retired = std::move (session);

                if (ScanPoolHelpers::startThread (closing, [s = retired.get()] { s->close(); }).failed())
                    retired->close();
            }

            void finish()
            {
                for (auto& thread : closing)
                    thread.join();

                closing.clear();

                if (retired != nullptr)
                {
                    // Its close may have found a culprit among its files (one that crashes when
                    // unloaded): applied here, on the worker's own thread, which owns the slots.
                    worker.applyRevisions (*retired);
                    worker.pool.removeActiveSession (worker.call, *retired);
                }

                retired.reset();
            }

        private:
            Worker& worker;
            std::unique_ptr<ScannerSession> retired;
            std::vector<std::thread> closing;   // none or one

            JUCE_DECLARE_NON_COPYABLE (RetiredScanner)
        };

        std::unique_ptr<ScannerSession> startSession()
        {
            auto session = std::make_unique<ScannerSession> (pool.options.scannerExecutable, pool.getPipeDirectory(),
                                                             &pool.numScannersLaunched, pool.options.keptLogs);
            pool.addActiveSession (call, *session);
            return session;
        }

        FileScanResult scan (ScannerSession& session, const juce::String& path)
        {
            if (listener != nullptr)
                listener->fileStarted (path);

            const auto shouldStop = [this] { return call.cancelled.load(); };
            const auto lateDeath = lateDeaths.find (path);
            auto result = lateDeath != lateDeaths.end() ? session.recheckLateDeath (lateDeath->second, pool.options.timeoutSeconds, shouldStop)
                                                        : startFailures.scan (session, path, pool.options.timeoutSeconds, shouldStop);
            return result;
        }

        /** A scanner keeps every module it loaded: past either limit it is retired, and the next file starts a fresh one.
            It is retired before the cap, too, once one more file as large as the largest it took would pass it. */
        bool hasServedEnough (const ScannerSession& session)
        {
            const auto& options = pool.options;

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

        ScanPool& pool;
        Call& call;
        ScanSchedule& schedule;
        StartFailureCounter& startFailures;
        const size_t number;
        const juce::StringArray& paths;
        ScanProgressListener* const listener;
        ScanPoolHelpers::ResultSlots& results;
        const PreviousLateDeaths& lateDeaths;
        const PluginChecker* const checker;   // nullptr: no checks

        juce::int64 lastResidentBytes = 0, largestFileBytes = 0;   // of the running scanner
    };

    //==============================================================================
    std::vector<FileScanResult> ScanPool::scanFiles (const juce::StringArray& bundlePaths, ScanProgressListener* listener,
                                                     const ScanCostEstimates& estimatedSeconds, const PreviousLateDeaths& lateDeaths)
    {
        const auto paths = ScanPoolHelpers::sortedWithoutDuplicates (bundlePaths);
        RunningCall call (*this);

        if (paths.isEmpty() || call.cancelled)
            return {};

        // Each call counts its own failed starts: a scanner given up on is tried again by the next.
        StartFailureCounter startFailures (options, [listener] (const juce::String& message) {
            if (listener != nullptr)
                listener->scannerDoesNotStart (message);
        });

        // This thread only starts the workers, as the work needs them.
        ScanSchedule schedule (ScanPoolHelpers::estimateCosts (paths, estimatedSeconds, options.checkPlugins ? expectedCheckSeconds : 0.0));
        ScanPoolHelpers::ResultSlots results ((size_t) paths.size());
        const auto shouldStopStartingWorkers = [&] { return call.cancelled || startFailures.hasGivenUp(); };
        std::optional<PluginChecker> checker;   // only when checking: finding it searches the disk

        if (options.checkPlugins)
            checker.emplace (findCheckerExecutable (options));

        const auto* const checkerIfChecking = checker.has_value() ? &*checker : nullptr;

        ScanPoolHelpers::runWorkers (schedule, std::min ((size_t) paths.size(), (size_t) options.numJobs), shouldStopStartingWorkers,
                                     [&] (size_t number) {
                                         Worker (*this, call, schedule, startFailures, number, paths, listener, results, lateDeaths, checkerIfChecking).run();
                                     });

        return ScanPoolHelpers::collectResults (std::move (results));
    }

    std::vector<FileScanResult> ScanPool::checkFiles (std::vector<FileScanResult> listedFiles, ScanProgressListener* listener)
    {
        RunningCall call (*this);
        const PluginChecker checker (findCheckerExecutable (options));
        std::atomic<size_t> next { 0 };

        // A file not reached before a cancel comes back without checks, not with older ones.
        for (auto& file : listedFiles)
            file.checks.clear();

        // Each thread takes the next file until none is left or the call is cancelled.
        const auto checkFilesInTurn = [&] {
            for (auto index = next++; index < listedFiles.size() && ! call.cancelled; index = next++)
            {
                auto& file = listedFiles[index];

                if (listener != nullptr)
                    listener->fileStarted (file.file);

                FileChecks::fill (file, checker, options.timeoutSeconds, [&] { return call.cancelled.load(); });

                if (listener != nullptr)
                    listener->fileFinished (file);
            }
        };

        std::vector<std::thread> threads;
        const auto numThreads = std::min (listedFiles.size(), (size_t) options.numJobs);

        while (threads.size() < numThreads && ! call.cancelled && ScanPoolHelpers::startThread (threads, checkFilesInTurn).wasOk()) {}

        // Under a thread limit, with none started, this thread does the work.
        if (threads.empty())
            checkFilesInTurn();

        for (auto& thread : threads)
            thread.join();

        return listedFiles;
    }

    juce::File ScanPool::findCheckerExecutable (const ScanOptions& options)
    {
        if (options.checkerExecutable != juce::File())
            return options.checkerExecutable;

        const auto scanner = options.scannerExecutable != juce::File() ? options.scannerExecutable : findDefaultScannerExecutable();
        return scanner.getSiblingFile (PluginChecker::executableName);
    }
}
