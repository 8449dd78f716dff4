#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

/** This process's resident memory: the pages a plug-in has touched, which are what its check
    costs the machine. Resident, not virtual: a sanitizer reserves terabytes of address space it
    never touches, and an address-space limit (RLIMIT_AS, RLIMIT_DATA) would stop its runtime
    from starting at all, while what it does touch (its shadow of the heap) counts here as the
    machine pays for it. */
namespace ResidentMemory
{
    /** Now, from /proc/self/statm; 0 when it cannot be read. */
    juce::int64 readBytes();

    /** The most since the last resetPeak() (or since the process began), VmHWM of
        /proc/self/status; 0 when it cannot be read. */
    juce::int64 readPeakBytes();

    /** Starts the peak afresh from what is resident now (clear_refs); false when the kernel
        would not. */
    bool resetPeak();
}

/** Holds one check to its memory bound, and measures its peak.

    The bound is checked twice over. At the end of each step, against the peak since the check
    began: a step that went over it and came back down is still the one that went over. And while
    a step runs, by a thread that reads the resident memory every pollMilliseconds: a plug-in that
    takes gigabytes in one call never returns from it before the machine runs short, so the
    thread reports the check itself, failed in the running step (onExceeded), and ends the
    process. One read of statm costs some microseconds: the thread takes well under a thousandth
    of a core.

    Either the check or the thread sends the report, never both: the check claims it before it
    sends (claimReport()).
*/
class MemoryWatch
{
public:
    /** boundBytes 0: no bound, and no thread. onExceeded runs on the thread, once, with the
        report claimed; it sends the report and ends the process. */
    MemoryWatch (juce::int64 boundBytes, std::function<void()> onExceeded);
    ~MemoryWatch();

    /** Whether the check's peak so far has passed the bound: the step that just ended failed. */
    bool isOverBound();

    /** The most this process held since the watch began, in kB. */
    int getPeakKilobytes();

    /** Stops the thread and makes the report the check's to send. Once the thread has claimed
        it, this never returns: the process ends as the thread has reported. */
    void claimReport();

    /** "used more than 200 MB in prepare": a check's failure over its bound. */
    static juce::String describeOverBound (int boundMegabytes, const juce::String& step);

    static constexpr int pollMilliseconds = 10;

private:
    void watch();
    void stop();
    juce::int64 findPeak();

    const juce::int64 bound;
    const std::function<void()> onExceeded;
    const bool peakIsResettable;
    std::atomic<juce::int64> sampledPeak { 0 };
    std::atomic<bool> claimed { false };

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (MemoryWatch)
};
