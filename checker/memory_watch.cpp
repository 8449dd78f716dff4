#include "memory_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

namespace ResidentMemory
{
    namespace
    {
        /** Reads a small /proc/self file whole into buffer, NUL-terminated; its length, or -1. */
        ssize_t readProcFile (const char* path, char* buffer, size_t size)
        {
            const auto fd = ::open (path, O_RDONLY | O_CLOEXEC);

            if (fd < 0)
                return -1;

            const auto length = ::read (fd, buffer, size - 1);
            ::close (fd);

            if (length < 0)
                return -1;

            buffer[length] = 0;
            return length;
        }
    }

    juce::int64 readBytes()
    {
        // "size resident shared ...", in pages.
        char text[128];

        if (readProcFile ("/proc/self/statm", text, sizeof (text)) <= 0)
            return 0;

        const char* resident = std::strchr (text, ' ');
        return resident != nullptr ? (juce::int64) std::strtoll (resident + 1, nullptr, 10) * (juce::int64) ::sysconf (_SC_PAGESIZE) : 0;
    }

    juce::int64 readPeakBytes()
    {
        char text[4096];

        if (readProcFile ("/proc/self/status", text, sizeof (text)) <= 0)
            return 0;

        // "VmHWM:	   51200 kB"
        const char* line = std::strstr (text, "\nVmHWM:");
        return line != nullptr ? (juce::int64) std::strtoll (line + 7, nullptr, 10) * 1024 : 0;
    }

    bool resetPeak()
    {
        const auto fd = ::open ("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);

        if (fd < 0)
            return false;

        // 5: the peak resident size (VmHWM) becomes the size now.
        const auto written = ::write (fd, "5", 1);
        ::close (fd);
        return written == 1;
    }
}

//==============================================================================
MemoryWatch::MemoryWatch (juce::int64 boundBytes, std::function<void()> exceeded)
    : bound (std::max ((juce::int64) 0, boundBytes)),
      onExceeded (std::move (exceeded)),
      peakIsResettable (ResidentMemory::resetPeak())
{
    sampledPeak = ResidentMemory::readBytes();

    if (bound == 0)
        return;

    // Without the thread the bound still holds at the end of each step.
    try
    {
        thread = std::thread ([this] { watch(); });
    }
    catch (const std::system_error&)
    {
    }
}

MemoryWatch::~MemoryWatch()
{
    stop();
}

void MemoryWatch::watch()
{
    std::unique_lock<std::mutex> lock (mutex);

    while (! wake.wait_for (lock, std::chrono::milliseconds (pollMilliseconds), [this] { return stopping; }))
    {
        const auto now = ResidentMemory::readBytes();
        sampledPeak = std::max (sampledPeak.load(), now);

        if (now <= bound || claimed.exchange (true))
            continue;

        lock.unlock();
        onExceeded();
        return;
    }
}

void MemoryWatch::stop()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
    }

    wake.notify_all();

    if (thread.joinable())
        thread.join();
}

juce::int64 MemoryWatch::findPeak()
{
    // Without a peak of its own to start from, VmHWM may be an earlier check's: the samples
    // are this one's.
    const auto now = ResidentMemory::readBytes();
    sampledPeak = std::max (sampledPeak.load(), now);
    return peakIsResettable ? std::max (sampledPeak.load(), ResidentMemory::readPeakBytes()) : sampledPeak.load();
}

bool MemoryWatch::isOverBound()
{
    return bound > 0 && findPeak() > bound;
}

int MemoryWatch::getPeakKilobytes()
{
    return (int) std::min (findPeak() / 1024, (juce::int64) std::numeric_limits<int>::max());
}

void MemoryWatch::claimReport()
{
    if (claimed.exchange (true))
    {
        // The thread is sending the report and ending the process: it never returns.
        if (thread.joinable())
            thread.join();

        for (;;)
            ::pause();
    }

    stop();
}

juce::String MemoryWatch::describeOverBound (int boundMegabytes, const juce::String& step)
{
    return "used more than " + juce::String (boundMegabytes) + " MB in " + step;
}
