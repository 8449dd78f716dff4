// A pool lists LV2 bundles in its caller's process, from their Turtle files, starting no scanner
// for them, and checks their plug-ins in checkers as it checks a VST3 file's.

#include "HostTestSupport.h"

#include <TestLv2Plugins.h>
#include <zorva/pool/ScanPool.h>
#include <zorva/ScannerMessages.h>

#include <algorithm>

namespace zorva::test
{
    namespace
    {
        namespace Lv2 = ZorvaTestLv2Plugins;

        // "ZorvaLv2Good" gives the full path of ZorvaLv2Good.lv2 in the test plug-ins' directory,
        // in the form that results are looked up by.
        juce::String bundleOf (const char* name) { return juce::File (Lv2::directory).getChildFile (juce::String (name) + ".lv2").getFullPathName(); }
    }

    using ScanPoolLv2Test = IsolatedHostTest;

    TEST_F (ScanPoolLv2Test, ListsInProcessAndChecksInCheckersBesideVst3Files)
    {
        // A bundle whose manifest names no plug-in lists nothing, as a VST3 module with no classes.
        ScratchDirectory folder;
        // The manifest below is valid Turtle but holds only a prefix declaration, so it can be
        // read and yet states nothing.
        const auto empty = folder.getFile().getChildFile ("Empty.lv2");
        ASSERT_TRUE (empty.createDirectory());
        ASSERT_TRUE (empty.getChildFile ("manifest.ttl").replaceWithText ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"));

        // Declared before the pool, so it outlives it: the variable is still set while the pool
        // lists and checks.
        const ScopedEnvironmentVariable lv2Path { "LV2_PATH", std::string (Lv2::directory) };
        ScanOptions options;
        options.scannerExecutable = scannerExecutable();
        options.checkerExecutable = juce::File (ZORVA_CHECKER_PATH);
        options.checkPlugins = true;
        // Held by pointer so that the test can destroy it before looking for leftovers, while the
        // results stay in scope.
        auto pool = std::make_unique<ScanPool> (options);

        const auto good = bundleOf ("ZorvaLv2Good"), nan = bundleOf ("ZorvaLv2Nan");
        const auto results = pool->scanFiles ({ nan, good, empty.getFullPathName(), ZorvaTestPlugins::One::bundlePath });

        ASSERT_EQ (results.size(), 4u);
        EXPECT_TRUE (std::is_sorted (results.begin(), results.end(), [] (auto& a, auto& b) { return a.file < b.file; }))
            << "sorted by path, whatever lists it";

        // Where the build and the scratch folder are decides their order, so each is found by its path.
        const auto resultOf = [&] (const juce::String& file) -> const FileScanResult& {
            // Static because the lambda returns a reference, which must outlive the call. A
            // missing file then gives a failed expectation and an empty result instead of a read
            // past the end.
            static const FileScanResult none;
            const auto found = std::find_if (results.begin(), results.end(), [&] (auto& r) { return r.file == file; });
            // EXPECT and not ASSERT, which returns void and so cannot be used in a lambda that
            // returns a value.
            EXPECT_NE (found, results.end()) << "no result for " << file;
            return found != results.end() ? *found : none;
        };

        const auto& emptyResult = resultOf (empty.getFullPathName());
        const auto& goodResult = resultOf (good);
        const auto& nanResult = resultOf (nan);
        const auto& vst3Result = resultOf (ZorvaTestPlugins::One::bundlePath);
        // Four files go in and one scanner comes out, which is what shows that the three LV2
        // bundles were listed without one.
        EXPECT_EQ (pool->getNumScannersLaunched(), 1) << "one for the VST3 bundle, none for the LV2 ones";

        EXPECT_EQ (emptyResult.outcome, FileScanResult::Outcome::reportedError);
        EXPECT_EQ (emptyResult.failureReason, ScannerMessages::noPluginsFoundError);

        for (const auto* result : { &goodResult, &nanResult })
        {
            // These stops also protect the reads of checks[0] after the loop.
            ASSERT_EQ (result->plugins.size(), 1) << result->file;
            EXPECT_EQ (result->plugins[0].pluginFormatName, "LV2");
            ASSERT_EQ (result->checks.size(), 1u) << result->file;
        }

        EXPECT_TRUE (goodResult.checks[0].passed()) << goodResult.checks[0].describe();
        // The faulty plug-in is listed like the good one, since reading its Turtle files does not
        // run it; the fault shows only when a checker has it process.
        EXPECT_EQ (nanResult.checks[0].failedStep, juce::String (ScannerMessages::CheckStep::process));
        EXPECT_EQ (vst3Result.outcome, FileScanResult::Outcome::scanned);

        pool.reset();   // which removes its pipes
        expectNothingLeftBehind();
    }

    TEST_F (ScanPoolLv2Test, ACancelWhileListingLeavesOutTheBundlesNotYetListed)
    {
        // Heard as each is listed, so a cancel at the first stops the listing there.
        struct CancelAtFirstLv2Finish : ScanProgressListener
        {
            // Must be set before scanFiles() is called, as fileFinished() uses it without a test
            // for null.
            ScanPool* pool = nullptr;
            juce::StringArray finished;

            void fileFinished (const FileScanResult& result) override
            {
                finished.add (result.file);

                // A finished VST3 file does not cancel, so the cancel falls within the LV2 listing
                // whichever kind is reported first.
                if (result.file.endsWith (".lv2"))
                    pool->cancel();
            }
        };

        const ScopedEnvironmentVariable lv2Path { "LV2_PATH", std::string (Lv2::directory) };
        ScanOptions options;
        options.scannerExecutable = scannerExecutable();
        ScanPool pool (options);
        CancelAtFirstLv2Finish listener;
        listener.pool = &pool;

        // Three bundles, so that two are still waiting when the first one finishes.
        const juce::StringArray lv2Bundles { bundleOf ("ZorvaLv2Good"), bundleOf ("ZorvaLv2Nan"), bundleOf ("ZorvaLv2RunCrash") };
        auto files = lv2Bundles;
        files.add (ZorvaTestPlugins::One::bundlePath);
        const auto results = pool.scanFiles (files, &listener);

        int lv2Results = 0;

        // Counts by extension, so the test does not depend on which bundle is listed first.
        for (const auto& result : results)
            lv2Results += result.file.endsWith (".lv2") ? 1 : 0;

        EXPECT_EQ (lv2Results, 1) << "the bundles after the cancel are not listed";
        // Of the four files two are heard to finish: the LV2 bundle that triggers the cancel, and
        // the VST3 file, which the cancel must not cost its result.
        EXPECT_EQ (listener.finished.size(), 2) << listener.finished.joinIntoString (", ");
    }
}
