#pragma once

#include <zorva/results/FileScanResult.h>

#include <nlohmann/json.hpp>

namespace zorva
{
    /** JSON whose objects keep their fields in the order they were set. */
    using Json = nlohmann::ordered_json;

    /** The JSON shapes that the cache and the command line share, so that a field
        keeps its name wherever it is written. The cache reads them back with
        ScanResultReader; both take the names from Key below.

        The module's own header, which zorva_host.h leaves out, so that nlohmann reaches
        no host's includes; zorva-scan includes it by path.

        A plug-in: the members of juce::PluginDescription under their own names, in the order
        of ScannerMessages::forEachDescriptionMember (the eight of a "PLUG", then the rest of
        a "DESC"); the two times, which a host sets itself, are left out.
        A file: its Key members in their order; when the file's plug-ins were checked, each
        plug-in also has its "check"; when its scanner ended badly, "scannerEnd": how it ended
        (signal, exitStatus, and secondsAfterListing when known), the facts that failureReason
        puts in words and that code reads instead of them.
        A check: result ("ok", "failed" or "not checked") and its figures, a note when there
        is one, and "steps": each step that ran, in order, as { "step", "ms" }. A figure the
        check did not measure (it failed before) is left out.
    */
    namespace ScanResultJson
    {
        /** The names of the members of these objects, other than a description's, in the order
            they are written. */
        namespace Key
        {
            // A file
            constexpr const char* file = "file";
            constexpr const char* outcome = "outcome";
            constexpr const char* failureReason = "failureReason";
            constexpr const char* scanSeconds = "scanSeconds";
            constexpr const char* scannerLogFile = "scannerLogFile";
            constexpr const char* lastLogLines = "lastLogLines";
            constexpr const char* plugins = "plugins";
            constexpr const char* check = "check";             // in each of the plug-ins, when they were checked
            constexpr const char* scannerEnd = "scannerEnd";   // only when the scanner ended badly
            constexpr const char* note = "note";               // of a file or of a check, only when there is one

            // How a scanner ended
            constexpr const char* signal = "signal";
            constexpr const char* exitStatus = "exitStatus";
            constexpr const char* secondsAfterListing = "secondsAfterListing";   // only when known

            // A check
            constexpr const char* result = "result";
            constexpr const char* step = "step";
            constexpr const char* failure = "failure";
            constexpr const char* createMs = "createMs";
            constexpr const char* prepareMs = "prepareMs";
            constexpr const char* cpuShare = "cpuShare";   // of real time, per block
            constexpr const char* latencySamples = "latencySamples";
            constexpr const char* tailMs = "tailMs";
            constexpr const char* parameters = "parameters";
            constexpr const char* buses = "buses";
            constexpr const char* emulatedMidiParameters = "emulatedMidiParameters";   // JUCE's stand-ins for MIDI controllers
            constexpr const char* peakMemoryMB = "peakMemoryMB";                       // the checker's resident memory at its most
            constexpr const char* steps = "steps";    // each step that ran: { step, ms }
            constexpr const char* stepMs = "ms";
        }

        Json toJson (const juce::PluginDescription& description);
        Json toJson (const FileScanResult& result);
        Json toJson (const PluginCheckResult& check);
        Json toJson (const FileScanResult::ScannerEnd& end);

        /** The outcome's JSON name: "scanned", "reportedError", "crashed", "exited", "timedOut",
            "stoppedAnswering", "diedAfterListing", "diedAtUnload" or "notScanned". */
        juce::String getOutcomeName (FileScanResult::Outcome outcome);

        /** The outcome that getOutcomeName() names. */
        juce::Result parseOutcome (const juce::String& name, FileScanResult::Outcome& outcome);

        /** A check's "result": "ok", "failed" or "not checked". */
        juce::String getCheckOutcomeName (PluginCheckResult::Outcome outcome);
        juce::Result parseCheckOutcome (const juce::String& name, PluginCheckResult::Outcome& outcome);

        /** What the figures of a check are written in: those of PluginCheckResult::Figures
            (createMs and prepareMs in milliseconds, cpuShare as a fraction, peakMemoryMB in MB of
            1024 kB); a reader multiplies them back into the report's units. */
        constexpr double microsecondsPerMillisecond = PluginCheckResult::Figures::microsecondsPerMillisecond;
        constexpr double costUnitsPerShare = PluginCheckResult::Figures::costUnitsPerShare;
        constexpr double kilobytesPerMegabyte = PluginCheckResult::Figures::kilobytesPerMegabyte;

        /** Strict JSON text in UTF-8, whatever bytes the strings hold: control characters
            escaped, bytes that are not UTF-8 replaced by U+FFFD, LF line ends and a final one.
            Plug-ins print what they like, and it ends up in lastLogLines.
        */
        std::string toText (const Json& document);
    }
}
