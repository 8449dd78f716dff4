#include "CommandLine.h"
#include "InterruptWatcher.h"
#include "ProgressLine.h"
#include "ReportWriters.h"

#include <zorva/BundleFinder.h>
#include <zorva/CachedScan.h>
#include <zorva/OutputFile.h>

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

    /** --cache, else $ZORVA_SCAN_CACHE (both named by the user), else our own default path. */
    std::pair<juce::File, zorva::ScanCache::Location> chooseCacheFile (const ToolOptions& options)
    {
        using Location = zorva::ScanCache::Location;

        if (options.cacheFile != juce::File())
            return { options.cacheFile, Location::givenByUser };

        if (const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("ZORVA_SCAN_CACHE", {});
            fromEnvironment.isNotEmpty())
            return { juce::File::getCurrentWorkingDirectory().getChildFile (fromEnvironment), Location::givenByUser };

        return { zorva::ScanCache::getDefaultFile(), Location::ownFolder };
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

        // What would be written is checked before anything is scanned.
        if (options.knownPluginsFile != juce::File())
        {
            if (const auto checked = zorva::OutputFile (options.knownPluginsFile).check(); checked.failed())
            {
                printError (checked.getErrorMessage());
                return usageError;
            }
        }

        std::optional<zorva::ScanCache> cache;

        if (options.useCache)
        {
            const auto [cacheFile, location] = chooseCacheFile (options);

            if (options.knownPluginsFile != juce::File()
                 && zorva::OutputFile (options.knownPluginsFile).getTarget() == zorva::OutputFile (cacheFile).getTarget())
            {
                printError (options.knownPluginsFile.getFullPathName() + " cannot be both the cache and the plug-in list");
                return usageError;
            }

            cache.emplace (cacheFile, location);

            using Verdict = zorva::ScanCache::LoadResult::Verdict;
            const auto loaded = cache->load();

            switch (loaded.verdict)
            {
                case Verdict::use:       break;
                case Verdict::rebuild:   printWarning (loaded.message); break;
                case Verdict::doNotUse:  printWarning (loaded.message); cache.reset(); break;
                case Verdict::refuse:    printError (loaded.message); return usageError;
            }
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

        using SaveStatus = zorva::ScanCache::SaveResult::Status;
        const auto& saved = report.cacheSaved;

        if (saved.status == SaveStatus::skipped)
            printWarning (saved.message);
        else if (saved.status == SaveStatus::failed)
            printError ("write error: " + saved.message);

        if (wasInterrupted)
        {
            printError ("interrupted after " + juce::String ((int) report.bundles.size()) + " of "
                        + juce::String (found.bundles.size()) + " files"
                        + (cache && saved.wasOk() ? "; the finished ones are in the cache" : ""));
            return interrupted;
        }

        auto status = std::any_of (report.bundles.begin(), report.bundles.end(),
                                   [] (const auto& bundle) { return bundle.result.failed(); })
                          ? someFailed : allScanned;

        if (saved.status == SaveStatus::failed)
            status = someFailed;

        if (options.knownPluginsFile != juce::File())
        {
            const auto written = zorva::OutputFile (options.knownPluginsFile)
                                     .replaceWith (ReportWriters::createKnownPluginListDocument (report));

            if (written.failed())
            {
                printError ("write error: " + written.getErrorMessage());
                status = someFailed;
            }
        }

        if (options.knownPluginsToStandardOutput)
            std::cout << ReportWriters::createKnownPluginListDocument (report);
        else if (options.json)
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
