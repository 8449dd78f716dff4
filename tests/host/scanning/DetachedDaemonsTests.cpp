#include "HostTestSupport.h"

#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/process/ProcessStat.h>
#include <zorva/scanning/ScannerSession.h>

#include <signal.h>

#include <map>

namespace zorva::test
{
    using Outcome = FileScanResult::Outcome;

    /** A plug-in's daemons that escape a kill of the scanner's group (see DetachedDaemons). */
    class DetachedDaemonsTest : public ::testing::Test
    {
    protected:
        ScratchDirectory scratch;
        const juce::File pidFile { scratch.getFile().getChildFile ("daemons") };
        const ScopedEnvironmentVariable variable { ZorvaTestPlugins::daemonPidFileVariable, pidFile.getFullPathName().toStdString() };
        const ScopedEnvironmentVariable keptLogs { "XDG_STATE_HOME", scratch.getFile().getFullPathName().toStdString() };   // not the user's
        std::map<juce::String, pid_t> pids;

        ~DetachedDaemonsTest() override
        {
            for (auto& [role, pid] : pids)   // whatever survived a failed test
                if (role != "scanner" && pid > 0 && isProcessRunning (pid))
                    ::kill (pid, SIGKILL);
        }

        void readPids()
        {
            for (auto& line : juce::StringArray::fromLines (pidFile.loadFileAsString()))
                if (line.isNotEmpty())
                    pids[line.upToFirstOccurrenceOf (" ", false, false)] = (pid_t) line.fromFirstOccurrenceOf (" ", false, false).getIntValue();
        }

        /** That each daemon runs, and is tied to the scanner by nothing but what it is meant to keep:
            otherwise a kill of the group or of the direct children would be enough, and this proves nothing. */
        void expectTheDaemonsInTheirShapes()
        {
            readPids();
            ASSERT_EQ (pids.size(), 4u) << pidFile.loadFileAsString();
            const auto scanner = pids["scanner"];
            ASSERT_GT (scanner, 0);

            std::map<juce::String, ProcessStat> stats;

            for (auto& [role, pid] : pids)
            {
                ASSERT_GT (pid, 0) << role;
                ASSERT_TRUE (ProcessStat::read (pid, stats[role]).wasOk()) << role;
                EXPECT_TRUE (isProcessRunning (pid)) << role;
            }

            const auto& orphan = stats["orphan"];
            EXPECT_NE (orphan.parent, scanner);
            EXPECT_NE (orphan.group, scanner);
            EXPECT_EQ (orphan.session, scanner);

            const auto& leader = stats["leader"];
            EXPECT_EQ (leader.session, leader.pid);
            EXPECT_EQ (leader.group, leader.pid);

            const auto& member = stats["member"];
            EXPECT_EQ (member.parent, leader.pid);
            EXPECT_EQ (member.session, leader.pid);
        }

        void expectTheDaemonsGone()
        {
            for (const auto* role : { "orphan", "leader", "member" })
                EXPECT_TRUE (waitUntil ([&] { return ! isProcessRunning (pids[role]); })) << "the " << role << " survived";
        }
    };

    TEST_F (DetachedDaemonsTest, AreKilledWhenTheScannerIsClosed)
    {
        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes);

            const auto result = session.scanFile (ZorvaTestPlugins::DetachedDaemons::bundlePath, 30.0);
            EXPECT_EQ (result.outcome, Outcome::scanned) << result.failureReason;

            expectTheDaemonsInTheirShapes();
            session.close();
        }

        expectTheDaemonsGone();
        EXPECT_TRUE (hasNoChildProcesses());
    }

    TEST_F (DetachedDaemonsTest, AreKilledWhenTheScannerCrashesLater)
    {
        std::atomic<int> launches { 0 };

        {
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes, &launches);

            const auto scanned = session.scanFile (ZorvaTestPlugins::DetachedDaemons::bundlePath, 30.0);
            EXPECT_EQ (scanned.outcome, Outcome::scanned) << scanned.failureReason;
            expectTheDaemonsInTheirShapes();

            // The same scanner crashes on the next file: then no link of the process tree is left,
            // and the leader's session and group are its own.
            const auto crashed = session.scanFile (ZorvaTestPlugins::Crash::bundlePath, 30.0);
            EXPECT_EQ (crashed.outcome, Outcome::crashed) << crashed.failureReason;
            // The first crash was in the daemons' scanner; the crash was then confirmed alone in a second.
            EXPECT_EQ (launches.load(), 2);

            expectTheDaemonsGone();
        }

        EXPECT_TRUE (hasNoChildProcesses());
    }
}
