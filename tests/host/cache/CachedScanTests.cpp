/*
 * Checks what CachedScan answers from a ScanCache, what it scans or checks anew, and what it
 * leaves in the cache file. The fixture starts with one stored crash, and several tests name a
 * scanner that does not exist, so that a good answer can come only from the cache. To see what a
 * run saved, the tests load the cache file into a second ScanCache rather than ask the one the run
 * used.
 */
#include "HostTestSupport.h"

#include <zorva/cache/CachedScan.h>

#include <sys/stat.h>

namespace
{
    using zorva::CachedScan;
    using zorva::FileScanResult;
    using zorva::ScanCache;

    /** A cache holding a failure for a copy of the test module that crashes. */
    class CachedScanTest : public zorva::test::IsolatedHostTest
    {
    protected:
        // Has to stay the first of these members, since the initialisers of crash and cache both
        // use its directory.
        zorva::test::ScratchDirectory scratch;
        juce::String crash = zorva::test::makeBundleCopy (scratch.getFile(), "Crash", ZorvaTestPlugins::Crash::bundlePath);
        ScanCache cache { scratch.getFile().getChildFile ("cache.json") };

        void SetUp() override
        {
            ScanCache::Entry entry;
            entry.result.file = crash;
            entry.result.outcome = FileScanResult::Outcome::crashed;
            entry.result.failureReason = "crashed (signal 11)";
            // Stamps the entry with the state of the copied module, because findCurrent() looks up
            // an entry by its path together with such a stamp.
            entry.module = ScanCache::ModuleStamp::read (juce::File (crash));
            cache.store (entry);
        }

        static CachedScan::Options withScanner (juce::File scanner, bool retryFailed)
        {
            CachedScan::Options options;
            options.scan.scannerExecutable = std::move (scanner);
            options.scan.timeoutSeconds = 10.0;
            options.retryFailed = retryFailed;
            return options;
        }
    };
}

// With retryFailed off, a stored failure is an answer like any other. Had the run tried the
// missing scanner, the outcome would be notScanned, as in the retry test below.
TEST_F (CachedScanTest, BlockedBundleIsAnsweredWithoutAScanner)
{
    CachedScan scan (withScanner (juce::File ("/nonexistent/zorva-plugin-scanner"), false), &cache);
    const auto report = scan.run ({ crash });

    ASSERT_EQ (report.bundles.size(), 1u);
    EXPECT_TRUE (report.bundles[0].result.fromCache);
    EXPECT_EQ (report.bundles[0].result.failureReason, "crashed (signal 11)");
    EXPECT_EQ (report.numScannersLaunched, 0);
    EXPECT_EQ (report.numFromCache, 1);
    expectNothingLeftBehind();
}

TEST_F (CachedScanTest, AnEntryReadFromTheFileIsSharedWithTheReportWhichKeepsItWhateverTheCacheDoesNext)
{
    // Saved and loaded again so that the entry under test is one read from the file, not the one
    // SetUp() stored.
    ASSERT_TRUE (cache.save().wasOk());
    ScanCache reloaded (cache.getFile());
    ASSERT_TRUE (reloaded.load().wasOk());

    const auto report = CachedScan (withScanner (juce::File ("/nonexistent/zorva-plugin-scanner"), false), &reloaded).run ({ crash });

    ASSERT_EQ (report.bundles.size(), 1u);
    // Compares addresses: the report and the cache must refer to the same entry object.
    EXPECT_EQ (&report.bundles[0], reloaded.find (crash)) << "copied rather than shared";

    // Replaced, then dropped with the whole cache: the report still says what the run found.
    auto replacement = *reloaded.find (crash);
    replacement.result.outcome = FileScanResult::Outcome::timedOut;
    replacement.result.failureReason = "timed out after 2 s";
    // Has to put a new entry in the place of the old one; writing into the shared object would
    // turn the report's crash into a time-out.
    reloaded.store (replacement);
    ASSERT_TRUE (cache.getFile().deleteFile());
    // A missing file loads without error as an empty cache, which drops the replacement as well.
    ASSERT_TRUE (reloaded.load().wasOk());
    ASSERT_EQ (reloaded.getNumEntries(), 0);

    EXPECT_TRUE (report.bundles[0].result.fromCache);
    EXPECT_EQ (report.bundles[0].result.outcome, FileScanResult::Outcome::crashed);
    EXPECT_EQ (report.bundles[0].result.failureReason, "crashed (signal 11)");
    expectNothingLeftBehind();
}

TEST_F (CachedScanTest, RetryThatCannotStartAScannerKeepsTheBlock)
{
    CachedScan scan (withScanner (juce::File ("/nonexistent/zorva-plugin-scanner"), true), &cache);
    const auto report = scan.run ({ crash });

    ASSERT_EQ (report.bundles.size(), 1u);
    // The report tells how this attempt went, while the cache keeps the crash: a scanner that did
    // not start has learnt nothing about the bundle that could replace it.
    EXPECT_EQ (report.bundles[0].result.outcome, FileScanResult::Outcome::notScanned);
    EXPECT_FALSE (report.bundles[0].result.fromCache);

    ScanCache reloaded (cache.getFile());
    ASSERT_TRUE (reloaded.load().wasOk());
    // Since a missing file would load as empty, finding the entry also proves that it reached the
    // file.
    const auto* kept = reloaded.findCurrent (crash, ScanCache::ModuleStamp::read (juce::File (crash)));
    ASSERT_NE (kept, nullptr);
    EXPECT_EQ (kept->result.outcome, FileScanResult::Outcome::crashed);
}

TEST_F (CachedScanTest, RetryScansAgainAndRecordsTheNewAnswer)
{
    CachedScan scan (withScanner (zorva::test::scannerExecutable(), true), &cache);
    const auto report = scan.run ({ crash, juce::String (ZorvaTestPlugins::One::bundlePath) });

    ASSERT_EQ (report.bundles.size(), 2u);
    EXPECT_EQ (report.numFromCache, 0);
    // Only a lower bound, because the crash ends one scanner and whether One needs another depends
    // on how the pool shares out the work.
    EXPECT_GE (report.numScannersLaunched, 1);
    EXPECT_LT (report.bundles[0].result.file, report.bundles[1].result.file);

    for (const auto& bundle : report.bundles)
    {
        EXPECT_FALSE (bundle.result.fromCache);
        // Compares two truth values, so it checks both directions: the crash copy must have
        // crashed, and One must not have.
        EXPECT_EQ (bundle.result.file == crash, bundle.result.outcome == FileScanResult::Outcome::crashed);
    }

    ScanCache reloaded (cache.getFile());
    ASSERT_TRUE (reloaded.load().wasOk());
    // The retried crash replaces its old entry and One adds a new one, hence 2 and not 3.
    EXPECT_EQ (reloaded.getNumEntries(), 2);
    expectNothingLeftBehind();
}

namespace
{
    /** The order in which files were started, from whichever thread the pool reports on. */
    struct StartOrder : public zorva::ScanProgressListener
    {
        // The lock guards only against calls from several threads at once; a test may read started
        // without it once run() has returned.
        void fileStarted (const juce::String& path) override
        {
            const std::lock_guard<std::mutex> sl (lock);
            started.add (path);
        }

        std::mutex lock;
        juce::StringArray started;
    };

    // Tells whether a file was written between two looks. A file replaced by renaming has another
    // inode, one rewritten in place has new times, and the change time moves even if the
    // modification time is set back.
    struct FileVersion
    {
        ino_t inode = 0;
        timespec modified {}, changed {};

        static FileVersion of (const juce::File& file)
        {
            struct stat info = {};
            // EXPECT, since ASSERT returns without a value and cannot be used in a function that
            // returns one. If stat fails, the fields stay zero.
            EXPECT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
            return { info.st_ino, info.st_mtim, info.st_ctim };
        }

        bool operator== (const FileVersion& other) const
        {
            return inode == other.inode
                && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
                && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
        }
    };
}

TEST_F (CachedScanTest, WhatTheLastScansTookDecidesTheOrderOfWork)
{
    const auto one = zorva::test::makeBundleCopy (scratch.getFile(), "AOne", ZorvaTestPlugins::One::bundlePath);
    const auto three = zorva::test::makeBundleCopy (scratch.getFile(), "BThree", ZorvaTestPlugins::Three::bundlePath);
    const auto again = zorva::test::makeBundleCopy (scratch.getFile(), "COne", ZorvaTestPlugins::One::bundlePath);

    // Timings that rank the bundles against their path order; the crash's entry has none.
    for (const auto& [path, seconds] : { std::pair { one, 0.1 }, std::pair { three, 0.3 }, std::pair { again, 0.2 } })
    {
        ScanCache::Entry entry;
        entry.result.file = path;
        entry.result.outcome = FileScanResult::Outcome::scanned;
        entry.result.scanSeconds = seconds;
        entry.module = ScanCache::ModuleStamp::read (juce::File (path));
        cache.store (entry);
    }

    auto options = withScanner (zorva::test::scannerExecutable(), true);
    // Without this the three bundles stored as scanned would be answered from the cache and never
    // started; retryFailed does the same for the crash.
    options.rescan = true;
    // One job, so that files start strictly one after another and the recorded order is the
    // planned one.
    options.scan.numJobs = 1;
    CachedScan scan (options, &cache);
    StartOrder order;
    const auto report = scan.run ({ one, crash, again, three }, &order);

    // Longest first: 0.3 s for BThree, 0.2 s for COne, 0.1 s for AOne, and last the crash, which
    // has no timing.
    EXPECT_EQ (order.started, juce::StringArray (three, again, one, crash));

    ASSERT_EQ (report.bundles.size(), 4u);
    // The report goes back to path order, whatever the order of work: AOne, BThree, COne, Crash,
    // the last two because O sorts before r.
    EXPECT_EQ (report.bundles[0].result.file, one);
    EXPECT_EQ (report.bundles[1].result.file, three);
    EXPECT_EQ (report.bundles[2].result.file, again);
    EXPECT_EQ (report.bundles[3].result.file, crash);
    expectNothingLeftBehind();
}

// The names mix upper case, lower case and characters of several UTF-8 bytes, for which other ways
// of comparing strings could give another order than juce::String does.
TEST_F (CachedScanTest, ResultsComeInTheOrderOfJuceStringsWhateverTheCharacters)
{
    juce::StringArray paths;

    for (const auto* name : { "\xc3\xa9t\xc3\xa9", "Zed", "\xc3\x84pfel", "apple", "\xe2\x82\xac", "Apple" })
        paths.add (zorva::test::makeBundleCopy (scratch.getFile(), juce::String::fromUTF8 (name), ZorvaTestPlugins::One::bundlePath));

    auto sorted = paths;
    // The false asks for a case-sensitive sort, so Apple and Zed come before apple.
    sorted.sort (false);

    // A null cache is allowed: the run then scans everything and has nothing to save.
    CachedScan scan (withScanner (zorva::test::scannerExecutable(), false), nullptr);
    const auto report = scan.run (paths);

    ASSERT_EQ (report.bundles.size(), (size_t) sorted.size());

    for (int i = 0; i < sorted.size(); ++i)
        EXPECT_EQ (report.bundles[(size_t) i].result.file, sorted[i]);

    expectNothingLeftBehind();
}

TEST_F (CachedScanTest, AWarmRunLeavesTheCacheFileAsItWas)
{
    const auto one = juce::String (ZorvaTestPlugins::One::bundlePath);
    CachedScan cold (withScanner (zorva::test::scannerExecutable(), false), &cache);
    // The crash is answered from the stored entry and One is scanned, so this run has something
    // new to write.
    ASSERT_TRUE (cold.run ({ crash, one }).cacheSaved.wasOk());
    const auto before = FileVersion::of (cache.getFile());

    ScanCache reloaded (cache.getFile());
    ASSERT_TRUE (reloaded.load().wasOk());
    CachedScan warm (withScanner (juce::File ("/nonexistent/zorva-plugin-scanner"), false), &reloaded);
    const auto report = warm.run ({ crash, one });

    EXPECT_EQ (report.numFromCache, 2);
    // A run that has nothing to write still reports success.
    EXPECT_TRUE (report.cacheSaved.wasOk());
    EXPECT_TRUE (FileVersion::of (cache.getFile()) == before) << "the file was written again";
    expectNothingLeftBehind();
}

namespace
{
    /** How often each file was finished, from whichever thread the pool reports on. */
    class FinishCount : public zorva::ScanProgressListener
    {
    public:
        void fileFinished (const FileScanResult& result) override
        {
            const std::lock_guard<std::mutex> sl (lock);
            ++counts[result.file];
        }

        // Returns a copy made under the lock, so the caller can compare it while other threads may
        // still report.
        std::map<juce::String, int> get() const
        {
            const std::lock_guard<std::mutex> sl (lock);
            return counts;
        }

    private:
        // Mutable because get() is const and still has to lock it.
        mutable std::mutex lock;
        std::map<juce::String, int> counts;
    };
}

TEST_F (CachedScanTest, ACachedScanIsOnlyCheckedAndItsChecksAreAnsweredFromTheCacheAfterwards)
{
    namespace Checked = ZorvaTestPlugins::Checked;
    const auto copyOf = [&] (const char* name, Checked::Fault fault) {
        // The fault must be one that Checked::modules contains, since the iterator found is
        // dereferenced directly.
        const auto module = std::find_if (Checked::modules.begin(), Checked::modules.end(), [&] (const auto& m) { return m.fault == fault; });
        return zorva::test::makeBundleCopy (scratch.getFile(), name, module->bundlePath);
    };

    const auto good = copyOf ("Good", Checked::Fault::none);
    const auto nan = copyOf ("Nan", Checked::Fault::nanAfterBlocks);
    const juce::StringArray bundles { good, nan, crash };

    // Scanned, not checked: the cache holds their plug-ins without checks.
    ASSERT_TRUE (CachedScan (withScanner (zorva::test::scannerExecutable(), false), &cache).run (bundles).cacheSaved.wasOk());

    using CheckOutcome = zorva::PluginCheckResult::Outcome;
    const juce::File noScanner ("/nonexistent/zorva-plugin-scanner"), noChecker ("/nonexistent/zorva-plugin-checker");

    // The steps depend on their order, as each loads the file the one before it left. The first
    // stores two checks and the second reads them. The third tries both again with a checker that
    // does not exist, which counts as 2 run but gives notChecked. The fourth finds the results of
    // the first still there, so the failed attempts did not overwrite them.
    const struct
    {
        const char* description;
        juce::File checker;
        bool recheck;
        int numChecksRun, numChecksFromCache;
        CheckOutcome good, nan;
    } steps[] {
        { "a cached scan is only checked", juce::File (ZORVA_CHECKER_PATH), false, 2, 0, CheckOutcome::passed, CheckOutcome::failed },
        { "then its checks, a failed one too, come from the cache", noChecker, false, 0, 2, CheckOutcome::passed, CheckOutcome::failed },
        { "a recheck checks again", noChecker, true, 2, 0, CheckOutcome::notChecked, CheckOutcome::notChecked },
        { "checks that could not run leave the cached ones", noChecker, false, 0, 2, CheckOutcome::passed, CheckOutcome::failed }
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.description);
        ScanCache reloaded (cache.getFile());
        ASSERT_TRUE (reloaded.load().wasOk());

        // The scanner is missing in every step, so the plug-ins can only be those the cache
        // already holds.
        auto options = withScanner (noScanner, false);
        options.scan.checkPlugins = true;
        options.scan.checkerExecutable = step.checker;
        options.recheck = step.recheck;
        FinishCount finished;
        const auto report = CachedScan (options, &reloaded).run (bundles, &finished);

        // Each file is finished once for a listener, whether it was checked or answered whole.
        EXPECT_EQ (finished.get(), (std::map<juce::String, int> { { good, 1 }, { nan, 1 }, { crash, 1 } }));
        ASSERT_EQ (report.bundles.size(), 3u);
        // Counts bundles whose scan came from the cache, even in the steps that ran checks on them
        // anew.
        EXPECT_EQ (report.numFromCache, 3);
        EXPECT_EQ (report.numScannersLaunched, 0);
        EXPECT_EQ (report.numChecksRun, step.numChecksRun);
        EXPECT_EQ (report.numChecksFromCache, step.numChecksFromCache);

        for (const auto& bundle : report.bundles)
        {
            SCOPED_TRACE (bundle.result.file);
            EXPECT_TRUE (bundle.result.fromCache);
            // The crash has no plug-ins to check, so its list stays empty; the other two bundles
            // have one check each.
            ASSERT_EQ (bundle.result.checks.size(), bundle.result.file == crash ? 0u : 1u);

            if (bundle.result.file != crash)
            {
                // True for the second and fourth steps, where both checks were read from the
                // cache.
                EXPECT_EQ (bundle.checksFromCache, step.numChecksFromCache > 0);
                EXPECT_EQ (bundle.result.checks[0].outcome, bundle.result.file == good ? step.good : step.nan);
            }
        }
    }

    expectNothingLeftBehind();
}
