/*
 * Runs one helper process at a time for a session: starts it, hands out its process and
 * connection, asks it to quit, and kills it and removes its folder. The owning thread calls
 * start(), then exchanges messages, then end(), which must come before the next start(). Another
 * thread may cancel meanwhile, so the process pointer is replaced only under processLock. A
 * QuitGroup lets several sessions share one grace period while their processes exit.
 */
#include <zorva/session/HelperSession.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/process/RunningClock.h>
#include <zorva/process/ScannerProcess.h>
#include <zorva/connection/ScannerConnection.h>

namespace zorva
{
    HelperSession::HelperSession (juce::File executable, const PrivatePipeDirectory& pipeDirectory, ReusedProcessFault w,
                                  KeptLogs logs, std::atomic<int>* counter, LaunchWrapper wrapper)
        : startup (std::move (executable), pipeDirectory, std::move (wrapper)),
          words (w),
          keptLogs (std::move (logs)),
          launchCounter (counter)
    {
    }

    HelperSession::~HelperSession()
    {
        end();
    }

    // A failed start can leave a process, connection or folder behind; the caller runs end()
    // afterwards, which also collects the log for the result.
    juce::Result HelperSession::start (double timeLimitSeconds, const std::function<bool()>& shouldStop)
    {
        jassert (! hasProcess());
        // Reset here and not in end(): ScannerSession still reads the count after end() to tell
        // how many files came before the failing one, so 3 requests give 2 earlier files.
        forgetRequests();

        // Handed over the moment it runs, so that a cancel() from another thread reaches it while it connects.
        const auto adoptProcess = [this] (std::unique_ptr<ScannerProcess> started) -> ScannerProcess& {
            {
                const std::lock_guard<std::mutex> sl (processLock);
                process = std::move (started);

                // cancel() sets the flag before it takes this lock. If it got the lock first, it
                // found no process and the flag is seen here; if it comes second, it finds the
                // process itself. Either way the kill is sent.
                if (cancelled)
                    process->sendKillSignal();
            }

            if (launchCounter != nullptr)
                ++*launchCounter;

            return *process;
        };

        const auto started = startup.start (timeLimitSeconds, { folder, connection, adoptProcess, [&] { return stopRequested (shouldStop); },
                                                                [this] (bool endedLate) { noteWaitSlice (endedLate); } });

        // A process killed by a cancel may still have connected: a start that a stop cut short
        // is cancelled, however it ended.
        return stopRequested (shouldStop) ? juce::Result::fail (FileScanResult::cancelledReason) : started;
    }

    ScannerProcess& HelperSession::getProcess() const
    {
        jassert (hasProcess());
        return *process;
    }

    ScannerConnection& HelperSession::getConnection() const
    {
        jassert (connection != nullptr);
        return *connection;
    }

    bool HelperSession::isRunning() const
    {
        const std::lock_guard<std::mutex> sl (processLock);
        return process != nullptr && process->isRunning();
    }

    bool HelperSession::isReachable() const
    {
        // Read without the lock, so this is for the owning thread, the one that replaces process
        // in start() and end().
        return process != nullptr && process->isRunning() && connection != nullptr && ! connection->isConnectionLost();
    }

    bool HelperSession::hasEndedBadly() const
    {
        // False once end() has dropped the process, so callers must ask before they call end().
        return process != nullptr && ! process->isRunning() && ! process->exitedCleanly();
    }

    FileScanResult::ScannerEnd HelperSession::getEnd() const
    {
        if (process == nullptr)
            return {};

        return { process->getExitSignal(), process->getExitStatus() };
    }

    bool HelperSession::isStopped() const
    {
        return process != nullptr && process->isStopped();
    }

    juce::int64 HelperSession::getResidentBytes() const
    {
        const std::lock_guard<std::mutex> sl (processLock);
        return process != nullptr ? process->getResidentBytes() : 0;
    }

    void HelperSession::cancel()
    {
        cancelled = true;

        const std::lock_guard<std::mutex> sl (processLock);

        if (process != nullptr)
            process->sendKillSignal();
    }

    bool HelperSession::stopRequested (const std::function<bool()>& shouldStop) const
    {
        return cancelled || (shouldStop != nullptr && shouldStop());
    }

    //==============================================================================
    bool HelperSession::askToQuit()
    {
        if (process != nullptr)
            process->killStragglersNow();

        return isReachable() && connection->sendQuit();
    }

    bool HelperSession::waitForExit (int timeoutMs)
    {
        return process == nullptr || process->waitForExit (timeoutMs);
    }

    bool HelperSession::quit (int graceMs)
    {
        QuitGroup group;
        const auto asked = group.add (*this);
        group.waitForExits (graceMs);
        // A true asked implies a process, since askToQuit() needs a reachable one; the short
        // circuit keeps the null case from being dereferenced.
        return asked && ! process->isRunning();
    }

    ScannerPostMortem::Ending HelperSession::waitForEnding()
    {
        jassert (hasProcess());
        return ScannerPostMortem::waitForEnding (*process);
    }

    juce::Result HelperSession::end (FileScanResult* failedResult)
    {
        if (process != nullptr)
        {
            process->killStragglersNow();
            process->kill();
        }

        if (connection != nullptr)
            connection->close();

        // Reported after the kill, but before the process is dropped and the folder removed,
        // because the report draws on both.
        if (failedResult != nullptr && process != nullptr)
            ScannerPostMortem::report (*process, folder, keptLogs, *failedResult);

        connection.reset();

        {
            const std::lock_guard<std::mutex> sl (processLock);
            process.reset();
        }

        if (folder == juce::File())
            return juce::Result::ok();

        // Emptying folder makes a repeated end(), such as the destructor's, return ok at the check
        // above. A removal that fails is therefore not tried again.
        return PrivatePipeDirectory::removeRecursively (std::exchange (folder, {}));
    }

    juce::StringArray HelperSession::readLog() const
    {
        juce::StringArray lines;

        if (const auto log = ScannerPostMortem::findLogFile (folder); log != juce::File())
            lines.addLines (log.loadFileAsString());

        // Falls back on the captured output when there is no log file or it holds no lines.
        if (lines.isEmpty() && process != nullptr)
            lines = process->getLastOutputLines();

        return lines;
    }

    //==============================================================================
    void HelperSession::noteWaitSlice (bool endedLate)
    {
        if (endedLate)
            lastStopSeen = RunningClock::nowSeconds();
    }

    bool HelperSession::wasStoppedLately() const
    {
        return RunningClock::nowSeconds() - lastStopSeen < stopAftermathSeconds;
    }

    //==============================================================================
    bool QuitGroup::add (HelperSession& session)
    {
        if (! session.askToQuit())
            return false;

        // Only a pointer is kept, so the session must outlive the wait.
        asked.push_back (&session);
        return true;
    }

    void QuitGroup::waitForExits (int graceMs)
    {
        // One grace for all of them: each wait takes only what is left of it.
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + graceMs;

        // With a grace of 1000 ms, if the first exit takes 700, the second session gets about 300;
        // once the time is used up the rest get 0, not a negative wait. One still running is left
        // for its owner's end() to kill.
        for (auto* session : asked)
            session->waitForExit (juce::jmax (0, (int) (deadline - juce::Time::getMillisecondCounterHiRes())));
    }
}
