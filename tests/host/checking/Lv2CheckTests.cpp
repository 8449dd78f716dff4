// LV2 plug-ins are checked as VST3 ones are: listed here from their Turtle files alone, as JUCE
// lists them (no plug-in code runs), then opened and played in a checker, which finds each by its
// URI. Each fixture bundle fails at its one step; the good one and the Debian zam bundles pass.

#include "HostTestSupport.h"

#include <JuceDescriptions.h>
#include <TestLv2Plugins.h>
#include <zorva/checking/PluginChecker.h>
#include <zorva/ScannerMessages.h>

namespace zorva::test
{
    namespace
    {
        namespace Lv2 = ZorvaTestLv2Plugins;
        namespace Step = ScannerMessages::CheckStep;

        /** The LV2 plug-ins JUCE finds in its default folders and in 'folders' whose URI starts with 'uriPrefix'. */
        juce::Array<juce::PluginDescription> listLv2 (const juce::FileSearchPath& folders, const juce::String& uriPrefix)
        {
            juce::LV2PluginFormat format;
            juce::Array<juce::PluginDescription> plugins;
            auto uris = format.searchPathsForPlugins (folders, true, false);
            uris.sort (false);

            for (const auto& uri : uris)
            {
                if (! uri.startsWith (uriPrefix))
                    continue;

                juce::OwnedArray<juce::PluginDescription> found;
                format.findAllTypesForFile (found, uri);
                EXPECT_EQ (found.size(), 1) << uri;

                for (auto* description : found)
                    plugins.add (*description);
            }

            return plugins;
        }

        juce::PluginDescription listedFixture (const Lv2::Fixture& fixture)
        {
            const auto uri = juce::String (Lv2::uriPrefix) + fixture.name;
            const auto plugins = listLv2 (juce::FileSearchPath (Lv2::directory), uri);
            EXPECT_EQ (plugins.size(), 1) << uri;
            return plugins.isEmpty() ? juce::PluginDescription() : plugins.getFirst();
        }

        const Lv2::Fixture& fixtureWith (Lv2::Fault fault)
        {
            return *std::find_if (Lv2::fixtures.begin(), Lv2::fixtures.end(), [&] (const auto& f) { return f.fault == fault; });
        }
    }

    class Lv2CheckTest : public IsolatedHostTest
    {
    protected:
        // Where a host names LV2 folders besides the standard ones: the checkers it starts read it.
        ScopedEnvironmentVariable lv2Path { "LV2_PATH", std::string (Lv2::directory) };
        PluginChecker checker { juce::File (ZORVA_CHECKER_PATH) };
    };

    TEST_F (Lv2CheckTest, EachFixtureListsCleanlyAndFailsAtItsStep)
    {
        struct Case
        {
            Lv2::Fault fault;
            const char* step;   // empty: passes
            const char* failureContains;
        };

        const Case cases[] = {
            { Lv2::Fault::none, "", "" },
            { Lv2::Fault::crashInInstantiate, Step::create, "crashed (signal 11)" },
            // JUCE activates an LV2 instance at the end of prepareToPlay.
            { Lv2::Fault::crashInActivate, Step::prepare, "crashed (signal 11)" },
            { Lv2::Fault::crashInRun, Step::process, "crashed (signal 11)" },
            { Lv2::Fault::nanOutput, Step::process, "non-finite output in block 1 (silence)" },
            // A session's state goes in through the state interface's restore.
            { Lv2::Fault::crashOnRestore, Step::restoreStateBeforePrepare, "crashed (signal 11)" },
            // JUCE's prepareToPlay replaces the instance with a new one, each time: only at the
            // delete is the last one alive cleaned up.
            { Lv2::Fault::crashInLastCleanup, Step::destroy, "crashed (signal 11)" },
            // The checker patterns the stack of each call that plays a plug-in: 3.4e38, squared.
            { Lv2::Fault::uninitialisedLocal, Step::process, "non-finite output in block 1 (silence)" },
        };

        static_assert (std::size (cases) == Lv2::fixtures.size(), "a case for every fixture");

        for (const auto& c : cases)
        {
            const auto& fixture = fixtureWith (c.fault);
            SCOPED_TRACE (fixture.name);

            const auto description = listedFixture (fixture);
            ASSERT_EQ (description.pluginFormatName, "LV2");
            EXPECT_EQ (description.name, fixture.name);

            const auto result = checker.check (description);

            if (*c.step == 0)
            {
                EXPECT_TRUE (result.passed()) << result.describe();
                EXPECT_EQ (result.report.fileOrIdentifier, description.fileOrIdentifier);
                EXPECT_EQ (result.report.busLayout, "1 in, 1 out");
                EXPECT_EQ (result.report.numParameters, 1);
                continue;
            }

            EXPECT_EQ (result.outcome, PluginCheckResult::Outcome::failed) << result.describe();
            EXPECT_EQ (result.failedStep, juce::String (c.step)) << result.describe();
            EXPECT_TRUE (result.failure.contains (c.failureContains)) << result.failure;
        }

        expectNothingLeftBehind();
    }

    // A plug-in that reads a local it never wrote fails in its first block, whichever plug-ins
    // its checker played before it, on whatever stack they and the checker's own calls left.
    TEST_F (Lv2CheckTest, AnUninitialisedLocalFailsInTheFirstBlockWhateverCameBefore)
    {
        const auto faulty = listedFixture (fixtureWith (Lv2::Fault::uninitialisedLocal));
        const auto good = listedFixture (fixtureWith (Lv2::Fault::none));
        const auto nan = listedFixture (fixtureWith (Lv2::Fault::nanOutput));

        const std::pair<const char*, juce::Array<juce::PluginDescription>> orders[] {
            { "alone", { faulty } },
            { "after a good one", { good, faulty } },
            { "after one that failed, and itself", { nan, faulty, faulty } },
        };

        for (const auto& [description, plugins] : orders)
        {
            SCOPED_TRACE (description);
            const auto results = checker.checkAll (plugins);
            ASSERT_EQ (results.size(), (size_t) plugins.size());
            EXPECT_EQ (results.back().describe(), juce::String (Step::process) + ": non-finite output in block 1 (silence)");
        }

        expectNothingLeftBehind();
    }

    // Without LV2_PATH naming its folder, a checker does not find a plug-in a host listed there.
    TEST_F (Lv2CheckTest, APluginOutsideTheCheckersFoldersIsNotFound)
    {
        const auto description = listedFixture (fixtureWith (Lv2::Fault::none));
        const ScopedEnvironmentVariable noPath { "LV2_PATH", std::nullopt };

        const auto result = checker.check (description);

        EXPECT_EQ (result.outcome, PluginCheckResult::Outcome::failed) << result.describe();
        EXPECT_EQ (result.failedStep, juce::String (Step::create));
        EXPECT_TRUE (result.failure.contains ("Unable to locate plugin with the requested URI")) << result.failure;
        expectNothingLeftBehind();
    }

    TEST_F (Lv2CheckTest, TheDebianZamLv2PluginsPass)
    {
        if (installedZamLv2Bundles().isEmpty())
            GTEST_SKIP() << "zam-plugins' LV2 bundles are not installed";

        const auto plugins = listLv2 ({}, "urn:zamaudio:");
        EXPECT_EQ (plugins.size(), installedZamLv2Bundles().size());

        for (const auto& plugin : plugins)
        {
            const auto result = checker.check (plugin);
            EXPECT_TRUE (result.passed()) << plugin.fileOrIdentifier << ": " << result.describe();
            EXPECT_TRUE (result.report.busLayout.contains (" out")) << plugin.fileOrIdentifier;
        }

        expectNothingLeftBehind();
    }
}
