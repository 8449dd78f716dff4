#include "CommandLine.h"
#include "InterruptWatcher.h"
#include "JUnitReport.h"
#include "ProgressLine.h"
#include "ReportWriters.h"
#include "StandardOutput.h"
#include "TerminalLayout.h"

#include <zorva/discovery/BundleFinder.h>
#include <zorva/discovery/Lv2Bundles.h>
#include <zorva/cache/CachedScan.h>
#include <zorva/cache/OutputFile.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace
{
    enum ExitStatus
    {
        allScanned = 0,
        someFailed = 1,
        usageError = 2
    };

    /** The shell's convention for a process ended by a signal. */
    int exitStatusForSignal (int signal) { return 128 + signal; }

    void printError (const juce::String& message)
    {
        std::cerr << "zorva-scan: " << message << std::endl;
    }

    void printWarning (const juce::String& message)
    {
        printError ("warning: " + message);
    }

    /** Anything that ends the run with status 2, found while parsing or after. */
    void printUsageError (const juce::String& message)
    {
        printError (CommandLine::describeUsageError (message));
    }

    //==============================================================================
    /** The scanner to run: --scanner, else the default one. Checked once, not per bundle. */
    juce::Result chooseScanner (const ToolOptions& options, juce::File& scanner)
    {
        scanner = options.scan.scan.scannerExecutable != juce::File() ? options.scan.scan.scannerExecutable
                                                                      : zorva::ScanPool::findDefaultScannerExecutable();
        const auto path = scanner.getFullPathName();

        if (! scanner.exists())
            return juce::Result::fail ("the scanner " + path + " does not exist; --scanner names another");

        if (scanner.isDirectory() || ::access (path.toRawUTF8(), X_OK) != 0)
            return juce::Result::fail ("the scanner " + path + " is not an executable file; --scanner names another");

        return juce::Result::ok();
    }

    /** The VST3 bundles the paths name; prints each error (a usage error) and warning. */
    juce::Result findVst3Bundles (const juce::StringArray& paths, juce::StringArray& bundles)
    {
        const auto found = zorva::BundleFinder::find (paths);

        for (const auto& error : found.errors)
            printUsageError (error);

        if (! found.wasOk())
            return juce::Result::fail (found.errors.joinIntoString ("\n"));

        for (const auto& warning : found.warnings)
            printWarning ("skipped " + warning);

        bundles.addArray (found.bundles);
        return juce::Result::ok();
    }

    /** The LV2 bundles the paths name; prints each error (a usage error). The checkers find a
        plug-in by its URI in the folders LV2_PATH names, which they inherit: the folders of these
        bundles are added to it in lv2Path, so that one named here outside the standard folders is found. */
    juce::Result findLv2Bundles (const juce::StringArray& paths, juce::StringArray& bundles, juce::String& lv2Path)
    {
        const auto found = zorva::Lv2Bundles::find (paths);

        for (const auto& error : found.errors)
            printUsageError (error);

        if (! found.errors.isEmpty())
            return juce::Result::fail (found.errors.joinIntoString ("\n"));

        const auto standard = zorva::Lv2Bundles::getStandardFolders();
        auto folders = juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("LV2_PATH", {}), ":", "");
        folders.removeEmptyStrings();

        for (const auto& bundle : found.bundles)
            if (const auto folder = juce::File (bundle).getParentDirectory().getFullPathName(); ! standard.contains (folder))
                folders.addIfNotAlreadyThere (folder);

        if (! folders.isEmpty())
            lv2Path = folders.joinIntoString (":");

        bundles.addArray (found.bundles);
        return juce::Result::ok();
    }

    /** The bundles the paths name, of the formats the run covers. A path that is a bundle of
        one format is not searched for the other's; no paths at all searches each one's
        standard folders. lv2Path is what LV2_PATH is to be, if it is to change. */
    juce::Result findBundles (const ToolOptions& options, juce::StringArray& bundles, juce::String& lv2Path)
    {
        juce::StringArray vst3Paths, lv2Paths;

        for (const auto& path : options.paths)
        {
            const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
            const auto isLv2 = options.lv2 && zorva::Lv2Bundles::isBundle (file);
            const auto isVst3 = options.vst3 && zorva::BundleFinder::isBundle (file);

            if (options.vst3 && ! isLv2)
                vst3Paths.add (path);

            if (options.lv2 && ! isVst3 && (! options.vst3 || isLv2 || file.isDirectory()))
                lv2Paths.add (path);
        }

        const auto searchAll = options.paths.isEmpty();

        if (options.vst3 && (searchAll || ! vst3Paths.isEmpty()))
            if (const auto found = findVst3Bundles (vst3Paths, bundles); found.failed())
                return found;

        if (options.lv2 && (searchAll || ! lv2Paths.isEmpty()))
            if (const auto found = findLv2Bundles (lv2Paths, bundles, lv2Path); found.failed())
                return found;

        zorva::BundleFinder::sortPaths (bundles);
        return juce::Result::ok();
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

    /** A file the run writes besides the cache, and what a message calls it. */
    struct NamedOutput
    {
        juce::File file;
        const char* role;
    };

    /** The output files the options name, in the order they are checked and written. */
    std::vector<NamedOutput> getOutputFiles (const ToolOptions& options)
    {
        std::vector<NamedOutput> outputs;

        for (const auto& output : { NamedOutput { options.knownPluginsFile, "the plug-in list" },
                                    NamedOutput { options.junitFile, "the JUnit report" } })
            if (output.file != juce::File())
                outputs.push_back (output);

        return outputs;
    }

    /** Each output file can be written, and no two outputs are one file: the second write would
        replace the first. */
    juce::Result checkOutputFiles (const ToolOptions& options)
    {
        const auto outputs = getOutputFiles (options);

        for (size_t i = 0; i < outputs.size(); ++i)
        {
            const zorva::OutputFile output (outputs[i].file);

            if (const auto checked = output.check(); checked.failed())
                return checked;

            for (size_t j = 0; j < i; ++j)
                if (zorva::OutputFile (outputs[j].file).getTarget() == output.getTarget())
                    return juce::Result::fail (outputs[i].file.getFullPathName() + " cannot be both " + outputs[j].role
                                               + " and " + outputs[i].role);
        }

        return juce::Result::ok();
    }

    /** Loads a cache on a thread of its own, from construction until wait(). */
    class CacheLoad
    {
    public:
        explicit CacheLoad (zorva::ScanCache& cacheToLoad)
        {
            try
            {
                thread = std::thread ([this, &cacheToLoad] { result = cacheToLoad.load(); });
            }
            catch (const std::system_error&)
            {
                result = cacheToLoad.load();
            }
        }

        ~CacheLoad() { wait(); }

        const zorva::ScanCache::LoadResult& wait()
        {
            if (thread.joinable())
                thread.join();

            return result;
        }

    private:
        zorva::ScanCache::LoadResult result;
        std::thread thread;

        JUCE_DECLARE_NON_COPYABLE (CacheLoad)
    };

    /** The cache as loaded, unless a warning said it is not to be used. */
    juce::Result useCache (const ToolOptions& options, std::optional<zorva::ScanCache>& cache, const zorva::ScanCache::LoadResult& loaded)
    {
        for (const auto& output : getOutputFiles (options))
            if (zorva::OutputFile (output.file).getTarget() == zorva::OutputFile (cache->getFile()).getTarget())
            {
                cache.reset();
                return juce::Result::fail (output.file.getFullPathName() + " cannot be both the cache and " + output.role);
            }

        using Verdict = zorva::ScanCache::LoadResult::Verdict;

        if (loaded.index.failed())
            printWarning (loaded.index.getErrorMessage());

        switch (loaded.verdict)
        {
            case Verdict::use: break;
            case Verdict::rebuild: printWarning (loaded.result.getErrorMessage()); break;
            case Verdict::doNotUse:
                printWarning (loaded.result.getErrorMessage());
                cache.reset();
                break;
            case Verdict::refuse: return juce::Result::fail (loaded.result.getErrorMessage());
        }

        return juce::Result::ok();
    }

    /** Everything a run needs, checked before anything is scanned or written. */
    struct RunSetup
    {
        juce::File scanner;
        juce::StringArray bundles;
        std::optional<zorva::ScanCache> cache;   // unless --no-cache or a warning said it is not to be used
        bool cacheAtDefaultPath = false;

        /** A failure is a usage error, already printed. */
        juce::Result prepare (const ToolOptions& options)
        {
            if (const auto chosen = chooseScanner (options, scanner); chosen.failed())
                return report (chosen);

            // The cache is read while the bundles are found: neither needs the other, and in a warm run
            // of many bundles they take about as long. Every message still comes in its usual order.
            std::optional<CacheLoad> load;

            if (options.useCache)
            {
                const auto [cacheFile, location] = chooseCacheFile (options);
                cacheAtDefaultPath = location == zorva::ScanCache::Location::ownFolder;
                load.emplace (cache.emplace (cacheFile, location));
            }

            juce::String lv2Path;
            const auto found = findBundles (options, bundles, lv2Path);
            const auto checked = found.wasOk() ? checkOutputFiles (options) : found;
            const auto cacheUsed = checked.wasOk() && load ? useCache (options, cache, load->wait()) : juce::Result::ok();

            // Only once the load's threads are done: setenv is not safe beside getenv on another thread.
            if (load)
                load->wait();

            if (lv2Path.isNotEmpty())
                ::setenv ("LV2_PATH", lv2Path.toRawUTF8(), 1);

            if (found.failed())
                return found;

            return report (checked.failed() ? checked : cacheUsed);
        }

    private:
        static juce::Result report (const juce::Result& result)
        {
            if (result.failed())
                printUsageError (result.getErrorMessage());

            return result;
        }
    };

    //==============================================================================
    /** What the scan gave, and what stopped it early. */
    struct ScanEnding
    {
        zorva::CachedScan::Report report;
        int interruptSignal = 0;   // 0: not interrupted
    };

    /** Scans with a progress line on a terminal, stopping on a signal; the scan stops by itself when scanners will not start. */
    ScanEnding scan (const ToolOptions& options, RunSetup& setup)
    {
        auto scanOptions = options.scan;
        scanOptions.scan.scannerExecutable = setup.scanner;

        zorva::CachedScan scan (scanOptions, setup.cache ? &*setup.cache : nullptr);
        std::optional<ProgressLine> progress;

        if (! options.quiet && ::isatty (STDERR_FILENO))
            progress.emplace (setup.bundles.size(), scanOptions.scan.timeoutSeconds);

        const InterruptWatcher watcher ([&scan] { scan.cancel(); });

        ScanEnding ending;
        ending.report = scan.run (setup.bundles, progress ? &*progress : nullptr);
        ending.interruptSignal = watcher.getSignal();
        return ending;
    }

    /** A cache that could not be saved is a warning; a failed write is an error when the user
        named the file, and a warning at our default path, which only saves time. */
    juce::Result reportCacheSave (const zorva::ScanCache::SaveResult& saved, const RunSetup& setup)
    {
        using SaveStatus = zorva::ScanCache::SaveResult::Status;

        if (saved.status == SaveStatus::skipped)
            printWarning (saved.result.getErrorMessage());

        if (saved.status != SaveStatus::failed)
            return juce::Result::ok();

        const auto path = setup.cache ? setup.cache->getFile().getFullPathName() : juce::String ("the cache");

        if (setup.cacheAtDefaultPath)
        {
            printWarning ("the cache was not saved: " + path + ": " + saved.result.getErrorMessage());
            return juce::Result::ok();
        }

        printError ("write error: " + path + ": " + saved.result.getErrorMessage());
        return juce::Result::fail (saved.result.getErrorMessage());
    }

    /** The exit status of a scan that stopped early, if it did. */
    std::optional<int> reportEarlyStop (const ScanEnding& ending, const RunSetup& setup)
    {
        if (ending.interruptSignal != 0)
        {
            printError ("interrupted after " + juce::String ((int) ending.report.bundles.size()) + " of "
                        + juce::String (setup.bundles.size()) + " files"
                        + (setup.cache && ending.report.cacheSaved.wasOk() ? "; the finished ones are in the cache" : ""));
            return exitStatusForSignal (ending.interruptSignal);
        }

        // The pool gave up on the scanner and says why once, rather than once per bundle.
        if (ending.report.scannerStarts.failed())
        {
            printError ("stopped: " + ending.report.scannerStarts.getErrorMessage());
            return someFailed;
        }

        return std::nullopt;
    }

    /** Writes one output file the options name; a failure is reported and does not stop the others. */
    juce::Result writeOutputFile (const juce::File& file, const std::function<std::string()>& createContents)
    {
        if (file == juce::File())
            return juce::Result::ok();

        const auto written = zorva::OutputFile (file).replaceWith (createContents());

        if (written.failed())
            printError ("write error: " + file.getFullPathName() + ": " + written.getErrorMessage());

        return written;
    }

    /** --known-plugins FILE and --junit FILE; fails if either could not be written. */
    juce::Result writeOutputFiles (const ToolOptions& options, const zorva::CachedScan::Report& report)
    {
        const auto list = writeOutputFile (options.knownPluginsFile, [&] { return ReportWriters::createKnownPluginListDocument (report); });
        const auto junit = writeOutputFile (options.junitFile, [&] { return JUnitReport::createDocument (report); });
        return list.failed() ? list : junit;
    }

    /** What a scan that found nothing looked through: the paths named, or the standard folders. */
    juce::StringArray describeSearchedPaths (const ToolOptions& options)
    {
        juce::StringArray paths;

        for (const auto& path : options.paths)
            paths.add (juce::File::getCurrentWorkingDirectory().getChildFile (path).getFullPathName());

        if (options.paths.isEmpty())
            for (const auto& folder : zorva::BundleFinder::getStandardFolders())
                paths.add (folder.getFullPathName());

        return paths;
    }

    /** The failures on stderr under --quiet, then the table, the JSON or the plug-in list on stdout. */
    juce::Result printResults (const ToolOptions& options, const zorva::CachedScan::Report& report)
    {
        if (options.quiet)
            for (const auto& line : ReportWriters::createFailureLines (report))
                printError (line);

        const auto output = options.knownPluginsToStandardOutput ? ReportWriters::createKnownPluginListDocument (report)
                          : options.json                         ? ReportWriters::createJson (report)
                          : options.quiet                        ? std::string()
                                                                 : ReportWriters::createTable (report, describeSearchedPaths (options),
                                                                                               TerminalLayout::getStandardOutputWidth())
                                                .toStdString();

        return output.empty() ? juce::Result::ok() : StandardOutput::writeOrReport (output);
    }

    /** A bundle that failed, or (with --check) a plug-in whose check did not pass, cached or not. */
    bool anyFailed (const zorva::CachedScan::Report& report)
    {
        return std::any_of (report.bundles.begin(), report.bundles.end(), [] (const auto& bundle) {
            return bundle.result.failed()
                || std::any_of (bundle.result.checks.begin(), bundle.result.checks.end(), [] (const auto& check) { return ! check.passed(); });
        });
    }

    //==============================================================================
    int scanAndReport (const ToolOptions& options, RunSetup& setup, std::optional<ScanEnding>& scanned)
    {
        if (setup.prepare (options).failed())
            return usageError;

        const auto& ending = scanned.emplace (scan (options, setup));
        const auto cacheSaved = reportCacheSave (ending.report.cacheSaved, setup);

        if (const auto stoppedEarly = reportEarlyStop (ending, setup))
            return *stoppedEarly;

        const auto filesWritten = writeOutputFiles (options, ending.report);

        if (printResults (options, ending.report).failed())
            return someFailed;

        return anyFailed (ending.report) || cacheSaved.failed() || filesWritten.failed() ? someFailed : allScanned;
    }

#if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    constexpr bool tearsDownAtExit = true;   // for the sanitizer's look at what is left
#elif defined (__has_feature)
    constexpr bool tearsDownAtExit = __has_feature (address_sanitizer) || __has_feature (thread_sanitizer);
#else
    constexpr bool tearsDownAtExit = false;
#endif

    /** Everything is written and reported by now, and what the run holds (the cache's entries and
        the report, thousands of each for a large collection) is left for the system to take back
        at once, as it does with any process's memory: freeing it piece by piece would cost a warm
        run more than its lookups. */
    int runScan (const ToolOptions& options)
    {
        RunSetup setup;
        std::optional<ScanEnding> ending;
        const auto status = scanAndReport (options, setup, ending);

        if (tearsDownAtExit)
            return status;

        std::cout.flush();
        std::cerr.flush();
        std::fflush (nullptr);
        std::_Exit (status);
    }

    int printOrFail (const juce::String& text)
    {
        return StandardOutput::writeOrReport (text.toStdString()).wasOk() ? allScanned : someFailed;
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

    // The parser's message says where to look already.
    if (parsed.result.failed())
    {
        printError (parsed.result.getErrorMessage());
        return usageError;
    }

    switch (parsed.options.action)
    {
        case ToolOptions::Action::showHelp: return printOrFail (CommandLine::getHelpText());
        case ToolOptions::Action::showVersion: return printOrFail (CommandLine::getVersionText() + "\n");
        case ToolOptions::Action::scan: break;
    }

    // The scanners' connections post through JUCE's message manager.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return runScan (parsed.options);
}
