// A check opens and plays a plug-in in a checker process: each fixture module lists cleanly and
// then fails at its one step, which the result names; good modules and the Debian zam plug-ins
// pass. The plug-ins of one file share a checker, and a fault in a shared one is confirmed alone.

#include "HostTestSupport.h"

#include <JuceDescriptions.h>
#include <zorva/checking/MemoryCheck.h>
#include <zorva/checking/PluginChecker.h>
#include <zorva/pool/ScanPool.h>
#include <zorva/ScannerMessages.h>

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
            { Checked::Fault::exitInProcess, Step::process, "the checker exited with status " + juce::String (ZorvaTestPlugins::exitStatus) },
            { Checked::Fault::crashOnDelete, Step::destroy, "crashed (signal 11)" },
            { Checked::Fault::crashInRelease, Step::release, "crashed (signal 11)" },
            { Checked::Fault::throwOnRestore, Step::restoreState, juce::String ("threw an exception: ") + Checked::restoreExceptionText },
            { Checked::Fault::crashOnRestore, Step::restoreState, "crashed (signal 11)" },
            { Checked::Fault::crashAtUnload, Step::unload, "the checker crashed when the module was unloaded (signal 11)" },

            // The calls that crash real hosts.
            { Checked::Fault::crashOnStateBeforePrepare, Step::restoreStateBeforePrepare, "crashed (signal 11)" },
            { Checked::Fault::crashOnZeroSamples, Step::processNothing, "crashed (signal 11)" },
            { Checked::Fault::nanInOneSampleBlock, Step::processBlockSizes, "non-finite output in block 1 (noise, 1 sample)" },
            { Checked::Fault::crashOnParameterAtOne, Step::automateParameters, "crashed (signal 11)" },
            { Checked::Fault::crashOnMidiNote, Step::playMidi, "crashed (signal 11)" },
            { Checked::Fault::crashOnTempoChange, Step::playTransport, "crashed (signal 11)" },
            { Checked::Fault::crashInMono, Step::playLayouts, "crashed (signal 11)" },
            { Checked::Fault::crashWithoutSidechain, Step::playLayouts, "crashed (signal 11)" },
            { Checked::Fault::crashAbove96kHz, Step::playSampleRates, "crashed (signal 11)" },
            { Checked::Fault::crashOnLargerBlock, Step::prepareWithoutRelease, "crashed (signal 11)" },
            { Checked::Fault::crashOnForeignState, Step::secondInstance, "crashed (signal 11)" },
            { Checked::Fault::crashWhenTwoPlay, Step::twoInstances, "crashed (signal 11)" },
            { Checked::Fault::useFreedGlobal, Step::createAfterDelete, "crashed (signal 11)" },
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

            // A checker that died has measured nothing the host could hear of.
            if (result.report.fileOrIdentifier.isEmpty())
            {
                EXPECT_EQ (result.getFigures().createMilliseconds, std::nullopt) << result.describe();
            }
        }

        expectNothingLeftBehind();
    }

    // A module that spends longer than the quit grace tearing down before it crashes at unload is
    // still caught: a checker still busy ending is waited for. Before, it was killed after the grace
    // and its plug-in passed.
    TEST_F (PluginCheckerTest, ACrashAtUnloadAfterASlowTearDownIsStillCaught)
    {
        const auto& module = moduleWith (Checked::Fault::crashAtUnload);
        const ScopedEnvironmentVariable slowUnload { Checked::slowUnloadVariable, std::string ("1200") };
        const auto checker = makeChecker();

        const auto result = checker.check (listedPlugin (module), fixtureTimeLimitSeconds);

        EXPECT_EQ (result.outcome, PluginCheckResult::Outcome::failed) << result.describe();
        EXPECT_EQ (result.failedStep, juce::String (Step::unload));
        EXPECT_TRUE (result.failure.contains ("crashed when the module was unloaded (signal 11)")) << result.failure;

        expectNothingLeftBehind();
    }

    // A check is held to its memory bound: a plug-in that takes more fails at the step it went over
    // in, whether that call returns or never does, and every report carries the checker's peak.
    TEST_F (PluginCheckerTest, AMemoryBoundFailsTheStepThatWentOverItAndEveryReportHasItsPeak)
    {
        constexpr int bound = 200;
        static_assert (Checked::memoryTakenInPrepareMegabytes > bound
                       && Checked::memoryTakenInPrepareMegabytes < PluginChecker::minimumDefaultMemoryBoundMegabytes);

        struct Case
        {
            const char* label;
            Checked::Fault fault;
            int boundMegabytes;   // 0: the default
            bool neverReturns;    // the hog sleeps for ever in setActive once it has taken its memory
            const char* step;     // nullptr: passes
        };

        const Case cases[] = {
            { "a good plug-in", Checked::Fault::none, 0, false, nullptr },
            { "the hog, under the default bound", Checked::Fault::takesMemoryInPrepare, 0, false, nullptr },
            { "the hog, under 200 MB", Checked::Fault::takesMemoryInPrepare, bound, false, Step::prepare },
            { "the hog that never returns, under 200 MB", Checked::Fault::takesMemoryInPrepare, bound, true, Step::prepare },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.label);
            const ScopedEnvironmentVariable hangs { Checked::memoryHogHangsVariable, c.neverReturns ? std::optional<std::string> ("1") : std::nullopt };

            PluginChecker::Options options;
            options.memoryBoundMegabytes = c.boundMegabytes;
            const PluginChecker checker (juce::File (ZORVA_CHECKER_PATH), options);
            const auto result = checker.check (listedPlugin (moduleWith (c.fault)), fixtureTimeLimitSeconds);

            EXPECT_EQ (result.passed(), c.step == nullptr) << result.describe();
            EXPECT_EQ (result.failedStep, juce::String (c.step));
            EXPECT_EQ (result.failure, c.step == nullptr ? juce::String() : "used more than 200 MB in " + juce::String (c.step));

            // Reported by the checker, the failed step's time last, also by one that never returned.
            ASSERT_FALSE (result.report.stepTimes.empty()) << result.describe();
            EXPECT_EQ (result.report.stepTimes.back().step, c.step == nullptr ? juce::String (Step::destroyAgain) : juce::String (c.step));

            const auto peak = result.getFigures().peakMemoryMegabytes;
            ASSERT_TRUE (peak.has_value()) << result.describe();

            // Over the bound, what it held when it was stopped; under it, all it took.
            if (c.step != nullptr)
            {
                EXPECT_GT (*peak, bound);
            }
            else
            {
                EXPECT_LT (*peak, checker.getMemoryBoundMegabytes());
                EXPECT_GT (*peak, c.fault == Checked::Fault::none ? 1.0 : (double) Checked::memoryTakenInPrepareMegabytes);
            }
        }

        expectNothingLeftBehind();
    }

    // What only a patterned heap shows, it shows every time: in each of 10 checkers, whichever
    // plug-ins were checked before it in the same one.
    TEST_F (PluginCheckerTest, UninitialisedMemoryFailsTheSameWayEveryTimeWhateverCameBefore)
    {
        if (! Checked::checkerHeapIsPatterned)
            GTEST_SKIP() << "a sanitizer's allocator replaces the heap the checker patterns";

        const auto& module = moduleWith (Checked::Fault::readsUninitialisedMemory, 2);
        const auto listed = listCleanly ({ module.bundlePath });
        ASSERT_EQ (listed.size(), 2);

        const auto byClass = [&] (int index) {
            return *std::find_if (listed.begin(), listed.end(), [&] (const auto& p) { return p.uniqueId == module.effectAt (index).uniqueId(); });
        };

        const auto faulty = byClass (module.faultyClass), other = byClass (1 - module.faultyClass);
        const juce::String expected = "two fresh instances played block 1 (silence) differently: the output depends on uninitialised memory";
        const auto checker = makeChecker();

        const std::pair<const char*, juce::Array<juce::PluginDescription>> orders[] {
            { "alone", { faulty } },
            { "after another", { other, faulty } },
            { "after two others and itself", { other, faulty, other, faulty } },
        };

        for (const auto& [description, plugins] : orders)
        {
            SCOPED_TRACE (description);

            for (int run = 0; run < 10; ++run)
            {
                const auto results = checker.checkAll (plugins, fixtureTimeLimitSeconds);
                ASSERT_EQ (results.size(), (size_t) plugins.size());

                for (size_t i = 0; i < results.size(); ++i)
                {
                    const auto isFaulty = plugins[(int) i].uniqueId == faulty.uniqueId;
                    EXPECT_EQ (results[i].passed(), ! isFaulty) << "run " << run << ": " << results[i].describe();

                    if (isFaulty)
                    {
                        EXPECT_EQ (results[i].describe(), juce::String (Step::compareInstances) + ": " + expected) << "run " << run;
                    }
                }
            }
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
        EXPECT_GT (figures.getOpenMilliseconds().value_or (0.0), 0.0);
        EXPECT_GE (figures.cpuShare.value_or (-1.0), 0.0);
        EXPECT_LT (figures.cpuShare.value_or (1.0), 1.0);   // a plug-in that does nothing keeps up with real time
        EXPECT_EQ (figures.busLayout, "2 in, 2 out");
        expectNothingLeftBehind();
    }

    // Each step it ran has its time, in the order of CheckStep: all but "play MIDI", which only a
    // plug-in that takes MIDI gets.
    TEST_F (PluginCheckerTest, APassedCheckTimesEachOfItsSteps)
    {
        const auto result = makeChecker().check (listedPlugin (Checked::modules[0]));
        ASSERT_TRUE (result.passed()) << result.describe();

        const juce::StringArray expected { Step::create, Step::restoreStateBeforePrepare, Step::prepare, Step::process,
                                           Step::processNothing, Step::processBlockSizes, Step::automateParameters,
                                           Step::playTransport, Step::restoreState, Step::release, Step::playLayouts,
                                           Step::playSampleRates, Step::prepareAgain, Step::processAgain, Step::prepareWithoutRelease,
                                           Step::releaseAgain, Step::secondInstance, Step::twoInstances, Step::destroy,
                                           Step::createAfterDelete, Step::compareInstances, Step::destroyAgain };
        juce::StringArray timed;

        for (const auto& time : result.getFigures().stepTimes)
        {
            timed.add (time.step);
            EXPECT_GE (time.milliseconds, 0.0) << time.step;
        }

        EXPECT_EQ (timed, expected);
    }

    // What a host reads of a plug-in is what it does while it plays, not what it says when
    // prepared; and a plug-in random by design is not taken for one that reads memory it never wrote.
    TEST_F (PluginCheckerTest, TheFiguresAreWhatThePlugInDoesWhileItPlays)
    {
        struct Case
        {
            Checked::Trait trait;
            int latency, parameters, emulatedMidiParameters;
        };

        const Case cases[] {
            // JUCE's stand-ins for MIDI controllers apart, the hidden parameter not automated nor
            // counted, the latency it reports only once it has played.
            { Checked::Trait::likeJuce, Checked::latencyOncePlayed, Checked::numAutomatable, Checked::numEmulatedMidiControllers },
            { Checked::Trait::randomByDesign, 0, 0, 0 },
        };

        const auto checker = makeChecker();

        for (const auto& c : cases)
        {
            const auto& module = *std::find_if (Checked::modules.begin(), Checked::modules.end(), [&] (const auto& m) { return m.trait == c.trait; });
            SCOPED_TRACE (module.name);

            const auto result = checker.check (listedPlugin (module), fixtureTimeLimitSeconds);
            ASSERT_TRUE (result.passed()) << result.describe();

            const auto figures = result.getFigures();
            EXPECT_EQ (figures.latencySamples, c.latency);
            EXPECT_EQ (figures.numParameters, c.parameters);
            EXPECT_EQ (figures.numEmulatedMidiParameters, c.emulatedMidiParameters);
        }

        expectNothingLeftBehind();
    }

    // The report comes in the pipe's units; a host reads milliseconds and a share of real time.
    TEST (PluginCheckResultFigures, AreInTheUnitsAHostShows)
    {
        zorva::PluginCheckResult check;
        check.outcome = zorva::PluginCheckResult::Outcome::passed;
        check.report = { {}, 0, {}, {}, 1234, 56789, 250000, 480, 12, 3, "1 in, 2 out", 2080, 51712, { { Step::create, 1500 }, { Step::prepare, 250 } } };

        const auto figures = check.getFigures();
        EXPECT_DOUBLE_EQ (figures.createMilliseconds.value_or (-1.0), 1.234);
        EXPECT_DOUBLE_EQ (figures.prepareMilliseconds.value_or (-1.0), 56.789);
        EXPECT_DOUBLE_EQ (figures.getOpenMilliseconds().value_or (-1.0), 58.023);
        EXPECT_DOUBLE_EQ (figures.cpuShare.value_or (-1.0), 0.25);
        EXPECT_EQ (figures.latencySamples, 480);
        EXPECT_EQ (figures.tailMilliseconds, 12);
        EXPECT_EQ (figures.numParameters, 3);
        EXPECT_EQ (figures.numEmulatedMidiParameters, 2080);
        EXPECT_EQ (figures.busLayout, "1 in, 2 out");
        EXPECT_DOUBLE_EQ (figures.peakMemoryMegabytes.value_or (-1.0), 50.5);

        ASSERT_EQ (figures.stepTimes.size(), 2u);
        EXPECT_EQ (figures.stepTimes[0].step, Step::create);
        EXPECT_DOUBLE_EQ (figures.stepTimes[0].milliseconds, 1.5);
        EXPECT_EQ (figures.stepTimes[1].step, Step::prepare);
        EXPECT_DOUBLE_EQ (figures.stepTimes[1].milliseconds, 0.25);
    }

    // A "CHKR" comes down the pipe whole, its step times with it, and one whose step list runs past
    // its block is refused, not misread.
    TEST (PluginCheckReportOnThePipe, IsDecodedAsItWasWritten)
    {
        ScannerMessages::CheckReport report { "/a/b.vst3", -7, Step::compareInstances, "differently", 1, 2, PluginCheckReport::notMeasured, 4, 5, 6,
                                              "2+1 in, 2 out", 2080, 51712, { { Step::create, 1500 }, { Step::compareInstances, 3 } } };

        const auto decode = [] (const juce::MemoryBlock& block) {
            ScannerReply reply;
            EXPECT_TRUE (decodeScannerReply (block.getData(), block.getSize(), reply));
            return reply;
        };

        ScannerMessages::withReplyBlock ([&] (juce::OutputStream& out) { ScannerMessages::writeCheckResult (out, report); },
                                         [&] (const juce::MemoryBlock& block) {
                                             const auto reply = decode (block);
                                             ASSERT_EQ (reply.type, ScannerReply::Type::checked) << reply.message;
                                             const auto& c = reply.check;
                                             EXPECT_EQ (c.fileOrIdentifier, report.fileOrIdentifier);
                                             EXPECT_EQ (c.failedStep, report.failedStep);
                                             EXPECT_EQ (c.processingCostPerMillion, PluginCheckReport::notMeasured);
                                             EXPECT_EQ (c.busLayout, report.busLayout);
                                             EXPECT_EQ (c.numEmulatedMidiParameters, 2080);
                                             EXPECT_EQ (c.peakMemoryKilobytes, 51712);
                                             ASSERT_EQ (c.stepTimes.size(), 2u);
                                             EXPECT_EQ (c.stepTimes[1].step, Step::compareInstances);
                                             EXPECT_EQ (c.stepTimes[1].microseconds, 3);
                                         });

        // The same fields, but for a count of steps far beyond them.
        ScannerMessages::withReplyBlock (
            [&] (juce::OutputStream& out) {
                auto fewer = report;
                fewer.stepTimes.clear();
                ScannerMessages::writeCheckResult (out, fewer);
                out.setPosition (out.getPosition() - 4);
                out.writeInt (1000);
            },
            [&] (const juce::MemoryBlock& block) { EXPECT_EQ (decode (block).type, ScannerReply::Type::malformed); });
    }

    // A figure the checker did not measure comes as -1 and is absent, not 0; a measured 0 is there.
    TEST (PluginCheckResultFigures, ThoseNotMeasuredAreAbsent)
    {
        constexpr auto notMeasured = PluginCheckReport::notMeasured;
        zorva::PluginCheckResult check;
        check.outcome = zorva::PluginCheckResult::Outcome::failed;
        check.report = { {}, 0, Step::process, "crashed", 1234, 0, notMeasured, notMeasured, 0, 3, "2 in, 2 out", 0, notMeasured, {} };

        const auto figures = check.getFigures();
        EXPECT_DOUBLE_EQ (figures.createMilliseconds.value_or (-1.0), 1.234);
        EXPECT_EQ (figures.prepareMilliseconds, 0.0);
        EXPECT_EQ (figures.cpuShare, std::nullopt);
        EXPECT_EQ (figures.getOpenMilliseconds().value_or (-1.0), 1.234);
        EXPECT_EQ (figures.latencySamples, std::nullopt);
        EXPECT_EQ (figures.tailMilliseconds, 0);
        EXPECT_EQ (figures.numEmulatedMidiParameters, 0);
        EXPECT_EQ (figures.peakMemoryMegabytes, std::nullopt);

        // What the host makes of a checker that died: nothing was measured.
        const auto none = PluginCheckResult {}.getFigures();

        for (const auto& figure : { none.createMilliseconds, none.prepareMilliseconds, none.cpuShare, none.getOpenMilliseconds(), none.peakMemoryMegabytes })
            EXPECT_EQ (figure, std::nullopt);

        for (const auto& figure : { none.latencySamples, none.tailMilliseconds, none.numParameters, none.numEmulatedMidiParameters })
            EXPECT_EQ (figure, std::nullopt);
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

        const auto failedInReusedCheckerNote = [] (const char* numEarlier) -> Expected {
            return { "", {}, juce::String ("its check failed (non-finite output in block 1 (silence)) in process, after ") + numEarlier + "; checked alone it passed, so it is not blamed" };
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
            // Deleting the first leaves the module writing NaN in the second: the second fails only
            // after it, in the same checker; that checker lives on, and misleads the next check of
            // the second the same way, while the first still passes in it.
            { Checked::Fault::poisonsLaterOutput,
              { { 1, passes },
                { 0, passes },
                { 1, failedInReusedCheckerNote ("2 other plug-ins of the file") },
                { 0, passes },
                { 1, failedInReusedCheckerNote ("4 other plug-ins of the file") } } },
            // The second's output is NaN alone too, so it is blamed.
            { Checked::Fault::nanAfterBlocks,
              { { 0, passes }, { 1, { Step::process, "non-finite output in block " + juce::String (Checked::nanAfterBlocks + 1) + " (noise)", {} } }, { 0, passes } } },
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

    // Under valgrind's memcheck, a checker stops at a plug-in's first memory error, a use of
    // uninitialised memory above all, and the plug-in fails at the step it came in; what a check
    // finds without it still comes through.
    TEST_F (PluginCheckerTest, TheMemoryCheckFailsAPluginAtItsFirstMemoryError)
    {
        if (MemoryCheck::findValgrind() == juce::File())
            GTEST_SKIP() << "valgrind is not installed (Debian's valgrind package): the memory check cannot run";

        if (Checked::checkerIsSanitized)
            GTEST_SKIP() << "a checker built with a sanitizer does not run under valgrind";

        struct Case
        {
            Checked::Fault fault;
            bool memoryCheck;
            const char* step;   // nullptr: passes
            juce::String failure;
        };

        const Case cases[] = {
            { Checked::Fault::uninitialisedOutput, false, nullptr, {} },
            { Checked::Fault::uninitialisedOutput, true, Step::restoreState, "uses uninitialised memory in restore state" },
            { Checked::Fault::none, true, nullptr, {} },
            { Checked::Fault::nanAfterBlocks, true, Step::process, "non-finite output in block " + juce::String (Checked::nanAfterBlocks + 1) + " (noise)" },
            { Checked::Fault::crashInPrepare, true, Step::prepare, "has a memory error (Invalid write of size 4) in prepare" },
            { Checked::Fault::crashAtUnload, true, Step::unload, "has a memory error (Invalid write of size 4) in unload" },
        };

        for (const auto& c : cases)
        {
            const auto& module = moduleWith (c.fault);
            SCOPED_TRACE (juce::String (module.name) + (c.memoryCheck ? " with" : " without") + " the memory check");

            PluginChecker::Options options;
            options.memoryCheck = c.memoryCheck;
            const auto result = PluginChecker (juce::File (ZORVA_CHECKER_PATH), options).check (listedPlugin (module), fixtureTimeLimitSeconds);

            EXPECT_EQ (result.passed(), c.step == nullptr) << result.describe();
            EXPECT_EQ (result.failedStep, juce::String (c.step));
            EXPECT_EQ (result.failure, c.failure);
            EXPECT_EQ (result.note, juce::String());
        }

        // In a checker shared with the plug-in before it, the memory error is confirmed alone,
        // under memcheck too, and stands.
        const auto& pairModule = moduleWith (Checked::Fault::uninitialisedOutput, 2);
        auto pair = listCleanly ({ pairModule.bundlePath });
        ASSERT_EQ (pair.size(), 2);

        if (pair[0].uniqueId != pairModule.effect.uniqueId())
            pair.swap (0, 1);

        PluginChecker::Options options;
        options.memoryCheck = true;
        const auto results = PluginChecker (juce::File (ZORVA_CHECKER_PATH), options).checkAll (pair, fixtureTimeLimitSeconds);
        ASSERT_EQ (results.size(), 2u);

        EXPECT_TRUE (results[0].passed()) << results[0].describe();
        EXPECT_EQ (results[1].failedStep, juce::String (Step::restoreState));
        EXPECT_EQ (results[1].failure, juce::String ("uses uninitialised memory in restore state"));
        EXPECT_EQ (results[1].note, juce::String());
        expectNothingLeftBehind();
    }

    TEST_F (PluginCheckerTest, AMemoryCheckWithoutValgrindChecksNothing)
    {
        const auto plugin = listedPlugin (Checked::modules[0]);

        struct Case
        {
            juce::File valgrind;
            const char* reason;
        };

        const Case cases[] = {
            { juce::File ("/nonexistent/valgrind"), "valgrind not found: /nonexistent/valgrind" },
            { juce::File(), "the memory check needs valgrind, which is not on PATH" },
        };

        const ScopedEnvironmentVariable path ("PATH", "/nonexistent");

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.reason);

            PluginChecker::Options options;
            options.memoryCheck = true;
            options.valgrind = c.valgrind;
            const PluginChecker checker (juce::File (ZORVA_CHECKER_PATH), options);

            for (const auto& result : { checker.check (plugin), checker.checkAll ({ plugin, plugin })[1] })
            {
                EXPECT_EQ (result.outcome, PluginCheckResult::Outcome::notChecked);
                EXPECT_EQ (result.describe(), "not checked: " + juce::String (c.reason));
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
