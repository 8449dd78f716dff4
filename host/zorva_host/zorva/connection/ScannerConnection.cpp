#include <zorva/connection/ScannerConnection.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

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
            return block.getSize() == specialBlockSize && block.matches (pingBlock, specialBlockSize);
        }

        template <typename WriteFields>
        juce::MemoryBlock makeMessage (WriteFields&& writeFields)
        {
            juce::MemoryOutputStream out;
            writeFields (out);
            return out.getMemoryBlock();
        }

        /** The fields of one reply, read from the start of its block; remembers the size of
            each field so that the block's length can be checked against them. */
        class ReplyFieldReader
        {
        public:
            ReplyFieldReader (const void* d, size_t s)  : data (static_cast<const char*> (d)), size (s) {}

            bool readString (juce::String& text)
            {
                const auto* start = data + position;
                const auto* end = static_cast<const char*> (std::memchr (start, 0, size - position));

                if (end == nullptr)
                    return false;

                const auto length = (size_t) (end - start);

                if (! juce::CharPointer_UTF8::isValidString (start, (int) length))
                    return false;

                text = juce::String::fromUTF8 (start, (int) length);
                return advance (length + 1);
            }

            bool readInt (int& value)
            {
                if (size - position < 4)
                    return false;

                value = (int) juce::ByteOrder::littleEndianInt (data + position);
                return advance (4);
            }

            bool readBool (bool& value)
            {
                if (size - position < 1 || (data[position] != 0 && data[position] != 1))
                    return false;

                value = data[position] != 0;
                return advance (1);
            }

            /** The scanner writes each field with one append to a growing juce::MemoryOutputStream
                and sends the whole block the stream reserved, so its length follows from the
                field sizes alone; a string cut short by an early terminator changes them. */
            bool blockLengthMatchesFields() const
            {
                size_t room = 0, used = 0;

                for (auto n : fieldSizes)
                {
                    const auto needed = used + n;

                    if (needed >= room)
                        room = (needed + std::min (needed / 2, (size_t) 1024 * 1024) + 32) & ~(size_t) 31;

                    used = needed;
                }

                return room == size;
            }

        private:
            bool advance (size_t n)
            {
                position += n;
                fieldSizes.push_back (n);
                return true;
            }

            const char* data;
            size_t size, position = 0;
            std::vector<size_t> fieldSizes;
        };
    }

    bool decodeScannerReply (const void* data, size_t size, ScannerReply& reply)
    {
        ReplyFieldReader in (data, size);
        juce::String type;

        if (size == 0 || ! in.readString (type))
            return false;

        reply = {};

        const auto malformed = [&]
        {
            reply = {};
            reply.type = ScannerReply::Type::malformed;
            reply.message = "the scanner sent a malformed \"" + type + "\" message";
            return true;
        };

        if (type == "PLUG")
        {
            reply.type = ScannerReply::Type::plugin;
            auto& d = reply.plugin;

            if (! (in.readString (d.name) && in.readString (d.pluginFormatName) && in.readString (d.manufacturerName)
                    && in.readString (d.version) && in.readString (d.fileOrIdentifier) && in.readInt (d.uniqueId)
                    && in.readBool (d.isInstrument) && in.readString (d.category))
                 || d.pluginFormatName != "VST3" || ! in.blockLengthMatchesFields())
                return malformed();

            return true;
        }

        if (type == "ERR")
        {
            reply.type = ScannerReply::Type::error;

            if (! (in.readString (reply.file) && in.readString (reply.message) && in.blockLengthMatchesFields()))
                return malformed();

            return true;
        }

        if (type == "DONE")
        {
            reply.type = ScannerReply::Type::done;
            return true;
        }

        return false;
    }

    ScannerConnection::ScannerConnection()
        : juce::InterprocessConnection (false, magicHeader)
    {
    }

    ScannerConnection::~ScannerConnection()
    {
        close();
    }

    bool ScannerConnection::openPipe (const juce::String& pipePath)
    {
        return createPipe (pipePath, pipeTimeoutMs, true);
    }

    bool ScannerConnection::waitForScanner (int timeoutMs)
    {
        std::unique_lock<std::mutex> sl (lock);
        return changed.wait_for (sl, std::chrono::milliseconds (timeoutMs),
                                 [this] { return heardFromScanner || lost; })
            && heardFromScanner;
    }

    juce::Result ScannerConnection::start()
    {
        if (! sendBlock ({ startBlock, specialBlockSize }))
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
            stopPinging = true;
        }

        changed.notify_all();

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

                if (changed.wait_for (sl, std::chrono::seconds (1), [this] { return stopPinging || lost; }))
                    return;
            }

            if (! sendBlock ({ pingBlock, specialBlockSize }))
            {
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
        heardFromScanner = true;

        if (ScannerReply reply; ! isPing (message) && decodeScannerReply (message.getData(), message.getSize(), reply))
            replies.push_back (std::move (reply));

        sl.unlock();
        changed.notify_all();
    }
}
