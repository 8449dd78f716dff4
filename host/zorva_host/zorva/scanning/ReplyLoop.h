#pragma once

#include <zorva/results/FileScanResult.h>
#include <zorva/process/RunningClock.h>

#include <functional>
#include <optional>

namespace zorva
{
    class ScannerConnection;
    class ScannerProcess;
    struct ScannerReply;

    /** Takes the replies to one "SCNO" into a result and waits for its "DONE" against the
        file's time limit, counted on the running-time clock from construction.

        A "PLUG" adds its plug-in to the result; the first "ERR" (or a reply that does not
        parse, which is dropped, never misread) fails the file once "DONE" comes.
    */
    class ReplyLoop
    {
    public:
        ReplyLoop (ScannerConnection& connection, ScannerProcess& process,
                   const juce::String& bundlePath, FileScanResult& result);

        enum class Ending
        {
            done,               // "DONE" arrived
            stopRequested,      // stopRequested() returned true first
            timedOut,           // the time limit passed with no "DONE" among the replies that had come
            stoppedAnswering,   // the scanner still runs but sent nothing, not even a ping, for silenceLimitSeconds
            scannerGone         // the connection was lost, or the scanner ended without it
        };

        Ending waitForDone (double timeoutSeconds, const std::function<bool()>& stopRequested,
                            const std::function<void (bool endedLate)>& noteWaitSlice);

        /** A scanner pings every second from a thread of its own, whatever its plug-in does; one
            silent for this long while we ran is stopped (SIGSTOP) or stuck as a whole. Shorter
            than the pipe's read time-out, after which the connection would count as lost. */
        static constexpr double silenceLimitSeconds = 5.0;

        /** The failure of a file whose "DONE" did not come within its time limit (timedOut):
            "timed out after 30 s", "timed out after 2.5 s". */
        static juce::String describeTimeout (double timeoutSeconds);

        /** The failure of a file whose scanner went silent while scanning it (stoppedAnswering):
            "stopped answering: its process was stopped", or "stopped answering for 5 s" when it
            was stuck as a whole. */
        static juce::String describeStoppedAnswering (bool processStopped);

        /** After scannerGone: what the scanner sent just before may still be in the pipe.
            True if its "DONE" was among it. */
        bool drainAfterScannerGone();

        /** Once "DONE" came: scanned, or reportedError with the error text. */
        FileScanResult::Outcome getOutcome() const noexcept;
        juce::String getFailureReason() const;

    private:
        bool handle (ScannerReply& reply);
        bool doneIsQueued();

        ScannerConnection& connection;
        ScannerProcess& process;
        const juce::String bundlePath;
        FileScanResult& result;

        const juce::Time modificationTime;
        RunningClock clock;
        int numMessagesHeard = 0;
        double lastHeardSeconds = 0.0;   // on clock
        std::optional<juce::String> errorText;
    };
}
