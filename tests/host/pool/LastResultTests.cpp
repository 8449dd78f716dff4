#include "HostTestSupport.h"

#include <zorva/pool/OutOfProcessScanner.h>
#include <zorva/pool/PerThreadResults.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// OutOfProcessScanner::getLastResult(): the calling thread's own, kept only while that thread lives,
// so that a host whose scans run on short-lived threads does not keep a result for each of them.
namespace zorva::test::lastresults
{
    namespace P = ZorvaTestPlugins;

    FileScanResult resultOf (const juce::String& file)
    {
        FileScanResult result;
        result.file = file;
        result.failureReason = juce::String::repeatedString ("x", 1000);
        return result;
    }

    /** A thread that sets a result, then waits until the test lets it end. */
    class WaitingThread
    {
    public:
        WaitingThread (PerThreadResults& results, juce::String file)
            : thread ([this, &results, file] {
                  results.set (resultOf (file));
                  seenOwn = results.get().file == file;

                  std::unique_lock<std::mutex> sl (lock);
                  hasSet = true;
                  changed.notify_all();
                  changed.wait (sl, [this] { return mayEnd; });
              })
        {
        }

        ~WaitingThread() { end(); }

        void waitUntilSet()
        {
            std::unique_lock<std::mutex> sl (lock);
            changed.wait (sl, [this] { return hasSet; });
        }

        void end()
        {
            {
                const std::lock_guard<std::mutex> sl (lock);
                mayEnd = true;
            }

            changed.notify_all();

            if (thread.joinable())
                thread.join();
        }

        std::atomic<bool> seenOwn { false };

    private:
        std::mutex lock;
        std::condition_variable changed;
        bool hasSet = false, mayEnd = false;
        std::thread thread;   // last: started once the rest is made
    };

    TEST (PerThreadResultsTest, AThreadsResultGoesWhenTheThreadEnds)
    {
        PerThreadResults results;

        for (int i = 0; i < 200; ++i)
        {
            const auto file = "/p/Short" + juce::String (i) + ".vst3";
            std::thread ([&] {
                results.set (resultOf (file));
                EXPECT_EQ (results.get().file, file);
            }).join();

            ASSERT_EQ (results.size(), 0u) << "kept after thread " << i << " ended";
        }

        // The calling thread's own stays while it lives, and a thread that set none sees none.
        results.set (resultOf ("/p/Main.vst3"));
        EXPECT_EQ (results.size(), 1u);
        EXPECT_EQ (results.get().file, "/p/Main.vst3");
        std::thread ([&] { EXPECT_TRUE (results.get().file.isEmpty()); }).join();
    }

    TEST (PerThreadResultsTest, EachLiveThreadKeepsItsOwnWhileOthersEndAndRead)
    {
        PerThreadResults results;
        std::vector<std::unique_ptr<WaitingThread>> threads;

        for (int i = 0; i < 8; ++i)
        {
            threads.push_back (std::make_unique<WaitingThread> (results, "/p/Live" + juce::String (i) + ".vst3"));
            threads.back()->waitUntilSet();
        }

        EXPECT_EQ (results.size(), 8u);

        // They end one by one while another thread reads its own and the count.
        std::atomic<bool> reading { true };
        std::thread reader ([&] {
            results.set (resultOf ("/p/Reader.vst3"));

            while (reading)
            {
                EXPECT_EQ (results.get().file, "/p/Reader.vst3");
                EXPECT_LE (results.size(), 9u);
            }
        });

        for (auto& thread : threads)
        {
            EXPECT_TRUE (thread->seenOwn);
            thread->end();
        }

        ASSERT_TRUE (waitUntil ([&] { return results.size() == 1; }));
        reading = false;
        reader.join();
        EXPECT_EQ (results.size(), 0u);
    }

    TEST (PerThreadResultsTest, AThreadMayOutliveTheResultsItSetIn)
    {
        auto results = std::make_unique<PerThreadResults>();
        WaitingThread thread (*results, "/p/Outliving.vst3");
        thread.waitUntilSet();

        results.reset();
        thread.end();   // finds them gone: nothing to take out

        // A new one starts empty, whatever the thread had set in the one that went before.
        PerThreadResults next;
        EXPECT_EQ (next.size(), 0u);
    }

    //==============================================================================
    using OutOfProcessLastResultTest = IsolatedHostTest;

    /** A thread's id is given again to a thread started after it ended (glibc reuses the ended
        thread's descriptor): the new thread must not see the last result of the one that ended,
        which a table by thread id, never emptied, kept for ever. */
    TEST_F (OutOfProcessLastResultTest, AThreadThatGetsTheIdOfOneThatEndedSeesNoResultOfIts)
    {
        {
            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            options.numJobs = 1;
            options.timeoutSeconds = 20.0;
            OutOfProcessScanner scanner (options);

            std::thread::id ended;

            std::thread ([&] {
                juce::VST3PluginFormat format;
                juce::OwnedArray<juce::PluginDescription> types;
                EXPECT_TRUE (scanner.findPluginTypesFor (format, types, P::One::bundlePath));
                EXPECT_EQ (scanner.getLastResult().file, P::One::bundlePath);
                ended = std::this_thread::get_id();
            }).join();

            std::optional<FileScanResult> seen;

            for (int i = 0; i < 100 && ! seen.has_value(); ++i)
            {
                std::thread ([&] {
                    if (std::this_thread::get_id() == ended)
                        seen = scanner.getLastResult();
                }).join();
            }

            if (! seen.has_value())
                GTEST_SKIP() << "no thread got the id of the one that ended";

            EXPECT_TRUE (seen->file.isEmpty()) << "it sees the result of the thread that ended: " << summarise (*seen);
        }

        expectNothingLeftBehind();
    }
}
