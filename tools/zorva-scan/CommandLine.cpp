/*
 * Turns the arguments into a ToolOptions and writes the help and version texts. A cursor splits
 * each argument into a name and an optional attached value, and parse() looks the name up in one
 * table of flags and one of options with values, whose handlers write straight into the result.
 * Text is checked by small parsers that return nothing for bad input, so a handler can word its
 * own error. Rules that involve two options are tested after the last argument, which makes the
 * order on the command line irrelevant to them. The first error ends the parse.
 */
#include "CommandLine.h"
#include "CheckLegend.h"
#include "TerminalLayout.h"

#include <zorva/ZorvaVersion.h>
#include <zorva/checking/PluginChecker.h>

#include <cmath>
#include <functional>
#include <map>

namespace
{
    // Shared by parseJobs, its error message and the help text. A bound above 9999 would also need
    // a longer length limit in parseJobs, which turns down more than four digits before it looks
    // at the value.
    constexpr int maxJobs = 256;

    /** 1 PB: a bound beyond any machine's memory, but still a whole number of MB in an int. */
    constexpr int maxCheckMemoryMegabytes = 1024 * 1024 * 1024;

    /** The option being read and where its value comes from: "--name value" or "--name=value". */
    class ArgumentCursor
    {
    public:
        // The argument array is held by reference and must outlive the cursor; the list of short
        // options is the cursor's own. That list decides which short options may have their value
        // joined on, as in "-j4".
        ArgumentCursor (const juce::StringArray& args, juce::StringArray shortOptionsTakingValues)
            : arguments (args), shortOptionsWithValue (std::move (shortOptionsTakingValues)) {}

        // Moves to the next argument and splits it; false at the end. It has to be called before
        // the getters, as the index starts at -1. A value taken by takeValue() has already been
        // stepped over, so it is not read again as an option or a path.
        bool next()
        {
            if (++index >= arguments.size())
                return false;

            const auto& argument = arguments[index];
            // Without this, the value of "--jobs=4" would still be there for a following "--json",
            // which would then be refused for having one.
            attachedValue.reset();
            name = argument;

            // Just arguments with two dashes are split at "=", so a path such as "a=b.vst3" stays
            // whole.
            if (argument.startsWith ("--") && argument.contains ("="))
            {
                // The split is at the first "=", so later ones belong to the value: "--cache=a=b"
                // gives the name "--cache" and the value "a=b".
                name = argument.upToFirstOccurrenceOf ("=", false, false);
                attachedValue = argument.fromFirstOccurrenceOf ("=", false, false);
            }
            else if (argument.length() > 2 && argument[0] == '-' && argument[1] != '-'
                     && shortOptionsWithValue.contains (argument.substring (0, 2)))
            {
                // "-j4", as getopt reads it.
                name = argument.substring (0, 2);
                // Everything after the letter is the value, an "=" included: "-j=4" gives "=4",
                // which parseJobs then refuses. A bare "-j" is too short for this branch and takes
                // the next argument instead.
                attachedValue = argument.substring (2);
            }

            return true;
        }

        // The argument as typed, not split. After takeValue() has moved on to a separate value,
        // this returns that value and no longer the option.
        const juce::String& getArgument() const noexcept { return arguments.getReference (index); }
        // A reference to the cursor's own string: it changes with next() but not with takeValue(),
        // so an error message can still name the option once its value is read.
        const juce::String& getName() const noexcept { return name; }
        bool hasAttachedValue() const noexcept { return attachedValue.has_value(); }

        /** The option's value, or nothing when the command line ends first. */
        std::optional<juce::String> takeValue()
        {
            // An attached value counts even when it is empty: "--cache=" gives "" rather than
            // nothing, and leaves it to the option's handler to refuse it.
            if (attachedValue.has_value())
                return attachedValue;

            // Nothing is left to take, as when "--jobs" is the last argument. The caller reports
            // this as a missing value.
            if (index + 1 >= arguments.size())
                return {};

            // The next argument is taken whatever it looks like, even with a leading dash, so
            // "--jobs --json" fails on the value "--json" and does not set the JSON flag.
            return arguments[++index];
        }

    private:
        const juce::StringArray& arguments;
        const juce::StringArray shortOptionsWithValue;
        int index = -1;
        juce::String name;
        std::optional<juce::String> attachedValue;
    };

    // "4" and "0004" both give 4; "0", "257", "-1" and "4x" give nothing.
    std::optional<int> parseJobs (const juce::String& text)
    {
        // The test for empty text is needed as well, since containsOnly() is true of an empty
        // string. The length limit keeps the number far inside an int before it is converted.
        if (! text.containsOnly ("0123456789") || text.isEmpty() || text.length() > 4)
            return {};

        const auto value = text.getIntValue();
        return value >= 1 && value <= maxJobs ? std::optional<int> (value) : std::nullopt;
    }

    // Zero is let through, as it stands for no limit.
    std::optional<int> parseFileCount (const juce::String& text)
    {
        // Nine digits reach 999999999, which fits in an int; with ten, a number such as 3000000000
        // would not. This takes the place of a range test on the value.
        if (! text.containsOnly ("0123456789") || text.isEmpty() || text.length() > 9)
            return {};

        return text.getIntValue();
    }

    // The highest value allowed, 1073741824, has ten digits, so the length test alone cannot keep
    // the number inside an int.
    std::optional<int> parseCheckMemory (const juce::String& text)
    {
        if (! text.containsOnly ("0123456789") || text.isEmpty() || text.length() > 10)
            return {};

        // Read as 64 bits and narrowed only after the range test: "3000000000" is seen at its full
        // size and refused, where an int could not hold it.
        const auto value = text.getLargeIntValue();
        return value >= 1 && value <= maxCheckMemoryMegabytes ? std::optional<int> ((int) value) : std::nullopt;
    }

    // Takes plain decimals such as "30", "0.5" or ".5". Signs and exponents are refused by the
    // character test, so "-1" and "1e3" give nothing.
    std::optional<double> parseSeconds (const juce::String& text)
    {
        // The first and last dot must be at the same place, which allows one dot or none (both
        // searches then give -1) and refuses "1.2.3".
        if (! text.containsOnly ("0123456789.") || text.isEmpty() || text.indexOfChar ('.') != text.lastIndexOfChar ('.'))
            return {};

        const auto value = text.getDoubleValue();
        // Catches what the character test lets through: "0" and a lone "." have no value above 0,
        // and a very long run of digits can be too large for a double.
        return value > 0.0 && std::isfinite (value) ? std::optional<double> (value) : std::nullopt;
    }

    // A relative path is resolved against the current directory, and an absolute one is kept as it
    // is. The juce::File constructor expects an absolute path, so text from the command line
    // should come through here.
    juce::File toFile (const juce::String& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }
}

//==============================================================================
CommandLine::Parsed CommandLine::parse (const juce::StringArray& arguments)
{
    // The result starts as ok and is changed only by fail. The handlers below write through the
    // reference to its options, so both must stay in this function's scope while the tables are in
    // use.
    Parsed parsed;
    auto& options = parsed.options;
    // A further short option with a value has to be named here as well as in valueOptions. With
    // the table entry alone, "-x 4" would work but "-x4" would be an unknown option.
    ArgumentCursor cursor (arguments, { "-j" });
    bool cacheGiven = false;

    // Returns a copy of what was parsed so far, with the options read before the error still set.
    // They mean something to the caller only when the result is ok.
    const auto fail = [&] (const juce::String& message) {
        parsed.result = juce::Result::fail (describeUsageError (message));
        return parsed;
    };

    using ValueHandler = std::function<juce::Result (const juce::String&)>;
    using FlagHandler = std::function<void()>;

    // Options without a value. A handler runs when its flag is reached, so the last of "--help"
    // and "--version" wins. Neither ends the parse: an error after "--help" is still an error.
    const std::map<juce::String, FlagHandler> flags {
        { "--rescan", [&] { options.scan.rescan = true; } },
        { "--retry-failed", [&] { options.scan.retryFailed = true; } },
        { "--no-cache", [&] { options.useCache = false; } },
        { "--json", [&] { options.json = true; } },
        { "--quiet", [&] { options.quiet = true; } },
        { "--check", [&] { options.scan.scan.checkPlugins = true; } },
        { "--recheck", [&] { options.scan.scan.checkPlugins = options.scan.recheck = true; } },
        // A check from the cache was made without it: every plug-in is checked again.
        { "--memory-check", [&] { options.scan.scan.checkPlugins = options.scan.recheck = options.scan.scan.memoryCheck = true; } },
        { "-q", [&] { options.quiet = true; } },
        { "--help", [&] { options.action = ToolOptions::Action::showHelp; } },
        { "-h", [&] { options.action = ToolOptions::Action::showHelp; } },
        { "--version", [&] { options.action = ToolOptions::Action::showVersion; } }
    };

    // Kept apart from the table because "--jobs" and "-j" share it; the message says "--jobs" for
    // both.
    const ValueHandler setJobs = [&] (const juce::String& value) {
        const auto jobs = parseJobs (value);

        if (! jobs.has_value())
            return juce::Result::fail ("--jobs wants a whole number from 1 to " + juce::String (maxJobs) + ", not \"" + value + "\"");

        options.scan.scan.numJobs = *jobs;
        return juce::Result::ok();
    };

    // Options with a value. A handler cannot return from parse() itself, so it hands back a
    // Result, and the loop passes a failure's message to fail, which adds the pointer to --help.
    // An option given twice keeps its last value.
    const std::map<juce::String, ValueHandler> valueOptions {
        { "--jobs", setJobs },
        { "-j", setJobs },
        { "--timeout", [&] (const juce::String& value) {
             const auto seconds = parseSeconds (value);

             if (! seconds.has_value())
                 return juce::Result::fail ("--timeout wants a number of seconds above 0, not \"" + value + "\"");

             options.scan.scan.timeoutSeconds = *seconds;
             return juce::Result::ok();
         } },
        { "--file-check-time", [&] (const juce::String& value) {
             const auto seconds = parseSeconds (value);

             if (! seconds.has_value())
                 return juce::Result::fail ("--file-check-time wants a number of seconds above 0, not \"" + value + "\"");

             options.scan.scan.fileCheckSeconds = *seconds;
             return juce::Result::ok();
         } },
        { "--files-per-scanner", [&] (const juce::String& value) {
             const auto files = parseFileCount (value);

             if (! files.has_value())
                 return juce::Result::fail ("--files-per-scanner wants a whole number (0: no limit), not \"" + value + "\"");

             options.scan.scan.maxFilesPerScanner = *files;
             return juce::Result::ok();
         } },
        { "--check-memory", [&] (const juce::String& value) {
             const auto megabytes = parseCheckMemory (value);

             if (! megabytes.has_value())
                 return juce::Result::fail ("--check-memory wants a whole number of MB from 1 to " + juce::String (maxCheckMemoryMegabytes)
                                            + ", not \"" + value + "\"");

             options.scan.scan.checkMemoryMegabytes = *megabytes;
             return juce::Result::ok();
         } },
        { "--cache", [&] (const juce::String& value) {
             if (value.isEmpty())
                 return juce::Result::fail ("--cache wants a file name");

             cacheGiven = true;
             options.cacheFile = toFile (value);
             return juce::Result::ok();
         } },
        { "--scanner", [&] (const juce::String& value) {
             if (value.isEmpty())
                 return juce::Result::fail ("--scanner wants the scanner executable's path");

             options.scan.scan.scannerExecutable = toFile (value);
             return juce::Result::ok();
         } },
        { "--known-plugins", [&] (const juce::String& value) {
             if (value.isEmpty())
                 return juce::Result::fail ("--known-plugins wants a file name");

             // Both fields are set each time, so a repeated option leaves no trace of the earlier
             // one: "-" followed by "list.xml" ends with the file set and standard output off.
             options.knownPluginsToStandardOutput = value == "-";
             options.knownPluginsFile = value == "-" ? juce::File() : toFile (value);
             return juce::Result::ok();
         } },
        { "--format", [&] (const juce::String& value) {
             if (value != "vst3" && value != "lv2" && value != "all")
                 return juce::Result::fail ("--format wants vst3, lv2 or all, not \"" + value + "\"");

             // Each format is on unless the other alone was asked for: "vst3" gives true and
             // false, "lv2" false and true, "all" true for both.
             options.vst3 = value != "lv2";
             options.lv2 = value != "vst3";
             return juce::Result::ok();
         } },
        { "--junit", [&] (const juce::String& value) {
             if (value.isEmpty())
                 return juce::Result::fail ("--junit wants a file name");

             // Standard output has the table; a file named "-" is never what was meant.
             if (value == "-")
                 return juce::Result::fail ("--junit wants a file name, not - (standard output has the table)");

             options.junitFile = toFile (value);
             return juce::Result::ok();
         } }
    };

    // Set by "--", so that paths starting with a dash can be named after it.
    bool onlyPathsFollow = false;

    while (cursor.next())
    {
        const auto& name = cursor.getName();

        // A lone "-" counts as a path here. Once "--" has been seen, everything does, a second
        // "--" included.
        if (onlyPathsFollow || ! name.startsWith ("-") || name == "-")
        {
            // "" would otherwise mean the current directory, which nobody asks for that way.
            if (cursor.getArgument().isEmpty())
                return fail ("an empty path names no file or folder");

            // The whole argument, not the name: after "--", a path such as "--a=b" has still been
            // split by the cursor, and its name would be just "--a".
            options.paths.add (cursor.getArgument());
            continue;
        }

        if (name == "--")
        {
            onlyPathsFollow = true;
            continue;
        }

        // Names must match in full, so a shortened "--vers" is unknown, and so are joined flags
        // such as "-qh".
        if (const auto flag = flags.find (name); flag != flags.end())
        {
            // Refuses "--json=no", which would otherwise turn JSON on.
            if (cursor.hasAttachedValue())
                return fail (name + " takes no value");

            flag->second();
        }
        else if (const auto option = valueOptions.find (name); option != valueOptions.end())
        {
            // Taken only once the option is known to want a value, since taking it may use up the
            // next argument.
            const auto value = cursor.takeValue();

            if (! value.has_value())
                return fail (name + " wants a value");

            if (const auto set = option->second (*value); set.failed())
                return fail (set.getErrorMessage());
        }
        else
        {
            return fail ("unknown option " + name);
        }
    }

    // These checks come after the loop so that they see the final state: "--no-cache --cache x"
    // fails just as the reverse order does. The separate bool records that --cache was given.
    if (cacheGiven && ! options.useCache)
        return fail ("--cache and --no-cache contradict each other");

    // Standard output can hold one document. --known-plugins with a file name goes together with
    // --json.
    if (options.json && options.knownPluginsToStandardOutput)
        return fail ("--json and --known-plugins - both want standard output");

    // The field tested is the one that --recheck and --memory-check set too, so either of them
    // satisfies this, before or after --junit.
    if (options.junitFile != juce::File() && ! options.scan.scan.checkPlugins)
        return fail ("--junit reports the checks: it wants --check or --recheck");

    // Not 0 stands for "was given": parseCheckMemory accepts nothing below 1. This holds only
    // while the module's default is 0; with another default, every run without checks would end
    // here.
    if (options.scan.scan.checkMemoryMegabytes != 0 && ! options.scan.scan.checkPlugins)
        return fail ("--check-memory bounds the checks: it wants --check or --recheck");

    return parsed;
}

// "unknown option --foo" becomes "unknown option --foo (see --help)", so a message should come
// without a full stop or line break at its end.
juce::String CommandLine::describeUsageError (const juce::String& message)
{
    // Every usage error points to where the right spelling is.
    return message + " (see --help)";
}

juce::String CommandLine::getVersionText()
{
    return juce::String ("zorva-scan ") + zorva::projectVersion;
}

namespace
{
    /** Text for --help: paragraphs at the margin, options and terms at two spaces with their
        meaning from one column on, all wrapped at one width. */
    class HelpText
    {
    public:
        // Appends the text unwrapped; an empty one gives the blank line between sections. Like the
        // other adding methods it returns the object itself, so calls can be chained and the text
        // grows in call order.
        HelpText& line (const juce::String& text)
        {
            out << text << "\n";
            return *this;
        }

        HelpText& paragraph (const juce::String& text)
        {
            for (const auto& wrapped : TerminalLayout::wrap ({}, text, width, {}))
                line (wrapped);

            return *this;
        }

        /** An option: "-j, --jobs N", or a long one alone, set off as getopt's users expect ("    --json"). */
        HelpText& option (const juce::String& names, const juce::String& meaning)
        {
            // The four spaces are as wide as "-j, ", so "--json" starts in the same column as the
            // "--jobs" of "-j, --jobs N".
            return term (names.startsWith ("--") ? "    " + names : names, meaning);
        }

        // Also used directly for the check table's headings, which must not get the extra indent
        // that option() gives to long names.
        HelpText& term (const juce::String& name, const juce::String& meaning)
        {
            for (const auto& wrapped : TerminalLayout::wrapDefinition (name, meaning, 2, meaningColumn, width))
                line (wrapped);

            return *this;
        }

        juce::String toString() const { return out; }

    private:
        static constexpr int width = 79;   // of 80 columns, the last left free
        static constexpr int meaningColumn = 24;
        juce::String out;
    };
}

// Nothing ties this text to the tables in parse(): an option added, renamed or removed there has
// to be changed here by hand. Limits and several defaults are put in from the constants
// themselves, so those follow on their own.
juce::String CommandLine::getHelpText()
{
    // The defaults are the module's own: one place to change them.
    const zorva::ScanOptions defaults;
    // A job count of 0 or less is shown in words, since the number itself would tell the reader
    // nothing.
    const auto defaultJobs = defaults.numJobs > 0 ? juce::String (defaults.numJobs) : juce::String ("one per core");

    HelpText help;
    help.line ("Usage: zorva-scan [options] [PATH...]")
        .line ({})
        .paragraph ("Lists the VST3 plug-ins in the bundles (*.vst3) named, or found in the folders named. With no PATH, "
                    "searches ~/.vst3, /usr/lib/vst3 and /usr/local/lib/vst3. Each bundle is scanned in a separate process, "
                    "so a plug-in that crashes or hangs only fails itself. Results are cached: an unchanged bundle is not "
                    "scanned again, and one that failed stays blocked until its module changes.")
        .line ({})
        .paragraph ("A run covers VST3 alone unless --format says otherwise. LV2 bundles (*.lv2) are those named, or "
                    "those in the folders named; with no PATH, those in the folders of $LV2_PATH, else in ~/.lv2, "
                    "/usr/local/lib/lv2 and /usr/lib/lv2. An LV2 plug-in is known by its URI. Its bundle's Turtle files "
                    "are read by zorva-scan itself, as no plug-in code runs to list it; --check plays it in a checker "
                    "process as a VST3 plug-in is, and its cache entry holds while none of its bundle's files changes.")
        .line ({})
        .line ("Options:")
        .option ("-j, --jobs N", "up to N scanners at once (1-" + juce::String (maxJobs) + "; default: " + defaultJobs + ")")
        .option ("--timeout S", "give up on a bundle after S seconds (default: " + juce::String (defaults.timeoutSeconds) + ")")
        .option ("--files-per-scanner N", "start a fresh scanner after N bundles (0: only past its memory limit; default: "
                                              + juce::String (defaults.maxFilesPerScanner) + ")")
        .option ("--rescan", "scan every bundle again (with --check, check it again too); the cache is still updated")
        .option ("--retry-failed", "scan the bundles that failed before again")
        .option ("--no-cache", "neither read nor write the cache")
        .option ("--cache FILE", "the cache file (default: $ZORVA_SCAN_CACHE, else $XDG_CACHE_HOME/zorva/plugin-scan-cache.json)")
        .option ("--scanner PATH", "the zorva-plugin-scanner executable (default: the one installed with zorva-scan, in "
                                   "../libexec/zorva/ from it, else one beside it, else the first on PATH)")
        .option ("--check", "also open and play each plug-in found, in a checker process (one per bundle), through the calls "
                            "that crash hosts: create, prepare, process (also 0 samples and odd block sizes), automate its "
                            "parameters, MIDI, a transport, restore its state, every bus layout and sample rate it takes, a "
                            "second instance, two at once, delete and create again (README: \"Checking plug-ins\"): a "
                            "crash, a hang, a non-finite sample or output that depends on uninitialised memory names its "
                            "step, and fails the run. The checks follow the plug-ins as a table of their "
                            "own (see below). Checks are cached with the scans: a plug-in is checked again only when its "
                            "module changes; one that failed stays failed until then")
        .option ("--file-check-time S", "with --check, give each bundle's checks S seconds together, however many "
                                        "plug-ins it has (default: " + juce::String ((int) zorva::PluginChecker::fileCheckTimeLimits)
                                        + " times --timeout); those left when they run out are \"not checked\", "
                                        "checked again the next run")
        .option ("--recheck", "check every plug-in again (implies --check)")
        .option ("--check-memory MB", "with --check, fail a plug-in whose checker holds more than MB megabytes of resident "
                                      "memory, at the step it went over in: \"used more than 2048 MB in prepare\" (default: half the physical memory shared among the "
                                      "checks that run at once, one per job, but at least "
                                      + juce::String (zorva::PluginChecker::minimumDefaultMemoryBoundMegabytes)
                                      + " MB). A check from the cache keeps the bound it was made under (--recheck checks again)")
        .option ("--memory-check", "check every plug-in again under valgrind's memcheck (implies --recheck): a use of "
                                   "uninitialised memory fails it, \"uses uninitialised memory in <step>\". Needs Debian's "
                                   "valgrind; each check takes about 2 s more, the plug-in's own work 10 to 50 times longer")
        .option ("--format F", "the plug-in formats to list: vst3 (the default), lv2 or all")
        .option ("--json", "print the results as one JSON document")
        .option ("--known-plugins FILE", "also write the results as a JUCE KnownPluginList XML file, the failures as its "
                                         "blocklist; - prints it on stdout instead of the table. With --check, a plug-in "
                                         "whose check failed is left out; its bundle is blocklisted only when none of its "
                                         "plug-ins passed: a host never scans a blocklisted bundle again, not even once it "
                                         "has changed, so it would never see an update of one whose other plug-ins it lists")
        .option ("--junit FILE", "with --check, also write a JUnit XML report for CI: a test suite for each bundle, "
                                 "with a test case for its scan and one for each plug-in and check step; a failed "
                                 "step is a failure, the steps after it are skipped")
        .option ("-q, --quiet", "print no table and no progress; failures still get one line each on stderr")
        .option ("-h, --help", "show this text")
        .option ("--version", "show the version")
        .line ({})
        .line ("The check table (--check):");

    // The terms right under the heading, which makes it a section of the man page.
    for (const auto& term : CheckLegend::terms)
        help.term (term.name, term.meaning);

    // The first text ends in a space because the legend's sentence is joined straight onto it, and
    // both are wrapped as one paragraph.
    help.paragraph (juce::String ("A row for each plug-in: its name, its check's result (ok, failed or not checked), the "
                                  "figures above and its bundle; each check that did not pass is listed under the table "
                                  "with its reason. ")
                    + CheckLegend::whenMeasured)
        .line ({})
        .paragraph ("The log of a scanner that crashed or hung is kept as <bundle>_<date>_<time>.log in "
                    "$XDG_STATE_HOME/zorva/logs (else ~/.local/state/zorva/logs); the last "
                    + juce::String (zorva::KeptLogs::defaultMaxLogs) + " are kept, older ones removed.")
        .line ({})
        .paragraph ("Exit status: 0 if every bundle scanned cleanly (and, with --check, every plug-in passed its check); "
                    "1 if some failed, an output could not be written, or no scanner would start; 2 for a usage error, "
                    "a path that cannot be read, a scanner that is missing, or a file that is not to be written (not a "
                    "regular file, or not a cache); 130, 143 or 129 when stopped by SIGINT, SIGTERM or SIGHUP (the "
                    "finished bundles are kept in the cache).");

    return help.toString();
}
