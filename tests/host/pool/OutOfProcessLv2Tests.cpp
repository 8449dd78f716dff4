// A host that registered JUCE's LV2 format, with OutOfProcessScanner as its KnownPluginList's
// scanner: its LV2 plug-ins are listed in its own process, by its own format, as JUCE lists them,
// and with checkPlugins each is played in a checker first; one that fails is left out of the
// list, blocklisted by its URI, and named with its step on juce::Logger.

#include "CapturingLogger.h"
#include "HostTestSupport.h"

#include <TestLv2Plugins.h>
#include <zorva/pool/OutOfProcessScanner.h>
#include <zorva/ScannerMessages.h>

namespace zorva::test
{
    namespace
    {
        namespace Lv2 = ZorvaTestLv2Plugins;

        juce::String uriOf (const Lv2::Fixture& fixture) { return juce::String (Lv2::uriPrefix) + fixture.name; }
    }

    class OutOfProcessLv2Test : public IsolatedHostTest
    {
    protected:
        /** Each fixture through the list's scanner, as PluginDirectoryScanner hands it the URIs
            the host's format found in the fixtures' folder. */
        void scanEachFixture (juce::KnownPluginList& list, bool checkPlugins)
        {
            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            options.checkerExecutable = juce::File (ZORVA_CHECKER_PATH);
            options.checkPlugins = checkPlugins;
            list.setCustomScanner (std::make_unique<OutOfProcessScanner> (options));
            format.searchPathsForPlugins (juce::FileSearchPath (Lv2::directory), true, false);

            for (const auto& fixture : Lv2::fixtures)
            {
                juce::OwnedArray<juce::PluginDescription> found;
                list.scanAndAddFile (uriOf (fixture), false, found, format);
            }

            list.setCustomScanner (nullptr);
        }

        // The checkers find the fixtures where a host names its LV2 folders.
        ScopedEnvironmentVariable lv2Path { "LV2_PATH", std::string (Lv2::directory) };
        juce::LV2PluginFormat format;
    };

    TEST_F (OutOfProcessLv2Test, APluginThatFailsItsCheckIsLeftOutAndBlocklistedByItsUri)
    {
        juce::KnownPluginList list;
        CapturingLogger logger;
        scanEachFixture (list, true);

        for (const auto& fixture : Lv2::fixtures)
        {
            SCOPED_TRACE (fixture.name);
            const auto passes = fixture.fault == Lv2::Fault::none;
            const auto listed = list.getTypeForFile (uriOf (fixture));

            EXPECT_EQ (listed != nullptr, passes);
            EXPECT_EQ (list.getBlacklistedFiles().contains (uriOf (fixture)), ! passes);

            if (listed != nullptr)
                EXPECT_EQ (listed->pluginFormatName, "LV2");

            const auto said = logger.linesContaining ("blocklisted " + uriOf (fixture) + ": " + fixture.name + " failed its check: ");
            EXPECT_EQ (said.size(), passes ? 0 : 1) << logger.getText();
        }

        const auto nan = *std::find_if (Lv2::fixtures.begin(), Lv2::fixtures.end(), [] (const auto& f) { return f.fault == Lv2::Fault::nanOutput; });
        EXPECT_EQ (logger.linesContaining (uriOf (nan) + ": " + nan.name + " failed its check: process: non-finite output").size(), 1)
            << logger.getText();

        expectNothingLeftBehind();
    }

    // Without checkPlugins nothing of this changes: JUCE lists every one in process, as it would.
    TEST_F (OutOfProcessLv2Test, WithoutChecksEveryPluginIsListedAsJuceListsIt)
    {
        juce::KnownPluginList list;
        scanEachFixture (list, false);

        EXPECT_EQ (list.getNumTypes(), (int) Lv2::fixtures.size());
        EXPECT_TRUE (list.getBlacklistedFiles().isEmpty());
        expectNothingLeftBehind();
    }
}
