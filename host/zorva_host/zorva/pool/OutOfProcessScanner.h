#pragma once

#include <zorva/pool/ScanOptions.h>

#include <memory>
#include <vector>

namespace zorva
{
    /** Moves a JUCE host's plug-in scanning out of process:

            knownPluginList.setCustomScanner (std::make_unique<zorva::OutOfProcessScanner> (options));

        VST3 files are scanned by scanner processes kept between calls. Calls from several
        threads at once (PluginListComponent::setNumberOfThreadsForScanning, or a ThreadPool
        around PluginDirectoryScanner) run in parallel, each on a scanner of its own, up to
        ScanOptions::numJobs scanners; a call finds an idle one or starts one, and waits only
        when numJobs scanners are all busy.

        The return value follows zorva::shouldBlocklist() (KnownPluginListResults.h): false,
        so that KnownPluginList blocklists the file, when its scan crashed, exited, hung or
        reported an error. A file that could not be scanned at all (e.g. no scanner was found)
        is not blocklisted: it comes back empty, its reason is written to juce::Logger and
        kept in getLastResult(), and PluginDirectoryScanner lists it among its failed files.

        Every VST3 file's outcome is reported: a failure (not a cancelled call) as one line on
        juce::Logger, which names the file, the reason and the log its scanner left
        (describeFailure()); and each file to a ScanProgressListener, if one is given. For a file
        in which JUCE lists nothing though its module loads, a checker tells the reason which
        classes JUCE 7 cannot list, if any (on the calling thread, its scanner already free).

        With ScanOptions::checkPlugins, the plug-ins of a file that scanned cleanly are then
        checked (PluginChecker, one checker process for the file, each check under
        ScanOptions::timeoutSeconds and all of them under ScanOptions::fileCheckSeconds, on
        the calling thread, the scanner already free for another call). A plug-in that failed
        its check is left out of the result; the file's other plug-ins are still listed, and the
        file is not blocklisted, so that KnownPluginList scans it again once it changes. Only a
        file whose every plug-in failed makes the call return false, so that KnownPluginList
        blocklists it. A file's failures are one Logger line, however many plug-ins it has, "left
        out <file>: <name> failed its check: <step>: <how>", or "blocklisted <file>: ..." when the
        file is blocklisted (describeFailure()). A check that could not run (e.g. no checker found,
        or the file's check time, ScanOptions::fileCheckSeconds, ran out:
        PluginCheckResult::Outcome::notChecked) is no verdict: the plug-in is listed, and the
        file's line says why. The listener's fileFinished()
        and getLastResult() carry the checks (FileScanResult::checks). A cancel during the checks
        cancels the call like one during its scan.

        LV2 plug-ins (JUCE's LV2PluginFormat, which lists a plug-in from its bundle's Turtle files
        alone, and calls for each plug-in by its URI) are listed in process, by the host's own
        format; with checkPlugins they are then checked as a VST3 file's are, on the calling
        thread: one that failed is left out and, being its call's only plug-in, blocklisted by its
        URI. The checker finds a plug-in in the standard LV2 folders and in those of LV2_PATH.
        Other formats, and LV2 without checkPlugins, are scanned in process, as JUCE would
        without a custom scanner.

        A call ends cancelled (nothing blocklisted, nothing logged, no scanner or pipe left of
        it) when cancel() is called, when the ThreadPoolJob it runs in must exit (shouldExit()),
        or when the juce::Thread it runs on is told to exit (threadShouldExit()): while it
        waits for a scanner, while one starts, while it scans, or while the scanner that died in
        its scan has the files it had served searched for the culprit (an interrupted search is
        no verdict: no note, nothing revised). Its file comes back with no types, which
        PluginDirectoryScanner counts as failed: getCancelledFiles() tells them apart.

        Options that fail ScanOptions::validate() start no scanner: each file comes back at once,
        notScanned with "invalid ScanOptions: <why>", logged and not blocklisted.

        Destroying this object while other threads are inside findPluginTypesFor() is safe: the
        destructor cancels those calls, waits for them to return, then closes the scanners. But
        a KnownPluginList destroys its scanner only after its own members, and its
        scanAndAddFile() goes on using the list once this scanner returns: destroy a
        KnownPluginList only after the threads scanning through it have stopped (cancel() or
        signalThreadShouldExit(), then join them).

        Parallel scans and JUCE's blocklist: KnownPluginList::scanAndAddFile() lets go of its
        scanLock while it calls findPluginTypesFor(), and blocklists a file this returned false for
        with addToBlacklist(), which takes no lock, before it takes scanLock back. Meanwhile other
        threads read the same StringArray: scanAndAddFile() (blacklist.contains(), under scanLock),
        PluginDirectoryScanner::scanNextFile() (getBlacklistedFiles().contains(), under no lock) and
        another thread's addToBlacklist(). So with several threads scanning through one list, a file
        blocklisted on one races with those on the others (an add that grows the array moves it
        while it is read). That race is JUCE 7.0.5's and no custom scanner can close it: JUCE writes
        after findPluginTypesFor() has returned, under no lock a scanner could share. Nor can a
        scanner put the write off to a safe moment: a file that finds no types and is not
        blocklisted when scanAndAddFile() returns is counted among PluginDirectoryScanner's failed
        files. A host that needs a sound blocklist scans through the list on one thread, or scans
        with ScanPool and adds its results on one thread (addToKnownPluginList()). The revisions
        this scanner makes itself wait for scanFinished(), when no thread scans (setListToRevise()).
    */
    class OutOfProcessScanner : public juce::KnownPluginList::CustomScanner
    {
    public:
        /** listener, if given, hears of each VST3 file, and with checkPlugins of each LV2 plug-in (see setListener()). */
        explicit OutOfProcessScanner (ScanOptions options, ScanProgressListener* listener = nullptr);
        /** Cancels the calls under way and waits for them to return (each kills its scanner,
            if it had one running, and returns promptly, as after cancel()); then stops the idle
            scanners, killing those that have not ended after a grace of a second. */
        ~OutOfProcessScanner() override;

        bool findPluginTypesFor (juce::AudioPluginFormat& format,
                                 juce::OwnedArray<juce::PluginDescription>& result,
                                 const juce::String& fileOrIdentifier) override;

        /** Stops the idle scanners, all together: each is asked to quit, and those that have not
            ended after a grace of a second (their plug-ins' unload code runs then) are killed; each
            busy one is stopped when its call returns. The next scan starts new ones. */
        void scanFinished() override;

        /** From any thread: cancels the calls under way now, also those still waiting for a
            scanner or for one to start, and returns at once; they return cancelled promptly.
            Calls made after it scan as usual.

            Promptly: each as soon as its scanner or checker is killed and its listener has heard
            the cancelled finish. A call that is inside a listener call finishes that first, however
            long the listener takes; it holds up no other call, since each tells the listener on
            its own thread (setListener()). */
        void cancel();

        /** The list this scanner serves, or nullptr. A file answered as good and found later to
            kill its scanner after it was listed, or when it was unloaded (found by scanning it again
            alone when a scanner that had served it died), has its types removed from this list and is
            blocklisted in scanFinished(), which KnownPluginList::scanFinished() calls once a scan is
            over: then no thread scans through the list, whose blocklist has no lock. A revision that
            comes later (a busy scanner closing) waits for the next scanFinished(). Without a list,
            revisions are only logged and kept for takeRevisedResults(). */
        void setListToRevise (juce::KnownPluginList* list);

        /** The revised results of files this scanner answered as good; taken once. */
        std::vector<FileScanResult> takeRevisedResults();

        /** Each VST3 call tells the listener fileStarted() with the file, then fileFinished() with
            its FileScanResult (a cancelled one too); scannerDoesNotStart() comes once when the
            scanner is given up on (until scanFinished()), and fileRevised() for a file found later
            to kill its scanner. Called on the scanning threads, several at once (see
            ScanProgressListener), each holding no lock of this scanner's: a listener that takes its
            time, or blocks, holds up only the call it runs on.

            A call tells fileFinished() to the listener that heard its fileStarted(), and only while
            that one is still set: a call under way when the listener is replaced tells nobody that
            it finished. So no listener hears a finish without its start; the one replaced has heard
            the starts of the calls under way then, and hears nothing more of them.

            setListener() takes effect at once: calls that tell the listener after it tell the new
            one. It returns as soon as no call is inside the listener it replaced: it waits for the
            listener calls in progress (as long as the listener takes), not for those that come
            after, nor for the scans under way. Once it returns, the old listener is called no more
            and may be deleted. From inside a listener call it waits for the other threads' calls
            only. nullptr: none.

            An exception the listener throws goes out of the findPluginTypesFor() it came through
            (whose file then has no fileFinished()); the scanner stays usable and destructible. */
        void setListener (ScanProgressListener* listener);

        /** The line that juce::Logger gets for a failed file, without the "zorva::OutOfProcessScanner: "
            in front: "blocklisted /p/X.vst3: crashed (signal 11); scanner log kept at /tmp/..." or
            "cannot scan /p/X.vst3: <why>". For a file that scanned cleanly, one line however many of its
            plug-ins failed their checks or could not be checked: those that failed, "left out /p/X.vst3:
            Foo failed its check: prepare: the checker crashed (signal 11)" ("blocklisted" instead of
            "left out" when every plug-in of it failed), several alike counted, "3 plug-ins (Foo, Bar,
            Baz) failed their checks: process: ...", the first few named; then those not checked,
            "listed without a check /p/X.vst3: 17 plug-ins (...): the file's check time (120 s) ran
            out" (after failures, without the file again). Empty for a file that scanned (and checked)
            cleanly or was cancelled. */
        static juce::String describeFailure (const FileScanResult& result);

        /** The outcome of the calling thread's last out-of-process scan, e.g. to tell the user
            why a file was blocklisted; empty for a thread that has made none. Kept while the thread
            lives: a thread's result goes when it ends, so that calls from many short-lived threads
            keep nothing of theirs. */
        FileScanResult getLastResult() const;

        /** The files whose last VST3 call was cancelled, sorted; a later call on such a file that
            ends otherwise (scanned, or failed) takes it off. From any thread.

            JUCE's PluginDirectoryScanner counts a cancelled file among its getFailedFiles(): it
            lists every file that found no types and is not blocklisted, and a custom scanner
            can keep a file out only by blocklisting it or by inventing a type for it. A host
            that shows that list takes these out first, with withoutCancelledFiles(). */
        juce::StringArray getCancelledFiles() const;

        /** files, in their order, without those whose last call was cancelled:

                const auto failed = outOfProcessScanner->withoutCancelledFiles (directoryScanner.getFailedFiles());
        */
        juce::StringArray withoutCancelledFiles (const juce::StringArray& files) const;

        /** Scanner processes started over this object's life, for reports and tests. */
        int getNumScannersLaunched() const noexcept;

    private:
        struct Pimpl;
        std::unique_ptr<Pimpl> pimpl;

        JUCE_DECLARE_NON_COPYABLE (OutOfProcessScanner)
    };
}
