/*
 * Keeps the files' costs in a queue sorted once, along with the state of the workers drawing from
 * it. take() walks the queue by index, while a thread in addWorkerWhenNeeded() weighs the seconds
 * still queued against what the workers can absorb soon. Methods ending in Locked expect the
 * caller to hold the mutex, which is not recursive. A worker's number must come from addWorker()
 * or addWorkerWhenNeeded() before take() or finish() gets it, since both index with it unchecked.
 */
#include <zorva/pool/ScanSchedule.h>
#include <zorva/discovery/BundleFinder.h>

#include <algorithm>

namespace zorva
{
    ScanSchedule::ScanSchedule (const std::vector<double>& expectedSecondsPerFile, Clock c)
        : clock (std::move (c))
    {
        for (size_t i = 0; i < expectedSecondsPerFile.size(); ++i)
        {
            // Never nothing: a request costs a little even without a module, and waiting work
            // must always count, or none would start a worker.
            const auto seconds = juce::jmax (minimumSecondsPerFile, expectedSecondsPerFile[i]);
            work.push_back ({ i, seconds });
            queuedSeconds += seconds;
        }

        // Longest first; equal costs in the order given, so that one worker's order is always the same.
        std::stable_sort (work.begin(), work.end(), [] (const auto& a, const auto& b) { return a.seconds > b.seconds; });
    }

    double ScanSchedule::estimateSeconds (const juce::String& bundlePath, const ScanCostEstimates& estimatedSeconds)
    {
        const auto known = estimatedSeconds.find (bundlePath);

        if (known != estimatedSeconds.end())
            return known->second;

        // A 20 MB module comes to 0.01 s. A size of zero gives zero here, which the constructor
        // raises to minimumSecondsPerFile.
        return (double) BundleFinder::getModuleBinary (juce::File (bundlePath)).getSize() * ScanPool::secondsPerModuleByte;
    }

    //==============================================================================
    size_t ScanSchedule::addWorker()
    {
        const std::lock_guard<std::mutex> sl (lock);
        return addWorkerLocked();
    }

    size_t ScanSchedule::addWorkerLocked()
    {
        workers.push_back ({});
        return workers.size() - 1;
    }

    std::optional<size_t> ScanSchedule::addWorkerWhenNeeded (size_t maxWorkers, const std::function<bool()>& shouldStop)
    {
        std::unique_lock<std::mutex> sl (lock);

        // shouldStop() runs with the lock held, so it must not call this schedule's locking
        // methods.
        while (! shouldStop() && workers.size() < maxWorkers && ! isQueueEmptyLocked())
        {
            if (needsAnotherWorkerLocked())
                return addWorkerLocked();

            changed.wait_for (sl, std::chrono::milliseconds (recheckMs));
        }

        return {};
    }

    bool ScanSchedule::needsAnotherWorker() const
    {
        const std::lock_guard<std::mutex> sl (lock);
        return needsAnotherWorkerLocked();
    }

    bool ScanSchedule::needsAnotherWorkerLocked() const
    {
        if (isQueueEmptyLocked())
            return false;

        const auto horizon = 2.0 * ScanPool::scannerStartSeconds;
        const auto now = clock();
        auto capacity = 0.0;

        for (const auto& state : workers)
        {
            // Until every worker has taken its first file, the queue is not yet what they leave.
            if (! state.hasTaken)
                return false;

            // With a 0.06 s horizon, an idle worker offers all 0.06 s, one with 0.02 s left offers
            // 0.04 s, and one with 0.1 s left offers nothing. A negative remainder is an overrun
            // and must be skipped below, or it would offer more than the horizon.
            const auto remaining = state.busy ? state.startTime + state.expectedSeconds - now : 0.0;

            if (remaining >= 0.0)
                capacity += juce::jmax (0.0, horizon - remaining);
        }

        // With no workers the capacity is 0, so a queue with files in it asks for the first one.
        return queuedSeconds > capacity;
    }

    size_t ScanSchedule::getNumWorkers() const
    {
        const std::lock_guard<std::mutex> sl (lock);
        return workers.size();
    }

    bool ScanSchedule::isQueueEmpty() const
    {
        const std::lock_guard<std::mutex> sl (lock);
        return isQueueEmptyLocked();
    }

    //==============================================================================
    std::optional<size_t> ScanSchedule::take (size_t worker, bool needsNewScanner)
    {
        std::optional<size_t> taken;

        {
            const std::lock_guard<std::mutex> sl (lock);
            auto& state = workers[worker];
            // Replacing the whole state also ends the worker's previous file, so one that finds
            // the queue empty is idle without a call to finish().
            state = { false, true };   // has taken, or found nothing left to take

            if (! isQueueEmptyLocked())
            {
                const auto& item = work[next++];
                queuedSeconds -= item.seconds;
                state = { true, true, clock(), item.seconds + (needsNewScanner ? ScanPool::scannerStartSeconds : 0.0) };
                taken = item.fileIndex;
            }
        }

        changed.notify_all();
        return taken;
    }

    void ScanSchedule::finish (size_t worker)
    {
        {
            const std::lock_guard<std::mutex> sl (lock);
            // hasTaken stays set, so a worker idle between files does not hold back the start of
            // others.
            workers[worker].busy = false;
        }

        changed.notify_all();
    }
}
