// zorva-scan, run as a child process over copies of the test modules (and the
// zam-plugins bundles Debian installs), the way a user or a script runs it.

#include "ToolTestFolder.h"

#include <zorva/cache/ScanCache.h>
#include <zorva/ScannerMessages.h>
#include <zorva/ZorvaVersion.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <set>
#include <thread>

namespace
{
    namespace TP = ZorvaTestPlugins;

    // Command lines, environments and output searches in these tests use std::string while JUCE
    // hands out juce::String, so paths cross over here, as UTF-8.
    std::string pathOf (const juce::String& s) { return s.toStdString(); }

    // Splits the files of a JSON document by their "fromCache" flag. A file without that property
    // reads as false, because a void var converts to false, and so counts as scanned in this run.
    std::set<juce::String> getPathsWhere (const juce::var& document, bool fromCache)
    {
        std::set<juce::String> paths;

        for (const auto& [path, file] : getFilesByPath (document))
            if ((bool) file["fromCache"] == fromCache)
                paths.insert (path);

        return paths;
    }

    // Counts line endings, not pieces of text: a message without its final newline counts as 0. A
    // check for exactly one line therefore also requires the newline at its end.
    int countLines (const std::string& text)
    {
        return (int) std::count (text.begin(), text.end(), '\n');
    }
}

//==============================================================================
TEST (ZorvaScan, MixedFolderShowsEveryOutcomeInTheJsonTheListAndTheTableFromTheCache)
{
    // How each outcome is told apart is ScannerSession's (its tests have the full table), and
    // the same results whatever the jobs are ScanPool's; here, what the tool makes of them:
    // one run that meets every outcome, then a second that reads them back from the cache.
    struct ExpectedFailure
    {
        // The bundle's name without its extension; pathFor adds ".vst3" to find the file in the
        // results.
        const char* bundle;
        const char* outcome;
        // Looked for anywhere in the reason, ignoring case, so only the telling part of the
        // message has to stand here.
        juce::String reasonContains;
        // Checked in one direction only: true demands log lines in the JSON, false demands nothing
        // about them.
        bool hasLog;
    };

    // The time-out text is built from the same constant that the run below passes as --timeout, so
    // a change to the limit changes both together.
    const ExpectedFailure expectedFailures[] {
        { TP::Crash::name, "crashed", "crashed (signal 11)", true },
        { TP::Hang::name, "timedOut", "timed out after " + juce::String (zorva::test::mixedScanTimeoutSeconds) + " s", true },
        { TP::Exit::name, "exited", "exited with status 3", true },
        { TP::ThrowStd::name, "reportedError", TP::stdExceptionMessage, false },
        { TP::ThrowOther::name, "reportedError", "exception", false },
        { TP::Empty::name, "reportedError", "No plugins found", false }
    };

    ToolTestFolder folder;

    for (const auto* bundle : TP::allBundlePaths)
        folder.addBundle (bundle);

    // addBundle must have placed the bundles directly in this folder under their own names, since
    // pathFor rebuilds their paths from the names alone.
    const auto pluginFolder = folder.getPluginFolder();
    const auto xmlFile = folder.getRoot().getChildFile ("known-plugins.xml");
    // One run writes both the JSON on stdout and the plug-in list file, so that the two can be
    // compared with each other and with the cache the run leaves behind.
    const auto run = folder.run ({ "--json", "--known-plugins", pathOf (xmlFile.getFullPathName()),
                                   "--timeout", std::to_string (zorva::test::mixedScanTimeoutSeconds), "--jobs", "8",
                                   pathOf (pluginFolder.getFullPathName()) });

    // Status 1 means the scan was carried out but some file failed. A usage error would give 2 and
    // an entirely good folder 0.
    EXPECT_EQ (run.exitStatus, 1) << run.err;
    EXPECT_EQ (run.err, "");   // not a terminal: no progress line

    const auto document = parseJson (run.out);
    auto files = getFilesByPath (document);
    // Stops the test here if the counts differ, because everything below looks files up by path
    // and would only repeat the same failure in many forms.
    ASSERT_EQ (files.size(), TP::allBundlePaths.size());

    // Gives the path as the tool reports it, that of the bundle and not of the module binary
    // inside it. The same strings serve as keys into the JSON, as entries of the block list and as
    // the start of the table's lines.
    const auto pathFor = [&] (const char* name) { return pluginFolder.getChildFile (juce::String (name) + ".vst3").getFullPathName(); };
    const auto fileFor = [&] (const char* name) { return files[pathFor (name)]; };

    // Compares a good bundle with the class table its module was built from, entry by entry, so
    // the tool has to keep the order of the classes. A wrong count leaves only this lambda, as
    // ASSERT returns from the function it stands in: the checks of the other bundles still run,
    // but this bundle's outcome is then not looked at.
    const auto expectPlugins = [&] (const char* name, const auto& classes) {
        const auto plugins = fileFor (name)["plugins"];
        ASSERT_EQ (plugins.size(), (int) classes.size()) << name;

        for (int i = 0; i < (int) classes.size(); ++i)
        {
            EXPECT_EQ (plugins[i]["name"].toString(), classes[(size_t) i].name);
            EXPECT_EQ (plugins[i]["version"].toString(), classes[(size_t) i].version);
            EXPECT_EQ (plugins[i]["category"].toString(), classes[(size_t) i].subCategories);
            EXPECT_EQ ((bool) plugins[i]["isInstrument"], classes[(size_t) i].isInstrument);
            EXPECT_EQ ((int) plugins[i]["uniqueId"], classes[(size_t) i].uniqueId());
            EXPECT_EQ (plugins[i]["manufacturerName"].toString(), TP::vendor);
            EXPECT_EQ (plugins[i]["pluginFormatName"].toString(), "VST3");
            // Each plug-in points back to the bundle that holds it, so several plug-ins of one
            // bundle share this value.
            EXPECT_EQ (plugins[i]["fileOrIdentifier"].toString(), fileFor (name)["file"].toString());
        }

        EXPECT_EQ (fileFor (name)["outcome"].toString(), "scanned");
    };

    expectPlugins (TP::One::name, TP::One::classes);
    expectPlugins (TP::Three::name, TP::Three::classes);

    for (const auto& expected : expectedFailures)
    {
        const auto file = fileFor (expected.bundle);
        EXPECT_EQ (file["outcome"].toString(), expected.outcome) << expected.bundle;
        EXPECT_TRUE (file["failureReason"].toString().containsIgnoreCase (expected.reasonContains))
            << expected.bundle << ": " << file["failureReason"].toString();
        // A failed file must not carry any plug-ins, whatever stage its scan had reached.
        EXPECT_EQ (file["plugins"].size(), 0);

        if (expected.hasLog)
        {
            EXPECT_GT (file["lastLogLines"].size(), 0) << expected.bundle;
        }
    }

    const auto summary = document["summary"];
    // The totals follow from the bundles: two good ones and six failures make 8 files, and One's
    // single class plus Three's three make 4 plug-ins.
    EXPECT_EQ ((int) summary["files"], 8);
    EXPECT_EQ ((int) summary["plugins"], 4);
    EXPECT_EQ ((int) summary["failures"], 6);
    EXPECT_EQ ((int) summary["fromCache"], 0);
    // Only a lower bound, since how many scanners are started depends on how the files fall to the
    // jobs and on how many scanners die along the way.
    EXPECT_GE ((int) summary["scannersLaunched"], 1);
    EXPECT_EQ (document["failures"].size(), 6);
    EXPECT_EQ (document["plugins"].size(), 4);

    // The tool has already exited, so a scanner still running or a pipe still lying there now
    // would be one it failed to clean up.
    EXPECT_TRUE (folder.findRunningScanners().empty());
    EXPECT_TRUE (folder.findLeftoverPipes().isEmpty()) << folder.findLeftoverPipes().joinIntoString ("\n");

    // Every failure here was a scan that went wrong, so the plug-in list blocks each one.
    const auto xml = juce::parseXML (xmlFile);
    // Stops here if the list is missing or is not XML, because the pointer is dereferenced next.
    ASSERT_NE (xml, nullptr);
    juce::KnownPluginList list;
    list.recreateFromXml (*xml);
    EXPECT_EQ (list.getNumTypes(), 4);

    juce::StringArray failedPaths;

    for (const auto& expected : expectedFailures)
        failedPaths.add (pathFor (expected.bundle));

    // Neither the order of the list nor that of the table above is part of what is checked, so
    // both arrays are sorted the same way, with case respected, before they are compared.
    auto blocked = list.getBlacklistedFiles();
    blocked.sort (false);
    failedPaths.sort (false);
    EXPECT_EQ (blocked, failedPaths);

    // Read back from the cache with a scanner that could scan nothing, each failure is in the
    // table with the reason it was blocked for.
    const auto again = folder.run ({ "--scanner", "/bin/false", pathOf (pluginFolder.getFullPathName()) }, ToolTestFolder::wideTable);
    // Failures read from the cache count like fresh ones, so the status is still 1 although
    // nothing was scanned.
    EXPECT_EQ (again.exitStatus, 1) << again.err;
    EXPECT_EQ (again.err, "");

    // The length is passed along because the data is taken from a std::string. Without trimEnd the
    // final newline would leave an empty last line, and the check of the summary by its index
    // would look at that instead.
    const auto lines = juce::StringArray::fromLines (juce::String::fromUTF8 (again.out.data(), (int) again.out.size()).trimEnd());
    // indexOf matches whole lines and gives -1 when there is none. Index 0 is ruled out as well,
    // since the table has to come before the failures.
    const auto failed = lines.indexOf ("Failed (6):");
    ASSERT_GT (failed, 0) << again.out;

    for (const auto& expected : expectedFailures)
    {
        // The expected text ends at "blocked since" because what follows differs from run to run.
        // The reason is taken from the first run's JSON, so this shows that the cache stores it
        // word for word.
        const auto line = "  " + pathFor (expected.bundle) + ": " + fileFor (expected.bundle)["failureReason"].toString() + " (blocked since ";
        EXPECT_TRUE (std::any_of (lines.begin() + failed, lines.end(), [&] (const auto& l) { return l.startsWith (line); }))
            << line << "\n"
            << again.out;
    }

    // All 8 files come from the cache, the 6 failures included, which is why no scanner is
    // launched and /bin/false is never needed.
    EXPECT_EQ (lines[lines.size() - 1], "4 plug-ins in 8 files, 6 failed, 8 from the cache, 0 scanners launched");
}

//==============================================================================
namespace
{
    /** The four bundles the cache tests scan: two good, two that fail (fast). */
    struct CachedFolder
    {
        // Must stay the first member: the paths below are initialised by calls on it, and members
        // are initialised in the order they are declared.
        ToolTestFolder folder;
        juce::String one = folder.addBundle (TP::One::bundlePath);
        juce::String three = folder.addBundle (TP::Three::bundlePath);
        juce::String crash = folder.addBundle (TP::Crash::bundlePath);
        juce::String empty = folder.addBundle (TP::Empty::bundlePath);

        // The folder to scan, as a command-line argument. It holds all four bundles, so a full
        // scan gives 4 plug-ins and two failures.
        std::string plugins() const { return pathOf (folder.getPluginFolder().getFullPathName()); }
    };

    // Sets the time to the nanosecond, which lets a test put back exactly the time it read before.
    // ASSERT needs a function that returns void, and a failure leaves only this function, not the
    // test that called it.
    void setModificationTime (const juce::File& file, const timespec& time)
    {
        // utimensat takes the access time first and the modification time second; both get the
        // same value.
        const timespec times[2] { time, time };
        ASSERT_EQ (::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0), 0);
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If stat fails,
    // the test is marked as failed and the zeroed struct gives time 0.
    timespec getModificationTime (const juce::File& file)
    {
        struct stat info = {};
        EXPECT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
        return info.st_mtim;
    }

    /** Moves a file's modification time a minute on, as rebuilding it would. */
    void touchLater (const juce::File& file)
    {
        // Works from the file's own time and not from the clock, so the new time differs from the
        // old one even if both runs fall within the same tick.
        auto time = getModificationTime (file);
        time.tv_sec += 60;
        setModificationTime (file, time);
    }

    // One way to change a scanned folder, or to ask for a new scan, together with the bundles the
    // next run must then scan again. The others have to come from the cache.
    struct RescanCase
    {
        const char* description;
        // Applied between the first run, which fills the cache, and the second, which has to
        // notice the change.
        std::function<void (CachedFolder&)> change;
        // Placed before "--json" and the folder on the second run only, so the first and the third
        // run are the same in every case.
        std::vector<std::string> arguments;
        // A function and not a plain set, because the paths exist only once the test has made its
        // folder, long after this table was initialised.
        std::function<std::set<juce::String> (const CachedFolder&)> expectedRescans;
        // How many plug-ins bundle One lists after the change. Only replacing its module alters
        // this, from 1 to 3.
        int expectedPluginsInOne = 1;
    };

    // GoogleTest prints parameters through this operator; without it a failing case would be shown
    // as raw bytes.
    std::ostream& operator<< (std::ostream& out, const RescanCase& c) { return out << c.description; }

    // A bundle counts as changed by its module binary: the time and the size of that file each
    // suffice on their own, while the time of the bundle folder does not matter. The first case
    // passes a scanner that can scan nothing, so a needless scan would show up as new failures.
    const RescanCase rescanCases[] {
        { "nothing changed: no scanner is needed at all", [] (CachedFolder&) {}, { "--scanner", "/bin/false" }, [] (auto&) { return std::set<juce::String>(); } },

        { "the bundle folder touched but not its binary",
          [] (CachedFolder& f) { setModificationTime (juce::File (f.one), { 1000000, 0 }); },
          {},
          [] (auto&) { return std::set<juce::String>(); } },

        { "one binary touched",
          [] (CachedFolder& f) { touchLater (f.folder.getModuleBinary (f.one)); },
          {},
          [] (auto& f) { return std::set<juce::String> { f.one }; } },

        { "one binary grown, its time kept",
          [] (CachedFolder& f) {
              // The time is read before appending and put back afterwards, since appending moves
              // it. Only the size then differs, so this case fails if the cache compares nothing
              // but times.
              const auto binary = f.folder.getModuleBinary (f.one);
              const auto time = getModificationTime (binary);
              binary.appendText ("x");
              setModificationTime (binary, time);
          },
          {},
          [] (auto& f) { return std::set<juce::String> { f.one }; } },

        { "one binary replaced by another module's",
          [] (CachedFolder& f) {
              // The bundle keeps its path and name and only the module inside changes, so its
              // cached entry must give way to what the new module lists: three plug-ins where
              // there was one.
              f.folder.getModuleBinary (f.three).copyFileTo (f.folder.getModuleBinary (f.one));
          },
          {},
          [] (auto& f) { return std::set<juce::String> { f.one }; },
          (int) TP::Three::classes.size() },

        { "a failed bundle's binary touched",
          [] (CachedFolder& f) { touchLater (f.folder.getModuleBinary (f.crash)); },
          {},
          [] (auto& f) { return std::set<juce::String> { f.crash }; } },

        { "--retry-failed", [] (CachedFolder&) {}, { "--retry-failed" }, [] (auto& f) { return std::set<juce::String> { f.crash, f.empty }; } },

        { "--rescan", [] (CachedFolder&) {}, { "--rescan" }, [] (auto& f) { return std::set<juce::String> { f.one, f.three, f.crash, f.empty }; } }
    };

    class ZorvaScanRescans : public ::testing::TestWithParam<RescanCase>
    {};
}

// Runs the tool three times over one folder and one cache: to fill the cache, to see what a change
// makes it scan again, and to see that the results of that second scan were saved. Each run
// depends on what the one before left behind, so the order is fixed.
TEST_P (ZorvaScanRescans, OnlyChangedOrRequestedBundlesAreScannedAgain)
{
    const auto& testCase = GetParam();
    CachedFolder f;

    const auto first = f.folder.run ({ "--json", f.plugins() });
    // Crash and Empty fail, hence status 1. This and the next check stop the test early, because
    // the later counts mean something only if the first run started with an empty cache and
    // scanned all four.
    ASSERT_EQ (first.exitStatus, 1) << first.err;
    ASSERT_EQ (getPathsWhere (parseJson (first.out), true), std::set<juce::String>());

    testCase.change (f);

    auto arguments = testCase.arguments;
    arguments.insert (arguments.end(), { "--json", f.plugins() });
    const auto second = f.folder.run (arguments);
    const auto document = parseJson (second.out);
    // Taken after the change, with the paths of this very folder.
    const auto expected = testCase.expectedRescans (f);

    // The failed bundles fail again, from the cache or not.
    EXPECT_EQ (second.exitStatus, 1) << second.err;
    EXPECT_EQ (second.err, "");
    // Compares the sets of paths and not only their sizes, so scanning one wrong bundle in place
    // of a right one is noticed.
    EXPECT_EQ (getPathsWhere (document, false), expected);
    // The remainder of the four bundles. With --retry-failed two are expected to be scanned again,
    // so 4 - 2 = 2 come from the cache; with --rescan it is 4 - 4 = 0.
    EXPECT_EQ ((int) document["summary"]["fromCache"], 4 - (int) expected.size());
    // Holds in both directions: no scanner may start when nothing needs scanning, and at least one
    // must start when something does.
    EXPECT_EQ ((int) document["summary"]["scannersLaunched"] == 0, expected.empty());
    EXPECT_EQ (getFilesByPath (document)[f.one]["plugins"].size(), testCase.expectedPluginsInOne);
    // The crash stays a crash in every case, whether it was read back or scanned again, as none of
    // the changes repairs that bundle.
    EXPECT_EQ (getFilesByPath (document)[f.crash]["outcome"].toString(), "crashed");

    // What the second run found is what the third one reads back, with a scanner that could scan nothing.
    const auto third = f.folder.run ({ "--json", "--scanner", "/bin/false", f.plugins() });
    // All four, including those the second run scanned again, so that run must have written its
    // new results and kept the entries it did not touch.
    EXPECT_EQ ((int) parseJson (third.out)["summary"]["fromCache"], 4);
    EXPECT_EQ (getFilesByPath (parseJson (third.out))[f.one]["plugins"].size(), testCase.expectedPluginsInOne);
}

INSTANTIATE_TEST_SUITE_P (Cases, ZorvaScanRescans, ::testing::ValuesIn (rescanCases), NameFromDescription());

//==============================================================================
namespace
{
    /** What a run does with a file where its cache should be. */
    enum class CacheFate
    {
        usedQuietly,   // read as a cache, no warning
        rebuilt,       // one warning, then replaced by a good cache
        leftAlone,     // one warning on every run; scanned without it, never written
        refused        // exit 2 before scanning, nothing written
    };

    // A file put where the cache belongs, and what must become of it at each of the two places a
    // cache can be.
    struct CacheContents
    {
        const char* description;
        // Written byte for byte, so it need not be valid text.
        std::string contents;
        CacheFate atGivenPath, atOwnPath;   // --cache FILE, the default path in our own folder
    };

    std::ostream& operator<< (std::ostream& out, const CacheContents& c) { return out << c.description; }

    // Content that is not recognised as a cache is refused at a path the user named, because it
    // may be some other file of theirs, but replaced at the tool's own default path. A later
    // version is kept at both, and its number is computed so that it stays later when the current
    // version rises. The bytes of "not JSON" are split into two literals because E is a hex digit
    // and would otherwise become part of the \x7f escape.
    const CacheContents cacheContents[] {
        { "empty", "", CacheFate::usedQuietly, CacheFate::usedQuietly },
        { "not JSON", "\x7f"
                      "ELF\x02\x01",
          CacheFate::refused, CacheFate::rebuilt },
        { "cut short", R"({ "format": "zorva-plugin-scan-cache", "version": 1, "bundles": [ { "file": "/a.vst3", )",
          CacheFate::refused, CacheFate::rebuilt },
        { "another program's", R"({ "recentFiles": [ "/a.vst3" ] })", CacheFate::refused, CacheFate::rebuilt },
        { "a later version", R"({ "format": "zorva-plugin-scan-cache", "version": )" + std::to_string (zorva::ScanCache::currentVersion + 1) + R"(, "bundles": [] })",
          CacheFate::leftAlone, CacheFate::leftAlone },
        { "an older version", R"({ "format": "zorva-plugin-scan-cache", "version": 0, "bundles": [] })",
          CacheFate::rebuilt, CacheFate::rebuilt },
        { "an entry of the wrong shape", R"({ "format": "zorva-plugin-scan-cache", "version": 1, "bundles": [ { "file": 3 } ] })",
          CacheFate::rebuilt, CacheFate::rebuilt }
    };

    class ZorvaScanCacheContents : public ::testing::TestWithParam<CacheContents>
    {};
}

// Tries the same contents at both places, each time with two runs in a row. The second run shows
// whether the first one mended the file, left it as it was or refused to go on.
TEST_P (ZorvaScanCacheContents, AreUsedRebuiltLeftAloneOrRefusedAsTheirPathAllows)
{
    for (const bool givenPath : { true, false })
    {
        SCOPED_TRACE (givenPath ? "--cache FILE" : "the default path");
        // A new folder for each place, so a cache written in the first pass cannot serve the
        // second.
        ToolTestFolder folder;
        const auto one = folder.addBundle (TP::One::bundlePath);
        const auto cacheFile = givenPath ? folder.getCacheFile()
                                         : folder.getRoot().getChildFile ("cache/zorva/plugin-scan-cache.json");
        const auto fate = givenPath ? GetParam().atGivenPath : GetParam().atOwnPath;

        // The stream below does not create folders, so the one for the default path has to exist
        // first.
        ASSERT_TRUE (cacheFile.getParentDirectory().createDirectory());
        // The stream is a temporary that closes at the end of this statement, so the contents are
        // on disk before the mode is set and the tool starts. Binary mode keeps the bytes as
        // given.
        std::ofstream (pathOf (cacheFile.getFullPathName()), std::ios::binary) << GetParam().contents;
        ASSERT_EQ (::chmod (cacheFile.getFullPathName().toRawUTF8(), 0600), 0);

        // The second command line is spelled out without --cache, so that the tool has to find its
        // default path through the environment it is given. The scanner still has to be named.
        const auto commandLine = givenPath ? folder.makeCommandLine ({ "--json", pathOf (one) })
                                           : std::vector<std::string> { ZORVA_SCAN_PATH, "--scanner", pathOf (folder.getScanner().getFullPathName()),
                                                                        "--json", pathOf (one) };
        // The size is compared as well as the text, since turning the file into a string could
        // hide a difference in bytes that are not text.
        const auto unchanged = [&] { return cacheFile.loadFileAsString().toStdString() == GetParam().contents
                                         && cacheFile.getSize() == (juce::int64) GetParam().contents.size(); };

        for (int runNumber = 1; runNumber <= 2; ++runNumber)
        {
            SCOPED_TRACE ("run " + std::to_string (runNumber));
            const auto run = runProcess (commandLine, folder.makeEnvironment());
            // A cache left alone warns on both runs. One that is rebuilt warns on run 1 only, as
            // run 2 finds the good cache that run 1 wrote. One used quietly never warns.
            const auto warnsNow = fate == CacheFate::leftAlone || (fate == CacheFate::rebuilt && runNumber == 1);

            if (fate == CacheFate::refused)
            {
                // Both runs must be refused alike: nothing on stdout, one line that names the
                // file, and the file untouched. Skipping the rest is right here, since there is no
                // JSON to parse.
                EXPECT_EQ (run.exitStatus, 2);
                EXPECT_EQ (run.out, "");
                EXPECT_EQ (countLines (run.err), 1) << run.err;
                EXPECT_NE (run.err.find (pathOf (cacheFile.getFullPathName())), std::string::npos) << run.err;
                EXPECT_TRUE (unchanged());
                continue;
            }

            EXPECT_EQ (run.exitStatus, 0) << run.err;
            EXPECT_EQ (countLines (run.err), warnsNow ? 1 : 0) << run.err;
            // Comparing two booleans checks both directions: the word has to be there when a
            // warning is due and must be absent when none is. The next line does the same for the
            // file's path.
            EXPECT_EQ (run.err.find ("warning") != std::string::npos, warnsNow) << run.err;
            EXPECT_EQ (run.err.find (pathOf (cacheFile.getFullPathName())) != std::string::npos, warnsNow) << run.err;

            const auto document = parseJson (run.out);
            EXPECT_EQ (document["plugins"].size(), 1);
            // Run 1 never finds an entry, as none of the contents holds a valid one for this
            // bundle. Run 2 reads back the one that run 1 saved, except where the cache was left
            // alone and nothing was written.
            EXPECT_EQ ((int) document["summary"]["fromCache"], fate != CacheFate::leftAlone && runNumber == 2 ? 1 : 0);

            if (fate == CacheFate::leftAlone)
            {
                EXPECT_TRUE (unchanged());
            }
            else
            {
                // Reads the file with the library's own class after each run, so the first run
                // already has to leave a good cache, with One as its single entry.
                zorva::ScanCache rebuilt (cacheFile);
                EXPECT_TRUE (rebuilt.load().wasOk());
                EXPECT_EQ (rebuilt.getNumEntries(), 1);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, ZorvaScanCacheContents, ::testing::ValuesIn (cacheContents), NameFromDescription());

//==============================================================================
TEST (ZorvaScan, KnownPluginListLoadsIntoJuceWithTheFailuresBlocked)
{
    ToolTestFolder folder;
    const auto one = folder.addBundle (TP::One::bundlePath);
    const auto three = folder.addBundle (TP::Three::bundlePath);
    const auto crash = folder.addBundle (TP::Crash::bundlePath);
    const auto xmlFile = folder.getRoot().getChildFile ("known-plugins.xml");

    // --quiet silences stdout, but the failure still has to show in the exit status and in the
    // list.
    const auto run = folder.run ({ "--quiet", "--known-plugins", pathOf (xmlFile.getFullPathName()),
                                   pathOf (folder.getPluginFolder().getFullPathName()) });
    EXPECT_EQ (run.exitStatus, 1) << run.err;
    EXPECT_EQ (run.out, "");

    const auto xml = juce::parseXML (xmlFile);
    ASSERT_NE (xml, nullptr);

    juce::KnownPluginList list;
    list.recreateFromXml (*xml);

    std::set<juce::String> names;
    // Counted apart from the names, because a set drops duplicates: a plug-in listed twice would
    // pass the comparison of names but not this count.
    int numInThree = 0;

    for (const auto& type : list.getTypes())
    {
        names.insert (type.name);
        numInThree += type.fileOrIdentifier == three ? 1 : 0;
    }

    EXPECT_EQ (names, (std::set<juce::String> { TP::One::classes[0].name, TP::Three::classes[0].name,
                                                TP::Three::classes[1].name, TP::Three::classes[2].name }));
    EXPECT_EQ (numInThree, 3);
    // The good bundles must not be blocked, so the list holds the crashed one and nothing else.
    EXPECT_EQ (list.getBlacklistedFiles(), juce::StringArray (crash));

    // A JUCE host that checks its list against the files finds nothing to rescan.
    juce::VST3PluginFormat vst3;
    // JUCE answers false for a file that is not in the list or whose modification time differs
    // from the recorded one, so this also shows that the list was written with the right times.
    EXPECT_TRUE (list.isListingUpToDate (one, vst3));
    EXPECT_TRUE (list.isListingUpToDate (three, vst3));
}

//==============================================================================
TEST (ZorvaScan, TableListsPluginsThenFailuresThenASummary)
{
    ToolTestFolder folder;
    folder.addBundle (TP::One::bundlePath);
    folder.addBundle (TP::Three::bundlePath);
    const auto crash = folder.addBundle (TP::Crash::bundlePath);

    const auto run = folder.run ({ pathOf (folder.getPluginFolder().getFullPathName()) }, ToolTestFolder::wideTable);
    EXPECT_EQ (run.exitStatus, 1) << run.err;

    const auto lines = juce::StringArray::fromLines (juce::String (run.out).trimEnd());
    // The header, 4 plug-in rows, the failure heading, the failed file and its log line make 8
    // lines even before the summary.
    ASSERT_GE (lines.size(), 8) << run.out;

    EXPECT_TRUE (lines[0].startsWith ("Name")) << lines[0];

    for (auto* column : { "Manufacturer", "Version", "Category", "Instrument", "File" })
        EXPECT_TRUE (lines[0].contains (column)) << column;

    // Gives the first line that contains the text, or -1 when none does. The callers check the
    // result against a lower bound before using it as an index, which also catches the -1.
    const auto findLine = [&] (const juce::String& text) {
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].contains (text))
                return i;

        return -1;
    };

    // The second class of Three is its instrument, so its row must say so in both the category and
    // the instrument column. Row 0 is the header, hence an index of at least 1.
    const auto synth = findLine (TP::Three::classes[1].name);
    ASSERT_GE (synth, 1);
    EXPECT_TRUE (lines[synth].contains ("yes") && lines[synth].contains ("Instrument|Synth")) << lines[synth];

    const auto failed = findLine ("Failed (1):");
    // The failures come after the plug-ins. This also rules out -1, as synth is at least 1.
    ASSERT_GT (failed, synth);
    // The line right under the heading names the file with its reason, and the one after that
    // points to the log.
    EXPECT_TRUE (lines[failed + 1].contains (crash + ": crashed (signal 11)")) << lines[failed + 1];
    EXPECT_TRUE (lines[failed + 2].trim().startsWith ("log: ")) << lines[failed + 2];
    // Only the start is compared; the counts for the cache and the launched scanners follow it.
    EXPECT_TRUE (lines[lines.size() - 1].startsWith ("4 plug-ins in 3 files, 1 failed")) << lines[lines.size() - 1];
}

//==============================================================================
TEST (ZorvaScan, ProgressGoesToATerminalOnly)
{
    ToolTestFolder folder;
    folder.addBundle (TP::One::bundlePath);
    folder.addBundle (TP::Three::bundlePath);

    // The last argument gives the tool a terminal, which is what makes it show progress. The run
    // below goes without one.
    const auto onTerminal = runProcess (folder.makeCommandLine ({ pathOf (folder.getPluginFolder().getFullPathName()) }),
                                        folder.makeEnvironment(), true);
    EXPECT_EQ (onTerminal.exitStatus, 0);
    // Both files done, with One's single plug-in and Three's three making 4.
    EXPECT_NE (onTerminal.err.find ("[2/2] 4 plug-ins, 0 failed"), std::string::npos) << onTerminal.err;
    EXPECT_EQ (onTerminal.err.find ('\n'), std::string::npos) << "one line, rewritten in place";

    // The line is gone before the table comes.
    const std::string clearLine = "\r\033[K";
    // Guards the subtraction below: the sizes are unsigned, so a shorter output would wrap round
    // to a huge position.
    ASSERT_GE (onTerminal.err.size(), clearLine.size());
    // A carriage return and the escape sequence that erases to the end of the line have to be the
    // very last output on stderr, or remains of the progress would stand in front of the table.
    EXPECT_EQ (onTerminal.err.substr (onTerminal.err.size() - clearLine.size()), clearLine);

    // --rescan makes this run do real scanning. Otherwise it would read the first run's cache, and
    // the missing progress could simply mean that there was nothing to wait for.
    const auto piped = folder.run ({ "--rescan", pathOf (folder.getPluginFolder().getFullPathName()) });
    EXPECT_EQ (piped.exitStatus, 0);
    EXPECT_EQ (piped.err, "");
}

//==============================================================================
namespace
{
    /** Usage errors as the executable reports them: those found after parsing (the
        parser's own are in CommandLineTests), and a few of the parser's to show that
        they reach stderr the same way. */
    struct UsageError
    {
        const char* description;
        std::vector<std::string> arguments;   // "FILE" and "LINK" stand for a regular file and a dangling link
        std::string expectedError;            // the whole line; "ROOT" stands for the test's folder, "CWD" for the working directory
    };

    std::ostream& operator<< (std::ostream& out, const UsageError& c) { return out << c.description; }

    // The texts are compared whole, so a new wording in the tool has to be repeated here. The rows
    // with same.xml give a relative path and expect the full one in the message, hence the "CWD".
    const UsageError usageErrors[] {
        { "unknown option", { "--frobnicate" }, "unknown option --frobnicate (see --help)" },
        { "jobs attached and zero", { "-j0" }, "--jobs wants a whole number from 1 to 256, not \"0\" (see --help)" },
        { "an empty path", { "" }, "an empty path names no file or folder (see --help)" },
        { "the cache as the plug-in list", { "--cache", "same.xml", "--known-plugins", "same.xml" }, "CWD/same.xml cannot be both the cache and the plug-in list (see --help)" },
        { "a path that does not exist", { "/nonexistent" }, "/nonexistent: No such file or directory (see --help)" },
        { "a path in a folder that does not exist", { "/nonexistent/plugins" }, "/nonexistent/plugins: No such file or directory (see --help)" },
        { "a file that is no bundle", { "FILE" }, "ROOT/notes.txt: neither a VST3 bundle (*.vst3) nor a folder (see --help)" },
        { "a dangling link", { "LINK" }, "ROOT/Gone.vst3: No such file or directory (see --help)" },
        { "a scanner that is missing", { "--scanner", "/nonexistent/zorva-plugin-scanner" }, "the scanner /nonexistent/zorva-plugin-scanner does not exist; --scanner names another (see --help)" },
        { "a scanner not executable", { "--scanner", "FILE" }, "the scanner ROOT/notes.txt is not an executable file; --scanner names another (see --help)" },
        { "a scanner that is a folder", { "--scanner", "/usr/lib" }, "the scanner /usr/lib is not an executable file; --scanner names another (see --help)" },
        { "a plug-in list that is a device", { "--known-plugins", "/dev/null" }, "/dev/null is a character device, not a regular file (see --help)" },
        { "a JUnit report that is a device", { "--check", "--junit", "/dev/null" }, "/dev/null is a character device, not a regular file (see --help)" },
        { "the cache as the JUnit report", { "--check", "--cache", "same.xml", "--junit", "same.xml" }, "CWD/same.xml cannot be both the cache and the JUnit report (see --help)" },
        { "the plug-in list as the JUnit report", { "--check", "--known-plugins", "same.xml", "--junit", "same.xml" }, "CWD/same.xml cannot be both the plug-in list and the JUnit report (see --help)" },
        { "a cache that is no cache", { "--cache", "FILE" }, "ROOT/notes.txt is not JSON, not a ZORVA plug-in scan cache; it is left as it is (see --help)" }
    };

    class ZorvaScanUsageErrors : public ::testing::TestWithParam<UsageError>
    {};
}

TEST_P (ZorvaScanUsageErrors, GiveOneLineOnStderrAndStatus2)
{
    ToolTestFolder folder;
    const auto file = folder.getRoot().getChildFile ("notes.txt");
    const auto link = folder.getRoot().getChildFile ("Gone.vst3");
    ASSERT_TRUE (file.replaceWithText ("not a plug-in"));
    // The target is never created, so the link dangles. Its name ends in .vst3 so that the missing
    // target is what gets reported and not the wrong kind of name.
    ASSERT_TRUE (folder.getRoot().getChildFile ("nowhere").createSymbolicLink (link, true));

    auto arguments = GetParam().arguments;

    // Only an argument that is exactly "FILE" or "LINK" is replaced; the others pass through as
    // they are.
    for (auto& argument : arguments)
        argument = argument == "FILE" ? pathOf (file.getFullPathName())
                 : argument == "LINK" ? pathOf (link.getFullPathName())
                                      : argument;

    // Replaces every occurrence, so no expected text may contain ROOT or CWD with another meaning.
    const auto expectedError = juce::String (GetParam().expectedError)
                                   .replace ("ROOT", folder.getRoot().getFullPathName())
                                   .replace ("CWD", juce::File::getCurrentWorkingDirectory().getFullPathName());

    const auto run = folder.run (arguments);
    EXPECT_EQ (run.exitStatus, 2);
    EXPECT_EQ (run.out, "");
    EXPECT_EQ (run.err, "zorva-scan: " + expectedError.toStdString() + "\n");

    // Every one of them points to where the right spelling is.
    EXPECT_TRUE (juce::String (run.err).endsWith (" (see --help)\n")) << run.err;
    // An error of this kind must end the run before anything is written, so no cache may have
    // appeared.
    EXPECT_FALSE (folder.getCacheFile().exists());
}

INSTANTIATE_TEST_SUITE_P (Cases, ZorvaScanUsageErrors, ::testing::ValuesIn (usageErrors), NameFromDescription());

// Neither option needs a folder, a scanner or a prepared environment, so the tool is started bare.
TEST (ZorvaScan, HelpAndVersionExitZero)
{
    const auto version = runProcess ({ ZORVA_SCAN_PATH, "--version" });
    EXPECT_EQ (version.exitStatus, 0);
    EXPECT_EQ (version.out, "zorva-scan " + juce::String (zorva::projectVersion) + "\n");

    for (auto* option : { "--help", "-h" })
    {
        const auto help = runProcess ({ ZORVA_SCAN_PATH, option });
        EXPECT_EQ (help.exitStatus, 0) << option;
        // With 0 as the last position to try, rfind tests whether the text starts with this,
        // without searching the rest.
        EXPECT_EQ (help.out.rfind ("Usage: zorva-scan", 0), 0u) << help.out;
        EXPECT_EQ (help.err, "");
    }
}

//==============================================================================
namespace
{
    // A signal to end the tool with, and the status by which a shell recognises it.
    struct InterruptCase
    {
        const char* description;
        int signal;
        bool repeated;   // sent again and again while the first one is being handled
        int expectedStatus;
    };

    std::ostream& operator<< (std::ostream& out, const InterruptCase& c) { return out << c.description; }

    // The status is 128 plus the number of the signal: 2 gives 130 for SIGINT, 15 gives 143 for
    // SIGTERM and 1 gives 129 for SIGHUP. The tool has to exit with it by itself after cleaning
    // up; dying from the signal would leave no exit status to compare.
    const InterruptCase interruptCases[] {
        { "SIGINT", SIGINT, false, 130 },
        { "SIGTERM", SIGTERM, false, 143 },
        { "SIGHUP", SIGHUP, false, 129 },
        { "SIGINT repeated", SIGINT, true, 130 },
        { "SIGTERM repeated", SIGTERM, true, 143 }
    };

    class ZorvaScanInterrupted : public ::testing::TestWithParam<InterruptCase>
    {};

    using zorva::test::isProcessRunning;
    using zorva::test::waitUntil;

    /** Whether some scanner below the folder's runtime directory has logged its request for this bundle. */
    bool scannerIsScanning (const ToolTestFolder& folder, const juce::String& bundle)
    {
        // Searches all folders below "run" for scanner logs. It relies on the wording of the log
        // line: if that changed, this would stay false and the test waiting for it would run out
        // of time.
        for (const auto& entry : juce::RangedDirectoryIterator (folder.getRoot().getChildFile ("run"), true, zorva::ScannerMessages::logFileWildcard))
            if (entry.getFile().loadFileAsString().contains ("Scanning single plugin: " + bundle))
                return true;

        return false;
    }
}

// Interrupts the tool while a hanging plug-in keeps a scanner busy, then looks at what it leaves:
// no scanners, no pipes and a cache that can still be read.
TEST_P (ZorvaScanInterrupted, StopsTheScannersAndKeepsTheCacheWhole)
{
    const auto& c = GetParam();
    ToolTestFolder folder;
    const auto hang = folder.addBundle (TP::Hang::bundlePath);
    folder.addBundle (TP::One::bundlePath);

    // A limit of 120 s keeps the hanging bundle from timing out before the signal arrives, which
    // would give an ordinary result instead of an interruption.
    ToolProcess tool (folder.makeCommandLine ({ "--json", "--timeout", "120",
                                                pathOf (folder.getPluginFolder().getFullPathName()) }),
                      folder.makeEnvironment());

    // The signal must come while a scanner runs.
    ASSERT_TRUE (waitUntil ([&] { return ! folder.findRunningScanners().empty(); }));

    // Stops the test if the signal could not be sent, as it would then wait for a run that nothing
    // interrupts.
    ASSERT_EQ (::kill (tool.getPid(), c.signal), 0);

    // Signals sent at once would merge into one: keep sending until the tool is done, so
    // that some arrive while it stops the scanners, removes the pipes and saves the cache.
    while (c.repeated && isProcessRunning (tool.getPid()))
    {
        ::kill (tool.getPid(), c.signal);
        // A short pause spreads the signals over the whole of the shutdown without keeping the
        // processor busy.
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    const auto run = tool.wait();
    EXPECT_EQ (run.exitStatus, c.expectedStatus) << "signal " << run.terminationSignal;
    // No half-written JSON may reach a script that reads stdout; the interruption is reported on
    // stderr only.
    EXPECT_EQ (run.out, "");
    EXPECT_NE (run.err.find ("interrupted"), std::string::npos) << run.err;

    EXPECT_TRUE (folder.findRunningScanners().empty());
    EXPECT_TRUE (folder.findLeftoverPipes().isEmpty()) << folder.findLeftoverPipes().joinIntoString ("\n");

    // Whole, and without the hanging bundle: being interrupted is not its failure.
    zorva::ScanCache cache (folder.getCacheFile());
    EXPECT_TRUE (cache.load().wasOk());
    // Looks the bundle up with the stamp its module has now, so an entry for it would be found.
    // One is not checked, because whether it was finished before the signal depends on timing.
    EXPECT_EQ (cache.findCurrent (hang, zorva::ScanCache::ModuleStamp::read (juce::File (hang))), nullptr);
}

INSTANTIATE_TEST_SUITE_P (Signals, ZorvaScanInterrupted, ::testing::ValuesIn (interruptCases), NameFromDescription());

TEST (ZorvaScan, TheNextRunRemovesThePipesOfAKilledOne)
{
    ToolTestFolder folder;
    folder.addBundle (TP::Hang::bundlePath);
    const auto one = folder.addBundle (TP::One::bundlePath);

    {
        // The limit of 120 s keeps Hang's scanner alive until the tool is killed, so a pipe is in
        // use at that moment.
        ToolProcess killed (folder.makeCommandLine ({ "--no-cache", "--timeout", "120",
                                                      pathOf (folder.getPluginFolder().getFullPathName()) }),
                            folder.makeEnvironment());
        ASSERT_TRUE (waitUntil ([&] { return ! folder.findRunningScanners().empty(); }));
        ::kill (killed.getPid(), SIGKILL);
        // SIGKILL cannot be caught, so the tool gets no chance to clean up. That it ended by this
        // signal shows it had not finished before.
        EXPECT_EQ (killed.wait().terminationSignal, SIGKILL);
    }

    // Its orphaned scanners are this test's to end; what they leave is the next run's to clear.
    for (const auto pid : folder.findRunningScanners())
        ::kill (pid, SIGKILL);

    // A kill returns before the process is gone, so the test waits for that before it looks at
    // what is left.
    ASSERT_TRUE (waitUntil ([&] { return folder.findRunningScanners().empty(); }));
    // Makes sure there is something to clear; without this the last check could pass with no
    // cleaning done at all.
    ASSERT_FALSE (folder.findLeftoverPipes().isEmpty()) << "SIGKILL leaves them";

    // Scans only One, so it ends quickly and with status 0, yet it has to clear away what the
    // other run left.
    const auto next = folder.run ({ "--no-cache", pathOf (one) });
    EXPECT_EQ (next.exitStatus, 0) << next.err;
    EXPECT_TRUE (folder.findLeftoverPipes().isEmpty()) << folder.findLeftoverPipes().joinIntoString ("\n");
}

TEST (ZorvaScan, TimeWhileTheToolIsStoppedDoesNotCountAgainstAPlugin)
{
    ToolTestFolder folder;
    const auto hang = folder.addBundle (TP::Hang::bundlePath);
    constexpr double timeLimit = 3.0, stoppedFor = 5.0;   // stopped for less than a scanner waits for pings

    ToolProcess tool (folder.makeCommandLine ({ "--json", "--no-cache", "--timeout", "3", pathOf (hang) }),
                      folder.makeEnvironment());

    // Stopped once its time limit runs, for longer than the limit: as by Ctrl-Z, a debugger or a suspend.
    ASSERT_TRUE (waitUntil ([&] { return scannerIsScanning (folder, hang); }));
    // SIGSTOP cannot be caught or ignored, so the tool stands still at once with no chance to note
    // the time. It is sent only after the scanner has logged its request, when the limit is
    // already running.
    ASSERT_EQ (::kill (tool.getPid(), SIGSTOP), 0);
    std::this_thread::sleep_for (std::chrono::duration<double> (stoppedFor));
    ASSERT_EQ (::kill (tool.getPid(), SIGCONT), 0);

    const auto run = tool.wait();
    EXPECT_EQ (run.exitStatus, 1) << run.err;
    const auto file = getFilesByPath (parseJson (run.out))[hang];

    // The plug-in still hangs and times out, but only after it had its time while the tool ran
    // (the tool cannot tell the first half second or so of a stop from a busy machine).
    EXPECT_EQ (file["outcome"].toString(), "timedOut");
    EXPECT_EQ (file["failureReason"].toString(), "timed out after 3 s");
    // The seconds include the stop: 3 of its own time and 5 stopped, less 1 of tolerance, make at
    // least 7. If the stop counted against the plug-in, it would be failed on waking, after about
    // 5 s, and fall short of that.
    EXPECT_GE ((double) file["scanSeconds"], timeLimit + stoppedFor - 1.0);
}

TEST (ZorvaScan, AStopLongerThanTheScannersPatienceFailsNoHealthyPlugin)
{
    // Scanners give up on a coordinator that has not pinged them for 8 s, and while the
    // tool is stopped (Ctrl-Z for a while) it pings nobody.
    ToolTestFolder folder;
    const juce::File three (folder.addBundle (TP::Three::bundlePath));
    // Enough files for two jobs that some are being scanned when the stop comes and many are still
    // waiting when it ends.
    constexpr int numBundles = 60;

    // Starts at 1 because the original counts as the first bundle: 59 copies and Three itself make
    // 60.
    for (int i = 1; i < numBundles; ++i)
    {
        const auto copy = three.getSiblingFile ("Copy" + juce::String (i) + ".vst3");
        ASSERT_TRUE (three.copyDirectoryTo (copy));
        // A copied bundle still holds Three.so, while its module is looked for under the bundle's
        // own name, for example Copy1.so. Without the renaming the copies would have no module to
        // load.
        ASSERT_TRUE (folder.getModuleBinary (copy.getFullPathName()).getSiblingFile (juce::String (TP::Three::name) + ".so").moveFileTo (folder.getModuleBinary (copy.getFullPathName())));
    }

    ToolProcess tool (folder.makeCommandLine ({ "--json", "--no-cache", "--jobs", "2", "--timeout", "5",
                                                pathOf (folder.getPluginFolder().getFullPathName()) }),
                      folder.makeEnvironment());

    ASSERT_TRUE (waitUntil ([&] { return ! folder.findRunningScanners().empty(); }));
    ASSERT_EQ (::kill (tool.getPid(), SIGSTOP), 0);
    // 10 s is longer than the 8 s a scanner waits for a ping, and also longer than the plug-ins'
    // limit of 5 s, so both would strike if the stop were held against them.
    std::this_thread::sleep_for (std::chrono::seconds (10));
    ASSERT_EQ (::kill (tool.getPid(), SIGCONT), 0);

    const auto run = tool.wait();
    const auto document = parseJson (run.out);
    EXPECT_EQ (run.exitStatus, 0) << run.err;
    EXPECT_EQ ((int) document["summary"]["failures"], 0) << juce::JSON::toString (document["failures"]);
    // 60 bundles with 3 plug-ins each make 180, so no file may be dropped while the scanners are
    // replaced.
    EXPECT_EQ ((int) document["summary"]["plugins"], numBundles * (int) TP::Three::classes.size());
}

//==============================================================================
TEST (ZorvaScan, WithNoPathsListsTheZamPluginsDebianInstalls)
{
    juce::Array<juce::File> zamBundles;

    // VST3 bundles are folders, so only folders are looked for, and only directly in this one.
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/usr/lib/vst3"), false, "Za*.vst3", juce::File::findDirectories))
        zamBundles.add (entry.getFile());

    if (zamBundles.isEmpty())
        GTEST_SKIP() << "no zam-plugins in /usr/lib/vst3";

    // No ~/.vst3, and the scanner found beside zorva-scan as an installed one would be.
    ToolTestFolder folder;
    auto environment = folder.makeEnvironment();
    environment["HOME"] = pathOf (folder.getRoot().getChildFile ("home").getFullPathName());

    // Some of them are slow to load (ZamVerb); on a busy machine the default limit is not enough.
    const auto limit = std::to_string (std::chrono::duration_cast<std::chrono::seconds> (zorva::test::eventTimeout).count());
    const auto run = runProcess ({ ZORVA_SCAN_PATH, "--json", "--timeout", limit }, environment);
    const auto document = parseJson (run.out);
    auto files = getFilesByPath (document);

    // No path is given, so everything installed in the default places is scanned: any other bundle
    // there that fails would fail this test too.
    EXPECT_EQ (run.exitStatus, 0) << run.err;
    EXPECT_EQ ((int) document["summary"]["failures"], 0);
    // At least as many, because other plug-ins may be installed beside these.
    EXPECT_GE (files.size(), (size_t) zamBundles.size());

    for (const auto& bundle : zamBundles)
    {
        const auto file = files[bundle.getFullPathName()];
        EXPECT_EQ (file["outcome"].toString(), "scanned") << bundle.getFullPathName();
        // Stops before the first entry is read if there is not exactly one plug-in.
        ASSERT_EQ (file["plugins"].size(), 1) << bundle.getFullPathName();
        EXPECT_EQ (file["plugins"][0]["name"].toString(), bundle.getFileNameWithoutExtension());
        EXPECT_EQ (file["plugins"][0]["manufacturerName"].toString(), "Damien Zammit");
    }

    // The default cache is under $XDG_CACHE_HOME.
    EXPECT_TRUE (folder.getRoot().getChildFile ("cache/zorva/plugin-scan-cache.json").existsAsFile());
}

//==============================================================================
TEST (ZorvaScan, ADeathAfterEarlierFilesFailsNoFileThatPassesAloneInTheJsonTheTableTheListAndTheCache)
{
    // One scanner in path order: Crash, LateCrash, One, Victim. LateCrash's thread kills the
    // scanner while it scans the victim, and only when the victim asks for it.
    ToolTestFolder folder;
    // Its crash is its own fault, so it is the one file here that must stay failed and blocked.
    const auto crash = folder.addBundle (TP::Crash::bundlePath);
    folder.addBundle (TP::LateCrash::bundlePath);
    folder.addBundle (TP::One::bundlePath);
    const auto victim = folder.addBundle (TP::Victim::bundlePath);

    auto environment = folder.makeEnvironment (ToolTestFolder::wideTable);
    // So long a delay keeps LateCrash's thread from ending the scanner by itself, which leaves the
    // moment to the victim.
    environment[TP::LateCrash::delayVariable] = "600000";

    const auto xmlFile = folder.getRoot().getChildFile ("known-plugins.xml");
    const auto pluginFolder = pathOf (folder.getPluginFolder().getFullPathName());
    // A single job puts all four files on one queue, so LateCrash and the victim can share a
    // scanner; with more they might never meet.
    const auto first = runProcess (folder.makeCommandLine ({ "--json", "--jobs", "1", "--known-plugins", pathOf (xmlFile.getFullPathName()), pluginFolder }),
                                   environment);

    EXPECT_EQ (first.exitStatus, 1) << first.err;
    const auto document = parseJson (first.out);
    EXPECT_EQ ((int) document["summary"]["failures"], 1);
    // LateCrash, One and the victim list one plug-in each. LateCrash passes here, as with this
    // delay it does no harm when it is alone.
    EXPECT_EQ ((int) document["summary"]["plugins"], 3);
    ASSERT_EQ (document["failures"].size(), 1);
    EXPECT_EQ (document["failures"][0]["file"].toString(), crash);

    auto files = getFilesByPath (document);
    EXPECT_EQ (files[victim]["outcome"].toString(), "scanned");
    // The file passes, but the note keeps the record that a scanner died during its scan. The
    // crash itself gets no note, since there the death is the outcome.
    EXPECT_TRUE (files[victim]["note"].toString().contains ("crashed (signal 11) while scanning this file"))
        << files[victim]["note"].toString();
    EXPECT_TRUE (files[crash]["note"].isVoid());

    const auto xml = juce::parseXML (xmlFile);
    ASSERT_NE (xml, nullptr);
    juce::KnownPluginList list;
    list.recreateFromXml (*xml);
    EXPECT_EQ (list.getBlacklistedFiles(), juce::StringArray (crash));
    EXPECT_EQ (list.getNumTypes(), 3);

    // The cache agrees: the victim is listed from it, only the crash is blocked.
    EXPECT_FALSE (folder.getCacheFile().loadFileAsString().contains ("\"note\""));
    const auto second = runProcess (folder.makeCommandLine ({ "--json", pluginFolder }), environment);
    const auto cached = parseJson (second.out);
    // All four are read back, so the victim's success was saved as such and not as the crash its
    // first attempt ended in.
    EXPECT_EQ ((int) cached["summary"]["fromCache"], 4);
    EXPECT_EQ ((int) cached["summary"]["failures"], 1);
    EXPECT_EQ (getFilesByPath (cached)[victim]["outcome"].toString(), "scanned");

    // The table says it too.
    const auto table = runProcess (folder.makeCommandLine ({ "--no-cache", "--jobs", "1", pluginFolder }), environment);
    // The note is not kept in the cache, so this run goes without one and has to meet the death
    // again in order to print it.
    EXPECT_NE (table.out.find ("Notes:\n  " + victim.toStdString() + ": the scanner crashed (signal 11) while scanning this file"),
               std::string::npos)
        << table.out;
}

TEST (ZorvaScan, AScannerThatStopsItselfIsAHangOfItsFileBlockedInTheListAndTheCacheWithOneOrSeveralScanners)
{
    // One, StopSelf, Three in path order: with one scanner StopSelf's is the scanner that served
    // One, and it is confirmed alone before it is failed. The silence gives it away long before
    // the time limit, which only a machine too busy to list it at all would reach.
    for (const auto* jobs : { "1", "3" })
    {
        // Names the number of jobs in any failure, as both passes share the same checks.
        SCOPED_TRACE (std::string ("jobs: ") + jobs);
        ToolTestFolder folder;
        folder.addBundle (TP::One::bundlePath);
        const auto stopSelf = folder.addBundle (TP::StopSelf::bundlePath);
        folder.addBundle (TP::Three::bundlePath);

        const auto xmlFile = folder.getRoot().getChildFile ("known-plugins.xml");
        const auto pluginFolder = pathOf (folder.getPluginFolder().getFullPathName());
        // The outcome must be "stoppedAnswering" and not "timedOut", so the limit is set well
        // beyond the time it takes to notice the silence.
        const auto first = folder.run ({ "--json", "--jobs", jobs, "--timeout", "30",
                                         "--known-plugins", pathOf (xmlFile.getFullPathName()), pluginFolder });

        EXPECT_EQ (first.exitStatus, 1) << first.err;
        const auto document = parseJson (first.out);
        EXPECT_EQ ((int) document["summary"]["failures"], 1);
        // 1 from One and 3 from Three: the scanner that stopped must take neither its earlier file
        // nor a later one down with it.
        EXPECT_EQ ((int) document["summary"]["plugins"], (int) (TP::One::classes.size() + TP::Three::classes.size()));
        const auto file = getFilesByPath (document)[stopSelf];
        EXPECT_EQ (file["outcome"].toString(), "stoppedAnswering");
        EXPECT_EQ (file["failureReason"].toString(), "stopped answering: its process was stopped");

        const auto xml = juce::parseXML (xmlFile);
        ASSERT_NE (xml, nullptr);
        juce::KnownPluginList list;
        list.recreateFromXml (*xml);
        EXPECT_EQ (list.getBlacklistedFiles(), juce::StringArray (stopSelf));

        // The cache keeps it blocked, with its reason, until --retry-failed.
        const auto second = folder.run ({ "--json", pluginFolder });
        // Read without --retry-failed, so the failure has to come from the cache, with its outcome
        // unchanged.
        const auto cached = getFilesByPath (parseJson (second.out))[stopSelf];
        EXPECT_TRUE ((bool) cached["fromCache"]);
        EXPECT_EQ (cached["outcome"].toString(), "stoppedAnswering");

        // Scanned anew, the file fails in the same way. The flag "fromCache" tells this apart from
        // reading the old entry again.
        const auto retried = folder.run ({ "--json", "--retry-failed", "--timeout", "30", pluginFolder });
        const auto again = getFilesByPath (parseJson (retried.out))[stopSelf];
        EXPECT_FALSE ((bool) again["fromCache"]);
        EXPECT_EQ (again["outcome"].toString(), "stoppedAnswering");
    }
}

TEST (ZorvaScan, APlugInThatKillsItsScannerLaterIsFailedInTheJsonTheTableTheListAndTheCache)
{
    struct Case
    {
        const char* name;
        std::vector<const char*> bundles;
        // The name without its extension, compared with each bundle below to find which path must
        // be failed.
        const char* culprit;
        const char* jobs;
        const char* outcome;
        // Compared separately, because the reason for a crash after listing has the elapsed
        // seconds in the middle, and they vary.
        juce::String reasonStart, reasonEnd;
    };

    // In path order. With one scanner the victim sets off LateCrash's thread while it is scanned;
    // UnloadCrash kills its scanner, whichever it is, when that quits.
    const Case cases[] {
        { "crash at unload, one scanner", { TP::One::bundlePath, TP::Three::bundlePath, TP::UnloadCrash::bundlePath }, TP::UnloadCrash::name, "1", "diedAtUnload", "crashed when it was unloaded (signal 11)", "" },
        { "crash at unload, several scanners", { TP::One::bundlePath, TP::Three::bundlePath, TP::UnloadCrash::bundlePath }, TP::UnloadCrash::name, "3", "diedAtUnload", "crashed when it was unloaded (signal 11)", "" },
        { "crash after listing, one scanner", { TP::LateCrash::bundlePath, TP::One::bundlePath, TP::Victim::bundlePath }, TP::LateCrash::name, "1", "diedAfterListing", "crashed ", " s after it was listed (signal 11)" }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ToolTestFolder folder;
        juce::String culprit, one;
        // The plug-ins that must survive: with UnloadCrash 1 from One and 3 from Three, so 4; with
        // LateCrash 1 from One and 1 from the victim, so 2.
        int numGoodPlugins = 0;

        for (const auto* bundle : c.bundles)
        {
            const auto path = folder.addBundle (bundle);

            if (juce::File (bundle).getFileNameWithoutExtension() == c.culprit)
                culprit = path;
            else
                numGoodPlugins += juce::String (bundle).contains (TP::Three::name) ? (int) TP::Three::classes.size() : 1;

            // Every case includes One, whose module later takes the place of the culprit's.
            if (juce::String (bundle) == TP::One::bundlePath)
                one = path;
        }

        // LateCrash kills a reused scanner only when the victim asks for it, however slow the
        // machine; alone, after that, by itself.
        auto environment = folder.makeEnvironment (ToolTestFolder::wideTable);
        // The path lies in this case's own folder, so whatever one case leaves there cannot reach
        // the next.
        environment[TP::LateCrash::armFileVariable] = folder.getRoot().getChildFile ("late-crash-armed").getFullPathName().toStdString();
        // Every run of a case gets the same environment, so the culprit finds the same conditions
        // when it is retried.
        const auto run = [&] (const std::vector<std::string>& arguments) { return runProcess (folder.makeCommandLine (arguments), environment); };

        const auto xmlFile = folder.getRoot().getChildFile ("known-plugins.xml");
        const auto pluginFolder = pathOf (folder.getPluginFolder().getFullPathName());
        const auto first = run ({ "--json", "--jobs", c.jobs, "--known-plugins", pathOf (xmlFile.getFullPathName()), pluginFolder });

        EXPECT_EQ (first.exitStatus, 1) << first.err;
        const auto document = parseJson (first.out);
        EXPECT_EQ ((int) document["summary"]["failures"], 1);
        EXPECT_EQ ((int) document["summary"]["plugins"], numGoodPlugins);
        const auto file = getFilesByPath (document)[culprit];
        EXPECT_EQ (file["outcome"].toString(), c.outcome);
        EXPECT_TRUE (file["failureReason"].toString().startsWith (c.reasonStart)) << file["failureReason"].toString();
        EXPECT_TRUE (file["failureReason"].toString().endsWith (c.reasonEnd)) << file["failureReason"].toString();
        // The culprit had listed its plug-ins before it killed the scanner; once it is failed,
        // they have to be taken back.
        EXPECT_EQ (file["plugins"].size(), 0);

        const auto xml = juce::parseXML (xmlFile);
        ASSERT_NE (xml, nullptr);
        juce::KnownPluginList list;
        list.recreateFromXml (*xml);
        EXPECT_EQ (list.getBlacklistedFiles(), juce::StringArray (culprit));
        // The withdrawn plug-ins must be missing from the list file too, not only from the JSON.
        EXPECT_EQ (list.getNumTypes(), numGoodPlugins);

        // The cache agrees, and keeps it blocked until --retry-failed; the table names it.
        const auto second = run ({ pluginFolder });
        // Here the whole reason can be compared, seconds included, because this run reads it from
        // the cache instead of measuring it again.
        EXPECT_NE (second.out.find (culprit.toStdString() + ": " + file["failureReason"].toString().toStdString()), std::string::npos)
            << second.out;
        EXPECT_NE (second.out.find ("--retry-failed"), std::string::npos) << second.out;

        // Retried, it is watched alone as the search watched it, and fails the same way again.
        const auto retried = run ({ "--json", "--jobs", c.jobs, "--retry-failed", pluginFolder });
        const auto again = getFilesByPath (parseJson (retried.out))[culprit];
        EXPECT_FALSE ((bool) again["fromCache"]);
        EXPECT_EQ (again["outcome"].toString(), c.outcome);
        // Measured afresh, the seconds may differ from the first run's, so again only the start
        // and the end are compared.
        EXPECT_TRUE (again["failureReason"].toString().startsWith (c.reasonStart)) << again["failureReason"].toString();
        EXPECT_TRUE (again["failureReason"].toString().endsWith (c.reasonEnd)) << again["failureReason"].toString();

        // Fixed (its module replaced by a good one), it is watched the same way, and passes.
        ASSERT_TRUE (folder.getModuleBinary (one).copyFileTo (folder.getModuleBinary (culprit)));
        // The replaced binary no longer matches the cached failure, so the file is scanned again
        // without --retry-failed. It now holds One's module and therefore lists 1 plug-in.
        const auto fixed = getFilesByPath (parseJson (run ({ "--json", "--jobs", c.jobs, pluginFolder }).out))[culprit];
        EXPECT_FALSE ((bool) fixed["fromCache"]);
        EXPECT_EQ (fixed["outcome"].toString(), "scanned") << fixed["failureReason"].toString();
        EXPECT_EQ (fixed["plugins"].size(), 1);
    }
}
