#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace zorva
{
    /** Splits a run over many items into contiguous shares, done on threads of their own.

        A warm run over thousands of bundles reads a module stamp and a cache entry for
        each: work that needs nothing from its neighbours. Below minItemsPerShare items a
        thread would cost more than it saves, so small runs stay on the calling thread.
    */
    class WorkShares
    {
    public:
        WorkShares (int numItems, int minItemsPerShare);

        int getNumShares() const noexcept { return numShares; }

        /** Calls work (share, begin, end) for every share, the first on this thread, and returns
            once all are done. A share whose thread cannot be started is done on this thread. */
        void run (const std::function<void (int share, int begin, int end)>& work) const;

        static constexpr int maxThreads = 8;

    private:
        int numItems, numShares;
    };
}
