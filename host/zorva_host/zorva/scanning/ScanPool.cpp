#include <zorva/ScanPool.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/scanning/ScannerSession.h>
#include <zorva/ScannerLocation.h>

#include <zorva/BundleFinder.h>

#include <algorithm>
#include <condition_variable>
#include <list>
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

    ScanPool::~ScanPool()
    {
        // Every session belongs to a scanFiles() call and is closed before it returns,
        // so all that is left to remove is the directory.
        cancel();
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
        cancelled = true;

        const std::lock_guard<std::mutex> sl (mutex);

        for (auto* session : activeSessions)
            session->cancel();
    }

    const PrivatePipeDirectory* ScanPool::getPipeDirectory()
    {
        const std::lock_guard<std::mutex> sl (mutex);

        if (pipeDirectory == nullptr)
            pipeDirectory = std::make_unique<PrivatePipeDirectory>();

        return pipeDirectory.get();
    }

    namespace
    {
        /** The order of work and when another scanner is worth starting, shared by the workers
            of one scanFiles() call; every member function expects the caller to hold 'lock'. */
        class ScanSchedule
        {
        public:
            ScanSchedule (const juce::StringArray& sortedPaths, const ScanCostEstimates& estimatedSeconds)
            {
                for (int i = 0; i < sortedPaths.size(); ++i)
                {
                    const auto known = estimatedSeconds.find (sortedPaths[i]);
                    // Never nothing: a request costs a little even without a module, and waiting work
                    // must always count, or none would start a scanner.
                    const auto seconds = juce::jmax (minimumSecondsPerFile,
                                                     known != estimatedSeconds.end()
                                                       ? known->second
                                                       : (double) BundleFinder::getModuleBinary (juce::File (sortedPaths[i])).getSize()
                                                           * ScanPool::secondsPerModuleByte);
                    work.push_back ({ (size_t) i, seconds });
                    queuedSeconds += seconds;
                }

                // Longest first; equal costs in path order, so that one worker's order is always the same.
                std::stable_sort (work.begin(), work.end(), [] (const auto& a, const auto& b) { return a.seconds > b.seconds; });
            }

            /** Adds a worker, idle until it takes a file; returns its number. */
            size_t addWorker()
            {
                workers.push_back ({});
                return workers.size() - 1;
            }

            size_t getNumWorkers() const noexcept     { return workers.size(); }
            bool isQueueEmpty() const noexcept        { return next >= work.size(); }

            /** The path index of the next file for this worker, or nothing once the queue is empty. */
            std::optional<size_t> take (size_t worker, bool needsNewScanner)
            {
                auto& state = workers[worker];
                state.busy = false;
                state.hasTaken = true;      // or found nothing left to take

                if (isQueueEmpty())
                    return {};

                const auto& item = work[next++];
                queuedSeconds -= item.seconds;
                state = { true, true, now(), item.seconds + (needsNewScanner ? ScanPool::scannerStartSeconds : 0.0) };
                return item.pathIndex;
            }

            void finish (size_t worker)     { workers[worker].busy = false; }

            /** True while the queue holds more than the workers can take on within two scanner start-ups
                (by the first, a new scanner would be ready; in the second it would pay for itself).
                A worker past its file's expected end says nothing about when it is free: it counts for none.
                Until every worker has taken its first file, the queue is not yet what they leave. */
            bool needsAnotherWorker() const
            {
                if (isQueueEmpty())
                    return false;

                const auto horizon = 2.0 * ScanPool::scannerStartSeconds;
                const auto time = now();
                auto capacity = 0.0;

                for (const auto& state : workers)
                {
                    if (! state.hasTaken)
                        return false;

                    const auto remaining = state.busy ? state.startTime + state.expectedSeconds - time : 0.0;

                    if (remaining >= 0.0)
                        capacity += juce::jmax (0.0, horizon - remaining);
                }

                return queuedSeconds > capacity;
            }

            std::mutex lock;
            std::condition_variable changed;

        private:
            static constexpr double minimumSecondsPerFile = 1.0e-4;

            struct Item
            {
                size_t pathIndex;
                double seconds;
            };

            struct WorkerState
            {
                bool busy = false, hasTaken = false;
                double startTime = 0.0, expectedSeconds = 0.0;
            };

            static double now()     { return juce::Time::getMillisecondCounterHiRes() * 0.001; }

            std::vector<Item> work;
            size_t next = 0;
            double queuedSeconds = 0.0;
            std::vector<WorkerState> workers;
        };
    }

    std::vector<FileScanResult> ScanPool::scanFiles (const juce::StringArray& bundlePaths, ScanProgressListener* listener,
                                                     const ScanCostEstimates& estimatedSeconds)
    {
        auto paths = bundlePaths;
        paths.removeEmptyStrings();
        paths.removeDuplicates (false);
        paths.sort (false);

        if (paths.isEmpty() || cancelled)
            return {};

        const auto* directory = getPipeDirectory();
        const auto numFiles = (size_t) paths.size();
        std::vector<std::optional<FileScanResult>> results (numFiles);
        ScanSchedule schedule (paths, estimatedSeconds);

        const auto work = [&] (size_t worker)
        {
            ScannerSession session (options.scannerExecutable, *directory, &numScannersLaunched);

            {
                const std::lock_guard<std::mutex> sl (mutex);
                activeSessions.push_back (&session);

                if (cancelled)
                    session.cancel();
            }

            for (bool needsNewScanner = true; ! cancelled;)
            {
                std::optional<size_t> index;

                {
                    const std::lock_guard<std::mutex> sl (schedule.lock);
                    index = schedule.take (worker, needsNewScanner);
                }

                schedule.changed.notify_all();

                if (! index.has_value())
                    break;

                const auto& path = paths[(int) *index];

                if (listener != nullptr)
                    listener->fileStarted (path);

                auto result = session.scanFile (path, options.timeoutSeconds);

                {
                    const std::lock_guard<std::mutex> sl (schedule.lock);
                    schedule.finish (worker);
                }

                schedule.changed.notify_all();

                // A scan that cancel() cut short is not a result: leave it out.
                if (cancelled && result.outcome == FileScanResult::Outcome::notScanned)
                    break;

                if (listener != nullptr)
                    listener->fileFinished (result);

                results[*index] = std::move (result);

                const auto servedEnough = options.maxFilesPerScanner > 0
                                           && session.getNumFilesServedByScanner() >= options.maxFilesPerScanner;

                needsNewScanner = servedEnough || (options.maxScannerMemoryBytes > 0
                                                    && session.getScannerResidentBytes() > options.maxScannerMemoryBytes);

                if (needsNewScanner)
                    session.close();
            }

            {
                const std::lock_guard<std::mutex> sl (mutex);
                activeSessions.erase (std::find (activeSessions.begin(), activeSessions.end(), &session));
            }

            session.close();

            {
                const std::lock_guard<std::mutex> sl (schedule.lock);
                schedule.finish (worker);
            }

            schedule.changed.notify_all();
        };

        // This thread starts the workers as the work needs them, looking again whenever one takes or
        // finishes a file, and a few times per start-up time in case one overruns its estimate.
        const auto maxWorkers = std::min (numFiles, (size_t) options.numJobs);
        std::list<std::thread> workers;

        {
            std::unique_lock<std::mutex> sl (schedule.lock);

            while (! cancelled && schedule.getNumWorkers() < maxWorkers && ! schedule.isQueueEmpty())
            {
                if (schedule.needsAnotherWorker())
                {
                    const auto worker = schedule.addWorker();

                    // Under a thread limit the pool makes do with the workers it could start.
                    try
                    {
                        workers.emplace_back (work, worker);
                    }
                    catch (const std::system_error&)
                    {
                        break;
                    }

                    continue;
                }

                schedule.changed.wait_for (sl, std::chrono::milliseconds (10));
            }

            // Not even one thread: this one does the work.
            if (workers.empty() && ! cancelled)
            {
                const auto worker = schedule.getNumWorkers() > 0 ? schedule.getNumWorkers() - 1 : schedule.addWorker();
                sl.unlock();
                work (worker);
            }
        }

        for (auto& worker : workers)
            worker.join();

        std::vector<FileScanResult> finished;

        for (auto& result : results)
            if (result.has_value())
                finished.push_back (std::move (*result));

        return finished;
    }
}
