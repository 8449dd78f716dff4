#include "CommandLine.h"
#include "InterruptWatcher.h"
#include "ProgressLine.h"
#include "ReportWriters.h"
#include "StandardOutput.h"
#include "StartFailureGuard.h"

#include <zorva/BundleFinder.h>
#include <zorva/CachedScan.h>
#include <zorva/OutputFile.h>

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
                case Verdict::rebuild:   printWarning (loaded.result.getErrorMessage()); break;
                case Verdict::doNotUse:  printWarning (loaded.result.getErrorMessage()); cache.reset(); break;
                case Verdict::refuse:    printError (loaded.result.getErrorMessage()); return usageError;
            }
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

        using SaveStatus = zorva::ScanCache::SaveResult::Status;
        const auto& saved = report.cacheSaved;

        if (saved.status == SaveStatus::skipped)
            printWarning (saved.result.getErrorMessage());
        else if (saved.status == SaveStatus::failed)
            printError ("write error: " + saved.result.getErrorMessage());

        if (interruptSignal != 0)
        {
            printError ("interrupted after " + juce::String ((int) report.bundles.size()) + " of "
                        + juce::String (found.bundles.size()) + " files"
                        + (cache && saved.wasOk() ? "; the finished ones are in the cache" : ""));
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

        if (options.quiet)
            for (const auto& line : ReportWriters::createFailureLines (report))
                printError (line);

        const auto output = options.knownPluginsToStandardOutput ? ReportWriters::createKnownPluginListDocument (report)
                          : options.json ? ReportWriters::createJson (report)
                          : options.quiet ? std::string() : ReportWriters::createTable (report).toStdString();

        if (! output.empty() && ! StandardOutput::writeOrReport (output))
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
        case ToolOptions::Action::showHelp:     return StandardOutput::writeOrReport (CommandLine::getHelpText().toStdString()) ? allScanned : someFailed;
        case ToolOptions::Action::showVersion:  return StandardOutput::writeOrReport ((CommandLine::getVersionText() + "\n").toStdString()) ? allScanned : someFailed;
        case ToolOptions::Action::scan:         break;
    }

    // The scanners' connections post through JUCE's message manager.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return runScan (parsed.options);
}
