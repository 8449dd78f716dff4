/*
 * Checks which file is blamed when a scanner that serves several files in turn dies or hangs. The
 * tests drive a ScannerSession directly, then a ScanPool, then a juce::KnownPluginList through an
 * OutOfProcessScanner, using test modules that crash, exit or stop their own process. The session
 * tests count launches to tell whether a file was scanned again in a fresh scanner. In each test
 * the scanner's owner is gone before expectNothingLeftBehind() looks for leftovers.
 */
#include "HostTestSupport.h"

#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/scanning/ScannerSession.h>
#include <zorva/KnownPluginListResults.h>
#include <zorva/OutOfProcessScanner.h>
#include <zorva/ScanPool.h>

namespace zorva::test
{
    namespace P = ZorvaTestPlugins;
    using Outcome = FileScanResult::Outcome;

    /** LateCrash crashes its scanner only when a Victim scanned after it in the same scanner asks
        for it: the delay is set far beyond every time limit here. */
    class ReusedScannerFaultTest : public IsolatedHostTest
    {
    protected:
        // Being a member, the variable is set before a test body starts and stays set until it has
        // ended, so it covers every scanner launched in between.
        ScopedEnvironmentVariable lateCrashDelay { P::LateCrash::delayVariable, "600000" };
    };

    TEST_F (ReusedScannerFaultTest, ADeathAfterEarlierFilesIsNotPinnedOnAFileThatPassesAlone)
    {
        // Declared outside the inner scope because the session is given its address and must not
        // outlive it.
        std::atomic<int> launches { 0 };

        {
            PrivatePipeDirectory pipes;
            // Declared after the pipe directory it is given, so that it is destroyed first, while
            // the directory still exists.
            ScannerSession session (scannerExecutable(), pipes, &launches);

            const auto lateCrash = session.scanFile (P::LateCrash::bundlePath, 20.0);
            // Asserted rather than expected: unless LateCrash passes and leaves its thread behind
            // in a living scanner, the victim's scan below tests nothing.
            ASSERT_EQ (lateCrash.outcome, Outcome::scanned) << lateCrash.failureReason;
            EXPECT_TRUE (lateCrash.note.isEmpty());

            // The scanner dies of LateCrash's thread while it scans the victim, which is then
            // scanned alone in a fresh scanner, and passes.
            const auto victim = session.scanFile (P::Victim::bundlePath, 20.0);
            ASSERT_EQ (victim.outcome, Outcome::scanned) << victim.failureReason;
            ASSERT_EQ (victim.plugins.size(), 1);
            EXPECT_EQ (victim.plugins[0].name, P::Victim::classes[0].name);
            EXPECT_TRUE (victim.failureReason.isEmpty());
            // The victim passes, but the note keeps the fault of the first attempt. The 1 counts
            // the files the dead scanner had served before the victim, here LateCrash alone.
            EXPECT_EQ (victim.note, ScannerSession::describeFaultNotReproduced ("crashed (signal 11)", 1));
            // One launch for the scanner that LateCrash killed, one for the scanner that repeated
            // the victim.
            EXPECT_EQ (launches, 2);

            // The fresh scanner serves on.
            const auto one = session.scanFile (P::One::bundlePath, 20.0);
            EXPECT_EQ (one.outcome, Outcome::scanned) << one.failureReason;
            EXPECT_TRUE (one.note.isEmpty());
            // Still 2, which shows that One went to the scanner that had repeated the victim and
            // that no third one was started.
            EXPECT_EQ (launches, 2);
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

    // GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the
    // namespace of OwnFaultCase; without it a failing case would be printed as raw bytes.
    void PrintTo (const OwnFaultCase& c, std::ostream* os) { *os << juce::File (c.bundlePath).getFileName(); }

    class ReusedScannerOwnFaultTest : public ReusedScannerFaultTest,
                                      public ::testing::WithParamInterface<OwnFaultCase>
    {};

    // The counterpart of the test above: the fault shows in a scanner that has already served a
    // file and again when the file is scanned alone. It is then the file's own, so the result
    // carries the plain failure and no note.
    TEST_P (ReusedScannerOwnFaultTest, AFileThatFailsAloneTooIsFailedAsBefore)
    {
        const auto& c = GetParam();
        std::atomic<int> launches { 0 };

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes, &launches);

            // Gives the scanner an earlier file that could be to blame. Without it the fault would
            // come in a fresh scanner and there would be no second launch, as StoppedScannerTest
            // shows with its count of 1.
            ASSERT_EQ (session.scanFile (P::One::bundlePath, 20.0).outcome, Outcome::scanned);

            const auto result = session.scanFile (c.bundlePath, 20.0);
            EXPECT_EQ (result.outcome, c.outcome);
            EXPECT_EQ (result.failureReason, c.reason);
            EXPECT_TRUE (result.note.isEmpty());
            // The lines are joined so that one search covers them all, whichever of them names the
            // bundle.
            EXPECT_TRUE (result.lastLogLines.joinIntoString ("\n").contains (c.bundlePath));
            EXPECT_EQ (launches, 2) << "the scanner that served One, and the one that scanned the file alone";
        }

        expectNothingLeftBehind();
    }

    INSTANTIATE_TEST_SUITE_P (Modules, ReusedScannerOwnFaultTest,
                              ::testing::Values (OwnFaultCase { P::Crash::bundlePath, Outcome::crashed, "crashed (signal 11)" },
                                                 OwnFaultCase { P::Exit::bundlePath, Outcome::exited, "exited with status 3" },
                                                 OwnFaultCase { P::StopSelf::bundlePath, Outcome::stoppedAnswering,
                                                                "stopped answering: its process was stopped" }));

    //==============================================================================
    struct StoppedScannerCase
    {
        // Passed to scanFile() as the limit for StopSelf only; the file scanned after it has 20 s
        // in both cases.
        double timeoutSeconds;
        Outcome outcome;
        juce::String reason;
    };

    void PrintTo (const StoppedScannerCase& c, std::ostream* os) { *os << "time limit " << c.timeoutSeconds << " s"; }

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

            const auto result = session.scanFile (P::StopSelf::bundlePath, c.timeoutSeconds);
            EXPECT_EQ (result.outcome, c.outcome);
            EXPECT_EQ (result.failureReason, c.reason);
            EXPECT_TRUE (result.saysAnythingAboutTheBundle());
            EXPECT_TRUE (result.lastLogLines.joinIntoString ("\n").contains (P::StopSelf::bundlePath));
            // StopSelf was the first file of its scanner, so no earlier file could have caused the
            // hang and it is not scanned a second time.
            EXPECT_EQ (launches, 1);

            // The stopped scanner was killed; the next file gets a new one.
            EXPECT_EQ (session.scanFile (P::One::bundlePath, 20.0).outcome, Outcome::scanned);
            EXPECT_EQ (launches, 2);
        }

        expectNothingLeftBehind();
    }

    // The limit decides which outcome is reported. With 20 s the stopped process is noticed before
    // the time is up, giving stoppedAnswering; with 2 s the limit runs out first, giving timedOut
    // and a reason that names the limit.
    INSTANTIATE_TEST_SUITE_P (TimeLimits, StoppedScannerTest,
                              ::testing::Values (StoppedScannerCase { 20.0, Outcome::stoppedAnswering, "stopped answering: its process was stopped" },
                                                 StoppedScannerCase { 2.0, Outcome::timedOut, "timed out after 2 s" }));

    //==============================================================================
    /** Scanned in path order by one scanner: Crash, LateCrash, One, Three, Victim. */
    juce::StringArray mixedBundles()
    {
        // The order matters: LateCrash has to come before Victim for the fault to arise in a
        // single scanner, and the pool test finds Victim at index 4.
        return { P::Crash::bundlePath, P::LateCrash::bundlePath, P::One::bundlePath, P::Three::bundlePath, P::Victim::bundlePath };
    }

    // Joins each name to its path, so a plug-in listed under the wrong bundle shows as a
    // difference. Sorting removes the order in which the list was filled; expectedGoodNames() must
    // sort in the same way.
    juce::StringArray namesOf (const juce::Array<juce::PluginDescription>& types)
    {
        juce::StringArray names;

        for (auto& d : types)
            names.add (d.name + " @ " + d.fileOrIdentifier);

        names.sort (false);
        return names;
    }

    // Covers all the mixed bundles but Crash, whose scan yields no plug-ins.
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
        for (const auto numJobs : { 1, 3 })
        {
            SCOPED_TRACE ("jobs: " + std::to_string (numJobs));

            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            options.numJobs = numJobs;
            options.timeoutSeconds = 20.0;

            ScanPool pool (options);
            const auto results = pool.scanFiles (mixedBundles());
            // Asserted because results[4] is read below.
            ASSERT_EQ (results.size(), 5u);

            juce::KnownPluginList list;

            // Fills the list from the last result to the first; the comparison below still holds
            // because both sides are sorted.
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
                // The 3 stands for LateCrash, One and Three, served before Victim by the scanner
                // that replaced the one Crash had killed. With three jobs the files a scanner
                // shares depend on timing, so the note is checked for one job only.
                EXPECT_EQ (results[4].note, ScannerSession::describeFaultNotReproduced ("crashed (signal 11)", 3));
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
        // The list owns the scanner from here on and asks it about each file; a file for which the
        // scanner reports failure goes onto the list's blocklist.
        list.setCustomScanner (std::make_unique<OutOfProcessScanner> (options));

        // Victim right after LateCrash, in the same scanner.
        for (const auto& file : mixedBundles())
        {
            juce::OwnedArray<juce::PluginDescription> types;
            // The false makes the list scan the file even if it already knows it.
            list.scanAndAddFile (file, false, types, format);
        }

        list.scanFinished();
        EXPECT_EQ (namesOf (list.getTypes()), expectedGoodNames());
        EXPECT_EQ (list.getBlacklistedFiles(), juce::StringArray (P::Crash::bundlePath));

        // Destroys the OutOfProcessScanner now. The list would otherwise keep it until the end of
        // the test, after the check for leftovers.
        list.setCustomScanner (nullptr);
        expectNothingLeftBehind();
    }
}
