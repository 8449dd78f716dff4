#pragma once

#include <zorva/results/FileScanResult.h>

#include <simdjson.h>

#include <string_view>
#include <unordered_map>

namespace zorva
{
    /** Reads back what ScanResultJson writes, from a parsed document.

        The cache is read on every run and holds an entry per bundle, so it is parsed with
        simdjson, which reads a cache of some hundred bundles in a tenth of the time a
        tree of nlohmann values takes to build. Writing stays with ScanResultJson.

        What is read comes from a file that anybody could have changed: the readers fail,
        rather than fill in defaults, when a field is missing or of the wrong type, and
        the failure names the field and what it should have been.
    */
    namespace ScanResultReader
    {
        using Element = simdjson::dom::element;

        /** Which members of a description a plug-in holds. */
        enum class PluginMembers
        {
            all,         // what ScanResultJson writes
            firstEight   // what the cache's version 1 kept, the eight of a "PLUG"; descriptiveName becomes the name
        };

        /** Gives equal texts of one document one juce::String.

            A cache's descriptions repeat their format, manufacturer, category and version, and
            every plug-in's file is its bundle's: shared, each of those costs no allocation of
            its own, neither when read nor when freed. Lives no longer than the parsed document,
            whose text it keeps views of.
        */
        class SharedStrings
        {
        public:
            juce::String get (std::string_view text);

        private:
            std::unordered_map<std::string_view, juce::String> strings;
        };

        /** With 'shared', the strings read are taken from it. */
        juce::Result read (Element value, juce::PluginDescription& description, PluginMembers members = PluginMembers::all,
                           SharedStrings* shared = nullptr);
        /** A file's plug-ins either all have their "check" or none has: then checks stays empty. */
        juce::Result read (Element value, FileScanResult& result, PluginMembers members = PluginMembers::all,
                           SharedStrings* shared = nullptr);
        juce::Result read (Element value, PluginCheckResult& check, SharedStrings* shared = nullptr);
        /** A result's "scannerEnd"; without secondsAfterListing, that stays unknown. */
        juce::Result read (Element value, FileScanResult::ScannerEnd& end);

        juce::Result readString (Element object, const char* name, juce::String& value, SharedStrings* shared = nullptr);
        juce::Result readInt64 (Element object, const char* name, juce::int64& value);
        juce::Result readArray (Element object, const char* name, simdjson::dom::array& value);
    }
}
