#include <zorva/pool/OutOfProcessScanner.h>
#include <zorva/results/KnownPluginListResults.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/process/ScannerLocation.h>
#include <zorva/checking/FileChecks.h>
#include <zorva/checking/NoPluginsHint.h>
#include <zorva/scanning/ScannerSession.h>
#include <zorva/pool/StartFailureCounter.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

namespace zorva
{
    struct OutOfProcessScanner::Pimpl
    {
        Pimpl (ScanOptions o, ScanProgressListener* l)
            : options (withDefaults (std::move (o))), checker (ScanPool::findCheckerExecutable (options)), listener (l)
        {
        }

        static ScanOptions withDefaults (ScanOptions o)
        {
            if (o.scannerExecutable == juce::File())
                o.scannerExecutable = ScannerLocation::findScanner();

            if (o.numJobs <= 0)
                o.numJobs = juce::jmax (1, juce::SystemStats::getNumCpus());

            return o;
        }

        /** Hands the calling thread an idle session, or a new one while fewer than numJobs exist,
            and the generation it belongs to. Returns nullptr if shouldStop() turns true while all
            are busy. */
        ScannerSession* acquire (const std::function<bool()>& shouldStop, int& sessionGeneration)
        {
            std::unique_lock<std::mutex> sl (lock);

            for (;;)
            {
                sessionGeneration = generation;

                if (! idle.empty())
                {
                    auto* session = idle.back();
                    idle.pop_back();
                    return session;
                }

                if ((int) sessions.size() < options.numJobs)
                {
                    if (directory == nullptr)
                        directory = std::make_unique<PrivatePipeDirectory>();

                    sessions.push_back (std::make_unique<ScannerSession> (options.scannerExecutable, *directory, &numLaunched, options.keptLogs));
                    return sessions.back().get();
                }

                if (shouldStop())
                    return nullptr;

                sessionReleased.wait_for (sl, std::chrono::milliseconds (100));
            }
        }

        /** Gives a session back; one that belongs to an earlier scan (scanFinished() came
            while it was busy) is closed instead. */
        void release (ScannerSession* session, int sessionGeneration)
        {
            std::vector<std::unique_ptr<ScannerSession>> finished;

            {
                const std::lock_guard<std::mutex> sl (lock);

                if (sessionGeneration == generation)
                    idle.push_back (session);
                else
                    finished.push_back (takeSession (session));
            }

            sessionReleased.notify_one();
            closeSessions (std::move (finished));
        }

        /** Closes the idle sessions; busy ones are closed when their calls give them back. */
        void closeIdleSessions (bool lookForCulprits = true)
        {
            std::vector<std::unique_ptr<ScannerSession>> finished;

            {
                const std::lock_guard<std::mutex> sl (lock);
                ++generation;

                for (auto* session : idle)
                    finished.push_back (takeSession (session));

                idle.clear();
            }

            closeSessions (std::move (finished), lookForCulprits);
        }

        /** Under the lock: removes a session from the live ones, counting it as closing. */
        std::unique_ptr<ScannerSession> takeSession (ScannerSession* session)
        {
            auto found = std::find_if (sessions.begin(), sessions.end(), [&] (auto& s) { return s.get() == session; });
            auto taken = std::move (*found);
            sessions.erase (found);
            ++numClosing;
            return taken;
        }

        /** Without the lock: stops the scanners together (which takes up to one grace), then
            removes the pipe directory once no session is left to use it. */
        void closeSessions (std::vector<std::unique_ptr<ScannerSession>> finished, bool lookForCulprits = true)
        {
            const auto count = (int) finished.size();
            std::vector<ScannerSession*> closing;

            for (auto& session : finished)
                closing.push_back (session.get());

            ScannerSession::closeAll (closing, ScannerSession::quitGraceMs, lookForCulprits);

            for (auto* session : closing)
                keepRevisions (*session);

            finished.clear();

            const std::lock_guard<std::mutex> sl (lock);
            numClosing -= count;

            if (sessions.empty() && numClosing == 0)
                directory.reset();
        }

        //==============================================================================
        /** One findPluginTypesFor() under way: cancel() and the destructor reach it here. */
        struct Call
        {
            std::atomic<bool> cancelled { false };
        };

        /** Counts a call in; false (the call must return at once, cancelled) once the scanner is
            being destroyed. */
        bool beginCall (Call& call)
        {
            const std::lock_guard<std::mutex> sl (lock);

            if (destroying)
                return false;

            calls.push_back (&call);
            return true;
        }

        /** The last thing a call does with this object: the destructor may free it the moment
            the lock is let go. */
        void endCall (Call& call)
        {
            const std::lock_guard<std::mutex> sl (lock);
            calls.erase (std::find (calls.begin(), calls.end(), &call));
            callsChanged.notify_all();
        }

        void cancelCalls()
        {
            {
                const std::lock_guard<std::mutex> sl (lock);

                for (auto* call : calls)
                    call->cancelled = true;
            }

            // A call waiting for a busy scanner hears it now rather than on its next look.
            sessionReleased.notify_all();
        }

        /** Cancels the calls under way, waits for them to return, then closes every scanner. */
        void destroy()
        {
            {
                const std::lock_guard<std::mutex> sl (lock);
                destroying = true;
            }

            cancelCalls();

            {
                std::unique_lock<std::mutex> sl (lock);
                callsChanged.wait (sl, [this] { return calls.empty(); });
            }

            // Nobody is left to hear of a culprit: a scanner that ends badly now is not looked into.
            closeIdleSessions (false);
        }

        void keepRevisions (ScannerSession& session)
        {
            for (auto& revised : session.takeRevisedResults())
            {
                juce::Logger::writeToLog (logPrefix + describeFailure (revised));
                tellListener ([&] (ScanProgressListener& l) { l.fileRevised (revised); });
                const std::lock_guard<std::mutex> sl (lock);
                revisions.push_back (std::move (revised));
            }
        }

        std::vector<FileScanResult> takeRevisions()
        {
            const std::lock_guard<std::mutex> sl (lock);
            return std::exchange (revisions, {});
        }

        /** Calls f (listener) for the current listener, if any, one call at a time. */
        template <typename Function>
        void tellListener (Function&& f)
        {
            const juce::ScopedLock sl (listenerLock);

            if (listener != nullptr)
                f (*listener);
        }

        void setListener (ScanProgressListener* newListener)
        {
            const juce::ScopedLock sl (listenerLock);
            listener = newListener;
        }

        /** Also marks the file as cancelled, or takes the mark off a file whose call ended otherwise. */
        void setLastResult (const juce::String& fileOrIdentifier, const FileScanResult& result)
        {
            const std::lock_guard<std::mutex> sl (lock);
            lastResults[std::this_thread::get_id()] = result;

            if (result.outcome == FileScanResult::Outcome::cancelled)
                cancelledFiles.insert (fileOrIdentifier);
            else
                cancelledFiles.erase (fileOrIdentifier);
        }

        ScanOptions options;
        const PluginChecker checker;   // used with options.checkPlugins
        std::atomic<int> numLaunched { 0 };
        StartFailureCounter startFailures { options, [this] (auto& why) {
                                               juce::Logger::writeToLog (logPrefix + why);
                                               tellListener ([&] (ScanProgressListener& l) { l.scannerDoesNotStart (why); });
                                           } };

        juce::CriticalSection listenerLock;   // held while the listener is called, and to change it
        ScanProgressListener* listener = nullptr;

        static constexpr const char* logPrefix = "zorva::OutOfProcessScanner: ";

        mutable std::mutex lock;   // guards the members below
        std::condition_variable sessionReleased;
        std::condition_variable callsChanged;   // a call ended
        std::vector<Call*> calls;               // under way
        bool destroying = false;
        std::unique_ptr<PrivatePipeDirectory> directory;   // made with the first session
        std::vector<std::unique_ptr<ScannerSession>> sessions;
        std::vector<ScannerSession*> idle;
        int numClosing = 0;   // taken out of sessions, not yet closed
        int generation = 0;   // counts scanFinished() calls
        std::map<std::thread::id, FileScanResult> lastResults;
        std::set<juce::String> cancelledFiles;   // whose last call was cancelled
        std::vector<FileScanResult> revisions;   // not yet applied or taken
        juce::KnownPluginList* listToRevise = nullptr;
    };

    OutOfProcessScanner::OutOfProcessScanner (ScanOptions options, ScanProgressListener* listener)
        : pimpl (std::make_unique<Pimpl> (std::move (options), listener))
    {
    }

    OutOfProcessScanner::~OutOfProcessScanner()
    {
        pimpl->destroy();
    }

    bool OutOfProcessScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                                  juce::OwnedArray<juce::PluginDescription>& result,
                                                  const juce::String& fileOrIdentifier)
    {
        // Counted in first, so that a destructor that comes while this call is under way waits for it.
        Pimpl::Call call;

        if (! pimpl->beginCall (call))
            return true;

        if (format.getName() != ScannerMessages::vst3FormatName)
        {
            pimpl->endCall (call);
            format.findAllTypesForFile (result, fileOrIdentifier);
            return true;
        }

        pimpl->tellListener ([&] (ScanProgressListener& l) { l.fileStarted (fileOrIdentifier); });

        const auto cancelledScan = [&] {
            FileScanResult cancelled;
            cancelled.file = fileOrIdentifier;
            cancelled.outcome = FileScanResult::Outcome::cancelled;
            cancelled.failureReason = FileScanResult::cancelledReason;
            return cancelled;
        };

        auto scan = cancelledScan();

        // Whoever runs this call may end it: cancel() or the destructor, the ThreadPoolJob it
        // runs in (PluginListComponent, PluginDirectoryScanner in a pool), or the juce::Thread.
        auto* const thread = juce::Thread::getCurrentThread();
        const auto stop = [&] { return call.cancelled || shouldExit() || (thread != nullptr && thread->threadShouldExit()); };
        int sessionGeneration = 0;

        if (auto* session = pimpl->acquire (stop, sessionGeneration))
        {
            scan = pimpl->startFailures.scan (*session, fileOrIdentifier, pimpl->options.timeoutSeconds, stop);
            pimpl->keepRevisions (*session);
            pimpl->release (session, sessionGeneration);
        }

        // Also on this thread: why a module that loads lists nothing, which only a checker can tell.
        NoPluginsHint::add (scan, pimpl->checker, pimpl->options.timeoutSeconds, stop);

        // Checked on this thread, its scanner already given back; checks cut short cancel the call.
        if (pimpl->options.checkPlugins && ! FileChecks::fill (scan, pimpl->checker, pimpl->options.timeoutSeconds, stop))
            scan = cancelledScan();

        for (int i = 0; i < scan.plugins.size(); ++i)
            if (! failedItsCheck (scan, i))
                result.add (new juce::PluginDescription (scan.plugins.getReference (i)));

        // A file refused because the scanner was given up on adds nothing to the one line that said so.
        if (! pimpl->startFailures.wasRefused (scan))
            for (const auto& line : juce::StringArray::fromLines (describeFailure (scan)))
                if (line.isNotEmpty())
                    juce::Logger::writeToLog (Pimpl::logPrefix + line);

        const auto blocklist = shouldBlocklist (scan);
        pimpl->setLastResult (fileOrIdentifier, scan);
        pimpl->tellListener ([&] (ScanProgressListener& l) { l.fileFinished (scan); });
        pimpl->endCall (call);

        // False tells KnownPluginList to blocklist the file.
        return ! blocklist;
    }

    void OutOfProcessScanner::scanFinished()
    {
        pimpl->startFailures.reset();
        pimpl->closeIdleSessions();

        juce::KnownPluginList* list = nullptr;

        {
            const std::lock_guard<std::mutex> sl (pimpl->lock);
            list = pimpl->listToRevise;
        }

        if (list != nullptr)
            for (auto& revised : pimpl->takeRevisions())
                reviseKnownPluginList (*list, revised);
    }

    void OutOfProcessScanner::setListToRevise (juce::KnownPluginList* list)
    {
        const std::lock_guard<std::mutex> sl (pimpl->lock);
        pimpl->listToRevise = list;
    }

    std::vector<FileScanResult> OutOfProcessScanner::takeRevisedResults()
    {
        return pimpl->takeRevisions();
    }

    void OutOfProcessScanner::setListener (ScanProgressListener* listener)
    {
        pimpl->setListener (listener);
    }

    juce::String OutOfProcessScanner::describeFailure (const FileScanResult& result)
    {
        if (! result.failed())
        {
            juce::StringArray lines;

            for (int i = 0; i < (int) result.checks.size() && i < result.plugins.size(); ++i)
            {
                const auto& check = result.checks[(size_t) i];
                const auto& name = result.plugins.getReference (i).name;

                if (failedItsCheck (result, i))
                    lines.add ("blocklisted " + result.file + ": " + name + " failed its check: " + check.describe());
                else if (check.outcome == PluginCheckResult::Outcome::notChecked)
                    lines.add ("listed without a check " + result.file + ": " + name + ": " + check.failure);
            }

            return lines.joinIntoString ("\n");
        }

        if (result.outcome == FileScanResult::Outcome::cancelled)
            return {};

        auto line = juce::String (shouldBlocklist (result) ? "blocklisted " : "cannot scan ") + result.file + ": " + result.failureReason;

        if (result.scannerLogFile != juce::File())
            line << "; scanner log kept at " << result.scannerLogFile.getFullPathName();

        return line;
    }

    void OutOfProcessScanner::cancel()
    {
        pimpl->cancelCalls();
    }

    FileScanResult OutOfProcessScanner::getLastResult() const
    {
        const std::lock_guard<std::mutex> sl (pimpl->lock);
        const auto found = pimpl->lastResults.find (std::this_thread::get_id());
        return found != pimpl->lastResults.end() ? found->second : FileScanResult {};
    }

    juce::StringArray OutOfProcessScanner::getCancelledFiles() const
    {
        const std::lock_guard<std::mutex> sl (pimpl->lock);
        juce::StringArray files;

        for (const auto& file : pimpl->cancelledFiles)
            files.add (file);

        return files;
    }

    juce::StringArray OutOfProcessScanner::withoutCancelledFiles (const juce::StringArray& files) const
    {
        const std::lock_guard<std::mutex> sl (pimpl->lock);
        juce::StringArray kept;

        for (const auto& file : files)
            if (pimpl->cancelledFiles.count (file) == 0)
                kept.add (file);

        return kept;
    }

    int OutOfProcessScanner::getNumScannersLaunched() const noexcept
    {
        return pimpl->numLaunched.load();
    }
}
