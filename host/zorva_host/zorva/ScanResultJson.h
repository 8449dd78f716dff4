#pragma once

#include "FileScanResult.h"

namespace zorva
{
    /** The JSON shapes that the cache and the command line share, so that a field
        keeps its name wherever it is written.

        A plug-in: name, pluginFormatName, manufacturerName, version, fileOrIdentifier,
        uniqueId, isInstrument, category (the fields the scanner sends).
        A file: file, outcome, failureReason, scanSeconds, scannerLogFile, lastLogLines, plugins.
    */
    namespace ScanResultJson
    {
        juce::var toVar (const juce::PluginDescription& description);
        juce::var toVar (const FileScanResult& result);

        /** The outcome's JSON name: "scanned", "reportedError", "crashed", "exited", "timedOut" or "notScanned". */
        juce::String getOutcomeName (FileScanResult::Outcome outcome);

        /** These fail, rather than fill in defaults, when a field is missing or of the wrong
            type: what they read comes from a file that anybody could have changed.
        */
        juce::Result fromVar (const juce::var& value, juce::PluginDescription& description);
        juce::Result fromVar (const juce::var& value, FileScanResult& result);
        juce::Result parseOutcome (const juce::String& name, FileScanResult::Outcome& outcome);
    }
}
