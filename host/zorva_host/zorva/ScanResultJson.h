#pragma once

#include <zorva/FileScanResult.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace zorva
{
    /** JSON whose objects keep their fields in the order they were set. */
    using Json = nlohmann::ordered_json;

    /** The JSON shapes that the cache and the command line share, so that a field
        keeps its name wherever it is written.

        A plug-in: name, pluginFormatName, manufacturerName, version, fileOrIdentifier,
        uniqueId, isInstrument, category (the fields the scanner sends).
        A file: file, outcome, failureReason, scanSeconds, scannerLogFile, lastLogLines, plugins.
    */
    namespace ScanResultJson
    {
        Json toJson (const juce::PluginDescription& description);
        Json toJson (const FileScanResult& result);

        /** The outcome's JSON name: "scanned", "reportedError", "crashed", "exited", "timedOut" or "notScanned". */
        juce::String getOutcomeName (FileScanResult::Outcome outcome);

        /** These fail, rather than fill in defaults, when a field is missing or of the wrong
            type: what they read comes from a file that anybody could have changed.
        */
        juce::Result fromJson (const Json& value, juce::PluginDescription& description);
        juce::Result fromJson (const Json& value, FileScanResult& result);
        juce::Result parseOutcome (const juce::String& name, FileScanResult::Outcome& outcome);

        /** Strict JSON text in UTF-8, whatever bytes the strings hold: control characters
            escaped, bytes that are not UTF-8 replaced by U+FFFD, LF line ends and a final one.
            Plug-ins print what they like, and it ends up in lastLogLines.
        */
        std::string toText (const Json& document);

        //==============================================================================
        /** What the field getters throw: names the field and what it should have been. */
        struct FieldError  : std::runtime_error
        {
            using std::runtime_error::runtime_error;
        };

        juce::String getString (const Json& object, const char* name);
        juce::int64 getInt64 (const Json& object, const char* name);
        const Json& getArray (const Json& object, const char* name);
    }
}
