/*
 * Runs the scanner under juce::ChildProcessCoordinator, sends it one scan request and checks that
 * it answers with a PLUG message for each class and then DONE. JUCE may deliver the replies on a
 * background thread, so the recorder stores them under a lock and signals a condition variable on
 * which the test waits.
 */
#include "HostTestSupport.h"

#include <condition_variable>
#include <deque>

namespace zorva::test
{
    /** JUCE's own coordinator, recording what the worker sends. */
    class RecordingCoordinator  : public juce::ChildProcessCoordinator
    {
    public:
        // Ends the connection while the lock and the message queue still exist; left to the base
        // destructor, a late message could arrive after they are gone.
        ~RecordingCoordinator() override    { killWorkerProcess(); }

        void handleMessageFromWorker (const juce::MemoryBlock& message) override
        {
            juce::MemoryInputStream in (message, false);
            const std::lock_guard<std::mutex> sl (lock);
            auto& fields = messages.emplace_back();
            fields.add (in.readString());

            // Five more strings follow only in a PLUG message. The test compares fields 1, 2, 3
            // and 5: name, format, vendor and path.
            if (fields[0] == "PLUG")
                for (int i = 0; i < 5; ++i)
                    fields.add (in.readString());

            changed.notify_all();
        }

        bool waitForDone (int timeoutMs)
        {
            std::unique_lock<std::mutex> sl (lock);
            // The predicate is tested before waiting too, so a DONE that came early is not missed.
            return changed.wait_for (sl, std::chrono::milliseconds (timeoutMs),
                                     [this] { return ! messages.empty() && messages.back()[0] == "DONE"; });
        }

        std::mutex lock;
        std::condition_variable changed;
        std::deque<juce::StringArray> messages;
    };

    TEST (ScannerProtocol, StillServesJucesChildProcessCoordinator)
    {
        RecordingCoordinator coordinator;

        // streamFlags 0: the worker's output goes to /dev/null rather than to a pipe nobody reads.
        ASSERT_TRUE (coordinator.launchWorkerProcess (scannerExecutable(), "zorva-plugin-scanner", 0, 0));

        juce::MemoryOutputStream request;
        request.writeString ("SCNO");
        request.writeString ("VST3");
        request.writeString (ZorvaTestPlugins::Three::bundlePath);
        ASSERT_TRUE (coordinator.sendMessageToWorker (request.getMemoryBlock()));

        ASSERT_TRUE (coordinator.waitForDone ((int) eventTimeout.count()));

        // JUCE's "kill" block makes the worker quit in order; JUCE does not reap it, so we do.
        coordinator.killWorkerProcess();
        EXPECT_TRUE (exitedWithStatus (waitForChildExit (-1), 0));

        const std::lock_guard<std::mutex> sl (coordinator.lock);
        const auto& classes = ZorvaTestPlugins::Three::classes;
        // The extra message is DONE. Asserted because the loop indexes messages by class.
        ASSERT_EQ (coordinator.messages.size(), classes.size() + 1);

        for (size_t i = 0; i < classes.size(); ++i)
        {
            const auto& fields = coordinator.messages[i];
            EXPECT_EQ (fields[0], "PLUG");
            EXPECT_EQ (fields[1], classes[i].name);
            EXPECT_EQ (fields[2], "VST3");
            EXPECT_EQ (fields[3], ZorvaTestPlugins::vendor);
            EXPECT_EQ (fields[5], ZorvaTestPlugins::Three::bundlePath);
        }
    }
}
