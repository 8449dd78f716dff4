// What a checker does before its first check, driven by hand over the real checker: our host
// starts it with glibc's malloc cache off, which its patterned heap needs, so that it does not
// start itself again; started by anyone else it still does. And a VST3 check builds nothing of
// the LV2 format, which reads every LV2 bundle on the machine.

#include "HostTestSupport.h"

#include <zorva/checking/CheckerSession.h>
#include <zorva/connection/ScannerConnection.h>
#include <zorva/pool/ScanPool.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/process/RunningClock.h>
#include <zorva/process/ScannerProcess.h>
#include <zorva/ScannerMessages.h>
#include <zorva/session/HelperSession.h>

#include <optional>

namespace zorva::test
{
    namespace
    {
        namespace Checked = ZorvaTestPlugins::Checked;

        constexpr ReusedProcessFault checkerWords { "its checker", "other plug-in of the file", "other plug-ins of the file",
                                                    "checked alone" };

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        constexpr bool checkerPatternsItsHeap = false;   // the sanitizer's allocator replaces glibc's
#else
        constexpr bool checkerPatternsItsHeap = true;
#endif

        /** The good check fixture as our scanner lists it. */
        juce::PluginDescription listGoodFixture()
        {
            const auto& good = *std::find_if (Checked::modules.begin(), Checked::modules.end(),
                                              [] (const auto& m) { return m.fault == Checked::Fault::none; });
            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            ScanPool pool (options);
            const auto results = pool.scanFiles ({ good.bundlePath });
            EXPECT_EQ (results.size(), 1u);
            EXPECT_EQ (results.empty() ? 0 : results[0].plugins.size(), 1) << good.name;
            return results.empty() || results[0].plugins.isEmpty() ? juce::PluginDescription() : results[0].plugins.getFirst();
        }
    }

    class CheckerStartTest : public IsolatedHostTest
    {
    protected:
        PrivatePipeDirectory pipes;

        void startChecker (HelperSession& session)
        {
            const auto started = session.start (20.0, {});
            ASSERT_TRUE (started.wasOk()) << started.getErrorMessage();
            ASSERT_TRUE (session.isReachable());
        }
    };

    TEST_F (CheckerStartTest, OurHostGivesTheMallocCacheOffSoTheCheckerStartsOnce)
    {
        if (! checkerPatternsItsHeap)
            GTEST_SKIP() << "a sanitizer's allocator replaces glibc's: the checker does not pattern its heap";

        // The checker tells whether its heap is patterned by what a block freed and taken again holds.
        constexpr const char* given = "[Scanner] Heap patterned, started with glibc's malloc cache off";
        constexpr const char* again = "[Scanner] Heap patterned, started again to turn glibc's malloc cache off";
        constexpr const char* cacheOn = "[Scanner] Heap patterned, with glibc's malloc cache on: blocks it reuses are not";

        struct Case
        {
            const char* name;
            bool ourLaunch;                    // as CheckerSession starts it, or with our environment as it is
            std::optional<std::string> ours;   // GLIBC_TUNABLES in our environment
            const char* logged;
        };

        const Case cases[] = {
            { "our host", true, std::nullopt, given },
            { "our host, with other tunables", true, "glibc.malloc.arena_max=2", given },
            { "our host, the cache set by its user", true, "glibc.malloc.tcache_count=3", cacheOn },
            { "anyone else", false, std::nullopt, again },
            { "anyone else, with other tunables", false, "glibc.malloc.arena_max=2", again },
            { "anyone else, the cache set", false, "glibc.malloc.tcache_count=3", cacheOn },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            const ScopedEnvironmentVariable tunables { ScannerMessages::tunablesVariable, c.ours };
            HelperSession session { juce::File (ZORVA_CHECKER_PATH), pipes, checkerWords, {}, nullptr,
                                    c.ourLaunch ? CheckerSession::makeLaunchWrapper ({}) : LaunchWrapper() };
            startChecker (session);

            const auto log = session.readLog();
            EXPECT_TRUE (log.contains (c.logged)) << log.joinIntoString ("\n");
            EXPECT_FALSE (log.contains (c.logged == again ? given : again));

            EXPECT_TRUE (session.quit());
            session.end();
        }

        EXPECT_TRUE (hasNoChildProcesses());
    }

    TEST_F (CheckerStartTest, AVst3CheckBuildsNothingOfTheLv2Format)
    {
        HelperSession session { juce::File (ZORVA_CHECKER_PATH), pipes, checkerWords, {}, nullptr, CheckerSession::makeLaunchWrapper ({}) };
        startChecker (session);

        session.noteRequest();
        ASSERT_TRUE (session.getConnection().sendCheckRequest (listGoodFixture()));

        std::optional<PluginCheckReport> report;
        const auto answered = waitUntil ([&] {
            ScannerReply reply;

            if (session.getConnection().waitForReply (reply, RunningClock::waitSliceMs) != ScannerConnection::WaitResult::reply)
                return ! session.isRunning();

            if (reply.type == ScannerReply::Type::checked)
                report = reply.check;

            return reply.type == ScannerReply::Type::done;
        });

        ASSERT_TRUE (answered);
        ASSERT_TRUE (report.has_value()) << session.readLog().joinIntoString ("\n");
        EXPECT_TRUE (report->passed()) << report->failure;

        // JUCE's LV2 format writes bundles of its own to a folder in TMPDIR as it is made.
        const auto temporary = session.getFolder().getChildFile ("tmp");
        EXPECT_TRUE (temporary.findChildFiles (juce::File::findDirectories, false).isEmpty())
            << "the LV2 format was made: " << temporary.findChildFiles (juce::File::findDirectories, false)[0].getFileName();
        EXPECT_FALSE (session.readLog().contains ("[Scanner] Read the LV2 bundles"));

        EXPECT_TRUE (session.quit());
        session.end();
        EXPECT_TRUE (hasNoChildProcesses());
    }
}
