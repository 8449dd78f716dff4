#pragma once

#include <zorva/pool/ScanPool.h>
#include <zorva/process/RunningClock.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace zorva
{
    /** The order of one ScanPool::scanFiles() call's work, and when another worker (with a
        scanner of its own) is worth starting. It is the only state the workers share: every
        member function takes its lock, so one thread may wait for a worker to be needed while
        the workers take and finish files.

        Files go longest first, so that no long one is left for the end; equal costs go in the
        order given. Another worker is needed while the files waiting cost more than the workers
        can take on within two scanner start-ups (by the first, a new scanner would be ready; in
        the second it would pay for itself). A worker past its file's expected end says nothing
        about when it is free, and counts for none.
    */
    class ScanSchedule
    {
    public:
        /** Seconds on a steady clock; tests give one of their own. */
        using Clock = std::function<double()>;

        /** One cost per file, in the files' order; take() hands out indices into it. */
        explicit ScanSchedule (const std::vector<double>& expectedSecondsPerFile,
                               Clock clock = &RunningClock::nowSeconds);

        /** A bundle's expected cost: its estimate if there is one, else its module binary's size at
            ScanPool::secondsPerModuleByte. */
        static double estimateSeconds (const juce::String& bundlePath, const ScanCostEstimates& estimatedSeconds);

        //==============================================================================
        /** Adds a worker, idle until it takes a file; returns its number. */
        size_t addWorker();

        /** Waits until another worker is needed and adds it, returning its number; or returns nothing
            once none will be: the queue is empty, maxWorkers exist, or shouldStop() returns true.
            Looks again whenever a worker takes or finishes a file, and every recheckMs in case one
            overruns its estimate. */
        std::optional<size_t> addWorkerWhenNeeded (size_t maxWorkers, const std::function<bool()>& shouldStop);

        bool needsAnotherWorker() const;
        size_t getNumWorkers() const;
        bool isQueueEmpty() const;

        //==============================================================================
        /** The worker's next file, or nothing once the queue is empty; either way the worker's
            previous file is finished. needsNewScanner adds a scanner's start to the file's cost. */
        std::optional<size_t> take (size_t worker, bool needsNewScanner);

        /** The worker is idle: its file is done, or it has stopped. */
        void finish (size_t worker);

        static constexpr int recheckMs = 10;
        static constexpr double minimumSecondsPerFile = 1.0e-4;

    private:
        struct Item
        {
            size_t fileIndex;
            double seconds;
        };

        struct WorkerState
        {
            bool busy = false, hasTaken = false;
            double startTime = 0.0, expectedSeconds = 0.0;
        };

        bool isQueueEmptyLocked() const noexcept { return next >= work.size(); }
        bool needsAnotherWorkerLocked() const;
        size_t addWorkerLocked();

        const Clock clock;

        mutable std::mutex lock;           // guards the members below
        std::condition_variable changed;   // a worker took or finished a file
        std::vector<Item> work;
        size_t next = 0;
        double queuedSeconds = 0.0;
        std::vector<WorkerState> workers;
    };
}
