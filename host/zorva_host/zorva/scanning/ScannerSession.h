#pragma once

#include <zorva/results/FileScanResult.h>
#include <zorva/session/HelperSession.h>
#include <zorva/session/KeptLogs.h>
#include <zorva/scanning/CulpritSearch.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace zorva
{
    class PrivatePipeDirectory;

    /** One live scanner, reused for file after file: the scanner's use of a HelperSession.

        The scanner is started on the first scanFile() and after any scan that killed it; a crash,
        hang or unexpected exit costs only the file being scanned. A scanner that had served other
        files and then crashed or exited may have been killed by one of those: the file is scanned
        again alone in a fresh scanner, and fails only if it fails there too
        (HelperSession::confirmAlone()). A scanner that goes silent (no reply, not even a ping, for
        ReplyLoop::silenceLimitSeconds while we ran) is stopped or stuck: a hang of its file,
        stoppedAnswering, confirmed alone in the same way. When the file passes alone it is
        scanned, with a note saying so. When it does, or a scanner dies between files (or right
        after a file's "DONE") or ends badly after "QUIT", the files that scanner listed are
        searched, each alone, for the one that kills its scanner (a CulpritSearch, probing in
        sessions of its own); its revised result is kept for takeRevisedResults(). A stop (cancel(),
        shouldStop()) that cuts the lone scan or the search short is no verdict: the scan ends
        cancelled, with no note, and nothing is revised.
        Each scan waits for its replies in a ReplyLoop; a scanner that failed is examined, and the
        log it left is kept and named in the result (HelperSession::end()).

        scanFile(), close() and its halves belong to one thread; cancel() may come from any.
    */
    class ScannerSession
    {
    public:
        /** launchCounter, if given, is incremented for each scanner started. */
        ScannerSession (juce::File scannerExecutable, const PrivatePipeDirectory& pipeDirectory,
                        std::atomic<int>* launchCounter = nullptr, KeptLogs keptLogs = {});
        ~ScannerSession();   // close()

        /** Scans one VST3 bundle, waiting up to timeoutSeconds for the scanner's "DONE".
            shouldStop is polled while waiting; when it returns true the scanner is killed and
            the outcome is cancelled. */
        FileScanResult scanFile (const juce::String& bundlePath, double timeoutSeconds,
                                 const std::function<bool()>& shouldStop = {});

        /** Asks the scanner to quit and reaps it, killing it if it has not gone after quitGraceMs. */
        void close();

        /** The two halves of close(), for closing several sessions together: beginClose() asks the
            scanner to quit, joining the group whose grace it then waits out (QuitGroup); finishClose()
            kills it if it is still there. A scanner that ended badly then has its files searched for
            a culprit (takeRevisedResults()), unless lookForCulprits is false. */
        void beginClose (QuitGroup& group);
        void finishClose (bool lookForCulprits = true);

        /** Closes several sessions at once, each owned by the calling thread for the call: asks
            every scanner to quit, gives them all graceMs together, then kills those still running.
            So closing n scanners whose plug-ins hang while unloading takes one grace, not n. */
        static void closeAll (const std::vector<ScannerSession*>& sessions, int graceMs = quitGraceMs,
                              bool lookForCulprits = true);

        /** See HelperSession. */
        static constexpr int quitGraceMs = HelperSession::quitGraceMs;

        /** From any thread: kills the running scanner; the scan it was running and every later
            scanFile() end cancelled. */
        void cancel();

        bool isScannerRunning() const;

        /** How many files the running scanner was asked to scan since it started; from any thread. */
        int getNumFilesServedByScanner() const noexcept;

        /** The running scanner's resident memory (VmRSS), or 0 if none runs. */
        juce::int64 getScannerResidentBytes() const;

        /** Results of files this session answered earlier that a later fault of their scanner
            proved wrong: each a file found, alone, to kill a scanner after it was listed
            (diedAfterListing) or when it was unloaded (diedAtUnload). Taken once; from any thread.
            See "The culprit search" in the module's README. */
        std::vector<FileScanResult> takeRevisedResults();

        /** Scans a file that an earlier scan found to kill its scanner after it was listed or when
            it was unloaded (previous: diedAfterListing or diedAtUnload) the way the culprit search
            checks a suspect: alone in a fresh scanner, kept alive after its "DONE" as long as the
            search would keep it (CulpritSearch::keepAliveForRecheck(), from previous.scannerEnd, never
            from its words), then asked to quit and its exit checked. So it stays failed while it
            still does it, and passes once it no longer does. */
        FileScanResult recheckLateDeath (const FileScanResult& previous, double timeoutSeconds,
                                         const std::function<bool()>& shouldStop = {});

        /** See CulpritSearch. */
        static constexpr double searchBudgetInTimeLimits = CulpritSearch::searchBudgetInTimeLimits;
        static constexpr double minimumKeepAliveSeconds = CulpritSearch::minimumKeepAliveSeconds;

        /** How long a new scanner may take to connect before the file is given up as notScanned
            (or the file's own time limit, when that is shorter). */
        static constexpr int connectTimeoutMs = HelperSession::connectTimeoutMs;

    private:
        FileScanResult scanFileOnce (const juce::String& bundlePath, double timeoutSeconds,
                                     const std::function<bool()>& shouldStop);
        FileScanResult checkAloneIfScannerWasReused (FileScanResult result, double timeoutSeconds,
                                                     const std::function<bool()>& shouldStop);

        /** A file the running scanner listed cleanly, and when its "DONE" came (RunningClock::nowSeconds). */
        using ServedFile = CulpritSearch::Suspect;

        /** Runs a CulpritSearch among the suspects for a fault of a scanner that served them all: one
            that came at fault.seconds (RunningClock::nowSeconds), or, with fault.atUnload, when the
            scanner quit. A culprit's revised result goes to revisions; one the search was
            interrupted before finding (a stop) is no revision. Returns the search's verdict. */
        CulpritSearch::Verdict searchCulprit (const std::vector<ServedFile>& suspects, CulpritSearch::Fault fault,
                                              const std::function<bool()>& shouldStop);

        /** The search's probe: scans the suspect in a fresh session of its own (probeAlone()). */
        FileScanResult probeInFreshSession (const FileScanResult& suspect, double keepAliveSeconds, double timeLimitSeconds,
                                            const std::function<bool()>& shouldStop);

        /** In this (fresh) session: scans one suspect, keeps its scanner keepAliveSeconds after its
            "DONE", then quits it. The suspect's revised result if its scanner died or failed
            (CulpritSearch::isCulprit()); else how it scanned alone. Cancelled when shouldStop() cut
            the scan or the watch short: the scanner is then killed, and nothing is made of its end. */
        FileScanResult probeAlone (const FileScanResult& suspect, double keepAliveSeconds,
                                   const std::function<bool()>& shouldStop);

        const juce::File executable;
        const PrivatePipeDirectory& pipeDirectory;
        std::atomic<int>* const launchCounter;
        const KeptLogs keptLogs;

        HelperSession scanner;
        bool quitAsked = false;                // by beginClose()
        double lastTimeoutSeconds = 30.0;      // the time limit of the last scanFile()
        std::vector<ServedFile> servedFiles;   // by the running scanner, cleanly

        std::mutex revisionLock;
        std::vector<FileScanResult> revisions;   // guarded by revisionLock

        JUCE_DECLARE_NON_COPYABLE (ScannerSession)
    };
}
