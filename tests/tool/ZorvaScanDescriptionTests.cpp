// zorva-scan hands out the descriptions JUCE's own in-process scan makes, times aside, in its
// plug-in list, its JSON and its cache; an older cache's entries are scanned again once.

#include "ToolTestFolder.h"

#include <JuceDescriptions.h>
#include <zorva/cache/ScanCache.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

namespace
{
    namespace TP = ZorvaTestPlugins;

    std::string pathOf (const juce::String& s) { return s.toStdString(); }

    /** The bundles to compare: copies of the test modules, and Debian's zam-plugins where they lie. */
    juce::StringArray addDescribedBundles (ToolTestFolder& folder)
    {
        juce::StringArray bundles;

        // The test modules are copied into the folder and named by the copy's path, while the zam
        // bundles are added below by the paths they already have.
        for (const auto* path : TP::describedBundlePaths)
            bundles.add (folder.addBundle (path));

        bundles.addArray (zorva::test::installedZamBundles());
        return bundles;
    }

    std::vector<std::string> withBundles (std::vector<std::string> arguments, const juce::StringArray& bundles)
    {
        for (const auto& b : bundles)
            arguments.push_back (pathOf (b));

        return arguments;
    }

    // Rebuilds a KnownPluginList from the XML and keeps the types whose fileOrIdentifier equals
    // the bundle's path exactly. parseXML gives null for a file that is missing or malformed, so
    // the result is then empty, and the comparison fails because the test requires a non-empty
    // expectation.
    juce::Array<juce::PluginDescription> typesInList (const juce::File& xmlFile, const juce::String& bundle)
    {
        juce::Array<juce::PluginDescription> types;

        if (const auto xml = juce::parseXML (xmlFile))
        {
            juce::KnownPluginList list;
            list.recreateFromXml (*xml);

            for (const auto& d : list.getTypes())
                if (d.fileOrIdentifier == bundle)
                    types.add (d);
        }

        return types;
    }

    /** A JSON plug-in, read by the names tools/zorva-scan/README.md gives (JUCE's member names). */
    juce::PluginDescription fromJson (const juce::var& plugin)
    {
        // A var without the named property yields a void var, which converts to an empty string, 0
        // or false. A member missing from the JSON therefore shows up as a difference wherever the
        // real value is not that default. The two time members are not read, since the comparison
        // leaves times aside.
        juce::PluginDescription d;
        d.name = plugin["name"].toString();
        d.descriptiveName = plugin["descriptiveName"].toString();
        d.pluginFormatName = plugin["pluginFormatName"].toString();
        d.category = plugin["category"].toString();
        d.manufacturerName = plugin["manufacturerName"].toString();
        d.version = plugin["version"].toString();
        d.fileOrIdentifier = plugin["fileOrIdentifier"].toString();
        d.uniqueId = (int) plugin["uniqueId"];
        d.deprecatedUid = (int) plugin["deprecatedUid"];
        d.isInstrument = (bool) plugin["isInstrument"];
        d.numInputChannels = (int) plugin["numInputChannels"];
        d.numOutputChannels = (int) plugin["numOutputChannels"];
        d.hasSharedContainer = (bool) plugin["hasSharedContainer"];
        d.hasARAExtension = (bool) plugin["hasARAExtension"];
        return d;
    }

    juce::Array<juce::PluginDescription> typesInJson (const juce::var& document, const juce::String& bundle)
    {
        juce::Array<juce::PluginDescription> types;
        // Takes a copy of the bundle's entry, so the loop does not depend on how long the
        // looked-up table lives. If the entry has no "plugins" array, size() is 0 and the result
        // is empty.
        const auto file = getFilesByPath (document)[bundle];

        for (int i = 0; i < file["plugins"].size(); ++i)
            types.add (fromJson (file["plugins"][i]));

        return types;
    }
}

TEST (ZorvaScanDescriptions, ListJsonAndCacheHoldWhatJucesInProcessScanFinds)
{
    ToolTestFolder folder;
    const auto bundles = addDescribedBundles (folder);
    const auto xmlFile = folder.getRoot().getChildFile ("known-plugins.xml");

    // The second run reads every bundle back from the cache.
    for (const auto fromCache : { false, true })
    {
        // Both rounds share one folder, so the order matters: the first fills the cache that the
        // second reads.
        SCOPED_TRACE (fromCache ? "from the cache" : "scanned");
        const auto run = folder.run (withBundles ({ "--json", "--known-plugins", pathOf (xmlFile.getFullPathName()) }, bundles));
        ASSERT_EQ (run.exitStatus, 0) << run.err;

        const auto document = parseJson (run.out);
        // With five bundles, say, the first round must report 0 from the cache and the second 5,
        // so a partly used cache fails too.
        EXPECT_EQ ((int) document["summary"]["fromCache"], fromCache ? bundles.size() : 0);

        for (const auto& bundle : bundles)
        {
            SCOPED_TRACE (bundle);
            const auto expected = zorva::test::describeAllWithoutTimes (zorva::test::scanInProcess (bundle));
            // Without this, a reference scan that found nothing would match an equally empty list
            // and JSON, and the test would pass without comparing anything.
            ASSERT_TRUE (expected.isNotEmpty());
            EXPECT_EQ (zorva::test::describeAllWithoutTimes (typesInList (xmlFile, bundle)), expected);
            EXPECT_EQ (zorva::test::describeAllWithoutTimes (typesInJson (document, bundle)), expected);
        }
    }
}

TEST (ZorvaScanDescriptions, AnOlderCachesPluginEntriesAreScannedAgainOnce)
{
    ToolTestFolder folder;
    const auto asymmetric = folder.addBundle (TP::Asymmetric::bundlePath);
    const auto crash = folder.addBundle (TP::Crash::bundlePath);
    const auto empty = folder.addBundle (TP::Empty::bundlePath);
    const auto cacheFile = folder.getCacheFile();
    const std::vector<std::string> arguments { "--json", "--quiet", pathOf (asymmetric), pathOf (crash), pathOf (empty) };

    // The status is 1 because the run includes bundles that fail; the results are cached all the
    // same, and the rest of the test builds on that file.
    ASSERT_EQ (folder.run (arguments).exitStatus, 1);

    // What the cache's version 1 held: the same entries, with the eight members of a "PLUG".
    auto cache = juce::JSON::parse (cacheFile);
    ASSERT_EQ ((int) cache["version"], zorva::ScanCache::currentVersion);
    // A var holds its object by reference, so setting the property through the pointer changes the
    // tree in `cache` itself. The removals below rely on the same.
    cache.getDynamicObject()->setProperty ("version", 1);

    // A bundle that failed has no plug-ins, so the inner loop does nothing for it and its entry
    // differs from the current form in the version number alone.
    for (int i = 0; i < cache["bundles"].size(); ++i)
        for (int p = 0; p < cache["bundles"][i]["plugins"].size(); ++p)
            for (auto* member : { "descriptiveName", "deprecatedUid", "numInputChannels", "numOutputChannels",
                                  "hasSharedContainer", "hasARAExtension" })
                cache["bundles"][i]["plugins"][p].getDynamicObject()->removeProperty (member);

    ASSERT_TRUE (cacheFile.replaceWithText (juce::JSON::toString (cache)));

    const auto fromCacheIn = [] (const juce::var& document) {
        std::set<juce::String> paths;

        for (const auto& [path, file] : getFilesByPath (document))
            if ((bool) file["fromCache"])
                paths.insert (path);

        return paths;
    };

    // The failures stay blocked, the bundle with plug-ins is scanned again ...
    const auto again = folder.run (arguments);
    EXPECT_EQ (again.exitStatus, 1);
    const auto document = parseJson (again.out);
    // The crashing and the empty bundle come from the old cache although its version is 1, so an
    // older version must not simply empty the cache.
    EXPECT_EQ (fromCacheIn (document), (std::set<juce::String> { crash, empty }));
    // The new scan has to bring back the six members removed above; an entry taken over from the
    // old cache would lack them.
    EXPECT_EQ (zorva::test::describeAllWithoutTimes (typesInJson (document, asymmetric)),
               zorva::test::describeAllWithoutTimes (zorva::test::scanInProcess (asymmetric)));
    EXPECT_EQ ((int) juce::JSON::parse (cacheFile)["version"], zorva::ScanCache::currentVersion);

    // ... once.
    const auto third = folder.run (arguments);
    // Now the asymmetric bundle is among the cached ones as well, which shows that the second run
    // saved the complete entry it had made.
    EXPECT_EQ (fromCacheIn (parseJson (third.out)), (std::set<juce::String> { asymmetric, crash, empty }));
}
