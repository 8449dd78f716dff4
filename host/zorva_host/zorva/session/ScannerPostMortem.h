#pragma once

#include <zorva/results/FileScanResult.h>
#include <zorva/session/KeptLogs.h>

namespace zorva
{
    class ScannerProcess;

    /** What is left to tell of a scanner that failed: how it ended, the log it left behind
        and its last output lines. */
    struct ScannerPostMortem
    {
        struct Ending
        {
            FileScanResult::Outcome outcome = FileScanResult::Outcome::exited;   // exited or crashed
            FileScanResult::ScannerEnd end;                                      // its signal or exit status
            juce::String description;                                            // "exited with status 3", "crashed (signal 11)"
            bool unreachable = false;                                            // still ran with no connection, and we killed it
        };

        /** After the connection is gone: a scanner that is ending may take a while to be gone,
            so this says how it ended, not that the connection was lost. Only one that still
            runs, unreachable, is killed. */
        static Ending waitForEnding (ScannerProcess& process);

        /** Puts the scanner's last output lines (from its last request on, or all of them from a
            scanner that failed to start) and a kept copy of the log it left in its TMPDIR into
            the failed file's result. */
        static void report (const ScannerProcess& process, const juce::File& scannerDirectory, const KeptLogs& keptLogs,
                            FileScanResult& result);

        /** True when the scanner's output says that its own start-up failed (ScannerLog::startupFailed),
            before any request: it could not connect, or one of its threads could not be created.
            Such a scanner skips its message loop, so it opened no plug-in, whatever it was sent. */
        static bool saysItFailedToStart (const juce::StringArray& lines);

        /** After report(): a file whose scanner failed to start was never opened, so an exit, crash
            or hang of that scanner is no fault of the file's: it becomes notScanned. */
        static void excuseFailedStart (FileScanResult& result);

        /** A failed scanner's output from its last scan request line (ScannerLog::scanRequestPrefix)
            on: what it did for this file, without the start-up lines every scanner prints. */
        static juce::StringArray linesOfLastRequest (const juce::StringArray& lines);

        /** True when the scanner's lines say that it lost its coordinator and then shut down in
            order, as one does when its coordinator was stopped (Ctrl-Z, a debugger) for longer
            than the scanner waits for a ping: that says nothing about the plug-in. */
        static bool endedInOrderAfterLosingItsCoordinator (const juce::StringArray& lines);

        /** The scanner deletes its log only when it shuts down in order, so one left behind
            belongs to a scanner that died. Kept by keptLogs, named after the bundle; juce::File()
            when there is none. */
        static juce::File keepLogFile (const juce::File& scannerDirectory, const KeptLogs& keptLogs, const juce::String& bundlePath);

        /** The log a scanner or checker writes, line by line, in the TMPDIR of its launch's
            directory; juce::File() when there is none. */
        static juce::File findLogFile (const juce::File& scannerDirectory);
    };
}
