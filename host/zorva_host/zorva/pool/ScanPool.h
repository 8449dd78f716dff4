#pragma once

#include <zorva/results/FileScanResult.h>
#include <zorva/session/KeptLogs.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zorva
{
    class PrivatePipeDirectory;
    class ScannerSession;

    struct ScanOptions
    {
        juce::File scannerExecutable;   // empty: found by ScannerLocation (where installed, beside the executable, PATH)
        int numJobs = 0;                // 0: the number of cores (juce::SystemStats::getNumCpus())
        double timeoutSeconds = 30.0;   // per file

        /** A scanner keeps every module it loaded, so between files one is retired (quit in order,
            a fresh one starting for the next file) once its resident memory has passed
            maxScannerMemoryBytes or it has served maxFilesPerScanner files. 0: no such limit.
            Each module a process holds makes the next load dearer (the dynamic loader and JUCE's
            module cache search them all), so a scan of thousands grows with their square; past a
            few hundred light modules a fresh scanner, some 10 ms, costs less than the next loads. */
        juce::int64 maxScannerMemoryBytes = 128 * 1024 * 1024;
        int maxFilesPerScanner = 512;

        /** Where the logs of scanners that died are kept, and how many (KeptLogs). */
        KeptLogs keptLogs;

        /** Also open and play every plug-in a file lists, each in a checker (PluginChecker) under
            timeoutSeconds, before the file is finished: FileScanResult::checks. ScanPool checks a
            file on the worker that scanned it, so checks run in parallel as scans do; for
            OutOfProcessScanner, a plug-in that fails its check is not listed and its file is
            blocklisted (shouldBlocklist()). */
        bool checkPlugins = false;

        /** Empty: the checker beside the scanner. Used also without checkPlugins, for a file in
            which JUCE lists nothing though its module loads: the checker names the classes JUCE 7
            cannot list in its failureReason (see NoPluginsHint). */
        juce::File checkerExecutable;
    };

    /** The seconds each bundle's scan is expected to take (e.g. what its last one took), by path. */
    using ScanCostEstimates = std::map<juce::String, double>;

    /** Earlier verdicts of bundles found to kill their scanner after they were listed or when they
        were unloaded (diedAfterListing, diedAtUnload), by path: each such bundle is scanned again
        the way it was found, with ScannerSession::recheckLateDeath(), not in a reused scanner. */
    using PreviousLateDeaths = std::map<juce::String, FileScanResult>;

    /** Called from the pool's worker threads: implementations must be thread-safe. */
    class ScanProgressListener
    {
    public:
        virtual ~ScanProgressListener() = default;
        virtual void fileStarted (const juce::String& bundlePath) { juce::ignoreUnused (bundlePath); }
        virtual void fileFinished (const FileScanResult& result) { juce::ignoreUnused (result); }

        /** A file that was finished earlier in the same call, found later to have killed a scanner
            after it was listed (see ScannerSession::takeRevisedResults()): this result replaces the
            one fileFinished() gave, also in what scanFiles() returns. */
        virtual void fileRevised (const FileScanResult& result) { juce::ignoreUnused (result); }

        /** Called once in a scanFiles() call that gave up on its scanner, before the files left are
            finished as notScanned: "the scanner at X does not start: <why the last start failed>". */
        virtual void scannerDoesNotStart (const juce::String& message) { juce::ignoreUnused (message); }
    };

    /** Scans many bundles with a few long-lived scanner processes in parallel.

        Each worker thread drives one ScannerSession; a scanner that crashes or hangs
        costs only the file it was scanning, and the worker starts a fresh one for the
        next file. Every scanner's pipes and temporary files live in one private
        directory that the pool removes when it ends.

        A scanner that does not start is found once: after StartFailureCounter::maxFailuresInARow
        files in a row could not start one, the call stops trying, tells its listener why
        (ScanProgressListener::scannerDoesNotStart) and finishes every file left as notScanned,
        without starting another scanner or waiting for one to connect.

        Destroying a pool is always safe, also while other threads are inside scanFiles() or
        checkFiles(): the destructor cancels their calls, waits for them to return (promptly:
        every scanner and checker is killed, and a file it was scanning is cancelled, never
        blamed) and only then frees what they use: within half a second, plus a module's own
        unload time and the grace a closing scanner gets. A call that begins once the destructor has begun returns at once
        with nothing; one that begins after it returned is the caller's error.
    */
    class ScanPool
    {
    public:
        explicit ScanPool (ScanOptions options);
        ~ScanPool();   // cancels the running calls, waits for them to return, removes the pipes

        /** Scans each bundle once with up to numJobs scanners in parallel, each reused for many files and
            started only when there is work for it (so an empty list launches none). Results come back sorted
            by path (each file's plug-ins in module order), whatever numJobs is. Files not reached because of
            cancel(), and scans that it cut short, are left out. Several calls may run at once.

            The longest scans start first, so that no long one is left for the end: a bundle's cost is its
            estimate, else its module binary's size at secondsPerModuleByte. Another scanner starts only
            while the work waiting exceeds what the running ones can take on within two scanner start-ups
            (scannerStartSeconds each), counting none that has overrun its estimate. A bundle in lateDeaths is
            re-checked as that verdict was found (see PreviousLateDeaths).

            With ScanOptions::checkPlugins, the worker that scanned a file checks its plug-ins (if it scanned
            cleanly) before the listener's fileFinished(), which so hears of each file once, checked. A cancel
            during the checks kills the checker: the file comes back with its scan and without checks. A file
            revised later (fileRevised()) has none either: it is blocklisted whole. */
        std::vector<FileScanResult> scanFiles (const juce::StringArray& bundlePaths, ScanProgressListener* listener = nullptr,
                                               const ScanCostEstimates& estimatedSeconds = {},
                                               const PreviousLateDeaths& lateDeaths = {});

        /** Checks the plug-ins of files already listed (e.g. answered from a cache) the way scanFiles()
            does with ScanOptions::checkPlugins, without scanning them again: each comes back with its
            checks, in the order given (older checks replaced; a failed file gets none). Up to numJobs
            files are checked at once, each on a thread of its own; the listener hears fileStarted() and
            fileFinished() for each. cancel() and the destructor stop it as they stop scanFiles(): the
            checkers are killed, and the files not reached or cut short come back without checks. */
        std::vector<FileScanResult> checkFiles (std::vector<FileScanResult> listedFiles, ScanProgressListener* listener = nullptr);

        /** The checker these options name: checkerExecutable, else the one beside the scanner. */
        static juce::File findCheckerExecutable (const ScanOptions& options);

        static constexpr double scannerStartSeconds = 0.03;      // a scanner's start on a busy machine
        static constexpr double secondsPerModuleByte = 0.5e-9;   // a light module costs 0.15-2 ms per MB to scan
        static constexpr double expectedCheckSeconds = 0.1;      // what checkPlugins adds to a file: a light plug-in's check

        /** Safe from any thread (not from a signal handler): cancels the scanFiles() and checkFiles() calls running now. Their
            scanners are killed and each returns soon with what was done. The pool stays usable: a call that
            begins after cancel() scans afresh. */
        void cancel();

        int getNumScannersLaunched() const noexcept;   // over this pool's life, for reports and tests

        static juce::File findDefaultScannerExecutable();

    private:
        class Worker;
        struct Call;
        class RunningCall;

        const PrivatePipeDirectory& getPipeDirectory();
        void addActiveSession (Call&, ScannerSession&);
        void removeActiveSession (Call&, ScannerSession&);
        void cancelLocked();

        ScanOptions options;

        std::mutex mutex;                                      // guards the members below
        std::condition_variable callEnded;                     // a call left runningCalls
        std::unique_ptr<PrivatePipeDirectory> pipeDirectory;   // made on first use
        std::vector<Call*> runningCalls;                       // the ones cancel() must stop
        bool destroying = false;

        std::atomic<int> numScannersLaunched { 0 };

        JUCE_DECLARE_NON_COPYABLE (ScanPool)
    };
}
