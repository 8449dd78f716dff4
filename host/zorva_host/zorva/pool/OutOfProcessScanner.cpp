#include <zorva/pool/OutOfProcessScanner.h>
#include <zorva/pool/ListenerSlot.h>
#include <zorva/pool/PerThreadResults.h>
#include <zorva/pool/PoolCore.h>
#include <zorva/pool/StartFailureCounter.h>
#include <zorva/results/KnownPluginListResults.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/scanning/ScannerSession.h>
#include <zorva/ScannerMessages.h>

#include <algorithm>
#include <condition_variable>
#include <set>

namespace zorva
{
    struct OutOfProcessScanner::Pimpl
    {
        Pimpl (ScanOptions o, ScanProgressListener* l)
            : core (std::move (o), [this] { sessionReleased.notify_all(); }), listeners (l)
        {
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

                if ((int) sessions.size() < core.getOptions().numJobs)
                {
                    if (directory == nullptr)
                        directory = std::make_unique<PrivatePipeDirectory>();

                    sessions.push_back (core.makeSession (*directory));
                    return sessions.back().get();
                }

                if (shouldStop())
                    return nullptr;

                sessionReleased.wait_for (sl, std::chrono::milliseconds (100));
            }
        }

        /** Gives a session back; one that belongs to an earlier scan (scanFinished() came while it
            was busy) is closed instead. Returns the results that closing it revised. */
        std::vector<FileScanResult> release (ScannerSession* session, int sessionGeneration)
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
            return closeSessions (std::move (finished));
        }

        /** A session lent to one call, from acquire() until giveBack(). One that an exception going
            through the call leaves lent is given back by the destructor, so that no call's end loses
            a scanner; the revisions it found are then kept and logged, but no listener hears of them
            (it may be the listener that threw). */
        class Lease
        {
        public:
            Lease (Pimpl& p, const std::function<bool()>& shouldStop)
                : pimpl (p)
            {
                session = pimpl.acquire (shouldStop, generation);
            }

            ~Lease()
            {
                if (session != nullptr)
                    pimpl.giveBack (*session, generation, false);
            }

            ScannerSession* get() const noexcept { return session; }

            /** Gives the session back, then tells the listener of the results it revised. */
            void giveBack()
            {
                pimpl.giveBack (*std::exchange (session, nullptr), generation, true);
            }

        private:
            Pimpl& pimpl;
            int generation = 0;
            ScannerSession* session = nullptr;

            JUCE_DECLARE_NON_COPYABLE (Lease)
        };

        void giveBack (ScannerSession& session, int sessionGeneration, bool tellTheListener)
        {
            auto revised = PoolCore::takeRevisions (session);

            for (auto& result : release (&session, sessionGeneration))
                revised.push_back (std::move (result));

            keepRevisions (std::move (revised), tellTheListener);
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

            keepRevisions (closeSessions (std::move (finished), lookForCulprits), true);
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
            removes the pipe directory once no session is left to use it. Returns the results
            that their ends revised. */
        std::vector<FileScanResult> closeSessions (std::vector<std::unique_ptr<ScannerSession>> finished, bool lookForCulprits = true)
        {
            const auto count = (int) finished.size();
            std::vector<ScannerSession*> closing;

            for (auto& session : finished)
                closing.push_back (session.get());

            ScannerSession::closeAll (closing, ScannerSession::quitGraceMs, lookForCulprits);

            std::vector<FileScanResult> revised;

            for (auto* session : closing)
                for (auto& result : PoolCore::takeRevisions (*session))
                    revised.push_back (std::move (result));

            finished.clear();

            const std::lock_guard<std::mutex> sl (lock);
            numClosing -= count;

            if (sessions.empty() && numClosing == 0)
                directory.reset();

            return revised;
        }

        //==============================================================================
        /** Cancels the calls under way, waits for them to return, then closes every scanner. */
        void destroy()
        {
            core.getCalls().cancelAndWait();

            // Nobody is left to hear of a culprit: a scanner that ends badly now is not looked into.
            closeIdleSessions (false);
        }

        /** Kept for takeRevisions() and scanFinished() first, so that a listener that throws loses none. */
        void keepRevisions (std::vector<FileScanResult> revised, bool tellTheListener)
        {
            {
                const std::lock_guard<std::mutex> sl (lock);
                revisions.insert (revisions.end(), revised.begin(), revised.end());
            }

            for (auto& result : revised)
            {
                juce::Logger::writeToLog (logPrefix + describeFailure (result));

                if (tellTheListener)
                    listeners.tell ([&] (ScanProgressListener& l) { l.fileRevised (result); });
            }
        }

        std::vector<FileScanResult> takeRevisions()
        {
            const std::lock_guard<std::mutex> sl (lock);
            return std::exchange (revisions, {});
        }

        /** Also marks the file as cancelled, or takes the mark off a file whose call ended otherwise. */
        void setLastResult (const juce::String& fileOrIdentifier, const FileScanResult& result)
        {
            lastResults.set (result);

            const std::lock_guard<std::mutex> sl (lock);

            if (result.outcome == FileScanResult::Outcome::cancelled)
                cancelledFiles.insert (fileOrIdentifier);
            else
                cancelledFiles.erase (fileOrIdentifier);
        }

        //==============================================================================
        static FileScanResult cancelledScan (const juce::String& fileOrIdentifier)
        {
            FileScanResult cancelled;
            cancelled.file = fileOrIdentifier;
            cancelled.outcome = FileScanResult::Outcome::cancelled;
            cancelled.failureReason = FileScanResult::cancelledReason;
            return cancelled;
        }

        /** One VST3 call, listed in core's calls; stop() tells when whoever runs it ends it. Returns
            false for a file to blocklist. */
        bool scan (juce::OwnedArray<juce::PluginDescription>& types, const juce::String& fileOrIdentifier,
                   const std::function<bool()>& stop)
        {
            const auto start = listeners.tellStarted (fileOrIdentifier);
            auto refused = false;

            // Options no scan can go by are refused, each file with why.
            const auto result = core.getValidation().wasOk() ? scanAndFinish (fileOrIdentifier, stop, refused)
                                                             : core.refused (fileOrIdentifier);

            // A file refused because the scanner was given up on adds nothing to the one line that said so.
            return finishCall (start, fileOrIdentifier, result, types, ! refused);
        }

        /** One call for a format that lists in process what the checker plays out of process (LV2,
            listed from its Turtle files alone, each plug-in a call of its own, named by its URI):
            listed by the host's own format, then checked as a VST3 file's plug-ins are. Returns
            false for a file to blocklist. */
        bool listAndCheck (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& types,
                           const juce::String& fileOrIdentifier, const std::function<bool()>& stop)
        {
            const auto start = listeners.tellStarted (fileOrIdentifier);
            auto result = core.refused (fileOrIdentifier);

            if (core.getValidation().wasOk())
            {
                result = FileScanResult();
                result.file = fileOrIdentifier;

                juce::OwnedArray<juce::PluginDescription> found;
                format.findAllTypesForFile (found, fileOrIdentifier);

                for (auto* description : found)
                    result.plugins.add (*description);

                if (! core.checkFile (result, stop))
                    result = cancelledScan (fileOrIdentifier);
            }

            return finishCall (start, fileOrIdentifier, result, types, true);
        }

        /** How every call ends: the plug-ins that did not fail their checks go to types, the Logger
            gets the file's line (when logged), getLastResult() the result and the listener its finish.
            Returns false for a file to blocklist. */
        bool finishCall (const ListenerSlot::Start& start, const juce::String& fileOrIdentifier, const FileScanResult& result,
                         juce::OwnedArray<juce::PluginDescription>& types, bool logged)
        {
            for (int i = 0; i < result.plugins.size(); ++i)
                if (! failedItsCheck (result, i))
                    types.add (new juce::PluginDescription (result.plugins.getReference (i)));

            if (logged)
                for (const auto& line : juce::StringArray::fromLines (describeFailure (result)))
                    if (line.isNotEmpty())
                        juce::Logger::writeToLog (logPrefix + line);

            const auto blocklist = shouldBlocklist (result);
            setLastResult (fileOrIdentifier, result);
            listeners.tellFinished (start, result);
            return ! blocklist;
        }

        /** Scans the file on a scanner lent for it, then finishes it on this thread, the scanner
            already given back: why a module that loads lists nothing, and the checks; checks cut
            short cancel the call. refused: the scanner had been given up on. */
        FileScanResult scanAndFinish (const juce::String& fileOrIdentifier, const std::function<bool()>& stop, bool& refused)
        {
            const auto& options = core.getOptions();
            auto result = cancelledScan (fileOrIdentifier);

            {
                Lease lease (*this, stop);

                if (auto* session = lease.get())
                {
                    auto scanned = startFailures.scan (*session, fileOrIdentifier, options.timeoutSeconds, stop);
                    result = std::move (scanned.result);
                    refused = scanned.refused;
                    lease.giveBack();
                }
            }

            if (! core.finishFile (result, options.checkPlugins, stop))
                return cancelledScan (fileOrIdentifier);

            return result;
        }

        //==============================================================================
        std::condition_variable sessionReleased;   // with lock; also told of each cancel
        PoolCore core;
        ListenerSlot listeners;
        PerThreadResults lastResults;
        StartFailureCounter startFailures { core.getOptions(), [this] (auto& why) {
                                               juce::Logger::writeToLog (logPrefix + why);
                                               listeners.tell ([&] (ScanProgressListener& l) { l.scannerDoesNotStart (why); });
                                           } };

        static constexpr const char* logPrefix = "zorva::OutOfProcessScanner: ";
        static constexpr const char* lv2FormatName = "LV2";   // juce::LV2PluginFormat::getFormatName(), in a host with LV2 hosting

        mutable std::mutex lock;   // guards the members below
        std::unique_ptr<PrivatePipeDirectory> directory;   // made with the first session
        std::vector<std::unique_ptr<ScannerSession>> sessions;
        std::vector<ScannerSession*> idle;
        int numClosing = 0;   // taken out of sessions, not yet closed
        int generation = 0;   // counts scanFinished() calls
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
        {
            // Listed first, so that a destructor that comes while this call is under way waits for it.
            ScanCalls::Scope call (pimpl->core.getCalls());

            if (call.isCancelled())
                return true;

            const auto isVst3 = format.getName() == ScannerMessages::vst3FormatName;
            const auto isCheckedLv2 = format.getName() == Pimpl::lv2FormatName && pimpl->core.getOptions().checkPlugins;

            if (isVst3 || isCheckedLv2)
            {
                // Whoever runs this call may end it: cancel() or the destructor, the ThreadPoolJob it
                // runs in (PluginListComponent, PluginDirectoryScanner in a pool), or the juce::Thread.
                auto* const thread = juce::Thread::getCurrentThread();
                const auto stop = [&] { return call.isCancelled() || shouldExit() || (thread != nullptr && thread->threadShouldExit()); };

                // False tells KnownPluginList to blocklist the file.
                return isVst3 ? pimpl->scan (result, fileOrIdentifier, stop) : pimpl->listAndCheck (format, result, fileOrIdentifier, stop);
            }
        }

        // Other formats in process, as JUCE would scan them: nothing of this object is used.
        format.findAllTypesForFile (result, fileOrIdentifier);
        return true;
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
        pimpl->listeners.set (listener);
    }

    namespace
    {
        /** Plug-ins of one file with the same outcome, in the order they come. */
        class SameOutcomes
        {
        public:
            void add (const juce::String& outcome, const juce::String& name)
            {
                auto found = std::find_if (groups.begin(), groups.end(), [&] (const auto& g) { return g.outcome == outcome; });

                if (found == groups.end())
                    found = groups.insert (groups.end(), { outcome, {} });

                found->names.add (name);
            }

            bool isEmpty() const noexcept { return groups.empty(); }

            /** "Foo failed its check: <outcome>", or "3 plug-ins (Foo, Bar, Baz) failed their checks:
                <outcome>", the groups joined by "; ". A file of thousands names only the first few. */
            juce::String describe (const char* oneDid, const char* severalDid) const
            {
                juce::StringArray parts;

                for (const auto& group : groups)
                {
                    const auto& names = group.names;

                    if (names.size() == 1)
                    {
                        parts.add (names[0] + oneDid + group.outcome);
                        continue;
                    }

                    juce::StringArray named;

                    for (int i = 0; i < juce::jmin (names.size(), maxNamed); ++i)
                        named.add (names[i]);

                    const auto more = names.size() - named.size();
                    parts.add (juce::String (names.size()) + " plug-ins (" + named.joinIntoString (", ")
                               + (more > 0 ? " and " + juce::String (more) + " more" : juce::String()) + ")" + severalDid + group.outcome);
                }

                return parts.joinIntoString ("; ");
            }

        private:
            struct Group
            {
                juce::String outcome;
                juce::StringArray names;
            };

            static constexpr int maxNamed = 3;
            std::vector<Group> groups;
        };
    }

    juce::String OutOfProcessScanner::describeFailure (const FileScanResult& result)
    {
        if (! result.failed())
        {
            SameOutcomes failed, notChecked;

            for (int i = 0; i < (int) result.checks.size() && i < result.plugins.size(); ++i)
            {
                const auto& check = result.checks[(size_t) i];
                const auto& name = result.plugins.getReference (i).name;

                if (failedItsCheck (result, i))
                    failed.add (check.describe(), name);
                else if (check.outcome == PluginCheckResult::Outcome::notChecked)
                    notChecked.add (check.failure, name);
            }

            juce::StringArray parts;

            if (! failed.isEmpty())
                parts.add (juce::String (shouldBlocklist (result) ? "blocklisted " : "left out ") + result.file + ": "
                           + failed.describe (" failed its check: ", " failed their checks: "));

            if (! notChecked.isEmpty())
                parts.add ("listed without a check " + juce::String (parts.isEmpty() ? result.file + ": " : juce::String())
                           + notChecked.describe (": ", ": "));

            return parts.joinIntoString ("; ");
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
        pimpl->core.getCalls().cancel();
    }

    FileScanResult OutOfProcessScanner::getLastResult() const
    {
        return pimpl->lastResults.get();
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
        return pimpl->core.getNumScannersLaunched();
    }
}
