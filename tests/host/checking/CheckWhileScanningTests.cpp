// Checking while scanning: ScanPool checks each scanned file's plug-ins on the worker that
// scanned it, and a JUCE host whose KnownPluginList scans through OutOfProcessScanner with
// checking on never lists a plug-in that fails its check, and blocklists its file.

#include "CapturingLogger.h"
#include "HostTestSupport.h"

#include <JuceDescriptions.h>
#include <zorva/results/KnownPluginListResults.h>
#include <zorva/pool/OutOfProcessScanner.h>
#include <zorva/pool/ScanPool.h>
#include <zorva/ScannerMessages.h>

#include <map>
#include <mutex>
#include <thread>

namespace zorva::test
{
    namespace
    {
        namespace Checked = ZorvaTestPlugins::Checked;
        namespace Step = ScannerMessages::CheckStep;
        using Fault = Checked::Fault;

        /** The step each fault of the fixtures is found at. */
        const char* stepOf (Fault fault)
        {
            switch (fault)
            {
                case Fault::none:
                case Fault::poisonsNextCreation:
                case Fault::poisonsLaterOutput:
                case Fault::uninitialisedOutput:
                case Fault::takesMemoryInPrepare: return nullptr;   // no plug-in is blamed
                case Fault::crashInPrepare: return Step::prepare;
                case Fault::crashInProcess:
                case Fault::nanAfterBlocks:
                case Fault::hangInProcess:
                case Fault::exitInProcess: return Step::process;
                case Fault::crashOnDelete: return Step::destroy;
                case Fault::crashInRelease: return Step::release;
                case Fault::throwOnRestore:
                case Fault::crashOnRestore: return Step::restoreState;
                case Fault::crashAtUnload: return Step::unload;
                case Fault::crashOnStateBeforePrepare: return Step::restoreStateBeforePrepare;
                case Fault::crashOnZeroSamples: return Step::processNothing;
                case Fault::nanInOneSampleBlock: return Step::processBlockSizes;
                case Fault::crashOnParameterAtOne: return Step::automateParameters;
                case Fault::crashOnMidiNote: return Step::playMidi;
                case Fault::crashOnTempoChange: return Step::playTransport;
                case Fault::crashInMono:
                case Fault::crashWithoutSidechain: return Step::playLayouts;
                case Fault::crashAbove96kHz: return Step::playSampleRates;
                case Fault::crashOnLargerBlock: return Step::prepareWithoutRelease;
                case Fault::crashOnForeignState: return Step::secondInstance;
                case Fault::crashWhenTwoPlay: return Step::twoInstances;
                case Fault::useFreedGlobal: return Step::createAfterDelete;
                case Fault::readsUninitialisedMemory: return Step::compareInstances;
            }

            return nullptr;
        }

        /** The step the check of a module's class fails at; nullptr when it passes. */
        const char* stepOf (const Checked::ModuleFacts& module, size_t classIndex)
        {
            return module.failsItsCheck ((int) classIndex) ? stepOf (module.fault) : nullptr;
        }

        const Checked::ModuleFacts& moduleWith (Fault fault)
        {
            return *std::find_if (Checked::modules.begin(), Checked::modules.end(), [&] (auto& m) { return m.fault == fault; });
        }

        juce::StringArray sortedCopy (juce::StringArray strings)
        {
            strings.sort (false);
            return strings;
        }

        /** Every result the listener heard of, by file, from whichever threads. */
        struct ResultsListener : public ScanProgressListener
        {
            void fileStarted (const juce::String& path) override
            {
                const std::lock_guard<std::mutex> sl (lock);
                started.add (path);
            }

            void fileFinished (const FileScanResult& result) override
            {
                const std::lock_guard<std::mutex> sl (lock);
                finished.push_back (result);
                changed.notify_all();
            }

            bool waitForFinished (const juce::String& path)
            {
                std::unique_lock<std::mutex> sl (lock);
                return changed.wait_for (sl, eventTimeout, [&] {
                    return std::any_of (finished.begin(), finished.end(), [&] (auto& r) { return r.file == path; });
                });
            }

            std::mutex lock;
            std::condition_variable changed;
            juce::StringArray started;
            std::vector<FileScanResult> finished;
        };

        /** True once a checker under folder has logged that it began step: its log is written line by line. */
        bool aCheckerHasBegun (const juce::File& folder, const char* step)
        {
            for (const auto& log : folder.findChildFiles (juce::File::findFiles, true, ScannerMessages::logFileWildcard))
                if (log.loadFileAsString().contains (ScannerLog::checkStep (step)))
                    return true;

            return false;
        }
    }

    class CheckWhileScanningTest : public IsolatedHostTest
    {
    protected:
        ScanOptions options (bool checkPlugins, int numJobs, double timeoutSeconds) const
        {
            ScanOptions o;
            o.scannerExecutable = scannerExecutable();
            o.checkerExecutable = juce::File (ZORVA_CHECKER_PATH);
            o.checkPlugins = checkPlugins;
            o.numJobs = numJobs;
            o.timeoutSeconds = timeoutSeconds;
            return o;
        }

        /** A copy of every check fixture in the folder, in the order of Checked::modules. */
        juce::StringArray copyCheckFixtures()
        {
            juce::StringArray copies;

            for (const auto& module : Checked::modules)
                copies.add (makeBundleCopy (folder.getFile(), module.name, module.bundlePath));

            return copies;
        }

        juce::String copyOf (const char* bundlePath)
        {
            return makeBundleCopy (folder.getFile(), juce::File (bundlePath).getFileNameWithoutExtension(), bundlePath);
        }

        ScratchDirectory folder;
    };

    //==============================================================================
    // A JUCE host scanning a folder of the check fixtures and good modules, with checking off (all
    // listed, as before) and on (only the good ones listed; each failing fixture's file blocklisted
    // with one Logger line that names its step). The Debian zam plug-ins, where installed, pass.
    TEST_F (CheckWhileScanningTest, AKnownPluginListListsNoPluginThatFailsItsCheck)
    {
        const auto fixtures = copyCheckFixtures();
        const auto& goodModule = moduleWith (Fault::none);
        const auto twin = makeBundleCopy (folder.getFile(), "ZorvaCheckGoodTwin", goodModule.bundlePath);
        ASSERT_FALSE (fixtures.contains ({}) || twin.isEmpty());

        // A quick subset of the zam plug-ins: a compressor and a reverb.
        juce::StringArray zam;

        for (const auto& bundle : installedZamBundles())
            if (bundle.endsWith ("/ZamComp.vst3") || bundle.endsWith ("/ZamVerb.vst3"))
                zam.add (bundle);

        for (const auto checking : { false, true })
        {
            SCOPED_TRACE (checking ? "checking" : "not checking");

            CapturingLogger logger;
            ResultsListener listener;
            juce::KnownPluginList list;
            juce::VST3PluginFormat format;
            list.setCustomScanner (std::make_unique<OutOfProcessScanner> (options (checking, 2, mixedScanTimeoutSeconds), &listener));

            {
                juce::PluginDirectoryScanner scanner (list, format, juce::FileSearchPath (folder.getFile().getFullPathName()), true, juce::File());
                juce::String name;

                while (scanner.scanNextFile (true, name)) {}

                EXPECT_TRUE (scanner.getFailedFiles().isEmpty()) << scanner.getFailedFiles().joinIntoString (", ");
            }

            for (const auto& bundle : zam)
            {
                juce::OwnedArray<juce::PluginDescription> found;
                EXPECT_TRUE (list.scanAndAddFile (bundle, false, found, format)) << bundle;
            }

            juce::StringArray listed, expectedListed, expectedBlocklisted;

            for (const auto& type : list.getTypes())
                listed.add (type.name + " @ " + type.fileOrIdentifier);

            for (size_t i = 0; i < Checked::modules.size(); ++i)
            {
                const auto& module = Checked::modules[i];
                auto allFailed = true;

                for (int c = 0; c < module.numClasses(); ++c)
                {
                    const auto fails = checking && stepOf (module, (size_t) c) != nullptr;
                    allFailed = allFailed && fails;

                    if (! fails)
                        expectedListed.add (juce::String (module.effectAt (c).name) + " @ " + fixtures[(int) i]);
                }

                // A bundle that still lists a plug-in stays off the blocklist, to be scanned again once it changes.
                if (allFailed)
                    expectedBlocklisted.add (fixtures[(int) i]);
            }

            expectedListed.add (juce::String (goodModule.effect.name) + " @ " + twin);

            for (const auto& bundle : zam)
                for (const auto& r : listener.finished)
                    if (r.file == bundle)
                        for (const auto& plugin : r.plugins)
                            expectedListed.add (plugin.name + " @ " + bundle);

            EXPECT_EQ (sortedCopy (listed), sortedCopy (expectedListed));
            EXPECT_EQ (sortedCopy (list.getBlacklistedFiles()), sortedCopy (expectedBlocklisted));

            // The listener and the Logger: each file once, its checks (or none) with it; one line per failed check.
            for (const auto& result : listener.finished)
            {
                SCOPED_TRACE (result.file.toStdString());
                ASSERT_EQ (result.checks.size(), checking ? (size_t) result.plugins.size() : 0u);

                const auto index = fixtures.indexOf (result.file);
                const auto lines = logger.linesContaining (result.file);
                juce::StringArray expectedLines;

                for (size_t c = 0; c < result.checks.size(); ++c)
                {
                    const auto& check = result.checks[c];
                    const auto* step = checking && index >= 0 ? stepOf (Checked::modules[(size_t) index], c) : nullptr;

                    if (step == nullptr)
                    {
                        EXPECT_TRUE (check.passed()) << check.describe();
                        continue;
                    }

                    EXPECT_EQ (check.outcome, PluginCheckResult::Outcome::failed) << check.describe();
                    EXPECT_EQ (check.failedStep, juce::String (step));
                    expectedLines.add ("zorva::OutOfProcessScanner: " + juce::String (shouldBlocklist (result) ? "blocklisted " : "left out ")
                                       + result.file + ": " + result.plugins[(int) c].name + " failed its check: " + check.describe());
                }

                EXPECT_EQ (lines, expectedLines);

                if (expectedLines.size() == 1)
                {
                    EXPECT_EQ (lines[0], "zorva::OutOfProcessScanner: " + OutOfProcessScanner::describeFailure (result));
                }
            }

            EXPECT_EQ (listener.finished.size(), (size_t) (fixtures.size() + 1 + zam.size()));

            // Once a bundle that lost one plug-in to its check changes, a rescan that skips what is
            // up to date scans it again: an update is seen.
            if (checking)
            {
                auto rescanned = 0;

                for (size_t i = 0; i < Checked::modules.size(); ++i)
                {
                    const auto& module = Checked::modules[i];

                    if (module.numClasses() < 2 || (stepOf (module, 0) == nullptr) == (stepOf (module, 1) == nullptr))
                        continue;

                    const auto before = listener.finished.size();
                    const juce::File bundle (fixtures[(int) i]);
                    const auto binary = bundle.getChildFile ("Contents").findChildFiles (juce::File::findFiles, true, "*.so");
                    ASSERT_EQ (binary.size(), 1);
                    ASSERT_TRUE (binary[0].setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::hours (1)));
                    ASSERT_TRUE (bundle.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::hours (1)));

                    juce::OwnedArray<juce::PluginDescription> found;
                    list.scanAndAddFile (bundle.getFullPathName(), true, found, format);
                    EXPECT_EQ (listener.finished.size(), before + 1) << bundle.getFullPathName() << " was not scanned again";
                    ++rescanned;
                }

                EXPECT_GT (rescanned, 0) << "no fixture has a failing and a passing plug-in";
            }
        }

        expectNothingLeftBehind();
    }

    // A check that cannot run is no verdict: the plug-in is listed, and one Logger line says why.
    TEST_F (CheckWhileScanningTest, APluginThatCouldNotBeCheckedIsListedAndTheLoggerSaysWhy)
    {
        const auto good = copyOf (moduleWith (Fault::none).bundlePath);
        ASSERT_TRUE (good.isNotEmpty());

        CapturingLogger logger;
        juce::KnownPluginList list;
        juce::VST3PluginFormat format;
        auto o = options (true, 1, mixedScanTimeoutSeconds);
        o.checkerExecutable = folder.getFile().getChildFile ("no-such-checker");
        list.setCustomScanner (std::make_unique<OutOfProcessScanner> (o));

        juce::OwnedArray<juce::PluginDescription> found;
        EXPECT_TRUE (list.scanAndAddFile (good, false, found, format));
        list.scanFinished();

        EXPECT_EQ (found.size(), 1);
        EXPECT_EQ (list.getNumTypes(), 1);
        EXPECT_TRUE (list.getBlacklistedFiles().isEmpty());

        const auto lines = logger.linesContaining (good);
        ASSERT_EQ (lines.size(), 1) << lines.joinIntoString ("\n");
        EXPECT_TRUE (lines[0].startsWith ("zorva::OutOfProcessScanner: listed without a check " + good + ": "
                                          + moduleWith (Fault::none).effect.name + ": checker executable not found"))
            << lines[0];
        expectNothingLeftBehind();
    }

    // One rule for every list (OutOfProcessScanner's and zorva-scan's): a failed check leaves its
    // plug-in out, the file's other plug-ins stay, and only a file with none left is blocklisted;
    // notChecked decides nothing.
    TEST_F (CheckWhileScanningTest, AFailedCheckLeavesOutItsPluginAndBlocklistsAFileWithNothingLeft)
    {
        using Outcome = PluginCheckResult::Outcome;

        struct Case
        {
            const char* what;
            std::vector<Outcome> checks;   // for the three plug-ins, or none
            juce::StringArray listed;
            bool blocklisted;
        };

        const Case cases[] {
            { "not checked", {}, { "A", "B", "C" }, false },
            { "all passed", { Outcome::passed, Outcome::passed, Outcome::passed }, { "A", "B", "C" }, false },
            { "one failed", { Outcome::passed, Outcome::failed, Outcome::notChecked }, { "A", "C" }, false },
            { "all but one that could not run failed", { Outcome::failed, Outcome::failed, Outcome::notChecked }, { "C" }, false },
            { "all failed", { Outcome::failed, Outcome::failed, Outcome::failed }, {}, true },
            { "none could run", { Outcome::notChecked, Outcome::notChecked, Outcome::notChecked }, { "A", "B", "C" }, false },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);

            FileScanResult result;
            result.file = folder.getFile().getChildFile ("Mixed.vst3").getFullPathName();

            for (const auto* name : { "A", "B", "C" })
            {
                juce::PluginDescription plugin;
                plugin.name = name;
                plugin.pluginFormatName = "VST3";
                plugin.fileOrIdentifier = result.file;
                plugin.uniqueId = (int) name[0];
                result.plugins.add (plugin);
            }

            for (const auto outcome : c.checks)
            {
                PluginCheckResult check;
                check.outcome = outcome;
                check.failedStep = outcome == Outcome::failed ? Step::process : "";
                result.checks.push_back (check);
            }

            juce::KnownPluginList list;
            addToKnownPluginList (list, result);

            juce::StringArray listed;

            for (const auto& type : list.getTypes())
                listed.add (type.name);

            EXPECT_EQ (sortedCopy (listed), c.listed);
            EXPECT_EQ (shouldBlocklist (result), c.blocklisted);
            EXPECT_EQ (list.getBlacklistedFiles().contains (result.file), c.blocklisted);
        }
    }

    //==============================================================================
    // Each worker checks what it scanned before the file is finished: the listener hears of each
    // file once, with its checks, one per plug-in (Three's three); the failing fixtures at their
    // step; a failed scan has none.
    TEST_F (CheckWhileScanningTest, ScanPoolChecksEveryPluginBeforeItsFileIsFinished)
    {
        namespace P = ZorvaTestPlugins;

        const auto fixtures = copyCheckFixtures();
        const auto three = copyOf (P::Three::bundlePath), crash = copyOf (P::Crash::bundlePath);
        ASSERT_FALSE (fixtures.contains ({}) || three.isEmpty() || crash.isEmpty());

        auto paths = fixtures;
        paths.add (three);
        paths.add (crash);

        ResultsListener listener;
        std::vector<FileScanResult> results;

        {
            ScanPool pool (options (true, 4, mixedScanTimeoutSeconds));
            results = pool.scanFiles (paths, &listener);
        }

        ASSERT_EQ (results.size(), (size_t) paths.size());
        ASSERT_EQ (listener.finished.size(), results.size());
        EXPECT_EQ (sortedCopy (listener.started), sortedCopy (paths));

        for (const auto* heard : { &results, &listener.finished })
        {
            for (const auto& result : *heard)
            {
                SCOPED_TRACE (result.file.toStdString());

                if (result.file == crash)
                {
                    EXPECT_EQ (result.outcome, FileScanResult::Outcome::crashed);
                    EXPECT_TRUE (result.checks.empty());
                    continue;
                }

                ASSERT_EQ (result.outcome, FileScanResult::Outcome::scanned) << result.failureReason;
                ASSERT_EQ (result.checks.size(), (size_t) result.plugins.size());

                const auto index = fixtures.indexOf (result.file);

                if (result.file == three)
                {
                    EXPECT_EQ (result.checks.size(), P::Three::classes.size());
                    continue;   // a module made for scanning only: what its checks find is not this test's
                }

                for (size_t c = 0; c < result.checks.size(); ++c)
                {
                    const auto& check = result.checks[c];
                    const auto* step = index >= 0 ? stepOf (Checked::modules[(size_t) index], c) : nullptr;

                    if (step == nullptr)
                    {
                        EXPECT_TRUE (check.passed()) << check.describe();
                    }
                    else
                    {
                        EXPECT_EQ (check.outcome, PluginCheckResult::Outcome::failed) << check.describe();
                        EXPECT_EQ (check.failedStep, juce::String (step));
                    }
                }
            }
        }

        expectNothingLeftBehind();
    }

    // checkFiles(): the files' checks in the order given, each file started and finished once for
    // the listener, a failed file without checks, older checks replaced.
    TEST_F (CheckWhileScanningTest, CheckFilesKeepsTheOrderGivenAndTellsTheListener)
    {
        namespace P = ZorvaTestPlugins;

        const auto nan = copyOf (moduleWith (Fault::nanAfterBlocks).bundlePath), good = copyOf (moduleWith (Fault::none).bundlePath);
        const auto three = copyOf (P::Three::bundlePath), crash = copyOf (P::Crash::bundlePath);
        ASSERT_FALSE (nan.isEmpty() || three.isEmpty() || good.isEmpty() || crash.isEmpty());

        const juce::StringArray order { three, nan, crash, good };
        std::vector<FileScanResult> listed;

        {
            ScanPool pool (options (false, 4, mixedScanTimeoutSeconds));
            const auto scanned = pool.scanFiles (order);
            ASSERT_EQ (scanned.size(), (size_t) order.size());

            for (const auto& path : order)
                listed.push_back (*std::find_if (scanned.begin(), scanned.end(), [&] (auto& r) { return r.file == path; }));
        }

        listed[0].checks.resize (1);   // a stale check, which must not survive

        ResultsListener listener;
        ScanPool pool (options (false, 3, mixedScanTimeoutSeconds));
        const auto checked = pool.checkFiles (listed, &listener);

        ASSERT_EQ (checked.size(), listed.size());

        for (size_t i = 0; i < checked.size(); ++i)
        {
            SCOPED_TRACE (order[(int) i].toStdString());
            const auto& result = checked[i];
            EXPECT_EQ (result.file, order[(int) i]);

            if (result.file == crash)
            {
                EXPECT_TRUE (result.checks.empty());
                continue;
            }

            ASSERT_EQ (result.checks.size(), (size_t) result.plugins.size());

            if (result.file == three)
                continue;   // made for scanning only: three checks is all this test asks

            for (const auto& check : result.checks)
            {
                if (result.file == nan)
                    EXPECT_EQ (check.failedStep, juce::String (Step::process)) << check.describe();
                else
                    EXPECT_TRUE (check.passed()) << check.describe();
            }
        }

        EXPECT_EQ (sortedCopy (listener.started), sortedCopy (order));
        ASSERT_EQ (listener.finished.size(), checked.size());

        for (const auto& finished : listener.finished)
            EXPECT_EQ (finished.checks.size(), std::find_if (checked.begin(), checked.end(), [&] (auto& r) { return r.file == finished.file; })->checks.size());

        expectNothingLeftBehind();
    }

    // A cancel, or the pool's destruction, while a check hangs in its processing: the call returns
    // (the time limit is one the test never reaches), the file cut short has no checks, what was
    // checked before stays, and no checker, scanner or pipe is left.
    TEST_F (CheckWhileScanningTest, CancelOrDestroyDuringAHangingCheckReturnsWithNothingLeftBehind)
    {
        const auto good = copyOf (moduleWith (Fault::none).bundlePath);
        const auto hang = copyOf (moduleWith (Fault::hangInProcess).bundlePath);
        ASSERT_FALSE (good.isEmpty() || hang.isEmpty());

        std::vector<FileScanResult> listed;

        {
            ScanPool pool (options (false, 2, 100.0));
            listed = pool.scanFiles ({ good, hang });
            ASSERT_EQ (listed.size(), 2u);
        }

        struct Case
        {
            const char* what;
            bool scanning;   // scanFiles() with checkPlugins, else checkFiles()
            bool destroy;    // the pool's destructor, else cancel()
        };

        const Case cases[] { { "scanFiles, cancelled", true, false },
                             { "scanFiles, destroyed", true, true },
                             { "checkFiles, cancelled", false, false },
                             { "checkFiles, destroyed", false, true } };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);

            auto pool = std::make_unique<ScanPool> (options (c.scanning, 2, 100.0));
            ResultsListener listener;
            std::vector<FileScanResult> results;

            std::thread calling ([&, &p = *pool] {
                results = c.scanning ? p.scanFiles ({ good, hang }, &listener) : p.checkFiles (listed, &listener);
            });

            EXPECT_TRUE (listener.waitForFinished (good));
            // The good file's checker has gone with its folder: a log left in the process step is the hang's.
            EXPECT_TRUE (waitUntil ([&] { return aCheckerHasBegun (runtimeDirectory.getFile(), Step::process); }));

            if (c.destroy)
                pool.reset();
            else
                pool->cancel();

            calling.join();
            pool.reset();

            ASSERT_EQ (results.size(), 2u);
            EXPECT_EQ (results[0].file, good);
            ASSERT_EQ (results[0].checks.size(), 1u);
            EXPECT_TRUE (results[0].checks[0].passed()) << results[0].checks[0].describe();

            EXPECT_EQ (results[1].file, hang);
            EXPECT_EQ (results[1].outcome, FileScanResult::Outcome::scanned);
            EXPECT_TRUE (results[1].checks.empty()) << results[1].checks[0].describe();

            expectNothingLeftBehind();
        }
    }
}
