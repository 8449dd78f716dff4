#include "CapturingLogger.h"
#include "HostTestSupport.h"

#include <zorva/pool/OutOfProcessScanner.h>
#include <zorva/pool/ScanPool.h>
#include <zorva/connection/ScannerConnection.h>
#include <zorva/scanning/ScannerSession.h>
#include <zorva/pool/StartFailureCounter.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <mutex>

// A scanner that does not start is found once: after a few failed starts in a row the scan
// stops trying, says why once, and fails the files left as notScanned without starting more.
namespace zorva::test
{
    using Outcome = FileScanResult::Outcome;

    // This executable's other suites have helpers of their own: these stay in this file.
    namespace
    {
        /** Scanner executables that are shell scripts, each failing to start in its own way. */
        class FakeScanners
        {
        public:
            juce::File write (const juce::String& name, const juce::String& body) const
            {
                const auto script = folder.getFile().getChildFile (name);
                script.replaceWithText ("#!/bin/sh\n" + body + "\n", false, false, "\n");
                ::chmod (script.getFullPathName().toRawUTF8(), 0755);
                return script;
            }

            /** Starts, and never connects ("exec", so that killing it leaves no sleep behind). */
            juce::File neverConnects() const { return write ("never-connects", "exec sleep 600"); }

            /** Sends one message, so that it counts as connected, but never opens its end of the
            pipe to read: the start block cannot be sent. */
            juce::File speaksButNeverReads() const
            {
                // "<magic> <size 2> hi", little-endian, as printf octal escapes.
                juce::String frame;

                for (auto word : { ScannerConnection::magicHeader, (juce::uint32) 2 })
                    for (int shift = 0; shift < 32; shift += 8)
                        frame << juce::String::formatted ("\\%03o", (unsigned int) ((word >> shift) & 0xff));

                return write ("speaks-but-never-reads", "pipe=\"${1#" + juce::String (ScannerMessages::commandLinePrefix) + "}\"\n"
                                                                                                                            "printf '"
                                                            + frame + "hi' > \"${pipe}_in\"\n"
                                                                      "exec sleep 600");
            }

            /** Exits with status 7 on its first two starts of every three, and runs the real scanner on the third. */
            juce::File failsTwiceInThree() const
            {
                const auto counter = folder.getFile().getChildFile ("starts").getFullPathName();
                return write ("fails-twice-in-three", "n=$(cat '" + counter + "' 2>/dev/null || echo 0)\n"
                                                                              "echo $((n + 1)) > '"
                                                          + counter + "'\n"
                                                                      "[ $((n % 3)) -eq 2 ] || exit 7\n"
                                                                      "exec '"
                                                          + scannerExecutable().getFullPathName() + "' \"$@\"");
            }

            /** Runs the real scanner after it has spent burnTicks clock ticks of CPU time, on one CPU
                that it shares, at the lowest priority, with a process of its own that never sleeps:
                so it spends nearly all its wall time waiting for that CPU, as a new process does on
                a machine with far more work than cores. The busy process shares its session (and so
                its scheduling group), and goes before the scanner runs. */
            juce::File startsOnABusyCpu (int cpu, int burnTicks) const
            {
                const auto cpuText = juce::String (cpu);
                return write ("busy-cpu", "taskset -pc " + cpuText + " $$ > /dev/null || exit 9\n"
                                          "taskset -c " + cpuText + " sh -c 'while :; do :; done' &\n"
                                          "busy=$!\n"
                                          "renice -n 19 -p $$ > /dev/null || exit 9\n"
                                          "while :; do\n"
                                          "    read -r pid name state parent group session tty tpgid flags minflt cminflt majflt cmajflt\\\n"
                                          "        utime stime rest < /proc/$$/stat\n"
                                          "    [ $((utime + stime)) -ge " + juce::String (burnTicks) + " ] && break\n"
                                          "done\n"
                                          "kill -9 $busy\n"
                                          "wait $busy\n"
                                          "exec '" + scannerExecutable().getFullPathName() + "' \"$@\"");
            }

        private:
            ScratchDirectory folder;
        };

        /** Records what a scanFiles() call reports, from whichever threads it reports on. */
        struct StartListener : public ScanProgressListener
        {
            void scannerDoesNotStart (const juce::String& message) override
            {
                const std::lock_guard<std::mutex> sl (lock);
                messages.add (message);
            }

            void fileStarted (const juce::String&) override { ++numStarted; }

            juce::StringArray getMessages()
            {
                const std::lock_guard<std::mutex> sl (lock);
                return messages;
            }

            std::mutex lock;
            juce::StringArray messages;
            std::atomic<int> numStarted { 0 };
        };

        /** A scan as a ThreadPool runs it, whose shouldExit() the scanner asks while it waits. */
        struct ExitingScanJob : public juce::ThreadPoolJob
        {
            ExitingScanJob (OutOfProcessScanner& s, juce::String file) : juce::ThreadPoolJob ("scan"), scanner (s), bundlePath (std::move (file)) {}

            JobStatus runJob() override
            {
                juce::VST3PluginFormat format;
                juce::OwnedArray<juce::PluginDescription> types;
                scanner.findPluginTypesFor (format, types, bundlePath);
                result = scanner.getLastResult();
                return jobHasFinished;
            }

            OutOfProcessScanner& scanner;
            const juce::String bundlePath;
            FileScanResult result;   // once the job is done
        };
    }

    class ScannerStartFailureTest : public IsolatedHostTest
    {
    protected:
        static ScanOptions options (const juce::File& scanner, int numJobs, double timeoutSeconds)
        {
            ScanOptions o;
            o.scannerExecutable = scanner;
            o.numJobs = numJobs;
            o.timeoutSeconds = timeoutSeconds;
            return o;
        }

        /** Copies of the test module One in one folder, named so that their order is known. */
        juce::StringArray copiesOfOne (int count)
        {
            juce::StringArray copies;

            for (int i = 0; i < count; ++i)
                copies.add (makeBundleCopy (bundles.getFile(), juce::String::charToString ((juce::juce_wchar) ('A' + i)) + "One",
                                            ZorvaTestPlugins::One::bundlePath));

            return copies;
        }

        static ScanCostEstimates equalCosts (const juce::StringArray& paths, double seconds)
        {
            ScanCostEstimates costs;

            for (auto& path : paths)
                costs[path] = seconds;

            return costs;
        }

        /** Checks that every file is notScanned: those tried with the reason of their failed start,
            the rest with the one message, and that the message was given once. */
        static void expectFoundOnce (const std::vector<FileScanResult>& results, StartListener& listener,
                                     const juce::String& expectedMessage, const juce::String& startFailure, int numFiles)
        {
            EXPECT_EQ (listener.getMessages(), juce::StringArray (expectedMessage));
            ASSERT_EQ ((int) results.size(), numFiles);
            int numTried = 0, numRefused = 0;

            for (auto& result : results)
            {
                EXPECT_EQ (result.outcome, Outcome::notScanned) << result.file;
                EXPECT_FALSE (result.saysAnythingAboutTheBundle()) << "never blocklisted, never cached";
                numTried += result.failureReason == startFailure ? 1 : 0;
                numRefused += result.failureReason == expectedMessage ? 1 : 0;
            }

            EXPECT_EQ (numTried, StartFailureCounter::maxFailuresInARow);
            EXPECT_EQ (numRefused, numFiles - StartFailureCounter::maxFailuresInARow);
        }

        FakeScanners fakes;
        ScratchDirectory bundles;
    };

    // One job: each start fails by the file's short time limit, one after another. Seven jobs, with
    // files that are expected to take long, so that the pool wants a scanner for each: only as many
    // connect at once as could fail before the limit, and none is started after it.
    TEST_F (ScannerStartFailureTest, AScannerThatDoesNotStartIsGivenUpOnceInAPool)
    {
        struct Case
        {
            const char* what;
            juce::File scanner;
            int numJobs;
            juce::String startFailure;
        };

        const Case cases[] { { "never connects", fakes.neverConnects(), 1, "the scanner did not connect within 1.5 s" },
                             { "speaks but never reads", fakes.speaksButNeverReads(), 7, "cannot send to the scanner" } };

        const auto paths = copiesOfOne (7);
        ASSERT_FALSE (paths.contains ({}));

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);

            {
                ScanPool pool (options (c.scanner, c.numJobs, 1.5));
                StartListener listener;
                const auto results = pool.scanFiles (paths, &listener, equalCosts (paths, 10.0));

                const auto message = "the scanner at " + c.scanner.getFullPathName() + " does not start: " + c.startFailure;
                expectFoundOnce (results, listener, message, c.startFailure, paths.size());
                EXPECT_EQ (pool.getNumScannersLaunched(), StartFailureCounter::maxFailuresInARow);
            }

            expectNothingLeftBehind();
        }
    }

    // A scanner that waits for a CPU on a machine with more work than cores, but gets on, is waited
    // for past the connect time, and scans. Before, the wall clock gave it up after 8 s.
    TEST_F (ScannerStartFailureTest, AScannerWaitingForACpuOnABusyMachineIsWaitedFor)
    {
        cpu_set_t allowed;
        CPU_ZERO (&allowed);

        if (::sched_getaffinity (0, sizeof (allowed), &allowed) != 0 || juce::File ("/proc/self/schedstat").loadFileAsString().isEmpty())
            GTEST_SKIP() << "this kernel does not tell how long a process waited for a CPU";

        const auto cpu = [&] {
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET (c, &allowed))
                    return c;

            return 0;
        }();

        // 0.15 s of CPU time at about 1/70 of one CPU: some 10 s of waiting, past the 8 s connect time.
        const auto ticksPerSecond = (int) ::sysconf (_SC_CLK_TCK);
        const auto burnTicks = std::max (1, ticksPerSecond * 15 / 100);
        const auto scanner = fakes.startsOnABusyCpu (cpu, burnTicks);
        const auto paths = copiesOfOne (1);

        {
            ScanPool pool (options (scanner, 1, 120.0));
            StartListener listener;
            const auto results = pool.scanFiles (paths, &listener, equalCosts (paths, 1.0));

            EXPECT_TRUE (listener.getMessages().isEmpty()) << listener.getMessages().joinIntoString ("\n");
            ASSERT_EQ (results.size(), 1u);
            EXPECT_EQ (results[0].outcome, Outcome::scanned) << results[0].failureReason;
            EXPECT_EQ (pool.getNumScannersLaunched(), 1);
        }

        expectNothingLeftBehind();
    }

    // A start cut short by cancel() ends that call; the next call counts afresh, and gives up after as many starts.
    TEST_F (ScannerStartFailureTest, ACancelledStartIsNotCountedAndTheNextCallCountsAfresh)
    {
        const auto scanner = fakes.neverConnects();
        const auto paths = copiesOfOne (7);
        ASSERT_FALSE (paths.contains ({}));

        {
            // Three jobs, and files expected to take long: the tries of the second call run side by side.
            // A limit the scan never reaches: the cancel, not the connect wait, ends the first call's start.
            ScanPool pool (options (scanner, StartFailureCounter::maxFailuresInARow, 100.0));
            const auto costs = equalCosts (paths, 10.0);
            StartListener first;

            std::thread canceller ([&] {
                EXPECT_TRUE (waitUntil ([&] { return pool.getNumScannersLaunched() >= 1; }));
                pool.cancel();
            });

            EXPECT_TRUE (pool.scanFiles (paths, &first, costs).empty()) << "a cancelled start is no result";
            canceller.join();
            EXPECT_TRUE (first.getMessages().isEmpty());
            const auto launchedByTheFirst = pool.getNumScannersLaunched();

            // The next call waits the whole connect time for each of its tries.
            StartListener second;
            const auto results = pool.scanFiles (paths, &second, costs);
            const auto startFailure = "the scanner did not connect within " + juce::String (ScannerSession::connectTimeoutMs / 1000) + " s";
            expectFoundOnce (results, second, StartFailureCounter::describeScannerThatDoesNotStart (scanner, startFailure),
                             startFailure, paths.size());
            EXPECT_EQ (pool.getNumScannersLaunched(), launchedByTheFirst + StartFailureCounter::maxFailuresInARow);
        }

        expectNothingLeftBehind();
    }

    // Two failed starts, then one that works, over and over: the count never reaches the limit.
    TEST_F (ScannerStartFailureTest, AScannerThatStartsSetsTheCountBack)
    {
        const auto paths = copiesOfOne (9);
        ASSERT_FALSE (paths.contains ({}));

        {
            auto o = options (fakes.failsTwiceInThree(), 1, 20.0);
            o.maxFilesPerScanner = 1;   // a new scanner for every file
            ScanPool pool (o);
            StartListener listener;
            const auto results = pool.scanFiles (paths, &listener, equalCosts (paths, 1.0));

            EXPECT_TRUE (listener.getMessages().isEmpty());
            ASSERT_EQ (results.size(), 9u);

            for (size_t i = 0; i < results.size(); ++i)
            {
                const auto started = i % 3 == 2;
                EXPECT_EQ (results[i].outcome, started ? Outcome::scanned : Outcome::notScanned) << i;
                EXPECT_EQ (results[i].failureReason, started ? "" : "the scanner exited with status 7 before connecting") << i;
            }

            EXPECT_EQ (pool.getNumScannersLaunched(), 9);
        }

        expectNothingLeftBehind();
    }

    //==============================================================================
    // JUCE's own directory scan over seven bundles: three starts, one message in the log, nothing
    // blocklisted. scanFinished() (the PluginDirectoryScanner's end) lets the next scan try again.
    TEST_F (ScannerStartFailureTest, AKnownPluginListScanWithAScannerThatNeverConnectsTriesAFewTimesAndLogsOnce)
    {
        const auto scanner = fakes.neverConnects();
        ASSERT_FALSE (copiesOfOne (7).contains ({}));
        CapturingLogger log;

        {
            juce::KnownPluginList list;
            auto owned = std::make_unique<OutOfProcessScanner> (options (scanner, 1, 1.5));
            auto& outOfProcess = *owned;
            list.setCustomScanner (std::move (owned));
            juce::VST3PluginFormat format;

            {
                juce::PluginDirectoryScanner directoryScanner (list, format, juce::FileSearchPath (bundles.getFile().getFullPathName()),
                                                               true, juce::File(), false);

                for (juce::String name; directoryScanner.scanNextFile (true, name);)
                {
                }

                EXPECT_EQ (directoryScanner.getFailedFiles().size(), 7);
            }

            EXPECT_EQ (list.getNumTypes(), 0);
            EXPECT_TRUE (list.getBlacklistedFiles().isEmpty());
            EXPECT_EQ (outOfProcess.getNumScannersLaunched(), StartFailureCounter::maxFailuresInARow);

            const auto startFailure = "the scanner did not connect within 1.5 s";
            EXPECT_EQ (log.linesContaining ("does not start"),
                       juce::StringArray ("zorva::OutOfProcessScanner: " + StartFailureCounter::describeScannerThatDoesNotStart (scanner, startFailure)));
            EXPECT_EQ (log.linesContaining ("cannot scan").size(), StartFailureCounter::maxFailuresInARow) << "each file tried, and no other";
            EXPECT_EQ (outOfProcess.getLastResult().failureReason, StartFailureCounter::describeScannerThatDoesNotStart (scanner, startFailure));

            // Counted afresh after the directory scanner's scanFinished().
            juce::OwnedArray<juce::PluginDescription> types;
            EXPECT_TRUE (outOfProcess.findPluginTypesFor (format, types, ZorvaTestPlugins::One::bundlePath));
            EXPECT_EQ (outOfProcess.getLastResult().failureReason, startFailure);
            EXPECT_EQ (outOfProcess.getNumScannersLaunched(), StartFailureCounter::maxFailuresInARow + 1);
        }

        expectNothingLeftBehind();
    }

    // Starts whose jobs were told to exit while they waited for the scanner do not count: after
    // as many of them as would give up, the next call still tries, and only three tries give up.
    TEST_F (ScannerStartFailureTest, StartsOfJobsThatMustExitAreNotCounted)
    {
        const auto scanner = fakes.neverConnects();
        CapturingLogger log;

        {
            // The first starts end by their jobs' exit well before a connect wait this long.
            OutOfProcessScanner outOfProcess (options (scanner, 1, 3.0));
            juce::ThreadPool threads (1);

            for (int i = 1; i <= StartFailureCounter::maxFailuresInARow; ++i)
            {
                ExitingScanJob job (outOfProcess, ZorvaTestPlugins::One::bundlePath);
                threads.addJob (&job, false);
                ASSERT_TRUE (waitUntil ([&] { return outOfProcess.getNumScannersLaunched() == i; }));
                job.signalJobShouldExit();
                ASSERT_TRUE (threads.waitForJobToFinish (&job, (int) eventTimeout.count()));
                EXPECT_FALSE (job.result.saysAnythingAboutTheBundle()) << summarise (job.result);
            }

            EXPECT_TRUE (log.linesContaining ("does not start").isEmpty());

            juce::VST3PluginFormat format;

            for (int i = 1; i <= StartFailureCounter::maxFailuresInARow + 1; ++i)
            {
                juce::OwnedArray<juce::PluginDescription> types;
                EXPECT_TRUE (outOfProcess.findPluginTypesFor (format, types, ZorvaTestPlugins::One::bundlePath));
                EXPECT_EQ (outOfProcess.getLastResult().outcome, Outcome::notScanned);
            }

            EXPECT_EQ (outOfProcess.getNumScannersLaunched(), 2 * StartFailureCounter::maxFailuresInARow);
            EXPECT_EQ (log.linesContaining ("does not start").size(), 1);
        }

        expectNothingLeftBehind();
    }
}
