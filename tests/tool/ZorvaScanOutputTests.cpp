// What zorva-scan prints and where: stdout that cannot be written, text from
// plug-ins and file names in the table, failure reports, and what it makes of
// its arguments and of bundles that are broken before anything is loaded.

#include "ToolTestFolder.h"

#include <CheckLegend.h>

#include <zorva/cache/ScanCache.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace
{
    namespace TP = ZorvaTestPlugins;

    // Runs the zorva-scan binary as a child process and compares its output, error text and exit
    // status with what a user should see. A test builds its own temporary plug-in folder, may
    // damage or rename a bundle in it, starts the tool there and reads the captured text line by
    // line or as JSON. Two tables of cases, one for stdout that cannot be written and one for
    // broken bundles, feed parameterised tests; the others stand alone. The cache lasts from run
    // to run within one test folder, so tests that need a fresh scan pass --no-cache or --rescan.
    std::string pathOf (const juce::File& f) { return f.getFullPathName().toStdString(); }

    // Trims the end first, so that the final newline leaves no empty last line: "a\nb\n" gives two
    // lines, and the size checks below count on that.
    juce::StringArray linesOf (const std::string& text)
    {
        return juce::StringArray::fromLines (juce::String::fromUTF8 (text.data(), (int) text.size()).trimEnd());
    }

    struct OutputCase
    {
        const char* description;
        std::vector<std::string> arguments;   // "PLUGINS" stands for the plug-in folder
        bool fromCache;                       // run once first, so that this run reads the cache
        OutputTarget target;
        std::string expectedError;   // all of stderr
    };

    // GoogleTest prints a parameter through this operator when a case fails. It has to stay in the
    // namespace of OutputCase to be found; without it the report shows raw bytes.
    std::ostream& operator<< (std::ostream& out, const OutputCase& c) { return out << c.description; }

    // Each names what it failed to write.
    const std::string fullDevice = "zorva-scan: write error: standard output (/dev/full): No space left on device\n";
    const std::string closedOutput = "zorva-scan: write error: standard output: Bad file descriptor\n";

    // Has to follow the two message strings: objects in one source file are initialised in order,
    // and the rows copy them. The pipe rows expect empty stderr yet still status 1, since a reader
    // that went away is no news to the user but the output is lost all the same.
    const OutputCase outputCases[] {
        { "table of a scan to dev full", { "--no-cache", "PLUGINS" }, false, OutputTarget::fullDevice, fullDevice },
        { "json of a scan to dev full", { "--json", "PLUGINS" }, false, OutputTarget::fullDevice, fullDevice },
        { "json from the cache to dev full", { "--json", "PLUGINS" }, true, OutputTarget::fullDevice, fullDevice },
        { "table of a scan to a closed stdout", { "PLUGINS" }, false, OutputTarget::closed, closedOutput },
        { "table from the cache to a closed stdout", { "PLUGINS" }, true, OutputTarget::closed, closedOutput },
        { "table of a scan to a pipe nobody reads", { "PLUGINS" }, false, OutputTarget::pipeNobodyReads, "" },
        { "table from the cache to a pipe nobody reads", { "PLUGINS" }, true, OutputTarget::pipeNobodyReads, "" },
        { "json from the cache to a pipe nobody reads", { "--json", "PLUGINS" }, true, OutputTarget::pipeNobodyReads, "" },
        { "help to dev full", { "--help" }, false, OutputTarget::fullDevice, fullDevice },
        { "help to a closed stdout", { "--help" }, false, OutputTarget::closed, closedOutput },
        { "help to a pipe nobody reads", { "--help" }, false, OutputTarget::pipeNobodyReads, "" },
        { "version to dev full", { "--version" }, false, OutputTarget::fullDevice, fullDevice }
    };

    class ZorvaScanUnwritableOutput : public ::testing::TestWithParam<OutputCase>
    {};
}

TEST_P (ZorvaScanUnwritableOutput, IsAnErrorWithStatus1AndEpipeIsQuiet)
{
    const auto& c = GetParam();
    ToolTestFolder folder;
    folder.addBundle (TP::One::bundlePath);

    auto arguments = c.arguments;

    // The table is built before any test folder exists, so the real path can only be filled in
    // here, in a copy of the arguments.
    for (auto& argument : arguments)
        if (argument == "PLUGINS")
            argument = pathOf (folder.getPluginFolder());

    if (c.fromCache)
    {
        ASSERT_EQ (folder.run (arguments).exitStatus, 0);
    }

    // stderr is no terminal here. On one, the progress line would be drawn into it and the exact
    // comparison below would fail.
    const auto run = runProcess (folder.makeCommandLine (arguments), folder.makeEnvironment(), false, c.target);
    // A process killed by SIGPIPE would also end without a message, so an empty stderr alone does
    // not show that the tool handled the error itself.
    EXPECT_EQ (run.terminationSignal, 0) << "not SIGPIPE or any other signal";
    EXPECT_EQ (run.exitStatus, 1);
    EXPECT_EQ (run.err, c.expectedError);
}

// GoogleTest needs a unique name for each case of a suite.
INSTANTIATE_TEST_SUITE_P (Cases, ZorvaScanUnwritableOutput, ::testing::ValuesIn (outputCases), NameFromDescription());

//==============================================================================
TEST (ZorvaScan, TableEscapesControlCharactersSoThatEveryRowIsOneLine)
{
    ToolTestFolder folder;

    // Names a plug-in folder may well have, and ones that would drive a terminal.
    const auto oddFolder = folder.getPluginFolder().getChildFile ("tab\there\x1b[2J");
    ASSERT_TRUE (oddFolder.createDirectory());
    // The bundle keeps its file name, because the binary inside must be named after it. Only the
    // folder above it is odd.
    const auto one = oddFolder.getChildFile (juce::File (TP::One::bundlePath).getFileName());
    ASSERT_TRUE (juce::File (TP::One::bundlePath).copyDirectoryTo (one));

    // Has a Contents folder but no binary, so it is sure to fail and its name is printed in the
    // failure section as well as in the reason. The hex escape ends at the dot, which is no hex
    // digit.
    const auto broken = folder.getPluginFolder().getChildFile ("Line\nbreak\x7f.vst3");
    ASSERT_TRUE (broken.getChildFile ("Contents").createDirectory());

    // At this width nothing is cut or wrapped, so whole lines can be compared.
    const auto run = folder.run ({ pathOf (folder.getPluginFolder()) }, ToolTestFolder::wideTable);
    EXPECT_EQ (run.exitStatus, 1) << run.err;

    // The cast matters where char is signed: a UTF-8 byte such as 0xe2 would be negative and fail
    // the test against 0x20. Bytes from 0x80 up are allowed.
    for (const auto c : run.out)
        EXPECT_TRUE (c == '\n' || ((unsigned char) c >= 0x20 && c != 0x7f)) << "byte " << (int) (unsigned char) c;

    const auto lines = linesOf (run.out);
    ASSERT_GE (lines.size(), 2);
    EXPECT_TRUE (lines[1].startsWith (TP::One::classes[0].name)) << lines[1];
    EXPECT_TRUE (lines[1].endsWith ("/tab\\there\\x1b[2J/" + one.getFileName())) << lines[1];

    // indexOf gives -1 when the heading is missing. Above 1 means that the column headings and the
    // plug-in's row came first.
    const auto failed = lines.indexOf ("Failed (1):");
    ASSERT_GT (failed, 1) << run.out;
    EXPECT_EQ (lines[failed + 1], "  " + folder.getPluginFolder().getFullPathName()
                                      + "/Line\\nbreak\\x7f.vst3: No plugins found in file (no module binary at Contents/" ZORVA_MODULE_ARCH_FOLDER "/Line\\nbreak\\x7f.so)");
}

TEST (ZorvaScan, FailureReportShowsTheReasonTheKeptLogAndThatRequestsLines)
{
    ToolTestFolder folder;
    folder.addBundle (TP::One::bundlePath);
    const auto crash = folder.addBundle (TP::Crash::bundlePath);

    const auto run = folder.run ({ pathOf (folder.getPluginFolder()) }, ToolTestFolder::wideTable);
    EXPECT_EQ (run.exitStatus, 1) << run.err;

    const auto lines = linesOf (run.out);
    const auto failed = lines.indexOf ("Failed (1):");
    ASSERT_GT (failed, 0) << run.out;
    ASSERT_LT (failed + 3, lines.size()) << run.out;

    EXPECT_EQ (lines[failed + 1], "  " + crash + ": crashed (signal 11)");
    ASSERT_TRUE (lines[failed + 2].startsWith ("    log: ")) << lines[failed + 2];
    // The log has to outlive the run that wrote it, so its path is taken from the printed line and
    // looked up after the tool has exited.
    EXPECT_TRUE (juce::File (lines[failed + 2].fromFirstOccurrenceOf ("log: ", false, false)).existsAsFile());

    // The log lines start at this file's request: the start-up every scanner goes
    // through has nothing to say about this file.
    EXPECT_TRUE (lines[failed + 3].startsWith ("    | ")) << lines[failed + 3];
    EXPECT_TRUE (lines[failed + 3].contains ("Scanning single plugin") && lines[failed + 3].contains (crash)) << lines[failed + 3];

    // Goes through the whole quoted part of the log, which ends at the first line without the "
    // | " prefix.
    for (int i = failed + 3; i < lines.size() && lines[i].startsWith ("    | "); ++i)
        for (auto* startUp : { "Starting with args", "PluginScannerWorker constructor", "Connected to main application" })
            EXPECT_FALSE (lines[i].contains (startUp)) << lines[i];
}

TEST (ZorvaScan, QuietPrintsNoTableButOneLinePerFailureOnStderr)
{
    ToolTestFolder folder;
    folder.addBundle (TP::One::bundlePath);
    const auto crash = folder.addBundle (TP::Crash::bundlePath);
    const auto empty = folder.addBundle (TP::Empty::bundlePath);

    for (auto* quiet : { "-q", "--quiet" })
    {
        // The second time, the failures come from the cache.
        const auto run = runProcess (folder.makeCommandLine ({ quiet, pathOf (folder.getPluginFolder()) }),
                                     folder.makeEnvironment(), true);
        EXPECT_EQ (run.exitStatus, 1);
        EXPECT_EQ (run.out, "");

        // The terminal turns line ends into "\r\n", which fromLines takes as one break, so two
        // failures still give two lines.
        const auto lines = linesOf (run.err);
        ASSERT_EQ (lines.size(), 2) << run.err;
        EXPECT_TRUE (lines[0].startsWith ("zorva-scan: " + crash + ": crashed (signal 11)")) << lines[0];
        EXPECT_TRUE (lines[1].startsWith ("zorva-scan: " + empty + ": No plugins found in file")) << lines[1];
        // Each drawing of the progress line starts by erasing the line with this sequence. The run
        // has a terminal on stderr, where it would be drawn, so its absence is the work of the
        // quiet option.
        EXPECT_FALSE (run.err.find ("\033[K") != std::string::npos) << "no progress line";
    }
}

//==============================================================================
TEST (ZorvaScan, JobsTakeTheirValueInEveryUsualSpelling)
{
    ToolTestFolder folder;
    folder.addBundle (TP::One::bundlePath);
    folder.addBundle (TP::Three::bundlePath);

    for (const auto& jobs : std::vector<std::vector<std::string>> { { "-j", "2" }, { "-j2" }, { "--jobs=2" }, { "--jobs", "2" } })
    {
        auto arguments = jobs;
        // Without --rescan the second spelling would be answered from the cache of the first, and
        // no jobs would be started.
        arguments.insert (arguments.end(), { "--rescan", "--json", pathOf (folder.getPluginFolder()) });
        const auto run = folder.run (arguments);

        EXPECT_EQ (run.exitStatus, 0) << jobs[0] << "\n"
                                      << run.err;
        // One plug-in from the first bundle and three from the second.
        EXPECT_EQ ((int) parseJson (run.out)["summary"]["plugins"], 4);
    }

    // A value out of range is a usage error, status 2, as distinct from status 1 for a scan with
    // failures.
    EXPECT_EQ (folder.run ({ "-j0", pathOf (folder.getPluginFolder()) }).exitStatus, 2);
}

TEST (ZorvaScan, HelpLinesFitEightyColumnsWrappedAtOneColumn)
{
    const auto help = runProcess ({ ZORVA_SCAN_PATH, "--help" });
    ASSERT_EQ (help.exitStatus, 0);
    const auto lines = linesOf (help.out);

    for (const auto& line : lines)
        EXPECT_LE (line.length(), 80) << line;

    // Options and terms at two spaces, what they mean at one column, on their line or the next;
    // paragraphs at the margin. Each line is as full as the next word allows: wrapped at 79
    // columns, the last left free.
    constexpr int meaningColumn = 24, wrapWidth = 79;
    const juce::String meaningIndent = juce::String::repeatedString (" ", meaningColumn);
    // A line at two spaces with no double space further in: the term has its meaning on the next
    // line.
    const auto isTermAlone = [&] (const juce::String& line) { return line.startsWith ("  ") && ! line.startsWith (meaningIndent) && ! line.trim().contains ("  "); };
    int numTerms = 0;

    for (int i = 0; i < lines.size(); ++i)
    {
        const auto& line = lines[i];

        if (line.startsWith ("  ") && ! line.startsWith (meaningIndent))
        {
            ++numTerms;

            // A term may stand alone only if it is too long to leave two spaces before column 24:
            // a line of 22 characters still fits, one of 23 does not.
            if (isTermAlone (line))
                EXPECT_TRUE (line.length() > meaningColumn - 2 && lines[i + 1].startsWith (meaningIndent)) << line;
            else
                EXPECT_TRUE (line.substring (0, meaningColumn).endsWith ("  ") && line[meaningColumn] != ' ') << line;
        }
        else if (line.startsWith (" "))
        {
            EXPECT_TRUE (line.startsWith (meaningIndent) && line[meaningColumn] != ' ') << line;
        }

        // Past the last line, JUCE's StringArray gives an empty string, so reading one too far is
        // harmless.
        const auto& next = lines[i + 1];
        // True where the next line carries on the same text: a meaning carried on at column 24, or
        // two neighbouring lines of a paragraph at the margin. Blank lines, terms standing alone
        // and headings that end in a colon may be short.
        const auto continues = i + 1 < lines.size() && line.isNotEmpty() && ! isTermAlone (line) && ! line.endsWith (":")
                            && (next.startsWith (meaningIndent) || (! line.startsWith (" ") && next.isNotEmpty() && ! next.startsWith (" ")));

        if (continues)
        {
            // The first word of the next line must not have fitted. After a line of 70 characters
            // a word of 9 makes 80 and had to wrap; one of 8 makes 79 and should have stayed.
            EXPECT_GT (line.length() + 1 + next.trimStart().upToFirstOccurrenceOf (" ", false, false).length(), wrapWidth)
                << "a ragged break after:\n"
                << line << "\n"
                << next;
        }
    }

    // Guards against a help text in which the loop found next to nothing to check.
    EXPECT_GT (numTerms, 15) << help.out;

    // The check table's figures, as the table explains them.
    const auto oneLine = juce::String (help.out).replace ("\n" + meaningIndent, " ");

    // Wrapped meanings were joined to one line above. A name of 21 characters still matches, as
    // its line break became the single space that pads it to 24; a longer one would not.
    for (const auto& term : CheckLegend::terms)
        EXPECT_TRUE (oneLine.contains (("  " + juce::String (term.name)).paddedRight (' ', meaningColumn) + term.meaning)) << term.name << "\n"
                                                                                                                           << help.out;

    EXPECT_TRUE (juce::String (help.out).replace ("\n", " ").contains (CheckLegend::whenMeasured)) << help.out;
}

namespace
{
    /** A "scanner" that starts but never connects, or exits at once. */
    juce::File writeScript (const ToolTestFolder& folder, const char* name, const char* body)
    {
        const auto script = folder.getRoot().getChildFile ("bin").getChildFile (name);
        // Written without a byte order mark, since "#!" must be the first two bytes for the kernel
        // to run the script.
        script.replaceWithText (juce::String ("#!/bin/sh\n") + body + "\n", false, false, "\n");
        ::chmod (script.getFullPathName().toRawUTF8(), 0755);
        return script;
    }
}

TEST (ZorvaScan, ScannersThatDoNotStartStopTheRunWithOneError)
{
    ToolTestFolder folder;
    juce::StringArray bundles;

    // Six files wait for one scanner, so an error given per file would show up as more than the
    // one line expected below.
    for (auto* bundle : { TP::One::bundlePath, TP::Three::bundlePath, TP::Crash::bundlePath,
                          TP::Empty::bundlePath, TP::Exit::bundlePath, TP::Hang::bundlePath })
        bundles.add (folder.addBundle (bundle));

    struct Case
    {
        juce::File scanner;
        std::string reason;
    };

    // "exec" so that killing the scanner leaves no sleep behind.
    const Case cases[] {
        { writeScript (folder, "never-connects", "exec sleep 600"), "the scanner did not connect within 1.5 s" },
        { writeScript (folder, "exits-at-once", "exit 7"), "the scanner exited with status 7 before connecting" }
    };

    for (const auto& c : cases)
    {
        const auto run = folder.run ({ "--jobs", "1", "--timeout", "1.5", "--scanner", pathOf (c.scanner),
                                       pathOf (folder.getPluginFolder()) });
        EXPECT_EQ (run.exitStatus, 1);
        EXPECT_EQ (run.out, "");
        // Equality with the whole of stderr proves that the error comes once, and that the time
        // limit is worded as it was given, "1.5".
        EXPECT_EQ (run.err, "zorva-scan: stopped: the scanner at " + pathOf (c.scanner) + " does not start: " + c.reason + "\n");

        // Nothing about the plug-ins was learnt, so nothing about them is cached.
        zorva::ScanCache cache (folder.getCacheFile());
        cache.load();

        // Asks with the stamp each bundle has now, so that an entry left by the run would count as
        // current.
        for (const auto& bundle : bundles)
            EXPECT_EQ (cache.findCurrent (bundle, zorva::ScanCache::ModuleStamp::read (juce::File (bundle))), nullptr) << bundle;
    }
}

//==============================================================================
namespace
{
    // One way to damage a good bundle and the diagnosis it must lead to. breakIt gets the bundle
    // folder and the binary within it, both already renamed.
    struct BrokenBundle
    {
        const char* description;
        std::function<void (const juce::File& bundle, const juce::File& binary)> breakIt;
        juce::String expectedDiagnosis;   // what follows "No plugins found in file (", up to the end
        bool needsNonRoot = false;
    };

    std::ostream& operator<< (std::ostream& out, const BrokenBundle& c) { return out << c.description; }

    // Opened for reading and writing, because opening for output alone would empty the file. The
    // stream closes on return, so a second patch sees the first.
    void patchByte (const juce::File& file, std::streamoff offset, char value)
    {
        std::fstream stream (file.getFullPathName().toStdString(), std::ios::in | std::ios::out | std::ios::binary);
        stream.seekp (offset);
        stream.put (value);
    }

    const juce::String arch = ZORVA_MODULE_ARCH_FOLDER;
    const juce::String otherArch = arch == "aarch64-linux" ? "x86_64-linux" : "aarch64-linux";

    // The ELF rows patch header fields of two bytes, low byte first: the type at offset 16, where
    // the high byte is 0 already, and the machine at 18 and 19. Most diagnoses run to the closing
    // bracket; the one for another machine stops before the name of the host's own architecture,
    // which differs between hosts.
    const BrokenBundle brokenBundles[] {
        { "no binary at all",
          [] (auto& bundle, auto&) { bundle.getChildFile ("Contents/" + arch).deleteRecursively(); },
          "no module binary at Contents/" + arch + "/Broken.so)" },
        { "a binary named after something else",
          [] (auto&, auto& binary) { binary.moveFileTo (binary.getSiblingFile ("Other.so")); },
          "no module binary at Contents/" + arch + "/Broken.so; " + arch + " has Other.so, but the binary must be named after the bundle)" },
        { "a binary for another architecture only",
          [] (auto& bundle, auto&) { bundle.getChildFile ("Contents/" + arch).moveFileTo (bundle.getChildFile ("Contents/" + otherArch)); },
          "no module binary at Contents/" + arch + "/Broken.so; it has only " + otherArch + ")" },
        { "an empty binary",
          [] (auto&, auto& binary) { binary.replaceWithText (""); },
          "the module binary is an empty file)" },
        { "a text file as binary",
          [] (auto&, auto& binary) { binary.replaceWithText ("#!/bin/sh\necho not a plug-in\n"); },
          "the module binary is not an ELF file)" },
        { "an ELF object that is no shared object",
          [] (auto&, auto& binary) { patchByte (binary, 16, 1); },   // e_type = ET_REL
          "the module binary is not an ELF shared object)" },
        { "an ELF shared object for another machine",
          [] (auto&, auto& binary) { patchByte (binary, 18, 22); patchByte (binary, 19, 0); },   // e_machine = EM_S390
          "the module binary is built for another architecture: ELF machine 22, 64-bit, where this machine is " },
        { "a binary this user cannot read",
          [] (auto&, auto& binary) { ::chmod (binary.getFullPathName().toRawUTF8(), 0); },
          "the module binary is not readable by this user)", true }
    };

    class ZorvaScanBrokenBundles : public ::testing::TestWithParam<BrokenBundle>
    {};
}

TEST_P (ZorvaScanBrokenBundles, AreDiagnosedAfterTheScannersOwnAnswer)
{
    const auto& c = GetParam();

    if (c.needsNonRoot && ::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";

    // A good bundle renamed, binary and all, then broken one way.
    ToolTestFolder folder;
    const juce::File bundle (folder.addBundle (TP::One::bundlePath));
    const auto renamed = bundle.getSiblingFile ("Broken.vst3");
    ASSERT_TRUE (bundle.moveFileTo (renamed));
    const auto binary = renamed.getChildFile ("Contents/" + arch + "/Broken.so");
    // Only the folder of the path that getModuleBinary gives is used: the binary still has its old
    // name there and must be renamed to match the bundle, or every case would fail for that
    // reason.
    ASSERT_TRUE (folder.getModuleBinary (renamed.getFullPathName()).getSiblingFile (juce::String (TP::One::name) + ".so").moveFileTo (binary));

    // Sound before it is broken: the diagnosis is about the damage, not the test.
    ASSERT_EQ (folder.run ({ "--no-cache", pathOf (renamed) }).exitStatus, 0);
    c.breakIt (renamed, binary);

    // Without --no-cache, this run could be answered with the good result from before the damage.
    const auto run = folder.run ({ "--json", "--no-cache", pathOf (renamed) });
    EXPECT_EQ (run.exitStatus, 1) << run.err;
    const auto file = getFilesByPath (parseJson (run.out))[renamed.getFullPathName()];
    // The scanner gave an answer of its own instead of crashing or timing out; the diagnosis is
    // added to that answer in brackets.
    EXPECT_EQ (file["outcome"].toString(), "reportedError");
    EXPECT_TRUE (file["failureReason"].toString().startsWith ("No plugins found in file (" + c.expectedDiagnosis))
        << file["failureReason"].toString();
}

INSTANTIATE_TEST_SUITE_P (Cases, ZorvaScanBrokenBundles, ::testing::ValuesIn (brokenBundles), NameFromDescription());
