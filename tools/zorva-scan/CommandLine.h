#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** Everything zorva-scan was asked to do. */
struct ToolOptions
{
    enum class Action { scan, showHelp, showVersion };

    Action action = Action::scan;
    juce::StringArray paths;        // bundles or folders; none: the standard folders

    int numJobs = 0;                // 0: one scanner per core
    double timeoutSeconds = 30.0;
    bool rescan = false;
    bool retryFailed = false;
    bool useCache = true;
    juce::File cacheFile;           // empty: $ZORVA_SCAN_CACHE, else the default location
    juce::File scanner;             // empty: beside this executable
    bool json = false;
    juce::File knownPluginsFile;    // empty: not written
    bool knownPluginsToStandardOutput = false;   // "--known-plugins -": the list instead of the table
    bool quiet = false;
};

/** Reads argv into ToolOptions; an error message comes back as one line, ready for stderr. */
class CommandLine
{
public:
    struct Parsed
    {
        ToolOptions options;
        juce::String error;         // non-empty: a usage error

        bool wasOk() const noexcept    { return error.isEmpty(); }
    };

    static Parsed parse (const juce::StringArray& arguments);

    static juce::String getHelpText();
    static juce::String getVersionText();
};
