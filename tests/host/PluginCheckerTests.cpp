// A check opens and plays a plug-in in a checker process of its own: each fixture module lists
// cleanly and then fails at its one step, which the result names; good modules and the
// Debian zam plug-ins pass.

#include "HostTestSupport.h"

#include <JuceDescriptions.h>
#include <zorva/PluginChecker.h>
#include <zorva/ScanPool.h>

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
            // The plug-ins are listed by real scanner processes, so the checks start from the same
            // descriptions a host would have.
            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            options.numJobs = 4;
            ScanPool pool (options);
            juce::Array<juce::PluginDescription> plugins;

            for (const auto& result : pool.scanFiles (files))
            {
                // EXPECT and not ASSERT, because an ASSERT can only be used in a function
                // returning void. A file that fails is recorded and the loop goes on to the
                // others.
                EXPECT_EQ (result.outcome, FileScanResult::Outcome::scanned) << summarise (result);
                plugins.addArray (result.plugins);
            }

            return plugins;
        }

        // Each fixture module is expected to hold exactly one plug-in. If none was listed, the
        // failure is already recorded and an empty description lets the caller go on.
        juce::PluginDescription listedPlugin (const Checked::ModuleFacts& module)
        {
            const auto plugins = listCleanly ({ module.bundlePath });
            EXPECT_EQ (plugins.size(), 1) << module.name;
            return plugins.isEmpty() ? juce::PluginDescription() : plugins.getFirst();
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
        // One fault, the step it must be blamed on, and a part of the failure text. Only a part is
        // compared, so the wording around it is free to change.
        struct Case
        {
            Checked::Fault fault;
            const char* step;
            juce::String failureContains;
        };

        // The steps show where each fault comes to light: a crash on delete belongs to destroy,
        // although processing went well. The block in the message counts from 1, so if
        // nanAfterBlocks were 3 the text looked for would be "non-finite output in block 4
        // (noise)".
        const Case cases[] = {
            { Checked::Fault::crashInPrepare, Step::prepare, "crashed (signal 11)" },
            { Checked::Fault::crashInProcess, Step::process, "crashed (signal 11)" },
            { Checked::Fault::nanAfterBlocks, Step::process, "non-finite output in block " + juce::String (Checked::nanAfterBlocks + 1) + " (noise)" },
            { Checked::Fault::hangInProcess, Step::process, "hung" },
            { Checked::Fault::crashOnDelete, Step::destroy, "crashed (signal 11)" },
        };

        const auto checker = makeChecker();

        for (const auto& c : cases)
        {
            // Looked up by fault and not by position, so the order of the modules does not matter
            // to this test.
            const auto& module = *std::find_if (Checked::modules.begin(), Checked::modules.end(),
                                                [&] (const auto& m) { return m.fault == c.fault; });
            // Adds the module's name to each failure reported in this pass of the loop, as the
            // line number alone would not tell the cases apart.
            SCOPED_TRACE (module.name);

            // The module is listed first, which must succeed: the fault may only show once the
            // plug-in is opened and played.
            const auto result = checker.check (listedPlugin (module), fixtureTimeLimitSeconds);

            EXPECT_EQ (result.outcome, PluginCheckResult::Outcome::failed) << result.describe();
            EXPECT_EQ (result.failedStep, juce::String (c.step));
            EXPECT_TRUE (result.failure.contains (c.failureContains)) << result.failure;
            // The description leads with the step, as in "process: " for a fault while processing.
            EXPECT_TRUE (result.describe().startsWith (juce::String (c.step) + ": ")) << result.describe();
        }

        expectNothingLeftBehind();
    }

    TEST_F (PluginCheckerTest, AGoodModulePassesWithItsFigures)
    {
        const auto& module = Checked::modules[0];
        // The test relies on the first module being the one without a fault, and stops here if the
        // modules are ever reordered.
        ASSERT_EQ (module.fault, Checked::Fault::none);

        const auto plugin = listedPlugin (module);
        const auto result = makeChecker().check (plugin);

        EXPECT_TRUE (result.passed()) << result.describe();
        EXPECT_EQ (result.describe(), "ok");
        // The report must identify the plug-in that was asked for, by file and by ID.
        EXPECT_EQ (result.report.fileOrIdentifier, plugin.fileOrIdentifier);
        EXPECT_EQ (result.report.uniqueId, plugin.uniqueId);
        EXPECT_EQ (result.report.busLayout, "2 in, 2 out");
        EXPECT_EQ (result.report.numParameters, 0);
        EXPECT_EQ (result.report.latencySamples, 0);
        EXPECT_EQ (result.report.tailMilliseconds, 0);
        // The times differ from run to run, so they only have to be above zero, which shows they
        // were measured. The figures above are fixed by the module and compared exactly.
        EXPECT_GT (result.report.createMicroseconds, 0);
        EXPECT_GT (result.report.prepareMicroseconds, 0);
        expectNothingLeftBehind();
    }

    TEST_F (PluginCheckerTest, TheDebianZamPluginsPass)
    {
        const auto bundles = installedZamBundles();

        // These bundles come from a system package, so a machine without them skips the test and
        // does not fail it.
        if (bundles.isEmpty())
            GTEST_SKIP() << "zam-plugins are not installed";

        const auto checker = makeChecker();

        for (const auto& plugin : listCleanly (bundles))
        {
            // No time limit is given, so the checker's default applies and not the short one for
            // the fixtures.
            const auto result = checker.check (plugin);
            EXPECT_TRUE (result.passed()) << plugin.name << ": " << result.describe();
            // The leading space matches a layout such as "2 in, 2 out" and needs a count before
            // the word.
            EXPECT_TRUE (result.report.busLayout.contains (" out")) << plugin.name;
        }

        expectNothingLeftBehind();
    }

    TEST_F (PluginCheckerTest, AMissingCheckerIsNotACheck)
    {
        // An empty description is enough, since the missing executable is what gets reported. The
        // outcome is notChecked and not failed, so the plug-in is not blamed for a checker that
        // never ran.
        const auto result = PluginChecker (juce::File ("/nonexistent/zorva-plugin-checker")).check (juce::PluginDescription());

        EXPECT_EQ (result.outcome, PluginCheckResult::Outcome::notChecked);
        EXPECT_TRUE (result.describe().startsWith ("not checked: checker executable not found")) << result.describe();
    }

    TEST_F (PluginCheckerTest, TheScannerDoesNotAnswerACheck)
    {
        // The scanner logs the request's type and ignores it, so nothing comes back before the time limit.
        const auto result = PluginChecker (scannerExecutable()).check (listedPlugin (Checked::modules[0]), 2.0);

        // Unlike a missing checker, this executable exists and starts, so its silence counts as a
        // failed check.
        EXPECT_EQ (result.outcome, PluginCheckResult::Outcome::failed);
        // No step was reported back, so the failure is put down to create.
        EXPECT_EQ (result.failedStep, juce::String (Step::create));
        EXPECT_TRUE (result.failure.contains ("hung")) << result.failure;
        expectNothingLeftBehind();
    }
}
