#pragma once

#include <zorva/pool/ScanOptions.h>
#include <zorva/pool/ScanCalls.h>
#include <zorva/checking/PluginChecker.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace zorva
{
    class PrivatePipeDirectory;
    class ScannerSession;

    /** What ScanPool and OutOfProcessScanner are both built on, beneath their own ways of handing
        out scanners: the options with their defaults filled in, the checker they name, the calls
        under way (cancel, and the wait on destroy), the count of scanners launched, and what is done
        with a file once it has scanned (the reason a module lists nothing, its checks) and with the
        revisions a session found. A fix to any of these is a fix to both.
    */
    class PoolCore
    {
    public:
        /** onCancel: see ScanCalls. */
        explicit PoolCore (ScanOptions options, std::function<void()> onCancel = {});

        /** The scanner ScannerLocation finds when none is named, and numJobs the number of cores when 0. */
        static ScanOptions withDefaults (ScanOptions options);

        const ScanOptions& getOptions() const noexcept { return options; }

        /** ScanOptions::validate() of the options as given. When it failed, the front ends start no
            scanner or checker: their files come back refused(). */
        const juce::Result& getValidation() const noexcept { return validation; }

        /** A file not scanned because the options are invalid: notScanned, "invalid ScanOptions: <why>". */
        FileScanResult refused (const juce::String& bundlePath) const;

        /** The checks of a listed file not run because the options are invalid: as FileChecks::fill()
            would fill them, each notChecked with the same reason. */
        void refuseChecks (FileScanResult& result) const;

        /** checkerExecutable, else the one beside the scanner (ScannerLocation::findChecker()). */
        const PluginChecker& getChecker() const noexcept { return checker; }

        ScanCalls& getCalls() noexcept { return calls; }

        /** A session on these options' scanner, counted in getNumScannersLaunched() for each scanner it starts. */
        std::unique_ptr<ScannerSession> makeSession (const PrivatePipeDirectory& pipeDirectory);

        int getNumScannersLaunched() const noexcept { return numScannersLaunched.load(); }

        /** On the thread that scanned the file, its scanner already free for the next: why a module
            that loads lists nothing (NoPluginsHint), then, with checkPlugins, its checks (checkFile()).
            False when shouldStop() cut the checks short. */
        bool finishFile (FileScanResult& result, bool checkPlugins, const std::function<bool()>& shouldStop) const;

        /** Fills the checks of a file that scanned cleanly with the checker, each under timeoutSeconds
            and all of them under fileCheckSeconds (FileChecks). False when shouldStop() cut them
            short: the file then has none. */
        bool checkFile (FileScanResult& result, const std::function<bool()>& shouldStop) const;

        /** The results the session's scanner faults revised (see ScannerSession::takeRevisedResults()),
            each without checks: a file that kills its scanner is blocklisted whole. */
        static std::vector<FileScanResult> takeRevisions (ScannerSession& session);

    private:
        const juce::Result validation;
        const ScanOptions options;
        const PluginChecker checker;
        std::atomic<int> numScannersLaunched { 0 };
        ScanCalls calls;

        JUCE_DECLARE_NON_COPYABLE (PoolCore)
    };
}
