#pragma once

#include <zorva/ScannerMessages.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zorva
{
    /** The coordinator's end of the pipe to one scanner.

        Works without a JUCE message loop: callbacks arrive on the connection's own
        thread and go into a queue that the scanning thread waits on, and pings go
        out from a small thread of our own (the scanner drops a coordinator that is
        silent for 8 s).
    */
    class ScannerConnection : public juce::InterprocessConnection
    {
    public:
        ScannerConnection();
        ~ScannerConnection() override;

        /** Creates the FIFOs pipePath + "_in" and "_out" (which must not exist yet) and starts
            listening; call this before starting the scanner, which gives up if they are missing.
            A read that waits readTimeoutMs for its data loses the connection. */
        bool openPipe (const juce::String& pipePath, int readTimeoutMs = pipeTimeoutMs);

        /** Waits up to timeoutMs for the scanner's first message (it pings once connected). */
        bool waitForScanner (int timeoutMs);

        /** Sends the start block and starts pinging; call once waitForScanner() succeeded. */
        juce::Result start();

        /** Asks for the full descriptions ("DESC"); a scanner that does not know them sends "PLUG"s,
            and both decode into ScannerReply::Type::plugin. */
        bool sendScanRequest (const juce::String& formatName, const juce::String& fileOrIdentifier);
        bool sendQuit();

        /** Asks a checker (zorva-plugin-checker) to open and play one plug-in: "CHCK", holding at
            most memoryBoundMegabytes of resident memory (0: no bound). */
        bool sendCheckRequest (const juce::PluginDescription& description, int memoryBoundMegabytes = 0);

        /** Asks a checker for the audio classes of a module that JUCE 7 cannot list: "UCLS". */
        bool sendUtf16ClassesRequest (const juce::String& fileOrIdentifier);

        enum class WaitResult
        {
            reply,
            timedOut,
            connectionLost
        };

        /** Takes the next queued reply, waiting up to timeoutMs. Queued replies are handed
            out even after the connection was lost. A plug-in's description that arrives during
            the wait does not end it early: the reply that follows it (or the timeout) does. */
        WaitResult waitForReply (ScannerReply& reply, int timeoutMs);

        bool isConnectionLost() const;

        /** How many messages, pings included, have come from the scanner: one that runs pings
            every second, so a count that stays put says it has stopped answering. */
        int getNumMessagesReceived() const noexcept { return numMessagesReceived; }

        /** Stops pinging and closes the pipe; the FIFOs are removed. */
        void close();

        static constexpr juce::uint32 magicHeader = ScannerMessages::connectionMagicHeader;
        static constexpr int pipeTimeoutMs = 8000;

        /** How long start() waits for the scanner to open its end of the pipe for reading. */
        static constexpr int readerWaitMs = 8000;

    private:
        void connectionMade() override {}
        void connectionLost() override;
        void messageReceived (const juce::MemoryBlock& message) override;

        bool sendBlock (const juce::MemoryBlock& block);
        bool waitForReader (int timeoutMs) const;
        void pingUntilStopped();

        juce::String outgoingFifo;   // the FIFO we write to, which the scanner reads

        mutable std::mutex lock;
        std::condition_variable changed;        // a reply worth waking for, the first message, or the loss
        std::condition_variable pingsChanged;   // told to stop, or the loss: only the ping thread waits on it
        std::deque<ScannerReply> replies;
        bool heardFromScanner = false, lost = false, stopPinging = false;
        std::atomic<int> numMessagesReceived { 0 };

        std::mutex sendLock;
        std::thread pingThread;

        JUCE_DECLARE_NON_COPYABLE (ScannerConnection)
    };
}
