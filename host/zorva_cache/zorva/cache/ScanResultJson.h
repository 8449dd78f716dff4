#pragma once

#include <zorva/results/FileScanResult.h>

#include <nlohmann/json.hpp>

namespace zorva
{
    /** JSON whose objects keep their fields in the order they were set. */
    using Json = nlohmann::ordered_json;

    /** The JSON shapes that the cache and the command line share, so that a field
        keeps its name wherever it is written. The cache reads them back with
        ScanResultReader.

        The module's own header, which zorva_host.h leaves out, so that nlohmann reaches
        no host's includes; zorva-scan includes it by path.

        A plug-in: the members of juce::PluginDescription under their own names, but for the
        two times, which a host sets itself: name, pluginFormatName, manufacturerName, version,
        fileOrIdentifier, uniqueId, isInstrument, category (the eight of a "PLUG"), then
        descriptiveName, deprecatedUid, numInputChannels, numOutputChannels, hasSharedContainer
        and hasARAExtension.
        A file: file, outcome, failureReason, scanSeconds, scannerLogFile, lastLogLines, plugins;
        when the file's plug-ins were checked, each plug-in also has its "check"; when its scanner
        ended badly, "scannerEnd": how it ended (signal, exitStatus, and secondsAfterListing when
        known), the facts that failureReason puts in words and that code reads instead of them.
        A check: result ("ok", "failed" or "not checked"), step, failure, createMs, prepareMs,
        cpuShare (of real time, per block), latencySamples, tailMs, parameters, buses, and a note
        when there is one. A figure the check did not measure (it failed before) is left out.
    */
    namespace ScanResultJson
    {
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
            (createMs and prepareMs in milliseconds, cpuShare as a fraction); a reader multiplies
            them back into the report's units. */
        constexpr double microsecondsPerMillisecond = PluginCheckResult::Figures::microsecondsPerMillisecond;
        constexpr double costUnitsPerShare = PluginCheckResult::Figures::costUnitsPerShare;

        /** Strict JSON text in UTF-8, whatever bytes the strings hold: control characters
            escaped, bytes that are not UTF-8 replaced by U+FFFD, LF line ends and a final one.
            Plug-ins print what they like, and it ends up in lastLogLines.
        */
        std::string toText (const Json& document);
    }
}
