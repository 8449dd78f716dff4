// The life of one helper process, driven by hand over the real scanner and the test modules:
// an orderly quit and its grace, the rule that a reused process's fault is confirmed alone, how a
// process that went away ended, the folder of a launch, and a cancel.

#include "HostTestSupport.h"

#include <zorva/connection/ScannerConnection.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/process/RunningClock.h>
#include <zorva/session/HelperSession.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <thread>

namespace zorva::test::helper
{
    namespace
    {
        namespace P = ZorvaTestPlugins;
        using Outcome = FileScanResult::Outcome;

        // The first ReusedFaultCase expects these words in its note, as in "after 1 other file;
        // scanned alone it passed", so a change here has to be made there too. The third is the
        // plural of the second.
        constexpr ReusedProcessFault scannerWords { "the scanner", "other file", "other files", "scanned alone" };

        enum class Answer
        {
            done,          // its "DONE" came
            processGone,   // the connection was lost, or the process ended, first
            none           // nothing within the limit of a broken build
        };

        /** Sends one "SCNO" and takes the replies until its "DONE", or until the scanner is gone. */
        Answer scan (HelperSession& session, const juce::String& bundlePath)
        {
            // Counted before sending, so the request a scanner dies in counts as well:
            // ReusedHelperFaultTest expects the earlier files plus one.
            session.noteRequest();
            auto& connection = session.getConnection();

            // With the request not sent there is no reply to wait for, so a failed send is told as
            // a lost process and the caller goes on to ask how it ended.
            if (! connection.sendScanRequest (ScannerMessages::vst3FormatName, bundlePath))
                return Answer::processGone;

            // One deadline for the whole scan, not for each reply, so a scanner that keeps sending
            // other replies cannot put it off.
            const auto deadline = std::chrono::steady_clock::now() + eventTimeout;

            while (std::chrono::steady_clock::now() < deadline)
            {
                ScannerReply reply;
                // The wait is cut into slices so that the loop can look at the process and the
                // deadline between them.
                const auto waited = connection.waitForReply (reply, RunningClock::waitSliceMs);

                // A reply of another type falls through both tests and the loop waits again: these
                // tests need to know that the scan came to its end, not what it listed.
                if (waited == ScannerConnection::WaitResult::reply && reply.type == ScannerReply::Type::done)
                    return Answer::done;

                // The process is looked at only after a slice without a reply. While replies still
                // come they are taken first, so a "DONE" sent just before the process ended still
                // counts as done.
                if (waited == ScannerConnection::WaitResult::connectionLost
                    || (waited == ScannerConnection::WaitResult::timedOut && ! session.isRunning()))
                    return Answer::processGone;
            }

            // The scanner neither finished nor went away in time. A value of its own lets the
            // callers' ASSERT_EQ tell this from a process that ended.
            return Answer::none;
        }

        /** How a scan in the session went, as a result: scanned, or how the scanner ended. */
        FileScanResult scanToResult (HelperSession& session, const juce::String& bundlePath)
        {
            // A scan that gets its "DONE" returns this with nothing but the file set. The "passes
            // alone" case relies on the outcome it starts with being scanned.
            FileScanResult result;
            result.file = bundlePath;

            if (scan (session, bundlePath) == Answer::done)
                return result;

            // Asked before end(), after which the session has no process left to tell about.
            const auto ending = session.waitForEnding();
            result.outcome = ending.outcome;
            result.failureReason = ending.description;
            result.scannerEnd = ending.end;
            // Given the result, end() also adds the last log lines and the kept log file to it, as
            // HelperEndingTest checks. A scan that was done does not come here, so its scanner
            // keeps running for the next file.
            session.end (&result);
            return result;
        }
    }

    /** A session over the real scanner, with the pipe directory in the test's scratch folders. */
    class HelperSessionTest : public IsolatedHostTest
    {
    protected:
        // LateCrash kills a reused scanner only when a Victim asks for it.
        ScopedEnvironmentVariable lateCrashDelay { P::LateCrash::delayVariable, "600000" };

        // The order of these members matters: session is given pipes and the address of launches,
        // so both have to be constructed before it and destroyed after it.
        std::atomic<int> launches { 0 };
        PrivatePipeDirectory pipes;
        HelperSession session { scannerExecutable(), pipes, scannerWords, {}, &launches };

        /** No process, and no launch's folder in the pipe directory (which the fixture holds). */
        void expectNothingLeft() const
        {
            EXPECT_TRUE (hasNoChildProcesses());
            EXPECT_TRUE (pipes.getDirectory().findChildFiles (juce::File::findDirectories, false).isEmpty()) << "a launch's folder was left";
        }

        // A failed ASSERT returns from this method alone, so the tests call it inside
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        void startScanner()
        {
            const auto started = session.start (20.0, {});
            ASSERT_TRUE (started.wasOk()) << started.getErrorMessage();
            ASSERT_TRUE (session.isReachable());
        }
    };

    //==============================================================================
    struct QuitCase
    {
        const char* name;
        const char* bundlePath;
        // Decides three things in the test: how long quit() may wait, whether it returns true, and
        // whether the process still runs afterwards.
        bool hangsWhileUnloading;   // so it is killed after the grace
        int signal;                 // 0: it ends cleanly
    };

    // GoogleTest finds this by the type of its argument, so it has to stay in the namespace of
    // QuitCase. Without it a failure would show the bytes of the struct.
    void PrintTo (const QuitCase& c, std::ostream* os) { *os << c.name; }

    class HelperQuitTest : public HelperSessionTest,
                           public ::testing::WithParamInterface<QuitCase>
    {};

    TEST_P (HelperQuitTest, AProcessAskedToQuitEndsByItselfOrIsKilledAfterTheGraceAndNotBlamed)
    {
        const auto& c = GetParam();
        ASSERT_NO_FATAL_FAILURE (startScanner());
        // The scan itself has to succeed for all three modules: what sets them apart comes when
        // the scanner unloads them on its way out.
        ASSERT_EQ (scan (session, c.bundlePath), Answer::done);

        // Only the hang waits out the grace; the others get all the time a broken build needs.
        const auto endedByItself = session.quit (c.hangsWhileUnloading ? HelperSession::quitGraceMs : (int) eventTimeout.count());
        EXPECT_EQ (endedByItself, ! c.hangsWhileUnloading);
        EXPECT_EQ (session.isRunning(), c.hangsWhileUnloading) << "one that hangs is left for end() to kill";
        EXPECT_EQ (session.hasEndedBadly(), c.signal != 0);
        // The hang expects 0 here because its process has not been killed yet; that is left to
        // end() below.
        EXPECT_EQ (session.getEnd().signal, c.signal);

        // Taken before end(), which leaves getFolder() empty.
        const auto folder = session.getFolder();
        EXPECT_TRUE (session.end().wasOk());
        EXPECT_FALSE (session.hasProcess());
        // For the crash at unload this was true before end() and is false after it, so whoever
        // wants to know how a quit went has to ask before ending the session.
        EXPECT_FALSE (session.hasEndedBadly()) << "a process killed after its grace is not blamed";
        EXPECT_FALSE (folder.exists());
        expectNothingLeft();
    }

    INSTANTIATE_TEST_SUITE_P (Unloads, HelperQuitTest,
                              ::testing::Values (QuitCase { "a clean quit", P::One::bundlePath, false, 0 },
                                                 QuitCase { "a crash at unload", P::UnloadCrash::bundlePath, false, 11 },
                                                 QuitCase { "a hang at unload", P::UnloadHang::bundlePath, true, 0 }));

    //==============================================================================
    struct ReusedFaultCase
    {
        const char* name;
        std::vector<const char*> earlier;   // scanned first, cleanly, by the same scanner
        const char* bundlePath;             // whose scan the scanner dies in
        // Whether confirmAlone() is expected to call scanAlone. It has a reason to only when the
        // process had served another file before this one.
        bool doneAgainAlone;
        Outcome outcome;                    // the verdict
        const char* note;
        // The first scanner, plus one more if the file is done again alone.
        int launches;
    };

    void PrintTo (const ReusedFaultCase& c, std::ostream* os) { *os << c.name; }

    class ReusedHelperFaultTest : public HelperSessionTest,
                                  public ::testing::WithParamInterface<ReusedFaultCase>
    {};

    TEST_P (ReusedHelperFaultTest, AFaultOfAReusedProcessIsConfirmedAloneInAFreshOneBeforeItIsBlamed)
    {
        const auto& c = GetParam();
        ASSERT_NO_FATAL_FAILURE (startScanner());

        // One process serves all of these, and each has to finish, or the scanner would be gone
        // before the file under test reached it.
        for (const auto* path : c.earlier)
            ASSERT_EQ (scan (session, path), Answer::done) << path;

        const auto inReusedProcess = scanToResult (session, c.bundlePath);
        ASSERT_EQ (inReusedProcess.outcome, Outcome::crashed) << inReusedProcess.failureReason;
        // scanToResult() has ended the session, which is what lets scanAlone start a fresh process
        // through the same one.
        ASSERT_FALSE (session.hasProcess());
        EXPECT_EQ (session.getNumRequests(), (int) c.earlier.size() + 1) << "the count outlives the process, to judge its fault by";

        int timesDoneAlone = 0, timesNoteAdded = 0;

        // After a pass the process is still running, since scanToResult() ends the session only on
        // a failure, so it is ended here. After a failure this is a second end() with no process
        // left.
        const auto scanAlone = [&] {
            ++timesDoneAlone;
            EXPECT_TRUE (session.start (20.0, {}).wasOk());
            auto alone = scanToResult (session, c.bundlePath);
            session.end();
            return alone;
        };

        // The last number is how many requests came before this one: after LateCrash and Victim it
        // is 2 - 1 = 1, hence "after 1 other file"; with no earlier file it is 1 - 1 = 0 and
        // nothing is done again. It is worked out before the call, as scanAlone sends a request of
        // its own.
        const auto verdict = session.confirmAlone (inReusedProcess, { inReusedProcess.failureReason, "while scanning this file", session.getNumRequests() - 1 },
                                                   scanAlone, [&] { ++timesNoteAdded; return juce::String ("; and what the caller adds"); });

        EXPECT_EQ (timesDoneAlone, c.doneAgainAlone ? 1 : 0);
        EXPECT_EQ (verdict.outcome, c.outcome) << verdict.failureReason;
        EXPECT_EQ (verdict.note, juce::String (c.note));
        // The caller's addition is asked for once when there is a note, and not at all when the
        // file is blamed.
        EXPECT_EQ (timesNoteAdded, verdict.note.isEmpty() ? 0 : 1);
        EXPECT_EQ (launches, c.launches);
        expectNothingLeft();
    }

    // A pass alone clears the file and leaves a note. A second crash alone confirms the first, so
    // the file is blamed without one. A crash in a process that served no other file stands as it
    // is, with a single launch.
    INSTANTIATE_TEST_SUITE_P (
        Faults, ReusedHelperFaultTest,
        ::testing::Values (ReusedFaultCase { "passes alone", { P::LateCrash::bundlePath }, P::Victim::bundlePath, true, Outcome::scanned,
                                             "the scanner crashed (signal 11) while scanning this file, after 1 other file; scanned alone "
                                             "it passed, so it is not blamed; and what the caller adds",
                                             2 },
                           ReusedFaultCase { "fails alone too", { P::One::bundlePath, P::Three::bundlePath }, P::Crash::bundlePath, true,
                                             Outcome::crashed, "", 2 },
                           ReusedFaultCase { "served no other", {}, P::Crash::bundlePath, false, Outcome::crashed, "", 1 }));

    //==============================================================================
    struct EndingCase
    {
        const char* bundlePath;
        Outcome outcome;
        const char* description;
        // The signal comes first, then the exit status: { 0, 3 } is an exit with status 3, { 11, 0
        // } a death by signal 11.
        FileScanResult::ScannerEnd end;
    };

    void PrintTo (const EndingCase& c, std::ostream* os) { *os << juce::File (c.bundlePath).getFileName(); }

    class HelperEndingTest : public HelperSessionTest,
                             public ::testing::WithParamInterface<EndingCase>
    {};

    TEST_P (HelperEndingTest, AProcessThatWentAwayIsToldByHowItEndedAndItsLogIsKept)
    {
        const auto& c = GetParam();
        ASSERT_NO_FATAL_FAILURE (startScanner());
        ASSERT_EQ (scan (session, c.bundlePath), Answer::processGone);

        // For SlowExit the connection goes before the process does, so this has to wait for the
        // real end to be able to report status 3.
        const auto ending = session.waitForEnding();
        EXPECT_FALSE (ending.unreachable);
        EXPECT_EQ (ending.outcome, c.outcome);
        EXPECT_EQ (ending.description, c.description);
        EXPECT_EQ (ending.end.signal, c.end.signal);
        EXPECT_EQ (ending.end.exitStatus, c.end.exitStatus);

        FileScanResult failed;
        failed.file = c.bundlePath;
        EXPECT_TRUE (session.end (&failed).wasOk());
        EXPECT_TRUE (failed.lastLogLines.joinIntoString ("\n").contains (c.bundlePath)) << failed.lastLogLines.joinIntoString ("\n");
        // Checked after end(), which removes the launch's folder: the log has to be somewhere else
        // by then and still be readable.
        EXPECT_EQ (failed.scannerLogFile.getParentDirectory(), getKeptLogFolder());
        EXPECT_TRUE (failed.scannerLogFile.loadFileAsString().contains (c.bundlePath));
        expectNothingLeft();
    }

    // SlowExit closes its pipes and ends the process a moment later: it exited, it did not just lose
    // its connection.
    INSTANTIATE_TEST_SUITE_P (Modules, HelperEndingTest,
                              ::testing::Values (EndingCase { P::SlowExit::bundlePath, Outcome::exited, "exited with status 3", { 0, 3 } },
                                                 EndingCase { P::Crash::bundlePath, Outcome::crashed, "crashed (signal 11)", { 11, 0 } },
                                                 EndingCase { P::Exit::bundlePath, Outcome::exited, "exited with status 3", { 0, 3 } }));

    //==============================================================================
    TEST_F (HelperSessionTest, TheFolderOfALaunchGoesWithWhatIsInItButNotWhatItLinksTo)
    {
        ASSERT_NO_FATAL_FAILURE (startScanner());
        ASSERT_EQ (scan (session, P::One::bundlePath), Answer::done);

        // What a plug-in may leave in its TMPDIR: files, folders, and a link to a folder elsewhere.
        const auto folder = session.getFolder();
        const auto temp = folder.getChildFile ("tmp");
        ASSERT_TRUE (temp.isDirectory());
        // Two folders deep, so removing just the direct children of the folder would not be
        // enough.
        ASSERT_TRUE (temp.getChildFile ("left/behind/deep.txt").create());
        ScratchDirectory elsewhere;
        const auto kept = elsewhere.getFile().getChildFile ("keep.txt");
        ASSERT_TRUE (kept.replaceWithText ("not the plug-in's"));
        // The link is made in the launch's folder and points out of it. A removal that followed it
        // would delete keep.txt.
        ASSERT_TRUE (elsewhere.getFile().createSymbolicLink (temp.getChildFile ("link"), false));

        EXPECT_TRUE (session.end().wasOk());
        EXPECT_EQ (session.getFolder(), juce::File());
        EXPECT_FALSE (folder.exists());
        EXPECT_TRUE (kept.existsAsFile()) << "the link was followed";
        expectNothingLeft();
    }

    /** A folder inside a launch's that cannot be removed: as root a file system mounted on it, else
        one this user may not write in that holds a file. */
    class StuckFolder
    {
    public:
        explicit StuckFolder (const juce::File& folderToMake) : folder (folderToMake)
        {
            // stuck stays false, and the test that uses this skips itself.
            if (! folder.createDirectory())
                return;

            // Mounting needs privileges, and a folder with a file system mounted on it cannot be
            // removed. Where the mount is refused, the permissions below do the job.
            if (::mount ("tmpfs", folder.getFullPathName().toRawUTF8(), "tmpfs", 0, "size=64k,mode=0700") == 0)
                mounted = stuck = true;
            else
                stuck = folder.getChildFile ("file").create() && ::chmod (folder.getFullPathName().toRawUTF8(), 0500) == 0
                     && ! folder.getChildFile ("probe").create();
        }

        ~StuckFolder()
        {
            // Undoes whichever way was taken, so that the folder can be removed afterwards.
            // MNT_DETACH takes the mount away even while something still uses it.
            if (mounted)
                ::umount2 (folder.getFullPathName().toRawUTF8(), MNT_DETACH);
            else
                ::chmod (folder.getFullPathName().toRawUTF8(), 0700);
        }

        bool isStuck() const { return stuck; }

    private:
        juce::File folder;
        bool mounted = false, stuck = false;
    };

    TEST_F (HelperSessionTest, AFolderThatCannotBeRemovedWholeIsReported)
    {
        ASSERT_NO_FATAL_FAILURE (startScanner());
        const auto folder = session.getFolder();

        {
            // Lives in a block of its own, so that its destructor has made the folder removable
            // again before removeRecursively() below.
            StuckFolder stuck (folder.getChildFile ("tmp/stuck"));

            if (! stuck.isStuck())
                GTEST_SKIP() << "cannot make a folder that this user cannot remove";

            const auto ended = session.end();
            EXPECT_TRUE (ended.failed());
            // Only the start is compared, as the rest depends on which way the folder was made to
            // stick.
            EXPECT_TRUE (ended.getErrorMessage().startsWith ("cannot remove " + folder.getFullPathName() + ": "))
                << ended.getErrorMessage();
            EXPECT_FALSE (session.hasProcess()) << "the process is gone all the same";
        }

        // The failed end() left the folder behind, so the test clears it away itself before it
        // checks that nothing is left.
        EXPECT_TRUE (PrivatePipeDirectory::removeRecursively (folder).wasOk());
        expectNothingLeft();
    }

    //==============================================================================
    TEST_F (HelperSessionTest, ACancelFromAnotherThreadKillsTheProcessAndEveryLaterStart)
    {
        ASSERT_NO_FATAL_FAILURE (startScanner());
        // Sent directly and not through scan(), which would sit waiting for a "DONE" while the
        // module hangs.
        ASSERT_TRUE (session.getConnection().sendScanRequest (ScannerMessages::vst3FormatName, P::Hang::bundlePath));

        std::thread canceller ([this] { session.cancel(); });
        canceller.join();

        EXPECT_TRUE (session.isCancelled());
        // cancel() has returned by now, but the end of the process may show a little later, so it
        // is waited for.
        EXPECT_TRUE (waitUntil ([&] { return ! session.isRunning(); }));
        EXPECT_TRUE (session.end().wasOk());

        // Neither the kill nor end() clears the cancel: a session once cancelled refuses to start
        // again and gives the cancel as its reason.
        const auto again = session.start (20.0, {});
        EXPECT_EQ (again.getErrorMessage(), juce::String (FileScanResult::cancelledReason));
        // Does not count on the refused start having launched nothing: if there was a process, it
        // has to go too.
        EXPECT_TRUE (waitUntil ([&] { return ! session.isRunning(); }));
        EXPECT_TRUE (session.end().wasOk());
        expectNothingLeft();
    }
}
