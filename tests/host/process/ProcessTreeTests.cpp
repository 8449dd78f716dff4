#include "HostTestSupport.h"

#include <zorva/process/ProcessStat.h>
#include <zorva/process/ProcessTree.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

extern char** environ;

namespace zorva::test
{
    //==============================================================================
    struct StatCase
    {
        const char* label;
        const char* text;
        bool parses;
        ProcessStat expected;
    };

    void PrintTo (const StatCase& c, std::ostream* os) { *os << c.label; }

    class ProcessStatParseTest : public ::testing::TestWithParam<StatCase>
    {};

    TEST_P (ProcessStatParseTest, ReadsTheFieldsByTheirPlaceAfterTheLastParenthesis)
    {
        ProcessStat stat;
        const auto parsed = ProcessStat::parse (GetParam().text, stat);
        ASSERT_EQ (parsed.wasOk(), GetParam().parses) << parsed.getErrorMessage();

        if (! GetParam().parses)
            return;

        const auto& e = GetParam().expected;
        EXPECT_EQ (stat.pid, e.pid);
        EXPECT_EQ (stat.state, e.state);
        EXPECT_EQ (stat.parent, e.parent);
        EXPECT_EQ (stat.group, e.group);
        EXPECT_EQ (stat.session, e.session);
        EXPECT_EQ (stat.startTime, e.startTime);
    }

    // Fields 3 to 22 each differ from their neighbours, so reading one off cannot pass.
    INSTANTIATE_TEST_SUITE_P (Lines, ProcessStatParseTest, ::testing::Values (StatCase { "aScanner", "4242 (zorva-plugin-sc) S 4100 4242 4242 0 -1 4194560 1961 0 0 0 3 1 0 0 20 0 4 0 987654 "
                                                                                                     "268513280 5120 18446744073709551615 1 1 0 0 0 0 0 4096 16386 0 0 0 17 3 0 0 0 0 0\n",
                                                                                         true,
                                                                                         { 4242, 4100, 4242, 4242, 'S', 987654 } },
                                                                              StatCase { "aNameWithSpacesAndParentheses", "77 (a b) c) d) Z 76 75 74 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 123456789012 0 0 0\n", true, { 77, 76, 75, 74, 'Z', 123456789012ull } }, StatCase { "aNameInDoubleParentheses", "9 ((sd-pam)) R 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 31\n", true, { 9, 1, 9, 9, 'R', 31 } }, StatCase { "anEmptyName", "12 () T 11 10 8 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5", true, { 12, 11, 10, 8, 'T', 5 } }, StatCase { "noStartTime", "13 (short) S 1 2 3 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0\n", false, {} },   // no start time
                                                                              StatCase { "noClosingParenthesis", "14 (no end S 1 2 3 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n", false, {} }, StatCase { "noPid", "(nameless) S 1 2 3 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n", false, {} }, StatCase { "aParentThatIsNoNumber", "15 (bad) S x 2 3 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n", false, {} }, StatCase { "nothing", "", false, {} }));

    TEST (ProcessStat, ReadsThisProcess)
    {
        ProcessStat stat;
        ASSERT_TRUE (ProcessStat::read (::getpid(), stat).wasOk());

        EXPECT_EQ (stat.pid, ::getpid());
        EXPECT_EQ (stat.parent, ::getppid());
        EXPECT_EQ (stat.group, ::getpgrp());
        EXPECT_EQ (stat.session, ::getsid (0));
        EXPECT_EQ (stat.state, 'R');
        EXPECT_GT (stat.startTime, 0u);
    }

    //==============================================================================
    TEST (ProcessTree, FindsTheScannersSessionGroupDescendantsAndMarkedOnly)
    {
        constexpr pid_t scanner = 100;

        // pid, parent, group, session
        const std::vector<ProcessStat> processes {
            { 100, 50, 100, 100 },    // the scanner itself
            { 101, 100, 100, 100 },   // its child
            { 102, 1, 102, 100 },     // an orphan in a group of its own, still in the session
            { 103, 1, 100, 90 },      // in the group, not the session
            { 104, 100, 104, 104 },   // a child with a session of its own...
            { 105, 104, 104, 104 },   // ...its child...
            { 106, 105, 106, 106 },   // ...and grandchild, in yet another session
            { 107, 1, 107, 107 },     // adopted by init, nothing left but the mark
            { 108, 1, 108, 108 },     // someone else's
            { 50, 1, 50, 50 },        // the host
            { 109, 50, 50, 50 }       // another child of the host
        };

        std::vector<pid_t> found;

        for (auto& p : ProcessTree::findScannersOwn (scanner, processes, [] (pid_t pid) { return pid == 107; }))
            found.push_back (p.pid);

        std::sort (found.begin(), found.end());
        EXPECT_EQ (found, (std::vector<pid_t> { 101, 102, 103, 104, 105, 106, 107 }));
    }

    /** A child of this process that sleeps, with what /proc says of it; killed and reaped at the end. */
    struct SleepingChild
    {
        SleepingChild()
        {
            const char* argv[] { "/bin/sleep", "600", nullptr };
            EXPECT_EQ (::posix_spawn (&pid, argv[0], nullptr, nullptr, const_cast<char**> (argv), environ), 0);
            EXPECT_TRUE (ProcessStat::read (pid, stat).wasOk());
        }

        ~SleepingChild()
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }

        pid_t pid = -1;
        ProcessStat stat;
    };

    TEST (ResidentMemory, EachLookReadsTheProcessAnewThroughTheDescriptorOpenedOnce)
    {
        ResidentMemory resident;
        EXPECT_EQ (resident.readBytes(), 0) << "nothing open";

        resident.open (::getpid());
        const auto before = resident.readBytes();
        ASSERT_GT (before, 0);

        // Touched pages are resident: a second look through the same descriptor sees them.
        constexpr size_t touched = 64 * 1024 * 1024;
        std::vector<char> memory (touched, 1);
        EXPECT_GE (resident.readBytes(), before + (juce::int64) touched * 9 / 10);
        EXPECT_GE (resident.readBytes(), before + (juce::int64) touched * 9 / 10) << "read from the start every time";

        resident.close();
        EXPECT_EQ (resident.readBytes(), 0);
    }

    TEST (ResidentMemory, AProcessThatHasGoneReadsAsNone)
    {
        pid_t pid = -1;
        ResidentMemory resident;

        {
            SleepingChild child;
            ASSERT_GT (child.pid, 0);
            pid = child.pid;
            resident.open (pid);
            EXPECT_GT (resident.readBytes(), 0);
        }

        EXPECT_FALSE (isProcessRunning (pid));
        EXPECT_EQ (resident.readBytes(), 0) << "the descriptor names the reaped process, not whatever has its pid now";
    }

    TEST (ProcessTree, NeverKillsAPidGivenToAnotherProcess)
    {
        SleepingChild child;
        ASSERT_GT (child.pid, 0);

        // As if the process we listed had gone and its pid had been given to this one.
        auto earlier = child.stat;
        earlier.startTime -= 1;

        EXPECT_FALSE (ProcessTree::killIfStillSame (earlier));
        EXPECT_TRUE (isProcessRunning (child.pid));

        // The same process is killed: the start time is what saved it.
        EXPECT_TRUE (ProcessTree::killIfStillSame (child.stat));
        EXPECT_TRUE (waitUntil ([&] { return ! isProcessRunning (child.pid); }));
    }

    TEST (ProcessTree, ListsOnlyWhatStartedSinceTheTimeGiven)
    {
        SleepingChild child;
        ASSERT_GT (child.pid, 0);

        ProcessStat self;
        ASSERT_TRUE (ProcessStat::read (::getpid(), self).wasOk());

        const auto lists = [] (const std::vector<ProcessStat>& processes, pid_t pid) {
            return std::any_of (processes.begin(), processes.end(), [pid] (const auto& p) { return p.pid == pid; });
        };

        // A child started no earlier than its parent; nothing listed started before the time given.
        const auto sinceChild = ProcessTree::listProcesses (child.stat.startTime);
        EXPECT_TRUE (lists (sinceChild, child.pid));
        EXPECT_TRUE (std::all_of (sinceChild.begin(), sinceChild.end(), [&] (const auto& p) { return p.startTime >= child.stat.startTime; }));
        EXPECT_EQ (lists (sinceChild, ::getpid()), self.startTime >= child.stat.startTime);

        EXPECT_TRUE (lists (ProcessTree::listProcesses(), 1));
        EXPECT_FALSE (lists (ProcessTree::listProcesses (child.stat.startTime + 1), child.pid));
    }

    TEST (ProcessTree, ReadsTheMarkFromTheEnvironment)
    {
        const ScopedEnvironmentVariable mark ("ZORVA_TEST_MARK", "one");
        SleepingChild child;

        // Until the child has run exec, /proc shows the environment it was forked with.
        EXPECT_TRUE (waitUntil ([&] { return ProcessTree::environmentHolds (child.pid, "ZORVA_TEST_MARK=one"); }));
        EXPECT_FALSE (ProcessTree::environmentHolds (child.pid, "ZORVA_TEST_MARK=on"));
        EXPECT_FALSE (ProcessTree::environmentHolds (child.pid, "TEST_MARK=one"));
        EXPECT_FALSE (ProcessTree::environmentHolds (1, "ZORVA_TEST_MARK=one"));
    }
}
