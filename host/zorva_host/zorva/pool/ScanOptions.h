#pragma once

#include <zorva/results/FileScanResult.h>
#include <zorva/session/KeptLogs.h>

namespace zorva
{
    /** How an OutOfProcessScanner or a ScanPool scans: what both are made with. */
    struct ScanOptions
    {
        juce::File scannerExecutable;   // empty: found by ScannerLocation (where installed, beside the executable, PATH)
        int numJobs = 0;                // 0: the number of CPUs this process may use (getNumUsableCpus())

        /** Per file (and per check), a finite number above 0. Time limits are kept in slices of
            RunningClock::waitSliceMs, 50 ms: a shorter one is one slice. */
        double timeoutSeconds = 30.0;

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
            OutOfProcessScanner, a plug-in that fails its check is not listed, and its file is
            blocklisted only when none of its plug-ins is left (shouldBlocklist()). */
        bool checkPlugins = false;

        /** With checkPlugins: the time one file's checks may take together, however many plug-ins
            it has, the checks alone that confirm a fault included; 0: PluginChecker's default,
            fileCheckTimeLimits (4) times timeoutSeconds, 2 minutes at 30 s. A file's scan does not
            count. When it runs out, the check under way is stopped, and it and each plug-in not yet
            checked are notChecked, "the file's check time (120 s) ran out": listed, neither failed
            nor blocklisted, never cached as a verdict, so checked again the next time. With
            memoryCheck it is as many times longer as the time limit. */
        double fileCheckSeconds = 0.0;

        /** With checkPlugins: each checker runs under valgrind's memcheck (PluginChecker::Options),
            which fails a plug-in at its first use of uninitialised memory, "uses uninitialised
            memory in <step>". A check takes far longer (about 2 s more each, the plug-in's own
            work 10 to 50 times slower), and its time limit is that much longer; without valgrind
            on PATH no plug-in is checked. */
        bool memoryCheck = false;

        /** With checkPlugins: the most resident memory each checker may hold while it checks a
            plug-in, in MB (PluginChecker::Options::memoryBoundMegabytes); one that takes more fails
            its check, "used more than <checkMemoryMegabytes> MB in <step>". 0: room for the numJobs
            checks that run at once, PluginChecker::defaultMemoryBoundMegabytes (numJobs): half the
            physical memory shared among them, 1024 MB at least. */
        int checkMemoryMegabytes = 0;

        /** Empty: the checker beside the scanner. Used also without checkPlugins, for a file in
            which JUCE lists nothing though its module loads: the checker names the classes JUCE 7
            cannot list in its failureReason. */
        juce::File checkerExecutable;

        /** Whether these can be scanned with: a timeoutSeconds that is not a finite number above 0
            (NaN, 0, -1), a fileCheckSeconds that is not a finite number of 0 or more, or a negative
            numJobs, maxScannerMemoryBytes, maxFilesPerScanner or checkMemoryMegabytes, is
            an error naming the option and its value. OutOfProcessScanner and ScanPool made with
            such options start no scanner: each file they are given comes back notScanned with
            "invalid ScanOptions: <this error>" as its failureReason (checkFiles(): each plug-in
            notChecked with it), so that no call hangs, or times out, by a value nobody meant. */
        juce::Result validate() const;
    };

    /** Hears of each file an OutOfProcessScanner or a ScanPool scans or checks. Called on the
        threads that scan (a ScanPool's workers, the host's threads that call an
        OutOfProcessScanner), several at once: implementations must be thread-safe. A call into
        one holds up only the scan it comes from. An exception thrown from one
        of these ends the call it came through: the scan or check under way is stopped, and the
        exception reaches the caller of findPluginTypesFor(), scanFiles() or checkFiles(). */
    class ScanProgressListener
    {
    public:
        virtual ~ScanProgressListener() = default;
        virtual void fileStarted (const juce::String& bundlePath) { juce::ignoreUnused (bundlePath); }
        virtual void fileFinished (const FileScanResult& result) { juce::ignoreUnused (result); }

        /** A file that was finished earlier, found later to kill its scanner after it was listed or
            when it was unloaded (diedAfterListing, diedAtUnload, found by scanning it again alone):
            this result replaces the one fileFinished() gave, also in what ScanPool::scanFiles()
            returns. */
        virtual void fileRevised (const FileScanResult& result) { juce::ignoreUnused (result); }

        /** Called once when the scanner is given up on, before the files left are finished as
            notScanned: "the scanner at X does not start: <why the last start failed>". */
        virtual void scannerDoesNotStart (const juce::String& message) { juce::ignoreUnused (message); }
    };
}
