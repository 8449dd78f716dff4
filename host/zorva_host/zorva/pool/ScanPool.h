#pragma once

#include <zorva/pool/ScanOptions.h>

#include <map>
#include <memory>
#include <vector>

namespace zorva
{
    /** The seconds each bundle's scan is expected to take (e.g. what its last one took), by path. */
    using ScanCostEstimates = std::map<juce::String, double>;

    /** Earlier verdicts of bundles found to kill their scanner after they were listed or when they
        were unloaded (diedAfterListing, diedAtUnload), by path: each such bundle is scanned again
        the way it was found, alone in a fresh scanner kept alive after it as long as the verdict
        says the death took, not in a reused scanner; so it stays failed while it still does it. */
    using PreviousLateDeaths = std::map<juce::String, FileScanResult>;

    /** Scans many bundles with a few long-lived scanner processes in parallel.

        Each worker thread drives one scanner, reused for file after file; a scanner that
        crashes or hangs costs only the file it was scanning, and the worker starts a fresh one
        for the next file. Every scanner's pipes and temporary files live in one private
        directory that the pool removes when it ends.

        A scanner that does not start is found once: after three files in a row could not start
        one, the call stops trying, tells its listener why (ScanProgressListener::scannerDoesNotStart)
        and finishes every file left as notScanned, without starting another scanner or waiting
        for one to connect.

        Options that fail ScanOptions::validate() start no scanner or checker: scanFiles() gives each
        file notScanned with "invalid ScanOptions: <why>", and checkFiles() each plug-in notChecked
        with it, the listener hearing of each file as usual.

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

            LV2 bundles (*.lv2) are listed in this process instead (Lv2Listing: no plug-in code runs), and
            with checkPlugins checked as checkFiles() checks.
            With ScanOptions::checkPlugins, the worker that scanned a file checks its plug-ins (if it scanned
            cleanly) before the listener's fileFinished(), which so hears of each file once, checked. A cancel
            during the checks kills the checker: the file comes back with its scan and without checks. A file
            revised later (fileRevised()) has none either: it is blocklisted whole.

            An exception the listener throws ends the call: its scanners and checkers are killed, and the
            exception is thrown from here once its workers have stopped. */
        std::vector<FileScanResult> scanFiles (const juce::StringArray& bundlePaths, ScanProgressListener* listener = nullptr,
                                               const ScanCostEstimates& estimatedSeconds = {},
                                               const PreviousLateDeaths& lateDeaths = {});

        /** Checks the plug-ins of files already listed (e.g. answered from a cache) the way scanFiles()
            does with ScanOptions::checkPlugins, without scanning them again: each comes back with its
            checks, in the order given (older checks replaced; a failed file gets none). Up to numJobs
            files are checked at once, each on a thread of its own; the listener hears fileStarted() and
            fileFinished() for each. cancel() and the destructor stop it as they stop scanFiles(): the
            checkers are killed, and the files not reached or cut short come back without checks. An
            exception the listener throws ends it as it ends scanFiles(). */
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

        /** The scanner used when ScanOptions names none: see ScannerLocation. */
        static juce::File findDefaultScannerExecutable();

    private:
        /** scanFiles() for bundles that a scanner lists, sorted and each once. */
        std::vector<FileScanResult> scanWithScanners (const juce::StringArray& sortedPaths, ScanProgressListener* listener,
                                                      const ScanCostEstimates& estimatedSeconds, const PreviousLateDeaths& lateDeaths);

        struct Pimpl;
        std::unique_ptr<Pimpl> pimpl;

        JUCE_DECLARE_NON_COPYABLE (ScanPool)
    };
}
