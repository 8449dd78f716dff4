// zorva-scan as a musician meets it in a terminal: the table in the width it has, the
// progress line while files hang, write errors that name their file, where the logs of
// failed scans are kept and how many, and the messages of small mistakes.

#include "ToolTestFolder.h"

#include <ProgressLine.h>
#include <TerminalLayout.h>

#include <zorva/session/KeptLogs.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

namespace
{
    namespace TP = ZorvaTestPlugins;
    namespace fs = std::filesystem;

    std::string pathOf (const juce::File& f) { return f.getFullPathName().toStdString(); }

    juce::StringArray linesOf (const std::string& text)
    {
        return juce::StringArray::fromLines (juce::String::fromUTF8 (text.data(), (int) text.size()).trimEnd());
    }

    const juce::String ellipsis = juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));

    /** Copies a test module's bundle under another name, its binary renamed to match. */
    juce::String addBundleAs (const ToolTestFolder& folder, const juce::File& into, const char* builtBundlePath,
                              const juce::String& name)
    {
        const juce::File source (builtBundlePath);
        const auto bundle = into.getChildFile (name + ".vst3");
        fs::create_directories (pathOf (into));
        fs::copy (pathOf (source), pathOf (bundle), fs::copy_options::recursive);

        const auto binaryFolder = folder.getModuleBinary (pathOf (bundle)).getParentDirectory();
        fs::rename (pathOf (binaryFolder.getChildFile (source.getFileNameWithoutExtension() + ".so")),
                    pathOf (binaryFolder.getChildFile (name + ".so")));
        return bundle.getFullPathName();
    }

    /** The drawings of the progress line: what follows each "\r\033[K", without the empty last one. */
    juce::StringArray progressDrawings (const std::string& err)
    {
        juce::StringArray drawings;
        drawings.addTokens (juce::String::fromUTF8 (err.data(), (int) err.size()), "\r", {});
        drawings.removeEmptyStrings();

        for (auto& d : drawings)
            d = d.fromFirstOccurrenceOf ("\033[K", false, false);

        drawings.removeEmptyStrings();
        return drawings;
    }
}

//==============================================================================
TEST (ZorvaScanTerminal, TableFitsTheWidthWithThePathLastAndTheNamesCut)
{
    ToolTestFolder folder;
    const auto deep = folder.getPluginFolder().getChildFile ("a folder of plug-ins with a long name/and another");
    const juce::StringArray bundles { addBundleAs (folder, deep, TP::One::bundlePath, "ZorvaTestOne"),
                                      addBundleAs (folder, deep, TP::Three::bundlePath, "ZorvaTestThree") };
    const auto crash = addBundleAs (folder, deep, TP::Crash::bundlePath, "ZorvaTestCrash");

    // 0: no $COLUMNS, and stdout is no terminal: 80 columns.
    for (const auto columns : { 0, 60, 100, 132 })
    {
        SCOPED_TRACE (columns);
        const auto width = columns > 0 ? columns : 80;
        const auto run = folder.run ({ "--rescan", pathOf (folder.getPluginFolder()) }, columns);
        ASSERT_EQ (run.exitStatus, 1) << run.err;

        const auto lines = linesOf (run.out);
        ASSERT_GE (lines.size(), 5) << run.out;
        EXPECT_TRUE (lines[0].startsWith ("Name") && lines[0].endsWith ("File")) << lines[0];

        // A row per plug-in: its bundle's path last, whole or without its start.
        for (int row = 1; row <= 4; ++row)
        {
            const auto& line = lines[row];
            const auto cell = line.fromLastOccurrenceOf ("  ", false, false);
            const auto bundle = bundles[line.endsWith ("ZorvaTestOne.vst3") ? 0 : 1];
            EXPECT_TRUE (cell == bundle || (cell.startsWith (ellipsis + "/") && bundle.endsWith (cell.substring (1)))) << line;
            EXPECT_LE (line.length(), width) << line;
        }

        EXPECT_TRUE (lines[1].contains (ellipsis)) << "these names and paths need more than " << width << " columns";

        // Every line fits, but for a path printed whole so that it can be copied.
        for (const auto& line : lines)
            if (! line.contains (crash) && ! line.startsWith ("    log: "))
                EXPECT_LE (line.length(), width) << line;

        EXPECT_TRUE (lines.contains ("  " + crash + ":") || lines.contains ("  " + crash + ": crashed (signal 11)")) << run.out;
    }

    // Wide enough, nothing is cut.
    const auto wide = folder.run ({ "--rescan", pathOf (folder.getPluginFolder()) }, ToolTestFolder::wideTable);
    const auto lines = linesOf (wide.out);
    ASSERT_GE (lines.size(), 5) << wide.out;
    EXPECT_FALSE (juce::String::fromUTF8 (wide.out.data(), (int) wide.out.size()).contains (ellipsis)) << wide.out;
    EXPECT_TRUE (lines[1].startsWith (TP::One::classes[0].name)) << lines[1];
    EXPECT_TRUE (lines[1].endsWith ("  " + bundles[0])) << lines[1];
    EXPECT_TRUE (lines.contains ("  " + crash + ": crashed (signal 11)")) << wide.out;
}

TEST (ZorvaScanTerminal, TextIsCutAndWrappedToItsWidth)
{
    EXPECT_EQ (TerminalLayout::cutEnd ("Zorva Test Synth", 8), "Zorva T" + ellipsis);
    EXPECT_EQ (TerminalLayout::cutEnd ("Synth", 8), "Synth");
    EXPECT_EQ (TerminalLayout::cutStart ("/usr/lib/vst3/Foo.vst3", 10), ellipsis + "/Foo.vst3");
    EXPECT_EQ (TerminalLayout::cutEnd ("Zorva Check Good", 13), "Zorva Check" + ellipsis) << "no space before the ellipsis";

    const auto lines = TerminalLayout::wrap ("  /a path/with spaces.vst3:", "timed out after 30 s (blocked since 2026-12-21)", 40, "    ");
    EXPECT_EQ (lines, juce::StringArray ({ "  /a path/with spaces.vst3: timed out", "    after 30 s (blocked since", "    2026-12-21)" }));

    // A lead wider than the line stays whole, on a line of its own.
    EXPECT_EQ (TerminalLayout::wrap ("  /a/very/long/path.vst3:", "crashed", 12, "    "),
               juce::StringArray ({ "  /a/very/long/path.vst3:", "    crashed" }));
}

//==============================================================================
TEST (ZorvaScanTerminal, ProgressLineShowsEveryFileInFlightWithTheTimeLimit)
{
    ToolTestFolder folder;
    folder.addBundle (TP::One::bundlePath);
    addBundleAs (folder, folder.getPluginFolder(), TP::Hang::bundlePath, "HangOne");
    addBundleAs (folder, folder.getPluginFolder(), TP::Hang::bundlePath, "HangTwo");

    const auto run = runProcess (folder.makeCommandLine ({ "--jobs", "3", "--timeout", "4", pathOf (folder.getPluginFolder()) }),
                                 folder.makeEnvironment(), true);
    EXPECT_EQ (run.exitStatus, 1) << run.err;

    const auto drawings = progressDrawings (run.err);
    ASSERT_FALSE (drawings.isEmpty()) << run.err;

    // Both hanging files are in flight together until their time is up, so some drawing
    // shows both, with the limit.
    const auto bothInFlight = std::any_of (drawings.begin(), drawings.end(), [&] (const juce::String& d) {
        return d.contains (" HangOne ") && d.contains (" HangTwo ") && d.contains ("limit 4 s:");
    });
    EXPECT_TRUE (bothInFlight) << drawings.joinIntoString ("\n");

    for (const auto& d : drawings)
        EXPECT_LT (d.length(), 80) << d;   // the pseudo-terminal gives no width: 80

    EXPECT_TRUE (drawings[drawings.size() - 1].startsWith ("[3/3] 1 plug-in, 2 files failed")) << drawings[drawings.size() - 1];
    EXPECT_FALSE (drawings[drawings.size() - 1].contains ("limit")) << "nothing is in flight at the end";
}

TEST (ZorvaScanTerminal, ProgressLineFitsAsManyNamesInFlightAsItsWidthHoldsAndCountsWhatFailed)
{
    using Counts = ProgressLine::Counts;
    const std::vector<std::pair<juce::String, double>> files { { "ZorvaTestHang", 12.4 },
                                                               { "A plug-in with a long name", 11.0 },
                                                               { "Third", 3.0 } };
    const std::vector<std::pair<juce::String, double>> none;
    const std::vector<std::pair<juce::String, double>> longName { { "A plug-in whose name is longer than any line should show", 1.0 } };

    struct Case
    {
        const char* description;
        Counts counts;
        const std::vector<std::pair<juce::String, double>>& inFlight;
        double timeLimit;
        int width;
        juce::String expected;
    };

    const Case cases[] {
        { "every name whole", { 1, 9, 2, 0, 0 }, files, 30.0, 200, "[1/9] 2 plug-ins, 0 failed | limit 30 s: ZorvaTestHang 12 s, A plug-in with a long name 11 s, Third 3 s" },
        { "the longest names cut first", { 1, 9, 2, 0, 0 }, files, 2.5, 79, "[1/9] 2 plug-ins, 0 failed | limit 2.5 s: ZorvaT" + ellipsis + " 12 s, A plug" + ellipsis + " 11 s, Third 3 s" },
        { "those that do not fit counted", { 1, 9, 2, 0, 0 }, files, 30.0, 68, "[1/9] 2 plug-ins, 0 failed | limit 30 s: ZorvaTestHang 12 s, +2 more" },
        { "a name in what is left", { 1, 9, 1, 1, 0 }, files, 30.0, 60, "[1/9] 1 plug-in, 1 file failed | limit 30 s: Zorva" + ellipsis + " 12 s, +2" },
        { "no room for a name", { 1, 9, 1, 1, 0 }, files, 30.0, 57, "[1/9] 1 plug-in, 1 file failed | limit 30 s: +3 in flight" },
        { "a very long name", { 0, 1, 0, 0, 0 }, longName, 30.0, 200, "[0/1] 0 plug-ins, 0 failed | limit 30 s: A plug-in whose name is longer" + ellipsis + " 1 s" },
        { "failed files", { 9, 9, 4, 1, 0 }, none, 30.0, 79, "[9/9] 4 plug-ins, 1 file failed" },
        { "failed checks", { 5, 9, 6, 0, 2 }, none, 30.0, 79, "[5/9] 6 plug-ins, 2 checks failed" },
        { "failed files and checks", { 5, 9, 6, 2, 1 }, none, 30.0, 79, "[5/9] 6 plug-ins, 2 files and 1 check failed" },
        { "nothing failed", { 2, 2, 4, 0, 0 }, none, 30.0, 79, "[2/2] 4 plug-ins, 0 failed" }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        const auto text = ProgressLine::createText (c.counts, c.inFlight, c.timeLimit, c.width);
        EXPECT_EQ (text, c.expected);
        EXPECT_LE (text.length(), c.width);
    }
}

TEST (ZorvaScanTerminal, ProgressLineAtSixtyColumnsNamesEachFileInFlightAndCountsAFailedCheck)
{
    ToolTestFolder folder;
    const auto checker = folder.getScanner().getSiblingFile ("zorva-plugin-checker");
    ASSERT_TRUE (juce::File (ZORVA_CHECKER_PATH).copyFileTo (checker) && checker.setExecutePermission (true));

    // Names too long to be shown whole beside the counts at 60 columns; some checks fail.
    juce::StringArray names;
    int numPlugins = 0, numFailing = 0;

    for (const auto& module : TP::Checked::modules)
    {
        if (module.fault == TP::Checked::Fault::none || module.fault == TP::Checked::Fault::crashInPrepare)
        {
            folder.addBundle (module.bundlePath);
            names.add (module.name);

            for (int c = 0; c < module.numClasses(); ++c)
            {
                ++numPlugins;
                numFailing += module.failsItsCheck (c) ? 1 : 0;
            }
        }
    }

    ASSERT_GT (numFailing, 1);

    // One at a time, so that each file's start is drawn with it alone in flight.
    const auto run = runProcess (folder.makeCommandLine ({ "--no-cache", "--check", "--jobs", "1", pathOf (folder.getPluginFolder()) }),
                                 folder.makeEnvironment(), true, OutputTarget::captured, 60);
    EXPECT_EQ (run.exitStatus, 1) << run.err;

    const auto drawings = progressDrawings (run.err);
    ASSERT_FALSE (drawings.isEmpty()) << run.err;

    for (const auto& d : drawings)
        EXPECT_LT (d.length(), 60) << d;

    // "... | limit 30 s: ZorvaCheckPrep… 0 s": the name, or enough of it to know it by.
    const auto shows = [] (const juce::String& drawing, const juce::String& name) {
        const auto inFlight = drawing.fromFirstOccurrenceOf (" s: ", false, false);
        const auto shown = inFlight.upToLastOccurrenceOf (" ", false, false).upToLastOccurrenceOf (" ", false, false);
        return shown == name || (shown.endsWith (ellipsis) && shown.length() >= 8 && name.startsWith (shown.dropLastCharacters (1)));
    };

    for (const auto& name : names)
        EXPECT_TRUE (std::any_of (drawings.begin(), drawings.end(), [&] (auto& d) { return shows (d, name); }))
            << name << "\n"
            << drawings.joinIntoString ("\n");

    EXPECT_EQ (drawings[drawings.size() - 1], "[" + juce::String (names.size()) + "/" + juce::String (names.size()) + "] "
                                                  + juce::String (numPlugins) + " plug-ins, " + juce::String (numFailing) + " checks failed");
}

//==============================================================================
namespace
{
    /** The tool under a file size limit of 200 bytes: every write past that fails with EFBIG,
        as on a full disk, while stdout (a pipe) is written as ever. */
    std::vector<std::string> withSmallFileLimit (std::vector<std::string> commandLine)
    {
        commandLine.insert (commandLine.begin(), { "/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=200 \"$@\"", "sh" });
        return commandLine;
    }
}

TEST (ZorvaScanTerminal, ADefaultCacheThatCannotBeWrittenIsAWarningNamingIt)
{
    ToolTestFolder folder;
    const auto three = folder.addBundle (TP::Three::bundlePath);
    const auto defaultCache = folder.getRoot().getChildFile ("cache/zorva/plugin-scan-cache.json");

    // No --cache: the default path in $XDG_CACHE_HOME.
    const auto run = runProcess (withSmallFileLimit ({ ZORVA_SCAN_PATH, "--scanner", pathOf (folder.getScanner()), three.toStdString() }),
                                 folder.makeEnvironment());

    EXPECT_EQ (run.exitStatus, 0) << run.err;
    EXPECT_EQ (run.err, "zorva-scan: warning: the cache was not saved: " + pathOf (defaultCache) + ": " + std::strerror (EFBIG) + "\n");
    EXPECT_NE (run.out.find ("3 plug-ins in 1 file, 0 failed"), std::string::npos) << run.out;
    EXPECT_FALSE (defaultCache.existsAsFile());

    // Named by the user, the same failure is an error.
    const auto named = runProcess (withSmallFileLimit (folder.makeCommandLine ({ three.toStdString() })), folder.makeEnvironment());
    EXPECT_EQ (named.exitStatus, 1) << named.err;
    EXPECT_EQ (named.err, "zorva-scan: write error: " + pathOf (folder.getCacheFile()) + ": " + std::strerror (EFBIG) + "\n");
}

TEST (ZorvaScanTerminal, AWriteErrorNamesItsFile)
{
    ToolTestFolder folder;
    const auto three = folder.addBundle (TP::Three::bundlePath);
    const auto list = folder.getRoot().getChildFile ("plugins.xml");

    const auto run = runProcess (withSmallFileLimit (folder.makeCommandLine ({ "--no-cache", "--known-plugins", pathOf (list), three.toStdString() })),
                                 folder.makeEnvironment());
    EXPECT_EQ (run.exitStatus, 1) << run.err;
    EXPECT_EQ (run.err, "zorva-scan: write error: " + pathOf (list) + ": " + std::strerror (EFBIG) + "\n");

    const auto full = runProcess (folder.makeCommandLine ({ "--no-cache", "--json", three.toStdString() }), folder.makeEnvironment(),
                                  false, OutputTarget::fullDevice);
    EXPECT_EQ (full.exitStatus, 1);
    EXPECT_EQ (full.err, "zorva-scan: write error: standard output (/dev/full): No space left on device\n");
}

//==============================================================================
TEST (ZorvaScanTerminal, KeptLogsAreNamedAfterTheBundleInTheStateDirectory)
{
    ToolTestFolder folder;
    const auto crash = folder.addBundle (TP::Crash::bundlePath);

    const auto run = folder.run ({ "--json", crash.toStdString() });
    EXPECT_EQ (run.exitStatus, 1) << run.err;

    const juce::File log (parseJson (run.out)["files"][0]["scannerLogFile"].toString());
    EXPECT_EQ (log.getParentDirectory(), folder.getKeptLogFolder());
    EXPECT_TRUE (log.getFileName().matchesWildcard ("ZorvaTestCrash.vst3_????-??-??_??-??-??.log", false)) << log.getFileName();
    EXPECT_TRUE (log.loadFileAsString().contains (crash)) << log.loadFileAsString();

    // Private: a log holds paths and what plug-ins printed.
    EXPECT_EQ (fs::status (pathOf (folder.getKeptLogFolder())).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ (fs::status (pathOf (log)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ (folder.getRoot().getChildFile ("tmp").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);

    // The table says where they go and how many stay.
    const auto table = folder.run ({ "--no-cache", crash.toStdString() }, ToolTestFolder::wideTable);
    EXPECT_NE (table.out.find ("  The last 50 scanner logs are kept in:\n    " + pathOf (folder.getKeptLogFolder()) + "\n"), std::string::npos)
        << table.out;
}

TEST (ZorvaScanTerminal, KeptLogsGoToTheTemporaryFolderOnlyWithoutAHome)
{
    ToolTestFolder folder;
    const auto crash = folder.addBundle (TP::Crash::bundlePath);

    struct Case
    {
        const char* description;
        std::map<std::string, std::string> environment;
        juce::File expectedFolder;
    };

    const Case cases[] {
        { "a home and no XDG_STATE_HOME", { { "XDG_STATE_HOME", "" }, { "HOME", pathOf (folder.getRoot().getChildFile ("home")) } }, folder.getRoot().getChildFile ("home/.local/state/zorva/logs") },
        { "a relative XDG_STATE_HOME", { { "XDG_STATE_HOME", "state" }, { "HOME", pathOf (folder.getRoot().getChildFile ("home")) } }, folder.getRoot().getChildFile ("home/.local/state/zorva/logs") },
        { "no home", { { "XDG_STATE_HOME", "" }, { "HOME", "" } }, folder.getRoot().getChildFile ("tmp/zorva-logs") },
        { "a home that is a file", { { "XDG_STATE_HOME", "" }, { "HOME", "/dev/null" } }, folder.getRoot().getChildFile ("tmp/zorva-logs") }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        auto environment = folder.makeEnvironment();

        for (const auto& [name, value] : c.environment)
            environment[name] = value;

        const auto run = runProcess (folder.makeCommandLine ({ "--no-cache", "--json", crash.toStdString() }), environment);
        EXPECT_EQ (run.exitStatus, 1) << run.err;

        const juce::File log (parseJson (run.out)["files"][0]["scannerLogFile"].toString());
        EXPECT_EQ (log.getParentDirectory(), c.expectedFolder);
        EXPECT_TRUE (log.existsAsFile());
    }
}

TEST (ZorvaScanTerminal, OnlyTheNewestKeptLogsStay)
{
    ToolTestFolder folder;
    const auto crash = folder.addBundle (TP::Crash::bundlePath);
    const auto logs = folder.getKeptLogFolder();
    ASSERT_TRUE (logs.createDirectory());

    // A full folder of older logs, a day apart, and a file that is no log.
    const auto now = juce::Time::getCurrentTime();
    constexpr int maxLogs = zorva::KeptLogs::defaultMaxLogs;

    for (int i = 0; i < maxLogs; ++i)
    {
        const auto old = logs.getChildFile ("Old.vst3_" + juce::String (i) + ".log");
        ASSERT_TRUE (old.replaceWithText ("old"));
        ASSERT_TRUE (old.setLastModificationTime (now - juce::RelativeTime::days (maxLogs - i)));
    }

    const auto notes = logs.getChildFile ("notes.txt");
    ASSERT_TRUE (notes.replaceWithText ("mine"));
    ASSERT_TRUE (notes.setLastModificationTime (now - juce::RelativeTime::days (1000)));

    for (int run = 0; run < 2; ++run)
        EXPECT_EQ (folder.run ({ "--no-cache", crash.toStdString() }).exitStatus, 1);

    // The two new ones in, the two oldest out.
    const auto kept = logs.findChildFiles (juce::File::findFiles, false, "*.log");
    EXPECT_EQ (kept.size(), maxLogs);
    EXPECT_FALSE (logs.getChildFile ("Old.vst3_0.log").exists());
    EXPECT_FALSE (logs.getChildFile ("Old.vst3_1.log").exists());
    EXPECT_TRUE (logs.getChildFile ("Old.vst3_2.log").exists());
    EXPECT_EQ (logs.findChildFiles (juce::File::findFiles, false, "ZorvaTestCrash.vst3_*.log").size(), 2);
    EXPECT_TRUE (notes.existsAsFile()) << "only logs are removed";
}

//==============================================================================
TEST (ZorvaScanTerminal, NoPluginsFoundSaysWhereItLooked)
{
    ToolTestFolder folder;
    const auto other = folder.getRoot().getChildFile ("other");
    ASSERT_TRUE (other.createDirectory());

    const auto one = folder.run ({ pathOf (folder.getPluginFolder()) });
    EXPECT_EQ (one.exitStatus, 0) << one.err;
    EXPECT_EQ (linesOf (one.out)[0], "No plug-ins found in " + folder.getPluginFolder().getFullPathName() + ".");

    const auto two = folder.run ({ pathOf (folder.getPluginFolder()), pathOf (other) });
    EXPECT_EQ (two.exitStatus, 0) << two.err;
    const auto lines = linesOf (two.out);
    ASSERT_GE (lines.size(), 3);
    EXPECT_EQ (lines[0], "No plug-ins found in:");
    EXPECT_EQ (lines[1], "  " + folder.getPluginFolder().getFullPathName());
    EXPECT_EQ (lines[2], "  " + other.getFullPathName());
}

TEST (ZorvaScanTerminal, AFileThatIsNoCacheIsRefusedInPlainWords)
{
    ToolTestFolder folder;
    const auto three = folder.addBundle (TP::Three::bundlePath);

    struct Case
    {
        const char* contents;
        const char* what;
    };

    for (const auto& c : { Case { "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KNOWNPLUGINS/>\n", "an XML file" },
                           Case { "\xef\xbb\xbf  <KNOWNPLUGINS/>", "an XML file" },
                           Case { "plugins = 3\n", "not JSON" },
                           Case { "{ \"plugins\": [ ", "not JSON" } })
    {
        SCOPED_TRACE (c.contents);
        const auto file = folder.getRoot().getChildFile ("plugins.xml");
        const juce::MemoryBlock contents (c.contents, std::strlen (c.contents));
        ASSERT_TRUE (file.replaceWithData (contents.getData(), contents.getSize()));

        const auto run = folder.run ({ "--cache", pathOf (file), three.toStdString() });
        EXPECT_EQ (run.exitStatus, 2);
        EXPECT_EQ (run.err, "zorva-scan: " + pathOf (file) + " is " + c.what + ", not a ZORVA plug-in scan cache; it is left as it is (see --help)\n");
        juce::MemoryBlock after;
        EXPECT_TRUE (file.loadFileAsData (after) && after == contents) << "left as it was";
    }
}

//==============================================================================
TEST (ZorvaScanTerminal, ACachedFailureSaysSinceWhenInLocalTimeAndTheJsonInIso8601)
{
    ToolTestFolder folder;
    const auto crash = folder.addBundle (TP::Crash::bundlePath);
    ASSERT_EQ (folder.run ({ crash.toStdString() }).exitStatus, 1);

    // As if it had been scanned at a known moment; written in place, so that the cache stays private.
    const auto cacheFile = folder.getCacheFile();
    const auto scannedAt = "2026-12-30T17:48:57.060Z";
    const auto cached = cacheFile.loadFileAsString().toStdString();
    const auto moved = std::regex_replace (cached, std::regex ("\"scannedAt\": *\"[^\"]*\""), std::string ("\"scannedAt\": \"") + scannedAt + "\"");
    ASSERT_NE (moved, cached);
    std::ofstream (pathOf (cacheFile), std::ios::trunc) << moved;

    struct Case
    {
        const char* timeZone;
        const char* localTime;
    };

    for (const auto& c : { Case { "UTC0", "30 Dec 2026, 17:48" }, Case { "EST5", "30 Dec 2026, 12:48" }, Case { "JST-9", "31 Dec 2026, 02:48" } })
    {
        SCOPED_TRACE (c.timeZone);
        auto environment = folder.makeEnvironment (ToolTestFolder::wideTable);
        environment["TZ"] = c.timeZone;

        const auto table = runProcess (folder.makeCommandLine ({ crash.toStdString() }), environment);
        EXPECT_EQ (table.exitStatus, 1) << table.err;
        EXPECT_TRUE (linesOf (table.out).contains ("  " + crash + ": crashed (signal 11) (blocked since " + c.localTime + "; --retry-failed scans it again)"))
            << table.out;

        const auto json = runProcess (folder.makeCommandLine ({ "--json", crash.toStdString() }), environment);
        EXPECT_EQ (json.exitStatus, 1) << json.err;
        const auto stamp = parseJson (json.out)["files"][0]["scannedAt"].toString();
        EXPECT_EQ (juce::Time::fromISO8601 (stamp), juce::Time::fromISO8601 (scannedAt)) << stamp;
        EXPECT_TRUE (stamp.startsWith ("2026-12-")) << stamp;
    }
}

//==============================================================================
TEST (ZorvaScanTerminal, ScanScriptShowsHowFarTheBuildGotOrThatThereIsNothingToBuild)
{
    // What scan.sh pipes its build through, given a real build's output.
    zorva::test::ScratchDirectory scratch ("zorva-scan-script");
    const auto source = scratch.getFile().getChildFile ("source");
    const auto build = scratch.getFile().getChildFile ("build");
    ASSERT_TRUE (source.createDirectory());
    ASSERT_TRUE (source.getChildFile ("input.txt").replaceWithText ("1"));

    // Globbed as the project globs, so that an up-to-date build still shows a step to do ("[0/2] Re-checking globbed directories...").
    ASSERT_TRUE (source.getChildFile ("CMakeLists.txt").replaceWithText (R"(cmake_minimum_required(VERSION 3.16)
project(progress NONE)
file(GLOB inputs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/*.txt")
add_custom_command(OUTPUT output.txt COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_SOURCE_DIR}/input.txt" output.txt DEPENDS input.txt)
add_custom_target(everything ALL DEPENDS output.txt)
)"));

    const auto configured = runProcess ({ ZORVA_CMAKE_COMMAND, "-S", pathOf (source), "-B", pathOf (build), "-G", "Ninja" });
    ASSERT_EQ (configured.exitStatus, 0) << configured.out << configured.err;

    struct Step
    {
        const char* description;
        std::function<void()> before;
        bool onTerminal;
        bool builds;
    };

    const auto changeInput = [&] { ASSERT_TRUE (source.getChildFile ("input.txt").replaceWithText ("2")); };
    const Step steps[] {
        { "a build, piped", [] {}, false, true },
        { "nothing to build, piped", [] {}, false, false },
        { "nothing to build, on a terminal", [] {}, true, false },
        { "a build, on a terminal", changeInput, true, true }
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.description);
        step.before();
        const auto run = runProcess ({ "/bin/bash", "-c", "set -euo pipefail; source \"$1\"; \"$2\" --build \"$3\" 2>&1 | zorva_show_build_progress", "bash",
                                       ZORVA_BUILD_PROGRESS_SCRIPT, ZORVA_CMAKE_COMMAND, pathOf (build) },
                                     {}, step.onTerminal);
        EXPECT_EQ (run.exitStatus, 0) << run.err;

        // The terminal's line ends come as "\r\n"; a drawing starts with "\r".
        const auto err = juce::String (run.err).replace ("\r\n", "\n");
        const auto lastLine = err.trimCharactersAtEnd ("\n").fromLastOccurrenceOf ("\n", false, false).fromLastOccurrenceOf ("\r", false, false);

        EXPECT_TRUE (step.builds ? lastLine.startsWith ("Building zorva-scan: ") && lastLine.contains (" steps (100%)")
                                 : lastLine.startsWith ("zorva-scan is up to date"))
            << err;

        EXPECT_TRUE (err.endsWith ("\n")) << err;

        // Piped, a line per tenth done, none for CMake's check that finds nothing to do ("[0/2]").
        if (! step.onTerminal)
        {
            EXPECT_FALSE (err.contains ("(0%)")) << err;
        }
    }
}
