/*
 * Passes scan progress to a replaceable listener, using a generation number to tell one listener's
 * calls from the next one's. tellStarted() gives its caller the number, tellFinished() brings it
 * back, and callCurrent() drops the call if set() has raised it since. The mutex is released
 * before the listener's code runs, so set() goes by the list of running calls to know when it may
 * return.
 */
#include <zorva/pool/ListenerSlot.h>

#include <algorithm>

namespace zorva
{
    ListenerSlot::ListenerSlot (ScanProgressListener* l) : listener (l) {}

    ListenerSlot::Start ListenerSlot::tellStarted (const juce::String& bundlePath)
    {
        Start start;
        callCurrent ({}, [&] (ScanProgressListener& l) { l.fileStarted (bundlePath); }, &start.generation);
        return start;
    }

    void ListenerSlot::tellFinished (const Start& start, const FileScanResult& result)
    {
        callCurrent (start.generation, [&] (ScanProgressListener& l) { l.fileFinished (result); });
    }

    void ListenerSlot::tell (const std::function<void (ScanProgressListener&)>& f)
    {
        callCurrent ({}, f);
    }

    void ListenerSlot::callCurrent (std::optional<std::uint64_t> wanted, const std::function<void (ScanProgressListener&)>& f,
                                    std::uint64_t* calledGeneration)
    {
        ScanProgressListener* target = nullptr;
        const auto thread = std::this_thread::get_id();
        std::uint64_t current = 0;

        {
            const std::lock_guard<std::mutex> sl (lock);
            current = generation;

            // Written even when there is no listener: a start told to nobody at generation 0 stays
            // unmatched once set() makes it 1, so the new listener hears no finish for it.
            if (calledGeneration != nullptr)
                *calledGeneration = current;

            if ((wanted.has_value() && *wanted != current) || listener == nullptr)
                return;

            // Taken under the same lock as the listing below, so set() either comes first and is
            // seen here, or comes later and finds this call to wait for.
            target = listener;
            inProgress.push_back ({ current, thread });
        }

        // Listed as in progress however the listener ends, by returning or by throwing.
        struct Unlist
        {
            ~Unlist()
            {
                {
                    const std::lock_guard<std::mutex> sl (slot.lock);
                    auto& calls = slot.inProgress;
                    // Nested calls of one thread can leave equal entries; erasing either one keeps
                    // the count right.
                    calls.erase (std::find_if (calls.begin(), calls.end(),
                                               [&] (const InProgress& c) { return c.generation == generation && c.thread == thread; }));
                }

                slot.callEnded.notify_all();
            }

            ListenerSlot& slot;
            const std::uint64_t generation;
            const std::thread::id thread;
        } unlist { *this, current, thread };

        f (*target);
    }

    void ListenerSlot::set (ScanProgressListener* newListener)
    {
        const auto thread = std::this_thread::get_id();
        std::unique_lock<std::mutex> sl (lock);
        // Raised even if the same listener is set again, so finishes of earlier starts are dropped
        // then too.
        const auto replaced = generation++;
        listener = newListener;

        // Only the calls inside a listener now: every later one sees the new generation.
        callEnded.wait (sl, [&] {
            // With replaced at 4, another thread's call of generation 3 or 4 holds this up, but
            // one of generation 5 does not. The calling thread's own entries are left out, or it
            // would wait for itself forever.
            return std::none_of (inProgress.begin(), inProgress.end(),
                                 [&] (const InProgress& c) { return c.generation <= replaced && c.thread != thread; });
        });
    }
}
