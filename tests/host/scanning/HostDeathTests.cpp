// A host that dies while its scanner hangs in a plug-in: the scanner sees its lifeline close
// and is gone within a moment, not after the 8 s a silent pipe takes plus its 10 s watchdog.
// The host is a process of its own (zorva_test_scanning_host); this test process becomes the
// scanner's parent once the host is gone (a child subreaper), so it can tell how the scanner ended.

#include "HostTestSupport.h"

#include <zorva/ScannerMessages.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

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

        /** Its one child, once it has started it and that child has become the scanner. */
        pid_t findScanner() const
        {
            pid_t found = 0;

            waitUntil ([&] {
                const auto tasks = juce::File ("/proc/" + juce::String (pid) + "/task")
                                       .findChildFiles (juce::File::findDirectories, false);

                for (auto& task : tasks)
                {
                    const auto children = juce::StringArray::fromTokens (task.getChildFile ("children").loadFileAsString(), false);

                    for (auto& child : children)
                        if (juce::File ("/proc/" + child + "/exe").getLinkedTarget() == juce::File (ZORVA_SCANNER_PATH))
                            found = child.getIntValue();
                }

                return found > 0;
            });

            return found;
        }

    private:
        pid_t pid = -1;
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
