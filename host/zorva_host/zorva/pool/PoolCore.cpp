/*
 * Turns the ScanOptions it is given into filled-in options, a checker and a list of calls, and
 * supplies the steps around a scan. A file goes through makeSession(), a scan run by the caller,
 * finishFile(), then takeRevisions() for what the session has since learnt. When validation
 * failed, refused() and refuseChecks() make the results instead.
 */
#include <zorva/pool/PoolCore.h>
#include <zorva/checking/FileChecks.h>
#include <zorva/checking/NoPluginsHint.h>
#include <zorva/process/ScannerLocation.h>
#include <zorva/scanning/ScannerSession.h>
#include <zorva/process/UsableCpus.h>

namespace zorva
{
    // Members initialise in the order the header declares them: validate() must read o before it
    // is moved from, and checker needs options already filled in.
    PoolCore::PoolCore (ScanOptions o, std::function<void()> onCancel)
        : validation (o.validate()),
          options (withDefaults (std::move (o))),
          checker (ScannerLocation::findChecker (options.checkerExecutable, options.scannerExecutable),
                   PluginChecker::Options { options.memoryCheck, {}, options.checkMemoryMegabytes }),
          calls (std::move (onCancel))
    {
    }

    ScanOptions PoolCore::withDefaults (ScanOptions o)
    {
        if (o.scannerExecutable == juce::File())
            o.scannerExecutable = ScannerLocation::findScanner();

        // Settled before the memory bound, which is worked out from the final numJobs. A negative
        // count is replaced too, while validation still holds its error.
        if (o.numJobs <= 0)
            o.numJobs = getNumUsableCpus();

        // A file is checked on the worker that scanned it: numJobs checks may run at once.
        if (o.checkMemoryMegabytes <= 0)
            o.checkMemoryMegabytes = PluginChecker::defaultMemoryBoundMegabytes (o.numJobs);

        return o;
    }

    FileScanResult PoolCore::refused (const juce::String& bundlePath) const
    {
        FileScanResult result;
        result.file = bundlePath;
        result.outcome = FileScanResult::Outcome::notScanned;
        result.failureReason = "invalid ScanOptions: " + validation.getErrorMessage();
        return result;
    }

    void PoolCore::refuseChecks (FileScanResult& result) const
    {
        result.checks.clear();

        if (result.failed())
            return;

        PluginCheckResult notChecked;
        notChecked.failure = refused (result.file).failureReason;
        // One entry for each plug-in: a file listing 3 gets 3 equal ones.
        result.checks.assign ((size_t) result.plugins.size(), notChecked);
    }

    std::unique_ptr<ScannerSession> PoolCore::makeSession (const PrivatePipeDirectory& pipeDirectory)
    {
        return std::make_unique<ScannerSession> (options.scannerExecutable, pipeDirectory, &numScannersLaunched, options.keptLogs);
    }

    bool PoolCore::finishFile (FileScanResult& result, bool checkPlugins, const std::function<bool()>& shouldStop) const
    {
        // Runs even without checkPlugins; the return value then is true whatever shouldStop()
        // says.
        NoPluginsHint::add (result, checker, options.timeoutSeconds, shouldStop);

        return ! checkPlugins || checkFile (result, shouldStop);
    }

    bool PoolCore::checkFile (FileScanResult& result, const std::function<bool()>& shouldStop) const
    {
        return FileChecks::fill (result, checker, options.timeoutSeconds, options.fileCheckSeconds, shouldStop);
    }

    std::vector<FileScanResult> PoolCore::takeRevisions (ScannerSession& session)
    {
        auto revisions = session.takeRevisedResults();

        for (auto& revised : revisions)
            revised.checks.clear();

        return revisions;
    }
}
