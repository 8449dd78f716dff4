/*
 * Starts one thread per worker number that nextWorker gives, then waits for them all. A worker's
 * exception is caught on its own thread, the first is kept, and it is thrown again on the calling
 * thread after the join. The state the threads share lives in run()'s frame, which therefore has
 * to outlast them.
 */
#include <zorva/pool/WorkerThreads.h>

#include <exception>
#include <mutex>
#include <system_error>

namespace zorva
{
    juce::Result WorkerThreads::startThread (std::vector<std::thread>& threads, std::function<void()> function)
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

    namespace WorkerThreadsHelpers
    {
        /** Joins the threads however the scope ends; when an exception ends it, it first tells the
            workers to stop, so that the join does not wait for the whole call. */
        class JoinedThreads
        {
        public:
            explicit JoinedThreads (const std::function<void()>& stopWorkers)
                : stop (stopWorkers), exceptionsAtStart (std::uncaught_exceptions())
            {
            }

            ~JoinedThreads()
            {
                // Compared with the count at construction, not with 0: if run() is called while
                // another exception is already unwinding, the count is 1 at both ends and the
                // workers are left to finish.
                if (std::uncaught_exceptions() > exceptionsAtStart)
                    stop();

                for (auto& thread : threads)
                    thread.join();
            }

            std::vector<std::thread> threads;

        private:
            const std::function<void()>& stop;
            const int exceptionsAtStart;

            JUCE_DECLARE_NON_COPYABLE (JoinedThreads)
        };
    }

    void WorkerThreads::run (const NextWorker& nextWorker, const std::function<void (size_t)>& runWorker,
                             const std::function<bool()>& shouldStop, const std::function<void()>& stopWorkers)
    {
        std::mutex lock;
        std::exception_ptr firstException;   // guarded by lock

        const auto runOnThread = [&] (size_t number) {
            try
            {
                runWorker (number);
            }
            catch (...)
            {
                {
                    const std::lock_guard<std::mutex> sl (lock);

                    if (firstException == nullptr)
                        firstException = std::current_exception();
                }

                // Called after the lock is released, once for each worker that throws, so possibly
                // from several threads at once. It must not throw: an exception leaving a thread's
                // function ends the process.
                stopWorkers();
            }
        };

        {
            WorkerThreadsHelpers::JoinedThreads joined (stopWorkers);
            std::optional<size_t> workerWithoutThread;

            while (const auto number = nextWorker())
            {
                // The number is copied, as it is gone by the next round; runOnThread outlives the
                // threads, so a reference will do.
                if (startThread (joined.threads, [&runOnThread, n = *number] { runOnThread (n); }).failed())
                {
                    workerWithoutThread = number;
                    break;
                }
            }

            // With no thread started, an exception from it goes straight to the caller.
            if (joined.threads.empty() && workerWithoutThread.has_value() && ! shouldStop())
                runWorker (*workerWithoutThread);
        }

        // Read without the lock: the scope above has joined every thread that could write it.
        if (firstException != nullptr)
            std::rethrow_exception (firstException);
    }
}
