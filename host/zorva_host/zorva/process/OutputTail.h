#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace zorva
{
    /** Drains a process's output pipe on a thread of its own, keeping the last lines.

        A pipe nobody reads would stop the writer once full. The lines are kept for failure
        reports: at most maxLines, each cut at maxLineLength bytes.
    */
    class OutputTail
    {
    public:
        OutputTail() = default;
        ~OutputTail();   // stop()

        /** Starts reading 'fd', which this then owns; fails (closing fd) when no thread can be started. */
        juce::Result start (int fd);

        /** Once the writer is gone: reads what is left in the pipe (up to a bound), then stops. */
        void stop();

        /** Adds output as if read from the pipe. */
        void add (const char* data, size_t size);

        juce::StringArray getLastLines() const;

        static constexpr int maxLines = 20;
        static constexpr size_t maxLineLength = 4096;

    private:
        void read (int fd);
        void finishLine();   // with lock held

        std::thread reader;
        std::atomic<bool> stopReading { false };
        int stopReadingFd = -1;   // an eventfd that wakes the reader for its final read

        mutable std::mutex lock;
        std::deque<juce::String> lines;
        std::string partialLine;

        JUCE_DECLARE_NON_COPYABLE (OutputTail)
    };
}
