// zorva-scan --format: LV2 bundles are listed from their Turtle files, each plug-in named by its
// URI, and with --check played in a checker, in the same table, JSON, JUnit report, cache and
// exit status as VST3 ones. A run without --format covers VST3 alone, as it always did.

#include "ToolTestFolder.h"

#include <TestLv2Plugins.h>
#include <zorva/ScannerMessages.h>

#include <gtest/gtest.h>

#include <set>

namespace
{
    namespace Lv2 = ZorvaTestLv2Plugins;
    namespace Step = zorva::ScannerMessages::CheckStep;

    // The bundle as the build left it, named after the fixture with ".lv2" added. Tests copy it
    // into their own folder and then look it up there with bundlePathOf, so a test that changes a
    // file must take the path from bundlePathOf, or it would alter the fixture every other test
    // copies from.
    juce::String builtBundle (const Lv2::Fixture& fixture)
    {
        return juce::File (Lv2::directory).getChildFile (juce::String (fixture.name) + ".lv2").getFullPathName();
    }

    /** Copies every fixture bundle into the test's plug-in folder. */
    void addEveryFixture (ToolTestFolder& folder)
    {
        for (const auto& fixture : Lv2::fixtures)
            folder.addBundle (builtBundle (fixture).toRawUTF8());
    }

    /** The checkers find a bundle outside the standard folders only by what zorva-scan tells them,
        not by a LV2_PATH of the test's own. */
    ToolRun runWithoutLv2Path (const ToolTestFolder& folder, const std::vector<std::string>& arguments)
    {
        auto environment = folder.makeEnvironment (ToolTestFolder::wideTable);
        environment["LV2_PATH"] = "";
        return runProcess (folder.makeCommandLine (arguments), environment);
    }

    // Where the copy of a fixture lies in the test's plug-in folder. This full path is also the
    // key under which getFilesByPath holds the bundle's entry, so it must match the path the tool
    // prints exactly.
    juce::String bundlePathOf (const ToolTestFolder& folder, const Lv2::Fixture& fixture)
    {
        return folder.getPluginFolder().getChildFile (juce::String (fixture.name) + ".lv2").getFullPathName();
    }
}

TEST (ZorvaScanLv2, EachFixtureIsCheckedAtItsStepInTheJsonAndTheRunFails)
{
    // One row per fault: the result and step the JSON must give for the fixture that has it. A
    // check that passed names no step, so its row has an empty one.
    struct Expected
    {
        Lv2::Fault fault;
        const char* result;
        const char* step;
    };

    const Expected expected[] = {
        { Lv2::Fault::none, "ok", "" },
        { Lv2::Fault::crashInInstantiate, "failed", Step::create },
        { Lv2::Fault::crashInActivate, "failed", Step::prepare },
        { Lv2::Fault::crashInRun, "failed", Step::process },
        { Lv2::Fault::nanOutput, "failed", Step::process },
        { Lv2::Fault::crashOnRestore, "failed", Step::restoreStateBeforePrepare },
        { Lv2::Fault::crashInLastCleanup, "failed", Step::destroy },
        { Lv2::Fault::uninitialisedLocal, "failed", Step::process },
    };

    // This compares only the counts, so each row must name a different fault. A fixture added
    // without a row stops the build here instead of going untested.
    static_assert (std::size (expected) == Lv2::fixtures.size(), "a row for every fixture");

    ToolTestFolder folder;
    ASSERT_TRUE (folder.addChecker());
    addEveryFixture (folder);

    // All the fixtures go through a single run, so a crash in one must not keep the others from
    // being checked and listed. The exit status is 1 because seven of the eight rows expect a
    // failure.
    const auto run = runWithoutLv2Path (folder, { "--format", "lv2", "--check", "--json", folder.getPluginFolder().getFullPathName().toStdString() });
    EXPECT_EQ (run.exitStatus, 1) << run.err;

    const auto document = parseJson (run.out);
    const auto files = getFilesByPath (document);
    ASSERT_EQ (files.size(), Lv2::fixtures.size()) << run.out;

    for (const auto& e : expected)
    {
        // The iterator is dereferenced without a comparison with end(), so each fault in the table
        // must belong to a fixture.
        const auto& fixture = *std::find_if (Lv2::fixtures.begin(), Lv2::fixtures.end(), [&] (const auto& f) { return f.fault == e.fault; });
        SCOPED_TRACE (fixture.name);

        const auto file = files.find (bundlePathOf (folder, fixture));
        ASSERT_NE (file, files.end());
        EXPECT_EQ (file->second["outcome"].toString(), "scanned");

        // getArray gives nullptr when the value is not an array. The assertion stops the test
        // before getReference reads an element that is not there.
        const auto* plugins = file->second["plugins"].getArray();
        ASSERT_TRUE (plugins != nullptr && plugins->size() == 1);
        const auto& plugin = plugins->getReference (0);
        EXPECT_EQ (plugin["pluginFormatName"].toString(), "LV2");
        // The identifier is the plug-in's URI, the common prefix plus the fixture's name, and not
        // the bundle's path, which is the key of the file entry.
        EXPECT_EQ (plugin["fileOrIdentifier"].toString(), juce::String (Lv2::uriPrefix) + fixture.name);
        EXPECT_EQ (plugin["check"]["result"].toString(), e.result);
        EXPECT_EQ (plugin["check"]["step"].toString(), e.step);
    }

    // Several of these checks end in a crash, and none may leave a checker process behind once the
    // tool has returned.
    EXPECT_TRUE (folder.findRunningCheckers().empty());
}

TEST (ZorvaScanLv2, TheCacheAnswersUntilOneOfTheBundlesFilesChanges)
{
    ToolTestFolder folder;
    ASSERT_TRUE (folder.addChecker());
    const auto good = Lv2::fixtures[0];
    const auto nan = *std::find_if (Lv2::fixtures.begin(), Lv2::fixtures.end(), [] (const auto& f) { return f.fault == Lv2::Fault::nanOutput; });
    folder.addBundle (builtBundle (good).toRawUTF8());
    folder.addBundle (builtBundle (nan).toRawUTF8());

    // All three runs use the same arguments and folder, so what differs between their counts comes
    // from the cache and the one file touched before the third.
    const std::vector<std::string> arguments { "--format", "lv2", "--check", "--json", folder.getPluginFolder().getFullPathName().toStdString() };
    const auto fromCache = [] (const ToolRun& run) { return (int) parseJson (run.out)["summary"]["fromCache"]; };
    const auto checksFromCache = [] (const ToolRun& run) { return (int) parseJson (run.out)["summary"]["checksFromCache"]; };

    const auto first = runWithoutLv2Path (folder, arguments);
    EXPECT_EQ (first.exitStatus, 1) << first.err;
    EXPECT_EQ (fromCache (first), 0);

    // The failed check is answered from the cache too, and fails the run again.
    const auto second = runWithoutLv2Path (folder, arguments);
    EXPECT_EQ (second.exitStatus, 1) << second.err;
    EXPECT_EQ (fromCache (second), 2) << second.out;
    EXPECT_EQ (checksFromCache (second), 2) << second.out;

    // A Turtle file is as much the plug-in as its code.
    const auto turtle = juce::File (bundlePathOf (folder, good)).getChildFile (juce::String (good.name) + ".ttl");
    // Only the time changes, not the content. It is moved on from the file's own time, not set to
    // the present, so it differs even if the copy was made a moment ago.
    ASSERT_TRUE (turtle.setLastModificationTime (turtle.getLastModificationTime() + juce::RelativeTime::minutes (1)));

    const auto third = runWithoutLv2Path (folder, arguments);
    EXPECT_EQ (third.exitStatus, 1) << third.err;
    // Of the two bundles only the untouched one still comes from the cache, and its failed check
    // keeps the exit status at 1. The count alone would not tell which was scanned again, so the
    // next line looks at the touched one.
    EXPECT_EQ (fromCache (third), 1) << third.out;
    EXPECT_EQ (getFilesByPath (parseJson (third.out))[bundlePathOf (folder, good)]["fromCache"], juce::var (false));
}

TEST (ZorvaScanLv2, TheFormatOptionPicksWhatARunCovers)
{
    ToolTestFolder folder;
    // One bundle of each format in the same folder, so a run limited to one format has something
    // to leave out.
    folder.addBundle (ZorvaTestPlugins::One::bundlePath);
    folder.addBundle (builtBundle (Lv2::fixtures[0]).toRawUTF8());
    const auto plugins = folder.getPluginFolder().getFullPathName().toStdString();
    const auto lv2Bundle = bundlePathOf (folder, Lv2::fixtures[0]).toStdString();

    struct Case
    {
        const char* description;
        std::vector<std::string> arguments;
        // As a set it records which formats appear, not how many plug-ins each has.
        std::set<juce::String> formats;   // of the plug-ins listed
    };

    const Case cases[] = {
        { "without --format, VST3 alone", { plugins }, { "VST3" } },
        { "vst3", { "--format", "vst3", plugins }, { "VST3" } },
        { "lv2", { "--format=lv2", plugins }, { "LV2" } },
        { "all", { "--format", "all", plugins }, { "VST3", "LV2" } },
        { "an LV2 bundle named, with all", { "--format", "all", lv2Bundle }, { "LV2" } },
        // Searched as a folder, as it always was, it holds no VST3 bundle.
        { "an LV2 bundle named, without --format", { lv2Bundle }, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        auto arguments = c.arguments;
        // The option goes in front so that the paths stay last. The row is const, hence the copy.
        arguments.insert (arguments.begin(), "--json");

        const auto run = runWithoutLv2Path (folder, arguments);
        // Nothing is checked here, and finding no plug-in, as in the last row, is still a success.
        EXPECT_EQ (run.exitStatus, 0) << run.err;

        std::set<juce::String> formats;

        const auto document = parseJson (run.out);

        if (const auto* listed = document["plugins"].getArray())
            for (const auto& plugin : *listed)
                formats.insert (plugin["pluginFormatName"].toString());

        EXPECT_EQ (formats, c.formats) << run.out;
    }
}

TEST (ZorvaScanLv2, TheZamLv2PluginsDebianInstallsPassTheirChecks)
{
    // Only the first bundle is looked for; the second is expected to be installed with it.
    if (! juce::File ("/usr/lib/lv2/ZamComp.lv2").isDirectory())
        GTEST_SKIP() << "zam-plugins' LV2 bundles are not installed";

    ToolTestFolder folder;
    ASSERT_TRUE (folder.addChecker());
    const auto run = runWithoutLv2Path (folder, { "--format", "lv2", "--check", "--json", "--junit",
                                                  folder.getRoot().getChildFile ("junit.xml").getFullPathName().toStdString(),
                                                  "/usr/lib/lv2/ZamComp.lv2", "/usr/lib/lv2/ZamDelay.lv2" });
    EXPECT_EQ (run.exitStatus, 0) << run.err;

    // The standard folders are read once: lilv warns of each plug-in of a folder read twice.
    EXPECT_EQ (run.err.find ("lilv"), std::string::npos) << run.err;

    const auto document = parseJson (run.out);
    // A missing number would convert to 0, so the two checks are counted first: no failures means
    // something only if both ran.
    EXPECT_EQ ((int) document["summary"]["checks"], 2) << run.out;
    EXPECT_EQ ((int) document["summary"]["failedChecks"], 0) << run.out;

    const auto junit = folder.getRoot().getChildFile ("junit.xml").loadFileAsString();
    EXPECT_TRUE (junit.contains ("/usr/lib/lv2/ZamComp.lv2")) << junit;
    EXPECT_TRUE (junit.contains ("ZamDelay")) << junit;
}
