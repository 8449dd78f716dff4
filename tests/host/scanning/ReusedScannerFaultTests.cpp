#include "CapturingLogger.h"
#include "HostTestSupport.h"

#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/process/ProcessStat.h>
#include <zorva/process/ProcessTree.h>
#include <zorva/scanning/ScannerSession.h>
#include <zorva/results/KnownPluginListResults.h>
#include <zorva/pool/OutOfProcessScanner.h>
#include <zorva/pool/ScanPool.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace zorva::test
{
    namespace P = ZorvaTestPlugins;
    using Outcome = FileScanResult::Outcome;

    /** LateCrash crashes its scanner only when a Victim scanned after it in the same scanner asks
        for it: the delay is set far beyond every time limit here. */
    class ReusedScannerFaultTest : public IsolatedHostTest
    {
    protected:
        ScopedEnvironmentVariable lateCrashDelay { P::LateCrash::delayVariable, "600000" };
    };

    TEST_F (ReusedScannerFaultTest, ADeathAfterEarlierFilesIsNotPinnedOnAFileThatPassesAlone)
    {
        std::atomic<int> launches { 0 };

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes, &launches);

            const auto lateCrash = session.scanFile (P::LateCrash::bundlePath, 20.0);
            ASSERT_EQ (lateCrash.outcome, Outcome::scanned) << lateCrash.failureReason;
            EXPECT_TRUE (lateCrash.note.isEmpty());

            // The scanner dies of LateCrash's thread while it scans the victim, which is then
            // scanned alone in a fresh scanner, and passes.
            const auto victim = session.scanFile (P::Victim::bundlePath, 20.0);
            ASSERT_EQ (victim.outcome, Outcome::scanned) << victim.failureReason;
            ASSERT_EQ (victim.plugins.size(), 1);
            EXPECT_EQ (victim.plugins[0].name, P::Victim::classes[0].name);
            EXPECT_TRUE (victim.failureReason.isEmpty());
            EXPECT_EQ (victim.note, "the scanner crashed (signal 11) while scanning this file, after 1 other file; scanned alone it "
                                   "passed, so it is not blamed; no plug-in reproduced it alone");

            // LateCrash, the suspect, is checked alone too, but its delay is far beyond the time
            // its scanner is kept alive: nothing reproduces the fault, and no file is failed.
            EXPECT_TRUE (session.takeRevisedResults().empty());
            EXPECT_EQ (launches, 3);

            // The fresh scanner serves on.
            const auto one = session.scanFile (P::One::bundlePath, 20.0);
            EXPECT_EQ (one.outcome, Outcome::scanned) << one.failureReason;
            EXPECT_TRUE (one.note.isEmpty());
            EXPECT_EQ (launches, 3);
        }

        expectNothingLeftBehind();
    }

    //==============================================================================
    struct OwnFaultCase
    {
        const char* bundlePath;
        Outcome outcome;
        const char* reason;
    };

    void PrintTo (const OwnFaultCase& c, std::ostream* os) { *os << juce::File (c.bundlePath).getFileName(); }

    class ReusedScannerOwnFaultTest : public ReusedScannerFaultTest,
                                      public ::testing::WithParamInterface<OwnFaultCase>
    {};

    TEST_P (ReusedScannerOwnFaultTest, AFileThatFailsAloneTooIsFailedAsBefore)
    {
        const auto& c = GetParam();
        std::atomic<int> launches { 0 };

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes, &launches);

            ASSERT_EQ (session.scanFile (P::One::bundlePath, 20.0).outcome, Outcome::scanned);

            const auto result = session.scanFile (c.bundlePath, 20.0);
            EXPECT_EQ (result.outcome, c.outcome);
            EXPECT_EQ (result.failureReason, c.reason);
            EXPECT_TRUE (result.note.isEmpty());
            EXPECT_TRUE (result.lastLogLines.joinIntoString ("\n").contains (c.bundlePath));
            EXPECT_EQ (launches, 2) << "the scanner that served One, and the one that scanned the file alone";
        }

        expectNothingLeftBehind();
    }

    INSTANTIATE_TEST_SUITE_P (Modules, ReusedScannerOwnFaultTest,
                              ::testing::Values (OwnFaultCase { P::Crash::bundlePath, Outcome::crashed, "crashed (signal 11)" },
                                                 OwnFaultCase { P::Exit::bundlePath, Outcome::exited, "exited with status 3" },
                                                 OwnFaultCase { P::Abort::bundlePath, Outcome::crashed, "crashed (signal 6)" },
                                                 OwnFaultCase { P::StopSelf::bundlePath, Outcome::stoppedAnswering,
                                                                "stopped answering: its process was stopped" }));

    //==============================================================================
    struct StoppedScannerCase
    {
        double timeoutSeconds;
        Outcome outcome;
        juce::String reason;
        int hostStoppedSeconds = 0;   // once the scanner has stopped, this process is stopped too, for so long
    };

    void PrintTo (const StoppedScannerCase& c, std::ostream* os)
    {
        *os << "time limit " << c.timeoutSeconds << " s";

        if (c.hostStoppedSeconds > 0)
            *os << ", host stopped for " << c.hostStoppedSeconds << " s";
    }

    /** As Ctrl-Z and fg would: once a child of this process is stopped, a process of its own
        stops this one and lets it go on after 'seconds'. */
    class HostStop
    {
    public:
        explicit HostStop (int seconds)
            : thread ([seconds] {
                  const auto host = ::getpid();
                  const auto childIsStopped = [host] {
                      const auto processes = ProcessTree::listProcesses();
                      return std::any_of (processes.begin(), processes.end(),
                                          [host] (const ProcessStat& p) { return p.parent == host && p.state == 'T'; });
                  };

                  if (! waitUntil (childIsStopped))
                      return;

                  // Between fork and _exit only what is safe in the child of a threaded process.
                  if (const auto stopper = ::fork(); stopper == 0)
                  {
                      ::kill (host, SIGSTOP);
                      ::sleep ((unsigned int) seconds);
                      ::kill (host, SIGCONT);
                      ::_exit (0);
                  }
                  else if (stopper > 0)
                  {
                      ::waitpid (stopper, nullptr, 0);
                  }
              })
        {
        }

        ~HostStop() { thread.join(); }

    private:
        std::thread thread;
    };

    class StoppedScannerTest : public IsolatedHostTest,
                               public ::testing::WithParamInterface<StoppedScannerCase>
    {};

    /** A scanner whose process is stopped sends nothing, not even its pings; it is not lost and
        not gone, it hangs: its file fails within its time limit, blocklisted as a hang. */
    TEST_P (StoppedScannerTest, AStoppedScannerIsAHangOfItsFileWithinTheTimeLimit)
    {
        const auto& c = GetParam();
        std::atomic<int> launches { 0 };

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes, &launches);
            std::optional<HostStop> hostStop;

            if (c.hostStoppedSeconds > 0)
                hostStop.emplace (c.hostStoppedSeconds);

            const auto result = session.scanFile (P::StopSelf::bundlePath, c.timeoutSeconds);
            hostStop.reset();
            EXPECT_EQ (result.outcome, c.outcome);
            EXPECT_EQ (result.failureReason, c.reason);
            EXPECT_TRUE (result.saysAnythingAboutTheBundle());
            EXPECT_TRUE (result.lastLogLines.joinIntoString ("\n").contains (P::StopSelf::bundlePath));
            EXPECT_EQ (launches, 1);

            // The stopped scanner was killed; the next file gets a new one.
            EXPECT_EQ (session.scanFile (P::One::bundlePath, 20.0).outcome, Outcome::scanned);
            EXPECT_EQ (launches, 2);
        }

        expectNothingLeftBehind();
    }

    INSTANTIATE_TEST_SUITE_P (TimeLimits, StoppedScannerTest,
                              ::testing::Values (StoppedScannerCase { 20.0, Outcome::stoppedAnswering, "stopped answering: its process was stopped" },
                                                 StoppedScannerCase { 2.0, Outcome::timedOut, "timed out after 2 s" },
                                                 // A stop of ours (or a machine too busy to run us) starts the silence
                                                 // anew: the pipe, whose time-out counts the stop, gives up first.
                                                 StoppedScannerCase { 20.0, Outcome::stoppedAnswering, "stopped answering: its process was stopped", 4 }));

    //==============================================================================
    /** Scanned in path order by one scanner: Crash, LateCrash, One, Three, Victim. */
    juce::StringArray mixedBundles()
    {
        return { P::Crash::bundlePath, P::LateCrash::bundlePath, P::One::bundlePath, P::Three::bundlePath, P::Victim::bundlePath };
    }

    juce::StringArray namesOf (const juce::Array<juce::PluginDescription>& types)
    {
        juce::StringArray names;

        for (auto& d : types)
            names.add (d.name + " @ " + d.fileOrIdentifier);

        names.sort (false);
        return names;
    }

    juce::StringArray expectedGoodNames()
    {
        juce::StringArray names;

        for (auto& c : P::LateCrash::classes) names.add (juce::String (c.name) + " @ " + P::LateCrash::bundlePath);
        for (auto& c : P::One::classes) names.add (juce::String (c.name) + " @ " + P::One::bundlePath);
        for (auto& c : P::Three::classes) names.add (juce::String (c.name) + " @ " + P::Three::bundlePath);
        for (auto& c : P::Victim::classes) names.add (juce::String (c.name) + " @ " + P::Victim::bundlePath);

        names.sort (false);
        return names;
    }

    TEST_F (ReusedScannerFaultTest, APoolFailsOnlyTheFileThatFailsAloneWithOneOrSeveralScanners)
    {
        // With a limit of one file, each scanner is retired after its file, and closes on a
        // thread of its own: its culprit must still reach the results.
        for (const auto& [numJobs, filesPerScanner] : { std::pair { 1, 0 }, std::pair { 3, 0 }, std::pair { 1, 1 } })
        {
            SCOPED_TRACE ("jobs: " + std::to_string (numJobs) + ", files per scanner: " + std::to_string (filesPerScanner));

            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            options.numJobs = numJobs;
            options.timeoutSeconds = 20.0;

            ScanPool pool (options);
            const auto results = pool.scanFiles (mixedBundles());
            ASSERT_EQ (results.size(), 5u);

            juce::KnownPluginList list;

            for (auto it = results.rbegin(); it != results.rend(); ++it)
            {
                addToKnownPluginList (list, *it);

                if (it->file == P::Crash::bundlePath)
                {
                    EXPECT_EQ (it->outcome, Outcome::crashed);
                    EXPECT_EQ (it->failureReason, "crashed (signal 11)");
                }
                else
                {
                    EXPECT_EQ (it->outcome, Outcome::scanned) << it->file << ": " << it->failureReason;
                }
            }

            EXPECT_EQ (namesOf (list.getTypes()), expectedGoodNames());
            EXPECT_EQ (list.getBlacklistedFiles(), juce::StringArray (P::Crash::bundlePath));

            // With one scanner the victim was scanned right after LateCrash, which crashed it.
            if (numJobs == 1)
            {
                EXPECT_EQ (results[4].note, "the scanner crashed (signal 11) while scanning this file, after 3 other files; scanned "
                                           "alone it passed, so it is not blamed; no plug-in reproduced it alone");
            }
        }

        expectNothingLeftBehind();
    }

    TEST_F (ReusedScannerFaultTest, AHostsBlocklistGetsOnlyTheFileThatFailsAlone)
    {
        juce::KnownPluginList list;
        juce::VST3PluginFormat format;

        ScanOptions options;
        options.scannerExecutable = scannerExecutable();
        options.numJobs = 1;
        list.setCustomScanner (std::make_unique<OutOfProcessScanner> (options));

        // Victim right after LateCrash, in the same scanner.
        for (const auto& file : mixedBundles())
        {
            juce::OwnedArray<juce::PluginDescription> types;
            list.scanAndAddFile (file, false, types, format);
        }

        list.scanFinished();
        EXPECT_EQ (namesOf (list.getTypes()), expectedGoodNames());
        EXPECT_EQ (list.getBlacklistedFiles(), juce::StringArray (P::Crash::bundlePath));

        list.setCustomScanner (nullptr);
        expectNothingLeftBehind();
    }
}

namespace zorva::test
{
    //==============================================================================
    /** Files a scanner served cleanly are suspects when that scanner dies later: each is checked
        alone, and the one that kills its own scanner gets a revised result. */
    class CulpritSearchTest : public IsolatedHostTest
    {
    protected:
        // LateCrash kills a reused scanner only when the victim asks for it, however long after
        // LateCrash's listing that is; alone, after that, its thread fires by itself.
        const juce::File lateCrashArmFile = tempDirectory.getFile().getChildFile ("late-crash-armed");
        ScopedEnvironmentVariable lateCrashArm { P::LateCrash::armFileVariable, lateCrashArmFile.getFullPathName().toStdString() };

        static juce::String reasonsOf (const std::vector<FileScanResult>& results)
        {
            juce::StringArray lines;

            for (auto& r : results)
                lines.add (juce::File (r.file).getFileName() + ": " + juce::String ((int) r.outcome) + " " + r.failureReason);

            return lines.joinIntoString ("\n");
        }
    };

    TEST_F (CulpritSearchTest, AFileWhoseThreadKillsItsScannerLaterIsFoundAloneAndRevised)
    {
        // The victim sets off LateCrash's thread at once; alone, LateCrash's thread fires on its
        // own after crashDelayMilliseconds, within the time its lone scanner is kept alive.
        static_assert (P::LateCrash::crashDelayMilliseconds < ScannerSession::minimumKeepAliveSeconds * 1000);
        std::atomic<int> launches { 0 };

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes, &launches);

            ASSERT_EQ (session.scanFile (P::One::bundlePath, 20.0).outcome, Outcome::scanned);
            ASSERT_EQ (session.scanFile (P::LateCrash::bundlePath, 20.0).outcome, Outcome::scanned);
            EXPECT_TRUE (session.takeRevisedResults().empty());

            const auto victim = session.scanFile (P::Victim::bundlePath, 20.0);
            EXPECT_EQ (victim.outcome, Outcome::scanned) << victim.failureReason;
            EXPECT_EQ (victim.note, "the scanner crashed (signal 11) while scanning this file, after 2 other files; scanned alone it "
                                   "passed, so it is not blamed; " + juce::String (P::LateCrash::bundlePath) + ", checked alone, did it");

            // LateCrash, the latest suspect, is checked first and found.
            const auto revised = session.takeRevisedResults();
            ASSERT_EQ (revised.size(), 1u) << reasonsOf (revised);
            EXPECT_EQ (revised[0].file, P::LateCrash::bundlePath);
            EXPECT_EQ (revised[0].outcome, Outcome::diedAfterListing);
            EXPECT_TRUE (revised[0].failureReason.startsWith ("crashed ")) << revised[0].failureReason;
            EXPECT_TRUE (revised[0].failureReason.endsWith (" s after it was listed (signal 11)")) << revised[0].failureReason;
            EXPECT_TRUE (revised[0].plugins.isEmpty());
            EXPECT_EQ (revised[0].scannerEnd.signal, 11);
            EXPECT_TRUE (revised[0].scannerEnd.hasSecondsAfterListing());
            EXPECT_EQ (revised[0].failureReason, CulpritSearch::describeLateDeath (revised[0].outcome, revised[0].scannerEnd));
            EXPECT_TRUE (session.takeRevisedResults().empty()) << "taken once";
            EXPECT_EQ (launches, 3) << "the reused scanner, the victim's alone, LateCrash's alone";
        }

        expectNothingLeftBehind();
    }

    /** A scanner that dies after a file's "DONE", before the next file (or just after that DONE,
        before its death was seen: it is kept, dead, the same way) has its files searched when
        the next file comes, the last one it answered first. */
    TEST_F (CulpritSearchTest, AScannerThatDiesAfterAFilesDoneHasTheFileThatDoesItAloneRevised)
    {
        ASSERT_TRUE (lateCrashArmFile.create());
        std::atomic<int> launches { 0 };

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes, &launches);

            ASSERT_EQ (session.scanFile (P::One::bundlePath, 20.0).outcome, Outcome::scanned);
            ASSERT_EQ (session.scanFile (P::LateCrash::bundlePath, 20.0).outcome, Outcome::scanned);

            // LateCrash's thread kills the idle scanner.
            for (int i = 0; i < 200 && session.isScannerRunning(); ++i)
                juce::Thread::sleep (50);

            ASSERT_FALSE (session.isScannerRunning());

            const auto three = session.scanFile (P::Three::bundlePath, 20.0);
            EXPECT_EQ (three.outcome, Outcome::scanned) << three.failureReason;
            EXPECT_TRUE (three.note.isEmpty()) << "a fresh scanner scanned it";

            const auto revised = session.takeRevisedResults();
            ASSERT_EQ (revised.size(), 1u) << reasonsOf (revised);
            EXPECT_EQ (revised[0].file, P::LateCrash::bundlePath);
            EXPECT_EQ (revised[0].outcome, Outcome::diedAfterListing);
            EXPECT_TRUE (revised[0].failureReason.endsWith (" s after it was listed (signal 11)")) << revised[0].failureReason;
            EXPECT_EQ (launches, 3) << "the one that died, LateCrash's alone, Three's";
        }

        expectNothingLeftBehind();
    }

    struct RecheckCase
    {
        const char* name;
        const char* bundlePath;
        Outcome previous;
        bool armLateCrash;   // LateCrash's thread fires by itself (else never)
        Outcome outcome;
        juce::String reasonStart, reasonEnd;
    };

    void PrintTo (const RecheckCase& c, std::ostream* os) { *os << c.name; }

    class LateDeathRecheckTest : public CulpritSearchTest,
                                 public ::testing::WithParamInterface<RecheckCase>
    {};

    /** A file found earlier to kill its scanner late is watched alone for it again, not just
        listed: while it still does it, it stays failed; once it no longer does, it passes. */
    TEST_P (LateDeathRecheckTest, AFileThatDiedLateBeforeIsCheckedAsTheSearchChecksASuspect)
    {
        const auto& c = GetParam();
        std::atomic<int> launches { 0 };

        if (c.armLateCrash)
        {
            ASSERT_TRUE (lateCrashArmFile.create());
        }

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes, &launches);

            FileScanResult previous;
            previous.file = c.bundlePath;
            previous.outcome = c.previous;
            previous.failureReason = c.previous == Outcome::diedAtUnload ? "crashed when it was unloaded (signal 11)"
                                                                         : "crashed 1.5 s after it was listed (signal 11)";
            previous.scannerEnd = { 11, 0, c.previous == Outcome::diedAtUnload ? -1.0 : 1.5 };

            const auto result = session.recheckLateDeath (previous, 20.0);
            EXPECT_EQ (result.file, c.bundlePath);
            EXPECT_EQ (result.outcome, c.outcome) << result.failureReason;
            EXPECT_TRUE (result.failureReason.startsWith (c.reasonStart)) << result.failureReason;
            EXPECT_TRUE (result.failureReason.endsWith (c.reasonEnd)) << result.failureReason;
            EXPECT_EQ (result.plugins.isEmpty(), result.failed());
            EXPECT_EQ (result.scannerEnd.signal, result.failed() ? 11 : 0);
            EXPECT_EQ (result.scannerEnd.hasSecondsAfterListing(), result.outcome == Outcome::diedAfterListing);
            EXPECT_TRUE (session.takeRevisedResults().empty());
            EXPECT_FALSE (session.isScannerRunning()) << "checked in a scanner of its own";
            EXPECT_EQ (launches, 1);
        }

        expectNothingLeftBehind();
    }

    INSTANTIATE_TEST_SUITE_P (Verdicts, LateDeathRecheckTest,
                              ::testing::Values (RecheckCase { "still crashes after listing", P::LateCrash::bundlePath, Outcome::diedAfterListing, true,
                                                               Outcome::diedAfterListing, "crashed ", " s after it was listed (signal 11)" },
                                                 RecheckCase { "no longer crashes after listing", P::LateCrash::bundlePath, Outcome::diedAfterListing, false,
                                                               Outcome::scanned, "", "" },
                                                 RecheckCase { "still crashes when unloaded", P::UnloadCrash::bundlePath, Outcome::diedAtUnload, false,
                                                               Outcome::diedAtUnload, "crashed when it was unloaded (signal 11)", "" },
                                                 RecheckCase { "no longer crashes when unloaded", P::One::bundlePath, Outcome::diedAtUnload, false,
                                                               Outcome::scanned, "", "" }));

    struct RecheckDelayCase
    {
        const char* name;
        FileScanResult::ScannerEnd end;
        const char* failureReason;
        double timeoutSeconds;
    };

    void PrintTo (const RecheckDelayCase& c, std::ostream* os) { *os << c.name; }

    /** LateCrash's thread fires by itself 6 s after it was listed: beyond the least keep-alive,
        within the one its recorded delay (or the time limit) gives. */
    class LateDeathDelayRecheckTest : public CulpritSearchTest,
                                      public ::testing::WithParamInterface<RecheckDelayCase>
    {
    protected:
        static constexpr double lateCrashSeconds = 6.0;
        static_assert (lateCrashSeconds > 1.5 * ScannerSession::minimumKeepAliveSeconds);
        ScopedEnvironmentVariable lateCrashDelay { P::LateCrash::delayVariable, "6000" };
    };

    /** The keep-alive of a file checked again once came back out of its reason's words: reworded
        (or translated) words, or words that say another delay than the scanner's, kept it only the
        least keep-alive, and a culprit that still kills its scanner passed. */
    TEST_P (LateDeathDelayRecheckTest, AFileIsKeptAliveByItsRecordedDelayWhateverItsReasonSays)
    {
        const auto& c = GetParam();
        std::atomic<int> launches { 0 };
        ASSERT_TRUE (lateCrashArmFile.create());

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes, &launches);

            FileScanResult previous;
            previous.file = P::LateCrash::bundlePath;
            previous.outcome = Outcome::diedAfterListing;
            previous.failureReason = juce::String::fromUTF8 (c.failureReason);
            previous.scannerEnd = c.end;

            const auto result = session.recheckLateDeath (previous, c.timeoutSeconds);
            EXPECT_EQ (result.outcome, Outcome::diedAfterListing) << result.failureReason;
            EXPECT_EQ (result.scannerEnd.signal, 11);
            EXPECT_TRUE (result.scannerEnd.hasSecondsAfterListing());
            EXPECT_EQ (result.failureReason, CulpritSearch::describeLateDeath (result.outcome, result.scannerEnd));
            EXPECT_EQ (launches, 1);
        }

        expectNothingLeftBehind();
    }

    INSTANTIATE_TEST_SUITE_P (
        Reasons, LateDeathDelayRecheckTest,
        ::testing::Values (RecheckDelayCase { "reworded", { 11, 0, 6.0 }, "abgestürzt 6 s nach dem Auflisten (Signal 11)", 20.0 },
                           RecheckDelayCase { "words that say a shorter delay", { 11, 0, 6.0 }, "crashed 1 s after it was listed (signal 11)", 20.0 },
                           RecheckDelayCase { "delay unknown, from an older cache", {}, "crashed 1.5 s after it was listed (signal 11)", 10.0 }));

    struct QuitCase
    {
        const char* name;
        std::vector<const char*> bundles;   // scanned by one scanner, which is then closed
        const char* culprit;                // nullptr: it quits cleanly
        int launches;
    };

    void PrintTo (const QuitCase& c, std::ostream* os) { *os << c.name; }

    class ScannerQuitTest : public CulpritSearchTest,
                            public ::testing::WithParamInterface<QuitCase>
    {};

    TEST_P (ScannerQuitTest, AScannerThatCrashesWhenItQuitsHasTheFileThatDoesItAloneRevised)
    {
        const auto& c = GetParam();
        std::atomic<int> launches { 0 };

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes, &launches);

            for (const auto* path : c.bundles)
                ASSERT_EQ (session.scanFile (path, 20.0).outcome, Outcome::scanned) << path;

            session.close();
            const auto revised = session.takeRevisedResults();

            if (c.culprit == nullptr)
            {
                EXPECT_TRUE (revised.empty()) << reasonsOf (revised);
            }
            else
            {
                ASSERT_EQ (revised.size(), 1u) << reasonsOf (revised);
                EXPECT_EQ (revised[0].file, c.culprit);
                EXPECT_EQ (revised[0].outcome, Outcome::diedAtUnload);
                EXPECT_EQ (revised[0].failureReason, "crashed when it was unloaded (signal 11)");
                EXPECT_EQ (revised[0].scannerEnd.signal, 11);
                EXPECT_FALSE (revised[0].scannerEnd.hasSecondsAfterListing());
            }

            EXPECT_EQ (launches, c.launches);
        }

        expectNothingLeftBehind();
    }

    // Three, the latest suspect, quits cleanly alone; UnloadCrash does not.
    INSTANTIATE_TEST_SUITE_P (Quits, ScannerQuitTest,
                              ::testing::Values (QuitCase { "crash at unload", { P::One::bundlePath, P::UnloadCrash::bundlePath, P::Three::bundlePath }, P::UnloadCrash::bundlePath, 3 },
                                                 QuitCase { "clean quit", { P::One::bundlePath, P::Three::bundlePath }, nullptr, 1 }));

    ScanOptions poolOptions (int numJobs)
    {
        ScanOptions options;
        options.scannerExecutable = scannerExecutable();
        options.numJobs = numJobs;
        options.timeoutSeconds = 20.0;
        return options;
    }

    TEST_F (CulpritSearchTest, APoolAndAHostsListBlockOnlyTheFileThatCrashesWhenUnloadedWithOneOrSeveralScanners)
    {
        const juce::StringArray bundles { P::One::bundlePath, P::Three::bundlePath, P::UnloadCrash::bundlePath };

        // With a limit of one file, each scanner is retired after its file, and closes on a
        // thread of its own: its culprit must still reach the results.
        for (const auto& [numJobs, filesPerScanner] : { std::pair { 1, 0 }, std::pair { 3, 0 }, std::pair { 1, 1 } })
        {
            SCOPED_TRACE ("jobs: " + std::to_string (numJobs) + ", files per scanner: " + std::to_string (filesPerScanner));

            struct Revisions : ScanProgressListener
            {
                void fileRevised (const FileScanResult& r) override
                {
                    const std::lock_guard<std::mutex> sl (lock);
                    files.add (r.file);
                }

                std::mutex lock;
                juce::StringArray files;
            } listener;

            std::vector<FileScanResult> results;

            {
                auto options = poolOptions (numJobs);
                options.maxFilesPerScanner = filesPerScanner;
                ScanPool pool (options);
                results = pool.scanFiles (bundles, &listener);
            }

            ASSERT_EQ (results.size(), 3u);
            EXPECT_EQ (listener.files, juce::StringArray (P::UnloadCrash::bundlePath));
            juce::KnownPluginList list;

            for (auto& r : results)
            {
                addToKnownPluginList (list, r);
                EXPECT_EQ (r.outcome, r.file == P::UnloadCrash::bundlePath ? Outcome::diedAtUnload : Outcome::scanned) << r.file;
            }

            EXPECT_EQ (list.getBlacklistedFiles(), juce::StringArray (P::UnloadCrash::bundlePath));
            EXPECT_EQ (list.getNumTypes(), (int) (P::One::classes.size() + P::Three::classes.size()));
        }

        expectNothingLeftBehind();
    }
}

namespace zorva::test
{
    struct HostListCase
    {
        const char* name;
        std::vector<const char*> bundles;   // scanned in this order, by one scanner
        const char* culprit;
    };

    void PrintTo (const HostListCase& c, std::ostream* os) { *os << c.name; }

    class HostListRevisionTest : public CulpritSearchTest,
                                 public ::testing::WithParamInterface<HostListCase>
    {};

    /** A host's list first gets the culprit as good, as KnownPluginList asked for it; scanFinished()
        then takes its types out and blocklists it. The list's XML says the same. */
    TEST_P (HostListRevisionTest, AHostsListLosesTheCulpritsTypesAndBlocksItWhenTheScanFinishes)
    {
        struct RevisionListener : ScanProgressListener
        {
            void fileRevised (const FileScanResult& result) override
            {
                const std::lock_guard<std::mutex> sl (lock);
                revised.push_back (result);
            }

            std::mutex lock;
            std::vector<FileScanResult> revised;
        };

        const auto& c = GetParam();
        CapturingLogger logger;
        RevisionListener listener;
        juce::KnownPluginList list;
        juce::VST3PluginFormat format;

        ScanOptions options;
        options.scannerExecutable = scannerExecutable();
        options.numJobs = 1;
        auto scanner = std::make_unique<OutOfProcessScanner> (options, &listener);
        auto& outOfProcess = *scanner;
        outOfProcess.setListToRevise (&list);
        list.setCustomScanner (std::move (scanner));

        juce::StringArray goodFiles;
        int numGoodTypes = 0;

        for (const auto* file : c.bundles)
        {
            juce::OwnedArray<juce::PluginDescription> types;
            list.scanAndAddFile (file, false, types, format);

            if (juce::String (file) != c.culprit)
            {
                goodFiles.add (file);
                numGoodTypes += types.size();
            }
        }

        list.scanFinished();
        EXPECT_EQ (list.getBlacklistedFiles(), juce::StringArray (c.culprit));
        EXPECT_EQ (list.getNumTypes(), numGoodTypes);
        EXPECT_EQ (list.getTypeForFile (c.culprit), nullptr);
        EXPECT_TRUE (outOfProcess.takeRevisedResults().empty()) << "applied to the list";

        // The host hears of it as of any failure: its listener, and one line on its Logger.
        {
            const std::lock_guard<std::mutex> sl (listener.lock);
            ASSERT_EQ (listener.revised.size(), 1u);
            EXPECT_EQ (listener.revised[0].file, juce::String (c.culprit));
            EXPECT_TRUE (shouldBlocklist (listener.revised[0]));
            const auto lines = logger.linesContaining ("blocklisted " + juce::String (c.culprit));
            ASSERT_EQ (lines.size(), 1) << logger.getText();
            EXPECT_EQ (lines[0], "zorva::OutOfProcessScanner: " + OutOfProcessScanner::describeFailure (listener.revised[0]));
        }

        const auto xml = list.createXml();
        ASSERT_NE (xml, nullptr);
        juce::KnownPluginList reloaded;
        reloaded.recreateFromXml (*xml);
        EXPECT_EQ (reloaded.getBlacklistedFiles(), juce::StringArray (c.culprit));
        EXPECT_EQ (namesOf (reloaded.getTypes()), namesOf (list.getTypes()));

        list.setCustomScanner (nullptr);
        expectNothingLeftBehind();
    }

    INSTANTIATE_TEST_SUITE_P (Faults, HostListRevisionTest,
                              ::testing::Values (HostListCase { "crash at unload", { P::One::bundlePath, P::UnloadCrash::bundlePath, P::Three::bundlePath }, P::UnloadCrash::bundlePath },
                                                 HostListCase { "crash after listing", { P::One::bundlePath, P::LateCrash::bundlePath, P::Victim::bundlePath }, P::LateCrash::bundlePath }));
}
