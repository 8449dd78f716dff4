#include <zorva/scanning/ReplyLoop.h>
#include <zorva/scanning/ModuleDiagnosis.h>
#include <zorva/connection/ScannerConnection.h>
#include <zorva/process/ScannerProcess.h>
#include <zorva/ScannerMessages.h>

namespace zorva
{
    namespace
    {
        constexpr int drainQuietMs = 100;   // replies still in the pipe after the scanner died
    }

    static_assert (ReplyLoop::silenceLimitSeconds * 1000 < ScannerConnection::pipeTimeoutMs);

    ReplyLoop::ReplyLoop (ScannerConnection& c, ScannerProcess& p, const juce::String& path, FileScanResult& r)
        : connection (c),
          process (p),
          bundlePath (path),
          result (r),
          modificationTime (juce::File (path).getLastModificationTime()),
          numMessagesHeard (c.getNumMessagesReceived())
    {
    }

    bool ReplyLoop::handle (ScannerReply& reply)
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
    }

    ReplyLoop::Ending ReplyLoop::waitForDone (double timeoutSeconds, const std::function<bool()>& stopRequested,
                                              const std::function<void (bool)>& noteWaitSlice)
    {
        for (;;)
        {
            ScannerReply reply;
            const auto waited = connection.waitForReply (reply, RunningClock::waitSliceMs);

            const auto endedLate = clock.sliceEnded (RunningClock::waitSliceMs);
            noteWaitSlice (endedLate);

            // After a stop of ours the scanner's pings may not have been read yet: it starts anew.
            if (const auto heard = connection.getNumMessagesReceived(); heard != numMessagesHeard || endedLate)
            {
                numMessagesHeard = heard;
                lastHeardSeconds = clock.getSeconds();
            }

            if (waited == ScannerConnection::WaitResult::reply && handle (reply))
                return Ending::done;

            if (stopRequested())
                return Ending::stopRequested;

            if (waited == ScannerConnection::WaitResult::connectionLost
                || (waited == ScannerConnection::WaitResult::timedOut && ! process.isRunning()))
                return Ending::scannerGone;

            // An answer that has arrived is never a time-out, however late it is read.
            if (clock.getSeconds() >= timeoutSeconds)
                return doneIsQueued() ? Ending::done : Ending::timedOut;

            if (clock.getSeconds() - lastHeardSeconds >= silenceLimitSeconds)
                return doneIsQueued() ? Ending::done : Ending::stoppedAnswering;
        }
    }

    bool ReplyLoop::doneIsQueued()
    {
        for (ScannerReply queued; connection.waitForReply (queued, 0) == ScannerConnection::WaitResult::reply;)
            if (handle (queued))
                return true;

        return false;
    }

    bool ReplyLoop::drainAfterScannerGone()
    {
        for (;;)
        {
            ScannerReply reply;

            if (connection.waitForReply (reply, drainQuietMs) != ScannerConnection::WaitResult::reply)
                return false;

            if (handle (reply))
                return true;
        }
    }

    juce::String ReplyLoop::describeTimeout (double timeoutSeconds)
    {
        return "timed out after " + RunningClock::describeSeconds (timeoutSeconds);
    }

    juce::String ReplyLoop::describeStoppedAnswering (bool processStopped)
    {
        return processStopped ? juce::String ("stopped answering: its process was stopped")
                              : "stopped answering for " + RunningClock::describeSeconds (silenceLimitSeconds);
    }

    FileScanResult::Outcome ReplyLoop::getOutcome() const noexcept
    {
        return errorText.has_value() ? FileScanResult::Outcome::reportedError : FileScanResult::Outcome::scanned;
    }

    juce::String ReplyLoop::getFailureReason() const
    {
        if (! errorText.has_value())
            return {};

        // That it found no plug-ins is all the scanner can say; what is wrong with the
        // bundle's files can be told without loading anything.
        if (! errorText->contains (ScannerMessages::noPluginsFoundError))
            return *errorText;

        const auto module = ModuleDiagnosis::check (juce::File (bundlePath));
        return module.wasOk() ? *errorText : *errorText + " (" + module.getErrorMessage() + ")";
    }
}
