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
        reports: at most maxLines, each cut at maxLineLength bytes. The scanner logs several
        lines per request, so the reader takes them in batches, one wake-up every
        batchMilliseconds at most while output comes; getLastLines() reads what is waiting
        in the pipe first, so it never misses a line already written.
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
        static constexpr int batchMilliseconds = 5;             // well within what fills a pipe at the scanner's pace
        static constexpr size_t maxBytesPerBatch = 64 * 1024;   // a pipe's whole buffer on Linux

    private:
        void read();
        size_t readWaiting (size_t maxBytes, bool& pipeEnded) const;   // with lock held
        void addLocked (const char* data, size_t size) const;
        void finishLine() const;   // with lock held

        std::thread reader;
        std::atomic<bool> stopReading { false };
        int stopReadingFd = -1;   // an eventfd that wakes the reader for its final read

        // Reading the pipe and keeping its lines go together under the lock, so that lines keep their
        // order whichever thread reads; getLastLines() reads too, which changes only how fresh they are.
        mutable std::mutex lock;
        mutable int pipeFd = -1;
        mutable std::deque<juce::String> lines;
        mutable std::string partialLine;

        JUCE_DECLARE_NON_COPYABLE (OutputTail)
    };
}
