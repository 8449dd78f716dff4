#include "CommandLine.h"
#include "InterruptWatcher.h"
#include "ProgressLine.h"
#include "ReportWriters.h"

#include <zorva/BundleFinder.h>
#include <zorva/CachedScan.h>

#include <unistd.h>

#include <iostream>
#include <optional>

namespace
{
    enum ExitStatus
    {
        allScanned = 0,
        someFailed = 1,
        usageError = 2,
        interrupted = 130
    };

    void printError (const juce::String& message)
    {
        std::cerr << "zorva-scan: " << message << std::endl;
    }

    void printWarning (const juce::String& message)
    {
        printError ("warning: " + message);
    }

    juce::File chooseCacheFile (const ToolOptions& options)
    {
        if (options.cacheFile != juce::File())
            return options.cacheFile;

        if (const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("ZORVA_SCAN_CACHE", {});
            fromEnvironment.isNotEmpty())
            return juce::File::getCurrentWorkingDirectory().getChildFile (fromEnvironment);

        return zorva::ScanCache::getDefaultFile();
    }

    int runScan (const ToolOptions& options)
    {
        const auto found = zorva::BundleFinder::find (options.paths);

        for (const auto& error : found.errors)
            printError (error);

        if (! found.wasOk())
            return usageError;

        for (const auto& warning : found.warnings)
            printWarning ("skipped " + warning);

        std::optional<zorva::ScanCache> cache;

        if (options.useCache)
        {
            cache.emplace (chooseCacheFile (options));

            if (const auto problem = cache->load(); problem.isNotEmpty())
                printWarning ("the cache " + cache->getFile().getFullPathName() + " is " + problem
                              + "; it is ignored and will be rebuilt");
        }

        zorva::CachedScan::Options scanOptions;
        scanOptions.scan.scannerExecutable = options.scanner;
        scanOptions.scan.numJobs = options.numJobs;
        scanOptions.scan.timeoutSeconds = options.timeoutSeconds;
        scanOptions.rescan = options.rescan;
        scanOptions.retryFailed = options.retryFailed;

        zorva::CachedScan scan (scanOptions, cache ? &*cache : nullptr);
        zorva::CachedScan::Report report;
        bool wasInterrupted = false;

        {
            std::optional<ProgressLine> progress;

            if (! options.quiet && ::isatty (STDERR_FILENO))
                progress.emplace (found.bundles.size());

            const InterruptWatcher watcher ([&scan] { scan.cancel(); });
            report = scan.run (found.bundles, progress ? &*progress : nullptr);
            wasInterrupted = watcher.wasInterrupted();
        }

        if (report.cacheSaved.failed())
            printWarning ("the cache was not saved: " + report.cacheSaved.getErrorMessage());

        if (wasInterrupted)
        {
            printError ("interrupted after " + juce::String ((int) report.bundles.size()) + " of "
                        + juce::String (found.bundles.size()) + " files"
                        + (cache ? "; the finished ones are in the cache" : ""));
            return interrupted;
        }

        auto status = std::any_of (report.bundles.begin(), report.bundles.end(),
                                   [] (const auto& bundle) { return bundle.result.failed(); })
                          ? someFailed : allScanned;

        if (options.knownPluginsFile != juce::File())
        {
            if (! ReportWriters::createKnownPluginListXml (report)->writeTo (options.knownPluginsFile))
            {
                printError ("cannot write " + options.knownPluginsFile.getFullPathName());
                status = someFailed;
            }
        }

        if (options.json)
            std::cout << ReportWriters::createJson (report);
        else if (! options.quiet)
            std::cout << ReportWriters::createTable (report);

        std::cout.flush();
        return status;
    }
}

int main (int argc, char* argv[])
{
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    const auto parsed = CommandLine::parse (arguments);

    if (! parsed.wasOk())
    {
        printError (parsed.error);
        return usageError;
    }

    switch (parsed.options.action)
    {
        case ToolOptions::Action::showHelp:     std::cout << CommandLine::getHelpText();              return allScanned;
        case ToolOptions::Action::showVersion:  std::cout << CommandLine::getVersionText() << "\n";   return allScanned;
        case ToolOptions::Action::scan:         break;
    }

    // The scanners' connections post through JUCE's message manager.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return runScan (parsed.options);
}
