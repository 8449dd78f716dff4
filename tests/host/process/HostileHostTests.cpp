// What a host may do to its own process that the library must withstand. Each host here is a
// program of its own (zorva_test_pool_host), set up as the case says before it scans with a
// ScanPool: so the verdicts are those a real host gets.

#include "HostTestSupport.h"

#include <zorva/process/PrivatePipeDirectory.h>

namespace zorva::test
{
    namespace P = ZorvaTestPlugins;
    using Outcome = FileScanResult::Outcome;

    /** Runs the pool host with these arguments before the scanner's path and the bundles, through
        the wrapper given (a command that runs what follows it); its standard output. */
    juce::String runPoolHost (const juce::StringArray& options, const juce::StringArray& bundles,
                              const juce::StringArray& wrapper = {})
    {
        auto commandLine = wrapper;
        commandLine.add (ZORVA_TEST_POOL_HOST);
        commandLine.addArray (options);
        commandLine.add (ZORVA_SCANNER_PATH);
        commandLine.addArray (bundles);

        juce::ChildProcess host;

        if (! host.start (commandLine, juce::ChildProcess::wantStdOut))
            return "cannot start " + commandLine.joinIntoString (" ");

        const auto output = host.readAllProcessOutput();
        host.waitForProcessToFinish (-1);
        return output;
    }

    juce::String resultLine (const char* bundle, Outcome outcome, const juce::String& failureReason)
    {
        return juce::String (bundle) + "\t" + juce::String ((int) outcome) + "\t" + failureReason;
    }

    //==============================================================================
    struct SigchldCase
    {
        const char* name;
        const char* disposition;   // zorva_test_pool_host --sigchld
    };

    struct VerdictCase
    {
        const char* name;
        const char* bundle;
        bool check;
        juce::String expectedLine;
    };

    void PrintTo (const SigchldCase& c, std::ostream* os) { *os << c.name; }
    void PrintTo (const VerdictCase& c, std::ostream* os) { *os << c.name; }

    class SigchldTest : public IsolatedHostTest,
                        public ::testing::WithParamInterface<std::tuple<SigchldCase, VerdictCase>>
    {};

    /** A host that ignores SIGCHLD has its children reaped by the kernel; one whose handler reaps
        every child takes their statuses. Neither may turn a crash into "exited with status 0",
        neither the scanner's nor the checker's. */
    TEST_P (SigchldTest, EveryScannerAndCheckerEndIsToldAsItWas)
    {
        const auto& [sigchld, verdict] = GetParam();
        juce::StringArray options { "--sigchld", sigchld.disposition };

        if (verdict.check)
            options.add ("--check");

        const auto lines = juce::StringArray::fromLines (runPoolHost (options, { verdict.bundle }).trimEnd());

        EXPECT_TRUE (lines.contains (verdict.expectedLine)) << lines.joinIntoString ("\n");
        EXPECT_TRUE (runtimeDirectory.getContents().isEmpty()) << "pipe directories were left";
    }

    constexpr const auto& prepareCrash = P::Checked::modules[1];
    static_assert (prepareCrash.fault == P::Checked::Fault::crashInPrepare);

    INSTANTIATE_TEST_SUITE_P (
        Hosts, SigchldTest,
        ::testing::Combine (::testing::Values (SigchldCase { "default", "default" },
                                               SigchldCase { "ignored", "ignore" },
                                               SigchldCase { "reapedByTheHost", "reap" }),
                            ::testing::Values (VerdictCase { "crash", P::Crash::bundlePath, false,
                                                             resultLine (P::Crash::bundlePath, Outcome::crashed, "crashed (signal 11)") },
                                               VerdictCase { "exit", P::Exit::bundlePath, false,
                                                             resultLine (P::Exit::bundlePath, Outcome::exited,
                                                                         "exited with status " + juce::String (P::exitStatus)) },
                                               VerdictCase { "crashAtUnload", P::UnloadCrash::bundlePath, false,
                                                             resultLine (P::UnloadCrash::bundlePath, Outcome::diedAtUnload,
                                                                         "crashed when it was unloaded (signal 11)") },
                                               VerdictCase { "checkerCrash", prepareCrash.bundlePath, true,
                                                             "check\tprepare: the checker crashed (signal 11)" })),
        [] (const auto& testCase) { return std::string (std::get<0> (testCase.param).name) + "_" + std::get<1> (testCase.param).name; });
}

namespace zorva::test
{
    class HostileHostTest : public IsolatedHostTest
    {};

    //==============================================================================
    /** A host short of file descriptors fails here and there, in its pipe directory's setup or
        its removal among others; what it leaves, nobody holds, and the next host removes it. */
    TEST_F (HostileHostTest, PipeDirectoriesLeftByAHostShortOfDescriptorsAreRemovedByTheNext)
    {
        // Checks too: each check makes a pipe directory of its own.
        const juce::StringArray bundles { P::One::bundlePath, P::Three::bundlePath, P::Crash::bundlePath, P::Exit::bundlePath,
                                          P::Empty::bundlePath, P::ThrowStd::bundlePath, P::Asymmetric::bundlePath,
                                          P::Instrument::bundlePath, P::Sidechain::bundlePath, P::LegacyId::bundlePath };

        for (const auto* limit : { "20", "24", "28", "32", "36", "40", "48" })
        {
            SCOPED_TRACE (std::string ("ulimit -n ") + limit);

            const auto output = runPoolHost ({ "--check", "--jobs", "8" }, bundles,
                                             { "/bin/sh", "-c", juce::String ("ulimit -n ") + limit + " && exec \"$@\"", "sh" });
            EXPECT_TRUE (output.contains (P::One::bundlePath)) << output;

            {
                PrivatePipeDirectory next;
                ASSERT_TRUE (next.isValid()) << next.getCreationResult().getErrorMessage();
            }

            EXPECT_EQ (runtimeDirectory.getContents().size(), 0) << runtimeDirectory.getContents()[0].getFullPathName();
        }
    }

    /** A full /dev/shm (its inodes used up) is given up for the temporary directory. It takes a
        memory file system of its own, mounted in a mount namespace of the host's own. */
    TEST_F (HostileHostTest, AFullSharedMemoryFolderGivesWayToTheTemporaryDirectory)
    {
        const ScopedEnvironmentVariable noRuntimeDirectory ("XDG_RUNTIME_DIR", std::nullopt);
        const juce::StringArray inAFullSharedMemory { "unshare", "--mount", "/bin/sh", "-c",
                                                      "mount -t tmpfs -o size=64k,nr_inodes=2 zorva-test /dev/shm && : > /dev/shm/filler "
                                                      "&& ! mkdir /dev/shm/more 2>/dev/null && exec \"$@\"",
                                                      "sh" };

        const auto output = runPoolHost ({}, { P::One::bundlePath }, inAFullSharedMemory);

        if (! output.contains (P::One::bundlePath))
            GTEST_SKIP() << "cannot mount a full memory file system at /dev/shm here (needs root or a user namespace): " << output;

        EXPECT_TRUE (output.contains (resultLine (P::One::bundlePath, Outcome::scanned, {}))) << output;
        EXPECT_TRUE (tempDirectory.getContents().isEmpty()) << "the pipe directory was left in the temporary directory";
    }
}
