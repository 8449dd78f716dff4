#include "CapturingLogger.h"
#include "HostTestSupport.h"

#include <zorva/pool/OutOfProcessScanner.h>
#include <zorva/process/ScannerLocation.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace zorva::test
{
    using OutOfProcessScannerTest = IsolatedHostTest;

    juce::StringArray sorted (juce::StringArray strings)
    {
        strings.sort (false);
        return strings;
    }

    TEST_F (OutOfProcessScannerTest, JuceDirectoryScanFindsTheGoodPluginsAndBlocklistsTheCrashers)
    {
        namespace P = ZorvaTestPlugins;

        // A folder of its own, so that the expectations below are the whole truth.
        ScratchDirectory folder;
        juce::StringArray bundles;

        // One of each kind of failure: a reported error, a crash, an exit. (A hang is blocklisted
        // by the same rule; the session and the pool spend its time limit on it.)
        for (auto* source : { P::One::bundlePath, P::Three::bundlePath, P::Empty::bundlePath, P::ThrowStd::bundlePath,
                              P::Crash::bundlePath, P::Exit::bundlePath })
            bundles.add (makeBundleCopy (folder.getFile(), juce::File (source).getFileNameWithoutExtension(), source));

        ASSERT_FALSE (bundles.contains ({}));
        const auto& [one, three, empty, throwStd, crash, exited] = std::tie (bundles.getReference (0), bundles.getReference (1),
                                                                             bundles.getReference (2), bundles.getReference (3),
                                                                             bundles.getReference (4), bundles.getReference (5));

        {
            juce::KnownPluginList list;
            juce::VST3PluginFormat format;

            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            list.setCustomScanner (std::make_unique<OutOfProcessScanner> (options));

            juce::StringArray failedFiles;

            {
                juce::PluginDirectoryScanner scanner (list, format, juce::FileSearchPath (folder.getFile().getFullPathName()),
                                                      true, juce::File());
                juce::String name;

                while (scanner.scanNextFile (true, name)) {}

                failedFiles = scanner.getFailedFiles();
            }

            // The directory scanner's end stops the scanner process.
            EXPECT_TRUE (hasNoChildProcesses());

            juce::StringArray found, expected;

            for (auto& d : list.getTypes())
                found.add (d.name + " @ " + d.fileOrIdentifier);

            for (auto& c : P::One::classes) expected.add (juce::String (c.name) + " @ " + one);
            for (auto& c : P::Three::classes) expected.add (juce::String (c.name) + " @ " + three);

            EXPECT_EQ (sorted (found), sorted (expected));
            // Every bundle whose scan failed is blocklisted, those that only reported an error too,
            // as zorva-scan's KnownPluginList XML has them.
            EXPECT_EQ (sorted (list.getBlacklistedFiles()), sorted ({ crash, exited, empty, throwStd }));
            EXPECT_TRUE (failedFiles.isEmpty()) << failedFiles.joinIntoString (", ");

            // The listings carry what JUCE needs to skip them next time.
            EXPECT_TRUE (list.isListingUpToDate (one, format));
            EXPECT_TRUE (list.isListingUpToDate (three, format));
        }

        expectNothingLeftBehind();
    }
}

namespace zorva::test
{
    struct ParallelCase
    {
        int numJobs, numThreads;
    };

    class OutOfProcessScannerParallelTest : public IsolatedHostTest,
                                            public ::testing::WithParamInterface<ParallelCase>
    {};

    // Each Gather scan succeeds only once numJobs of them are running at the same time, so
    // all of them succeeding shows the calls overlapped; the launch count shows the scanners
    // are capped at numJobs and reused by the second round of calls.
    TEST_P (OutOfProcessScannerParallelTest, ConcurrentCallsRunOnScannersOfTheirOwnUpToNumJobs)
    {
        namespace G = ZorvaTestPlugins::Gather;
        const auto [numJobs, numThreads] = GetParam();

        ScratchDirectory folder, gatherFolder;
        ScopedEnvironmentVariable gatherDirectory (G::gatherDirectoryVariable, gatherFolder.getFile().getFullPathName().toStdString());
        ScopedEnvironmentVariable gatherCount (G::gatherCountVariable, std::to_string (numJobs));

        juce::StringArray bundles;

        for (int i = 0; i < 2 * numThreads; ++i)
            bundles.add (makeBundleCopy (folder.getFile(), "Gather" + juce::String (i), G::bundlePath));

        ASSERT_FALSE (bundles.contains ({}));

        {
            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            options.numJobs = numJobs;
            options.timeoutSeconds = 2.0 * G::gatherLimitSeconds;
            OutOfProcessScanner scanner (options);

            std::vector<FileScanResult> results ((size_t) bundles.size());
            std::vector<int> found ((size_t) bundles.size(), 0);
            std::vector<char> kept ((size_t) bundles.size(), false);   // not vector<bool>, whose elements share words across threads

            const auto scanRound = [&] (int round) {
                std::vector<std::thread> threads;

                for (int t = 0; t < numThreads; ++t)
                {
                    threads.emplace_back ([&, index = (size_t) (round * numThreads + t)] {
                        juce::VST3PluginFormat format;
                        juce::OwnedArray<juce::PluginDescription> types;
                        kept[index] = scanner.findPluginTypesFor (format, types, bundles[(int) index]);
                        found[index] = types.size();
                        results[index] = scanner.getLastResult();
                    });
                }

                for (auto& thread : threads)
                    thread.join();
            };

            scanRound (0);
            EXPECT_EQ (scanner.getNumScannersLaunched(), numJobs);

            scanRound (1);
            EXPECT_EQ (scanner.getNumScannersLaunched(), numJobs) << "the second round must reuse the scanners";

            for (size_t i = 0; i < results.size(); ++i)
            {
                EXPECT_TRUE (kept[i]) << summarise (results[i]);
                EXPECT_EQ (found[i], 1) << summarise (results[i]);
                EXPECT_EQ (results[i].file, bundles[(int) i]) << "each thread sees its own last result";
            }
        }

        expectNothingLeftBehind();
    }

    INSTANTIATE_TEST_SUITE_P (Jobs, OutOfProcessScannerParallelTest,
                              ::testing::Values (ParallelCase { 4, 4 }, ParallelCase { 2, 4 }),
                              [] (const auto& testInfo) { return std::to_string (testInfo.param.numJobs) + "JobsFor"
                                                               + std::to_string (testInfo.param.numThreads) + "Threads"; });

    // With no scanner path given, a scanner on PATH is found; with none anywhere, the
    // scan fails with the places looked at, logged and kept, and the file is not blocklisted.
    TEST_F (OutOfProcessScannerTest, FindsTheScannerOnPathOrSaysWhereItLooked)
    {
        namespace P = ZorvaTestPlugins;

        ScratchDirectory pathFolder;
        const auto emptyFolder = pathFolder.getFile().getChildFile ("empty");
        const auto scannerFolder = pathFolder.getFile().getChildFile ("with-scanner");
        ASSERT_TRUE (emptyFolder.createDirectory() && scannerFolder.createDirectory());
        ASSERT_TRUE (scannerExecutable().createSymbolicLink (scannerFolder.getChildFile ("zorva-plugin-scanner"), false));

        // This test executable has no scanner beside it, and the tree's build tells the module of no installed one.
        ASSERT_FALSE (ScannerLocation::getRunningExecutable()
                          .getSiblingFile ("zorva-plugin-scanner")
                          .exists());

        {
            ScopedEnvironmentVariable path ("PATH", (emptyFolder.getFullPathName() + ":" + scannerFolder.getFullPathName()).toStdString());
            OutOfProcessScanner scanner ({});
            juce::VST3PluginFormat format;
            juce::OwnedArray<juce::PluginDescription> types;

            EXPECT_TRUE (scanner.findPluginTypesFor (format, types, P::One::bundlePath));
            EXPECT_EQ (types.size(), (int) P::One::classes.size()) << summarise (scanner.getLastResult());
            EXPECT_EQ (scanner.getNumScannersLaunched(), 1);
        }

        {
            ScopedEnvironmentVariable path ("PATH", emptyFolder.getFullPathName().toStdString());
            CapturingLogger logger;
            OutOfProcessScanner scanner ({});
            juce::VST3PluginFormat format;
            juce::OwnedArray<juce::PluginDescription> types;

            EXPECT_TRUE (scanner.findPluginTypesFor (format, types, P::One::bundlePath)) << "a missing scanner blocklists nothing";
            EXPECT_EQ (types.size(), 0);

            const auto result = scanner.getLastResult();
            EXPECT_EQ (result.outcome, FileScanResult::Outcome::notScanned);
            EXPECT_TRUE (result.failureReason.startsWith ("no zorva-plugin-scanner found; looked at ")) << result.failureReason;
            EXPECT_TRUE (result.failureReason.contains (emptyFolder.getChildFile ("zorva-plugin-scanner").getFullPathName())) << result.failureReason;
            EXPECT_TRUE (result.failureReason.contains (ScannerLocation::getRunningExecutable()
                                                            .getSiblingFile ("zorva-plugin-scanner")
                                                            .getFullPathName()))
                << result.failureReason;
            EXPECT_EQ (scanner.getNumScannersLaunched(), 0);

            const std::lock_guard<std::mutex> sl (logger.lock);
            ASSERT_EQ (logger.lines.size(), 1);
            EXPECT_TRUE (logger.lines[0].contains (result.failureReason)) << logger.lines[0];
        }

        expectNothingLeftBehind();
    }
}

namespace zorva::test
{
    /** A scan run the way JUCE runs scans in parallel: as a ThreadPoolJob, whose shouldExit()
        the scanner asks while it waits. Through a KnownPluginList if one is given. */
    class ScanJob : public juce::ThreadPoolJob
    {
    public:
        ScanJob (OutOfProcessScanner& s, juce::String file, juce::KnownPluginList* knownPluginList = nullptr)
            : juce::ThreadPoolJob ("scan " + file), scanner (s), bundlePath (std::move (file)), list (knownPluginList)
        {
        }

        JobStatus runJob() override
        {
            running = true;
            juce::VST3PluginFormat format;
            juce::OwnedArray<juce::PluginDescription> types;

            if (list != nullptr)
                list->scanAndAddFile (bundlePath, false, types, format);
            else
                kept = scanner.findPluginTypesFor (format, types, bundlePath);

            numTypes = types.size();
            result = scanner.getLastResult();
            done = true;
            return jobHasFinished;
        }

        bool waitUntilDone() const
        {
            return waitUntil ([this] { return done.load(); });
        }

        /** A ThreadPool drops a job told to exit before it runs: tell it only once it runs. */
        bool waitUntilRunning() const
        {
            return waitUntil ([this] { return running.load(); });
        }

        OutOfProcessScanner& scanner;
        const juce::String bundlePath;
        juce::KnownPluginList* const list;

        // Written by the job before it sets done.
        bool kept = false;
        int numTypes = -1;
        FileScanResult result;
        std::atomic<bool> running { false }, done { false };
    };

    static bool wasCancelled (const FileScanResult& result)
    {
        return result.outcome == FileScanResult::Outcome::cancelled && result.failureReason == "cancelled";
    }

    static ScanOptions scanOptions (int numJobs)
    {
        ScanOptions options;
        options.scannerExecutable = scannerExecutable();
        options.numJobs = numJobs;
        options.timeoutSeconds = 100.0;   // no scan here ends by its time limit
        return options;
    }

    TEST_F (OutOfProcessScannerTest, ACallTakesAnIdleScannerBeforeStartingAnother)
    {
        {
            OutOfProcessScanner scanner (scanOptions (4));
            juce::VST3PluginFormat format;

            for (auto* bundle : { ZorvaTestPlugins::One::bundlePath, ZorvaTestPlugins::Three::bundlePath, ZorvaTestPlugins::One::bundlePath })
            {
                juce::OwnedArray<juce::PluginDescription> types;
                EXPECT_TRUE (scanner.findPluginTypesFor (format, types, bundle));
                EXPECT_FALSE (types.isEmpty()) << summarise (scanner.getLastResult());
            }

            EXPECT_EQ (scanner.getNumScannersLaunched(), 1);
        }

        expectNothingLeftBehind();
    }

    // With numJobs scanners busy a call waits: it gives up without a scanner when its job must
    // exit, or takes the one that is freed. A scan whose job must exit stops at once and is
    // reported cancelled: not blocklisted, not logged.
    TEST_F (OutOfProcessScannerTest, AJobThatMustExitStopsItsScanOrItsWaitAndBlocklistsNothing)
    {
        namespace P = ZorvaTestPlugins;
        CapturingLogger logger;

        {
            juce::KnownPluginList list;
            auto owned = std::make_unique<OutOfProcessScanner> (scanOptions (1));
            auto& scanner = *owned;
            list.setCustomScanner (std::move (owned));

            ScanJob hang (scanner, P::Hang::bundlePath, &list), gaveUp (scanner, P::One::bundlePath),
                next (scanner, P::Three::bundlePath);
            juce::ThreadPool threads (3);

            threads.addJob (&hang, false);
            ASSERT_TRUE (waitUntil ([&] { return scanner.getNumScannersLaunched() == 1; })) << "the hang has the one scanner";

            // Waiting for the busy scanner, it hears that its job must exit.
            threads.addJob (&gaveUp, false);
            ASSERT_TRUE (gaveUp.waitUntilRunning());
            gaveUp.signalJobShouldExit();
            ASSERT_TRUE (gaveUp.waitUntilDone());
            EXPECT_TRUE (wasCancelled (gaveUp.result)) << summarise (gaveUp.result);
            EXPECT_TRUE (gaveUp.kept);
            EXPECT_EQ (gaveUp.numTypes, 0);
            EXPECT_EQ (scanner.getNumScannersLaunched(), 1);

            threads.addJob (&next, false);
            EXPECT_FALSE (hang.done);
            hang.signalJobShouldExit();
            ASSERT_TRUE (hang.waitUntilDone());
            EXPECT_TRUE (wasCancelled (hang.result)) << summarise (hang.result);
            EXPECT_TRUE (list.getBlacklistedFiles().isEmpty());
            EXPECT_EQ (list.getNumTypes(), 0);
            EXPECT_TRUE (tempDirectory.getContents().isEmpty()) << "a cancelled scan is no failure to keep a log of";

            // The waiting call gets the freed scanner, restarted since the hang's was killed.
            ASSERT_TRUE (next.waitUntilDone());
            EXPECT_EQ (next.result.outcome, FileScanResult::Outcome::scanned) << summarise (next.result);
            EXPECT_EQ (next.numTypes, (int) P::Three::classes.size());
            EXPECT_EQ (scanner.getNumScannersLaunched(), 2);
        }

        expectNothingLeftBehind();

        const std::lock_guard<std::mutex> sl (logger.lock);
        EXPECT_TRUE (logger.lines.isEmpty()) << logger.lines.joinIntoString ("\n");
    }

    // scanFinished() stops the idle scanners at once; the busy one goes on with its file and is
    // stopped when its call returns, and the pipe directory goes with the last scanner. The
    // next call starts a new one.
    TEST_F (OutOfProcessScannerTest, ScanFinishedDuringAScanStopsEachScannerOnceItIsIdle)
    {
        namespace P = ZorvaTestPlugins;

        {
            OutOfProcessScanner scanner (scanOptions (2));
            juce::VST3PluginFormat format;
            ScanJob hang (scanner, P::Hang::bundlePath);
            juce::ThreadPool threads (1);

            threads.addJob (&hang, false);
            ASSERT_TRUE (waitUntil ([&] { return scanner.getNumScannersLaunched() == 1; }));

            // A second scanner for this call, idle once it returns.
            juce::OwnedArray<juce::PluginDescription> types;
            EXPECT_TRUE (scanner.findPluginTypesFor (format, types, P::One::bundlePath));
            EXPECT_EQ (types.size(), (int) P::One::classes.size());
            EXPECT_EQ (scanner.getNumScannersLaunched(), 2);

            scanner.scanFinished();
            EXPECT_FALSE (hang.done);

            // The hang's scanner was left alone: its scan ends by the job, not by a killed scanner.
            hang.signalJobShouldExit();
            ASSERT_TRUE (hang.waitUntilDone());
            EXPECT_TRUE (wasCancelled (hang.result)) << summarise (hang.result);
            EXPECT_TRUE (hang.kept);

            // Neither scanner was kept, and with the last one the pipe directory went.
            expectNothingLeftBehind();

            types.clear();
            EXPECT_TRUE (scanner.findPluginTypesFor (format, types, P::One::bundlePath));
            EXPECT_EQ (types.size(), (int) P::One::classes.size());
            EXPECT_EQ (scanner.getNumScannersLaunched(), 3);
        }

        expectNothingLeftBehind();
    }
}

namespace zorva::test
{
    /** Hears when one file's call has begun: from then on a cancel() reaches it. */
    struct StartWatcher : ScanProgressListener
    {
        explicit StartWatcher (juce::String fileToWatch) : file (std::move (fileToWatch)) {}

        void fileStarted (const juce::String& bundlePath) override
        {
            if (bundlePath == file)
                started = true;
        }

        const juce::String file;
        std::atomic<bool> started { false };
    };

    // JUCE's PluginDirectoryScanner counts a file cancelled mid-scan among its failed files (no
    // types, not blocklisted); the scanner names it as cancelled, without blocklisting it, until
    // a later scan of it ends otherwise.
    TEST_F (OutOfProcessScannerTest, ACancelledFileIsToldApartFromTheFailedOnesUntilItScansAgain)
    {
        namespace P = ZorvaTestPlugins;
        namespace G = P::Gather;

        // Slow's scans wait for a second one of it at the same time, until the test stands in
        // for that one: the first waits until it is cancelled, the next lists at once.
        ScratchDirectory folder, gatherFolder;
        ScopedEnvironmentVariable gatherDirectory (G::gatherDirectoryVariable, gatherFolder.getFile().getFullPathName().toStdString());
        ScopedEnvironmentVariable gatherCount (G::gatherCountVariable, "2");

        const auto one = makeBundleCopy (folder.getFile(), "One", P::One::bundlePath);
        const auto slow = makeBundleCopy (folder.getFile(), "Slow", G::bundlePath);
        const auto crash = makeBundleCopy (folder.getFile(), "Crash", P::Crash::bundlePath);
        ASSERT_FALSE (one.isEmpty() || slow.isEmpty() || crash.isEmpty());

        {
            StartWatcher slowStarted (slow);   // outlives the list, which owns the scanner
            juce::KnownPluginList list;
            juce::VST3PluginFormat format;
            auto owned = std::make_unique<OutOfProcessScanner> (scanOptions (1), &slowStarted);
            auto& scanner = *owned;
            list.setCustomScanner (std::move (owned));

            const auto scanFolder = [&] (const std::function<void()>& whileScanning) {
                juce::PluginDirectoryScanner directoryScanner (list, format, juce::FileSearchPath (folder.getFile().getFullPathName()),
                                                               true, juce::File());
                std::thread scanning ([&] {
                    juce::String name;

                    while (directoryScanner.scanNextFile (true, name)) {}
                });

                whileScanning();
                scanning.join();
                return directoryScanner.getFailedFiles();
            };

            const auto listed = [&] {
                juce::StringArray found;

                for (auto& d : list.getTypes())
                    found.add (d.name + " @ " + d.fileOrIdentifier);

                return sorted (found);
            };

            const auto failed = scanFolder ([&] {
                EXPECT_TRUE (waitUntil ([&] { return slowStarted.started.load(); }));
                scanner.cancel();
            });

            EXPECT_EQ (failed, juce::StringArray (slow)) << "JUCE's rule, which a custom scanner cannot change";
            EXPECT_EQ (scanner.getCancelledFiles(), juce::StringArray (slow));
            EXPECT_TRUE (scanner.withoutCancelledFiles (failed).isEmpty());
            EXPECT_EQ (scanner.withoutCancelledFiles ({ crash, slow, one }), juce::StringArray (crash, one));
            EXPECT_EQ (list.getBlacklistedFiles(), juce::StringArray (crash));
            EXPECT_EQ (listed(), juce::StringArray (juce::String (P::One::classes[0].name) + " @ " + one));

            // The next scan lists it: it is no longer among the cancelled.
            ASSERT_TRUE (gatherFolder.getFile().getChildFile ("the other scan").replaceWithText ("\n"));
            EXPECT_TRUE (scanFolder ([] {}).isEmpty());
            EXPECT_TRUE (scanner.getCancelledFiles().isEmpty()) << scanner.getCancelledFiles().joinIntoString (", ");
            EXPECT_EQ (scanner.withoutCancelledFiles (failed), failed);
            EXPECT_EQ (listed(), sorted ({ juce::String (P::One::classes[0].name) + " @ " + one,
                                           juce::String (G::classes[0].name) + " @ " + slow }));
            EXPECT_EQ (list.getBlacklistedFiles(), juce::StringArray (crash));
        }

        expectNothingLeftBehind();
    }
}
