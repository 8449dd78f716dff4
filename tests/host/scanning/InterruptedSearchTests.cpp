#include "CapturingLogger.h"
#include "HostTestSupport.h"

#include <zorva/pool/OutOfProcessScanner.h>
#include <zorva/pool/ScanPool.h>
#include <zorva/scanning/CulpritSearch.h>
#include <zorva/ScannerMessages.h>

#include <functional>
#include <mutex>
#include <thread>

// A culprit search, or a re-check of a late death, that the caller gives up on while a probe runs:
// cancelled, like any scan the caller gave up on, never a verdict on the file or on a suspect.
namespace zorva::test::interrupted
{
    namespace P = ZorvaTestPlugins;
    namespace G = P::Gather;
    using Outcome = FileScanResult::Outcome;

    /** The scans are LateCrash, then Gather, then the Victim, in one scanner: the Victim sets off
        LateCrash's crash there, passes alone, and the search probes Gather first, the latest
        suspect. Gather's scans wait for gatherCount files in the gather folder: the first finds it
        full (the test has put two there), and once it is finished the listener takes those out,
        so that the probe of Gather waits until the test gives up on it. */
    class InterruptedSearchTest : public IsolatedHostTest
    {
    protected:
        void SetUp() override
        {
            for (auto* name : { "other-scan-1", "other-scan-2" })
                ASSERT_TRUE (gatherFolder.getFile().getChildFile (name).replaceWithText ("\n"));
        }

        int numGatherFiles() const { return gatherFolder.getContents().size(); }

        static ScanOptions scanOptions()
        {
            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            options.numJobs = 1;
            options.timeoutSeconds = 20.0;
            return options;
        }

        /** Hears every file; takes the other scans' files out once Gather has been scanned. */
        struct Listener : ScanProgressListener
        {
            explicit Listener (const juce::File& folder) : gatherFolder (folder) {}

            void fileFinished (const FileScanResult& result) override
            {
                if (result.file == G::bundlePath)
                    for (auto* name : { "other-scan-1", "other-scan-2" })
                        gatherFolder.getChildFile (name).deleteFile();

                const std::lock_guard<std::mutex> sl (lock);
                finished.push_back (result);
            }

            void fileRevised (const FileScanResult& result) override
            {
                const std::lock_guard<std::mutex> sl (lock);
                revised.push_back (result);
            }

            std::optional<FileScanResult> finishOf (const juce::String& file)
            {
                const std::lock_guard<std::mutex> sl (lock);

                for (const auto& r : finished)
                    if (r.file == file)
                        return r;

                return {};
            }

            size_t numRevised()
            {
                const std::lock_guard<std::mutex> sl (lock);
                return revised.size();
            }

            const juce::File gatherFolder;
            std::mutex lock;
            std::vector<FileScanResult> finished, revised;
        };

        static void expectCancelled (const FileScanResult& result)
        {
            EXPECT_EQ (result.file, P::Victim::bundlePath);
            EXPECT_EQ (result.outcome, Outcome::cancelled) << summarise (result) << "; note: " << result.note;
            EXPECT_EQ (result.failureReason, FileScanResult::cancelledReason);
            EXPECT_TRUE (result.note.isEmpty()) << result.note;
            EXPECT_TRUE (result.plugins.isEmpty());
        }

        ScopedEnvironmentVariable lateCrashDelay { P::LateCrash::delayVariable, "600000" };
        ScratchDirectory gatherFolder;
        ScopedEnvironmentVariable gatherDirectory { G::gatherDirectoryVariable, gatherFolder.getFile().getFullPathName().toStdString() };
        ScopedEnvironmentVariable gatherCount { G::gatherCountVariable, "3" };
        CapturingLogger logger;
    };

    //==============================================================================
    enum class Interruption
    {
        cancel,       // OutOfProcessScanner::cancel()
        destroy,      // the scanner's destructor
        jobMustExit,  // the ThreadPoolJob the call runs in is told to exit
        threadMustExit
    };

    struct InterruptionCase
    {
        const char* name;
        Interruption how;
    };

    void PrintTo (const InterruptionCase& c, std::ostream* os) { *os << c.name; }

    /** Runs one call the way the case's host runs scans: on a std::thread, in a ThreadPoolJob, or
        on a juce::Thread; stop() tells that job or thread to exit. */
    class HostCall
    {
    public:
        HostCall (Interruption how, std::function<void()> call)
        {
            if (how == Interruption::jobMustExit)
            {
                job = std::make_unique<Job> (std::move (call), done);
                pool = std::make_unique<juce::ThreadPool> (1);
                pool->addJob (job.get(), false);
            }
            else if (how == Interruption::threadMustExit)
            {
                thread = std::make_unique<Thread> (std::move (call), done);
                thread->startThread();
            }
            else
            {
                plain = std::thread ([this, call] {
                    call();
                    done = true;
                });
            }
        }

        ~HostCall()
        {
            if (plain.joinable())
                plain.join();

            if (thread != nullptr)
                thread->waitForThreadToExit (-1);

            pool.reset();   // waits for the job
        }

        void stop()
        {
            if (job != nullptr)
                job->signalJobShouldExit();

            if (thread != nullptr)
                thread->signalThreadShouldExit();
        }

        bool isDone() const { return done.load(); }

    private:
        struct Job : juce::ThreadPoolJob
        {
            Job (std::function<void()> f, std::atomic<bool>& d) : juce::ThreadPoolJob ("victim"), call (std::move (f)), done (d) {}
            JobStatus runJob() override { call(); done = true; return jobHasFinished; }
            const std::function<void()> call;
            std::atomic<bool>& done;
        };

        struct Thread : juce::Thread
        {
            Thread (std::function<void()> f, std::atomic<bool>& d) : juce::Thread ("victim"), call (std::move (f)), done (d) {}
            void run() override { call(); done = true; }
            const std::function<void()> call;
            std::atomic<bool>& done;
        };

        std::atomic<bool> done { false };
        std::thread plain;
        std::unique_ptr<Job> job;
        std::unique_ptr<juce::ThreadPool> pool;
        std::unique_ptr<Thread> thread;
    };

    class InterruptedHostSearchTest : public InterruptedSearchTest,
                                      public ::testing::WithParamInterface<InterruptionCase>
    {};

    TEST_P (InterruptedHostSearchTest, LeavesTheFileCancelledWithoutANoteAndRevisesNothing)
    {
        const auto how = GetParam().how;
        Listener listener (gatherFolder.getFile());
        juce::VST3PluginFormat format;
        auto scanner = std::make_unique<OutOfProcessScanner> (scanOptions(), &listener);

        for (const auto* file : { P::LateCrash::bundlePath, G::bundlePath })
        {
            juce::OwnedArray<juce::PluginDescription> types;
            ASSERT_TRUE (scanner->findPluginTypesFor (format, types, file));
            ASSERT_EQ (types.size(), 1) << summarise (scanner->getLastResult());
        }

        ASSERT_EQ (numGatherFiles(), 1) << "the listener took the other scans' files out";

        std::atomic<bool> kept { false };
        std::atomic<int> numTypes { -1 };

        {
            HostCall victim (how, [&, s = scanner.get()] {
                juce::VST3PluginFormat victimFormat;
                juce::OwnedArray<juce::PluginDescription> types;
                kept = s->findPluginTypesFor (victimFormat, types, P::Victim::bundlePath);
                numTypes = types.size();
            });

            // The reused scanner died, the Victim passed alone, and the probe of Gather has begun.
            ASSERT_TRUE (waitUntil ([&] { return numGatherFiles() == 2; })) << "the search never probed Gather";
            EXPECT_EQ (scanner->getNumScannersLaunched(), 3) << "the reused scanner, the Victim's alone, Gather's probe";

            switch (how)
            {
                case Interruption::cancel: scanner->cancel(); break;
                case Interruption::destroy: scanner.reset(); break;
                case Interruption::jobMustExit:
                case Interruption::threadMustExit: victim.stop(); break;
            }

            ASSERT_TRUE (waitUntil ([&] { return victim.isDone(); }));
        }

        const auto result = listener.finishOf (P::Victim::bundlePath);
        ASSERT_TRUE (result.has_value());
        expectCancelled (*result);
        EXPECT_TRUE (kept) << "a cancelled file is not blocklisted";
        EXPECT_EQ (numTypes, 0);
        EXPECT_TRUE (logger.linesContaining (P::Victim::bundlePath).isEmpty()) << logger.getText();

        if (scanner != nullptr)
        {
            EXPECT_EQ (scanner->getCancelledFiles(), juce::StringArray (P::Victim::bundlePath));
            scanner->scanFinished();
            EXPECT_TRUE (scanner->takeRevisedResults().empty()) << "a suspect was judged by an interrupted probe";
            scanner.reset();
        }

        EXPECT_EQ (listener.numRevised(), 0u);
        expectNothingLeftBehind();
    }

    INSTANTIATE_TEST_SUITE_P (Interruptions, InterruptedHostSearchTest,
                              ::testing::Values (InterruptionCase { "Cancel", Interruption::cancel },
                                                 InterruptionCase { "Destructor", Interruption::destroy },
                                                 InterruptionCase { "JobMustExit", Interruption::jobMustExit },
                                                 InterruptionCase { "ThreadMustExit", Interruption::threadMustExit }),
                              [] (const auto& testInfo) { return std::string (testInfo.param.name); });

    //==============================================================================
    /** Longest first: LateCrash, Gather, the Victim, all on the one worker. */
    const ScanCostEstimates inScanOrder { { P::LateCrash::bundlePath, 3.0 }, { G::bundlePath, 2.0 }, { P::Victim::bundlePath, 1.0 } };

    /** A pool's cancel() while the search probes: the Victim, cut short, is left out like any file
        a cancel cut short, and no suspect is revised. */
    TEST_F (InterruptedSearchTest, APoolLeavesOutTheFileWhoseSearchItCancelled)
    {
        Listener listener (gatherFolder.getFile());
        std::vector<FileScanResult> results;

        {
            ScanPool pool (scanOptions());

            std::thread scanning ([&] {
                results = pool.scanFiles ({ P::LateCrash::bundlePath, G::bundlePath, P::Victim::bundlePath }, &listener, inScanOrder);
            });

            const auto probing = waitUntil ([&] { return listener.finishOf (G::bundlePath).has_value() && numGatherFiles() == 2; });
            EXPECT_TRUE (probing) << "the search never probed Gather";
            EXPECT_EQ (pool.getNumScannersLaunched(), probing ? 3 : pool.getNumScannersLaunched());

            pool.cancel();
            scanning.join();
        }

        juce::StringArray files;

        for (const auto& r : results)
        {
            files.add (r.file);
            EXPECT_EQ (r.outcome, Outcome::scanned) << summarise (r);
            EXPECT_TRUE (r.note.isEmpty()) << r.file << ": " << r.note;
        }

        EXPECT_EQ (files, juce::StringArray (G::bundlePath, P::LateCrash::bundlePath)) << "the Victim came back as a verdict";
        EXPECT_EQ (listener.numRevised(), 0u);
        expectNothingLeftBehind();
    }

    /** A file that died late before is watched alone again; a cancel while its scanner is watched,
        after it was listed, is no proof that it no longer dies: it is left out, not passed. */
    TEST_F (InterruptedSearchTest, APoolLeavesOutALateDeathWhoseRecheckItCancelled)
    {
        FileScanResult previous;
        previous.file = P::One::bundlePath;
        previous.outcome = Outcome::diedAfterListing;
        previous.scannerEnd = { 11, 0, 100.0 };   // watched for the whole time limit
        previous.failureReason = CulpritSearch::describeLateDeath (previous.outcome, previous.scannerEnd);

        const auto doneSent = [&] {
            for (const auto& log : runtimeDirectory.getFile().findChildFiles (juce::File::findFiles, true, ScannerMessages::logFileWildcard))
                if (log.loadFileAsString().contains (ScannerLog::doneSent))
                    return true;

            return false;
        };

        std::vector<FileScanResult> results;

        {
            ScanPool pool (scanOptions());

            std::thread scanning ([&] { results = pool.scanFiles ({ P::One::bundlePath }, nullptr, {}, { { P::One::bundlePath, previous } }); });

            EXPECT_TRUE (waitUntil (doneSent)) << "One was never listed alone";
            pool.cancel();
            scanning.join();
        }

        EXPECT_TRUE (results.empty()) << summarise (results.front());
        expectNothingLeftBehind();
    }
}
