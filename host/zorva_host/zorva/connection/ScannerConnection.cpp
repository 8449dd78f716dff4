#include <zorva/connection/ScannerConnection.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zorva
{
    namespace
    {
        // The blocks JUCE's ChildProcessWorker understands besides our own messages.
        constexpr const char* startBlock = "__ipc_st";
        constexpr const char* pingBlock = "__ipc_p_";
        constexpr size_t specialBlockSize = 8;

        bool isPing (const juce::MemoryBlock& block)
        {
            return block.getSize() == specialBlockSize && block.matches (pingBlock, specialBlockSize);
        }
    }

    ScannerConnection::ScannerConnection()
        : juce::InterprocessConnection (false, magicHeader)
    {
    }

    ScannerConnection::~ScannerConnection()
    {
        // Both threads must be finished before the mutexes, the queue and the overrides they use
        // are destroyed.
        close();
    }

    bool ScannerConnection::openPipe (const juce::String& pipePath, int readTimeoutMs)
    {
        outgoingFifo = pipePath + "_out";
        return createPipe (pipePath, readTimeoutMs, true);
    }

    bool ScannerConnection::waitForScanner (int timeoutMs)
    {
        // The flag is tested before sleeping, so a first message that arrived before this call is
        // not missed.
        std::unique_lock<std::mutex> sl (lock);
        return changed.wait_for (sl, std::chrono::milliseconds (timeoutMs),
                                 [this] { return heardFromScanner || lost; })
            && heardFromScanner;
    }

    bool ScannerConnection::waitForReader (int timeoutMs) const
    {
        // Opening a FIFO to write without blocking fails with ENXIO until someone reads it.
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        for (;;)
        {
            if (const auto fd = ::open (outgoingFifo.toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
            {
                ::close (fd);
                return true;
            }

            if (errno != ENXIO || isConnectionLost() || juce::Time::getMillisecondCounter() >= end)
                return false;

            juce::Thread::sleep (2);
        }
    }

    juce::Result ScannerConnection::start()
    {
        // A write waits for a reader as long as a read waits for data, which may be long: a
        // scanner that has spoken but never opens its end to read gets only readerWaitMs.
        if (! waitForReader (readerWaitMs) || ! sendBlock ({ startBlock, specialBlockSize }))
            return juce::Result::fail ("cannot send to the scanner");

        const std::lock_guard<std::mutex> sl (lock);

        try
        {
            if (! pingThread.joinable() && ! stopPinging)
                pingThread = std::thread ([this] { pingUntilStopped(); });
        }
        catch (const std::system_error& e)
        {
            // Without pings the scanner would give up on us in a few seconds anyway.
            return juce::Result::fail ("cannot start a thread: " + juce::String (e.what()));
        }

        return juce::Result::ok();
    }

    bool ScannerConnection::sendScanRequest (const juce::String& formatName, const juce::String& fileOrIdentifier)
    {
        return sendBlock (ScannerMessages::makeCoordinatorBlock ([&] (juce::OutputStream& out) {
            ScannerMessages::writeScanRequestWithExtensions (out, formatName, fileOrIdentifier);
        }));
    }

    bool ScannerConnection::sendQuit()
    {
        return sendBlock (ScannerMessages::makeCoordinatorBlock ([] (juce::OutputStream& out) { ScannerMessages::writeQuit (out); }));
    }

    bool ScannerConnection::sendCheckRequest (const juce::PluginDescription& description, int memoryBoundMegabytes)
    {
        return sendBlock (ScannerMessages::makeCoordinatorBlock ([&] (juce::OutputStream& out) {
            ScannerMessages::writeCheckRequest (out, description, memoryBoundMegabytes);
        }));
    }

    bool ScannerConnection::sendUtf16ClassesRequest (const juce::String& fileOrIdentifier)
    {
        return sendBlock (ScannerMessages::makeCoordinatorBlock ([&] (juce::OutputStream& out) {
            ScannerMessages::writeUtf16ClassesRequest (out, fileOrIdentifier);
        }));
    }

    bool ScannerConnection::sendBlock (const juce::MemoryBlock& block)
    {
        // The ping thread and the scanning thread both send; keep whole blocks apart.
        const std::lock_guard<std::mutex> sl (sendLock);

        // Checked with the send mutex held, so a sender that queued behind a failing one sees a
        // loss recorded in the meantime.
        if (isConnectionLost())
            return false;

        return sendMessage (block);
    }

    ScannerConnection::WaitResult ScannerConnection::waitForReply (ScannerReply& reply, int timeoutMs)
    {
        std::unique_lock<std::mutex> sl (lock);
        // The condition is tested before sleeping: after three descriptions and a "DONE", a single
        // wake-up serves four calls, the last three returning at once.
        changed.wait_for (sl, std::chrono::milliseconds (timeoutMs), [this] { return ! replies.empty() || lost; });

        if (! replies.empty())
        {
            reply = std::move (replies.front());
            replies.pop_front();
            return WaitResult::reply;
        }

        return lost ? WaitResult::connectionLost : WaitResult::timedOut;
    }

    bool ScannerConnection::isConnectionLost() const
    {
        const std::lock_guard<std::mutex> sl (lock);
        return lost;
    }

    void ScannerConnection::close()
    {
        {
            const std::lock_guard<std::mutex> sl (lock);
            // Never cleared again in this code, so a closed connection does not go back to
            // pinging.
            stopPinging = true;
        }

        // Two notifications because the waits are separate: the second ends the ping thread's
        // sleep at once, so the join below need not sit out the rest of its second.
        changed.notify_all();
        pingsChanged.notify_all();

        if (pingThread.joinable())
            pingThread.join();

        disconnect (-1, Notify::no);
    }

    //==============================================================================
    void ScannerConnection::pingUntilStopped()
    {
        for (;;)
        {
            {
                std::unique_lock<std::mutex> sl (lock);

                // Waking early means stop or loss; running into the timeout means that the next
                // ping is due.
                if (pingsChanged.wait_for (sl, std::chrono::seconds (1), [this] { return stopPinging || lost; }))
                    return;
            }

            if (! sendBlock ({ pingBlock, specialBlockSize }))
            {
                // Records the loss for the waiting thread; without it, waitForReply() could run to
                // its timeout although nothing can be sent any more.
                connectionLost();
                return;
            }
        }
    }

    void ScannerConnection::connectionLost()
    {
        {
            const std::lock_guard<std::mutex> sl (lock);
            lost = true;
        }

        changed.notify_all();
        pingsChanged.notify_all();
    }

    void ScannerConnection::messageReceived (const juce::MemoryBlock& message)
    {
        std::unique_lock<std::mutex> sl (lock);
        // Read before the flag is set, so it is true for the first message alone, which must wake
        // waitForScanner() even if it is a ping.
        auto wakeWaiter = ! heardFromScanner;
        heardFromScanner = true;
        // Counted before decoding, so a message that yields no reply still shows that the scanner
        // is alive.
        ++numMessagesReceived;

        // Pings are ruled out first and never reach the decoder; a block it rejects queues
        // nothing.
        if (ScannerReply reply; ! isPing (message) && decodeScannerReply (message.getData(), message.getSize(), reply))
        {
            // A plug-in's description is never the end of a reply: it waits in the queue for the
            // "DONE" (or "ERR") that follows it, or for the waiter's next wait slice, so that a
            // scan costs the scanning thread one wake-up, not one per plug-in.
            wakeWaiter = wakeWaiter || reply.type != ScannerReply::Type::plugin;
            replies.push_back (std::move (reply));
        }

        // The decision to notify is in a local variable by now, so the mutex can be released first
        // and the woken thread can take it directly.
        sl.unlock();

        if (wakeWaiter)
            changed.notify_all();
    }
}
