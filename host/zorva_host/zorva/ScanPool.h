#pragma once

#include <zorva/FileScanResult.h>

#include <atomic>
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
            maxScannerMemoryBytes or it has served maxFilesPerScanner files. 0: no such limit. */
        juce::int64 maxScannerMemoryBytes = 128 * 1024 * 1024;
        int maxFilesPerScanner = 0;
    };

    /** The seconds each bundle's scan is expected to take (e.g. what its last one took), by path. */
    using ScanCostEstimates = std::map<juce::String, double>;

    /** Called from the pool's worker threads: implementations must be thread-safe. */
    class ScanProgressListener
    {
    public:
        virtual ~ScanProgressListener() = default;
        virtual void fileStarted (const juce::String& bundlePath) { juce::ignoreUnused (bundlePath); }
        virtual void fileFinished (const FileScanResult& result) { juce::ignoreUnused (result); }
    };

    /** Scans many bundles with a few long-lived scanner processes in parallel.

        Each worker thread drives one ScannerSession; a scanner that crashes or hangs
        costs only the file it was scanning, and the worker starts a fresh one for the
        next file. Every scanner's pipes and temporary files live in one private
        directory that the pool removes when it ends.
    */
    class ScanPool
    {
    public:
        explicit ScanPool (ScanOptions options);
        ~ScanPool();   // stops every scanner, removes the pipes

        /** Scans each bundle once with up to numJobs scanners in parallel, each reused for many files and
            started only when there is work for it (so an empty list launches none). Results come back sorted
            by path (each file's plug-ins in module order), whatever numJobs is. Files not reached because of
            cancel() are left out.

            The longest scans start first, so that no long one is left for the end: a bundle's cost is its
            estimate, else its module binary's size at secondsPerModuleByte. Another scanner starts only
            while the work waiting exceeds what the running ones can take on within two scanner start-ups
            (scannerStartSeconds each), counting none that has overrun its estimate. */
        std::vector<FileScanResult> scanFiles (const juce::StringArray& bundlePaths, ScanProgressListener* listener = nullptr,
                                               const ScanCostEstimates& estimatedSeconds = {});

        static constexpr double scannerStartSeconds = 0.03;      // a scanner's start on a busy machine
        static constexpr double secondsPerModuleByte = 0.5e-9;   // a light module costs 0.15-2 ms per MB to scan

        /** Safe from any thread (not from a signal handler): kills running scanners, scanFiles returns soon with what is done. */
        void cancel();

        int getNumScannersLaunched() const noexcept;   // over this pool's life, for reports and tests

        static juce::File findDefaultScannerExecutable();

    private:
        class Worker;

        const PrivatePipeDirectory& getPipeDirectory();
        void addActiveSession (ScannerSession&);
        void removeActiveSession (ScannerSession&);

        ScanOptions options;

        std::mutex mutex;                                      // guards the members below
        std::unique_ptr<PrivatePipeDirectory> pipeDirectory;   // made on first use
        std::vector<ScannerSession*> activeSessions;           // the ones cancel() must stop

        std::atomic<bool> cancelled { false };
        std::atomic<int> numScannersLaunched { 0 };

        JUCE_DECLARE_NON_COPYABLE (ScanPool)
    };
}
