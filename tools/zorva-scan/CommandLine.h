#pragma once

#include <zorva/cache/CachedScan.h>

/** Everything zorva-scan was asked to do. */
struct ToolOptions
{
    enum class Action
    {
        scan,
        showHelp,
        showVersion
    };

    Action action = Action::scan;
    juce::StringArray paths;   // bundles or folders; none: the standard folders

    /** --format: the plug-in formats the run covers, VST3 alone unless asked. */
    bool vst3 = true, lv2 = false;

    /** --jobs, --timeout, --file-check-time, --files-per-scanner, --scanner, --rescan, --retry-failed, --check (scan.checkPlugins)
        and --recheck, with the module's defaults; an empty scanner means the default one. */
    zorva::CachedScan::Options scan;

    bool useCache = true;
    juce::File cacheFile;   // empty: $ZORVA_SCAN_CACHE, else the default location
    bool json = false;
    juce::File knownPluginsFile;                 // empty: not written
    bool knownPluginsToStandardOutput = false;   // "--known-plugins -": the list instead of the table
    juce::File junitFile;                        // empty: no JUnit report of the checks
    bool quiet = false;
};

/** Reads argv into ToolOptions. */
class CommandLine
{
public:
    struct Parsed
    {
        ToolOptions options;
        juce::Result result = juce::Result::ok();   // failed: a usage error, one line ready for stderr
    };

    static Parsed parse (const juce::StringArray& arguments);

    /** A usage error's one line, whatever found it: the message, then where the right spelling
        is, "(see --help)". */
    static juce::String describeUsageError (const juce::String& message);

    /** Wrapped at 79 columns, each option's meaning from one column on: help2man makes the man
        page of it. */
    static juce::String getHelpText();
    static juce::String getVersionText();
};
