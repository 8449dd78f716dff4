#pragma once

#include <zorva/results/PluginCheckResult.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace zorva
{
    /** What scanning one plug-in bundle gave. */
    struct FileScanResult
    {
        enum class Outcome
        {
            scanned,            // "DONE" arrived and no "ERR" came with it
            reportedError,      // the scanner answered with an "ERR" (no plug-ins, an exception, ...)
            crashed,            // the scanner died from a signal before "DONE"
            exited,             // the scanner exited before "DONE"
            timedOut,           // no "DONE" within the time limit; the scanner was killed
            stoppedAnswering,   // the scanner went silent (stopped, or stuck whole) before "DONE"; it was killed
            diedAfterListing,   // listed, but a while later its scanner died of it (found when scanned again alone)
            diedAtUnload,       // listed, but its scanner crashed or exited non-zero when quitting unloaded it
            notScanned,         // no scanner could be started or reached, or the file is gone ("the file is gone: <path>")
            cancelled           // the caller gave up on the scan before it ended; shown as notScanned
        };

        /** The failureReason of a cancelled scan. */
        static constexpr const char* cancelledReason = "cancelled";

        juce::String file;                              // the bundle path, as scanned
        juce::Array<juce::PluginDescription> plugins;   // in the order the module listed them
        Outcome outcome = Outcome::scanned;

        /** Empty when scanned cleanly; otherwise in words, e.g. "crashed (signal 11)",
            "timed out after 30 s", "exited with status 3", "stopped answering: its process was
            stopped", or the scanner's "ERR" text. */
        juce::String failureReason;

        /** How a scanner that ended badly ended: the facts behind failureReason, which is made
            from them for people to read. Set for crashed, exited, diedAfterListing and diedAtUnload;
            all unknown otherwise, and in a cached result written before they were kept. */
        struct ScannerEnd
        {
            int signal = 0;                      // the signal that killed the scanner; 0: none
            int exitStatus = 0;                  // its exit status, when no signal killed it
            double secondsAfterListing = -1.0;   // diedAfterListing: how long after the file's "DONE" it died; < 0: unknown

            bool isKnown() const noexcept { return signal != 0 || exitStatus != 0 || hasSecondsAfterListing(); }
            bool hasSecondsAfterListing() const noexcept { return secondsAfterListing >= 0.0; }
        };

        ScannerEnd scannerEnd;

        /** Empty unless something happened that did not make the file fail, e.g. that a scanner
            which had served other files died while scanning it, and it then scanned cleanly alone. */
        juce::String note;

        juce::File scannerLogFile;        // the log a dead scanner left behind, if any
        juce::StringArray lastLogLines;   // the tail of a failed scanner's output
        double scanSeconds = 0.0;         // wall time of this file's scan
        bool fromCache = false;

        /** With ScanOptions::checkPlugins, each plug-in's check, in the order of plugins; empty
            when the plug-ins were not checked. */
        std::vector<PluginCheckResult> checks;

        bool failed() const noexcept { return outcome != Outcome::scanned; }

        /** False when the bundle was never scanned to the end, by no fault of its own (notScanned,
            cancelled): such a result is neither blocklisted nor cached. */
        bool saysAnythingAboutTheBundle() const noexcept
        {
            return outcome != Outcome::notScanned && outcome != Outcome::cancelled;
        }
    };
}
