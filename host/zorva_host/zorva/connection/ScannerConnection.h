#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zorva
{
    /** One answer from the scanner to a "SCNO" request. */
    struct ScannerReply
    {
        enum class Type { plugin, error, done, malformed };

        Type type = Type::done;
        juce::PluginDescription plugin;     // Type::plugin: the fields the scanner sends
        juce::String file, message;         // Type::error; Type::malformed: what was wrong, in message
    };

    /** Decodes one block from the scanner (not a ping). Returns false for a block that is
        not a reply at all (an unknown tag, an empty block), which is ignored.

        A "PLUG" or "ERR" must parse into exactly its fields: every string ends inside the
        block and is valid UTF-8, the bool is 0 or 1, a "PLUG" names the "VST3" format,
        and the block is exactly as long as the scanner's stream makes one for these
        fields. Anything else is Type::malformed rather than a misread reply.
    */
    bool decodeScannerReply (const void* data, size_t size, ScannerReply& reply);

    /** The coordinator's end of the pipe to one scanner.

        Works without a JUCE message loop: callbacks arrive on the connection's own
        thread and go into a queue that the scanning thread waits on, and pings go
        out from a small thread of our own (the scanner drops a coordinator that is
        silent for 8 s).
    */
    class ScannerConnection  : public juce::InterprocessConnection
    {
    public:
        ScannerConnection();
        ~ScannerConnection() override;

        /** Creates the FIFOs pipePath + "_in" and "_out" (which must not exist yet) and starts
            listening; call this before starting the scanner, which gives up if they are missing. */
        bool openPipe (const juce::String& pipePath);

        /** Waits up to timeoutMs for the scanner's first message (it pings once connected). */
        bool waitForScanner (int timeoutMs);

        /** Sends the start block and starts pinging; call once waitForScanner() succeeded. */
        juce::Result start();

        bool sendScanRequest (const juce::String& formatName, const juce::String& fileOrIdentifier);
        bool sendQuit();

        enum class WaitResult { reply, timedOut, connectionLost };

        /** Takes the next queued reply, waiting up to timeoutMs. Queued replies are handed
            out even after the connection was lost. */
        WaitResult waitForReply (ScannerReply& reply, int timeoutMs);

        bool isConnectionLost() const;

        /** Stops pinging and closes the pipe; the FIFOs are removed. */
        void close();

        static constexpr juce::uint32 magicHeader = 0x712baf04;
        static constexpr int pipeTimeoutMs = 8000;

    private:
        void connectionMade() override {}
        void connectionLost() override;
        void messageReceived (const juce::MemoryBlock& message) override;

        bool sendBlock (const juce::MemoryBlock& block);
        void pingUntilStopped();

        mutable std::mutex lock;
        std::condition_variable changed;
        std::deque<ScannerReply> replies;
        bool heardFromScanner = false, lost = false, stopPinging = false;

        std::mutex sendLock;
        std::thread pingThread;

        JUCE_DECLARE_NON_COPYABLE (ScannerConnection)
    };
}
