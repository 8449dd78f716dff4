// A module whose factory describes its classes only in UTF-16 loads, and JUCE 7 lists nothing in
// it: the scanner can only answer "No plugins found in file". A checker asks the factory itself,
// and the reason a host and zorva-scan report names what JUCE cannot list.

#include "CapturingLogger.h"
#include "HostTestSupport.h"

#include <zorva/pool/OutOfProcessScanner.h>
#include <zorva/checking/PluginChecker.h>
#include <zorva/pool/ScanPool.h>
#include <zorva/checking/NoPluginsHint.h>

namespace zorva::test
{
    namespace
    {
        namespace P = ZorvaTestPlugins;

        // The bare answer, and the start of each expected reason: a hint is appended to it in
        // brackets, so a case that expects this text alone expects no hint.
        const juce::String noPlugins (ScannerMessages::noPluginsFoundError);
        // Stands above hintCases because that table copies it while it is initialised, and
        // namespace-scope objects of one source file are initialised from top to bottom.
        const auto utf16OnlyName = juce::String::fromUTF8 (P::Utf16Only::classes[0].name);

        struct HintCase
        {
            const char* label;
            const char* bundlePath;
            // False points the options at a checker file that should not exist, so nothing can ask
            // the factory and the reason stays bare.
            bool withChecker;
            juce::String expectedReason;
        };

        // GoogleTest finds this by argument-dependent lookup and prints the label for a failing
        // parameter, where it would otherwise dump the struct's bytes.
        void PrintTo (const HintCase& c, std::ostream* os) { *os << c.label; }

        // The first case alone gets a hint. The second shows that an empty factory earns none, the
        // third that the same UTF-16 module falls back to the bare reason when no checker can be
        // started.
        const HintCase hintCases[] {
            { "ClassesOnlyInUtf16", P::Utf16Only::bundlePath, true,
              noPlugins + " (its factory describes \"" + utf16OnlyName + "\" only in UTF-16, which JUCE 7 cannot list)" },
            { "NoClasses", P::Empty::bundlePath, true, noPlugins },
            { "ClassesOnlyInUtf16WithNoChecker", P::Utf16Only::bundlePath, false, noPlugins },
        };

        ScanOptions optionsFor (const HintCase& c)
        {
            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            options.numJobs = 1;

            // Else the checker beside the scanner, as a host that installed both finds it.
            if (! c.withChecker)
                options.checkerExecutable = juce::File (ZORVA_CHECKER_PATH).getSiblingFile ("no-such-checker");

            return options;
        }
    }

    class NoPluginsHintTest : public IsolatedHostTest,
                              public ::testing::WithParamInterface<HintCase>
    {};

    // What zorva-scan reports and the cache keeps.
    TEST_P (NoPluginsHintTest, ScanPoolNamesTheClassesJuceCannotList)
    {
        const auto& c = GetParam();

        {
            // The block ends the pool's life before expectNothingLeftBehind looks for leftovers.
            ScanPool pool (optionsFor (c));
            const auto results = pool.scanFiles ({ c.bundlePath });
            ASSERT_EQ (results.size(), 1u);
            // The same outcome for all three cases: a hint changes the wording of the reason, not
            // what the scan concluded.
            EXPECT_EQ (results[0].outcome, FileScanResult::Outcome::reportedError) << summarise (results[0]);
            EXPECT_EQ (results[0].failureReason, c.expectedReason);
            EXPECT_TRUE (results[0].plugins.isEmpty());
        }

        expectNothingLeftBehind();
    }

    // What a KnownPluginList host hears: still blocklisted, with the reason in its Logger line.
    TEST_P (NoPluginsHintTest, OutOfProcessScannerLogsTheReasonAndBlocklists)
    {
        const auto& c = GetParam();
        // Declared outside the block so that it outlives the scanner and also captures what is
        // logged while that is destroyed.
        CapturingLogger logger;

        {
            OutOfProcessScanner scanner (optionsFor (c));
            juce::VST3PluginFormat format;
            juce::OwnedArray<juce::PluginDescription> types;

            // False is what makes a KnownPluginList put the file on its blocklist; an empty list
            // of types returned with true would not.
            EXPECT_FALSE (scanner.findPluginTypesFor (format, types, c.bundlePath));
            EXPECT_TRUE (types.isEmpty());
            EXPECT_EQ (scanner.getLastResult().failureReason, c.expectedReason);
        }

        expectNothingLeftBehind();
        // Compares the whole captured text, so a second line from the scan or the teardown fails
        // the test too.
        EXPECT_EQ (logger.getText(), "zorva::OutOfProcessScanner: blocklisted " + juce::String (c.bundlePath) + ": " + c.expectedReason);
    }

    // The labels become the ends of the test names, as in "/NoClasses", so each must be unique and
    // hold only characters GoogleTest accepts there.
    INSTANTIATE_TEST_SUITE_P (Modules, NoPluginsHintTest, ::testing::ValuesIn (hintCases),
                              [] (const auto& info) { return std::string (info.param.label); });

    //==============================================================================
    class ClassesOnlyInUtf16Test : public IsolatedHostTest
    {};

    // Guards the fixture the other tests rest on: if JUCE could list this class itself, there
    // would be nothing to hint at.
    TEST_F (ClassesOnlyInUtf16Test, JuceSeesNoneOfThemInProcess)
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, P::Utf16Only::bundlePath);
        EXPECT_TRUE (types.isEmpty()) << "the module no longer shows what it is for";
    }

    TEST_F (ClassesOnlyInUtf16Test, TheCheckerNamesOnlyTheAudioClassesJuceCannotList)
    {
        struct Case
        {
            const char* bundlePath;
            juce::StringArray names;
            juce::String failure;   // empty: the checker could tell
        };

        // Empty names with an empty failure mean the checker looked and found nothing to report;
        // empty names with a failure mean it could not tell.
        const Case cases[] {
            { P::Utf16Only::bundlePath, { utf16OnlyName }, {} },
            { P::Three::bundlePath, {}, {} },
            { P::Empty::bundlePath, {}, {} },
            { P::Crash::bundlePath, {}, "the checker crashed (signal 11)" },
            // The connection goes first, the process a moment later: it exited, it did not just lose its connection.
            { P::SlowExit::bundlePath, {}, "the checker exited with status 3" },
        };

        const PluginChecker checker (juce::File (ZORVA_CHECKER_PATH));

        for (const auto& c : cases)
        {
            const auto found = checker.findClassesOnlyInUtf16 (c.bundlePath);
            // A successful juce::Result has an empty error message, so an empty expected failure
            // also asserts success.
            EXPECT_EQ (found.result.getErrorMessage(), c.failure) << c.bundlePath;
            EXPECT_EQ (found.names, c.names) << c.bundlePath << ": " << found.names.joinIntoString (", ");
        }

        const auto missing = checker.findClassesOnlyInUtf16 ("/nonexistent/Missing.vst3");
        EXPECT_TRUE (missing.result.getErrorMessage().startsWith ("cannot load ")) << missing.result.getErrorMessage();

        expectNothingLeftBehind();
    }

    TEST (NoPluginsHint, NamesAFewClassesAndCountsTheRest)
    {
        // Three names are the most spelled out. Four classes give three names and 4 - 3 = "1
        // other", in the singular; five give "2 others".
        const std::pair<juce::StringArray, juce::String> cases[] {
            { { "A" }, "\"A\"" },
            { { "A", "B" }, "\"A\" and \"B\"" },
            { { "A", "B", "C" }, "\"A\", \"B\" and \"C\"" },
            { { "A", "B", "C", "D" }, "\"A\", \"B\", \"C\" and 1 other" },
            { { "A", "B", "C", "D", "E" }, "\"A\", \"B\", \"C\" and 2 others" },
        };

        for (const auto& [names, listed] : cases)
            EXPECT_EQ (NoPluginsHint::describe (names), "its factory describes " + listed + " only in UTF-16, which JUCE 7 cannot list");
    }
}
