/*
 * Drives OutOfProcessScanner the way a host does, through JUCE's KnownPluginList and by direct
 * calls from several threads, with real scanner processes and linked copies of the test modules.
 * The tests check which plug-ins are listed and which files are blocklisted, how many scanners are
 * launched and reused, and how the scanner executable is found. Scanners live in inner blocks, so
 * that they are destroyed before the check for left-over processes and pipe directories.
 * Environment variables are set before the scanner that depends on them is made.
 */
#include "HostTestSupport.h"

#include <zorva/OutOfProcessScanner.h>

#include <mutex>
#include <thread>

namespace zorva::test
{
    using OutOfProcessScannerTest = IsolatedHostTest;

    // Takes its argument by value, so the caller's list keeps its order. Sorting both sides lets
    // lists be compared whatever order the scan produced; false makes the sort case-sensitive.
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
        // The order of the sources below is tied to the indices 0 to 5 used for the names further
        // down: a source inserted in the middle would shift every name after it.
        juce::StringArray bundles;

        for (auto* source : { P::One::bundlePath, P::Three::bundlePath, P::Empty::bundlePath, P::ThrowStd::bundlePath,
                              P::Crash::bundlePath, P::Hang::bundlePath })
            bundles.add (makeBundleCopy (folder.getFile(), juce::File (source).getFileNameWithoutExtension(), source));

        // makeBundleCopy returns an empty string when it can't make a bundle, so one empty entry
        // means the setup failed and the expectations below would mean nothing.
        ASSERT_FALSE (bundles.contains ({}));
        // These names are references into the array, not copies, so nothing may be added to
        // bundles from here on.
        const auto& [one, three, empty, throwStd, crash, hang] = std::tie (bundles.getReference (0), bundles.getReference (1),
                                                                           bundles.getReference (2), bundles.getReference (3),
                                                                           bundles.getReference (4), bundles.getReference (5));

        {
            juce::KnownPluginList list;
            juce::VST3PluginFormat format;

            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            options.timeoutSeconds = mixedScanTimeoutSeconds;
            // The list owns the scanner from here, so the scanner goes when the list does, at the
            // end of this block.
            list.setCustomScanner (std::make_unique<OutOfProcessScanner> (options));

            juce::StringArray failedFiles;

            {
                // The empty file at the end means that no record of crashed plug-ins is kept on
                // disk, so the blocklist can only come from the custom scanner's answers. The true
                // before it makes the search recursive.
                juce::PluginDirectoryScanner scanner (list, format, juce::FileSearchPath (folder.getFile().getFullPathName()),
                                                      true, juce::File());
                juce::String name;

                // Each call scans one file and returns false once there are none left, so the loop
                // needs no body.
                while (scanner.scanNextFile (true, name)) {}

                // Copied out because the directory scanner is destroyed at the end of this block.
                failedFiles = scanner.getFailedFiles();
            }

            // The directory scanner's end stops the scanner process.
            EXPECT_TRUE (hasNoChildProcesses());

            // Each entry pairs a plug-in's name with its bundle, so a plug-in listed under the
            // wrong bundle fails the comparison as a missing one does.
            juce::StringArray found, expected;

            for (auto& d : list.getTypes())
                found.add (d.name + " @ " + d.fileOrIdentifier);

            for (auto& c : P::One::classes)    expected.add (juce::String (c.name) + " @ " + one);
            for (auto& c : P::Three::classes)  expected.add (juce::String (c.name) + " @ " + three);

            EXPECT_EQ (sorted (found), sorted (expected));
            // Every bundle whose scan failed is blocklisted, those that only reported an error too,
            // as zorva-scan's KnownPluginList XML has them.
            EXPECT_EQ (sorted (list.getBlacklistedFiles()), sorted ({ crash, hang, empty, throwStd }));
            // JUCE counts a file as failed when it gave no plug-ins and is not on the blocklist.
            // The four bad bundles are on it, so none of them appears here.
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
    // numJobs is the cap on scanner processes and numThreads the number of calls made at once in a
    // round. With { 2, 4 }, four calls compete for two scanners.
    struct ParallelCase
    {
        int numJobs, numThreads;
    };

    class OutOfProcessScannerParallelTest  : public IsolatedHostTest,
                                             public ::testing::WithParamInterface<ParallelCase> {};

    // Each Gather scan succeeds only once numJobs of them are running at the same time, so
    // all of them succeeding shows the calls overlapped; the launch count shows the scanners
    // are capped at numJobs and reused by the second round of calls.
    TEST_P (OutOfProcessScannerParallelTest, ConcurrentCallsRunOnScannersOfTheirOwnUpToNumJobs)
    {
        namespace G = ZorvaTestPlugins::Gather;
        const auto [numJobs, numThreads] = GetParam();

        ScratchDirectory folder, gatherFolder;
        // Scanner processes inherit their environment when they are launched, so both variables
        // must be set before the first scan.
        ScopedEnvironmentVariable gatherDirectory (G::gatherDirectoryVariable, gatherFolder.getFile().getFullPathName().toStdString());
        ScopedEnvironmentVariable gatherCount (G::gatherCountVariable, std::to_string (numJobs));

        juce::StringArray bundles;

        // One bundle for each call in the two rounds, so no file is scanned twice: { 2, 4 } makes
        // Gather0 to Gather7.
        for (int i = 0; i < 2 * numThreads; ++i)
            bundles.add (makeBundleCopy (folder.getFile(), "Gather" + juce::String (i), G::bundlePath));

        ASSERT_FALSE (bundles.contains ({}));

        {
            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            options.numJobs = numJobs;
            // Longer than the gather limit, so that a scan still waiting for the others is not cut
            // off by the scanner's own time limit first.
            options.timeoutSeconds = 2.0 * G::gatherLimitSeconds;
            OutOfProcessScanner scanner (options);

            std::vector<FileScanResult> results ((size_t) bundles.size());
            std::vector<int> found ((size_t) bundles.size(), 0);
            std::vector<bool> kept ((size_t) bundles.size(), false);

            const auto scanRound = [&] (int round)
            {
                std::vector<std::thread> threads;

                for (int t = 0; t < numThreads; ++t)
                {
                    // The index is worked out here, on the starting thread, and captured by value,
                    // because t changes before the new thread may run. With four threads, round 1
                    // and t = 2 give index 6, so round 0 covers 0 to 3 and round 1 covers 4 to 7.
                    threads.emplace_back ([&, index = (size_t) (round * numThreads + t)]
                    {
                        juce::VST3PluginFormat format;
                        juce::OwnedArray<juce::PluginDescription> types;
                        kept[index] = scanner.findPluginTypesFor (format, types, bundles[(int) index]);
                        found[index] = types.size();
                        // Asked on the thread that made the call, because the last result is kept
                        // per thread; the main thread would not get this one.
                        results[index] = scanner.getLastResult();
                    });
                }

                // The round ends only when its calls have, so the launch counts below are read
                // with no scan running.
                for (auto& thread : threads)
                    thread.join();
            };

            scanRound (0);
            // For { 2, 4 } this is 2: four calls are waiting, but only two scanners may run, and
            // the other calls must wait for one of them.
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

    // The first case has a scanner for every thread; the second has fewer, so calls must queue.
    // The names come out as 4JobsFor4Threads and 2JobsFor4Threads.
    INSTANTIATE_TEST_SUITE_P (Jobs, OutOfProcessScannerParallelTest,
                              ::testing::Values (ParallelCase { 4, 4 }, ParallelCase { 2, 4 }),
                              [] (const auto& testInfo) { return std::to_string (testInfo.param.numJobs) + "JobsFor"
                                                             + std::to_string (testInfo.param.numThreads) + "Threads"; });

    /** Collects what is written to juce::Logger while it exists. */
    struct CapturingLogger  : public juce::Logger
    {
        // JUCE keeps a plain pointer to the current logger and does not own it, so the destructor
        // must clear it before this object goes. It sets none, and does not bring back an earlier
        // logger.
        CapturingLogger()   { juce::Logger::setCurrentLogger (this); }
        ~CapturingLogger() override { juce::Logger::setCurrentLogger (nullptr); }

        void logMessage (const juce::String& message) override
        {
            const std::lock_guard<std::mutex> sl (lock);
            lines.add (message);
        }

        // Guards lines, since messages can be logged from other threads; a test reading lines
        // takes it too.
        std::mutex lock;
        juce::StringArray lines;
    };

    // With no scanner path given, a scanner on PATH is found; with none anywhere, the
    // scan fails with the places looked at, logged and kept, and the file is not blocklisted.
    TEST_F (OutOfProcessScannerTest, FindsTheScannerOnPathOrSaysWhereItLooked)
    {
        namespace P = ZorvaTestPlugins;

        ScratchDirectory pathFolder;
        // Comes first on PATH in the first case, so the search has to go on past a folder without
        // a scanner. In the second case it is the only folder.
        const auto emptyFolder = pathFolder.getFile().getChildFile ("empty");
        const auto scannerFolder = pathFolder.getFile().getChildFile ("with-scanner");
        ASSERT_TRUE (emptyFolder.createDirectory() && scannerFolder.createDirectory());
        ASSERT_TRUE (scannerExecutable().createSymbolicLink (scannerFolder.getChildFile ("zorva-plugin-scanner"), false));

        // This test executable has no scanner beside it, and the tree's build tells the module of no installed one.
        ASSERT_FALSE (juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                          .getSiblingFile ("zorva-plugin-scanner").exists());

        {
            ScopedEnvironmentVariable path ("PATH", (emptyFolder.getFullPathName() + ":" + scannerFolder.getFullPathName()).toStdString());
            // Default options name no scanner executable, which is what makes the search happen.
            OutOfProcessScanner scanner ({});
            juce::VST3PluginFormat format;
            juce::OwnedArray<juce::PluginDescription> types;

            EXPECT_TRUE (scanner.findPluginTypesFor (format, types, P::One::bundlePath));
            EXPECT_EQ (types.size(), (int) P::One::classes.size()) << summarise (scanner.getLastResult());
            EXPECT_EQ (scanner.getNumScannersLaunched(), 1);
        }

        {
            ScopedEnvironmentVariable path ("PATH", emptyFolder.getFullPathName().toStdString());
            // Declared before the scanner so that it outlives it, and still collects anything
            // logged while the scanner is destroyed.
            CapturingLogger logger;
            OutOfProcessScanner scanner ({});
            juce::VST3PluginFormat format;
            juce::OwnedArray<juce::PluginDescription> types;

            // KnownPluginList blocklists a file when its custom scanner returns false. True with
            // no types therefore means "nothing learnt", and the file can be tried again once a
            // scanner is there.
            EXPECT_TRUE (scanner.findPluginTypesFor (format, types, P::One::bundlePath)) << "a missing scanner blocklists nothing";
            EXPECT_EQ (types.size(), 0);

            const auto result = scanner.getLastResult();
            EXPECT_EQ (result.outcome, FileScanResult::Outcome::notScanned);
            EXPECT_TRUE (result.failureReason.startsWith ("no zorva-plugin-scanner found; looked at ")) << result.failureReason;
            // The reason must name the full path tried in the PATH folder and, below, the one
            // beside this executable, so that a user can see where a scanner could be put.
            EXPECT_TRUE (result.failureReason.contains (emptyFolder.getChildFile ("zorva-plugin-scanner").getFullPathName())) << result.failureReason;
            EXPECT_TRUE (result.failureReason.contains (juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                                            .getSiblingFile ("zorva-plugin-scanner").getFullPathName())) << result.failureReason;
            EXPECT_EQ (scanner.getNumScannersLaunched(), 0);

            const std::lock_guard<std::mutex> sl (logger.lock);
            // Exactly one line: the failure is to be logged once, not once for each place looked
            // at.
            ASSERT_EQ (logger.lines.size(), 1);
            EXPECT_TRUE (logger.lines[0].contains (result.failureReason)) << logger.lines[0];
        }

        expectNothingLeftBehind();
    }
}
