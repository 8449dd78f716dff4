/*
 * Drives ScannerProcess with short shell scripts, so that real processes exit, crash, hang or lose
 * their parent on cue, then checks OutputTail, which keeps the last lines read from a pipe. The
 * process tests go in one order: start, then wait or kill, then read the exit description, the
 * flags or the lines kept. Each declares its ScratchDirectory before its ScannerProcess, so the
 * directory outlives the process that uses it. Most of them end with hasNoChildProcesses, which
 * catches a child that was never reaped.
 */
#include "HostTestSupport.h"

#include <zorva/process/ProcessStat.h>
#include <zorva/process/ScannerProcess.h>

#include <signal.h>
#include <unistd.h>

namespace zorva::test
{
    /** Runs a shell script as the "scanner", so each exit can be produced on purpose. */
    bool startScript (ScannerProcess& process, const juce::String& script, const juce::File& tempDirectory)
    {
        // The script is a single argument of sh, so its quotes, redirections and $$ are for that
        // shell to interpret.
        const auto started = process.start ({ "/bin/sh", "-c", script }, tempDirectory);
        EXPECT_TRUE (started.wasOk()) << started.getErrorMessage();
        // A failed start is recorded above and also returned, since ASSERT macros cannot be used
        // in a function that returns a value; the caller asserts on the result and stops there.
        return started.wasOk();
    }

    struct ExitCase
    {
        // Also the label in test output. $$ is the shell's own pid, so "kill -SEGV $$" ends the
        // very process that was started.
        const char* script;
        const char* description;
    };

    void PrintTo (const ExitCase& c, std::ostream* os) { *os << c.script; }

    class ScannerProcessExitTest : public ::testing::TestWithParam<ExitCase>
    {};

    TEST_P (ScannerProcessExitTest, TellsHowTheProcessEnded)
    {
        ScratchDirectory temp;

        {
            ScannerProcess process;
            ASSERT_TRUE (startScript (process, GetParam().script, temp.getFile()));

            EXPECT_TRUE (process.waitForExit ((int) eventTimeout.count()));
            EXPECT_FALSE (process.isRunning());
            EXPECT_EQ (process.getExitDescription(), GetParam().description);

            process.kill();   // reaps it
            // Asked again because killing a process that has already ended must not replace its
            // recorded end: "exit 3" still reads as status 3, not as signal 9.
            EXPECT_EQ (process.getExitDescription(), GetParam().description);
            EXPECT_TRUE (hasNoChildProcesses());
        }
    }

    INSTANTIATE_TEST_SUITE_P (Scripts, ScannerProcessExitTest, ::testing::Values (ExitCase { "exit 0", "exited with status 0" }, ExitCase { "exit 3", "exited with status 3" }, ExitCase { "kill -SEGV $$", "crashed (signal 11)" }, ExitCase { "kill -ABRT $$", "crashed (signal 6)" }));

    TEST (ScannerProcess, KeepsTheLastLinesOfBothOutputsAndSetsTmpdir)
    {
        ScratchDirectory temp;
        ScannerProcess process;

        // One shell writes all this in turn, 30 lines and the last text to stdout and the "tmp"
        // line to stderr between them. The checks below rely on that order surviving across both
        // outputs.
        ASSERT_TRUE (startScript (process,
                                  "for i in $(seq 1 30); do echo \"line $i\"; done; "
                                  "echo \"tmp $TMPDIR\" >&2; printf 'no newline'",
                                  temp.getFile()));
        // The script must have ended by itself before the kill, or its last lines might never be
        // written.
        ASSERT_TRUE (process.waitForExit ((int) eventTimeout.count()));
        process.kill();

        const auto lines = process.getLastOutputLines();
        ASSERT_EQ (lines.size(), ScannerProcess::maxLinesKept);
        EXPECT_EQ (lines[0], "line 13");
        EXPECT_EQ (lines[17], "line 30");
        EXPECT_EQ (lines[18], "tmp " + temp.getFile().getFullPathName());
        EXPECT_EQ (lines[19], "no newline");
    }

    TEST (ScannerProcess, KillEndsTheWholeProcessGroupAndReaps)
    {
        ScratchDirectory temp;
        // The shell leaves the pid of its background sleep here, since the test has no other way
        // to learn it.
        const auto pidFile = temp.getFile().getChildFile ("grandchild");
        pid_t grandchild = 0;

        {
            ScannerProcess process;

            // A "plug-in" that starts a process of its own and then hangs.
            ASSERT_TRUE (startScript (process, "sleep 600 & echo $! > '" + pidFile.getFullPathName() + "'; exec sleep 600",
                                      temp.getFile()));

            // Waits for content, not for the file: the redirection creates it empty before echo
            // writes to it.
            waitUntil ([&] { return pidFile.loadFileAsString().trim().isNotEmpty(); });
            grandchild = (pid_t) pidFile.loadFileAsString().trim().getIntValue();
            // If the wait above ran out, the text is empty and reads as 0, which must not go on to
            // be used as a pid.
            ASSERT_GT (grandchild, 0);
            EXPECT_TRUE (process.isRunning());

            process.kill();
            EXPECT_FALSE (process.isRunning());
            EXPECT_EQ (process.getExitDescription(), "crashed (signal 9)");
            // This sees only children of the test itself. The background sleep was started by the
            // shell, so it needs the separate check below.
            EXPECT_TRUE (hasNoChildProcesses());
        }

        // Gone, or a zombie waiting for whoever adopted it: either way it no longer runs.
        EXPECT_TRUE (waitUntil ([&] { return ! isProcessRunning (grandchild); })) << "the scanner's own child survived the kill";
    }

    TEST (ScannerProcess, DestructorKillsAndReapsARunningProcess)
    {
        ScratchDirectory temp;

        {
            ScannerProcess process;
            ASSERT_TRUE (startScript (process, "exec sleep 600", temp.getFile()));
            // Nothing calls kill here: leaving the scope while the sleep still runs is what is
            // tested.
            EXPECT_TRUE (process.isRunning());
        }

        EXPECT_TRUE (hasNoChildProcesses());
    }

    TEST (ScannerProcess, ReportsAnExecutableThatCannotStart)
    {
        ScratchDirectory temp;
        ScannerProcess process;
        // Calls start directly, because startScript would record the expected failure as a test
        // failure.
        const auto started = process.start ({ "/nonexistent/scanner" }, temp.getFile());

        EXPECT_TRUE (started.failed());
        EXPECT_EQ (started.getErrorMessage(), "cannot start /nonexistent/scanner: No such file or directory");
        EXPECT_FALSE (process.isRunning());
        // A start that fails must leave nothing behind to reap, although no exit is ever reported
        // for it.
        EXPECT_TRUE (hasNoChildProcesses());
    }
}

namespace zorva::test
{
    TEST (ScannerProcess, TellsAProcessWeKilledFromOneThatEndedByItself)
    {
        struct Case
        {
            const char* script;
            // Without the wait, kill could reach a script that is about to end by itself, and
            // either answer would be possible.
            bool waitFirst;
            bool killedByUs;
        };

        // The last script dies of signal 9, the same signal that kill ends a process with, so the
        // signal alone cannot tell the two apart.
        for (const auto& c : { Case { "exec sleep 600", false, true },
                               Case { "exit 3", true, false },
                               Case { "kill -KILL $$", true, false } })
        {
            SCOPED_TRACE (c.script);
            ScratchDirectory temp;
            ScannerProcess process;
            ASSERT_TRUE (startScript (process, c.script, temp.getFile()));

            if (c.waitFirst)
            {
                ASSERT_TRUE (process.waitForExit (30000));
            }

            process.kill();
            EXPECT_EQ (process.wasKilledByUs(), c.killedByUs);
        }

        EXPECT_TRUE (hasNoChildProcesses());
    }

    TEST (ScannerProcess, AnEndNobodyCouldLearnIsToldAsUnknownNeverAsStatusZero)
    {
        ScratchDirectory temp;
        pid_t orphan = 0;

        {
            ScannerProcess process;
            ASSERT_TRUE (startScript (process, "exec sleep 600", temp.getFile()));
            // Kept for after the scope, where the test has to end this process itself.
            orphan = process.getPid();

            // Its reaper, killed by someone: what it would have told is lost with it.
            ProcessStat stat;
            ASSERT_TRUE (ProcessStat::read (orphan, stat).wasOk());
            // Both checks must hold before the SIGKILL below: were the parent this test, or some
            // other process, that would be killed instead. The comm file ends with a newline,
            // hence the trim.
            ASSERT_NE (stat.parent, ::getpid()) << "the process is not its reaper's child";
            ASSERT_EQ (juce::File ("/proc/" + juce::String (stat.parent) + "/comm").loadFileAsString().trim(), Reaper::processName);
            ASSERT_EQ (::kill (stat.parent, SIGKILL), 0);

            // Returns although the sleep is still running: the wait ends with the reaper, since
            // nobody is left to report the exit.
            EXPECT_TRUE (process.waitForExit ((int) eventTimeout.count()));
            EXPECT_EQ (process.getExitDescription(), "ended (exit status unknown)");
            // An unknown end has a value of its own, and counts neither as a clean exit nor as
            // death by a signal.
            EXPECT_EQ (process.getExitStatus(), ScannerProcess::unknownExitStatus);
            EXPECT_FALSE (process.exitedCleanly());
            EXPECT_FALSE (process.wasKilledBySignal());

            process.kill();   // its pid may be another's by now: nothing is signalled
            EXPECT_FALSE (process.wasKilledByUs());
            // Proves that the kill above sent nothing: the sleep would not have survived a
            // SIGKILL.
            EXPECT_TRUE (isProcessRunning (orphan));
            EXPECT_TRUE (hasNoChildProcesses());
        }

        ::kill (orphan, SIGKILL);   // adopted by whoever adopts orphans
        // A phrase that says when goes between "ended" and the bracket.
        EXPECT_EQ (ScannerProcess::describeExit (0, ScannerProcess::unknownExitStatus, "when the module was unloaded"),
                   "ended when the module was unloaded (exit status unknown)");
    }

    TEST (ScannerProcess, StopsReadingOnceReapedWhateverStillHoldsTheOutput)
    {
        ScratchDirectory temp;
        const auto pidFile = temp.getFile().getChildFile ("writer");
        pid_t writer = 0;

        {
            ScannerProcess process;

            // A writer that leaves the scanner's session and group and writes on for ever.
            ASSERT_TRUE (startScript (process, "setsid sh -c 'echo $$ > \"" + pidFile.getFullPathName() + "\"; while :; do echo flood; done' & exec sleep 600",
                                      temp.getFile()));
            ASSERT_TRUE (waitUntil ([&] { return pidFile.loadFileAsString().trim().getIntValue() > 0; }));
            // $$ stands inside single quotes, so the inner sh expands it: this is the writer's
            // pid, not that of the shell the test started.
            writer = (pid_t) pidFile.loadFileAsString().trim().getIntValue();

            process.kill();   // returns although the writer keeps the pipe open and full
        }

        EXPECT_TRUE (waitUntil ([&] { return ! isProcessRunning (writer); })) << "the writer survived";

        // Reached with a live writer only if the check above failed; without this it would go on
        // writing after the test.
        if (isProcessRunning (writer))
            ::kill (writer, SIGKILL);

        EXPECT_TRUE (hasNoChildProcesses());
    }
}

#include <zorva/process/OutputTail.h>

namespace zorva::test
{
    TEST (OutputTail, KeepsTheLastLinesCutToTheirLimitWhereverTheChunksEnd)
    {
        OutputTail tail;
        const std::string longLine (OutputTail::maxLineLength + 100, 'x');

        // The first chunk has no newline and is longer than a line may be. The second starts with
        // the newline that ends it, and "split line" is spread over the second and third.
        tail.add (longLine.data(), longLine.size());
        tail.add ("\nsplit ", 7);
        tail.add ("line\n\n", 6);

        auto lines = tail.getLastLines();
        ASSERT_EQ (lines.size(), 3);
        EXPECT_EQ (lines[0], juce::String (std::string (OutputTail::maxLineLength, 'x')));
        EXPECT_EQ (lines[1], "split line");
        // The second of two newlines in a row ends an empty line, which is kept like any other.
        EXPECT_EQ (lines[2], "");

        for (int i = 0; i < OutputTail::maxLines + 5; ++i)
        {
            const auto line = "line " + std::to_string (i) + "\n";
            tail.add (line.data(), line.size());
        }

        lines = tail.getLastLines();
        ASSERT_EQ (lines.size(), OutputTail::maxLines);
        EXPECT_EQ (lines[0], "line 5");
        EXPECT_EQ (lines[OutputTail::maxLines - 1], "line " + juce::String (OutputTail::maxLines + 4));
    }

    TEST (OutputTail, GivesEveryLineWrittenBeforeItIsAskedAndAllOnceStopped)
    {
        // The reader takes the pipe's lines in batches; whoever asks must still see each line
        // the writer has finished, as ScannerSession does when a scanner stops answering.
        int fds[2];
        ASSERT_EQ (::pipe (fds), 0);

        OutputTail tail;
        ASSERT_TRUE (tail.start (fds[0]).wasOk());

        for (int i = 0; i < 50; ++i)
        {
            const auto line = "line " + std::to_string (i) + "\n";
            ASSERT_EQ (::write (fds[1], line.data(), line.size()), (ssize_t) line.size());
            // Asked straight after the write, with no wait: getLastLines itself has to catch up
            // with what is already in the pipe.
            ASSERT_EQ (tail.getLastLines().strings.getLast(), juce::String (line).trimEnd()) << i;
        }

        ASSERT_EQ (::write (fds[1], "unfinished", 10), 10);
        ::close (fds[1]);
        // The write end is closed by now, so the reader can meet the end of the pipe after
        // "unfinished", which no newline will ever complete.
        tail.stop();

        const auto lines = tail.getLastLines();
        // 51 lines went in, counting the unfinished one, so only the newest maxLines are left.
        ASSERT_EQ (lines.size(), OutputTail::maxLines);
        EXPECT_EQ (lines[OutputTail::maxLines - 2], "line 49");
        EXPECT_EQ (lines[OutputTail::maxLines - 1], "unfinished");
    }
}
