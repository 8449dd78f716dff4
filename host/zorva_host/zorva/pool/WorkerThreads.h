#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace zorva
{
    /** Runs a call's workers each on a thread of its own, as many as the call wants and can start.
        Under a thread limit it makes do with the threads it could start; with none, the calling
        thread runs the first worker itself, so that the work gets done however few threads are left.

        An exception a worker throws (a listener's, say) is not lost with its thread, nor does it end
        the process: the call's other workers are told to stop, and run() throws it once all have
        ended. No thread is left running when run() returns or throws.
    */
    struct WorkerThreads
    {
        /** The next worker the call wants (a number for runWorker), or nothing once it wants no more;
            it may wait until one is wanted. */
        using NextWorker = std::function<std::optional<size_t>()>;

        /** Calls nextWorker() until it gives nothing, starting runWorker (number) on a thread for each.
            shouldStop() is asked before the calling thread runs a worker itself; stopWorkers() is called
            when a worker threw, so that the others, and nextWorker(), end soon. */
        static void run (const NextWorker& nextWorker, const std::function<void (size_t)>& runWorker,
                         const std::function<bool()>& shouldStop, const std::function<void()>& stopWorkers);

        /** std::thread tells of a thread limit by throwing; here it is a result like any other. */
        static juce::Result startThread (std::vector<std::thread>& threads, std::function<void()> function);
    };
}
