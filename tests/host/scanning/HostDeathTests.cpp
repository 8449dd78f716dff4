// A host that dies while its scanner hangs in a plug-in: the scanner sees its lifeline close
// and is gone within a moment, not after the 8 s a silent pipe takes plus its 10 s watchdog.
// The host is a process of its own (zorva_test_scanning_host); this test process becomes the
// parent of the scanner and of its reaper once the host is gone (a child subreaper), so it can
// tell how the scanner ended.

#include "HostTestSupport.h"

#include <zorva/ScannerMessages.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>

extern char** environ;

namespace zorva::test
{
    /** The test host, with a pipe to its standard input. */
    class ScanningHost
    {
    public:
        ScanningHost (const juce::String& bundlePath)
        {
            int fds[2];

            if (::pipe2 (fds, O_CLOEXEC) != 0)
                return;

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_adddup2 (&actions, fds[0], 0);

            std::string executable (ZORVA_TEST_SCANNING_HOST), scanner (ZORVA_SCANNER_PATH), bundle (bundlePath.toStdString());
            char* argv[] { executable.data(), scanner.data(), bundle.data(), nullptr };

            if (::posix_spawn (&pid, argv[0], &actions, nullptr, argv, environ) != 0)
                pid = -1;

            posix_spawn_file_actions_destroy (&actions);
            ::close (fds[0]);
            input = fds[1];
        }

        ~ScanningHost()
        {
            if (input >= 0)
                ::close (input);

            if (pid > 0 && ! reaped)
            {
                ::kill (pid, SIGKILL);
                waitForChildExit (pid);
            }
        }

        pid_t getPid() const { return pid; }

        bool tell (const std::string& command)
        {
            const auto line = command + "\n";
            return ::write (input, line.data(), line.size()) == (ssize_t) line.size();
        }

        std::optional<int> waitForExit()
        {
            const auto status = waitForChildExit (pid);
            reaped = status.has_value();
            return status;
        }

        /** Its scanner, once started: a child of its reaper, the host's child. */
        pid_t findScanner()
        {
            pid_t found = 0;

            waitUntil ([&] {
                for (auto child : childrenOf (pid))
                    for (auto grandchild : childrenOf (child))
                        if (juce::File ("/proc/" + juce::String (grandchild) + "/exe").getLinkedTarget() == juce::File (ZORVA_SCANNER_PATH))
                        {
                            found = grandchild;
                            reaper = child;
                        }

                return found > 0;
            });

            return found;
        }

        /** The scanner's parent, which findScanner() found. */
        pid_t getReaper() const { return reaper; }

        static std::vector<pid_t> childrenOf (pid_t parent)
        {
            std::vector<pid_t> children;

            for (auto& task : juce::File ("/proc/" + juce::String (parent) + "/task").findChildFiles (juce::File::findDirectories, false))
                for (auto& child : juce::StringArray::fromTokens (task.getChildFile ("children").loadFileAsString(), false))
                    if (child.getIntValue() > 0)
                        children.push_back ((pid_t) child.getIntValue());

            return children;
        }

    private:
        pid_t pid = -1, reaper = -1;
        int input = -1;
        bool reaped = false;
    };

    //==============================================================================
    struct DeathCase
    {
        const char* name;
        const char* command;   // what the host is told to do; nullptr: it is SIGKILLed
    };

    void PrintTo (const DeathCase& c, std::ostream* os) { *os << c.name; }

    class HostDeathTest : public IsolatedHostTest,
                          public ::testing::WithParamInterface<DeathCase>
    {};

    TEST_P (HostDeathTest, EndsAScannerStuckInAHangingPlugInAtOnce)
    {
        const auto& c = GetParam();
        ASSERT_EQ (::prctl (PR_SET_CHILD_SUBREAPER, 1), 0);

        ScanningHost host (ZorvaTestPlugins::Hang::bundlePath);
        ASSERT_GT (host.getPid(), 0);

        const auto scanner = host.findScanner();
        ASSERT_GT (scanner, 0) << "the host started no scanner";

        // The scan is under way once the scanner has logged its request.
        juce::File log;

        ASSERT_TRUE (waitUntil ([&] {
            const auto logs = runtimeDirectory.getFile().findChildFiles (juce::File::findFiles, true, ScannerMessages::logFileWildcard);
            log = logs.isEmpty() ? juce::File() : logs.getFirst();
            return log.loadFileAsString().contains (ScannerLog::scanRequestPrefix);
        })) << "the scanner never logged its request";

        const auto diedAt = std::chrono::steady_clock::now();

        if (c.command == nullptr)
            ASSERT_EQ (::kill (host.getPid(), SIGKILL), 0);
        else
            ASSERT_TRUE (host.tell (c.command));

        ASSERT_TRUE (host.waitForExit().has_value());

        // Its reaper, ours now, goes with it: it holds no zombie and waits for nothing.
        EXPECT_TRUE (exitedWithStatus (waitForChildExit (host.getReaper()), 0));

        // The host is reaped, so the scanner is ours now. The guard only keeps a broken build
        // from waiting for ever: how the scanner ended shows which way it noticed.
        const auto status = waitForChildExit (scanner);
        const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - diedAt).count();
        ASSERT_TRUE (status.has_value()) << "the scanner outlived its host";
        std::cout << "the scanner ended " << seconds << " s after its host\n";

        // Stuck in the plug-in, it could not shut down in order: it ended itself, and its log says
        // that the lifeline closed, without the connection being lost first (which takes 8 s).
        EXPECT_TRUE (exitedWithStatus (status, ScannerMessages::hangExitStatus));

        juce::StringArray lines;
        log.readLines (lines);
        lines.removeEmptyStrings();

        ASSERT_GE (lines.size(), 2);
        EXPECT_EQ (lines[lines.size() - 2], ScannerLog::lifelineClosed);
        EXPECT_EQ (lines[lines.size() - 1], ScannerLog::stillRunningAfterLifelineClosed);
        EXPECT_FALSE (lines.contains (ScannerLog::connectionLost));

        EXPECT_TRUE (hasNoChildProcesses());
    }

    INSTANTIATE_TEST_SUITE_P (Ways, HostDeathTest,
                              ::testing::Values (DeathCase { "SIGKILL", nullptr },
                                                 DeathCase { "std_exit", "exit" },
                                                 DeathCase { "abort", "abort" },
                                                 DeathCase { "returnFromMain", "return" }));
}

namespace zorva::test
{
    //==============================================================================
    /** A host SIGKILLed after a scan that left a plug-in's daemons running: nobody is left to close
        the scanner, which ends them itself once its lifeline closes, whatever their shape (see
        Daemon and DetachedDaemons). */
    struct DaemonCase
    {
        const char* name;
        const char* bundlePath;
        int numDaemons;
    };

    void PrintTo (const DaemonCase& c, std::ostream* os) { *os << c.name; }

    class HostDeathDaemonTest : public IsolatedHostTest,
                                public ::testing::WithParamInterface<DaemonCase>
    {
    protected:
        ScratchDirectory scratch;
        const juce::File pidFile { scratch.getFile().getChildFile ("daemons") };
        const ScopedEnvironmentVariable variable { ZorvaTestPlugins::daemonPidFileVariable, pidFile.getFullPathName().toStdString() };
        std::map<juce::String, pid_t> daemons;   // by role

        ~HostDeathDaemonTest() override
        {
            for (auto& [role, pid] : daemons)   // whatever survived a failed test
                if (pid > 0 && isProcessRunning (pid))
                    ::kill (pid, SIGKILL);
        }

        /** Daemon writes "<pid>", DetachedDaemons "<role> <pid>" lines after its scanner's own. */
        bool readDaemons()
        {
            daemons.clear();

            for (auto& line : juce::StringArray::fromLines (pidFile.loadFileAsString()))
                if (line.isNotEmpty() && ! line.startsWith ("scanner "))
                    daemons[line.containsChar (' ') ? line.upToFirstOccurrenceOf (" ", false, false) : "daemon"]
                        = (pid_t) line.fromLastOccurrenceOf (" ", false, false).getIntValue();

            return (int) daemons.size() == GetParam().numDaemons;
        }
    };

    TEST_P (HostDeathDaemonTest, EndsThePlugInsDaemonsWithTheScanner)
    {
        ScanningHost host (GetParam().bundlePath);
        ASSERT_GT (host.getPid(), 0);

        const auto scanner = host.findScanner();
        ASSERT_GT (scanner, 0) << "the host started no scanner";
        ASSERT_TRUE (waitUntil ([&] { return readDaemons(); })) << pidFile.loadFileAsString();

        for (auto& [role, pid] : daemons)
            ASSERT_TRUE (pid > 0 && isProcessRunning (pid)) << role;

        ASSERT_EQ (::kill (host.getPid(), SIGKILL), 0);
        ASSERT_TRUE (host.waitForExit().has_value());

        EXPECT_TRUE (waitUntil ([&] { return ! isProcessRunning (scanner); })) << "the scanner outlived its host";

        waitUntil ([&] { return std::none_of (daemons.begin(), daemons.end(), [] (auto& d) { return isProcessRunning (d.second); }); });

        for (auto& [role, pid] : daemons)
            EXPECT_FALSE (isProcessRunning (pid)) << "the " << role << " outlived the host";

        EXPECT_TRUE (hasNoChildProcesses());
    }

    INSTANTIATE_TEST_SUITE_P (Shapes, HostDeathDaemonTest,
                              ::testing::Values (DaemonCase { "daemon", ZorvaTestPlugins::Daemon::bundlePath, 1 },
                                                 DaemonCase { "detachedDaemons", ZorvaTestPlugins::DetachedDaemons::bundlePath,
                                                              ZorvaTestPlugins::DetachedDaemons::numLines - 1 }));
}
