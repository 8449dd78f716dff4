/*
 * Exchanges blocks with one scanner process over a named pipe, so that a thread without a message
 * loop can send requests and wait for replies. The pipe is opened first, the scanner's first
 * message awaited, then start() sends the start block and begins pinging. Incoming blocks are
 * decoded on the connection's own thread into a queue that waitForReply() empties. One mutex
 * guards the queue and the flags, another keeps sends apart; sendBlock() takes the send mutex
 * first and then the state mutex, so it must not be called with the state mutex held.
 */
#include <zorva/ScannerConnection.h>

namespace zorva
{
    namespace
    {
        // The blocks JUCE's ChildProcessWorker understands besides our own messages.
        constexpr const char* startBlock = "__ipc_st";
        constexpr const char* pingBlock  = "__ipc_p_";
        constexpr size_t specialBlockSize = 8;

        bool isPing (const juce::MemoryBlock& block)
        {
            // The size is compared first, so a longer message that merely begins with the same 8
            // bytes is not taken for a ping.
            return block.getSize() == specialBlockSize && block.matches (pingBlock, specialBlockSize);
        }

        template <typename WriteFields>
        juce::MemoryBlock makeMessage (WriteFields&& writeFields)
        {
            juce::MemoryOutputStream out;
            writeFields (out);
            return out.getMemoryBlock();
        }
    }

    ScannerConnection::ScannerConnection()
        : juce::InterprocessConnection (false, magicHeader)
    {
    }

    ScannerConnection::~ScannerConnection()
    {
        // Has to happen here and not in the base class: both threads use this class's members and
        // overrides, which are gone once this destructor has finished.
        close();
    }

    bool ScannerConnection::openPipe (const juce::String& pipePath)
    {
        // The last argument makes creation fail if the pipe already exists, so two connections
        // cannot end up sharing one.
        return createPipe (pipePath, pipeTimeoutMs, true);
    }

    bool ScannerConnection::waitForScanner (int timeoutMs)
    {
        std::unique_lock<std::mutex> sl (lock);
        // A scanner that sent something and then vanished still counts as heard, so true does not
        // promise that the connection is still up.
        return changed.wait_for (sl, std::chrono::milliseconds (timeoutMs),
                                 [this] { return heardFromScanner || lost; })
            && heardFromScanner;
    }

    bool ScannerConnection::start()
    {
        if (! sendBlock ({ startBlock, specialBlockSize }))
            return false;

        const std::lock_guard<std::mutex> sl (lock);

        // A second call finds the thread joinable and starts no other; after close() the stop flag
        // stays set, so pinging cannot resume.
        if (! pingThread.joinable() && ! stopPinging)
            pingThread = std::thread ([this] { pingUntilStopped(); });

        return true;
    }

    bool ScannerConnection::sendScanRequest (const juce::String& formatName, const juce::String& fileOrIdentifier)
    {
        // The leading string is the message type and the receiver reads the fields in sequence, so
        // their order is part of the protocol.
        return sendBlock (makeMessage ([&] (juce::OutputStream& out)
                                       {
                                           out.writeString ("SCNO");
                                           out.writeString (formatName);
                                           out.writeString (fileOrIdentifier);
                                       }));
    }

    bool ScannerConnection::sendQuit()
    {
        return sendBlock (makeMessage ([] (juce::OutputStream& out) { out.writeString ("QUIT"); }));
    }

    bool ScannerConnection::sendBlock (const juce::MemoryBlock& block)
    {
        // The ping thread and the scanning thread both send; keep whole blocks apart.
        const std::lock_guard<std::mutex> sl (sendLock);

        if (isConnectionLost())
            return false;

        return sendMessage (block);
    }

    ScannerConnection::WaitResult ScannerConnection::waitForReply (ScannerReply& reply, int timeoutMs)
    {
        std::unique_lock<std::mutex> sl (lock);
        changed.wait_for (sl, std::chrono::milliseconds (timeoutMs), [this] { return ! replies.empty() || lost; });

        // Queued replies go before the loss: with two queued and the connection lost, two calls
        // return reply and the third connectionLost.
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
            // Set under the mutex, so that the ping thread cannot test its condition, miss the
            // notification and sleep on for its full second.
            stopPinging = true;
        }

        changed.notify_all();

        if (pingThread.joinable())
            pingThread.join();

        // The ping thread has been joined by now, so nothing sends during the disconnect; -1 waits
        // for the connection's thread without a limit, and no connectionLost() callback follows.
        disconnect (-1, Notify::no);
    }

    //==============================================================================
    void ScannerConnection::pingUntilStopped()
    {
        for (;;)
        {
            {
                std::unique_lock<std::mutex> sl (lock);

                // The wait doubles as the one-second ping interval: false means the second passed
                // with no reason to stop. The mutex is released before sending, because
                // sendBlock() locks it again.
                if (changed.wait_for (sl, std::chrono::seconds (1), [this] { return stopPinging || lost; }))
                    return;
            }

            if (! sendBlock ({ pingBlock, specialBlockSize }))
            {
                // A failed send is treated like a reported loss, which also wakes a thread sitting
                // in waitForReply().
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
    }

    void ScannerConnection::messageReceived (const juce::MemoryBlock& message)
    {
        std::unique_lock<std::mutex> sl (lock);
        // Any message sets this, a ping included, and that is what releases waitForScanner().
        heardFromScanner = true;

        if (! isPing (message))
        {
            // Fields are read in the order the scanner writes them; the block's padding is ignored.
            juce::MemoryInputStream in (message, false);
            // An unknown type matches no branch below and is dropped without queuing anything.
            const auto type = in.readString();
            ScannerReply reply;

            if (type == "PLUG")
            {
                reply.type = ScannerReply::Type::plugin;
                auto& d = reply.plugin;
                d.name             = in.readString();
                d.pluginFormatName = in.readString();
                d.manufacturerName = in.readString();
                d.version          = in.readString();
                d.fileOrIdentifier = in.readString();
                d.uniqueId         = in.readInt();
                d.isInstrument     = in.readBool();
                d.category         = in.readString();
                replies.push_back (std::move (reply));
            }
            else if (type == "ERR")
            {
                reply.type = ScannerReply::Type::error;
                reply.file    = in.readString();
                reply.message = in.readString();
                replies.push_back (std::move (reply));
            }
            else if (type == "DONE")
            {
                reply.type = ScannerReply::Type::done;
                replies.push_back (std::move (reply));
            }
        }

        // Unlocked before notifying, so that a woken waiter does not run straight into a mutex
        // still held here.
        sl.unlock();
        changed.notify_all();
    }
}
