#include "CommandLine.h"
#include "InterruptWatcher.h"
#include "ProgressLine.h"
#include "ReportWriters.h"
#include "StandardOutput.h"
#include "StartFailureGuard.h"

#include <zorva/BundleFinder.h>
#include <zorva/CachedScan.h>

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <optional>

namespace
{
    enum ExitStatus
    {
        allScanned = 0,
        someFailed = 1,
        usageError = 2
    };

    /** The shell's convention for a process ended by a signal. */
    int exitStatusForSignal (int signal)     { return 128 + signal; }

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

    /** Why the scanner cannot be run, or an empty string: checked once, not per bundle. */
    juce::String checkScanner (const juce::File& scanner)
    {
        const auto path = scanner.getFullPathName();

        if (! scanner.exists())
            return "the scanner " + path + " does not exist (see --scanner)";

        if (scanner.isDirectory() || ::access (path.toRawUTF8(), X_OK) != 0)
            return "the scanner " + path + " is not an executable file (see --scanner)";

        return {};
    }

    int runScan (const ToolOptions& options)
    {
        const auto scanner = options.scanner != juce::File() ? options.scanner
                                                             : zorva::ScanPool::findDefaultScannerExecutable();

        if (const auto problem = checkScanner (scanner); problem.isNotEmpty())
        {
            printError (problem);
            return usageError;
        }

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
        scanOptions.scan.scannerExecutable = scanner;
        scanOptions.scan.numJobs = options.numJobs;
        scanOptions.scan.timeoutSeconds = options.timeoutSeconds;
        scanOptions.rescan = options.rescan;
        scanOptions.retryFailed = options.retryFailed;

        zorva::CachedScan scan (scanOptions, cache ? &*cache : nullptr);
        zorva::CachedScan::Report report;
        int interruptSignal = 0;
        juce::String startFailure;

        {
            std::optional<ProgressLine> progress;

            if (! options.quiet && ::isatty (STDERR_FILENO))
                progress.emplace (found.bundles.size());

            StartFailureGuard guard (progress ? &*progress : nullptr, [&scan] { scan.cancel(); });
            const InterruptWatcher watcher ([&scan] { scan.cancel(); });
            report = scan.run (found.bundles, &guard);
            interruptSignal = watcher.getSignal();
            startFailure = guard.getReason();
        }

        if (report.cacheSaved.failed())
            printWarning ("the cache was not saved: " + report.cacheSaved.getErrorMessage());

        if (interruptSignal != 0)
        {
            printError ("interrupted after " + juce::String ((int) report.bundles.size()) + " of "
                        + juce::String (found.bundles.size()) + " files"
                        + (cache ? "; the finished ones are in the cache" : ""));
            return exitStatusForSignal (interruptSignal);
        }

        if (startFailure.isNotEmpty())
        {
            printError ("stopped: the scanner failed to start for "
                        + juce::String (StartFailureGuard::maxFailuresInARow) + " files in a row ("
                        + startFailure + ")");
            return someFailed;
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

        if (options.quiet)
            for (const auto& line : ReportWriters::createFailureLines (report))
                printError (line);

        const auto output = options.json ? ReportWriters::createJson (report)
                          : options.quiet ? juce::String() : ReportWriters::createTable (report);

        if (output.isNotEmpty() && ! StandardOutput::writeOrReport (output))
            return someFailed;

        return status;
    }
}

int main (int argc, char* argv[])
{
    StandardOutput::claimStandardDescriptors();

    // A reader that went away is a write error (EPIPE) to report in order, on stdout and stderr
    // alike, not a death in the middle of a scan. Scanners get SIGPIPE's default back when started.
    ::signal (SIGPIPE, SIG_IGN);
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
        case ToolOptions::Action::showHelp:     return StandardOutput::writeOrReport (CommandLine::getHelpText()) ? allScanned : someFailed;
        case ToolOptions::Action::showVersion:  return StandardOutput::writeOrReport (CommandLine::getVersionText() + "\n") ? allScanned : someFailed;
        case ToolOptions::Action::scan:         break;
    }

    // The scanners' connections post through JUCE's message manager.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return runScan (parsed.options);
}
