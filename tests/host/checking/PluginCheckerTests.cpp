// A check opens and plays a plug-in in a checker process: each fixture module lists cleanly and
// then fails at its one step, which the result names; good modules and the Debian zam plug-ins
// pass. The plug-ins of one file share a checker, and a fault in a shared one is confirmed alone.

#include "HostTestSupport.h"

#include <JuceDescriptions.h>
#include <zorva/checking/PluginChecker.h>
#include <zorva/pool/ScanPool.h>

namespace zorva::test
{
    namespace
    {
        namespace Checked = ZorvaTestPlugins::Checked;
        namespace Step = ScannerMessages::CheckStep;

        PluginChecker makeChecker() { return PluginChecker (juce::File (ZORVA_CHECKER_PATH)); }

        /** The plug-ins in these files as our scanner lists them, each file required to list cleanly. */
        juce::Array<juce::PluginDescription> listCleanly (const juce::StringArray& files)
        {
            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            options.numJobs = 4;
            ScanPool pool (options);
            juce::Array<juce::PluginDescription> plugins;

            for (const auto& result : pool.scanFiles (files))
            {
                EXPECT_EQ (result.outcome, FileScanResult::Outcome::scanned) << summarise (result);
                plugins.addArray (result.plugins);
            }

            return plugins;
        }

        juce::PluginDescription listedPlugin (const Checked::ModuleFacts& module)
        {
            const auto plugins = listCleanly ({ module.bundlePath });
            EXPECT_EQ (plugins.size(), 1) << module.name;
            return plugins.isEmpty() ? juce::PluginDescription() : plugins.getFirst();
        }

        const Checked::ModuleFacts& moduleWith (Checked::Fault fault, int numClasses = 1)
        {
            return *std::find_if (Checked::modules.begin(), Checked::modules.end(),
                                  [&] (const auto& m) { return m.fault == fault && m.numClasses() == numClasses; });
        }

        /** A hang is told from a crash by the time limit, short here: nothing else in the
            fixtures takes more than a fraction of it. */
        constexpr double fixtureTimeLimitSeconds = 5.0;
    }

    class PluginCheckerTest : public IsolatedHostTest
    {
    };

    TEST_F (PluginCheckerTest, EachFaultIsReportedAtItsStep)
    {
        struct Case
        {
            Checked::Fault fault;
            const char* step;
            juce::String failureContains;
        };

        const Case cases[] = {
            { Checked::Fault::crashInPrepare, Step::prepare, "crashed (signal 11)" },
            { Checked::Fault::crashInProcess, Step::process, "crashed (signal 11)" },
            { Checked::Fault::nanAfterBlocks, Step::process, "non-finite output in block " + juce::String (Checked::nanAfterBlocks + 1) + " (noise)" },
            { Checked::Fault::hangInProcess, Step::process, "hung" },
            { Checked::Fault::crashOnDelete, Step::destroy, "crashed (signal 11)" },
            { Checked::Fault::crashInRelease, Step::release, "crashed (signal 11)" },
            { Checked::Fault::throwOnRestore, Step::restoreState, juce::String ("threw an exception: ") + Checked::restoreExceptionText },
            { Checked::Fault::crashOnRestore, Step::restoreState, "crashed (signal 11)" },
            { Checked::Fault::crashAtUnload, Step::unload, "the checker crashed when the module was unloaded (signal 11)" },
        };

        const auto checker = makeChecker();

        for (const auto& c : cases)
        {
            const auto& module = moduleWith (c.fault);
            SCOPED_TRACE (module.name);

            const auto result = checker.check (listedPlugin (module), fixtureTimeLimitSeconds);

            EXPECT_EQ (result.outcome, PluginCheckResult::Outcome::failed) << result.describe();
            EXPECT_EQ (result.failedStep, juce::String (c.step));
            EXPECT_TRUE (result.failure.contains (c.failureContains)) << result.failure;
            EXPECT_TRUE (result.describe().startsWith (juce::String (c.step) + ": ")) << result.describe();
        }

        expectNothingLeftBehind();
    }

    TEST_F (PluginCheckerTest, AGoodModulePassesWithItsFigures)
    {
        const auto& module = Checked::modules[0];
        ASSERT_EQ (module.fault, Checked::Fault::none);

        const auto plugin = listedPlugin (module);
        const auto result = makeChecker().check (plugin);

        EXPECT_TRUE (result.passed()) << result.describe();
        EXPECT_EQ (result.describe(), "ok");
        EXPECT_EQ (result.report.fileOrIdentifier, plugin.fileOrIdentifier);
        EXPECT_EQ (result.report.uniqueId, plugin.uniqueId);
        EXPECT_EQ (result.report.busLayout, "2 in, 2 out");
        EXPECT_EQ (result.report.numParameters, 0);
        EXPECT_EQ (result.report.latencySamples, 0);
        EXPECT_EQ (result.report.tailMilliseconds, 0);
        EXPECT_GT (result.report.createMicroseconds, 0);
        EXPECT_GT (result.report.prepareMicroseconds, 0);

        const auto figures = result.getFigures();
        EXPECT_GT (figures.getOpenMilliseconds(), 0.0);
        EXPECT_GE (figures.cpuShare, 0.0);
        EXPECT_LT (figures.cpuShare, 1.0);   // a plug-in that does nothing keeps up with real time
        EXPECT_EQ (figures.busLayout, "2 in, 2 out");
        expectNothingLeftBehind();
    }

    // The report comes in the pipe's units; a host reads milliseconds and a share of real time.
    TEST (PluginCheckResultFigures, AreInTheUnitsAHostShows)
    {
        zorva::PluginCheckResult check;
        check.outcome = zorva::PluginCheckResult::Outcome::passed;
        check.report = { {}, 0, {}, {}, 1234, 56789, 250000, 480, 12, 3, "1 in, 2 out" };

        const auto figures = check.getFigures();
        EXPECT_DOUBLE_EQ (figures.createMilliseconds, 1.234);
        EXPECT_DOUBLE_EQ (figures.prepareMilliseconds, 56.789);
        EXPECT_DOUBLE_EQ (figures.getOpenMilliseconds(), 58.023);
        EXPECT_DOUBLE_EQ (figures.cpuShare, 0.25);
        EXPECT_EQ (figures.latencySamples, 480);
        EXPECT_EQ (figures.tailMilliseconds, 12);
        EXPECT_EQ (figures.numParameters, 3);
        EXPECT_EQ (figures.busLayout, "1 in, 2 out");
    }

    TEST_F (PluginCheckerTest, TheDebianZamPluginsPass)
    {
        const auto bundles = installedZamBundles();

        if (bundles.isEmpty())
            GTEST_SKIP() << "zam-plugins are not installed";

        const auto checker = makeChecker();

        for (const auto& bundle : bundles)
        {
            const auto plugins = listCleanly ({ bundle });
            const auto results = checker.checkAll (plugins);
            ASSERT_EQ (results.size(), (size_t) plugins.size());

            for (int i = 0; i < plugins.size(); ++i)
            {
                const auto& result = results[(size_t) i];
                EXPECT_TRUE (result.passed()) << plugins[i].name << ": " << result.describe();
                EXPECT_EQ (result.note, juce::String()) << plugins[i].name;
                EXPECT_EQ (result.report.uniqueId, plugins[i].uniqueId) << plugins[i].name;
                EXPECT_TRUE (result.report.busLayout.contains (" out")) << plugins[i].name;
            }
        }

        expectNothingLeftBehind();
    }

    TEST_F (PluginCheckerTest, AFaultInASharedCheckerIsConfirmedAloneBeforeItIsBlamed)
    {
        // One checker checks the classes of a module one after another; each fault below shows
        // in one of them, is blamed only where it shows alone too, and what follows it goes to a
        // fresh checker.
        struct Expected
        {
            const char* step;   // empty: passed
            juce::String failure, note;
        };

        const auto reusedCheckerNote = [] (const char* step) -> Expected {
            return { "", {}, "its checker crashed (signal 11) in " + juce::String (step) + ", after 1 other plug-in of the file; checked alone it passed, so it is not blamed" };
        };

        const Expected passes { "", {}, {} };

        struct Check
        {
            int classIndex;
            Expected expected;
        };

        struct Case
        {
            Checked::Fault fault;
            std::vector<Check> checks;
        };

        const Case cases[] = {
            // The second always crashes in prepare, alone too, so it is blamed.
            { Checked::Fault::crashInPrepare, { { 0, passes }, { 1, { Step::prepare, "the checker crashed (signal 11)", {} } }, { 0, passes } } },
            // The first's release breaks the next creation: the second's, only in a shared checker.
            { Checked::Fault::poisonsNextCreation, { { 0, passes }, { 1, reusedCheckerNote (Step::create) }, { 1, passes } } },
            // Unloading crashes once the second was played: each is checked alone, and only it does it.
            { Checked::Fault::crashAtUnload,
              { { 0, reusedCheckerNote (Step::unload) }, { 1, { Step::unload, "the checker crashed when the module was unloaded (signal 11)", {} } } } },
        };

        const auto checker = makeChecker();

        for (const auto& c : cases)
        {
            const auto& module = moduleWith (c.fault, 2);
            SCOPED_TRACE (module.name);

            const auto listed = listCleanly ({ module.bundlePath });
            ASSERT_EQ (listed.size(), 2);

            juce::Array<juce::PluginDescription> plugins;

            for (const auto& check : c.checks)
                for (const auto& plugin : listed)
                    if (plugin.uniqueId == module.effectAt (check.classIndex).uniqueId())
                        plugins.add (plugin);

            ASSERT_EQ ((size_t) plugins.size(), c.checks.size());

            const auto results = checker.checkAll (plugins, fixtureTimeLimitSeconds);
            ASSERT_EQ (results.size(), c.checks.size());

            for (size_t i = 0; i < results.size(); ++i)
            {
                const auto& result = results[i];
                const auto& expected = c.checks[i].expected;
                SCOPED_TRACE (plugins[(int) i].name + " checked " + juce::String (i + 1) + ". of the file");

                EXPECT_EQ (result.passed(), juce::String (expected.step).isEmpty()) << result.describe();
                EXPECT_EQ (result.failedStep, juce::String (expected.step));
                EXPECT_EQ (result.failure, expected.failure);
                EXPECT_EQ (result.note, expected.note);

                if (result.passed())
                {
                    EXPECT_EQ (result.report.uniqueId, plugins[(int) i].uniqueId);
                }
            }
        }

        expectNothingLeftBehind();
    }

    TEST_F (PluginCheckerTest, ACancelledCheckIsNotACheckAndLeavesNothingBehind)
    {
        const auto plugin = listedPlugin (moduleWith (Checked::Fault::hangInProcess));
        const auto hangStep = juce::String (ScannerLog::checkStep (Step::process));

        // Stops once the checker has logged that it is in the step that hangs.
        const auto stopInTheHang = [&] {
            for (const auto& log : runtimeDirectory.getFile().findChildFiles (juce::File::findFiles, true,
                                                                              ScannerMessages::logFileWildcard))
                if (juce::StringArray::fromLines (log.loadFileAsString()).contains (hangStep))
                    return true;

            return false;
        };

        const auto checker = makeChecker();
        const PluginCheckResult results[] = { checker.check (plugin, PluginChecker::defaultTimeLimitSeconds, stopInTheHang),
                                              checker.checkAll ({ plugin }, PluginChecker::defaultTimeLimitSeconds, stopInTheHang)[0] };

        for (const auto& result : results)
        {
            EXPECT_EQ (result.outcome, PluginCheckResult::Outcome::notChecked) << result.describe();
            EXPECT_EQ (result.failure, juce::String (FileScanResult::cancelledReason));
        }

        expectNothingLeftBehind();
    }

    TEST_F (PluginCheckerTest, AMissingCheckerIsNotACheck)
    {
        const auto result = PluginChecker (juce::File ("/nonexistent/zorva-plugin-checker")).check (juce::PluginDescription());

        EXPECT_EQ (result.outcome, PluginCheckResult::Outcome::notChecked);
        EXPECT_TRUE (result.describe().startsWith ("not checked: checker executable not found")) << result.describe();
    }

    TEST_F (PluginCheckerTest, TheScannerDoesNotAnswerACheck)
    {
        // The scanner logs the request's type and ignores it, so nothing comes back before the time limit.
        const auto result = PluginChecker (scannerExecutable()).check (listedPlugin (Checked::modules[0]), 2.0);

        EXPECT_EQ (result.outcome, PluginCheckResult::Outcome::failed);
        EXPECT_EQ (result.failedStep, juce::String (Step::create));
        EXPECT_TRUE (result.failure.contains ("hung")) << result.failure;
        expectNothingLeftBehind();
    }
}
