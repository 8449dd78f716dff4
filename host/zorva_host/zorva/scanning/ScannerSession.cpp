#include <zorva/scanning/ScannerSession.h>
#include <zorva/scanning/ModuleDiagnosis.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/connection/ScannerConnection.h>
#include <zorva/process/ScannerProcess.h>
#include <zorva/ScannerLocation.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>

namespace zorva
{
    namespace
    {
        constexpr int waitSliceMs = 50;          // how often a waiting scan looks at the process and the clock
        constexpr int quitTimeoutMs = 3000;      // for an orderly "QUIT" before the scanner is killed
        constexpr int drainQuietMs = 100;        // replies still in the pipe after the scanner died
        constexpr int exitAfterLostConnectionMs = 10000;   // for a scanner that is ending to be gone

        double nowSeconds()     { return juce::Time::getMillisecondCounterHiRes() / 1000.0; }

        /** The time a wait has taken while this process was running: a time limit is
            the scanner's, and time during which we were stopped (Ctrl-Z, SIGSTOP, a
            debugger, a suspended machine) is not its fault. Waits go in short slices;
            one that ends far later than it was asked to was spent stopped, and counts
            as its own length only.
        */
        class RunningClock
        {
        public:
            /** Returns true if the slice ended so late that this process must have been stopped. */
            bool sliceEnded (int sliceMs)
            {
                const auto now = nowSeconds();
                const auto elapsed = now - lastSliceEnd;
                const auto longest = sliceMs / 1000.0 + maxLateSeconds;
                seconds += std::min (elapsed, longest);
                lastSliceEnd = now;
                return elapsed > longest;
            }

            double getSeconds() const noexcept      { return seconds; }

        private:
            static constexpr double maxLateSeconds = 0.5;   // a busy machine is late, a stopped process much more

            double lastSliceEnd = nowSeconds();
            double seconds = 0.0;
        };

        /** A failed scanner's output from its last "Scanning single plugin" line on: what it
            did for this file, without the start-up lines every scanner prints. */
        juce::StringArray linesOfLastRequest (const juce::StringArray& lines)
        {
            for (int i = lines.size(); --i >= 0;)
                if (lines[i].contains ("Scanning single plugin"))
                    return juce::StringArray (lines.begin() + i, lines.size() - i);

            return lines;
        }

        /** Writes all of 'size' bytes to fd; false on any error (a full disk, say). */
        bool writeAll (int fd, const char* data, size_t size)
        {
            while (size > 0)
            {
                const auto written = ::write (fd, data, size);

                if (written < 0 && errno == EINTR)
                    continue;

                if (written <= 0)
                    return false;

                data += written;
                size -= (size_t) written;
            }

            return true;
        }

        /** Copies a file to a new name in 'directory' that nobody else can have prepared (O_EXCL, 0600).
            The copy is written under a temporary name and linked to its own name only once complete,
            so a write that fails (a full disk) leaves no empty or partial file behind. */
        juce::File copyToNewFile (const juce::File& source, const juce::File& directory)
        {
            juce::MemoryBlock content;

            if (! source.loadFileAsData (content))
                return {};

            auto partial = directory.getChildFile ("." + source.getFileName() + ".partial-XXXXXX").getFullPathName().toStdString();
            const auto fd = ::mkostemp (partial.data(), O_CLOEXEC);

            if (fd < 0)
                return {};

            const auto written = writeAll (fd, static_cast<const char*> (content.getData()), content.getSize());
            const auto closed = ::close (fd) == 0;
            juce::File target;

            for (int attempt = 0; written && closed && attempt < 100 && target == juce::File(); ++attempt)
            {
                const auto candidate = attempt == 0 ? directory.getChildFile (source.getFileName())
                                                    : directory.getChildFile (source.getFileNameWithoutExtension()
                                                                                + "_" + juce::String (attempt)
                                                                                + source.getFileExtension());

                // link() never replaces an existing name: another file of that name stays as it is.
                if (::link (partial.c_str(), candidate.getFullPathName().toRawUTF8()) == 0)
                    target = candidate;
                else if (errno != EEXIST)
                    break;
            }

            ::unlink (partial.c_str());
            return target;
        }
    }

    ScannerSession::ScannerSession (juce::File scannerExecutable, const PrivatePipeDirectory& directory,
                                    std::atomic<int>* counter)
        : executable (std::move (scannerExecutable)),
          pipeDirectory (directory),
          launchCounter (counter)
    {
    }

    ScannerSession::~ScannerSession()
    {
        close();
    }

    juce::String ScannerSession::describeTimeout (double seconds)
    {
        const auto rounded = std::round (seconds);
        const auto text = std::abs (seconds - rounded) < 1.0e-9
                            ? juce::String ((juce::int64) rounded)
                            : juce::String (seconds, 3).trimCharactersAtEnd ("0");

        return "timed out after " + text + " s";
    }

    bool ScannerSession::isScannerRunning() const
    {
        const std::lock_guard<std::mutex> sl (processLock);
        return process != nullptr && process->isRunning();
    }

    void ScannerSession::cancel()
    {
        cancelled = true;

        const std::lock_guard<std::mutex> sl (processLock);

        if (process != nullptr)
            process->sendKillSignal();
    }

    //==============================================================================
    bool ScannerSession::launch (double timeLimitSeconds, juce::String& error)
    {
        if (! executable.existsAsFile())
        {
            error = executable == juce::File() ? ScannerLocation::describeFailedSearch()
                                               : "scanner executable not found: " + executable.getFullPathName();
            return false;
        }

        if (! pipeDirectory.isValid())
        {
            error = pipeDirectory.getError();
            return false;
        }

        scannerDirectory = pipeDirectory.createScannerDirectory();
        const auto tempDirectory = scannerDirectory.getChildFile ("tmp");

        if (scannerDirectory == juce::File() || ! tempDirectory.createDirectory())
        {
            error = "cannot create a directory for the scanner in " + pipeDirectory.getDirectory().getFullPathName();
            return false;
        }

        // The FIFOs must exist before the scanner starts: it gives up on them after 200 ms.
        const auto pipePath = scannerDirectory.getChildFile ("ipc").getFullPathName();
        connection = std::make_unique<ScannerConnection>();

        if (! connection->openPipe (pipePath))
        {
            error = "cannot create the scanner's pipes at " + pipePath;
            return false;
        }

        {
            auto newProcess = std::make_unique<ScannerProcess>();

            if (! newProcess->start ({ executable.getFullPathName(), ScannerMessages::commandLineArgument (pipePath) },
                                     tempDirectory, error))
                return false;

            const std::lock_guard<std::mutex> sl (processLock);
            process = std::move (newProcess);

            if (cancelled)
                process->sendKillSignal();
        }

        if (launchCounter != nullptr)
            ++*launchCounter;

        // Wait for its first ping, watching for an early death; a scanner that does not
        // connect gets no longer than a file would.
        const auto connectSeconds = std::min (connectTimeoutMs / 1000.0, timeLimitSeconds);
        RunningClock clock;

        while (! connection->waitForScanner (waitSliceMs))
        {
            noteWait (clock.sliceEnded (waitSliceMs));

            if (cancelled)
            {
                error = "cancelled";
                return false;
            }

            if (! process->isRunning())
            {
                error = "the scanner " + process->getExitDescription() + " before connecting";
                return false;
            }

            if (connection->isConnectionLost() || clock.getSeconds() >= connectSeconds)
            {
                error = "the scanner did not connect within "
                          + describeTimeout (connectSeconds).fromFirstOccurrenceOf ("after ", false, false);
                return false;
            }
        }

        if (const auto started = connection->start(); started.failed())
        {
            error = started.getErrorMessage();
            return false;
        }

        return true;
    }

    juce::File ScannerSession::keepLogFile() const
    {
        // The scanner deletes its log only when it shuts down in order, so one left
        // behind belongs to a scanner that died. Keep it where the scanner would
        // have written it without our TMPDIR.
        const auto logs = scannerDirectory.getChildFile ("tmp")
                              .findChildFiles (juce::File::findFiles, false, ScannerMessages::logFileWildcard);

        if (logs.isEmpty())
            return {};

        return copyToNewFile (logs.getFirst(), juce::File::getSpecialLocation (juce::File::tempDirectory));
    }

    void ScannerSession::finishScanner (bool orderly, FileScanResult* failedResult)
    {
        // Before an orderly quit: once the scanner has gone, a plug-in's daemon can no longer be
        // told from other people's processes.
        if (process != nullptr)
            process->killStragglersNow();

        if (orderly && connection != nullptr && process != nullptr && process->isRunning()
             && ! connection->isConnectionLost() && connection->sendQuit())
            process->waitForExit (quitTimeoutMs);

        if (process != nullptr)
            process->kill();

        if (connection != nullptr)
            connection->close();

        if (failedResult != nullptr && process != nullptr)
        {
            failedResult->lastLogLines = linesOfLastRequest (process->getLastOutputLines());
            failedResult->scannerLogFile = keepLogFile();
        }

        connection.reset();

        {
            const std::lock_guard<std::mutex> sl (processLock);
            process.reset();
        }

        if (scannerDirectory != juce::File())
        {
            std::error_code ignored;
            std::filesystem::remove_all (scannerDirectory.getFullPathName().toStdString(), ignored);
            scannerDirectory = juce::File();
        }
    }

    void ScannerSession::close()
    {
        finishScanner (true, nullptr);
        numFilesServed = 0;
    }

    int ScannerSession::getNumFilesServedByScanner() const noexcept
    {
        return numFilesServed;
    }

    juce::int64 ScannerSession::getScannerResidentBytes() const
    {
        const std::lock_guard<std::mutex> sl (processLock);

        if (process == nullptr || ! process->isRunning())
            return 0;

        // "VmRSS:     11872 kB"
        juce::StringArray lines;
        juce::File ("/proc/" + juce::String (process->getPid()) + "/status").readLines (lines);

        for (auto& line : lines)
            if (line.startsWith ("VmRSS:"))
                return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue() * 1024;

        return 0;
    }

    //==============================================================================
    void ScannerSession::noteWait (bool endedLate)
    {
        if (endedLate)
            lastStopSeen = nowSeconds();
    }

    FileScanResult ScannerSession::scanFile (const juce::String& bundlePath, double timeoutSeconds,
                                             const std::function<bool()>& shouldStop)
    {
        using Outcome = FileScanResult::Outcome;
        lastScannerQuitInOrder = false;
        auto result = scanFileOnce (bundlePath, timeoutSeconds, shouldStop);

        // A scanner drops a coordinator that has not pinged it for 8 s, which is what a stopped
        // process (Ctrl-Z, a debugger) does. One that went because of that (it quit in order after
        // losing us, as its own log says) or just after such a stop says nothing about the plug-in:
        // the file gets one more go, with a new scanner. A plug-in that closes the pipes itself and
        // then exits with a status of its own is not one of these.
        constexpr double stopAftermathSeconds = 5.0;
        const auto scannerWentAway = result.outcome == Outcome::exited || result.outcome == Outcome::crashed
                                       || result.outcome == Outcome::notScanned;
        const auto scannerLostUs = result.outcome == Outcome::exited && lastScannerQuitInOrder
                                    && result.lastLogLines.joinIntoString ("\n").contains ("Connection lost, exiting");

        if (scannerWentAway && ! cancelled && (scannerLostUs || nowSeconds() - lastStopSeen < stopAftermathSeconds))
            result = scanFileOnce (bundlePath, timeoutSeconds, shouldStop);

        return result;
    }

    FileScanResult ScannerSession::scanFileOnce (const juce::String& bundlePath, double timeoutSeconds,
                                                 const std::function<bool()>& shouldStop)
    {
        using Outcome = FileScanResult::Outcome;

        FileScanResult result;
        result.file = bundlePath;
        const auto startTime = nowSeconds();

        enum class Scanner { keep, stop, stopAndReport };

        // A scanner that failed is stopped, and its log and last lines go into the result;
        // one stopped because the caller gave up is just stopped.
        const auto finish = [&] (Outcome outcome, const juce::String& reason, Scanner scanner)
        {
            result.outcome = outcome;
            result.failureReason = reason;

            if (scanner != Scanner::keep)
                finishScanner (false, scanner == Scanner::stopAndReport ? &result : nullptr);

            result.scanSeconds = nowSeconds() - startTime;
            return result;
        };

        const auto stopRequested = [&] { return cancelled || (shouldStop && shouldStop()); };

        if (stopRequested())
            return finish (Outcome::notScanned, "cancelled", Scanner::keep);

        if (process == nullptr || ! process->isRunning() || connection == nullptr || connection->isConnectionLost())
        {
            finishScanner (false, nullptr);
            numFilesServed = 0;
            juce::String error;

            if (! launch (timeoutSeconds, error))
                return finish (Outcome::notScanned, error, cancelled ? Scanner::stop : Scanner::stopAndReport);
        }

        ++numFilesServed;

        if (! connection->sendScanRequest (ScannerMessages::vst3FormatName, bundlePath))
            return finish (Outcome::notScanned, "cannot send to the scanner", Scanner::stopAndReport);

        const auto modificationTime = juce::File (bundlePath).getLastModificationTime();
        RunningClock clock;
        std::optional<juce::String> errorText;

        const auto handle = [&] (ScannerReply& reply)
        {
            // The scanner echoes the requested path unchanged; any other file field is a misread.
            if (reply.type == ScannerReply::Type::error && reply.file != bundlePath)
            {
                reply.type = ScannerReply::Type::malformed;
                reply.message = "the scanner sent a malformed \"ERR\" message";
            }

            if (reply.type == ScannerReply::Type::plugin)
            {
                auto& d = reply.plugin;
                d.descriptiveName = d.name;
                d.lastFileModTime = modificationTime;
                d.lastInfoUpdateTime = juce::Time::getCurrentTime();
                result.plugins.add (d);
            }
            else if ((reply.type == ScannerReply::Type::error || reply.type == ScannerReply::Type::malformed)
                      && ! errorText.has_value())
            {
                // A reply that does not parse is dropped, never misread; it still fails the file.
                errorText = reply.message;
            }

            return reply.type == ScannerReply::Type::done;
        };

        // "No plugins found in file" is all the scanner can say; what is wrong with the
        // bundle's files can be told without loading anything.
        const auto describeError = [&]
        {
            if (! errorText->contains ("No plugins found in file"))
                return *errorText;

            const auto problem = ModuleDiagnosis::describe (juce::File (bundlePath));
            return problem.isEmpty() ? *errorText : *errorText + " (" + problem + ")";
        };

        for (;;)
        {
            ScannerReply reply;
            const auto waited = connection->waitForReply (reply, waitSliceMs);

            noteWait (clock.sliceEnded (waitSliceMs));

            if (waited == ScannerConnection::WaitResult::reply && handle (reply))
                return errorText.has_value() ? finish (Outcome::reportedError, describeError(), Scanner::keep)
                                             : finish (Outcome::scanned, {}, Scanner::keep);

            if (stopRequested())
                return finish (Outcome::notScanned, "cancelled", Scanner::stop);

            if (waited == ScannerConnection::WaitResult::connectionLost
                 || (waited == ScannerConnection::WaitResult::timedOut && ! process->isRunning()))
                break;

            if (clock.getSeconds() >= timeoutSeconds)
            {
                // An answer that has arrived is never a time-out, however late it is read.
                for (ScannerReply queued; connection->waitForReply (queued, 0) == ScannerConnection::WaitResult::reply;)
                    if (handle (queued))
                        return errorText.has_value() ? finish (Outcome::reportedError, describeError(), Scanner::keep)
                                                     : finish (Outcome::scanned, {}, Scanner::keep);

                return finish (Outcome::timedOut, describeTimeout (timeoutSeconds), Scanner::stopAndReport);
            }
        }

        // The scanner is gone (or unreachable). What it sent just before may still be in the pipe.
        for (;;)
        {
            ScannerReply reply;

            if (connection->waitForReply (reply, drainQuietMs) != ScannerConnection::WaitResult::reply)
                break;

            if (handle (reply))
            {
                // It finished this file before it died: the file is fine, the scanner is not.
                return errorText.has_value() ? finish (Outcome::reportedError, describeError(), Scanner::stop)
                                             : finish (Outcome::scanned, {}, Scanner::stop);
            }
        }

        // A scanner that is ending may take a while to be gone; say how it ended, not that the
        // connection was lost. Only one that still runs, unreachable, is killed here.
        if (! process->waitForExit (exitAfterLostConnectionMs))
        {
            process->kill();

            if (process->wasKilledByUs())
                return finish (Outcome::notScanned, "lost the connection to the scanner", Scanner::stopAndReport);
        }

        const auto description = process->getExitDescription();
        lastScannerQuitInOrder = process->exitedCleanly();
        return finish (process->wasKilledBySignal() ? Outcome::crashed : Outcome::exited, description, Scanner::stopAndReport);
    }
}
