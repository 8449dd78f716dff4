/*
 * Checks where the outcome of an out-of-process scan ends up: with the listener, in the log, in
 * the list's blocklist and in a kept log file. The first test runs once per row of a table,
 * scanning a bundle through a KnownPluginList that owns the scanner, then compares the scanner's
 * last result with what the listener recorded and the logger captured. The second drives a scanner
 * directly, with an executable that does not exist, and swaps listeners between scans. In both,
 * the listeners are passed as plain pointers, so they are declared before the scanner and outlive
 * it.
 */
#include "CapturingLogger.h"
#include "HostTestSupport.h"

#include <zorva/pool/OutOfProcessScanner.h>
#include <zorva/pool/StartFailureCounter.h>

#include <mutex>
#include <thread>

// What a JUCE host hears of each file it scans through a KnownPluginList: its
// ScanProgressListener gets every file's result, and juce::Logger (which a host built
// around PluginListComponent shows) a line for every failure with its reason and kept log.
namespace zorva::test::report
{
    namespace P = ZorvaTestPlugins;
    using Outcome = FileScanResult::Outcome;

    /** Records the listener calls, in order. */
    struct RecordingListener : public ScanProgressListener
    {
        void fileStarted (const juce::String& bundlePath) override
        {
            const std::lock_guard<std::mutex> sl (lock);
            events.add ("started " + bundlePath);
        }

        void fileFinished (const FileScanResult& result) override
        {
            const std::lock_guard<std::mutex> sl (lock);
            events.add ("finished " + result.file);
            finished.push_back (result);
        }

        // The prefix is part of the recorded text: the second test looks up this exact string,
        // prefix and message together, in events.
        void scannerDoesNotStart (const juce::String& message) override
        {
            const std::lock_guard<std::mutex> sl (lock);
            events.add ("does not start: " + message);
        }

        // Guards events and finished, so that a callback on another thread cannot race with a
        // reader.
        std::mutex lock;
        juce::StringArray events;
        std::vector<FileScanResult> finished;
    };

    struct ReportCase
    {
        // Also the suffix of the test's name, so it has to be unique in the table and made of
        // characters GoogleTest accepts there, without spaces.
        const char* what;
        const char* bundlePath;
        Outcome outcome;
        bool blocklisted;
        bool logKept;             // a dead scanner's log, named in the line
        bool cancelled = false;   // cancel() once the scanner is launched
        bool noScanner = false;   // a scanner executable that does not exist
    };

    void PrintTo (const ReportCase& c, std::ostream* out) { *out << c.what; }

    class ScanReportTest : public IsolatedHostTest,
                           public ::testing::WithParamInterface<ReportCase>
    {};

    // One file through KnownPluginList::scanAndAddFile, as PluginDirectoryScanner scans it.
    TEST_P (ScanReportTest, TheListenerGetsTheResultAndTheLoggerALineForEachFailure)
    {
        const auto& c = GetParam();
        CapturingLogger logger;
        RecordingListener listener;
        // Stays empty: a path inside it gives the noScanner case an executable that is sure not to
        // exist.
        ScratchDirectory missing;
        const juce::String file (c.bundlePath);

        {
            ScanOptions options;
            options.scannerExecutable = c.noScanner ? missing.getFile().getChildFile ("zorva-plugin-scanner") : scannerExecutable();
            options.numJobs = 1;
            // Only the timedOut case is meant to reach its limit, so it gets a short one. The
            // cancelled case scans the same hanging bundle and needs the long limit, or the
            // timeout could end the scan before cancel() does.
            options.timeoutSeconds = c.outcome == Outcome::timedOut ? 1.0 : 60.0;

            juce::KnownPluginList list;
            auto owned = std::make_unique<OutOfProcessScanner> (options, &listener);
            // The list takes ownership below, so this reference is the way to reach the scanner
            // afterwards; it is valid until the list is destroyed at the end of the block.
            auto& scanner = *owned;
            list.setCustomScanner (std::move (owned));

            std::thread canceller;

            if (c.cancelled)
                canceller = std::thread ([&] {
                    // Scanning blocks the test's thread, so the cancel has to come from this one.
                    // Waiting for the launch makes sure that a running scan is cancelled, not one
                    // that has yet to start.
                    if (waitUntil ([&] { return scanner.getNumScannersLaunched() == 1; }))
                        scanner.cancel();
                });

            juce::VST3PluginFormat format;
            juce::OwnedArray<juce::PluginDescription> types;
            list.scanAndAddFile (file, false, types, format);
            const auto last = scanner.getLastResult();

            // Joined before the first ASSERT, which returns from the test on failure: destroying a
            // thread that is still joinable would end the whole process. It also keeps the thread
            // from using the scanner after the list has gone.
            if (canceller.joinable())
                canceller.join();

            EXPECT_EQ (last.outcome, c.outcome) << summarise (last);
            EXPECT_EQ (list.getBlacklistedFiles().contains (file), c.blocklisted);

            {
                const std::lock_guard<std::mutex> sl (listener.lock);
                // The whole array is compared, so an extra event fails too. In the notScanned case
                // this shows that a single failed start does not yet report a scanner that does
                // not start.
                EXPECT_EQ (listener.events, juce::StringArray ("started " + file, "finished " + file));
                ASSERT_EQ (listener.finished.size(), 1u);
                EXPECT_EQ (summarise (listener.finished[0]), summarise (last)) << "the listener gets the file's own result";
                EXPECT_EQ (listener.finished[0].scannerLogFile, last.scannerLogFile);
            }

            EXPECT_EQ (last.scannerLogFile.existsAsFile(), c.logKept) << last.scannerLogFile.getFullPathName();

            // The bundle path picks out the lines, so a failure line has to name the file in full
            // to be found.
            const auto lines = logger.linesContaining (file);

            // A successful scan and one the user cancelled are not failures, so neither may log a
            // line; every other outcome must log exactly one.
            if (c.outcome == Outcome::scanned || c.outcome == Outcome::cancelled)
            {
                EXPECT_TRUE (lines.isEmpty()) << lines.joinIntoString ("\n");
            }
            else
            {
                ASSERT_EQ (lines.size(), 1) << logger.getText();
                const auto& line = lines[0];
                EXPECT_TRUE (line.startsWith ("zorva::OutOfProcessScanner: ")) << line;
                // The emptiness check matters because contains() is true for an empty string, so a
                // missing reason would otherwise pass.
                EXPECT_TRUE (line.contains (last.failureReason) && last.failureReason.isNotEmpty()) << line;
                EXPECT_EQ (line.contains ("blocklisted " + file), c.blocklisted) << line;

                if (c.logKept)
                {
                    EXPECT_TRUE (line.endsWith ("kept at " + last.scannerLogFile.getFullPathName())) << line;
                }
                else
                {
                    // Reached by reportedError and notScanned. The match covers the entire line,
                    // so a bundle path or reason with "log" in it would fail here as well;
                    // "blocklisted" does not contain it.
                    EXPECT_FALSE (line.contains ("log")) << line;
                }

                EXPECT_EQ (line, "zorva::OutOfProcessScanner: " + OutOfProcessScanner::describeFailure (last));
            }

            // For scanned and cancelled, where no line names the file, this requires the captured
            // log to be completely empty.
            EXPECT_EQ (logger.getText().isEmpty(), lines.isEmpty()) << "nothing else is logged: " << logger.getText();
        }

        // Placed after the inner block, so the list and the scanner it owns are already destroyed
        // when leftovers are looked for.
        expectNothingLeftBehind();
    }

    INSTANTIATE_TEST_SUITE_P (Outcomes, ScanReportTest,
                              ::testing::Values (ReportCase { "scanned", P::One::bundlePath, Outcome::scanned, false, false },
                                                 ReportCase { "reportedError", P::Empty::bundlePath, Outcome::reportedError, true, false },
                                                 ReportCase { "crashed", P::Crash::bundlePath, Outcome::crashed, true, true },
                                                 ReportCase { "exited", P::Exit::bundlePath, Outcome::exited, true, true },
                                                 ReportCase { "timedOut", P::Hang::bundlePath, Outcome::timedOut, true, true },
                                                 ReportCase { "stoppedAnswering", P::StopSelf::bundlePath, Outcome::stoppedAnswering, true, true },
                                                 ReportCase { "notScanned", P::One::bundlePath, Outcome::notScanned, false, false, false, true },
                                                 ReportCase { "cancelled", P::Hang::bundlePath, Outcome::cancelled, false, false, true }),
                              [] (const auto& testInfo) { return std::string (testInfo.param.what); });

    // A listener set after construction gets the calls from then on; the one it replaced none,
    // and a scanner given up on is told once, after the three files that tried to start it.
    using ScanReportListenerTest = IsolatedHostTest;

    TEST_F (ScanReportListenerTest, SetListenerReplacesTheListenerAndHearsOfAScannerGivenUpOn)
    {
        ScratchDirectory missing;
        ScanOptions options;
        options.scannerExecutable = missing.getFile().getChildFile ("zorva-plugin-scanner");
        options.numJobs = 1;

        RecordingListener first, second;
        OutOfProcessScanner scanner (options, &first);
        juce::VST3PluginFormat format;

        // The types found are thrown away, as only the listener calls matter. Each call scans the
        // same bundle and fails because the executable is missing.
        const auto scan = [&] {
            juce::OwnedArray<juce::PluginDescription> types;
            scanner.findPluginTypesFor (format, types, P::One::bundlePath);
        };

        scan();
        scanner.setListener (&second);

        // One scan more than the limit, on top of the one the first listener heard, so scanning
        // goes on after the scanner has been given up on. Those later files must still be reported
        // as started and finished.
        for (int i = 0; i < StartFailureCounter::maxFailuresInARow + 1; ++i)
            scan();

        scanner.setListener (nullptr);
        scan();

        EXPECT_EQ (first.finished.size(), 1u);
        EXPECT_EQ (second.finished.size(), (size_t) StartFailureCounter::maxFailuresInARow + 1);

        // Built with the reason the first listener received, so the lookup succeeds only if the
        // reported message carries that same reason.
        const auto givenUp = second.events.indexOf ("does not start: "
                                                    + StartFailureCounter::describeScannerThatDoesNotStart (options.scannerExecutable,
                                                                                                            first.finished[0].failureReason));
        EXPECT_NE (givenUp, -1) << second.events.joinIntoString ("\n");
        // Two events for each scan plus the single notice: with a limit of 3 that is 2 * 4 + 1 =
        // 9. A repeated notice, or a call made after the listener was set to nullptr, would raise
        // the count.
        EXPECT_EQ (second.events.size(), 2 * (StartFailureCounter::maxFailuresInARow + 1) + 1) << second.events.joinIntoString ("\n");
    }
}
