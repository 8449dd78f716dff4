#pragma once

#include <zorva/results/FileScanResult.h>

#include <memory>

namespace zorva
{
    /** The last FileScanResult of each thread that set one, kept only for as long as that thread
        lives: a thread's own entry goes when it ends (a thread_local of its own removes it). So what
        is kept never outgrows the threads alive that have called, however many short-lived threads
        have come and gone; and a thread that reuses the id of one that ended never sees its result.

        Thread-safe: threads set, read and end at any time, also while this object is destroyed on
        another (an ending thread then finds it gone, and has nothing to remove).
    */
    class PerThreadResults
    {
    public:
        PerThreadResults();
        ~PerThreadResults();

        /** Replaces the calling thread's result. */
        void set (FileScanResult result);

        /** The calling thread's result, or an empty one if it has set none. */
        FileScanResult get() const;

        /** How many threads' results are kept, for tests. */
        size_t size() const;

    private:
        struct Results;
        class ThreadEnd;

        const std::shared_ptr<Results> results;

        JUCE_DECLARE_NON_COPYABLE (PerThreadResults)
    };
}
