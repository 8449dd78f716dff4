#pragma once

#include <zorva/pool/ScanOptions.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zorva
{
    /** The listener of an OutOfProcessScanner: told by calls on many threads at once, and replaced
        by the host at any time.

        Each call tells it on its own thread, holding no lock while the listener runs: a slow listener
        delays only the call it runs on, never another call, a cancel or a replacement waiting behind it.

        set() takes effect at once: calls that tell the listener after it tell the new one. It then
        waits only for the calls inside the old listener at that moment (not for those after, nor
        for the scans under way), so that once it returns the old one is called no more.

        A file's finish is told only to the listener that heard its start, and only while that one is
        still set: a call whose listener was replaced in between tells nobody that it finished. So no
        listener hears a finish without its start, nor a finish after it was replaced; the one replaced
        has heard the starts of the calls under way then, and no more of them.
    */
    class ListenerSlot
    {
    public:
        explicit ListenerSlot (ScanProgressListener* listener = nullptr);

        /** Which listener a start was told to: the one set then (maybe none). */
        class Start
        {
        private:
            friend class ListenerSlot;
            std::uint64_t generation = 0;
        };

        /** fileStarted() to the current listener, if any. */
        Start tellStarted (const juce::String& bundlePath);

        /** fileFinished() to the listener that heard start, if it is still the current one. */
        void tellFinished (const Start& start, const FileScanResult& result);

        /** Calls f (listener) for the current listener, if any: for what pairs with nothing. */
        void tell (const std::function<void (ScanProgressListener&)>& f);

        /** Replaces the listener; nullptr: none. Returns once no call is inside the one it replaced,
            except one of the calling thread's own (set() from inside a listener call waits for the
            others only). */
        void set (ScanProgressListener* listener);

    private:
        /** Calls f with the current listener, if there is one and (if wanted is given) it is still of
            that generation; calledGeneration, if given, gets the generation current then. The call
            counts as in progress until f returns or throws. */
        void callCurrent (std::optional<std::uint64_t> wanted, const std::function<void (ScanProgressListener&)>& f,
                          std::uint64_t* calledGeneration = nullptr);

        struct InProgress
        {
            std::uint64_t generation;
            std::thread::id thread;
        };

        std::mutex lock;                   // guards the members below
        std::condition_variable callEnded; // a call left the listener
        ScanProgressListener* listener = nullptr;
        std::uint64_t generation = 0;      // counts set() calls
        std::vector<InProgress> inProgress;

        JUCE_DECLARE_NON_COPYABLE (ListenerSlot)
    };
}
