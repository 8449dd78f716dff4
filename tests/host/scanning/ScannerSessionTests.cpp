/*
 * Runs ScannerSession against real processes and test bundles, and checks what scanFile() returns,
 * how many scanners were launched and what remains afterwards. The tests that use a session open
 * an inner scope holding a PrivatePipeDirectory and then the session built on it, scan one or more
 * files, and let the scope destroy both before the final clean-up checks. Where a launches counter
 * is passed in, it tells a reused scanner from a new one. Two tables of cases pair a bundle or an
 * executable with the exact outcome and reason text, while the later tests change the environment
 * the session runs in.
 */
#include "HostTestSupport.h"

#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/scanning/ReplyLoop.h>
#include <zorva/scanning/ScannerSession.h>
#include <zorva/ScannerMessages.h>

#include <thread>

namespace zorva::test
{
    using Outcome = FileScanResult::Outcome;

    // Order counts: plugins[i] is compared with classes[i], so the right classes in another order
    // fail. N is deduced from the array, which makes the expected number of plug-ins follow the
    // bundle's own facts.
    template <size_t N>
    void expectDescriptions (const FileScanResult& result, const char* bundlePath,
                             const std::array<ZorvaTestPlugins::ClassFacts, N>& classes)
    {
        // A failed ASSERT returns from this helper only. The calling test goes on to its next step
        // with the failure recorded.
        ASSERT_EQ (result.outcome, Outcome::scanned) << result.failureReason;
        EXPECT_EQ (result.file, bundlePath);
        EXPECT_TRUE (result.failureReason.isEmpty());
        // Has to stop here on a mismatch, because the loop below indexes the list up to N - 1.
        ASSERT_EQ (result.plugins.size(), (int) N);

        juce::VST3PluginFormat format;

        for (size_t i = 0; i < N; ++i)
        {
            const auto& d = result.plugins.getReference ((int) i);
            const auto& facts = classes[i];

            EXPECT_EQ (d.name, facts.name);
            EXPECT_EQ (d.descriptiveName, facts.name);
            EXPECT_EQ (d.pluginFormatName, "VST3");
            EXPECT_EQ (d.manufacturerName, ZorvaTestPlugins::vendor);
            EXPECT_EQ (d.version, facts.version);
            EXPECT_EQ (d.category, facts.subCategories);
            EXPECT_EQ (d.isInstrument, facts.isInstrument);
            EXPECT_EQ (d.uniqueId, facts.uniqueId());
            EXPECT_EQ (d.fileOrIdentifier, bundlePath);

            // What KnownPluginList asks to decide whether a listing is up to date.
            EXPECT_FALSE (format.pluginNeedsRescanning (d));
        }
    }

    using ScannerSessionTest = IsolatedHostTest;

    TEST_F (ScannerSessionTest, OneScannerListsGoodModulesFileAfterFile)
    {
        std::atomic<int> launches { 0 };

        {
            // Declared before the session, so it is destroyed after it and the directory outlasts
            // the session built on it.
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes, &launches);

            expectDescriptions (session.scanFile (ZorvaTestPlugins::Three::bundlePath, 20.0),
                                ZorvaTestPlugins::Three::bundlePath, ZorvaTestPlugins::Three::classes);
            expectDescriptions (session.scanFile (ZorvaTestPlugins::One::bundlePath, 20.0),
                                ZorvaTestPlugins::One::bundlePath, ZorvaTestPlugins::One::classes);

            const auto zam = session.scanFile (zamBundle ("ZamComp"), 20.0);
            ASSERT_EQ (zam.outcome, Outcome::scanned) << zam.failureReason;
            // Stops the test on an empty list, since the checks below read entry 0.
            ASSERT_EQ (zam.plugins.size(), 1);
            EXPECT_EQ (zam.plugins[0].name, "ZamComp");
            EXPECT_EQ (zam.plugins[0].manufacturerName, "Damien Zammit");
            EXPECT_EQ (zam.plugins[0].fileOrIdentifier, zamBundle ("ZamComp"));

            EXPECT_TRUE (session.isScannerRunning());
            // Three files have been scanned by now, so a count of 1 means the second and third
            // reused the first scanner.
            EXPECT_EQ (launches, 1);

            // Closed by hand rather than by the end of the scope, so that the session can still be
            // asked about its scanner afterwards.
            session.close();
            EXPECT_FALSE (session.isScannerRunning());
            // Asked straight after close() with no waitUntil() around it, so the scanner has to be
            // gone by the time close() returns.
            EXPECT_TRUE (hasNoChildProcesses());
        }

        // Belongs after the inner scope: the session and the pipe directory have to be destroyed
        // before anything they leave can be judged.
        expectNothingLeftBehind();
        EXPECT_TRUE (tempDirectory.getContents().isEmpty()) << "a scanner that quit in order leaves no log";
    }

    //==============================================================================
    /** Every way one file's scan can fail, decided here: the session is where the outcome is. */
    struct FailureCase
    {
        const char* bundlePath;
        double timeoutSeconds;
        Outcome outcome;
        // Compared as a whole string, so a change of wording in the session or the scanner has to
        // be made here too.
        const char* reason;
        // Decides three checks: whether the scanner still runs after the scan, whether a log is
        // kept (unless the scan was cancelled), and whether the next file needs a second launch.
        bool scannerDies;
        bool stopOnceRunning = false;   // shouldStop() says stop once the scan is under way
    };

    // GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
    // FailureCase. The suffix tells apart the two cases that use the Hang bundle.
    void PrintTo (const FailureCase& c, std::ostream* os)
    {
        *os << juce::File (c.bundlePath).getFileName() << (c.stopOnceRunning ? ", stopped" : "");
    }

    // The first base supplies the fixture, the second supplies GetParam().
    class ScannerSessionFailureTest : public IsolatedHostTest,
                                      public ::testing::WithParamInterface<FailureCase>
    {};

    // Each case makes two scans with one session: the failing bundle, then a good one that shows
    // the session is still usable.
    TEST_P (ScannerSessionFailureTest, GivesTheReasonAndKeepsServing)
    {
        const auto& c = GetParam();
        std::atomic<int> launches { 0 };

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes, &launches);

            // Answers false until the scanner runs, so the cancelled case does launch one and has
            // it killed, rather than being stopped before the start. For the other cases it stays
            // false throughout.
            const auto stop = [&] { return c.stopOnceRunning && session.isScannerRunning(); };
            const auto result = session.scanFile (c.bundlePath, c.timeoutSeconds, stop);

            EXPECT_EQ (result.file, c.bundlePath);
            EXPECT_EQ (result.outcome, c.outcome);
            EXPECT_EQ (result.failureReason, c.reason);
            EXPECT_TRUE (result.plugins.isEmpty());
            // A reported error leaves the scanner up for the next file; a crash, a timeout, an
            // exit or a cancelled scan ends it.
            EXPECT_EQ (session.isScannerRunning(), ! c.scannerDies);

            // Cancelling is the one case where the scanner dies and yet no log is expected, so it
            // takes the other branch.
            if (c.scannerDies && c.outcome != Outcome::cancelled)
            {
                // The dead scanner's log was kept in the state directory under the bundle's
                // name, and its tail is in the result, ending with the file it was scanning.
                EXPECT_EQ (result.scannerLogFile.getParentDirectory(), getKeptLogFolder());
                ASSERT_TRUE (result.scannerLogFile.existsAsFile());
                // The false makes the match case-sensitive. The part between the underscore and
                // the extension is left open.
                EXPECT_TRUE (result.scannerLogFile.getFileName().matchesWildcard (juce::File (c.bundlePath).getFileName() + "_*.log", false))
                    << result.scannerLogFile.getFileName();
                EXPECT_TRUE (tempDirectory.getContents().isEmpty()) << "nothing is kept in the temporary directory";

                juce::StringArray logLines;
                result.scannerLogFile.readLines (logLines);
                // Drops blank lines so that the last entry is the last line with text, which is
                // compared with the tail below.
                logLines.removeEmptyStrings();

                // Both lists must have entries, because the comparison below reads index size() -
                // 1, which would be -1 for an empty one.
                ASSERT_FALSE (result.lastLogLines.isEmpty());
                ASSERT_FALSE (logLines.isEmpty());
                EXPECT_EQ (result.lastLogLines[result.lastLogLines.size() - 1], logLines[logLines.size() - 1]);
                EXPECT_TRUE (result.lastLogLines.joinIntoString ("\n").contains (c.bundlePath));
                // The tail is bounded, so a long log does not come back whole in the result.
                EXPECT_LE (result.lastLogLines.size(), 20);
            }
            else
            {
                // A scan that ended in order, or that the caller gave up on, is no failure of
                // the scanner's: nothing of it is kept.
                EXPECT_EQ (result.scannerLogFile, juce::File());
                EXPECT_TRUE (result.lastLogLines.isEmpty());
                EXPECT_TRUE (tempDirectory.getContents().isEmpty());
            }

            // The next file is served, by a new scanner only when the old one died;
            // only one launch's directory exists at a time.
            expectDescriptions (session.scanFile (ZorvaTestPlugins::One::bundlePath, 20.0),
                                ZorvaTestPlugins::One::bundlePath, ZorvaTestPlugins::One::classes);
            // For Crash, one launch for the failing scan and one for this scan make 2. For Empty
            // the first scanner serves both files, so the count stays 1.
            EXPECT_EQ (launches, c.scannerDies ? 2 : 1);
            EXPECT_EQ (pipes.getDirectory().getNumberOfChildFiles (juce::File::findDirectories), 1);
        }

        expectNothingLeftBehind();
    }

    // The Hang case that times out expects the text "10 s", which holds only while
    // mixedScanTimeoutSeconds is 10. The cancelled Hang case has 100 s instead, so that the stop
    // ends the scan long before the timeout could. Signal 11 is SIGSEGV on Linux.
    INSTANTIATE_TEST_SUITE_P (Modules, ScannerSessionFailureTest, ::testing::Values (FailureCase { ZorvaTestPlugins::Empty::bundlePath, 20.0, Outcome::reportedError, ScannerMessages::noPluginsFoundError, false }, FailureCase { ZorvaTestPlugins::ThrowStd::bundlePath, 20.0, Outcome::reportedError, "Exception: zorva test factory failure", false }, FailureCase { ZorvaTestPlugins::ThrowOther::bundlePath, 20.0, Outcome::reportedError, "Unknown exception", false }, FailureCase { ZorvaTestPlugins::Crash::bundlePath, 20.0, Outcome::crashed, "crashed (signal 11)", true }, FailureCase { ZorvaTestPlugins::Hang::bundlePath, mixedScanTimeoutSeconds, Outcome::timedOut, "timed out after 10 s", true }, FailureCase { ZorvaTestPlugins::Exit::bundlePath, 20.0, Outcome::exited, "exited with status 3", true },
                                                                                     // The connection goes first, the process a moment later: it exited, it did not crash.
                                                                                     FailureCase { ZorvaTestPlugins::SlowExit::bundlePath, 20.0, Outcome::exited, "exited with status 3", true },
                                                                                     // Given up by the caller: the scanner is killed, and the file was not scanned.
                                                                                     FailureCase { ZorvaTestPlugins::Hang::bundlePath, 100.0, Outcome::cancelled, "cancelled", true, true }));

    //==============================================================================
    struct StartFailureCase
    {
        const char* executable;
        const char* reason;
        // Counts processes started, whether or not they ever connected: 0 when the executable is
        // missing, 1 when it ran and quit.
        int launches;
    };

    void PrintTo (const StartFailureCase& c, std::ostream* os) { *os << c.executable; }

    class ScannerSessionStartTest : public IsolatedHostTest,
                                    public ::testing::WithParamInterface<StartFailureCase>
    {};

    // A scanner that never connects gives notScanned, not exited, even though its exit status is
    // known and appears in the reason: the bundle itself was never tried.
    TEST_P (ScannerSessionStartTest, FailsToStartWithAClearReason)
    {
        const auto& c = GetParam();
        std::atomic<int> launches { 0 };

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (juce::File (c.executable), pipes, &launches);

            const auto result = session.scanFile (ZorvaTestPlugins::One::bundlePath, 20.0);
            EXPECT_EQ (result.outcome, Outcome::notScanned);
            EXPECT_EQ (result.failureReason, c.reason);
            EXPECT_EQ (launches, c.launches);
        }

        expectNothingLeftBehind();
    }

    // The first path does not exist, so nothing is launched. The second is a real program that
    // ends at once with status 1 and never connects.
    INSTANTIATE_TEST_SUITE_P (Executables, ScannerSessionStartTest, ::testing::Values (StartFailureCase { "/nonexistent/zorva-plugin-scanner", "scanner executable not found: /nonexistent/zorva-plugin-scanner", 0 }, StartFailureCase { "/bin/false", "the scanner exited with status 1 before connecting", 1 }));

    //==============================================================================
    TEST_F (ScannerSessionTest, AStopBeforeTheScanStartsNoScanner)
    {
        std::atomic<int> launches { 0 };

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes, &launches);

            // The callback says stop from its first call, so the scan has to ask it before
            // launching anything; the launch count of 0 below depends on that.
            const auto result = session.scanFile (ZorvaTestPlugins::One::bundlePath, 20.0, [] { return true; });
            EXPECT_EQ (result.outcome, Outcome::cancelled);
            EXPECT_EQ (result.failureReason, "cancelled");
            EXPECT_FALSE (session.isScannerRunning());
            EXPECT_EQ (launches, 0);

            // The stop was this call's alone.
            expectDescriptions (session.scanFile (ZorvaTestPlugins::One::bundlePath, 20.0),
                                ZorvaTestPlugins::One::bundlePath, ZorvaTestPlugins::One::classes);
            // The first launch happens only for the second scan, which shows that a stop through
            // the callback does not outlast its call, unlike cancel().
            EXPECT_EQ (launches, 1);
        }

        expectNothingLeftBehind();
    }

    // Relies on isScannerRunning() and cancel() being callable from another thread while
    // scanFile() blocks this one.
    TEST_F (ScannerSessionTest, CancelEndsTheScanUnderWayAndEveryLaterOne)
    {
        std::atomic<int> launches { 0 };

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes, &launches);

            // Whether the scanner is still connecting or already scanning, the scan ends cancelled.
            std::thread canceller ([&] {
                // An EXPECT rather than an ASSERT, so that cancel() is called even if the wait
                // fails. Otherwise the scan would go on towards its 100 s timeout.
                EXPECT_TRUE (waitUntil ([&] { return session.isScannerRunning(); }));
                session.cancel();
            });

            const auto result = session.scanFile (ZorvaTestPlugins::Hang::bundlePath, 100.0);
            // Joined before the results are checked and before the session goes, since the thread
            // uses the session by reference.
            canceller.join();

            EXPECT_EQ (result.outcome, Outcome::cancelled);
            EXPECT_EQ (result.failureReason, "cancelled");
            EXPECT_TRUE (result.plugins.isEmpty());
            EXPECT_EQ (result.scannerLogFile, juce::File());
            EXPECT_TRUE (result.lastLogLines.isEmpty());
            EXPECT_FALSE (session.isScannerRunning());

            // No stop callback is given here: the earlier cancel() alone ends this scan, and the
            // launch count below shows that it started no scanner.
            const auto later = session.scanFile (ZorvaTestPlugins::One::bundlePath, 20.0);
            EXPECT_EQ (later.outcome, Outcome::cancelled);
            EXPECT_EQ (later.failureReason, "cancelled");
            EXPECT_EQ (launches, 1);
        }

        EXPECT_TRUE (tempDirectory.getContents().isEmpty()) << "a cancelled scan is no failure to keep a log of";
        expectNothingLeftBehind();
    }

    //==============================================================================
    TEST (ScannerSessionTimeoutText, PrintsSecondsAsGiven)
    {
        // Whole seconds print without a decimal point, so 30.0 gives "30", and fractions print
        // without padding zeros.
        EXPECT_EQ (ReplyLoop::describeTimeout (30.0), "timed out after 30 s");
        EXPECT_EQ (ReplyLoop::describeTimeout (2.5), "timed out after 2.5 s");
        EXPECT_EQ (ReplyLoop::describeTimeout (0.25), "timed out after 0.25 s");
    }
}

#include <signal.h>
#include <sys/mount.h>

#include <condition_variable>
#include <thread>

namespace zorva::test
{
    // The bundle's plug-in leaves a process of its own running. The scan must still succeed,
    // closing must not wait for that process, and it must be dead soon after.
    TEST_F (ScannerSessionTest, APlugInsDaemonWritingForeverHoldsNothingAndIsKilled)
    {
        ScratchDirectory scratch;
        const auto pidFile = scratch.getFile().getChildFile ("daemon.pid");
        // Set before the session exists, so that the scanner, launched later, inherits the
        // variable that names the pid file.
        const ScopedEnvironmentVariable variable (ZorvaTestPlugins::daemonPidFileVariable, pidFile.getFullPathName().toStdString());
        // Zero means not known yet. It is shared with the rescuer thread, so it is written under
        // the lock.
        pid_t daemon = 0;

        // Should closing wait for the daemon's end of the pipe, this kills the daemon after a
        // minute so that the test fails rather than hangs, and leaves nothing running.
        std::mutex lock;
        std::condition_variable closed;
        // Both flags are guarded by the lock. The rescuer waits on isClosed and not on the
        // notification alone, so a spurious wake-up, or a notification sent before it waits, does
        // no harm.
        bool isClosed = false, rescued = false;

        std::thread rescuer ([&] {
            std::unique_lock<std::mutex> sl (lock);

            // The lock is released while waiting. The call gives false only if 60 s pass with
            // isClosed still unset.
            if (! closed.wait_for (sl, std::chrono::seconds (60), [&] { return isClosed; }))
            {
                rescued = true;

                // The check matters because kill() with pid 0 signals the caller's whole process
                // group, which would include this test.
                if (daemon > 0)
                    ::kill (daemon, SIGKILL);
            }
        });

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes);

            const auto result = session.scanFile (ZorvaTestPlugins::Daemon::bundlePath, 20.0);
            EXPECT_EQ (result.outcome, Outcome::scanned) << result.failureReason;
            EXPECT_EQ (result.plugins.size(), 1);

            // The file may be missing or still empty when the scan returns. Both read as 0, so
            // this waits for a positive number.
            ASSERT_TRUE (waitUntil ([&] { return pidFile.loadFileAsString().trim().getIntValue() > 0; }));

            {
                // The rescuer may read the pid once its minute is up, so the write needs the lock.
                const std::lock_guard<std::mutex> sl (lock);
                daemon = (pid_t) pidFile.loadFileAsString().trim().getIntValue();
            }

            // Shows that the daemon outlived the scan; without this, finding it dead later would
            // prove nothing about close().
            EXPECT_TRUE (isProcessRunning (daemon));
            session.close();
        }

        {
            // Set under the lock so that the change cannot slip in between the rescuer's test of
            // the flag and its going to sleep.
            const std::lock_guard<std::mutex> sl (lock);
            isClosed = true;
        }

        closed.notify_all();
        rescuer.join();

        // Read without the lock, which is sound because the rescuer has been joined.
        EXPECT_FALSE (rescued) << "closing the session waited for the daemon";
        // Waits rather than asking once, as a killed process may take a moment to disappear.
        EXPECT_TRUE (waitUntil ([&] { return ! isProcessRunning (daemon); })) << "the plug-in's daemon survived its scanner";

        // Keeps a failed run from leaving the daemon writing while later tests run.
        if (isProcessRunning (daemon))
            ::kill (daemon, SIGKILL);

        expectNothingLeftBehind();
    }

    //==============================================================================
    /** A tmpfs of a few pages, mounted on a scratch directory and filled to the last byte. */
    class FullFileSystem
    {
    public:
        FullFileSystem()
        {
            // Mounting needs privileges. On failure mounted stays false, nothing is filled and the
            // destructor unmounts nothing. The size of 64k has room for 65536 / 4096 = 16 of the
            // blocks written below.
            if (::mount ("tmpfs", scratch.getFile().getFullPathName().toRawUTF8(), "tmpfs", 0, "size=64k,mode=0700") != 0)
                return;

            mounted = true;
            const auto filler = scratch.getFile().getChildFile ("filler");
            juce::FileOutputStream out (filler);
            const std::string block (4096, 'x');

            // Each block is flushed out of the stream's buffer, so that getSize() sees it and a
            // full disk can show up as a failed write. The bound of 1 MiB, or 256 blocks, ends the
            // loop should the file grow past the mount's limit.
            while (out.write (block.data(), block.size()) && filler.getSize() < 1024 * 1024)
                out.flush();
        }

        ~FullFileSystem()
        {
            // Runs before the scratch member is destroyed, so the mount is gone when its directory
            // is cleaned up. MNT_DETACH lets the unmount succeed even if a file on it is still
            // open.
            if (mounted)
                ::umount2 (scratch.getFile().getFullPathName().toRawUTF8(), MNT_DETACH);
        }

        bool isMounted() const { return mounted; }
        juce::File getDirectory() const { return scratch.getFile(); }

    private:
        ScratchDirectory scratch;
        bool mounted = false;
    };

    TEST_F (ScannerSessionTest, ALogThatCannotBeCopiedLeavesNoPartialFile)
    {
        // Declared before the two environment variables, so they are restored before the file
        // system is unmounted.
        FullFileSystem full;

        if (! full.isMounted())
            GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";

        // Where logs are kept, and where they would go if that could not be made.
        const ScopedEnvironmentVariable fullState ("XDG_STATE_HOME", full.getDirectory().getFullPathName().toStdString());
        const ScopedEnvironmentVariable fullTemp ("TMPDIR", full.getDirectory().getFullPathName().toStdString());
        // Files at any depth: the kept-log folder may be made before the copy fails.
        const auto before = full.getDirectory().findChildFiles (juce::File::findFiles, true, "*");

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes);
            const auto result = session.scanFile (ZorvaTestPlugins::Crash::bundlePath, 20.0);

            EXPECT_EQ (result.outcome, Outcome::crashed);
            EXPECT_EQ (result.failureReason, "crashed (signal 11)");
            EXPECT_EQ (result.scannerLogFile, juce::File()) << "no copy could be made";
            // The tail is there although no copy exists, so it must not depend on the kept file.
            EXPECT_FALSE (result.lastLogLines.isEmpty());
        }

        const auto after = full.getDirectory().findChildFiles (juce::File::findFiles, true, "*");
        // The filler file is in both lists, so equal lists mean that no other file was added.
        EXPECT_EQ (after, before) << "an empty or partial copy was left";
        expectNothingLeftBehind();
    }

    TEST_F (ScannerSessionTest, WithoutARuntimeDirectoryTheScannerWritesToMemoryAndTheLogIsStillKept)
    {
        if (! PrivatePipeDirectory::isMemoryFileSystem (juce::File (PrivatePipeDirectory::defaultSharedMemoryDirectory)))
            GTEST_SKIP() << "no memory file system at /dev/shm";

        // Passing nullopt removes the variable for the length of the test, which makes the pipe
        // directory fall back to shared memory.
        const ScopedEnvironmentVariable noRuntime ("XDG_RUNTIME_DIR", std::nullopt);
        // Kept outside the scope so that the directory's removal can be checked once its owner is
        // gone.
        juce::File pipeDirectory;

        {
            PrivatePipeDirectory pipes;
            pipeDirectory = pipes.getDirectory();
            // Stops the test if the fallback was not taken, as the rest would then say nothing
            // about logs written to memory.
            ASSERT_EQ (pipeDirectory.getParentDirectory(), juce::File (PrivatePipeDirectory::defaultSharedMemoryDirectory));

            ScannerSession session (scannerExecutable(), pipes);
            const auto result = session.scanFile (ZorvaTestPlugins::Crash::bundlePath, 20.0);
            ASSERT_EQ (result.outcome, Outcome::crashed);

            // The scanner wrote its log in memory; the copy is kept as ever.
            EXPECT_EQ (result.scannerLogFile.getParentDirectory(), getKeptLogFolder());
            EXPECT_TRUE (result.scannerLogFile.existsAsFile());
            // The pipe directory's path in the text ties the kept copy to the scanner that ran
            // with the in-memory directory.
            EXPECT_TRUE (result.scannerLogFile.loadFileAsString().contains (pipeDirectory.getFullPathName()))
                << result.scannerLogFile.loadFileAsString();
        }

        EXPECT_FALSE (pipeDirectory.exists());
        EXPECT_TRUE (hasNoChildProcesses());
    }
}
