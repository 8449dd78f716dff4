#include "CapturingLogger.h"
#include "HostTestSupport.h"

#include <zorva/pool/OutOfProcessScanner.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/scanning/ScannerSession.h>

#include <mutex>
#include <thread>

// A host's whole life around a scan: the scanner destroyed while other threads scan, the
// scans cancelled every way a host cancels them, and the scanners closed when a scan ends.
namespace zorva::test::life
{
    namespace P = ZorvaTestPlugins;

    ScanOptions scanOptions (int numJobs, juce::File executable = scannerExecutable())
    {
        ScanOptions options;
        options.scannerExecutable = std::move (executable);
        options.numJobs = numJobs;
        options.timeoutSeconds = 20.0;   // no scan here should end by its time limit: a scan that does was not cancelled
        return options;
    }

    /** What one call to findPluginTypesFor (or scanAndAddFile) returned. */
    struct CallRecord
    {
        std::atomic<bool> running { false }, done { false };
        bool kept = false;
        int numTypes = -1;
        FileScanResult result;   // read only once done
    };

    /** Scans a file on the calling thread, through the list if there is one (its scanner then
        decides what is blocklisted); with keepResult, asks the scanner afterwards for the outcome. */
    /** The VST3 format, noting when a call asks its name: the call is then under way. */
    struct NotingFormat : public juce::VST3PluginFormat
    {
        explicit NotingFormat (std::atomic<bool>& flag) : asked (flag) {}

        juce::String getName() const override
        {
            asked = true;
            return juce::VST3PluginFormat::getName();
        }

        std::atomic<bool>& asked;
    };

    void runScan (OutOfProcessScanner& scanner, juce::KnownPluginList* list, const juce::String& file, CallRecord& record,
                  bool keepResult = true)
    {
        NotingFormat format (record.running);
        juce::OwnedArray<juce::PluginDescription> types;

        if (list != nullptr)
        {
            list->scanAndAddFile (file, false, types, format);
            record.kept = ! list->getBlacklistedFiles().contains (file);
        }
        else
            record.kept = scanner.findPluginTypesFor (format, types, file);

        record.numTypes = types.size();

        if (keepResult)
            record.result = scanner.getLastResult();

        record.done = true;
    }

    bool wasCancelled (const FileScanResult& result)
    {
        return result.outcome == FileScanResult::Outcome::cancelled && result.failureReason == FileScanResult::cancelledReason;
    }

    /** A scanner executable that starts but never connects. */
    juce::File writeNeverConnectingScanner (const juce::File& folder)
    {
        const auto script = folder.getChildFile ("never-connects");
        script.replaceWithText ("#!/bin/sh\nexec sleep 600\n", false, false, "\n");
        script.setExecutePermission (true);
        return script;
    }

    //==============================================================================
    struct DestructionCase
    {
        const char* what;
        const char* bundlePath;
        bool waitForTheScanner;   // destroy once the call has its scanner, or at once
    };

    void PrintTo (const DestructionCase& c, std::ostream* out) { *out << c.what; }

    class DestroyedMidScanTest : public IsolatedHostTest,
                                 public ::testing::WithParamInterface<DestructionCase>
    {};

    // The destructor cancels the call under way and waits for it; so the call returns without
    // touching freed memory, blocklists nothing and leaves no scanner, pipe or log behind.
    TEST_P (DestroyedMidScanTest, TheCallUnderWayEndsCancelledOrDoneAndNothingIsLeft)
    {
        const auto& c = GetParam();
        CapturingLogger log;

        for (int round = 0; round < 3; ++round)
        {
            auto scanner = std::make_unique<OutOfProcessScanner> (scanOptions (2));
            auto& scanning = *scanner;
            CallRecord call;
            std::thread thread ([&] { runScan (scanning, nullptr, c.bundlePath, call, false); });

            // Destroying an object before a call to it has begun is no use of it; so at the earliest
            // once the call has asked the format for its name.
            ASSERT_TRUE (waitUntil ([&] { return call.running.load(); }));

            if (c.waitForTheScanner)
            {
                ASSERT_TRUE (waitUntil ([&] { return scanning.getNumScannersLaunched() == 1; }));
            }

            scanner.reset();
            thread.join();

            EXPECT_TRUE (call.kept) << c.what << ": a scan cut short by the destructor blocklists nothing";
            EXPECT_TRUE (call.numTypes == 0 || call.numTypes == 1) << call.numTypes;

            if (juce::String (c.bundlePath) == P::Hang::bundlePath)
            {
                EXPECT_EQ (call.numTypes, 0);
            }

            expectNothingLeftBehind();
            EXPECT_TRUE (tempDirectory.getContents().isEmpty()) << "a cancelled scan keeps no log";
        }

        EXPECT_TRUE (log.getText().isEmpty()) << log.getText();
    }

    INSTANTIATE_TEST_SUITE_P (Calls, DestroyedMidScanTest,
                              ::testing::Values (DestructionCase { "a hanging module, destroyed once it scans", P::Hang::bundlePath, true },
                                                 DestructionCase { "a hanging module, destroyed at once", P::Hang::bundlePath, false },
                                                 DestructionCase { "a good module, destroyed at once", P::One::bundlePath, false }),
                              [] (const auto& testCase) { return std::to_string (testCase.index); });

    //==============================================================================
    enum class CancelBy
    {
        poolJob,       // ThreadPool::removeAllJobs, as PluginListComponent cancels
        juceThread,    // signalThreadShouldExit, then stopThread
        cancelMethod   // OutOfProcessScanner::cancel from another thread
    };

    struct CancelCase
    {
        CancelBy by;
        bool neverConnects;   // the scanner never connects: the cancel comes during its start-up
    };

    std::string caseName (const CancelCase& c)
    {
        const auto by = c.by == CancelBy::poolJob ? "PoolJob" : c.by == CancelBy::juceThread ? "JuceThread"
                                                                                             : "CancelMethod";
        return std::string (by) + (c.neverConnects ? "DuringStartUp" : "DuringAScan");
    }

    void PrintTo (const CancelCase& c, std::ostream* out) { *out << caseName (c); }

    class CancelTest : public IsolatedHostTest,
                       public ::testing::WithParamInterface<CancelCase>
    {
    protected:
        /** While the scanner object lives its private pipe folder stays, but no scanner's folder in it. */
        void expectNoScannerLeft() const
        {
            EXPECT_TRUE (hasNoChildProcesses());

            for (auto& folder : runtimeDirectory.getContents())
                EXPECT_TRUE (folder.findChildFiles (juce::File::findDirectories, false).isEmpty()) << folder.getFullPathName();
        }
    };

    struct ScanThread : public juce::Thread
    {
        explicit ScanThread (std::function<void()> f) : juce::Thread ("scan"), scan (std::move (f)) {}
        void run() override { scan(); }
        std::function<void()> scan;
    };

    struct ScanPoolJob : public juce::ThreadPoolJob
    {
        explicit ScanPoolJob (std::function<void()> f) : juce::ThreadPoolJob ("scan"), scan (std::move (f)) {}

        JobStatus runJob() override
        {
            scan();
            return jobHasFinished;
        }

        std::function<void()> scan;
    };

    // Each way a host cancels ends a hanging scan or a scanner's start-up: the file is reported
    // cancelled, not blocklisted, not logged, no log kept, no process or pipe left; the thread
    // ends by itself (a juce::Thread is not killed). The list can go once its threads have.
    TEST_P (CancelTest, EndsTheScanOrTheStartUpAndBlamesNothing)
    {
        const auto& c = GetParam();
        CapturingLogger log;
        ScratchDirectory scripts;
        const auto executable = c.neverConnects ? writeNeverConnectingScanner (scripts.getFile()) : scannerExecutable();
        CallRecord call;

        {
            auto list = std::make_unique<juce::KnownPluginList>();
            auto owned = std::make_unique<OutOfProcessScanner> (scanOptions (1, executable));
            auto& scanner = *owned;
            list->setCustomScanner (std::move (owned));

            const auto scan = [&] { runScan (scanner, list.get(), P::Hang::bundlePath, call); };
            const auto scanStarted = [&] { return scanner.getNumScannersLaunched() == 1; };

            // Only a guard: a call that waited out the connect limit (or its scan's time limit) did
            // not hear the cancel.
            constexpr int promptlyMs = ScannerSession::connectTimeoutMs / 2;

            switch (c.by)
            {
                case CancelBy::poolJob:
                {
                    juce::ThreadPool pool (1);
                    pool.addJob (new ScanPoolJob (scan), true);
                    ASSERT_TRUE (waitUntil (scanStarted)) << summarise (call.result);
                    EXPECT_TRUE (pool.removeAllJobs (true, promptlyMs)) << "the job heard it must exit";
                    EXPECT_TRUE (pool.removeAllJobs (true, 60000));
                    break;
                }

                case CancelBy::juceThread:
                {
                    ScanThread thread (scan);
                    ASSERT_TRUE (thread.startThread());
                    ASSERT_TRUE (waitUntil (scanStarted)) << summarise (call.result);
                    thread.signalThreadShouldExit();
                    EXPECT_TRUE (thread.waitForThreadToExit (promptlyMs)) << "the thread heard it must exit";
                    EXPECT_TRUE (thread.stopThread (60000)) << "the thread ended by itself, not by force";
                    break;
                }

                case CancelBy::cancelMethod:
                {
                    std::thread thread (scan);
                    ASSERT_TRUE (waitUntil (scanStarted)) << summarise (call.result);
                    scanner.cancel();
                    EXPECT_TRUE (waitUntil ([&] { return call.done.load(); }, std::chrono::milliseconds (promptlyMs)));
                    thread.join();
                    break;
                }
            }

            ASSERT_TRUE (call.done);
            EXPECT_TRUE (wasCancelled (call.result)) << summarise (call.result);
            EXPECT_TRUE (call.kept);
            EXPECT_TRUE (list->getBlacklistedFiles().isEmpty()) << list->getBlacklistedFiles().joinIntoString (", ");
            expectNoScannerLeft();
            EXPECT_TRUE (tempDirectory.getContents().isEmpty()) << "a cancelled scan keeps no log";

            // A cancel ends the calls it found; later ones scan as usual.
            if (! c.neverConnects)
            {
                CallRecord later;
                runScan (scanner, list.get(), P::One::bundlePath, later);
                EXPECT_EQ (later.result.outcome, FileScanResult::Outcome::scanned) << summarise (later.result);
                EXPECT_EQ (later.numTypes, (int) P::One::classes.size());
            }

            // Its scanning threads have stopped, so the list and its scanner may go.
            list.reset();
        }

        expectNothingLeftBehind();
        EXPECT_TRUE (log.getText().isEmpty()) << log.getText();
    }

    INSTANTIATE_TEST_SUITE_P (Ways, CancelTest,
                              ::testing::Values (CancelCase { CancelBy::poolJob, false }, CancelCase { CancelBy::poolJob, true },
                                                 CancelCase { CancelBy::juceThread, false }, CancelCase { CancelBy::juceThread, true },
                                                 CancelCase { CancelBy::cancelMethod, false }, CancelCase { CancelBy::cancelMethod, true }),
                              [] (const auto& testCase) { return caseName (testCase.param); });

    //==============================================================================
    using ClosingTest = IsolatedHostTest;

    /** Bundles of the UnloadHang module under names of their own, scanned numScanners at a time. */
    struct UnloadHangBundles
    {
        explicit UnloadHangBundles (int count)
        {
            for (int i = 0; i < count; ++i)
                paths.add (makeBundleCopy (folder.getFile(), "UnloadHang" + juce::String (i), P::UnloadHang::bundlePath));
        }

        ScratchDirectory folder, gatherFolder;
        juce::StringArray paths;
    };

    // Every scanner is asked to quit before any is killed: each one's unload waits, alive, until
    // all of them are unloading at once, and only then ends. Closed one after another, the first
    // would be killed before the second heard of it.
    TEST_F (ClosingTest, CloseAllAsksEveryScannerToQuitBeforeKillingAny)
    {
        namespace U = P::UnloadHang;
        constexpr int numScanners = 4;
        UnloadHangBundles bundles (numScanners);
        ASSERT_FALSE (bundles.paths.contains ({}));

        ScratchDirectory meeting;
        ScopedEnvironmentVariable meetingDirectory (U::meetingDirectoryVariable, meeting.getFile().getFullPathName().toStdString());
        ScopedEnvironmentVariable meetingCount (U::meetingCountVariable, std::to_string (numScanners));

        {
            PrivatePipeDirectory pipes;
            std::vector<std::unique_ptr<ScannerSession>> sessions;
            std::vector<ScannerSession*> closing;

            for (int i = 0; i < numScanners; ++i)
            {
                sessions.push_back (std::make_unique<ScannerSession> (scannerExecutable(), pipes));
                closing.push_back (sessions.back().get());
                const auto result = sessions.back()->scanFile (bundles.paths[i], 20.0);
                ASSERT_EQ (result.outcome, FileScanResult::Outcome::scanned) << summarise (result);
            }

            // A grace long enough for any machine; the scanners end long before it when they meet.
            // (Closed one after another they would take numScanners graces, inside the test's limit.)
            ScannerSession::closeAll (closing, 20000);

            for (auto& session : sessions)
                EXPECT_FALSE (session->isScannerRunning());

            EXPECT_EQ (meeting.getFile().findChildFiles (juce::File::findFiles, false, "*.met").size(), numScanners)
                << meeting.getContents().size() << " files";
        }

        expectNothingLeftBehind();
    }

    // Scanners whose plug-ins hang while unloading cost scanFinished() one grace together, after
    // which they are killed; none is left, nothing is blamed.
    TEST_F (ClosingTest, ScanFinishedClosesIdleScannersTogether)
    {
        namespace G = P::Gather;
        constexpr int numScanners = 8;
        UnloadHangBundles bundles (numScanners);
        ASSERT_FALSE (bundles.paths.contains ({}));

        // The scans meet, so that there are numScanners scanners, all idle once they return.
        ScopedEnvironmentVariable gatherDirectory (G::gatherDirectoryVariable, bundles.gatherFolder.getFile().getFullPathName().toStdString());
        ScopedEnvironmentVariable gatherCount (G::gatherCountVariable, std::to_string (numScanners));

        {
            OutOfProcessScanner scanner (scanOptions (numScanners));
            std::vector<CallRecord> calls ((size_t) numScanners);
            std::vector<std::thread> threads;

            for (int i = 0; i < numScanners; ++i)
                threads.emplace_back ([&, i] { runScan (scanner, nullptr, bundles.paths[i], calls[(size_t) i]); });

            for (auto& thread : threads)
                thread.join();

            for (auto& call : calls)
                EXPECT_EQ (call.result.outcome, FileScanResult::Outcome::scanned) << summarise (call.result);

            ASSERT_EQ (scanner.getNumScannersLaunched(), numScanners);

            // Only a guard against closing them one after another (numScanners graces at least).
            const auto start = juce::Time::getMillisecondCounterHiRes();
            scanner.scanFinished();
            const auto elapsedMs = juce::Time::getMillisecondCounterHiRes() - start;
            EXPECT_LT (elapsedMs, numScanners / 2 * ScannerSession::quitGraceMs);

            expectNothingLeftBehind();
        }

        expectNothingLeftBehind();
    }

    // The destructor closes its idle scanners the same way.
    TEST_F (ClosingTest, TheDestructorClosesIdleScannersTogether)
    {
        constexpr int numScanners = 8;
        UnloadHangBundles bundles (numScanners);
        ASSERT_FALSE (bundles.paths.contains ({}));
        ScopedEnvironmentVariable gatherDirectory (P::Gather::gatherDirectoryVariable, bundles.gatherFolder.getFile().getFullPathName().toStdString());
        ScopedEnvironmentVariable gatherCount (P::Gather::gatherCountVariable, std::to_string (numScanners));

        auto scanner = std::make_unique<OutOfProcessScanner> (scanOptions (numScanners));
        std::vector<CallRecord> calls ((size_t) numScanners);
        std::vector<std::thread> threads;

        for (int i = 0; i < numScanners; ++i)
            threads.emplace_back ([&, i] { runScan (*scanner, nullptr, bundles.paths[i], calls[(size_t) i]); });

        for (auto& thread : threads)
            thread.join();

        ASSERT_EQ (scanner->getNumScannersLaunched(), numScanners);

        const auto start = juce::Time::getMillisecondCounterHiRes();
        scanner.reset();
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, numScanners / 2 * ScannerSession::quitGraceMs)
            << "only a guard against closing them one after another";

        expectNothingLeftBehind();
    }
}
