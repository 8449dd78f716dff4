#include "HostTestSupport.h"

#include <zorva/discovery/BundleFinder.h>
#include <zorva/pool/ScanPool.h>
#include <zorva/scanning/ReplyLoop.h>

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

namespace zorva::test
{
    using Outcome = FileScanResult::Outcome;

    /** Records what the pool reports, from whichever threads it reports on. */
    struct RecordingListener : public ScanProgressListener
    {
        void fileStarted (const juce::String& path) override
        {
            const std::lock_guard<std::mutex> sl (lock);
            started.add (path);
            changed.notify_all();
        }

        void fileFinished (const FileScanResult& result) override
        {
            const std::lock_guard<std::mutex> sl (lock);
            finished.add (result.file);
            changed.notify_all();
        }

        /** Waits until predicate (started, finished) holds. */
        template <typename Predicate>
        bool waitUntil (Predicate&& predicate)
        {
            std::unique_lock<std::mutex> sl (lock);
            return changed.wait_for (sl, eventTimeout, [&] { return predicate (started, finished); });
        }

        std::mutex lock;
        std::condition_variable changed;
        juce::StringArray started, finished;
    };

    class ScanPoolTest : public IsolatedHostTest
    {
    protected:
        ScanOptions options (int numJobs, double timeoutSeconds = 20.0) const
        {
            ScanOptions o;
            o.scannerExecutable = scannerExecutable();
            o.numJobs = numJobs;
            o.timeoutSeconds = timeoutSeconds;
            return o;
        }

        /** Copies of test modules in one folder, so that their sorted order does not depend on where
            the build lives; each name with its source. Empty strings for copies that failed. */
        juce::StringArray copiesInOneFolder (std::initializer_list<std::pair<const char*, const char*>> namesAndSources)
        {
            juce::StringArray copies;

            for (const auto& [name, source] : namesAndSources)
                copies.add (makeBundleCopy (bundles.getFile(), name, source));

            return copies;
        }

        ScratchDirectory bundles;
    };

    // How each outcome is decided is the session's to test; the pool's part is that every file
    // gets its own result, sorted by path, each named once in the progress, whatever numJobs is,
    // and that each scanner that died is replaced for the next file.
    TEST_F (ScanPoolTest, EveryFileGetsItsOwnResultInPathOrderWithOneOrFourJobs)
    {
        namespace P = ZorvaTestPlugins;

        const std::map<juce::String, std::pair<Outcome, juce::String>> expected {
            { P::One::bundlePath, { Outcome::scanned, {} } },
            { P::Three::bundlePath, { Outcome::scanned, {} } },
            { P::Empty::bundlePath, { Outcome::reportedError, "No plugins found in file" } },
            { P::ThrowStd::bundlePath, { Outcome::reportedError, "Exception: zorva test factory failure" } },
            { P::ThrowOther::bundlePath, { Outcome::reportedError, "Unknown exception" } },
            { P::Crash::bundlePath, { Outcome::crashed, "crashed (signal 11)" } },
            { P::Exit::bundlePath, { Outcome::exited, "exited with status 3" } },
            { P::Hang::bundlePath, { Outcome::timedOut, ReplyLoop::describeTimeout (mixedScanTimeoutSeconds) } },
            { zamBundle ("ZamComp"), { Outcome::scanned, {} } },
            { zamBundle ("ZamDelay"), { Outcome::scanned, {} } }
        };

        struct Run
        {
            int numJobs;
            bool withHang;   // the hang costs its whole time limit: one run is enough
            int launches;    // with one job: the crash, the exit and the hang each cost a scanner, and the crash
                             // and the exit, which came in a scanner that had served other files, one
                             // more each to be scanned alone
        };

        std::map<juce::String, juce::String> summaries[2];
        const Run runs[] { { 1, true, 6 }, { 4, false, -1 } };

        for (int run = 0; run < 2; ++run)
        {
            const auto& r = runs[run];
            SCOPED_TRACE (r.numJobs);

            // In no particular order, and one named twice.
            juce::StringArray paths;
            int numFiles = 0;

            for (auto it = expected.rbegin(); it != expected.rend(); ++it)
            {
                if (r.withHang || it->first != P::Hang::bundlePath)
                {
                    paths.add (it->first);
                    ++numFiles;
                }
            }

            paths.add (P::One::bundlePath);
            RecordingListener listener;

            {
                ScanPool pool (options (r.numJobs, mixedScanTimeoutSeconds));
                const auto results = pool.scanFiles (paths, &listener);

                ASSERT_EQ ((int) results.size(), numFiles);
                EXPECT_TRUE (std::is_sorted (results.begin(), results.end(),
                                             [] (auto& a, auto& b) { return a.file < b.file; }));

                for (auto& result : results)
                {
                    const auto& [outcome, reason] = expected.at (result.file);
                    EXPECT_EQ (result.outcome, outcome) << result.file;
                    EXPECT_EQ (result.failureReason, reason) << result.file;

                    // The log of a scanner that died is kept outside the pool's pipe directory.
                    EXPECT_EQ (result.scannerLogFile.existsAsFile(),
                               outcome == Outcome::crashed || outcome == Outcome::exited || outcome == Outcome::timedOut)
                        << result.file;
                    summaries[run][result.file] = summarise (result);
                }

                // Each file starts once and finishes once.
                listener.started.sort (false);
                listener.finished.sort (false);
                EXPECT_EQ (listener.started, listener.finished);
                EXPECT_EQ (listener.started.size(), numFiles);
                listener.started.removeDuplicates (false);
                EXPECT_EQ (listener.started.size(), numFiles);

                if (r.launches >= 0)
                {
                    EXPECT_EQ (pool.getNumScannersLaunched(), r.launches);
                }
            }

            expectNothingLeftBehind();
        }

        summaries[0].erase (P::Hang::bundlePath);
        EXPECT_EQ (summaries[0], summaries[1]);
    }

    /** Looks at the pipe directory while a scan is running. */
    struct PipeDirectoryWatcher : public ScanProgressListener
    {
        explicit PipeDirectoryWatcher (juce::File dir) : runtimeDirectory (std::move (dir)) {}

        void fileStarted (const juce::String&) override
        {
            const std::lock_guard<std::mutex> sl (lock);
            seen = runtimeDirectory.findChildFiles (juce::File::findFilesAndDirectories, true, "*",
                                                    juce::File::FollowSymlinks::no);
        }

        std::mutex lock;
        const juce::File runtimeDirectory;
        juce::Array<juce::File> seen;
    };

    TEST_F (ScanPoolTest, OneScannerServesSeveralGoodFilesThroughPrivatePipes)
    {
        {
            ScanPool pool (options (1));
            PipeDirectoryWatcher watcher (runtimeDirectory.getFile());
            const auto results = pool.scanFiles ({ ZorvaTestPlugins::One::bundlePath, ZorvaTestPlugins::Three::bundlePath,
                                                   zamBundle ("ZamComp"), zamBundle ("ZamGate") },
                                                 &watcher);
            ASSERT_EQ (results.size(), 4u);

            // While scanning, $XDG_RUNTIME_DIR held one private directory with the scanner's FIFOs in it.
            const auto pipeDirectories = runtimeDirectory.getContents();
            ASSERT_EQ (pipeDirectories.size(), 1);
            const auto& pipes = pipeDirectories.getReference (0);
            EXPECT_TRUE (pipes.getFileName().startsWith ("zorva-scan-"));

            struct stat info = {};
            ASSERT_EQ (::stat (pipes.getFullPathName().toRawUTF8(), &info), 0);
            EXPECT_EQ (info.st_mode & 07777, 0700u);

            for (auto* name : { "ipc_in", "ipc_out" })
            {
                const auto fifo = pipes.getChildFile ("scanner-1").getChildFile (name);
                EXPECT_TRUE (watcher.seen.contains (fifo)) << name;
            }

            for (auto& result : results)
                EXPECT_EQ (result.outcome, Outcome::scanned) << result.file << ": " << result.failureReason;

            EXPECT_EQ (pool.getNumScannersLaunched(), 1);
        }

        expectNothingLeftBehind();
    }

    TEST_F (ScanPoolTest, ACrashInTheMiddleLosesNothingBeforeOrAfter)
    {
        const auto copies = copiesInOneFolder ({ { "AOne", ZorvaTestPlugins::One::bundlePath },
                                                 { "BCrash", ZorvaTestPlugins::Crash::bundlePath },
                                                 { "CThree", ZorvaTestPlugins::Three::bundlePath } });
        ASSERT_FALSE (copies.contains ({}));
        const auto one = copies[0], crash = copies[1], three = copies[2];

        {
            // Equal costs: the files are scanned in path order, the crash in the middle.
            ScanPool pool (options (1));
            const auto results = pool.scanFiles ({ three, crash, one }, nullptr, { { one, 1.0 }, { crash, 1.0 }, { three, 1.0 } });
            ASSERT_EQ (results.size(), 3u);

            EXPECT_EQ (results[0].file, one);
            EXPECT_EQ (results[0].outcome, Outcome::scanned);
            EXPECT_EQ (results[0].plugins.size(), (int) ZorvaTestPlugins::One::classes.size());
            EXPECT_EQ (results[1].file, crash);
            EXPECT_EQ (results[1].outcome, Outcome::crashed);
            EXPECT_EQ (results[2].file, three);
            EXPECT_EQ (results[2].outcome, Outcome::scanned);
            ASSERT_EQ (results[2].plugins.size(), (int) ZorvaTestPlugins::Three::classes.size());

            for (size_t i = 0; i < ZorvaTestPlugins::Three::classes.size(); ++i)
                EXPECT_EQ (results[2].plugins[(int) i].name, ZorvaTestPlugins::Three::classes[i].name);

            // The first scanner, the one that scanned the crash again alone, which it also killed,
            // and the one for the rest.
            EXPECT_EQ (pool.getNumScannersLaunched(), 3);
        }

        expectNothingLeftBehind();
    }

    TEST_F (ScanPoolTest, TheLongestScansStartFirstAndResultsStaySortedByPath)
    {
        // With estimates, by them; without, by the module binary's size (ties in path order).
        const juce::StringArray zam { zamBundle ("ZamComp"), zamBundle ("ZamDelay"), zamBundle ("ZamEQ2"), zamBundle ("ZamGate") };   // path order
        auto bySize = zam;
        std::stable_sort (bySize.begin(), bySize.end(), [] (const auto& a, const auto& b) { return BundleFinder::getModuleBinary (juce::File (a)).getSize()
                                                                                                 > BundleFinder::getModuleBinary (juce::File (b)).getSize(); });

        const std::pair<ScanCostEstimates, juce::StringArray> cases[] {
            { { { zam[0], 0.1 }, { zam[1], 0.3 }, { zam[2], 0.2 }, { zam[3], 0.1 } }, { zam[1], zam[2], zam[0], zam[3] } },
            { {}, bySize }
        };

        for (const auto& [estimates, expectedOrder] : cases)
        {
            ScanPool pool (options (1));
            RecordingListener listener;
            const auto results = pool.scanFiles ({ zam[3], zam[2], zam[1], zam[0] }, &listener, estimates);

            EXPECT_EQ (listener.started, expectedOrder);
            ASSERT_EQ (results.size(), 4u);

            for (size_t i = 0; i < results.size(); ++i)
                EXPECT_EQ (results[i].file, zam[(int) i]);
        }

        expectNothingLeftBehind();
    }

    TEST_F (ScanPoolTest, AnEmptyListLaunchesNothing)
    {
        ScanPool pool (options (4));
        EXPECT_TRUE (pool.scanFiles ({}).empty());
        EXPECT_EQ (pool.getNumScannersLaunched(), 0);
        EXPECT_TRUE (runtimeDirectory.getContents().isEmpty());
    }

    TEST_F (ScanPoolTest, CancelStopsHangingScansAndKeepsWhatIsDone)
    {
        const auto copies = copiesInOneFolder ({ { "AOne", ZorvaTestPlugins::One::bundlePath },
                                                 { "BHang", ZorvaTestPlugins::Hang::bundlePath },
                                                 { "CHang", ZorvaTestPlugins::Hang::bundlePath },
                                                 { "DThree", ZorvaTestPlugins::Three::bundlePath } });
        ASSERT_FALSE (copies.contains ({}));
        const auto good = copies[0], hangB = copies[1], hangC = copies[2], last = copies[3];

        {
            // A limit the test never reaches: every hanging scan must end by cancel().
            ScanPool pool (options (2, 100.0));
            RecordingListener listener;

            std::thread canceller ([&] {
                EXPECT_TRUE (listener.waitUntil ([&] (auto& started, auto&) { return started.contains (hangB) && started.contains (hangC); }));
                pool.cancel();
            });

            // Equal costs: the files start in path order, the hanging ones before the last.
            const ScanCostEstimates equalCosts { { good, 1.0 }, { hangB, 1.0 }, { hangC, 1.0 }, { last, 1.0 } };
            const auto results = pool.scanFiles ({ good, hangB, hangC, last }, &listener, equalCosts);
            canceller.join();

            ASSERT_EQ (results.size(), 1u);
            EXPECT_EQ (results[0].file, good);
            EXPECT_EQ (results[0].outcome, Outcome::scanned);
            EXPECT_FALSE (listener.started.contains (last));
            EXPECT_TRUE (hasNoChildProcesses());

            EXPECT_TRUE (tempDirectory.getContents().isEmpty()) << "a cancelled scan is no failure to keep a log of";

            EXPECT_EQ (pool.getNumScannersLaunched(), 2);

            // cancel() was for the call that ran then: the next one scans afresh.
            const auto again = pool.scanFiles ({ last });
            ASSERT_EQ (again.size(), 1u);
            EXPECT_EQ (again[0].outcome, Outcome::scanned) << again[0].failureReason;
            EXPECT_EQ (pool.getNumScannersLaunched(), 3);
        }

        expectNothingLeftBehind();
    }

    // A pool destroyed while another thread is inside scanFiles(), with or without a cancel() first:
    // the destructor stops the call and waits for it, so the call returns, nothing it kept blames
    // a plug-in, and nothing is left behind. "As soon as the call is inside" is when the pool's
    // pipe directory appears, before any scanner has started.
    TEST_F (ScanPoolTest, DestroyedWhileAnotherThreadScansItStopsTheCallAndWaitsForIt)
    {
        struct Case
        {
            const char* what;
            const char* bundle;
            bool waitForTheFileToStart;
            bool cancelFirst;
        };

        const Case cases[] { { "a hanging module", ZorvaTestPlugins::Hang::bundlePath, true, false },
                             { "a hanging module, cancelled first", ZorvaTestPlugins::Hang::bundlePath, true, true },
                             { "a good module", ZorvaTestPlugins::One::bundlePath, true, false },
                             { "a good module, cancelled first", ZorvaTestPlugins::One::bundlePath, true, true },
                             { "no delay", ZorvaTestPlugins::Hang::bundlePath, false, false },
                             { "no delay, cancelled first", ZorvaTestPlugins::Hang::bundlePath, false, true } };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);

            auto pool = std::make_unique<ScanPool> (options (2, 100.0));
            RecordingListener listener;
            std::vector<FileScanResult> results;

            std::thread scanning ([&, &p = *pool] {
                results = p.scanFiles ({ c.bundle, zamBundle ("ZamComp"), ZorvaTestPlugins::Three::bundlePath }, &listener);
            });

            if (c.waitForTheFileToStart)
                EXPECT_TRUE (listener.waitUntil ([&] (auto& started, auto&) { return started.contains (c.bundle); }));
            else
                EXPECT_TRUE (waitUntil ([&] { return ! runtimeDirectory.getContents().isEmpty(); }));

            if (c.cancelFirst)
                pool->cancel();

            // Without the wait, the call's workers go on with a freed pool: a crash, or under ASan a use after free.
            pool.reset();
            scanning.join();

            // Only what finished before the end: a plug-in cut short is not blamed.
            for (auto& result : results)
                EXPECT_EQ (result.outcome, Outcome::scanned) << result.file << ": " << result.failureReason;

            EXPECT_TRUE (tempDirectory.getContents().isEmpty()) << "a cancelled scan is no failure to keep a log of";
            expectNothingLeftBehind();
        }
    }

    // The rule itself is ScanSchedule's (ScanScheduleTests.cpp); here the pool follows it: while
    // two scanners hang on long files, the waiting one gets a third, and there are never more
    // scanners than files, however many jobs are allowed.
    TEST_F (ScanPoolTest, StartsAnotherScannerWhileTheRunningOnesAreBusy)
    {
        const auto copies = copiesInOneFolder ({ { "AHang", ZorvaTestPlugins::Hang::bundlePath },
                                                 { "BHang", ZorvaTestPlugins::Hang::bundlePath },
                                                 { "COne", ZorvaTestPlugins::One::bundlePath } });
        ASSERT_FALSE (copies.contains ({}));
        const auto hangA = copies[0], hangB = copies[1], one = copies[2];

        {
            ScanPool pool (options (8, 100.0));
            RecordingListener listener;

            std::thread canceller ([&] {
                EXPECT_TRUE (listener.waitUntil ([&] (auto&, auto& finished) { return finished.contains (one); }));
                pool.cancel();
            });

            // The hangs are expected to take long, so neither of their scanners will be free soon.
            const auto results = pool.scanFiles ({ hangA, hangB, one }, &listener, { { hangA, 50.0 }, { hangB, 50.0 }, { one, 1.0 } });
            canceller.join();

            listener.started.sort (false);
            EXPECT_EQ (listener.started, (juce::StringArray { hangA, hangB, one }));
            ASSERT_EQ (results.size(), 1u);
            EXPECT_EQ (results[0].file, one);
            EXPECT_EQ (results[0].outcome, Outcome::scanned);
            EXPECT_EQ (pool.getNumScannersLaunched(), 3);
        }

        expectNothingLeftBehind();
    }

    // Default jobs are the CPUs this process may run on (taskset, a cpuset, a container's CPU list),
    // not the machine's: files expected to take long get a scanner each, up to that many.
    TEST_F (ScanPoolTest, DefaultJobsAreTheCpusThisProcessMayUse)
    {
        cpu_set_t allowed;
        CPU_ZERO (&allowed);
        ASSERT_EQ (::sched_getaffinity (0, sizeof (allowed), &allowed), 0);

        std::vector<int> cpus;

        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET (c, &allowed))
                cpus.push_back (c);

        if (cpus.size() < 3)
            GTEST_SKIP() << "this process may use fewer than three CPUs";

        const auto copies = copiesInOneFolder ({ { "AOne", ZorvaTestPlugins::One::bundlePath },
                                                 { "BOne", ZorvaTestPlugins::One::bundlePath },
                                                 { "COne", ZorvaTestPlugins::One::bundlePath } });
        ASSERT_FALSE (copies.contains ({}));

        for (const size_t numCpus : { 1, 2 })
        {
            SCOPED_TRACE (juce::String (numCpus) + " CPUs allowed");
            int launched = -1;

            // Threads start with their creator's mask: the pool's, and its workers'.
            std::thread pinned ([&] {
                cpu_set_t few;
                CPU_ZERO (&few);

                for (size_t i = 0; i < numCpus; ++i)
                    CPU_SET (cpus[i], &few);

                ASSERT_EQ (::sched_setaffinity (0, sizeof (few), &few), 0);
                ScanPool pool (options (0));
                const auto results = pool.scanFiles (copies, nullptr, { { copies[0], 50.0 }, { copies[1], 50.0 }, { copies[2], 50.0 } });

                for (const auto& result : results)
                    EXPECT_EQ (result.outcome, Outcome::scanned) << result.file;

                launched = pool.getNumScannersLaunched();
            });

            pinned.join();
            EXPECT_EQ (launched, (int) numCpus);
        }

        expectNothingLeftBehind();
    }
}

#include <unistd.h>

#include <fstream>

namespace zorva::test
{
    TEST_F (ScanPoolTest, RetiresAScannerPastItsMemoryOrFileLimit)
    {
        struct Case
        {
            const char* what;
            juce::int64 maxMemory;
            int maxFiles;
            int launches;
        };

        // Four files; a limit of one byte or of one file retires the scanner after each of them.
        const Case cases[] { { "no limits", 0, 0, 1 },
                             { "default memory", ScanOptions().maxScannerMemoryBytes, 0, 1 },
                             { "one byte", 1, 0, 4 },
                             { "one file", 0, 1, 4 },
                             { "two files", 0, 2, 2 } };

        const juce::StringArray paths { ZorvaTestPlugins::One::bundlePath, ZorvaTestPlugins::Three::bundlePath,
                                        zamBundle ("ZamComp"), zamBundle ("ZamGate") };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);

            {
                auto o = options (1);
                o.maxScannerMemoryBytes = c.maxMemory;
                o.maxFilesPerScanner = c.maxFiles;
                ScanPool pool (o);
                const auto results = pool.scanFiles (paths);

                ASSERT_EQ (results.size(), 4u);

                for (auto& result : results)
                    EXPECT_EQ (result.outcome, Outcome::scanned) << result.file << ": " << result.failureReason;

                EXPECT_EQ (pool.getNumScannersLaunched(), c.launches);
            }

            expectNothingLeftBehind();
            EXPECT_TRUE (tempDirectory.getContents().isEmpty()) << "a retired scanner quits in order and leaves no log";
        }

        EXPECT_EQ (ScanOptions().maxScannerMemoryBytes, 128 * 1024 * 1024);
    }

    // Retiring a scanner is an orderly QUIT and a fresh start, never a fault: whatever the retired
    // one does while it quits (here its plug-in's unload code never returns, so it is killed after
    // its grace), no file is failed or noted, every plug-in is listed, and nothing is left behind.
    TEST_F (ScanPoolTest, RetiringAScannerBlamesNoPluginAndListsThemAll)
    {
        namespace P = ZorvaTestPlugins;

        struct Case
        {
            const char* what;
            int maxFiles;   // -1: the default
            std::vector<std::pair<juce::String, const char*>> namesAndSources;
            int launches;
        };

        std::vector<std::pair<juce::String, const char*>> manyOnes;

        // One more file than the default lets a scanner serve.
        for (int i = 0; i <= ScanOptions().maxFilesPerScanner; ++i)
            manyOnes.push_back ({ "One" + juce::String (i), P::One::bundlePath });

        const Case cases[] { { "past the default number of files", -1, manyOnes, 2 },
                             { "each retired scanner hangs while it quits", 1, { { "UnloadHangA", P::UnloadHang::bundlePath }, { "Three", P::Three::bundlePath }, { "UnloadHangB", P::UnloadHang::bundlePath }, { "One", P::One::bundlePath } }, 4 } };

        ASSERT_GT (ScanOptions().maxFilesPerScanner, 0) << "a scanner is retired by default after some files";

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            ScratchDirectory folder;
            juce::StringArray paths;
            std::map<juce::String, int> expectedPlugins;

            for (const auto& [name, source] : c.namesAndSources)
            {
                const auto path = makeBundleCopy (folder.getFile(), name, source);
                ASSERT_TRUE (path.isNotEmpty()) << name;
                paths.add (path);
                expectedPlugins[path] = juce::String (source) == P::Three::bundlePath ? (int) P::Three::classes.size()
                                      : juce::String (source) == P::One::bundlePath   ? (int) P::One::classes.size()
                                                                                      : (int) P::UnloadHang::classes.size();
            }

            {
                auto o = options (1);

                if (c.maxFiles >= 0)
                    o.maxFilesPerScanner = c.maxFiles;

                ScanPool pool (o);
                const auto results = pool.scanFiles (paths);

                ASSERT_EQ (results.size(), (size_t) paths.size());

                for (auto& result : results)
                {
                    EXPECT_EQ (result.outcome, Outcome::scanned) << result.file << ": " << result.failureReason;
                    EXPECT_TRUE (result.note.isEmpty()) << result.file << ": " << result.note;
                    EXPECT_EQ (result.plugins.size(), expectedPlugins[result.file]) << result.file;
                }

                EXPECT_EQ (pool.getNumScannersLaunched(), c.launches);
            }

            expectNothingLeftBehind();
        }
    }

    //==============================================================================
    /** Puts this test process into a cgroup (v1 pids controller) that allows only a few more
        tasks, threads and processes alike; RLIMIT_NPROC would not hold for root. */
    class ScopedTaskLimit
    {
    public:
        ScopedTaskLimit()
        {
            // "8:pids:/some/path"
            std::ifstream cgroups ("/proc/self/cgroup");

            for (std::string line; std::getline (cgroups, line);)
                if (const auto pos = line.find (":pids:"); pos != std::string::npos)
                    originalGroup = root + line.substr (pos + 6);

            if (originalGroup.empty())
                return;

            group = originalGroup + "/zorva-test-" + std::to_string (::getpid());

            if (::mkdir (group.c_str(), 0700) != 0 || ! write (group + "/cgroup.procs", std::to_string (::getpid())))
                return;

            inGroup = true;
        }

        ~ScopedTaskLimit()
        {
            if (inGroup)
                write (originalGroup + "/cgroup.procs", std::to_string (::getpid()));

            if (! group.empty())
                ::rmdir (group.c_str());
        }

        bool isAvailable() const { return inGroup; }

        int getNumTasks() const
        {
            std::ifstream in (group + "/pids.current");
            int n = -1;
            in >> n;
            return n;
        }

        bool setMaximum (int numTasks) { return write (group + "/pids.max", std::to_string (numTasks)); }
        bool removeMaximum() { return write (group + "/pids.max", "max"); }

    private:
        static bool write (const std::string& file, const std::string& text)
        {
            std::ofstream out (file);
            out << text << std::flush;
            return out.good();
        }

        const std::string root = "/sys/fs/cgroup/pids";
        std::string originalGroup, group;
        bool inGroup = false;
    };

    TEST_F (ScanPoolTest, UnderATaskLimitEveryFileIsScannedOrReportedAndNothingIsLeft)
    {
        ScopedTaskLimit limit;

        if (! limit.isAvailable())
            GTEST_SKIP() << "no cgroup pids controller to limit this process with (needs root and cgroup v1 pids)";

        const juce::StringArray paths { ZorvaTestPlugins::One::bundlePath, ZorvaTestPlugins::Three::bundlePath };

        // Each extra task lets the pool, the scanner process, its reader, its connection, its
        // pings and the scanner's own threads get one step further before something cannot start
        // (here: the second worker and the scanner at 0, the reader at 3, the pings at 5 or 6).
        for (int extra = 0; extra <= 6; ++extra)
        {
            SCOPED_TRACE ("tasks allowed beyond this process's: " + std::to_string (extra));

            std::vector<FileScanResult> results;
            int launches = 0;

            {
                ScanPool pool (options (2, 5.0));
                ASSERT_TRUE (limit.setMaximum (limit.getNumTasks() + extra));
                results = pool.scanFiles (paths);
                launches = pool.getNumScannersLaunched();
                ASSERT_TRUE (limit.removeMaximum());
            }

            ASSERT_EQ (results.size(), 2u);

            for (auto& result : results)
                EXPECT_TRUE (result.outcome == Outcome::scanned || result.failureReason.isNotEmpty()) << result.file;

            if (extra == 0)
            {
                EXPECT_EQ (launches, 0);

                for (auto& result : results)
                {
                    EXPECT_EQ (result.outcome, Outcome::notScanned);
                    EXPECT_TRUE (result.failureReason.startsWith ("cannot start")) << result.failureReason;
                }
            }

            expectNothingLeftBehind();
        }
    }
}
