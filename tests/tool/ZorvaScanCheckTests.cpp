// zorva-scan --check: each plug-in found is opened and played in a checker; a failed check
// names its step in the table and in the JSON, and fails the run. Checks are cached with the
// scans, per module stamp, and no stopped run leaves an older pass of one it checked again;
// --known-plugins leaves out the plug-ins that failed theirs.

#include "ToolTestFolder.h"

#include <zorva/ScannerMessages.h>
#include <zorva/cache/ScanCache.h>
#include <zorva/checking/PluginChecker.h>
#include <zorva/cache/ScanResultJson.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

namespace
{
    namespace Checked = ZorvaTestPlugins::Checked;
    namespace Step = zorva::ScannerMessages::CheckStep;

    void addChecker (const ToolTestFolder& folder)
    {
        ASSERT_TRUE (folder.addChecker());
    }

    /** A row of the checks' table: the plug-in's name, then (after the padding) its result. */
    bool hasCheckRow (const std::string& output, const char* name, const char* result)
    {
        // A row matches when the name starts it and the rest, once trimmed, starts with the result
        // and a space. Looking for "Gain" and "ok", a row "Gain 2   ok ..." does not match,
        // because "2" follows the name. The name has to be ASCII, since strlen counts bytes and
        // substring counts characters.
        for (const auto& line : juce::StringArray::fromLines (juce::String (output)))
            if (line.startsWith (name) && line.substring ((int) std::strlen (name)).trimStart().startsWith (juce::String (result) + " "))
                return true;

        return false;
    }

    juce::StringArray linesOf (const std::string& text)
    {
        return juce::StringArray::fromLines (juce::String::fromUTF8 (text.data(), (int) text.size()).trimEnd());
    }

    /** The text as one line: what was wrapped is found whole. */
    juce::String withoutLineBreaks (const std::string& text)
    {
        return juce::String::fromUTF8 (std::regex_replace (text, std::regex ("\n *"), " ").c_str());
    }

    /** The entries of a list under the table ("Failed checks (2):"), each with the lines it was
        wrapped onto joined again; none when the list is not there. */
    juce::StringArray listEntries (const std::string& output, const juce::String& headingStart)
    {
        const auto lines = linesOf (output);
        juce::StringArray entries;
        auto i = lines.indexOf (headingStart) >= 0 ? lines.indexOf (headingStart) : -1;

        for (int l = 0; l < lines.size() && i < 0; ++l)
            if (lines[l].startsWith (headingStart))
                i = l;

        for (++i; i > 0 && i < lines.size() && lines[i].startsWith ("  "); ++i)
        {
            if (lines[i].startsWith ("    ") && ! entries.isEmpty())
                entries.getReference (entries.size() - 1) << " " << lines[i].trimStart();
            else
                entries.add (lines[i]);
        }

        return entries;
    }

    // Gives the first module with this fault, by reference into Checked::modules, so a test can
    // hold it without a copy. The fault has to occur in that table, as the search result is
    // dereferenced directly.
    const Checked::ModuleFacts& moduleWith (Checked::Fault fault)
    {
        return *std::find_if (Checked::modules.begin(), Checked::modules.end(), [&] (const auto& m) { return m.fault == fault; });
    }

    /** Moves a module binary's modification time a minute on, as rebuilding it would. */
    void touchLater (const juce::File& binary)
    {
        // The step is relative to the time the file has now, so every call changes the stamp
        // again, and a minute is far coarser than any file system's time resolution.
        ASSERT_TRUE (binary.setLastModificationTime (binary.getLastModificationTime() + juce::RelativeTime::minutes (1)));
    }

    /** The checks of a --json run, by plug-in name, and its summary. */
    struct JsonChecks
    {
        // Kept whole, so that a test can still look at the exit status and both outputs when the
        // JSON did not parse.
        ToolRun run;
        // The name is the key, so plug-ins of one name would fall together. The tests compare the
        // map's size or its names to notice that.
        std::map<std::string, zorva::Json> checks;
        zorva::Json summary;

        // Each check is const here, and the const operator[] adds nothing for an unknown member,
        // so ask only for members that every check has, such as "result" or "fromCache". "step" is
        // read from failed checks alone.
        std::set<std::string> namesWhere (const char* member, const zorva::Json& value) const
        {
            std::set<std::string> names;

            for (const auto& [name, check] : checks)
                if (check[member] == value)
                    names.insert (name);

            return names;
        }
    };

    // Runs the tool over the folder's plug-ins and sorts its JSON by plug-in name. The "check"
    // member is read from each plug-in, which the tests get by passing --check or --recheck.
    JsonChecks runWithJson (const ToolTestFolder& folder, std::vector<std::string> arguments)
    {
        // These go at the end, so an option that takes a value must come with it, as in {
        // "--check", "--known-plugins", path }.
        arguments.insert (arguments.end(), { "--json", folder.getPluginFolder().getFullPathName().toStdString() });
        JsonChecks result { folder.run (arguments), {}, {} };
        // The last argument turns exceptions off: broken text gives a discarded value, and the
        // failure below can then show what the tool printed.
        const auto document = zorva::Json::parse (result.run.out, nullptr, false);

        if (document.is_discarded())
        {
            // ADD_FAILURE, because gtest's fatal assertions cannot be used in a function that
            // returns a value. The caller gets the run with an empty map, which its own check of
            // the size or the names reports again.
            ADD_FAILURE() << "not JSON: " << result.run.out << result.run.err;
            return result;
        }

        for (const auto& plugin : document["plugins"])
            result.checks[plugin["name"].get<std::string>()] = plugin["check"];

        result.summary = document["summary"];
        return result;
    }

    /** A KnownPluginList file's plug-in names and its blocklist. */
    struct ListedPlugins
    {
        // Sets, so that the tests compare contents whatever order the list has them in.
        std::set<std::string> names;
        std::set<juce::String> blocklisted;
    };

    // Reads the file through JUCE's own KnownPluginList, the way a host would, so the tests depend
    // on what JUCE restores from it and not on element names in the XML.
    ListedPlugins readKnownPluginList (const juce::File& file)
    {
        ListedPlugins listed;
        const auto xml = juce::parseXML (file);

        if (xml == nullptr)
        {
            // As in runWithJson, a failure is recorded and an empty result returned, since this
            // function cannot use ASSERT_NE.
            ADD_FAILURE() << "no plug-in list in " << file.getFullPathName();
            return listed;
        }

        juce::KnownPluginList list;
        list.recreateFromXml (*xml);

        for (const auto& type : list.getTypes())
            listed.names.insert (type.name.toStdString());

        for (const auto& path : list.getBlacklistedFiles())
            listed.blocklisted.insert (path);

        return listed;
    }
}

TEST (ZorvaScanCheck, AFailedCheckNamesItsStepInTheTableAndTheJsonAndFailsTheRun)
{
    ToolTestFolder folder;
    addChecker (folder);
    const auto& good = moduleWith (Checked::Fault::none);
    const auto& nan = moduleWith (Checked::Fault::nanAfterBlocks);
    const auto& crash = moduleWith (Checked::Fault::crashInPrepare);

    for (const auto* module : { &good, &nan, &crash })
        folder.addBundle (module->bundlePath);

    const auto plugins = folder.getPluginFolder().getFullPathName().toStdString();
    const auto nanFailure = "non-finite output in block " + std::to_string (Checked::nanAfterBlocks + 1) + " (noise)";

    const auto table = folder.run ({ "--no-cache", "--check", plugins }, ToolTestFolder::wideTable);
    EXPECT_EQ (table.exitStatus, 1) << table.err;
    EXPECT_TRUE (hasCheckRow (table.out, good.effect.name, "ok")) << table.out;
    EXPECT_NE (table.out.find (std::string (Step::process) + ": " + nanFailure), std::string::npos) << table.out;
    EXPECT_NE (table.out.find (std::string (Step::prepare) + ": the checker crashed (signal 11)"), std::string::npos) << table.out;
    EXPECT_NE (table.out.find ("2 of 3 checks failed"), std::string::npos) << table.out;

    const auto json = folder.run ({ "--no-cache", "--check", "--json", plugins });
    EXPECT_EQ (json.exitStatus, 1) << json.err;
    std::map<std::string, zorva::Json> checks;

    const auto document = zorva::Json::parse (json.out);

    for (const auto& plugin : document["plugins"])
        checks[plugin["name"].get<std::string>()] = plugin["check"];

    ASSERT_EQ (checks.size(), 3u) << json.out;
    EXPECT_EQ (checks[good.effect.name]["result"], "ok");
    EXPECT_EQ (checks[good.effect.name]["buses"], "2 in, 2 out");
    EXPECT_EQ (checks[nan.effect.name]["result"], "failed");
    EXPECT_EQ (checks[nan.effect.name]["step"], Step::process);
    EXPECT_EQ (checks[nan.effect.name]["failure"], nanFailure);
    EXPECT_EQ (checks[crash.effect.name]["step"], Step::prepare);

    // A figure is there only when the check measured it: all of a passed check's, those before its
    // failed step of a check that reported, none of a checker that died.
    // The checker's peak memory is in every report, a failed check's too.
    const std::pair<const char*, std::set<std::string>> measured[] {
        { good.effect.name, { "createMs", "prepareMs", "cpuShare", "latencySamples", "tailMs", "parameters", "peakMemoryMB" } },
        { nan.effect.name, { "createMs", "prepareMs", "latencySamples", "tailMs", "parameters", "peakMemoryMB" } },
        { crash.effect.name, {} },
    };

    for (const auto& [name, figures] : measured)
        for (const auto* figure : { "createMs", "prepareMs", "cpuShare", "latencySamples", "tailMs", "parameters", "peakMemoryMB" })
            EXPECT_EQ (checks[name].contains (figure), figures.count (figure) > 0) << name << ": " << figure;

    // A good fixture's checker holds some MB, far below the least default bound.
    const auto goodPeak = checks[good.effect.name].value ("peakMemoryMB", 0.0);
    EXPECT_GT (goodPeak, 1.0) << json.out;
    EXPECT_LT (goodPeak, zorva::PluginChecker::minimumDefaultMemoryBoundMegabytes) << json.out;

    // Each step that ran has its time, in order: every step of a passed check, up to the failed
    // one of a check that reported; none of a checker that died.
    const auto stepsOf = [&] (const char* name) {
        std::vector<std::string> steps;

        for (const auto& step : checks[name].value ("steps", zorva::Json::array()))
        {
            EXPECT_GE (step["ms"].get<double>(), 0.0) << name;
            steps.push_back (step["step"].get<std::string>());
        }

        return steps;
    };

    // These fixtures take no MIDI, so they skip that step.
    std::vector<std::string> allSteps;

    for (const auto* step : Step::inOrder)
        if (juce::String (step) != Step::playMidi)
            allSteps.push_back (step);

    EXPECT_EQ (stepsOf (good.effect.name), allSteps);

    const auto nanSteps = stepsOf (nan.effect.name);
    ASSERT_FALSE (nanSteps.empty());
    EXPECT_EQ (nanSteps.back(), Step::process);
    EXPECT_EQ (nanSteps, std::vector<std::string> (allSteps.begin(), allSteps.begin() + (long) nanSteps.size()));
    EXPECT_TRUE (stepsOf (crash.effect.name).empty());
}

// The memory check fails a plug-in whose output comes from memory it never wrote, which plays
// alike every time and so passes the plain check; it checks again what the cache holds.
TEST (ZorvaScanCheck, TheMemoryCheckFailsWhatThePlainCheckCannotSee)
{
    if (juce::File ("/usr/bin/valgrind").existsAsFile() == false)
        GTEST_SKIP() << "Debian's valgrind is not installed";

    if (Checked::checkerIsSanitized)
        GTEST_SKIP() << "a checker built with a sanitizer does not run under valgrind";

    ToolTestFolder folder;
    addChecker (folder);
    const auto& module = moduleWith (Checked::Fault::uninitialisedOutput);
    folder.addBundle (module.bundlePath);
    const auto plugins = folder.getPluginFolder().getFullPathName().toStdString();

    const auto plain = folder.run ({ "--check", "--json", plugins });
    ASSERT_EQ (plain.exitStatus, 0) << plain.out << plain.err;

    const auto checked = folder.run ({ "--memory-check", "--json", plugins });
    EXPECT_EQ (checked.exitStatus, 1) << checked.out << checked.err;
    const auto document = zorva::Json::parse (checked.out);
    ASSERT_EQ (document["plugins"].size(), 1u) << checked.out;
    const auto& check = document["plugins"][0]["check"];
    EXPECT_EQ (check["result"], "failed") << checked.out;
    EXPECT_EQ (check["step"], std::string (Step::restoreState));
    EXPECT_EQ (check["failure"], "uses uninitialised memory in restore state");
    EXPECT_EQ (check["fromCache"], false);
}

// --check-memory bounds each checker: a plug-in that takes more fails at the step it went over
// in, and the run with it; under the default bound the same plug-in passes.
TEST (ZorvaScanCheck, CheckMemoryFailsAPlugInThatTakesMoreAtItsStep)
{
    ToolTestFolder folder;
    addChecker (folder);
    const auto& hog = moduleWith (Checked::Fault::takesMemoryInPrepare);
    folder.addBundle (hog.bundlePath);

    const auto unbounded = runWithJson (folder, { "--no-cache", "--check" });
    EXPECT_EQ (unbounded.run.exitStatus, 0) << unbounded.run.out << unbounded.run.err;
    ASSERT_EQ (unbounded.checks.count (hog.effect.name), 1u) << unbounded.run.out;
    EXPECT_EQ (unbounded.checks.at (hog.effect.name)["result"], "ok");
    EXPECT_GT (unbounded.checks.at (hog.effect.name).value ("peakMemoryMB", 0.0), (double) Checked::memoryTakenInPrepareMegabytes);

    const auto bounded = runWithJson (folder, { "--no-cache", "--check", "--check-memory", "200" });
    EXPECT_EQ (bounded.run.exitStatus, 1) << bounded.run.out << bounded.run.err;
    ASSERT_EQ (bounded.checks.count (hog.effect.name), 1u) << bounded.run.out;
    const auto& check = bounded.checks.at (hog.effect.name);
    EXPECT_EQ (check["result"], "failed") << bounded.run.out;
    EXPECT_EQ (check["step"], std::string (Step::prepare));
    EXPECT_EQ (check["failure"], "used more than 200 MB in prepare");
    EXPECT_GT (check.value ("peakMemoryMB", 0.0), 200.0);
}

TEST (ZorvaScanCheck, GoodPlugInsPassAndTheRunSucceeds)
{
    ToolTestFolder folder;
    addChecker (folder);
    folder.addBundle (moduleWith (Checked::Fault::none).bundlePath);

    const auto run = folder.run ({ "--no-cache", "--check", folder.getPluginFolder().getFullPathName().toStdString() },
                                 ToolTestFolder::wideTable);
    EXPECT_EQ (run.exitStatus, 0) << run.out << run.err;
    // The noun follows the total: "1 check" here, "3 checks" in the test above.
    EXPECT_NE (run.out.find ("0 of 1 check failed"), std::string::npos) << run.out;
}

TEST (ZorvaScanCheck, ChecksComeFromTheCacheUntilTheirModuleChangesOrRecheckIsGiven)
{
    ToolTestFolder folder;
    addChecker (folder);
    const auto& good = moduleWith (Checked::Fault::none);
    const auto& nan = moduleWith (Checked::Fault::nanAfterBlocks);
    const auto& crash = moduleWith (Checked::Fault::crashInPrepare);
    // This path is kept because the third step touches this module and no other.
    const auto goodBundle = folder.addBundle (good.bundlePath);

    for (const auto* module : { &nan, &crash })
        folder.addBundle (module->bundlePath);

    // Also the base for the expected cache count: what is not checked now has to come from the
    // cache, so 3 - 1 = 2 when one module has changed.
    const std::set<std::string> all { good.effect.name, nan.effect.name, crash.effect.name };
    const auto checker = folder.getScanner().getSiblingFile ("zorva-plugin-checker");
    // The copy has another name, so the scanner does not take it for its checker while the real
    // one is deleted.
    const auto checkerCopy = folder.getRoot().getChildFile ("zorva-plugin-checker.kept");
    ASSERT_TRUE (checker.copyFileTo (checkerCopy));

    // Without a checker beside the scanner, a check that runs is "not checked": one from the cache is not.
    const auto removeChecker = [&] { ASSERT_TRUE (checker.deleteFile()); };
    // The executable permission is set again, as in addChecker. A failed assertion in either
    // lambda ends only the lambda, not the test.
    const auto restoreChecker = [&] { ASSERT_TRUE (checkerCopy.copyFileTo (checker) && checker.setExecutePermission (true)); };

    // One run of the tool: what is done to the folder first, the option given, and which checks
    // must then be fresh.
    struct RunStep
    {
        const char* description;
        std::function<void()> before;
        const char* option;
        std::set<std::string> checkedNow;   // the rest come from the cache
        // Only the good plug-in's result varies. The two failing ones are never touched, so they
        // keep their failures in every step.
        const char* goodResult;
    };

    // The steps share one folder and one cache, so their order matters: the third still finds the
    // checker gone since the second, and the fourth puts it back before its run.
    const RunStep steps[] {
        { "the first run checks every plug-in", [] {}, "--check", all, "ok" },
        { "a second run checks none, not even the failed ones", removeChecker, "--check", {}, "ok" },
        { "a changed module is checked again alone", [&] { touchLater (folder.getModuleBinary (goodBundle)); }, "--check", { good.effect.name }, "not checked" },
        { "a check that could not run is made on the next run", restoreChecker, "--check", { good.effect.name }, "ok" },
        { "--recheck checks every plug-in again", [] {}, "--recheck", all, "ok" }
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.description);
        step.before();
        const auto json = runWithJson (folder, { step.option });

        // A failed check fails the run, also from the cache.
        EXPECT_EQ (json.run.exitStatus, 1) << json.run.err;
        // Fatal, since at() below throws for a name that is not there.
        ASSERT_EQ (json.checks.size(), 3u) << json.run.out;
        // A check that could not run counts as fresh too: in the third step the good plug-in has
        // "fromCache" false although its result is "not checked".
        EXPECT_EQ (json.namesWhere ("fromCache", false), step.checkedNow);
        // The default of -1 makes a missing member fail, as it equals no possible count. The
        // values expected are 0, 3, 2, 2 and 0 over the five steps.
        EXPECT_EQ (json.summary.value ("checksFromCache", -1), (int) (all.size() - step.checkedNow.size()));
        EXPECT_EQ (json.checks.at (good.effect.name)["result"], step.goodResult);
        // In the second and third steps there is no checker to run, so these two lines also show
        // that the cache keeps the step of a failed check.
        EXPECT_EQ (json.checks.at (nan.effect.name)["step"], Step::process);
        EXPECT_EQ (json.checks.at (crash.effect.name)["step"], Step::prepare);
        // "not checked" is not "failed", so the good plug-in stays out of this set in the third
        // step as well.
        EXPECT_EQ (json.namesWhere ("result", "failed"), (std::set<std::string> { nan.effect.name, crash.effect.name }));
    }

    // The table counts them the same way; the rechecked scans came from the cache, so no scanner ran.
    const auto table = folder.run ({ "--check", folder.getPluginFolder().getFullPathName().toStdString() }, ToolTestFolder::wideTable);
    EXPECT_EQ (table.exitStatus, 1);
    EXPECT_TRUE (hasCheckRow (table.out, good.effect.name, "ok")) << table.out;
    // The first "3 from the cache" counts scans, the last counts checks. Both being full shows
    // that --recheck stored its new results and did not just drop the old ones.
    EXPECT_NE (table.out.find ("3 from the cache, 0 scanners launched, 2 of 3 checks failed, 3 checks from the cache"), std::string::npos) << table.out;
}

// However many plug-ins hang, a bundle's checks end when its check time (--file-check-time) runs
// out: those left are "not checked", which is no verdict, so not cached, and the next run checks
// them again.
TEST (ZorvaScanCheck, ABundleWhoseCheckTimeRanOutIsCheckedAgainOnTheNextRun)
{
    ToolTestFolder folder;
    addChecker (folder);
    const auto& module = *std::find_if (Checked::manyClassModules.begin(), Checked::manyClassModules.end(),
                                        [] (const auto& m) { return m.fault == Checked::Fault::hangInProcess; });
    folder.addBundle (module.bundlePath);

    // Each hang takes the whole second: two fit in the bundle's time.
    constexpr size_t maxHangs = 2;

    for (const auto* run : { "the first run", "the next run" })
    {
        SCOPED_TRACE (run);
        const auto json = runWithJson (folder, { "--check", "--timeout", "1", "--file-check-time", "2" });
        const auto failed = json.namesWhere ("result", "failed");
        const auto notChecked = json.namesWhere ("result", "not checked");

        EXPECT_EQ (json.run.exitStatus, 1) << json.run.err;
        ASSERT_EQ (json.checks.size(), (size_t) module.numClasses()) << json.run.out;
        EXPECT_TRUE (json.namesWhere ("fromCache", true).empty());
        EXPECT_GE (failed.size(), 1u);
        EXPECT_LE (failed.size(), maxHangs);
        EXPECT_EQ (failed.size() + notChecked.size(), (size_t) module.numClasses());

        for (const auto& name : notChecked)
            EXPECT_EQ (json.checks.at (name)["failure"], "the file's check time (2 s) ran out") << name;
    }
}

TEST (ZorvaScanCheck, KnownPluginsLeavesOutWhatFailedItsCheckAsTheTableAndTheJsonSay)
{
    ToolTestFolder folder;
    addChecker (folder);
    std::set<std::string> passing, failing;
    std::set<juce::String> bundlesWithNothingToList;

    for (const auto& module : Checked::modules)
    {
        // A hang costs its whole time limit, and fails as a crash does.
        if (module.fault == Checked::Fault::hangInProcess)
            continue;

        const auto bundle = folder.addBundle (module.bundlePath);
        bool listsAPlugIn = false;

        for (int c = 0; c < module.numClasses(); ++c)
        {
            (module.failsItsCheck (c) ? failing : passing).insert (module.effectAt (c).name);
            listsAPlugIn = listsAPlugIn || ! module.failsItsCheck (c);
        }

        // A bundle that still lists a plug-in is not blocklisted, though another of its plug-ins failed.
        if (! listsAPlugIn)
            bundlesWithNothingToList.insert (bundle);
    }

    const auto plugins = folder.getPluginFolder().getFullPathName().toStdString();
    const auto checkedList = folder.getRoot().getChildFile ("checked.xml");
    const auto cachedList = folder.getRoot().getChildFile ("cached.xml");

    // Checked now, then from the cache: both lists say the same.
    const auto json = runWithJson (folder, { "--check", "--known-plugins", checkedList.getFullPathName().toStdString() });
    EXPECT_EQ (json.run.exitStatus, 1) << json.run.err;
    EXPECT_EQ (json.namesWhere ("result", "ok"), passing) << json.run.out;
    EXPECT_EQ (json.namesWhere ("result", "failed"), failing) << json.run.out;

    const auto table = folder.run ({ "--check", "--known-plugins", cachedList.getFullPathName().toStdString(), plugins },
                                   ToolTestFolder::wideTable);
    EXPECT_EQ (table.exitStatus, 1) << table.err;

    for (const auto& [name, check] : json.checks)
    {
        // The row says how it ended; the failure's text is in the list under the table.
        const auto result = check["result"].get<std::string>();
        EXPECT_TRUE (hasCheckRow (table.out, name.c_str(), result.c_str())) << name << "\n"
                                                                            << table.out;

        // A plug-in that passed alone after its shared checker died says so under the table, too.
        if (check.contains ("note"))
        {
            EXPECT_NE (table.out.find (name + ": " + check["note"].get<std::string>()), std::string::npos) << name << "\n"
                                                                                                           << table.out;
        }
    }

    EXPECT_TRUE (std::any_of (json.checks.begin(), json.checks.end(), [] (auto& c) { return c.second.contains ("note"); }));

    for (const auto& list : { checkedList, cachedList })
    {
        SCOPED_TRACE (list.getFileName());
        const auto listed = readKnownPluginList (list);
        EXPECT_EQ (listed.names, passing);
        EXPECT_EQ (listed.blocklisted, bundlesWithNothingToList);
    }
}

TEST (ZorvaScanCheck, AHostScansAChangedBundleAgainUnlessNoneOfItsPlugInsPassed)
{
    ToolTestFolder folder;
    addChecker (folder);
    const auto& single = moduleWith (Checked::Fault::crashInPrepare);
    const auto& pair = *std::find_if (Checked::modules.begin(), Checked::modules.end(),
                                      [] (const auto& m) { return m.fault == Checked::Fault::crashInPrepare && m.numClasses() == 2; });
    ASSERT_NE (&single, &pair);
    const auto singleBundle = folder.addBundle (single.bundlePath);
    const auto pairBundle = folder.addBundle (pair.bundlePath);
    const auto listFile = folder.getRoot().getChildFile ("plugins.xml");

    const auto run = folder.run ({ "--check", "--known-plugins", listFile.getFullPathName().toStdString(),
                                   folder.getPluginFolder().getFullPathName().toStdString() });
    EXPECT_EQ (run.exitStatus, 1) << run.err;

    const auto xml = juce::parseXML (listFile);
    ASSERT_NE (xml, nullptr);
    juce::KnownPluginList list;
    list.recreateFromXml (*xml);

    // The pair's passing plug-in is listed and the bundle left off the blocklist; the single
    // one has nothing to list and is blocklisted, so that a host does not scan it.
    EXPECT_EQ (list.getBlacklistedFiles(), juce::StringArray (singleBundle)) << list.getBlacklistedFiles().joinIntoString ("\n");

    // As a JUCE host's rescan of its folders looks at each bundle (PluginDirectoryScanner,
    // not rescanning what is listed): an unchanged one is answered from the list, without the
    // plug-in that failed; an updated one is scanned again, and what it holds now is seen.
    struct Lookup
    {
        const char* description;
        std::function<void()> before;
        std::set<std::string> found;
    };

    const Lookup lookups[] {
        { "unchanged", [] {}, { pair.effect.name } },
        { "updated", [&] { touchLater (folder.getModuleBinary (pairBundle)); touchLater (juce::File (pairBundle)); },
          { pair.effect.name, pair.secondEffect.name } }
    };

    juce::VST3PluginFormat vst3;

    for (const auto& lookup : lookups)
    {
        SCOPED_TRACE (lookup.description);
        lookup.before();
        juce::OwnedArray<juce::PluginDescription> found;
        list.scanAndAddFile (pairBundle, true, found, vst3);

        std::set<std::string> names;

        for (const auto* description : found)
            names.insert (description->name.toStdString());

        EXPECT_EQ (names, lookup.found);
    }
}

namespace
{
    /** Whether a checker below the folder's runtime directory has logged this step, as a line of its own. */
    bool checkerLogged (const ToolTestFolder& folder, const char* step)
    {
        const auto line = juce::String (zorva::ScannerLog::checkStep (step));

        for (const auto& entry : juce::RangedDirectoryIterator (folder.getRoot().getChildFile ("run"), true, zorva::ScannerMessages::logFileWildcard))
            if (juce::StringArray::fromLines (entry.getFile().loadFileAsString()).contains (line))
                return true;

        return false;
    }

    /** The check of the plug-in named in a --json run's output. */
    zorva::Json checkIn (const ToolRun& run, const char* name)
    {
        const auto document = zorva::Json::parse (run.out, nullptr, false);

        if (! document.is_discarded())
            for (const auto& plugin : document["plugins"])
                if (plugin["name"] == name)
                    return plugin["check"];

        ADD_FAILURE() << "no check of " << name << " in:\n"
                      << run.out << run.err;
        return {};
    }
}

TEST (ZorvaScanCheck, ARunKilledWhileRecheckingLeavesNoOlderPassOfAPlugInItSawFail)
{
    ToolTestFolder folder;
    addChecker (folder);
    const auto& crash = moduleWith (Checked::Fault::crashInPrepare);
    const auto& hang = moduleWith (Checked::Fault::hangInProcess);
    const auto crashBundle = folder.addBundle (crash.bundlePath);
    const auto hangBundle = folder.addBundle (hang.bundlePath);
    const auto crashPath = crashBundle.toStdString(), hangPath = hangBundle.toStdString();

    // Scanned, then given the passing check that an earlier run of a plug-in that crashes only
    // now (now and then, or since something else on the machine changed) would have left.
    ASSERT_EQ (folder.run ({ "--quiet", crashPath, hangPath }).exitStatus, 0);

    {
        zorva::ScanCache cache (folder.getCacheFile());
        ASSERT_TRUE (cache.load().wasOk());
        const auto* scanned = cache.findCurrent (crashBundle, zorva::ScanCache::ModuleStamp::read (crashBundle));
        ASSERT_NE (scanned, nullptr);

        auto passed = *scanned;
        passed.result.checks.resize (1);
        passed.result.checks[0].outcome = zorva::PluginCheckResult::Outcome::passed;
        cache.store (passed);
        ASSERT_TRUE (cache.save().wasOk());
    }

    ASSERT_EQ (checkIn (folder.run ({ "--check", "--json", crashPath }), crash.effect.name)["result"], "ok");

    // Checked again one at a time, in path order: once the hanging plug-in is in its process step,
    // the crash has been seen and reported; the run is then killed outright, with no chance to save.
    {
        ToolProcess tool (folder.makeCommandLine ({ "--recheck", "--jobs", "1", "--timeout", "120", crashPath, hangPath }),
                          folder.makeEnvironment());
        ASSERT_TRUE (zorva::test::waitUntil ([&] { return checkerLogged (folder, Step::process); }));
        ASSERT_EQ (::kill (tool.getPid(), SIGKILL), 0);
        EXPECT_EQ (tool.wait().terminationSignal, SIGKILL);
    }

    for (const auto pid : folder.findRunningCheckers())
        ::kill (pid, SIGKILL);

    // The next run, without --recheck, does not answer with the old pass: it checks again.
    const auto next = folder.run ({ "--check", "--json", crashPath });
    const auto check = checkIn (next, crash.effect.name);
    EXPECT_EQ (check["result"], "failed") << next.out;
    EXPECT_EQ (check["step"], std::string (Step::prepare));
    EXPECT_EQ (check["fromCache"], false);
    EXPECT_EQ (next.exitStatus, 1);
}

TEST (ZorvaScanCheck, ARecheckStoppedBySignalKeepsThePassesItDidNotGetTo)
{
    ToolTestFolder folder;
    addChecker (folder);
    const auto& good = moduleWith (Checked::Fault::none);
    const auto hangBundle = folder.addBundle (moduleWith (Checked::Fault::hangInProcess).bundlePath).toStdString();

    // A copy of the good module named to sort after the hanging one: checked one at a time, it is never reached.
    const auto goodBundle = folder.getPluginFolder().getChildFile ("ZzGood.vst3");
    std::filesystem::copy (good.bundlePath, goodBundle.getFullPathName().toStdString(), std::filesystem::copy_options::recursive);
    const auto builtBinary = goodBundle.getChildFile ("Contents").getChildFile (ZORVA_MODULE_ARCH_FOLDER).getChildFile (juce::File (good.bundlePath).getFileNameWithoutExtension() + ".so");
    ASSERT_TRUE (builtBinary.moveFileTo (folder.getModuleBinary (goodBundle.getFullPathName())));
    const auto goodPath = goodBundle.getFullPathName().toStdString();

    ASSERT_EQ (folder.run ({ "--quiet", hangBundle }).exitStatus, 0);
    ASSERT_EQ (folder.run ({ "--quiet", "--check", goodPath }).exitStatus, 0);

    {
        ToolProcess tool (folder.makeCommandLine ({ "--recheck", "--jobs", "1", "--timeout", "120", hangBundle, goodPath }),
                          folder.makeEnvironment());
        ASSERT_TRUE (zorva::test::waitUntil ([&] { return checkerLogged (folder, Step::process); }));
        ASSERT_EQ (::kill (tool.getPid(), SIGINT), 0);
        EXPECT_EQ (tool.wait().exitStatus, 130);
    }

    const auto next = folder.run ({ "--check", "--json", goodPath });
    const auto check = checkIn (next, good.effect.name);
    EXPECT_EQ (check["result"], "ok") << next.out;
    EXPECT_EQ (check["fromCache"], true);
    EXPECT_EQ (next.exitStatus, 0);
}

TEST (ZorvaScanCheck, EveryFailedCheckIsListedUnderTheTableWithItsFileAndItsWholeReasonAtEightyColumns)
{
    ToolTestFolder folder;
    addChecker (folder);
    std::map<std::string, juce::String> bundleOf;

    for (const auto& module : Checked::modules)
    {
        // A hang costs its whole time limit, and is listed as a crash is.
        if (module.fault == Checked::Fault::hangInProcess)
            continue;

        const auto bundle = folder.addBundle (module.bundlePath);

        for (int c = 0; c < module.numClasses(); ++c)
            bundleOf[module.effectAt (c).name] = bundle;
    }

    // What the failures are, in the JSON's words; the run also fills the cache.
    const auto json = runWithJson (folder, { "--check" });
    EXPECT_EQ (json.run.exitStatus, 1) << json.run.err;
    const auto failedNames = json.namesWhere ("result", "failed");
    ASSERT_FALSE (failedNames.empty()) << json.run.out;

    struct Case
    {
        const char* description;
        const char* option;
        const char* afterTheReason;
    };

    const Case cases[] {
        { "checked now", "--recheck", "" },
        { "from the cache", "--check", " (from the cache; --recheck checks it again)" }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);

        // No $COLUMNS and a pipe for stdout: 80 columns.
        const auto run = folder.run ({ c.option, folder.getPluginFolder().getFullPathName().toStdString() });
        EXPECT_EQ (run.exitStatus, 1) << run.err;

        juce::StringArray expected;

        for (const auto& name : failedNames)
        {
            const auto& check = json.checks.at (name);
            expected.add ("  " + bundleOf.at (name) + ": " + juce::String (name) + ": " + juce::String (check["step"].get<std::string>())
                          + ": " + juce::String (check["failure"].get<std::string>()) + c.afterTheReason);
        }

        auto listed = listEntries (run.out, "Failed checks (" + juce::String ((int) failedNames.size()) + "):");
        expected.sort (false);
        listed.sort (false);
        EXPECT_EQ (listed, expected) << run.out;

        for (const auto& line : linesOf (run.out))
            EXPECT_LE (line.length(), 80) << line;
    }

    // A run whose checks all pass lists none.
    ToolTestFolder passing;
    addChecker (passing);
    passing.addBundle (moduleWith (Checked::Fault::none).bundlePath);
    const auto run = passing.run ({ "--no-cache", "--check", passing.getPluginFolder().getFullPathName().toStdString() });
    EXPECT_EQ (run.exitStatus, 0) << run.err;
    EXPECT_EQ (run.out.find ("Failed checks"), std::string::npos) << run.out;
}

TEST (ZorvaScanCheck, TwoCopiesOfOnePlugInInTwoFoldersAreToldApartInBothTablesAtEightyColumns)
{
    ToolTestFolder folder;
    addChecker (folder);
    const auto& good = moduleWith (Checked::Fault::none);
    const juce::File built (good.bundlePath);
    const auto deep = folder.getPluginFolder().getChildFile ("a folder of plug-ins with a long name");
    juce::StringArray copies;

    for (auto* sub : { "one", "two" })
    {
        const auto copy = deep.getChildFile (sub).getChildFile (built.getFileName());
        ASSERT_TRUE (copy.getParentDirectory().createDirectory());
        std::filesystem::copy (built.getFullPathName().toStdString(), copy.getFullPathName().toStdString(),
                               std::filesystem::copy_options::recursive);
        copies.add (copy.getFullPathName());
    }

    const auto run = folder.run ({ "--no-cache", "--check", folder.getPluginFolder().getFullPathName().toStdString() });
    EXPECT_EQ (run.exitStatus, 0) << run.err;

    // A row in the plug-in table and one in the check table for each copy, each ending with
    // as much of its path as tells it from the other (the check table's without ".vst3").
    std::map<juce::String, int> rowsOfCopy;
    const auto bundleName = "/" + built.getFileNameWithoutExtension();

    for (const auto& line : linesOf (run.out))
    {
        EXPECT_LE (line.length(), 80) << line;
        const auto cell = line.fromLastOccurrenceOf ("  ", false, false);

        if (! cell.endsWith (bundleName) && ! cell.endsWith (bundleName + ".vst3"))
            continue;

        const auto shown = cell.startsWith (juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"))) ? cell.substring (1) : cell;

        for (const auto& copy : copies)
            if ((copy.endsWith (shown) || copy.dropLastCharacters (5).endsWith (shown))
                && shown.contains ("/" + juce::File (copy).getParentDirectory().getFileName() + "/"))
                ++rowsOfCopy[copy];
    }

    EXPECT_EQ (rowsOfCopy[copies[0]], 2) << run.out;
    EXPECT_EQ (rowsOfCopy[copies[1]], 2) << run.out;
}

TEST (ZorvaScanCheck, TheCheckTableHasALegendOfItsFiguresOnlyWhenThereIsOne)
{
    ToolTestFolder folder;
    addChecker (folder);
    const auto good = folder.addBundle (moduleWith (Checked::Fault::none).bundlePath).toStdString();
    const auto crash = folder.addBundle (ZorvaTestPlugins::Crash::bundlePath).toStdString();

    struct Case
    {
        const char* description;
        std::vector<std::string> arguments;
        bool hasLegend;
    };

    const Case cases[] {
        { "checked", { "--check", good }, true },
        { "from the cache", { "--check", good }, true },
        { "not checked", { good }, false },
        { "checked, but nothing to check", { "--check", crash }, false }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        const auto run = folder.run (c.arguments);
        const auto lines = linesOf (run.out);

        // The terms are the check table's headings, each explained once, its unit included.
        for (const auto& [term, meaning] : { std::pair { "Open", "the time to create and prepare the plug-in, in milliseconds (ms)" },
                                             std::pair { "CPU", "the time to process one block as a percentage of the block's duration, on one core, not of the whole machine" },
                                             std::pair { "Latency", "the delay the plug-in reports, in samples (smp)" } })
        {
            const auto explained = std::any_of (lines.begin(), lines.end(), [&, t = juce::String (term)] (const juce::String& line) {
                return line.startsWith ("  " + t + " ");
            });
            EXPECT_EQ (explained, c.hasLegend) << term << "\n"
                                               << run.out;
            EXPECT_EQ (withoutLineBreaks (run.out).contains (meaning), c.hasLegend) << meaning << "\n"
                                                                                    << run.out;
        }

        EXPECT_EQ (withoutLineBreaks (run.out).contains ("measured once, under whatever else the machine was doing in that run"), c.hasLegend) << run.out;
    }
}
