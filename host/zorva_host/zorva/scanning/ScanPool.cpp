#include <zorva/ScanPool.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/scanning/ScannerSession.h>
#include <zorva/scanning/ScanSchedule.h>
#include <zorva/ScannerLocation.h>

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

    const PrivatePipeDirectory& ScanPool::getPipeDirectory()
    {
        const std::lock_guard<std::mutex> sl (mutex);

        if (pipeDirectory == nullptr)
            pipeDirectory = std::make_unique<PrivatePipeDirectory>();

        return *pipeDirectory;
    }

    void ScanPool::addActiveSession (ScannerSession& session)
    {
        const std::lock_guard<std::mutex> sl (mutex);
        activeSessions.push_back (&session);

        // cancel() may have come before this session could hear of it.
        if (cancelled)
            session.cancel();
    }

    void ScanPool::removeActiveSession (ScannerSession& session)
    {
        const std::lock_guard<std::mutex> sl (mutex);
        activeSessions.erase (std::find (activeSessions.begin(), activeSessions.end(), &session));
    }

    //==============================================================================
    // Named rather than anonymous: these sources may share a translation unit with others.
    namespace ScanPoolHelpers
    {
        /** One per file, in path order; a file not reached because of cancel() has none. */
        using ResultSlots = std::vector<std::optional<FileScanResult>>;

        juce::StringArray sortedWithoutDuplicates (juce::StringArray paths)
        {
            paths.removeEmptyStrings();
            paths.removeDuplicates (false);
            paths.sort (false);
            return paths;
        }

        std::vector<double> estimateCosts (const juce::StringArray& paths, const ScanCostEstimates& estimatedSeconds)
        {
            std::vector<double> costs;

            for (auto& path : paths)
                costs.push_back (ScanSchedule::estimateSeconds (path, estimatedSeconds));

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
        void runWorkers (ScanSchedule& schedule, size_t maxWorkers, const std::atomic<bool>& cancelled,
                         const std::function<void (size_t)>& runWorker)
        {
            std::vector<std::thread> threads;
            threads.reserve (maxWorkers);
            std::optional<size_t> workerWithoutThread;

            while (const auto number = schedule.addWorkerWhenNeeded (maxWorkers, [&] { return cancelled.load(); }))
            {
                if (startThread (threads, [&runWorker, n = *number] { runWorker (n); }).failed())
                {
                    workerWithoutThread = number;
                    break;
                }
            }

            if (threads.empty() && workerWithoutThread.has_value() && ! cancelled)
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
        schedule until none is left or the pool is cancelled. Each file's result goes to its own
        slot, so the workers share nothing but the schedule. */
    class ScanPool::Worker
    {
    public:
        Worker (ScanPool& p, ScanSchedule& s, size_t workerNumber, const juce::StringArray& sortedPaths,
                ScanProgressListener* progressListener, ScanPoolHelpers::ResultSlots& resultsByPath)
            : pool (p), schedule (s), number (workerNumber), paths (sortedPaths),
              listener (progressListener), results (resultsByPath)
        {
        }

        void run()
        {
            ScannerSession session (pool.options.scannerExecutable, pool.getPipeDirectory(), &pool.numScannersLaunched);
            pool.addActiveSession (session);

            while (! pool.cancelled)
            {
                const auto index = schedule.take (number, ! session.isScannerRunning());

                if (! index.has_value())
                    break;

                auto result = scan (session, paths[(int) *index]);

                // A scan that cancel() cut short is not a result: leave it out.
                if (pool.cancelled && ! result.saysAnythingAboutTheBundle())
                    break;

                if (listener != nullptr)
                    listener->fileFinished (result);

                results[*index] = std::move (result);

                if (hasServedEnough (session))
                    session.close();
            }

            pool.removeActiveSession (session);
            session.close();
            schedule.finish (number);
        }

    private:
        FileScanResult scan (ScannerSession& session, const juce::String& path)
        {
            if (listener != nullptr)
                listener->fileStarted (path);

            auto result = session.scanFile (path, pool.options.timeoutSeconds);
            schedule.finish (number);
            return result;
        }

        /** A scanner keeps every module it loaded: past either limit it is retired, and the next file starts a fresh one. */
        bool hasServedEnough (const ScannerSession& session) const
        {
            const auto& options = pool.options;

            return (options.maxFilesPerScanner > 0 && session.getNumFilesServedByScanner() >= options.maxFilesPerScanner)
                || (options.maxScannerMemoryBytes > 0 && session.getScannerResidentBytes() > options.maxScannerMemoryBytes);
        }

        ScanPool& pool;
        ScanSchedule& schedule;
        const size_t number;
        const juce::StringArray& paths;
        ScanProgressListener* const listener;
        ScanPoolHelpers::ResultSlots& results;
    };

    //==============================================================================
    std::vector<FileScanResult> ScanPool::scanFiles (const juce::StringArray& bundlePaths, ScanProgressListener* listener,
                                                     const ScanCostEstimates& estimatedSeconds)
    {
        const auto paths = ScanPoolHelpers::sortedWithoutDuplicates (bundlePaths);

        if (paths.isEmpty() || cancelled)
            return {};

        // This thread only starts the workers, as the work needs them.
        ScanSchedule schedule (ScanPoolHelpers::estimateCosts (paths, estimatedSeconds));
        ScanPoolHelpers::ResultSlots results ((size_t) paths.size());

        ScanPoolHelpers::runWorkers (schedule, std::min ((size_t) paths.size(), (size_t) options.numJobs), cancelled,
                                     [&] (size_t number) { Worker (*this, schedule, number, paths, listener, results).run(); });

        return ScanPoolHelpers::collectResults (std::move (results));
    }
}
