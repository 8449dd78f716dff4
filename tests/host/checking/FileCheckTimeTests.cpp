// What the checks of one file cost together, whatever the number of its plug-ins: a file of many
// classes that each hang takes at most its check time, the plug-ins left are "not checked" (listed,
// not blamed), a file of many good classes is checked in one checker, and the Logger gets one line
// for the file, by every way a host checks.

#include "CapturingLogger.h"
#include "HostTestSupport.h"

#include <zorva/checking/PluginChecker.h>
#include <zorva/pool/OutOfProcessScanner.h>
#include <zorva/pool/ScanPool.h>
#include <zorva/results/KnownPluginListResults.h>
#include <zorva/ScannerMessages.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>

namespace zorva::test
{
    namespace
    {
        namespace Checked = ZorvaTestPlugins::Checked;
        using Outcome = PluginCheckResult::Outcome;

        const Checked::ModuleFacts& manyWith (Checked::Fault fault)
        {
            return *std::find_if (Checked::manyClassModules.begin(), Checked::manyClassModules.end(),
                                  [&] (const auto& m) { return m.fault == fault; });
        }

        /** A check's own time limit, short: the many-class modules do nothing else that takes long. */
        constexpr double timeLimitSeconds = 1.0;

        /** The file's check time these tests run under: the default for that time limit. */
        const auto fileCheckSeconds = PluginChecker::defaultFileCheckSeconds (timeLimitSeconds);

        /** The most hangs a file's check time holds, each a whole time limit. */
        const auto maxHangs = (int) (fileCheckSeconds / timeLimitSeconds);

        const juce::String ranOut = "the file's check time (" + juce::String ((int) fileCheckSeconds) + " s) ran out";

        ScanOptions optionsFor (juce::File checker = juce::File (ZORVA_CHECKER_PATH), double limit = timeLimitSeconds)
        {
            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            options.checkerExecutable = checker;
            options.numJobs = 1;
            options.timeoutSeconds = limit;
            options.checkPlugins = true;
            return options;
        }

        /** The file as our scanner lists it, required to list cleanly. */
        FileScanResult listCleanly (const char* bundle)
        {
            auto options = optionsFor();
            options.checkPlugins = false;
            options.timeoutSeconds = 30.0;   // listing thousands of classes is no hang
            ScanPool pool (options);
            auto results = pool.scanFiles ({ bundle });
            EXPECT_EQ (results.size(), 1u);
            EXPECT_EQ (results[0].outcome, FileScanResult::Outcome::scanned) << summarise (results[0]);
            return results[0];
        }

        /** The ways a host checks a file's plug-ins, each giving the file's checks. */
        struct Route
        {
            const char* name;
            std::function<FileScanResult (const char* bundle, const juce::File& checker, double limit)> check;
        };

        const Route routes[] = {
            { "PluginChecker::checkAll", [] (const char* bundle, const juce::File& checker, double limit) {
                 auto result = listCleanly (bundle);
                 result.checks = PluginChecker (checker).checkAll (result.plugins, limit);
                 return result;
             } },
            { "ScanPool::scanFiles", [] (const char* bundle, const juce::File& checker, double limit) {
                 ScanPool pool (optionsFor (checker, limit));
                 return pool.scanFiles ({ bundle }).at (0);
             } },
            { "ScanPool::checkFiles", [] (const char* bundle, const juce::File& checker, double limit) {
                 ScanPool pool (optionsFor (checker, limit));
                 return pool.checkFiles ({ listCleanly (bundle) }).at (0);
             } },
            { "OutOfProcessScanner", [] (const char* bundle, const juce::File& checker, double limit) {
                 OutOfProcessScanner scanner (optionsFor (checker, limit));
                 juce::VST3PluginFormat format;
                 juce::OwnedArray<juce::PluginDescription> found;
                 scanner.findPluginTypesFor (format, found, bundle);
                 return scanner.getLastResult();
             } },
        };

        int count (const FileScanResult& result, Outcome outcome)
        {
            return (int) std::count_if (result.checks.begin(), result.checks.end(), [&] (const auto& c) { return c.outcome == outcome; });
        }
    }

    class FileCheckTimeTest : public IsolatedHostTest
    {
    };

    // Each hang costs a whole time limit, so the file's check time holds only a few: the rest of the
    // file is not checked, never passed, never blamed.
    TEST_F (FileCheckTimeTest, AFileOfManyHangingPluginsTakesAtMostItsCheckTime)
    {
        const auto& module = manyWith (Checked::Fault::hangInProcess);
        ASSERT_GT (module.numClasses(), 2 * maxHangs);

        for (const auto& route : routes)
        {
            SCOPED_TRACE (route.name);
            const auto result = route.check (module.bundlePath, juce::File (ZORVA_CHECKER_PATH), timeLimitSeconds);

            ASSERT_EQ (result.plugins.size(), module.numClasses()) << summarise (result);
            ASSERT_EQ (result.checks.size(), (size_t) module.numClasses());

            const auto numFailed = count (result, Outcome::failed);
            EXPECT_EQ (count (result, Outcome::passed), 0);
            EXPECT_GE (numFailed, 1);
            EXPECT_LE (numFailed, maxHangs);
            EXPECT_EQ (count (result, Outcome::notChecked), module.numClasses() - numFailed);

            for (const auto& check : result.checks)
            {
                if (check.outcome == Outcome::failed)
                {
                    EXPECT_EQ (check.describe(), juce::String (ScannerMessages::CheckStep::process) + ": no answer within 1 s (hung)");
                }
                else
                {
                    EXPECT_EQ (check.describe(), "not checked: " + ranOut);
                }
            }

            // Not a verdict: the plug-ins not checked stay listed, and the file off the blocklist.
            EXPECT_FALSE (shouldBlocklist (result));
        }

        expectNothingLeftBehind();
    }

    // However many plug-ins pass, one checker checks them all: a checker of one's own is only for
    // confirming a fault alone.
    TEST_F (FileCheckTimeTest, AFileOfManyGoodPluginsIsCheckedInOneChecker)
    {
        const auto& module = manyWith (Checked::Fault::none);
        ScratchDirectory folder;

        // Counts its launches, then is the checker.
        const auto launches = folder.getFile().getChildFile ("launches");
        const auto checker = folder.getFile().getChildFile ("counting-checker");
        ASSERT_TRUE (checker.replaceWithText ("#!/bin/sh\necho launched >> '" + launches.getFullPathName() + "'\nexec '"
                                              + juce::String (ZORVA_CHECKER_PATH) + "' \"$@\"\n",
                                              false, false, "\n"));
        ASSERT_TRUE (checker.setExecutePermission (true));

        for (const auto& route : routes)
        {
            SCOPED_TRACE (route.name);
            launches.deleteFile();
            const auto result = route.check (module.bundlePath, checker, PluginChecker::defaultTimeLimitSeconds);

            ASSERT_EQ (result.checks.size(), (size_t) module.numClasses()) << summarise (result);
            EXPECT_EQ (count (result, Outcome::passed), module.numClasses());
            EXPECT_EQ (juce::StringArray::fromLines (launches.loadFileAsString().trim()).size(), 1);
        }

        expectNothingLeftBehind();
    }

    // One line for the file however many of its plug-ins failed or were not checked, counting them
    // and naming the first few.
    TEST_F (FileCheckTimeTest, TheLoggerGetsOneLineForAFileOfManyFailures)
    {
        const auto& module = manyWith (Checked::Fault::hangInProcess);
        const juce::String bundle (module.bundlePath);

        CapturingLogger logger;
        juce::KnownPluginList list;
        juce::VST3PluginFormat format;
        auto* scanner = new OutOfProcessScanner (optionsFor());
        list.setCustomScanner (std::unique_ptr<OutOfProcessScanner> (scanner));

        juce::OwnedArray<juce::PluginDescription> found;
        EXPECT_TRUE (list.scanAndAddFile (bundle, false, found, format));
        list.scanFinished();

        const auto result = scanner->getLastResult();
        const auto numNotChecked = count (result, Outcome::notChecked);
        EXPECT_EQ (found.size(), numNotChecked);
        EXPECT_EQ (list.getNumTypes(), numNotChecked);
        EXPECT_TRUE (list.getBlacklistedFiles().isEmpty());

        const auto lines = logger.linesContaining (bundle);
        ASSERT_EQ (lines.size(), 1) << lines.joinIntoString ("\n");
        EXPECT_EQ (lines[0], "zorva::OutOfProcessScanner: " + OutOfProcessScanner::describeFailure (result));

        const auto& first = result.plugins.getReference (0).name;
        const auto numFailed = count (result, Outcome::failed);
        const auto failures = numFailed == 1 ? first + " failed its check: "
                                             : juce::String (numFailed) + " plug-ins (" + first + ", ";
        EXPECT_TRUE (lines[0].startsWith ("zorva::OutOfProcessScanner: left out " + bundle + ": " + failures)) << lines[0];
        EXPECT_TRUE (lines[0].endsWith ("; listed without a check " + juce::String (numNotChecked) + " plug-ins ("
                                        + result.plugins.getReference (numFailed).name + ", "
                                        + result.plugins.getReference (numFailed + 1).name + ", "
                                        + result.plugins.getReference (numFailed + 2).name + " and "
                                        + juce::String (numNotChecked - 3) + " more): " + ranOut))
            << lines[0];

        expectNothingLeftBehind();
    }
}
