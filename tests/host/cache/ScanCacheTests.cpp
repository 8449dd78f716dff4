/*
 * Fills scan caches from a small fake bundle, saves them, loads them into a fresh ScanCache and
 * compares; other cache files are written by hand to see which are accepted, refused whole or left
 * alone. An entry is found by its path, and as current only with the stamp it was stored with. The
 * index beside the JSON file is a second copy of the entries, tied to one state of that file, so
 * round trips run with it and without it. Saving merges with the disk under a lock, so the order
 * of load and save calls matters where several caches share a path.
 */
#include "HostTestSupport.h"

#include <JuceDescriptions.h>

#include <zorva/discovery/BundleFinder.h>
#include <zorva/cache/ScanCache.h>
#include <zorva/cache/ScanCacheIndex.h>
#include <zorva/cache/CacheFileIo.h>
#include <zorva/cache/OutputFile.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace
{
    using zorva::FileScanResult;
    using zorva::ScanCache;
    using Outcome = FileScanResult::Outcome;

    /** A folder with one fake bundle, Fake.vst3, whose "module" is a few bytes:
        only its size and time matter to the cache.
    */
    class ScanCacheTest : public ::testing::Test
    {
    protected:
        // Has to stay the first member: bundle, binary and cacheFile are built from it, and
        // members are initialised in the order they are declared. The "cache" folder of cacheFile
        // does not exist at first. save() makes it, but a test that writes the file by hand has to
        // create it beforehand.
        zorva::test::ScratchDirectory scratch;
        juce::File bundle = scratch.getFile().getChildFile ("Fake.vst3");
        juce::File binary = bundle.getChildFile ("Contents/" + getArchFolder() + "/Fake.so");
        juce::File cacheFile = scratch.getFile().getChildFile ("cache/scan.json");

        // The binary gets the six bytes of "module", the size that later tests expect in its
        // stamp. A failed ASSERT here keeps the test body from running, so no test works on half a
        // bundle.
        void SetUp() override
        {
            ASSERT_TRUE (binary.getParentDirectory().createDirectory());
            ASSERT_TRUE (binary.replaceWithText ("module"));
        }

        // The folder name is taken from a plug-in that was built for these tests, for example
        // x86_64-linux on such a machine, so the fake binary lies under the architecture of the
        // machine that runs the tests.
        static juce::String getArchFolder()
        {
            return juce::File (ZorvaTestPlugins::One::bundlePath).getChildFile ("Contents").findChildFiles (juce::File::findDirectories, false, "*-linux")[0].getFileName();
        }

        // The stamp is read from the disk at the moment of the call, so an entry made after the
        // binary changed carries the new stamp. juce::Time counts months from 0, which makes the 5
        // June, and the final false means UTC, so the instant is the same in any time zone.
        ScanCache::Entry makeEntry (Outcome outcome) const
        {
            ScanCache::Entry entry;
            entry.result.file = bundle.getFullPathName();
            entry.result.outcome = outcome;
            entry.module = ScanCache::ModuleStamp::read (bundle);
            entry.scannedAt = juce::Time (2026, 5, 4, 3, 2, 1, 0, false);
            return entry;
        }

        /** Stores the entry alone, saves it and loads the file into 'loaded': its entry as read back, or nullptr.
            Read through the index the save made, or from the file alone as a cache without one is. */
        const ScanCache::Entry* saveAndReload (const ScanCache::Entry& entry, ScanCache& loaded, bool throughIndex = true) const
        {
            // This cache has not loaded the file, which may still hold the entry of an earlier
            // pass of the caller's loop. Both have the same bundle path, so the entry stored here
            // takes the place of the old one when save() merges them.
            ScanCache cache (cacheFile);
            cache.store (entry);

            if (! cache.save().wasOk())
                return nullptr;

            const auto index = cacheFile.getSiblingFile (cacheFile.getFileName() + ".index");

            // The order of the conditions matters. The index must exist even when it is about to
            // be deleted, which proves that save() made one; only then is it removed, and the load
            // comes last so that it sees the folder in the wanted state.
            if (! index.existsAsFile() || (! throughIndex && ! index.deleteFile()) || ! loaded.load().wasOk())
                return nullptr;

            // The entry belongs to 'loaded', which is why the caller passes that cache in: it has
            // to outlive every use of the pointer.
            return loaded.findCurrent (entry.result.file, entry.module);
        }
    };

    /** A cache file as only its owner may write it: anything else is not trusted. */
    bool writePrivately (const juce::File& file, const juce::String& text)
    {
        // The mode is set after the text is written, because JUCE writes a temporary file and
        // moves it into place, and the new file starts with the mode that the umask gives it. The
        // file is therefore a new one each time, even for the same text, which the index tests
        // rely on.
        return file.replaceWithText (text) && ::chmod (file.getFullPathName().toRawUTF8(), 0600) == 0;
    }

    // Sets the access and the modification time to the same value, to the nanosecond. The ASSERT
    // returns from this helper alone; the calling test is marked as failed but goes on.
    void setTime (const juce::File& file, timespec time)
    {
        const timespec times[2] { time, time };
        ASSERT_EQ (::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0), 0);
    }

    // Read with stat because juce::Time holds only milliseconds, and one case below moves the time
    // by a single nanosecond.
    timespec getTime (const juce::File& file)
    {
        struct stat info = {};
        ::stat (file.getFullPathName().toRawUTF8(), &info);
        return info.st_mtim;
    }
}

//==============================================================================
TEST_F (ScanCacheTest, ModuleStampFollowsTheBinaryNotTheBundleFolder)
{
    // One way to touch the bundle, and whether the stamp read afterwards must differ from the one
    // read before.
    struct Change
    {
        const char* description;
        std::function<void()> apply;
        bool changesStamp;
    };

    // Each change touches one thing. The modulo turns 999999999 + 1 into 0, since utimensat
    // refuses a nanosecond field of a full second. Appending a byte takes the size from 6 to 7 and
    // the old time is put back, so the size alone has to give the change away. The removal must
    // stay last, as the check after the loop needs the binary gone.
    const Change changes[] {
        { "nothing", [] {}, false },
        { "the bundle folder's time", [&] { setTime (bundle, { 12345, 0 }); }, false },
        { "the binary's time, by a nanosecond", [&] { auto t = getTime (binary); t.tv_nsec = (t.tv_nsec + 1) % 1000000000; setTime (binary, t); }, true },
        { "the binary's size, its time kept", [&] { const auto t = getTime (binary); binary.appendText ("!"); setTime (binary, t); }, true },
        { "the binary removed", [&] { binary.deleteFile(); }, true }
    };

    for (const auto& change : changes)
    {
        SCOPED_TRACE (change.description);
        // Writing the binary anew undoes the change of the pass before. The stamp to compare with
        // is read only after that, so the new time of this write does not count as a change.
        ASSERT_TRUE (binary.replaceWithText ("module"));
        const auto before = ScanCache::ModuleStamp::read (bundle);
        change.apply();
        EXPECT_EQ (ScanCache::ModuleStamp::read (bundle) != before, change.changesStamp);
    }

    // The last case has removed the binary, and a size of -1 is how a stamp says that there is no
    // module. An empty binary would have size 0, so the two stay apart.
    EXPECT_EQ (ScanCache::ModuleStamp::read (bundle).size, -1);
}

TEST_F (ScanCacheTest, SingleFileBundleIsItsOwnModule)
{
    const auto single = scratch.getFile().getChildFile ("Single.vst3");
    ASSERT_TRUE (single.replaceWithText ("12345"));
    // A bundle that is a plain file has no Contents folder to look in, so the stamp is that of the
    // file itself: five bytes for "12345".
    EXPECT_EQ (ScanCache::ModuleStamp::read (single).size, 5);
}

TEST_F (ScanCacheTest, ModuleStampIsOfTheBinaryBundleFinderNamesOrOfNone)
{
    const auto folderAsBinary = scratch.getFile().getChildFile ("Folder.vst3");
    // Makes a folder exactly where the binary should be. Something does exist at that path, so a
    // test for mere existence would take it for a module.
    ASSERT_TRUE (zorva::BundleFinder::getModuleBinary (folderAsBinary).createDirectory());
    const auto contentsAFile = scratch.getFile().getChildFile ("ContentsFile.vst3");
    ASSERT_TRUE (contentsAFile.createDirectory() && contentsAFile.getChildFile ("Contents").replaceWithText ("not a folder"));

    // The paths go from a whole bundle to ones that cannot exist, such as a bundle below a regular
    // file. Their order matters in one place: the second pair is picked out by its index after
    // this list.
    const std::pair<const char*, juce::File> bundles[] {
        { "a bundle", bundle },
        { "a bundle without its binary", scratch.getFile().getChildFile ("Empty.vst3") },
        { "a bundle whose binary is a folder", folderAsBinary },
        { "a bundle whose Contents is a file", contentsAFile },
        { "nothing at all", scratch.getFile().getChildFile ("Missing.vst3") },
        { "below a file", binary.getChildFile ("Below.vst3") }
    };

    // Gives the second bundle its Contents folder and nothing inside, so it is a bundle that lacks
    // only its binary.
    ASSERT_TRUE (bundles[1].second.getChildFile ("Contents").createDirectory());

    for (const auto& [description, path] : bundles)
    {
        SCOPED_TRACE (description);
        const auto expected = zorva::BundleFinder::getModuleBinary (path);
        // The expected size comes from the path that BundleFinder names, so the two classes must
        // agree on which file is the module. existsAsFile() is false for a folder as well as for
        // nothing, and both have to give -1.
        EXPECT_EQ (ScanCache::ModuleStamp::read (path).size, expected.existsAsFile() ? expected.getSize() : -1);
    }

    // Without this the loop would also pass if both sides found no module in any of the bundles.
    // The good bundle must give the six bytes written by SetUp.
    EXPECT_EQ (ScanCache::ModuleStamp::read (bundle).size, 6);
}

TEST_F (ScanCacheTest, EveryFieldSurvivesSaveAndLoad)
{
    auto entry = makeEntry (Outcome::scanned);

    // The two plug-ins differ in nearly every member, so a value that was dropped, swapped or
    // taken from the neighbour shows up in the comparison.
    for (int i = 0; i < 2; ++i)
    {
        juce::PluginDescription plugin;
        // The quotes have to be escaped in JSON, and the last two bytes are the UTF-8 form of one
        // accented letter, so the name tests escaping and encoding together.
        plugin.name = "Plug \"" + juce::String (i) + "\" \xc3\xa9";
        plugin.descriptiveName = i == 0 ? plugin.name : "A longer name";
        plugin.pluginFormatName = "VST3";
        plugin.manufacturerName = "Maker";
        plugin.version = "1." + juce::String (i);
        plugin.fileOrIdentifier = bundle.getFullPathName();
        // The two ends of the 32-bit range. The lower one is written as a subtraction because
        // 2147483648 does not fit an int, and so -2147483648 would not be an int literal.
        plugin.uniqueId = i == 0 ? -2147483647 - 1 : 2147483647;
        plugin.isInstrument = i == 1;
        plugin.category = "Fx|Delay";
        plugin.deprecatedUid = i == 0 ? -7 : 2147483647;
        plugin.numInputChannels = i == 0 ? 1 : 0;
        plugin.numOutputChannels = 2 + i;
        plugin.hasSharedContainer = i == 1;
        plugin.hasARAExtension = i == 0;
        entry.result.plugins.add (plugin);
    }

    // A quarter has an exact binary form, so it can be compared with EXPECT_EQ after its trip
    // through text.
    entry.result.scanSeconds = 0.25;

    // Each outcome, as the result that a scan of that kind would carry.
    const std::pair<Outcome, const char*> failures[] {
        { Outcome::scanned, "" },
        { Outcome::reportedError, "Exception: bad" },
        { Outcome::crashed, "crashed (signal 11)" },
        { Outcome::exited, "exited with status 3" },
        { Outcome::timedOut, "timed out after 2 s" },
        { Outcome::stoppedAnswering, "stopped answering: its process was stopped" }
    };

    for (const auto& [outcome, reason] : failures)
    {
        SCOPED_TRACE (reason);
        // One entry is used for all the outcomes, so the members that differ are set again on each
        // pass. The log file and its lines are cleared for every outcome but the crash; otherwise
        // those of the crash would stay in the entries that follow it. The plug-ins stay the same
        // throughout.
        entry.result.outcome = outcome;
        entry.result.failureReason = reason;
        entry.result.scannerLogFile = outcome == Outcome::crashed ? juce::File ("/tmp/scanner.log") : juce::File();
        entry.result.lastLogLines = outcome == Outcome::crashed ? juce::StringArray { "one", "two" } : juce::StringArray();

        // The second pass deletes the index, so the JSON reader gets the same entry that the index
        // reader had in the first. Both have to give back the same members, and a member added to
        // one format alone fails in just one of the passes.
        for (const auto throughIndex : { true, false })
        {
            SCOPED_TRACE (throughIndex ? "through the index" : "from the file alone");
            ScanCache loaded (cacheFile);
            const auto* found = saveAndReload (entry, loaded, throughIndex);
            ASSERT_NE (found, nullptr);

            EXPECT_EQ (zorva::test::summarise (found->result), zorva::test::summarise (entry.result));
            EXPECT_EQ (found->result.scannerLogFile, entry.result.scannerLogFile);
            EXPECT_EQ (found->result.lastLogLines, entry.result.lastLogLines);
            EXPECT_EQ (found->result.scanSeconds, entry.result.scanSeconds);
            EXPECT_EQ (found->scannedAt, entry.scannedAt);
            EXPECT_EQ (found->module, entry.module);
            EXPECT_TRUE (found->result.fromCache);

            for (int i = 0; i < entry.result.plugins.size(); ++i)
            {
                EXPECT_EQ (found->result.plugins[i].pluginFormatName, entry.result.plugins[i].pluginFormatName);
                EXPECT_EQ (found->result.plugins[i].fileOrIdentifier, entry.result.plugins[i].fileOrIdentifier);
                EXPECT_EQ (found->result.plugins[i].createIdentifierString(), entry.result.plugins[i].createIdentifierString());
                EXPECT_EQ (zorva::test::describeWithoutTimes (found->result.plugins[i]), zorva::test::describeWithoutTimes (entry.result.plugins[i]));
            }

            // A stamp that is one nanosecond later finds nothing. The comparison is for equality,
            // so neither a newer nor an older module would be taken for the one that was scanned.
            auto changed = entry.module;
            ++changed.modificationTimeNs;
            EXPECT_EQ (loaded.findCurrent (bundle.getFullPathName(), changed), nullptr);
        }
    }
}

TEST_F (ScanCacheTest, ALargeCacheLoadsEveryEntryAndNamesItsFirstDamage)
{
    // Enough bundles that the file is read in several shares at once: each entry keeps its own
    // strings, and of two damaged entries the one earlier in the file is reported.
    constexpr int numBundles = 3000;

    // These bundles do not exist. That is no obstacle to load(), which keeps their entries; it is
    // save() that leaves out bundles that are gone, so this test only loads.
    const auto pathOf = [] (int i) { return "/nowhere/B" + juce::String (i) + ".vst3"; };

    // Builds a whole cache file as text. The entries whose numbers are in 'damaged' are
    // well-formed JSON, but their plug-in claims to belong to the next bundle.
    const auto makeFile = [&] (std::initializer_list<int> damaged) {
        juce::StringArray bundles;

        for (int i = 0; i < numBundles; ++i)
        {
            const auto isDamaged = std::find (damaged.begin(), damaged.end(), i) != damaged.end();
            // The names repeat every seven entries while the path and the id are different in each
            // one, so strings mixed up between entries are noticed. Entry 1700, when damaged,
            // names /nowhere/B1701.vst3 as the file of its plug-in.
            const auto plugin = "{\"name\": \"Plug " + juce::String (i % 7) + "\", \"pluginFormatName\": \"VST3\", "
                                                                              "\"manufacturerName\": \"Maker\", \"version\": \"1.0\", \"fileOrIdentifier\": \""
                              + pathOf (isDamaged ? i + 1 : i) + "\", \"uniqueId\": " + juce::String (i) + ", \"isInstrument\": false, "
                                                                                                           "\"category\": \"Fx\", \"descriptiveName\": \"Plug\", \"deprecatedUid\": 1, \"numInputChannels\": 2, "
                                                                                                           "\"numOutputChannels\": 2, \"hasSharedContainer\": false, \"hasARAExtension\": false}";

            // The size is the entry's own number and the time is 7 throughout, which gives the
            // stamp { i, 7 } that the lookups below ask for.
            bundles.add ("{\"file\": \"" + pathOf (i) + "\", \"outcome\": \"scanned\", \"failureReason\": \"\", "
                                                        "\"scanSeconds\": 0.5, \"scannerLogFile\": \"\", \"lastLogLines\": [], \"plugins\": ["
                         + plugin + "], \"moduleSize\": " + juce::String (i) + ", \"moduleModificationTimeNs\": 7, "
                                                                               "\"scannedAt\": \"2026-05-04T03:02:01.000Z\"}");
        }

        // The tag and the version come from ScanCache, so this file is in the current format even
        // after the version goes up. The plug-ins must then still have all the members that the
        // format asks for.
        return "{\"format\": \"" + juce::String (ScanCache::formatTag) + "\", \"version\": "
             + juce::String (ScanCache::currentVersion) + ", \"bundles\": [" + bundles.joinIntoString (",\n") + "]}";
    };

    ASSERT_TRUE (cacheFile.getParentDirectory().createDirectory());
    ASSERT_TRUE (writePrivately (cacheFile, makeFile ({})));

    ScanCache whole (cacheFile);
    ASSERT_TRUE (whole.load().wasOk());

    for (int i = 0; i < numBundles; ++i)
    {
        // The stamp differs from entry to entry, so a hit proves that this entry kept its own size
        // and not that of a neighbour.
        const auto* found = whole.findCurrent (pathOf (i), { i, 7 });
        ASSERT_NE (found, nullptr) << i;
        ASSERT_EQ (found->result.plugins.size(), 1);
        EXPECT_EQ (found->result.plugins[0].fileOrIdentifier, pathOf (i));
        EXPECT_EQ (found->result.plugins[0].uniqueId, i);
        EXPECT_EQ (found->result.plugins[0].name, "Plug " + juce::String (i % 7));
    }

    // Bundle 2900 may well be reached before bundle 1700 when the shares are read at once. The
    // message must not depend on that, so it has to name 1700, the earlier one in the file.
    ASSERT_TRUE (writePrivately (cacheFile, makeFile ({ 2900, 1700 })));

    ScanCache damaged (cacheFile);
    const auto loaded = damaged.load();
    EXPECT_EQ (loaded.verdict, ScanCache::LoadResult::Verdict::rebuild);
    EXPECT_TRUE (loaded.result.getErrorMessage().contains ("a plug-in of " + pathOf (1700) + " names another file"))
        << loaded.result.getErrorMessage();
    // Entry 0 has nothing wrong with it, yet it is not kept: one damaged entry makes the whole
    // file count as unread.
    EXPECT_EQ (damaged.find (pathOf (0)), nullptr);
}

TEST_F (ScanCacheTest, AVersionOneFileLoadsAndItsPluginEntriesAreScannedAgain)
{
    // Version 1 kept the eight members of a "PLUG": an entry with plug-ins is not current, so
    // its bundle is scanned again; a failure has nothing to lack and stays blocked.
    const auto failed = scratch.getFile().getChildFile ("Failed.vst3");
    // The file has to exist, as save() would otherwise leave out its entry for a bundle that is
    // gone, and the last checks would fail for that reason.
    ASSERT_TRUE (failed.replaceWithText ("x"));
    const auto module = ScanCache::ModuleStamp::read (bundle);
    const auto failedModule = ScanCache::ModuleStamp::read (failed);

    // Takes the stamp of the real file, so the entries match what is on the disk. When one of them
    // is not current, that is due to its missing members and not to a changed module.
    const auto entryText = [] (const juce::File& file, ScanCache::ModuleStamp stamp, const juce::String& outcome, const juce::String& plugins) {
        return R"({ "file": ")" + file.getFullPathName() + R"(", "outcome": ")" + outcome + R"(", "failureReason": "", "scanSeconds": 1.5,
                    "scannerLogFile": "", "lastLogLines": [], "plugins": [ )"
             + plugins + R"( ],
                    "moduleSize": )"
             + juce::String (stamp.size) + R"(, "moduleModificationTimeNs": )" + juce::String (stamp.modificationTimeNs)
             + R"(, "scannedAt": "2026-01-01T00:00:00Z" })";
    };

    // Has the eight members of version 1 and lacks the descriptive name, the second id, the
    // channel counts and the two flags that were added to them.
    const auto plugin = R"({ "name": "Old", "pluginFormatName": "VST3", "manufacturerName": "m", "version": "1",
                             "fileOrIdentifier": ")"
                      + bundle.getFullPathName() + R"(", "uniqueId": 5, "isInstrument": false, "category": "Fx" })";

    ASSERT_TRUE (cacheFile.getParentDirectory().createDirectory());
    ASSERT_TRUE (writePrivately (cacheFile, R"({ "format": "zorva-plugin-scan-cache", "version": 1, "bundles": [ )"
                                                + entryText (bundle, module, "scanned", plugin) + ", "
                                                + entryText (failed, failedModule, "crashed", {}) + " ] }"));

    ScanCache cache (cacheFile);
    ASSERT_TRUE (cache.load().wasOk());
    ASSERT_EQ (cache.getNumEntries(), 2);
    // The stamp fits exactly, so the age of the plug-in's members is the only reason for finding
    // nothing. The failed bundle below has no plug-ins and is found under the same conditions.
    EXPECT_EQ (cache.findCurrent (bundle.getFullPathName(), module), nullptr);
    ASSERT_NE (cache.findCurrent (failed.getFullPathName(), failedModule), nullptr);

    // Still there for what its scan cost, and read as far as it goes.
    const auto* old = cache.find (bundle.getFullPathName());
    // find() takes the path alone and does not ask whether the entry is current, so the old one is
    // still there. Its descriptive name was not in the file and is filled in from the plain name,
    // "Old".
    ASSERT_NE (old, nullptr);
    EXPECT_EQ (old->result.scanSeconds, 1.5);
    ASSERT_EQ (old->result.plugins.size(), 1);
    EXPECT_EQ (old->result.plugins[0].descriptiveName, "Old");

    // Not written back as it is: a save leaves it out until its bundle has been scanned again.
    auto failedAgain = makeEntry (Outcome::crashed);
    failedAgain.result.file = failed.getFullPathName();
    failedAgain.module = failedModule;
    // Gives the cache something new, so that the save has a reason to write the file in the
    // current format. The entry has the same path and stamp as the one that was loaded.
    cache.store (failedAgain);
    ASSERT_TRUE (cache.save().wasOk());

    ScanCache saved (cacheFile);
    ASSERT_TRUE (saved.load().wasOk());
    // The bundle itself still exists, so it was left out for its old plug-in members and not as a
    // bundle that is gone.
    EXPECT_EQ (saved.find (bundle.getFullPathName()), nullptr);
    EXPECT_NE (saved.findCurrent (failed.getFullPathName(), failedModule), nullptr);
    EXPECT_TRUE (cacheFile.loadFileAsString().contains ("\"version\": " + juce::String (ScanCache::currentVersion)));

    // A fresh scan of the bundle brings it back. The module has not changed, so the stamp read at
    // the start still finds the new entry.
    cache.store (makeEntry (Outcome::scanned));
    ASSERT_TRUE (cache.save().wasOk());
    ScanCache rescanned (cacheFile);
    ASSERT_TRUE (rescanned.load().wasOk());
    EXPECT_NE (rescanned.findCurrent (bundle.getFullPathName(), module), nullptr);
}

namespace
{
    using CheckOutcome = zorva::PluginCheckResult::Outcome;

    // The report is filled by position, so its values depend on the order of the members in that
    // type. The figures for time, cost, latency, tail, parameters and memory are all different,
    // which makes two swapped members visible in the text that describe() builds.
    zorva::PluginCheckResult makeCheck (CheckOutcome outcome, const juce::String& step, const juce::String& failure)
    {
        zorva::PluginCheckResult check;
        check.outcome = outcome;
        check.failedStep = step;
        check.failure = failure;
        check.report = { {}, 0, step, failure, 1234, 56789, 123456, 64, 250, 12, "2 in, 2 out+0 in, 2 out", 0, 51713, {} };
        return check;
    }

    // Puts the outcome, the note and the figures into one string, so one comparison covers them
    // all and a failure prints both sides in full.
    juce::String describe (const zorva::PluginCheckResult& check)
    {
        const auto& r = check.report;
        return check.describe() + " | " + check.note + " | "
             + juce::StringArray { juce::String (r.createMicroseconds), juce::String (r.prepareMicroseconds), juce::String (r.processingCostPerMillion),
                                   juce::String (r.latencySamples), juce::String (r.tailMilliseconds), juce::String (r.numParameters), r.busLayout,
                                   juce::String (r.peakMemoryKilobytes) }
                   .joinIntoString (" ");
    }
}

TEST_F (ScanCacheTest, ChecksAreKeptWithTheirEntryOnlyWhenEachPluginsCheckRan)
{
    auto entry = makeEntry (Outcome::scanned);

    for (int i = 0; i < 2; ++i)
    {
        // The two plug-ins share their bundle and differ in name and id. Checks are matched to
        // plug-ins by position, so the first check belongs to "Plug 0".
        juce::PluginDescription plugin;
        plugin.name = "Plug " + juce::String (i);
        plugin.pluginFormatName = "VST3";
        plugin.fileOrIdentifier = bundle.getFullPathName();
        plugin.uniqueId = i;
        entry.result.plugins.add (plugin);
    }

    auto passed = makeCheck (CheckOutcome::passed, {}, {});
    // The note has quotes in it, so it must be escaped in the file like any other text.
    passed.note = "its tail is \"infinite\"";
    const auto failed = makeCheck (CheckOutcome::failed, "process", "non-finite output in block 10 (noise)");
    const auto notChecked = makeCheck (CheckOutcome::notChecked, {}, "cancelled");

    // A failed check is a result and is kept. What loses the checks is one that did not run, or
    // fewer checks than plug-ins: one such gap drops the others too, and the plug-ins stay.
    const struct
    {
        const char* description;
        std::vector<zorva::PluginCheckResult> checks;
        bool kept;
    } cases[] {
        { "a passed and a failed check", { passed, failed }, true },
        { "a check that did not run", { failed, notChecked }, false },
        { "a check for one plug-in of two", { passed }, false },
        { "no checks", {}, false }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        // Replaces the checks of the case before. The plug-ins are left alone, so each case has
        // the same two.
        entry.result.checks = c.checks;

        for (const auto throughIndex : { true, false })
        {
            SCOPED_TRACE (throughIndex ? "through the index" : "from the file alone");
            ScanCache loaded (cacheFile);
            const auto* found = saveAndReload (entry, loaded, throughIndex);
            ASSERT_NE (found, nullptr);
            EXPECT_EQ (found->result.plugins.size(), 2);
            EXPECT_EQ (found->needsChecks(), ! c.kept);
            // It is all or nothing: with one failed check and one that did not run, the loaded
            // entry has 0 checks and not 1. needsChecks() then says that the plug-ins must be
            // checked again, though not scanned again.
            ASSERT_EQ (found->result.checks.size(), c.kept ? c.checks.size() : 0u);
            EXPECT_TRUE (found->checksFromCache);

            // Runs zero times where the checks were dropped; the size was asserted before it, so
            // the same index is valid on both sides.
            for (size_t i = 0; i < found->result.checks.size(); ++i)
                EXPECT_EQ (describe (found->result.checks[i]), describe (c.checks[i]));
        }
    }
}

TEST_F (ScanCacheTest, DamagedChecksAreRefusedWhole)
{
    // With an empty 'check' the member is left out altogether, which is how the file shows a
    // plug-in that was not checked.
    const auto plugin = [] (int id, const juce::String& check) {
        return R"({ "name": "n", "pluginFormatName": "VST3", "manufacturerName": "m", "version": "1", "fileOrIdentifier": "/a.vst3",
                    "uniqueId": )"
             + juce::String (id) + R"(, "isInstrument": false, "category": "", "descriptiveName": "n", "deprecatedUid": 2,
                    "numInputChannels": 1, "numOutputChannels": 2, "hasSharedContainer": false, "hasARAExtension": false)"
             + (check.isEmpty() ? juce::String() : ", \"check\": " + check) + " }";
    };

    // The file uses milliseconds and a share of 1, while the report in memory has whole
    // microseconds and parts per million: 1.234 becomes 1234 and 0.123456 becomes 123456. The
    // fractions here make a wrong factor show.
    const juce::String check = R"json({ "result": "failed", "step": "prepare", "failure": "the checker crashed (signal 11)", "createMs": 1.234,
                                        "prepareMs": 0, "cpuShare": 0.123456, "latencySamples": 0, "tailMs": 0, "parameters": 3, "buses": "" })json";

    const auto cacheOf = [&] (const juce::String& plugins) {
        return R"({ "format": "zorva-plugin-scan-cache", "version": 3, "bundles": [ { "file": "/a.vst3", "outcome": "scanned",
                    "failureReason": "", "scanSeconds": 1, "scannerLogFile": "", "lastLogLines": [], "plugins": [ )"
             + plugins + R"( ], "moduleSize": 1, "moduleModificationTimeNs": 1, "scannedAt": "2026-01-01T00:00:00Z" } ] })";
    };

    // The first plug-in has a good check and only the second one varies, so a damaged check has to
    // bring down the good one before it.
    const auto twoChecked = [&] (const juce::String& second) { return cacheOf (plugin (1, check) + ", " + plugin (2, second)); };

    // Both plug-ins with their checks are accepted, so each case fails for its own reason.
    ASSERT_TRUE (cacheFile.create().wasOk());
    ASSERT_TRUE (writePrivately (cacheFile, twoChecked (check)));
    ScanCache accepted (cacheFile);
    ASSERT_TRUE (accepted.load().wasOk());
    ASSERT_NE (accepted.find ("/a.vst3"), nullptr);
    // A reference into the entry that 'accepted' owns, so it is valid while that cache is left as
    // it is.
    const auto& checks = accepted.find ("/a.vst3")->result.checks;
    ASSERT_EQ (checks.size(), 2u);
    EXPECT_EQ (checks[1].report.createMicroseconds, 1234);
    EXPECT_EQ (checks[1].report.processingCostPerMillion, 123456);
    EXPECT_EQ (checks[1].describe(), "prepare: the checker crashed (signal 11)");

    // Each case changes one spot of the accepted text. If a replacement no longer finds its text,
    // the contents stay valid and the case fails, so it cannot pass unnoticed. The time of 1e10 ms
    // would be 1e13 microseconds, while 32 bits end near 4.3e9. In the last case a single missing
    // check is refused, although a file with no checks at all is accepted.
    const std::pair<const char*, juce::String> cases[] {
        { "a check that never ran", twoChecked (check.replace (R"("failed")", R"("not checked")")) },
        { "an unknown result", twoChecked (check.replace (R"("failed")", R"("fine")")) },
        { "a check without its step", twoChecked (check.replace (R"("step": "prepare", )", "")) },
        { "a figure that is text", twoChecked (check.replace (R"("parameters": 3)", R"("parameters": "3")")) },
        { "a time beyond 32 bits of microseconds", twoChecked (check.replace (R"("createMs": 1.234)", R"("createMs": 1e10)")) },
        { "a check that is not an object", twoChecked ("[]") },
        { "one plug-in of two checked", cacheOf (plugin (1, check) + ", " + plugin (2, {})) }
    };

    for (const auto& [description, contents] : cases)
    {
        SCOPED_TRACE (description);
        ASSERT_TRUE (writePrivately (cacheFile, contents));

        ScanCache cache (cacheFile);
        const auto loaded = cache.load();
        // The verdict is rebuild, not doNotUse: a damaged file of a known version may be replaced
        // by the next save, while that of a later version may not.
        EXPECT_EQ (loaded.verdict, ScanCache::LoadResult::Verdict::rebuild) << loaded.result.getErrorMessage();
        EXPECT_EQ (cache.getNumEntries(), 0);
    }
}

TEST_F (ScanCacheTest, AnUnscannedFileIsNeverStored)
{
    // store() drops such an entry without an error. Keeping it would record a result for a bundle
    // that no scan has looked at.
    ScanCache cache (cacheFile);
    cache.store (makeEntry (Outcome::notScanned));
    EXPECT_EQ (cache.getNumEntries(), 0);
}

TEST_F (ScanCacheTest, SaveReplacesTheFileWholeAndForgetsRemovedBundles)
{
    const auto other = scratch.getFile().getChildFile ("Other.vst3");
    ASSERT_TRUE (other.replaceWithText ("x"));
    ASSERT_TRUE (cacheFile.create().wasOk());
    // The old text is 130000 characters long, far more than two entries need. If save() wrote over
    // it in place without cutting the file, the tail would remain and the next load would fail.
    ASSERT_TRUE (writePrivately (cacheFile, juce::String::repeatedString ("old and long ", 10000)));

    // At our own path, whatever the file held is ours to replace.
    ScanCache cache (cacheFile, ScanCache::Location::ownFolder);
    cache.store (makeEntry (Outcome::crashed));
    auto otherEntry = makeEntry (Outcome::scanned);
    // Only the path is changed; the stamp is still that of the fake bundle. That is enough here,
    // as the test counts entries and does not look for current ones.
    otherEntry.result.file = other.getFullPathName();
    cache.store (otherEntry);
    ASSERT_TRUE (cache.save().wasOk());

    // The old text is gone entirely, and no temporary file is left beside the cache, its index and its lock.
    EXPECT_TRUE (cacheFile.getSiblingFile (cacheFile.getFileName() + ".index").existsAsFile());
    // The three are scan.json, scan.json.index and scan.json.lock. The lock file stays after the
    // save, so its presence does not mean that somebody holds the lock.
    EXPECT_EQ (cacheFile.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 3);
    ScanCache reloaded (cacheFile);
    EXPECT_TRUE (reloaded.load().wasOk());
    EXPECT_EQ (reloaded.getNumEntries(), 2);

    // Nothing is stored after this, so the save has only the missing bundle as its reason to
    // write. The count goes from 2 to 1.
    ASSERT_TRUE (other.deleteFile());
    ASSERT_TRUE (reloaded.save().wasOk());
    ScanCache afterRemoval (cacheFile);
    EXPECT_TRUE (afterRemoval.load().wasOk());
    EXPECT_EQ (afterRemoval.getNumEntries(), 1);
}

TEST_F (ScanCacheTest, SaveWithNothingNewLeavesTheFileAsItIs)
{
    ScanCache seed (cacheFile);
    seed.store (makeEntry (Outcome::scanned));
    ASSERT_TRUE (seed.save().wasOk());

    // Two variables of type struct stat, both zeroed by their empty braces; no new type is defined
    // here.
    struct stat before
    {
    }, after {};
    ASSERT_EQ (::stat (cacheFile.getFullPathName().toRawUTF8(), &before), 0);

    ScanCache reloaded (cacheFile);
    ASSERT_TRUE (reloaded.load().wasOk());
    ASSERT_NE (reloaded.findCurrent (bundle.getFullPathName(), makeEntry (Outcome::scanned).module), nullptr);
    EXPECT_TRUE (reloaded.save().wasOk());

    ASSERT_EQ (::stat (cacheFile.getFullPathName().toRawUTF8(), &after), 0);
    // An unchanged inode shows that no new file was moved into place, and the unchanged times, to
    // the nanosecond, show that the old one was not written to. Either would make the index stale,
    // since it is tied to that state of the file.
    EXPECT_EQ (after.st_ino, before.st_ino);
    EXPECT_EQ (after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ (after.st_mtim.tv_sec, before.st_mtim.tv_sec);

    // A file that was missing is made, even with nothing in it.
    const auto fresh = cacheFile.getSiblingFile ("fresh.json");
    // Loading a path with no file succeeds and gives an empty cache. Its save has no entries to
    // write but must still create the file, so "nothing new" is no reason to skip when the file is
    // missing.
    ScanCache empty (fresh);
    ASSERT_TRUE (empty.load().wasOk());
    EXPECT_TRUE (empty.save().wasOk());
    EXPECT_TRUE (fresh.existsAsFile());
}

TEST_F (ScanCacheTest, SaveKeepsWhatAnotherProcessSavedForOtherBundles)
{
    const auto other = scratch.getFile().getChildFile ("Other.vst3");
    ASSERT_TRUE (other.replaceWithText ("x"));

    auto oldEntry = makeEntry (Outcome::crashed);
    ScanCache seed (cacheFile);
    seed.store (oldEntry);
    ASSERT_TRUE (seed.save().wasOk());

    // Both load the same file; the first then rescans the bundle, the second scans another one.
    ScanCache first (cacheFile), second (cacheFile);
    // Both loads have to come before the first save. The second cache then still holds the
    // bundle's crash in memory when the file on the disk already says that it was scanned.
    ASSERT_TRUE (first.load().wasOk());
    ASSERT_TRUE (second.load().wasOk());

    first.store (makeEntry (Outcome::scanned));
    ASSERT_TRUE (first.save().wasOk());

    auto otherEntry = makeEntry (Outcome::scanned);
    otherEntry.result.file = other.getFullPathName();
    // The stamp has to be that of the other file here, because the last check looks for its entry
    // as a current one.
    otherEntry.module = ScanCache::ModuleStamp::read (other);
    second.store (otherEntry);
    // This save has to read the file again and add only what this cache stored itself. Writing out
    // all it has in memory would put the old crash back over the first cache's newer result.
    ASSERT_TRUE (second.save().wasOk());

    ScanCache merged (cacheFile);
    ASSERT_TRUE (merged.load().wasOk());
    EXPECT_EQ (merged.getNumEntries(), 2);
    // The binary was not touched in between, so the stamp of the old entry fits the new one as
    // well. Which of the two was kept is told by the outcome in the next check.
    ASSERT_NE (merged.findCurrent (bundle.getFullPathName(), oldEntry.module), nullptr);
    EXPECT_EQ (merged.findCurrent (bundle.getFullPathName(), oldEntry.module)->result.outcome, Outcome::scanned);
    EXPECT_NE (merged.findCurrent (other.getFullPathName(), otherEntry.module), nullptr);
}

TEST_F (ScanCacheTest, SaveFailsCleanlyWhereNoFolderCanBeMade)
{
    const auto blocker = scratch.getFile().getChildFile ("file");
    ASSERT_TRUE (blocker.replaceWithText ("in the way"));

    // The parent of this path is a regular file, so no folder can be made there, not even by root.
    // The status must be failed, which is different from the skipped of a save that stood back for
    // a lock or a later format.
    ScanCache cache (blocker.getChildFile ("scan.json"));
    cache.store (makeEntry (Outcome::scanned));
    EXPECT_EQ (cache.save().status, ScanCache::SaveResult::Status::failed);
}

TEST_F (ScanCacheTest, MissingFileIsAnEmptyCacheWithoutComplaint)
{
    // Nothing has created the cache folder yet, so the file and its parent are both missing. A
    // first run looks like this, and it must not be reported as an error.
    ScanCache cache (cacheFile);
    EXPECT_TRUE (cache.load().wasOk());
    EXPECT_EQ (cache.getNumEntries(), 0);
}

TEST_F (ScanCacheTest, UntrustworthyFilesAreRefusedWhole)
{
    // Version 1 is enough for the cases about the entry itself, since the good entry has no
    // plug-ins whose members could be missing.
    const juce::String header = R"("format": "zorva-plugin-scan-cache", "version": 1)";
    const juce::String good = R"({ "file": "/a.vst3", "outcome": "scanned", "failureReason": "", "scanSeconds": 1,
                                   "scannerLogFile": "", "lastLogLines": [], "plugins": [],
                                   "moduleSize": 1, "moduleModificationTimeNs": 1, "scannedAt": "2026-01-01T00:00:00Z" })";

    // From version 2 on a plug-in holds every member.
    const juce::String version2 = R"("format": "zorva-plugin-scan-cache", "version": 2)";
    const juce::String fullPlugin = R"({ "name": "n", "pluginFormatName": "VST3", "manufacturerName": "m", "version": "1",
                                         "fileOrIdentifier": "/a.vst3", "uniqueId": 1, "isInstrument": false, "category": "",
                                         "descriptiveName": "n", "deprecatedUid": 2, "numInputChannels": 1, "numOutputChannels": 2,
                                         "hasSharedContainer": false, "hasARAExtension": false })";
    // Puts the plug-in into the good entry and raises the version to 2, where the eight members of
    // version 1 no longer suffice.
    const auto withPlugin = [&] (const juce::String& plugin) {
        return "{ " + version2 + ", \"bundles\": [ " + good.replace ("\"plugins\": []", "\"plugins\": [ " + plugin + " ]") + " ] }";
    };

    // The numbers lie just outside their types: 4294967296 is 2 to the power of 32, and
    // 18446744073709551615 is the largest unsigned 64-bit value, about twice the signed limit. The
    // good entry after a bad one must be lost with it, whichever comes first. The plug-in with
    // eight members is cut off before its descriptive name and closed again; in a version 1 file
    // the same members would load.
    const std::pair<const char*, juce::String> cases[] {
        { "no version", R"({ "format": "zorva-plugin-scan-cache", "bundles": [] })" },
        { "version as text", R"({ "format": "zorva-plugin-scan-cache", "version": "1", "bundles": [] })" },
        { "an older version", R"({ "format": "zorva-plugin-scan-cache", "version": 0, "bundles": [] })" },
        { "no format tag", R"({ "version": 1, "bundles": [] })" },
        { "bundles not a list", "{ " + header + R"(, "bundles": {} })" },
        { "a never-scanned file", "{ " + header + ", \"bundles\": [ " + good.replace ("\"scanned\"", "\"notScanned\"") + " ] }" },
        { "an unknown outcome", "{ " + header + ", \"bundles\": [ " + good.replace ("\"scanned\"", "\"fine\"") + " ] }" },
        { "a size that is text", "{ " + header + ", \"bundles\": [ " + good.replace ("\"moduleSize\": 1", "\"moduleSize\": \"1\"") + " ] }" },
        { "an id beyond 32 bits", "{ " + header + ", \"bundles\": [ " + good.replace ("\"plugins\": []",
                                                                                      R"("plugins": [ { "name": "n", "pluginFormatName": "VST3", "manufacturerName": "m", "version": "1",
                                "fileOrIdentifier": "/a.vst3", "uniqueId": 4294967296, "isInstrument": false, "category": "" } ])")
                                      + " ] }" },
        { "a good entry after a bad one", "{ " + header + ", \"bundles\": [ { \"file\": \"/b.vst3\" }, " + good + " ] }" },
        { "a plug-in of another file", "{ " + header + ", \"bundles\": [ " + good.replace ("\"plugins\": []",
                                                                                           R"("plugins": [ { "name": "n", "pluginFormatName": "VST3", "manufacturerName": "m", "version": "1",
                                "fileOrIdentifier": "/elsewhere/b.vst3", "uniqueId": 1, "isInstrument": false, "category": "" } ])")
                                           + " ] }" },
        { "a float for an integer", "{ " + header + ", \"bundles\": [ " + good.replace ("\"moduleSize\": 1", "\"moduleSize\": 1.5") + " ] }" },
        { "a size beyond 64 bits", "{ " + header + ", \"bundles\": [ " + good.replace ("\"moduleSize\": 1", "\"moduleSize\": 18446744073709551615") + " ] }" },
        { "a time that is text", "{ " + header + ", \"bundles\": [ " + good.replace ("\"scanSeconds\": 1", "\"scanSeconds\": \"1\"") + " ] }" },
        { "a second document after it", "{ " + header + ", \"bundles\": [ " + good + " ] } {}" },
        { "a version 2 plug-in without its channel counts", withPlugin (fullPlugin.replace (R"("numInputChannels": 1, "numOutputChannels": 2,)", "")) },
        { "a version 2 plug-in with eight members", withPlugin (fullPlugin.upToFirstOccurrenceOf (R"(, "descriptiveName")", false, false) + " }") },
        { "a version 2 flag that is a number", withPlugin (fullPlugin.replace (R"("hasARAExtension": false)", R"("hasARAExtension": 0)")) }
    };

    // The good entry alone is accepted, so each case fails for its own reason.
    ASSERT_TRUE (cacheFile.create().wasOk());
    ASSERT_TRUE (writePrivately (cacheFile, "{ " + header + ", \"bundles\": [ " + good + " ] }"));
    ScanCache accepted (cacheFile);
    ASSERT_TRUE (accepted.load().wasOk());
    ASSERT_EQ (accepted.getNumEntries(), 1);

    // A second accepted file, for the cases built on version 2. Without it a mistake in the full
    // plug-in would make all of those cases fail to load for the same wrong reason.
    ASSERT_TRUE (writePrivately (cacheFile, withPlugin (fullPlugin)));
    ScanCache version2Accepted (cacheFile);
    ASSERT_TRUE (version2Accepted.load().wasOk());
    ASSERT_NE (version2Accepted.find ("/a.vst3"), nullptr);
    EXPECT_EQ (version2Accepted.find ("/a.vst3")->result.plugins[0].numOutputChannels, 2);

    // Version 2 kept no checks: its plug-ins are still to be checked.
    EXPECT_TRUE (version2Accepted.find ("/a.vst3")->result.checks.empty());
    // An empty list of checks is read as "not checked yet" and not as "checked and fine", so a
    // version 2 entry keeps its scan and only its checks are still to be made.
    EXPECT_TRUE (version2Accepted.find ("/a.vst3")->needsChecks());

    for (const auto& [description, contents] : cases)
    {
        SCOPED_TRACE (description);
        ASSERT_TRUE (writePrivately (cacheFile, contents));

        ScanCache cache (cacheFile);
        // Refused as a whole: no entry may be left in the cache, even where the damage was found
        // after a good part had been read.
        EXPECT_FALSE (cache.load().wasOk());
        EXPECT_EQ (cache.getNumEntries(), 0);
    }
}

/** How a scanner ended is kept as facts, never read back out of the reason's words: the
    recheck of a late death takes its keep-alive from them. */
TEST_F (ScanCacheTest, HowAScannerEndedSurvivesSaveAndLoadAsFacts)
{
    // An outcome with the facts about how its scanner ended, and a reason in words that must not
    // influence those facts.
    struct Case
    {
        Outcome outcome;
        FileScanResult::ScannerEnd end;
        const char* reason;
    };

    // The facts are the signal, the exit status and the seconds after listing. Cases without a
    // delay have -1.0, while 0.0 is a real delay of no time and must not come back as missing. One
    // reason is in German with a decimal comma, so code that looked for English words or for "1.5"
    // in it would get nothing. The last case has no facts at all and must stay that way.
    const Case cases[] {
        { Outcome::crashed, { 11, 0, -1.0 }, "crashed (signal 11)" },
        { Outcome::exited, { 0, 3, -1.0 }, "exited with status 3" },
        { Outcome::diedAfterListing, { 11, 0, 1.5 }, "abgestürzt 1,5 s nach dem Auflisten (Signal 11)" },
        { Outcome::diedAfterListing, { 0, 2, 0.0 }, "exited with status 2 0 s after it was listed" },
        { Outcome::diedAtUnload, { 6, 0, -1.0 }, "crashed when it was unloaded (signal 6)" },
        { Outcome::timedOut, {}, "timed out after 2 s" }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.reason);
        auto entry = makeEntry (c.outcome);
        // The German reason has a letter outside ASCII, so the bytes have to be read as UTF-8
        // explicitly; the plain constructor of juce::String expects ASCII.
        entry.result.failureReason = juce::String::fromUTF8 (c.reason);
        entry.result.scannerEnd = c.end;

        ScanCache loaded (cacheFile);
        const auto* found = saveAndReload (entry, loaded);
        ASSERT_NE (found, nullptr);
        EXPECT_EQ (found->result.failureReason, juce::String::fromUTF8 (c.reason));
        EXPECT_EQ (found->result.scannerEnd.signal, c.end.signal);
        EXPECT_EQ (found->result.scannerEnd.exitStatus, c.end.exitStatus);
        // The delays 1.5, 0.0 and -1.0 have exact binary forms, so they can be compared without a
        // tolerance.
        EXPECT_EQ (found->result.scannerEnd.secondsAfterListing, c.end.secondsAfterListing);
    }
}

TEST_F (ScanCacheTest, AnEntryWrittenBeforeTheFactsWereKeptLoadsWithThemUnknown)
{
    // Its words name a delay and a signal; only facts are read.
    const juce::String entry = R"json({ "file": "/late.vst3", "outcome": "diedAfterListing",
                                    "failureReason": "crashed 1.5 s after it was listed (signal 11)", "scanSeconds": 1,
                                    "scannerLogFile": "", "lastLogLines": [], "plugins": [],
                                    "moduleSize": 1, "moduleModificationTimeNs": 1, "scannedAt": "2026-01-01T00:00:00Z" })json";

    // The entry has no scannerEnd member, and neither version may refuse it for that. It lists no
    // plug-ins either, so the different plug-in members of the two versions play no part.
    for (const auto version : { 2, 3 })
    {
        SCOPED_TRACE ("version " + std::to_string (version));
        ASSERT_TRUE (cacheFile.create().wasOk());
        ASSERT_TRUE (writePrivately (cacheFile, R"({ "format": "zorva-plugin-scan-cache", "version": )" + juce::String (version)
                                                    + R"(, "bundles": [ )" + entry + " ] }"));

        ScanCache cache (cacheFile);
        ASSERT_TRUE (cache.load().wasOk());
        // Looked up by path alone: there is no such bundle on the disk from which a stamp could be
        // read.
        const auto* found = cache.find ("/late.vst3");
        ASSERT_NE (found, nullptr);
        EXPECT_EQ (found->result.outcome, Outcome::diedAfterListing);
        EXPECT_EQ (found->result.failureReason, "crashed 1.5 s after it was listed (signal 11)");
        // The reason says 1.5 s and signal 11, so reading the facts out of the words would give a
        // known end with a delay. Both must be reported as unknown.
        EXPECT_FALSE (found->result.scannerEnd.isKnown());
        EXPECT_FALSE (found->result.scannerEnd.hasSecondsAfterListing());
    }
}

TEST_F (ScanCacheTest, DamagedScannerEndsAreRefusedWhole)
{
    // Everything except the value of scannerEnd is fixed and valid. The text is inserted as it
    // stands, so it can also be something other than an object.
    const auto withEnd = [] (const juce::String& end) {
        return R"({ "format": "zorva-plugin-scan-cache", "version": 3, "bundles": [ { "file": "/late.vst3", "outcome": "diedAfterListing",
                    "failureReason": "", "scanSeconds": 1, "scannerLogFile": "", "lastLogLines": [], "plugins": [], "scannerEnd": )"
             + end + R"(, "moduleSize": 1, "moduleModificationTimeNs": 1, "scannedAt": "2026-01-01T00:00:00Z" } ] })";
    };

    ASSERT_TRUE (cacheFile.create().wasOk());
    // Accepted with all three members, so the cases below fail for what they change and not for
    // the text around it.
    ASSERT_TRUE (writePrivately (cacheFile, withEnd (R"({ "signal": 11, "exitStatus": 0, "secondsAfterListing": 1.5 })")));
    ScanCache accepted (cacheFile);
    ASSERT_TRUE (accepted.load().wasOk());
    ASSERT_NE (accepted.find ("/late.vst3"), nullptr);
    EXPECT_EQ (accepted.find ("/late.vst3")->result.scannerEnd.secondsAfterListing, 1.5);

    // A signal of 4294967296 would become 0 if it were cut down to 32 bits, and so pass for no
    // signal. The delay of -1 is the value used in memory for "no delay", but in the file it is
    // refused.
    const std::pair<const char*, juce::String> cases[] {
        { "not an object", withEnd ("11") },
        { "no exit status", withEnd (R"({ "signal": 11 })") },
        { "a signal that is text", withEnd (R"({ "signal": "11", "exitStatus": 0 })") },
        { "a signal beyond 32 bits", withEnd (R"({ "signal": 4294967296, "exitStatus": 0 })") },
        { "a delay that is text", withEnd (R"({ "signal": 11, "exitStatus": 0, "secondsAfterListing": "1.5" })") },
        { "a negative delay", withEnd (R"({ "signal": 11, "exitStatus": 0, "secondsAfterListing": -1 })") }
    };

    for (const auto& [description, contents] : cases)
    {
        SCOPED_TRACE (description);
        ASSERT_TRUE (writePrivately (cacheFile, contents));

        ScanCache cache (cacheFile);
        const auto loaded = cache.load();
        EXPECT_FALSE (loaded.wasOk());
        // The message has to name the member, which shows that the file was refused for its
        // scannerEnd and not for some other part of the text.
        EXPECT_TRUE (loaded.result.getErrorMessage().contains ("scannerEnd")) << loaded.result.getErrorMessage();
        EXPECT_EQ (cache.getNumEntries(), 0);
    }
}

TEST (ScanCacheDefaultFile, FollowsXdgCacheHomeWhenItIsAbsolute)
{
    const auto home = juce::File ("~").getFullPathName().toStdString();
    // An empty optional stands for a variable that is not set. A relative value has to give the
    // same path as an unset one, since the XDG rules tell programs to ignore it.
    const std::pair<std::optional<std::string>, std::string> cases[] {
        { "/var/cache/someone", "/var/cache/someone/zorva/plugin-scan-cache.json" },
        { "relative/cache", home + "/.cache/zorva/plugin-scan-cache.json" },
        { std::nullopt, home + "/.cache/zorva/plugin-scan-cache.json" }
    };

    for (const auto& [value, expected] : cases)
    {
        SCOPED_TRACE (value.value_or ("(unset)"));
        // Has to be alive while the default path is worked out, and goes out of scope at the end
        // of each pass, before the next value is set.
        const zorva::test::ScopedEnvironmentVariable variable ("XDG_CACHE_HOME", value);
        EXPECT_EQ (ScanCache::getDefaultFile().getFullPathName().toStdString(), expected);
    }
}

//==============================================================================
TEST_F (ScanCacheTest, SaveIsSkippedWhileAnotherRunHoldsTheLock)
{
    ScanCache first (cacheFile);
    // This first save also creates the lock file, which the open() below needs because it does not
    // pass O_CREAT.
    first.store (makeEntry (Outcome::crashed));
    ASSERT_TRUE (first.save().wasOk());
    const auto before = cacheFile.loadFileAsString();

    const auto lockFile = cacheFile.getSiblingFile ("scan.json.lock");
    const auto fd = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);
    ASSERT_GE (fd, 0);
    // A flock lock belongs to the open file and not to the process. The cache opens the lock file
    // for itself, so this descriptor keeps it out just as another process would.
    ASSERT_EQ (::flock (fd, LOCK_EX), 0);

    ScanCache second (cacheFile);
    // Shortens the wait, as the lock is certain to be held for the whole of the save below.
    second.setLockTimeout (juce::RelativeTime::milliseconds (100));
    second.store (makeEntry (Outcome::scanned));
    const auto skipped = second.save();
    // Skipped and not failed: the file is fine and somebody else is using it. The message names
    // the lock file, so that a user can find out what is in the way.
    EXPECT_EQ (skipped.status, ScanCache::SaveResult::Status::skipped);
    EXPECT_TRUE (skipped.result.getErrorMessage().contains (lockFile.getFullPathName())) << skipped.result.getErrorMessage();
    EXPECT_EQ (cacheFile.loadFileAsString(), before);

    ::close (fd);
    // Closing the only descriptor released the lock. The entry stored before the skipped save is
    // still in the cache, so saving again writes it without another scan.
    EXPECT_TRUE (second.save().wasOk());
    ScanCache reloaded (cacheFile);
    ASSERT_TRUE (reloaded.load().wasOk());
    EXPECT_EQ (reloaded.findCurrent (bundle.getFullPathName(), makeEntry (Outcome::scanned).module)->result.outcome, Outcome::scanned);
}

TEST_F (ScanCacheTest, SaveClearsTheTemporaryFilesOfAKilledRun)
{
    ScanCache cache (cacheFile);
    cache.store (makeEntry (Outcome::scanned));
    ASSERT_TRUE (cache.save().wasOk());

    // What a run killed between creating its temporary file and renaming it leaves.
    const auto abandoned = cacheFile.getSiblingFile (".scan.json.tmp-0123456789abcdef");
    // A file with no likeness to the temporary name, to prove that the cleaning goes by the name
    // and does not empty the folder.
    const auto unrelated = cacheFile.getSiblingFile ("notes.txt");
    ASSERT_TRUE (abandoned.replaceWithText ("{ half"));
    ASSERT_TRUE (unrelated.replaceWithText ("mine"));

    // Nothing was stored since the last save, so the leftover has to be cleared even when the
    // cache itself need not be written.
    ASSERT_TRUE (cache.save().wasOk());
    EXPECT_FALSE (abandoned.exists());
    EXPECT_TRUE (unrelated.existsAsFile());
}

TEST_F (ScanCacheTest, ALaterVersionsFileIsNeverReplaced)
{
    const auto laterVersion = juce::String (ScanCache::currentVersion + 1);
    // The list holds plain text where this version expects objects. The version must therefore be
    // looked at before the entries, as reading them first would report damage and allow the file
    // to be replaced.
    const auto later = R"({ "format": "zorva-plugin-scan-cache", "version": )" + laterVersion + R"(, "bundles": [ "whatever version )" + laterVersion + R"( keeps" ] })";

    // The location makes no difference here. In its own folder the cache may replace whatever else
    // a file holds, but not a file of a later version.
    for (const auto location : { ScanCache::Location::givenByUser, ScanCache::Location::ownFolder })
    {
        ASSERT_TRUE (cacheFile.getParentDirectory().createDirectory());
        ASSERT_TRUE (writePrivately (cacheFile, later));

        ScanCache cache (cacheFile, location);
        EXPECT_EQ (cache.load().verdict, ScanCache::LoadResult::Verdict::doNotUse);
        cache.store (makeEntry (Outcome::scanned));
        EXPECT_EQ (cache.save().status, ScanCache::SaveResult::Status::skipped);

        // Nor when it only appears between load() and save().
        ScanCache early (cacheFile, location);
        // The file is away while this cache loads, so the load succeeds and gives no hint of a
        // later version. It is put back before the save, which has to look at the file again and
        // cannot trust what load() found.
        ASSERT_TRUE (cacheFile.deleteFile());
        EXPECT_TRUE (early.load().wasOk());
        ASSERT_TRUE (writePrivately (cacheFile, later));
        early.store (makeEntry (Outcome::scanned));
        EXPECT_EQ (early.save().status, ScanCache::SaveResult::Status::skipped);

        // Compared after both attempts, so neither of the two caches may have changed the text.
        EXPECT_EQ (cacheFile.loadFileAsString(), later);
    }
}

//==============================================================================
namespace
{
    juce::File getIndexFile (const juce::File& cacheFile)
    {
        return cacheFile.getSiblingFile (cacheFile.getFileName() + ".index");
    }

    // The index is binary and may have zero bytes in it, so the string is built with an explicit
    // length instead of stopping at the first zero.
    std::string readBytes (const juce::File& file)
    {
        juce::MemoryBlock data;
        file.loadFileAsData (data);
        return { static_cast<const char*> (data.getData()), data.getSize() };
    }
}

TEST_F (ScanCacheTest, TheIndexIsReadOnlyWhileTheFileIsTheVersionItWasMadeOf)
{
    auto entry = makeEntry (Outcome::crashed);
    entry.result.failureReason = "crashed (signal 11)";
    ScanCache seed (cacheFile);
    seed.store (entry);
    ASSERT_TRUE (seed.save().wasOk());
    ASSERT_TRUE (getIndexFile (cacheFile).existsAsFile());

    // Loads with a new cache on each call, so nothing is remembered between the steps, and gives
    // back the reason of the entry it found. That reason tells whether the index or the JSON file
    // was read. A stale index is no error, so both results have to be fine each time.
    const auto reasonLoaded = [&] {
        ScanCache loaded (cacheFile);
        const auto result = loaded.load();
        EXPECT_TRUE (result.wasOk()) << result.result.getErrorMessage();
        EXPECT_TRUE (result.index.wasOk()) << result.index.getErrorMessage();
        const auto* found = loaded.findCurrent (entry.result.file, entry.module);
        return found != nullptr ? found->result.failureReason : juce::String ("(no entry)");
    };

    // An index of another entry, made as if of this very version of the file: the index is what is read.
    auto other = entry;
    // Has the same path and stamp as the real entry and differs in outcome and reason only, so a
    // lookup finds either one and the reason tells which it was.
    other.result.outcome = Outcome::timedOut;
    other.result.failureReason = "timed out after 2 s";
    zorva::ScanCacheIndex::Entries otherEntries;
    otherEntries[other.result.file.toStdString()] = other;
    // The identity has to be taken from the file as it is now, before the index is written,
    // because the index is used only while the two still match.
    const auto json = zorva::CacheFileIo::currentIdentity (cacheFile);
    ASSERT_TRUE (json.has_value());
    // Mode 0600 is needed, since an index that other users can write to is reported and not read.
    ASSERT_TRUE (zorva::OutputFile (getIndexFile (cacheFile)).replaceWith (zorva::ScanCacheIndex::write (otherEntries, *json), 0600).wasOk());
    EXPECT_EQ (reasonLoaded(), other.result.failureReason);

    // The same text written again, as a zorva-scan that keeps no index writes it: a new version of the
    // file, whose own entries count.
    ASSERT_TRUE (writePrivately (cacheFile, cacheFile.loadFileAsString()));
    EXPECT_EQ (reasonLoaded(), entry.result.failureReason);

    // A save with nothing new leaves that file as it is, and makes the index of it.
    const auto text = readBytes (cacheFile);
    const auto version = zorva::CacheFileIo::currentIdentity (cacheFile);
    ASSERT_TRUE (version.has_value());
    {
        // The cache has nothing new, but the index belongs to the state before the rewrite. The
        // save has to make a new index without touching the JSON file, as writing that would
        // change its identity once more.
        ScanCache loaded (cacheFile);
        ASSERT_TRUE (loaded.load().wasOk());
        ASSERT_TRUE (loaded.save().wasOk());
    }

    const auto after = zorva::CacheFileIo::currentIdentity (cacheFile);
    EXPECT_TRUE (after.has_value() && *after == *version);
    EXPECT_EQ (readBytes (cacheFile), text);

    zorva::ScanCacheIndex::Entries indexed;
    zorva::CacheFileCheck check;
    // Read with the identity taken before the save, so this also proves that the new index was
    // made for the file as it already was. The entry in it must have the real reason and not the
    // false one planted above.
    EXPECT_EQ (zorva::ScanCacheIndex::read (readBytes (getIndexFile (cacheFile)), *version, indexed, check), zorva::ScanCacheIndex::Found::entries)
        << check.problem.getErrorMessage();
    ASSERT_EQ (indexed.size(), 1u);
    EXPECT_EQ (indexed.begin()->second.result.failureReason, entry.result.failureReason);
}

TEST_F (ScanCacheTest, ADamagedIndexIsNamedAndTheFileIsReadInstead)
{
    auto entry = makeEntry (Outcome::exited);
    entry.result.failureReason = "exited with status 3";
    const auto index = getIndexFile (cacheFile);

    // Flips a single bit, so the byte is certain to differ from before while the length stays the
    // same. That keeps this kind of damage apart from the case that is cut short.
    const auto changeByteAt = [&index] (juce::int64 position) {
        auto bytes = readBytes (index);
        bytes[(size_t) position] = (char) (bytes[(size_t) position] ^ 0x20);
        ASSERT_TRUE (index.replaceWithData (bytes.data(), bytes.size()));
    };

    // 'named' is the text that must follow the path of the index in the message, and 'rebuilt'
    // says whether the next save can put a good index in its place. It cannot for a folder, as a
    // file cannot be moved over one; that index stays ignored.
    const struct
    {
        const char* description;
        std::function<void()> damage;
        const char* named;
        bool rebuilt;
    } cases[] {
        { "cut short", [&] { ASSERT_EQ (::truncate (index.getFullPathName().toRawUTF8(), index.getSize() - 9), 0); }, " is damaged (cut short", true },
        { "a byte changed", [&] { changeByteAt (index.getSize() / 2); }, " is damaged (its bytes do not match their hash)", true },
        { "a byte of its tag changed", [&] { changeByteAt (0); }, " is not a ZORVA plug-in scan cache index", true },
        { "writable by others", [&] { ASSERT_EQ (::chmod (index.getFullPathName().toRawUTF8(), 0666), 0); }, " can be written by other users (mode 0666)", true },
        { "a folder", [&] { ASSERT_TRUE (index.deleteFile() && index.createDirectory()); }, " is a directory, not a regular file; it is ignored", false }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        // Removes what the pass before left, be it a file or a folder, so that the save below
        // makes a sound index before the next damage is done.
        ASSERT_TRUE (index.deleteRecursively());
        ScanCache seed (cacheFile);
        seed.store (entry);
        ASSERT_TRUE (seed.save().wasOk());
        ASSERT_TRUE (index.existsAsFile());
        c.damage();

        ScanCache loaded (cacheFile);
        const auto result = loaded.load();
        // A load has two results. The one for the cache must be fine, as the JSON file is whole,
        // while the one for the index has the complaint, so a bad index is a warning and not a
        // failed load.
        EXPECT_TRUE (result.wasOk()) << result.result.getErrorMessage();
        EXPECT_TRUE (result.index.getErrorMessage().startsWith ("the cache index " + index.getFullPathName() + c.named))
            << result.index.getErrorMessage();

        // Nothing is lost: the file holds it all.
        const auto* found = loaded.findCurrent (entry.result.file, entry.module);
        ASSERT_NE (found, nullptr);
        EXPECT_EQ (found->result.failureReason, entry.result.failureReason);

        // Made again by the next save, with nothing new, wherever that can be done.
        EXPECT_TRUE (loaded.save().wasOk());
        // A second load shows whether the index was made again: its complaint is gone in the cases
        // marked as rebuilt and still there for the folder. The entry has to be found in both.
        ScanCache again (cacheFile);
        const auto reloaded = again.load();
        EXPECT_TRUE (reloaded.wasOk());
        EXPECT_EQ (reloaded.index.wasOk(), c.rebuilt) << reloaded.index.getErrorMessage();
        EXPECT_NE (again.findCurrent (entry.result.file, entry.module), nullptr);
    }
}

TEST_F (ScanCacheTest, AMissingIndexIsMadeBySaveOnlyWhenNobodyHoldsTheLock)
{
    ScanCache seed (cacheFile);
    seed.store (makeEntry (Outcome::crashed));
    ASSERT_TRUE (seed.save().wasOk());
    const auto index = getIndexFile (cacheFile);
    ASSERT_TRUE (index.deleteFile());

    // Takes the lock as another run would. The file is there because the first save made it.
    const auto fd = ::open (cacheFile.getSiblingFile ("scan.json.lock").getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::flock (fd, LOCK_EX), 0);

    // A run with nothing new neither waits for the index's sake nor warns about it: the lock holder makes one.
    ScanCache held (cacheFile);
    held.setLockTimeout (juce::RelativeTime::seconds (1.0));
    ASSERT_TRUE (held.load().wasOk());
    const auto whileHeld = held.save();
    // The status is saved although the lock was held, because the JSON file already has everything
    // this cache knows. With a new entry the same situation gives skipped.
    EXPECT_EQ (whileHeld.status, ScanCache::SaveResult::Status::saved) << whileHeld.result.getErrorMessage();
    EXPECT_FALSE (index.exists());

    ::close (fd);
    // A new cache after the lock was released, again with nothing new to store, so the missing
    // index is all that is left for this save to do.
    ScanCache free (cacheFile);
    ASSERT_TRUE (free.load().wasOk());
    EXPECT_TRUE (free.save().wasOk());
    EXPECT_TRUE (index.existsAsFile());
}
