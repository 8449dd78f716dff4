// zorva-scan's command-line parser, called in process: what each spelling of each
// option sets, and the one line every usage error gets. ZorvaScanTests runs the real
// executable for the errors found after parsing, and for a few of these.

#include "ToolTestFolder.h"

#include <CommandLine.h>
#include <zorva/checking/PluginChecker.h>

#include <gtest/gtest.h>

namespace
{
    // Turns lists of plain strings into JUCE arguments, passes them to CommandLine::parse and
    // checks what comes back. A parse yields a result and a set of options: the usage-error table
    // looks at the result's message, while the other parsing tests first assert success and then
    // read the options. The error table makes one GoogleTest case per row, whereas the table of
    // accepted spellings is walked inside a single test, each row bringing its own check. Defaults
    // are compared with a default-constructed zorva::ScanOptions, both in the parsed options and
    // in the help text.
    juce::StringArray toArguments (const std::vector<std::string>& arguments)
    {
        juce::StringArray result;

        // The size is passed along and empty strings are added too, so "" arrives as an argument
        // of its own. The rows about empty paths and an empty scanner path depend on that.
        for (const auto& argument : arguments)
            result.add (juce::String::fromUTF8 (argument.data(), (int) argument.size()));

        return result;
    }

    // File options given as relative names are expected as absolute files: "c.json" has to come
    // back as that name inside the directory the test runs in.
    juce::File inWorkingDirectory (const char* path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }

    //==============================================================================
    struct ParserUsageError
    {
        const char* description;
        std::vector<std::string> arguments;
        // The complete message, compared for equality, so a change of wording in the parser has to
        // be made here as well.
        const char* expectedMessage;
    };

    // GoogleTest prints the parameter through this operator, which it finds because it shares the
    // namespace of ParserUsageError.
    std::ostream& operator<< (std::ostream& out, const ParserUsageError& c) { return out << c.description; }

    // A bad value is reported under the long option name even if the short one was typed ("-j0"
    // gives "--jobs wants..."), but a missing value quotes the spelling used ("-j wants a value").
    // A dash does not stop an argument from being a value: "-j", "-2" complains about the number,
    // not about an unknown option. 4294967496 is 2^32 + 200, which would pass as 200 if it were
    // cut to 32 bits before the range check. Options that contradict each other are refused in
    // either order.
    const ParserUsageError parserUsageErrors[] {
        { "unknown option", { "--frobnicate" }, "unknown option --frobnicate (see --help)" },
        { "unknown format", { "--format", "vst2" }, "--format wants vst3, lv2 or all, not \"vst2\" (see --help)" },
        { "unknown short option", { "-x", "/usr/lib/vst3" }, "unknown option -x (see --help)" },
        { "no jobs", { "--jobs", "0" }, "--jobs wants a whole number from 1 to 256, not \"0\" (see --help)" },
        { "jobs attached and zero", { "-j0" }, "--jobs wants a whole number from 1 to 256, not \"0\" (see --help)" },
        { "too many jobs", { "--jobs=257" }, "--jobs wants a whole number from 1 to 256, not \"257\" (see --help)" },
        { "jobs not a number", { "--jobs", "many" }, "--jobs wants a whole number from 1 to 256, not \"many\" (see --help)" },
        { "jobs negative", { "-j", "-2" }, "--jobs wants a whole number from 1 to 256, not \"-2\" (see --help)" },
        { "jobs missing", { "--jobs" }, "--jobs wants a value (see --help)" },
        { "short jobs missing", { "-j" }, "-j wants a value (see --help)" },
        { "negative timeout", { "--timeout", "-1" }, "--timeout wants a number of seconds above 0, not \"-1\" (see --help)" },
        { "zero timeout", { "--timeout", "0" }, "--timeout wants a number of seconds above 0, not \"0\" (see --help)" },
        { "timeout not a number", { "--timeout", "soon" }, "--timeout wants a number of seconds above 0, not \"soon\" (see --help)" },
        { "timeout with two points", { "--timeout=1.2.3" }, "--timeout wants a number of seconds above 0, not \"1.2.3\" (see --help)" },
        { "files per scanner negative", { "--files-per-scanner", "-1" }, "--files-per-scanner wants a whole number (0: no limit), not \"-1\" (see --help)" },
        { "files per scanner not a number", { "--files-per-scanner=many" }, "--files-per-scanner wants a whole number (0: no limit), not \"many\" (see --help)" },
        { "timeout missing", { "--timeout" }, "--timeout wants a value (see --help)" },
        { "zero file check time", { "--file-check-time", "0" }, "--file-check-time wants a number of seconds above 0, not \"0\" (see --help)" },
        { "file check time not a number", { "--file-check-time=long" }, "--file-check-time wants a number of seconds above 0, not \"long\" (see --help)" },
        { "a value for a flag", { "--rescan=yes" }, "--rescan takes no value (see --help)" },
        { "an empty value for a flag", { "--json=" }, "--json takes no value (see --help)" },
        { "an empty cache name", { "--cache=" }, "--cache wants a file name (see --help)" },
        { "an empty scanner path", { "--scanner", "" }, "--scanner wants the scanner executable's path (see --help)" },
        { "an empty plug-in list name", { "--known-plugins=" }, "--known-plugins wants a file name (see --help)" },
        { "cache and no cache", { "--cache", "c.json", "--no-cache" }, "--cache and --no-cache contradict each other (see --help)" },
        { "no cache and cache", { "--no-cache", "--cache=c.json" }, "--cache and --no-cache contradict each other (see --help)" },
        { "JSON and the list both on stdout", { "--json", "--known-plugins", "-" }, "--json and --known-plugins - both want standard output (see --help)" },
        { "an empty JUnit report name", { "--check", "--junit=" }, "--junit wants a file name (see --help)" },
        { "a JUnit report on stdout", { "--check", "--junit", "-" }, "--junit wants a file name, not - (standard output has the table) (see --help)" },
        { "a JUnit report without checks", { "--junit", "report.xml" }, "--junit reports the checks: it wants --check or --recheck (see --help)" },
        { "no check memory", { "--check", "--check-memory", "0" }, "--check-memory wants a whole number of MB from 1 to 1073741824, not \"0\" (see --help)" },
        { "negative check memory", { "--check", "--check-memory=-200" }, "--check-memory wants a whole number of MB from 1 to 1073741824, not \"-200\" (see --help)" },
        { "check memory in GB", { "--check", "--check-memory", "2G" }, "--check-memory wants a whole number of MB from 1 to 1073741824, not \"2G\" (see --help)" },
        { "check memory beyond an int", { "--check", "--check-memory", "4294967496" }, "--check-memory wants a whole number of MB from 1 to 1073741824, not \"4294967496\" (see --help)" },
        { "check memory missing", { "--check", "--check-memory" }, "--check-memory wants a value (see --help)" },
        { "check memory without checks", { "--check-memory", "200" }, "--check-memory bounds the checks: it wants --check or --recheck (see --help)" },
        { "an empty path", { "" }, "an empty path names no file or folder (see --help)" },
        { "an empty path after others", { "/usr/lib/vst3", "" }, "an empty path names no file or folder (see --help)" },
        { "an empty path after --", { "--", "" }, "an empty path names no file or folder (see --help)" }
    };

    // Empty because the cases need no set-up; it only ties the suite's name to the parameter type.
    class CommandLineUsageErrors : public ::testing::TestWithParam<ParserUsageError>
    {};
}

TEST_P (CommandLineUsageErrors, FailWithTheirOwnMessage)
{
    const auto parsed = CommandLine::parse (toArguments (GetParam().arguments));
    // An expectation rather than an assertion, so that if the parse wrongly succeeds the message
    // is still compared and both failures show.
    EXPECT_TRUE (parsed.result.failed());
    EXPECT_EQ (parsed.result.getErrorMessage(), GetParam().expectedMessage);
}

// Makes a separate test of each row, so one wrong message does not hide the rows after it.
INSTANTIATE_TEST_SUITE_P (Cases, CommandLineUsageErrors, ::testing::ValuesIn (parserUsageErrors), NameFromDescription());

//==============================================================================
TEST (CommandLine, WithNoArgumentsScansTheStandardFoldersWithTheModulesDefaults)
{
    const auto parsed = CommandLine::parse ({});
    // Ends the test with the parser's message, since the options of a failed parse would say
    // nothing about the defaults.
    ASSERT_TRUE (parsed.result.wasOk()) << parsed.result.getErrorMessage();

    const auto& options = parsed.options;
    // The module's own defaults are the reference, so changing one there needs no edit here, but a
    // parser that sets a number of its own fails.
    const zorva::ScanOptions moduleDefaults;
    EXPECT_EQ (options.action, ToolOptions::Action::scan);
    EXPECT_TRUE (options.paths.isEmpty());
    EXPECT_EQ (options.scan.scan.numJobs, moduleDefaults.numJobs);
    EXPECT_EQ (options.scan.scan.timeoutSeconds, moduleDefaults.timeoutSeconds);
    // An empty juce::File stands for an option that was not given; the same holds for the cache,
    // plug-in list and JUnit files below.
    EXPECT_EQ (options.scan.scan.scannerExecutable, juce::File());
    EXPECT_FALSE (options.scan.rescan);
    EXPECT_FALSE (options.scan.retryFailed);
    EXPECT_TRUE (options.useCache);
    EXPECT_EQ (options.cacheFile, juce::File());
    // One expectation covers three flags, so a failure tells that one of them is on but not which.
    EXPECT_FALSE (options.json || options.quiet || options.knownPluginsToStandardOutput);
    EXPECT_EQ (options.knownPluginsFile, juce::File());
    EXPECT_EQ (options.junitFile, juce::File());
}

TEST (CommandLine, HelpTextGivesTheModulesDefaults)
{
    const auto help = CommandLine::getHelpText();
    EXPECT_TRUE (help.contains ("(1-256; default: one per core)")) << help;
    // The number is formatted from the module's default, so help text with a stale figure typed
    // into it fails once that default changes.
    EXPECT_TRUE (help.contains ("after S seconds (default: " + juce::String (zorva::ScanOptions().timeoutSeconds) + ")")) << help;
    EXPECT_TRUE (help.contains ("--file-check-time S")) << help;

    // As wrapped at any width.
    auto words = juce::StringArray::fromTokens (help, false);
    // Splitting at white space gives an empty token wherever a line break is followed by
    // indentation. These have to go before the join, or the sentence would contain runs of spaces
    // and not match.
    words.removeEmptyStrings();
    // The cast prints the factor without decimals. If the factor were 3, the text looked for would
    // be "(default: 3 times --timeout)", found even where the help breaks the line after
    // "(default:".
    EXPECT_TRUE (words.joinIntoString (" ").contains ("(default: " + juce::String ((int) zorva::PluginChecker::fileCheckTimeLimits) + " times --timeout)")) << help;
}

namespace
{
    struct ParsedCase
    {
        const char* description;
        std::vector<std::string> arguments;
        // Holds the row's own expectations. It runs only after a successful parse, so it may read
        // the options without looking at the result.
        std::function<void (const ToolOptions&)> check;
    };
}

TEST (CommandLine, EveryOptionSetsWhatItNamesInEachSpelling)
{
    // Rows pair with the usage errors to pin the limits: 256 jobs and 1073741824 MB are accepted,
    // 257 jobs and 0 MB are not, while 0 is valid for files per scanner and means no limit.
    // "--junit=j.xml" and "--check-memory=..." are accepted ahead of the option that they need, so
    // that need can be judged only once the whole line has been read. An option that wants a value
    // takes the next argument whatever it looks like, which is why "--cache", "--json" names a
    // file and leaves JSON off. The timeouts 1.5 and 0.5 are exact in binary, so comparing with
    // EXPECT_EQ is sound.
    const ParsedCase cases[] {
        { "-j N", { "-j", "3" }, [] (auto& o) { EXPECT_EQ (o.scan.scan.numJobs, 3); } },
        { "-jN", { "-j4" }, [] (auto& o) { EXPECT_EQ (o.scan.scan.numJobs, 4); } },
        { "--jobs=N", { "--jobs=256" }, [] (auto& o) { EXPECT_EQ (o.scan.scan.numJobs, 256); } },
        { "the last jobs wins", { "-j2", "--jobs", "5" }, [] (auto& o) { EXPECT_EQ (o.scan.scan.numJobs, 5); } },
        { "files per scanner", { "--files-per-scanner", "3" }, [] (auto& o) { EXPECT_EQ (o.scan.scan.maxFilesPerScanner, 3); } },
        { "no files-per-scanner limit", { "--files-per-scanner=0" }, [] (auto& o) { EXPECT_EQ (o.scan.scan.maxFilesPerScanner, 0); } },
        { "--timeout S", { "--timeout", "1.5" }, [] (auto& o) { EXPECT_EQ (o.scan.scan.timeoutSeconds, 1.5); } },
        { "--timeout=S", { "--timeout=.5" }, [] (auto& o) { EXPECT_EQ (o.scan.scan.timeoutSeconds, 0.5); } },
        { "--file-check-time S", { "--file-check-time", "90" }, [] (auto& o) { EXPECT_EQ (o.scan.scan.fileCheckSeconds, 90.0); } },
        { "--rescan", { "--rescan" }, [] (auto& o) { EXPECT_TRUE (o.scan.rescan); EXPECT_FALSE (o.scan.retryFailed); } },
        { "--retry-failed", { "--retry-failed" }, [] (auto& o) { EXPECT_TRUE (o.scan.retryFailed); EXPECT_FALSE (o.scan.rescan); } },
        { "--no-cache", { "--no-cache" }, [] (auto& o) { EXPECT_FALSE (o.useCache); } },
        { "--cache", { "--cache", "c.json" }, [] (auto& o) { EXPECT_EQ (o.cacheFile, inWorkingDirectory ("c.json")); } },
        { "--scanner", { "--scanner=/bin/false" }, [] (auto& o) { EXPECT_EQ (o.scan.scan.scannerExecutable, juce::File ("/bin/false")); } },
        { "--json", { "--json" }, [] (auto& o) { EXPECT_TRUE (o.json); } },
        { "-q", { "-q" }, [] (auto& o) { EXPECT_TRUE (o.quiet); } },
        { "--quiet", { "--quiet" }, [] (auto& o) { EXPECT_TRUE (o.quiet); } },
        { "--known-plugins", { "--known-plugins", "k.xml" }, [] (auto& o) { EXPECT_EQ (o.knownPluginsFile, inWorkingDirectory ("k.xml")); EXPECT_FALSE (o.knownPluginsToStandardOutput); } },
        { "--known-plugins -", { "--known-plugins", "-" }, [] (auto& o) { EXPECT_EQ (o.knownPluginsFile, juce::File()); EXPECT_TRUE (o.knownPluginsToStandardOutput); } },
        { "--junit after --check", { "--check", "--junit", "j.xml" }, [] (auto& o) { EXPECT_EQ (o.junitFile, inWorkingDirectory ("j.xml")); } },
        { "--junit before --recheck", { "--junit=j.xml", "--recheck" }, [] (auto& o) { EXPECT_EQ (o.junitFile, inWorkingDirectory ("j.xml")); } },
        { "--check-memory MB", { "--check", "--check-memory", "200" }, [] (auto& o) { EXPECT_EQ (o.scan.scan.checkMemoryMegabytes, 200); } },
        { "--check-memory=MB before --memory-check", { "--check-memory=1073741824", "--memory-check" }, [] (auto& o) { EXPECT_EQ (o.scan.scan.checkMemoryMegabytes, 1073741824); } },
        { "no --check-memory: the default", { "--check" }, [] (auto& o) { EXPECT_EQ (o.scan.scan.checkMemoryMegabytes, 0); } },
        { "-h", { "-h" }, [] (auto& o) { EXPECT_EQ (o.action, ToolOptions::Action::showHelp); } },
        { "--help", { "--help" }, [] (auto& o) { EXPECT_EQ (o.action, ToolOptions::Action::showHelp); } },
        { "--version", { "--version" }, [] (auto& o) { EXPECT_EQ (o.action, ToolOptions::Action::showVersion); } },
        { "paths in order", { "b.vst3", "--json", "a" }, [] (auto& o) { EXPECT_EQ (o.paths, juce::StringArray ("b.vst3", "a")); } },
        { "- is a path", { "-" }, [] (auto& o) { EXPECT_EQ (o.paths, juce::StringArray ("-")); } },
        { "after -- only paths", { "--", "--json", "-q" }, [] (auto& o) { EXPECT_EQ (o.paths, juce::StringArray ("--json", "-q")); EXPECT_FALSE (o.json || o.quiet); } },
        { "a value that looks like an option", { "--cache", "--json" }, [] (auto& o) { EXPECT_EQ (o.cacheFile, inWorkingDirectory ("--json")); EXPECT_FALSE (o.json); } }
    };

    for (const auto& c : cases)
    {
        // Adds the row's description to every failure in this pass of the loop, including those
        // raised inside the row's lambda, which would otherwise not tell which case they belong
        // to.
        SCOPED_TRACE (c.description);
        const auto parsed = CommandLine::parse (toArguments (c.arguments));
        // Returns from the whole test, so the rows after one that does not parse are not run.
        ASSERT_TRUE (parsed.result.wasOk()) << parsed.result.getErrorMessage();
        c.check (parsed.options);
    }
}
