#include "HostTestSupport.h"

#include <zorva/pool/OutOfProcessScanner.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// An OutOfProcessScanner's listener, slow or replaced while calls run on several threads: a slow one
// holds up only the call it runs on, and no listener hears a finish it did not hear start.
namespace zorva::test::listeners
{
    namespace P = ZorvaTestPlugins;
    using Outcome = FileScanResult::Outcome;

    /** Opened once, by the test; the listener calls that wait on it count themselves meanwhile. */
    class Gate
    {
    public:
        void wait()
        {
            std::unique_lock<std::mutex> sl (lock);
            ++numWaiting;
            opened.wait (sl, [this] { return isOpen; });
            --numWaiting;
        }

        void open()
        {
            {
                const std::lock_guard<std::mutex> sl (lock);
                isOpen = true;
            }

            opened.notify_all();
        }

        int getNumWaiting()
        {
            const std::lock_guard<std::mutex> sl (lock);
            return numWaiting;
        }

    private:
        std::mutex lock;
        std::condition_variable opened;
        bool isOpen = false;
        int numWaiting = 0;
    };

    /** Records what it hears; its fileStarted() for heldFile waits on the gate. Once the test has
        retired it (it was replaced), every call to it is counted as a fault. */
    class RecordingListener : public ScanProgressListener
    {
    public:
        struct Event
        {
            bool started;
            juce::String file;
            std::thread::id thread;
            Outcome outcome;   // of a finish
        };

        RecordingListener (Gate* g = nullptr, juce::String fileToHold = {}) : gate (g), heldFile (std::move (fileToHold)) {}

        void fileStarted (const juce::String& bundlePath) override
        {
            record ({ true, bundlePath, std::this_thread::get_id(), Outcome::scanned });

            if (gate != nullptr && bundlePath == heldFile)
                gate->wait();
        }

        void fileFinished (const FileScanResult& result) override
        {
            record ({ false, result.file, std::this_thread::get_id(), result.outcome });
        }

        void fileRevised (const FileScanResult&) override { countIfRetired(); }
        void scannerDoesNotStart (const juce::String&) override { countIfRetired(); }

        std::vector<Event> getEvents()
        {
            const std::lock_guard<std::mutex> sl (lock);
            return events;
        }

        /** The outcomes of the finishes heard for a file, in order. */
        std::vector<Outcome> finishesOf (const juce::String& file)
        {
            std::vector<Outcome> outcomes;

            for (const auto& e : getEvents())
                if (! e.started && e.file == file)
                    outcomes.push_back (e.outcome);

            return outcomes;
        }

        int numStartsOf (const juce::String& file)
        {
            auto n = 0;

            for (const auto& e : getEvents())
                n += e.started && e.file == file ? 1 : 0;

            return n;
        }

        /** Each finish after a start of the same file on the same thread, not yet finished; returns
            how many starts are left without their finish. Fails the test for a finish without one. */
        int checkEachFinishFollowsItsStart()
        {
            std::map<std::thread::id, std::vector<juce::String>> open;
            auto unpaired = 0;

            for (const auto& e : getEvents())
            {
                auto& started = open[e.thread];

                if (e.started)
                {
                    started.push_back (e.file);
                    continue;
                }

                if (started.empty() || started.back() != e.file)
                {
                    ADD_FAILURE() << "a finish of " << e.file << " without its start";
                    continue;
                }

                started.pop_back();
            }

            for (const auto& [thread, files] : open)
                unpaired += (int) files.size();

            return unpaired;
        }

        void retire() { retired = true; }
        int getNumCallsAfterRetirement() const { return callsAfterRetirement.load(); }

    private:
        void record (Event event)
        {
            countIfRetired();
            const std::lock_guard<std::mutex> sl (lock);
            events.push_back (std::move (event));
        }

        void countIfRetired()
        {
            if (retired)
                ++callsAfterRetirement;
        }

        Gate* const gate;
        const juce::String heldFile;
        std::atomic<bool> retired { false };
        std::atomic<int> callsAfterRetirement { 0 };

        std::mutex lock;
        std::vector<Event> events;
    };

    /** One findPluginTypesFor() on a thread of its own, joined when this goes. Reads nothing of the
        scanner once the call has returned: a test may destroy the scanner meanwhile. */
    class ScanCall
    {
    public:
        ScanCall (OutOfProcessScanner& scanner, juce::String file)
            : bundlePath (std::move (file)),
              thread ([this, &scanner] {
                  juce::VST3PluginFormat format;
                  juce::OwnedArray<juce::PluginDescription> types;
                  kept = scanner.findPluginTypesFor (format, types, bundlePath);
                  done = true;
              })
        {
        }

        ~ScanCall() { thread.join(); }

        bool isDone() const { return done.load(); }

        const juce::String bundlePath;
        std::atomic<bool> kept { false }, done { false };

    private:
        std::thread thread;   // last: started once the rest is made

        JUCE_DECLARE_NON_COPYABLE (ScanCall)
    };

    ScanOptions scanOptions (int numJobs)
    {
        ScanOptions options;
        options.scannerExecutable = scannerExecutable();
        options.numJobs = numJobs;
        options.timeoutSeconds = 100.0;   // no scan here ends by its time limit
        return options;
    }

    //==============================================================================
    enum class Ending
    {
        cancel,
        destroy
    };

    struct EndingCase
    {
        const char* name;
        Ending ending;
    };

    void PrintTo (const EndingCase& c, std::ostream* os) { *os << c.name; }

    class SlowListenerTest : public IsolatedHostTest,
                             public ::testing::WithParamInterface<EndingCase>
    {};

    /** Each call tells the listener on its own thread: one held inside it (a listener that takes its
        time, or blocks) holds up no other call. So a cancel or a destructor ends the calls under
        way at once, each hearing its cancelled finish, while the held one is still held; the
        destructor then waits for that one alone. */
    TEST_P (SlowListenerTest, HoldsUpOnlyTheCallItRunsOn)
    {
        Gate gate;
        RecordingListener listener (&gate, P::One::bundlePath);
        auto scanner = std::make_unique<OutOfProcessScanner> (scanOptions (3), &listener);
        std::thread destroying;

        {
            // Two scans that end only when they are cancelled, each on a scanner of its own.
            ScanCall hang1 (*scanner, P::Hang::bundlePath), hang2 (*scanner, P::Hang::bundlePath);
            ASSERT_TRUE (waitUntil ([&] { return scanner->getNumScannersLaunched() == 2; }));

            ScanCall held (*scanner, P::One::bundlePath);
            ASSERT_TRUE (waitUntil ([&] { return gate.getNumWaiting() == 1; })) << "the listener holds the call for One";

            if (GetParam().ending == Ending::cancel)
                scanner->cancel();
            else
                destroying = std::thread ([&] { scanner.reset(); });

            EXPECT_TRUE (waitUntil ([&] { return hang1.isDone() && hang2.isDone(); })) << "the hangs waited for the held call";
            EXPECT_EQ (gate.getNumWaiting(), 1);
            EXPECT_FALSE (held.isDone());
            EXPECT_EQ (listener.finishesOf (P::Hang::bundlePath), std::vector<Outcome> (2, Outcome::cancelled));
            EXPECT_TRUE (hang1.kept && hang2.kept) << "a cancelled file is not blocklisted";

            gate.open();

            if (destroying.joinable())
                destroying.join();

            EXPECT_TRUE (waitUntil ([&] { return held.isDone(); }));
        }

        EXPECT_EQ (listener.finishesOf (P::One::bundlePath), std::vector<Outcome> { Outcome::cancelled });
        EXPECT_EQ (listener.checkEachFinishFollowsItsStart(), 0);

        scanner.reset();
        expectNothingLeftBehind();
    }

    INSTANTIATE_TEST_SUITE_P (Endings, SlowListenerTest,
                              ::testing::Values (EndingCase { "Cancel", Ending::cancel }, EndingCase { "Destructor", Ending::destroy }),
                              [] (const auto& testInfo) { return std::string (testInfo.param.name); });

    //==============================================================================
    using ListenerSwapTest = IsolatedHostTest;

    /** setListener() takes effect at once, and then waits only for a call inside the old listener:
        not for the calls that begin meanwhile, which the new one hears, nor for a scan under way.
        A call under way when the listener was replaced tells nobody that it finished: the old one is
        called no more, and the new one never heard it start. */
    TEST_F (ListenerSwapTest, ReplacingTheListenerWaitsOnlyForTheCallInsideTheOldOne)
    {
        Gate gate;
        RecordingListener first (&gate, P::One::bundlePath), second;

        {
            OutOfProcessScanner scanner (scanOptions (2), &first);

            ScanCall hang (scanner, P::Hang::bundlePath);
            ASSERT_TRUE (waitUntil ([&] { return scanner.getNumScannersLaunched() == 1 && first.numStartsOf (P::Hang::bundlePath) == 1; }));

            ScanCall held (scanner, P::One::bundlePath);
            ASSERT_TRUE (waitUntil ([&] { return gate.getNumWaiting() == 1; })) << "the first listener holds the call for One";

            std::atomic<bool> replaced { false };
            std::thread replacing ([&] {
                scanner.setListener (&second);
                replaced = true;
            });

            // Call after call, until one reaches the new listener: none of them is held meanwhile.
            std::vector<std::unique_ptr<ScanCall>> calls;
            const auto secondHeardAFile = waitUntil ([&] {
                if (calls.empty() || calls.back()->isDone())
                    calls.push_back (std::make_unique<ScanCall> (scanner, P::Three::bundlePath));

                return ! second.finishesOf (P::Three::bundlePath).empty();
            });

            EXPECT_TRUE (secondHeardAFile) << "the calls after the swap waited for the held one";
            EXPECT_FALSE (replaced) << "setListener() returned while a call was inside the listener it replaced";
            EXPECT_FALSE (hang.isDone());

            gate.open();
            replacing.join();
            first.retire();

            EXPECT_FALSE (hang.isDone()) << "setListener() waited for the scan under way";

            // The last call made may still have been under way when the first reached the new
            // listener: once every one has ended, each that the new listener heard start finished.
            ASSERT_TRUE (waitUntil ([&] { return std::all_of (calls.begin(), calls.end(), [] (auto& c) { return c->isDone(); }); }));
            const auto finishes = second.finishesOf (P::Three::bundlePath);
            EXPECT_FALSE (finishes.empty());
            EXPECT_EQ (finishes, std::vector<Outcome> (finishes.size(), Outcome::scanned));
            EXPECT_EQ ((int) finishes.size(), second.numStartsOf (P::Three::bundlePath));

            // The hang's start went to the first listener: its finish goes to nobody.
            scanner.cancel();
            ASSERT_TRUE (waitUntil ([&] { return hang.isDone() && held.isDone(); }));
            EXPECT_TRUE (hang.kept);
            calls.clear();
        }

        EXPECT_EQ (first.getNumCallsAfterRetirement(), 0);
        EXPECT_EQ (first.finishesOf (P::Hang::bundlePath).size(), 0u);
        EXPECT_EQ (first.finishesOf (P::One::bundlePath).size(), 0u);
        EXPECT_EQ (second.numStartsOf (P::Hang::bundlePath), 0);
        EXPECT_EQ (second.finishesOf (P::Hang::bundlePath).size(), 0u) << "a finish the second listener never heard start";
        EXPECT_EQ (second.finishesOf (P::One::bundlePath).size(), 0u) << "a finish the second listener never heard start";
        EXPECT_EQ (second.checkEachFinishFollowsItsStart(), 0) << "the second listener was never replaced: all its starts finish";

        expectNothingLeftBehind();
    }

    /** A listener may replace itself from inside its own call (a host that stops listening once it
        has heard enough): setListener() then waits for no call of its own thread, and the call it
        came from goes on, telling nobody of its finish. */
    TEST_F (ListenerSwapTest, AListenerMayReplaceItselfFromInsideItsCall)
    {
        RecordingListener next;

        struct Replacing : RecordingListener
        {
            void fileStarted (const juce::String& bundlePath) override
            {
                RecordingListener::fileStarted (bundlePath);
                scanner->setListener (replacement);
                retire();
            }

            OutOfProcessScanner* scanner = nullptr;
            ScanProgressListener* replacement = nullptr;
        } first;

        {
            OutOfProcessScanner scanner (scanOptions (1), &first);
            first.scanner = &scanner;
            first.replacement = &next;

            for (const auto* file : { P::One::bundlePath, P::Three::bundlePath })
            {
                juce::VST3PluginFormat format;
                juce::OwnedArray<juce::PluginDescription> types;
                EXPECT_TRUE (scanner.findPluginTypesFor (format, types, file));
                EXPECT_FALSE (types.isEmpty());
            }
        }

        EXPECT_EQ (first.getNumCallsAfterRetirement(), 0);
        EXPECT_EQ (first.numStartsOf (P::One::bundlePath), 1);
        EXPECT_TRUE (first.finishesOf (P::One::bundlePath).empty());
        EXPECT_EQ (next.numStartsOf (P::One::bundlePath), 0);
        EXPECT_TRUE (next.finishesOf (P::One::bundlePath).empty()) << "a finish the next listener never heard start";
        EXPECT_EQ (next.finishesOf (P::Three::bundlePath), std::vector<Outcome> { Outcome::scanned });
        expectNothingLeftBehind();
    }

    /** Listeners replaced over and over while three threads scan: each hears finishes only of files it
        heard start, none after it was replaced, and the last one every finish of the starts it heard. */
    TEST_F (ListenerSwapTest, NoListenerHearsAFinishWithoutItsStartOrAfterItWasReplaced)
    {
        std::vector<std::unique_ptr<RecordingListener>> listeners;
        listeners.push_back (std::make_unique<RecordingListener>());

        {
            OutOfProcessScanner scanner (scanOptions (3), listeners.back().get());
            std::atomic<int> numScanning { 3 };
            std::vector<std::thread> threads;

            for (int t = 0; t < 3; ++t)
            {
                threads.emplace_back ([&] {
                    juce::VST3PluginFormat format;

                    for (int i = 0; i < 12; ++i)
                    {
                        juce::OwnedArray<juce::PluginDescription> types;
                        EXPECT_TRUE (scanner.findPluginTypesFor (format, types, i % 2 == 0 ? P::One::bundlePath : P::Three::bundlePath));
                        EXPECT_FALSE (types.isEmpty());
                    }

                    --numScanning;
                });
            }

            // A new listener as soon as the last one has heard something, so that swaps fall between
            // the starts and finishes of calls under way.
            while (numScanning > 0)
            {
                if (! waitUntil ([&] { return numScanning == 0 || ! listeners.back()->getEvents().empty(); }))
                    break;
                listeners.push_back (std::make_unique<RecordingListener>());
                scanner.setListener (listeners.back().get());
                listeners[listeners.size() - 2]->retire();
            }

            for (auto& thread : threads)
                thread.join();
        }

        auto numFinishes = 0;

        for (auto& listener : listeners)
        {
            SCOPED_TRACE ("listener " + std::to_string (&listener - listeners.data()) + " of " + std::to_string (listeners.size()));
            EXPECT_EQ (listener->getNumCallsAfterRetirement(), 0);
            const auto unpaired = listener->checkEachFinishFollowsItsStart();

            if (listener == listeners.back())
                EXPECT_EQ (unpaired, 0);

            for (const auto& e : listener->getEvents())
                numFinishes += e.started ? 0 : 1;
        }

        EXPECT_GT (numFinishes, 0);
        expectNothingLeftBehind();
    }
}
