/*
 * Writes scan results as JSON and maps outcomes to and from their names. The toJson overload for a
 * whole result calls the one for a single plug-in for each entry, and toText turns a finished
 * document into text. Names go through one table in both directions, so what is written here and
 * what ScanResultReader parses share one spelling.
 */
#include <zorva/results/ScanResultJson.h>

namespace zorva::ScanResultJson
{
    namespace
    {
        using Outcome = FileScanResult::Outcome;

        // Both lookups walk this from the top and take the first match, so row order matters. Were
        // cancelled moved above notScanned, a stored "notScanned" would read back as cancelled.
        constexpr std::pair<Outcome, const char*> outcomeNames[] {
            { Outcome::scanned, "scanned" },
            { Outcome::reportedError, "reportedError" },
            { Outcome::crashed, "crashed" },
            { Outcome::exited, "exited" },
            { Outcome::timedOut, "timedOut" },
            { Outcome::stoppedAnswering, "stoppedAnswering" },
            { Outcome::diedAfterListing, "diedAfterListing" },
            { Outcome::diedAtUnload, "diedAtUnload" },
            { Outcome::notScanned, "notScanned" },
            { Outcome::cancelled, "notScanned" }   // as before it was an outcome of its own; reads back as notScanned
        };

        /** The string's bytes as they are: the writer, not JUCE, decides what is not UTF-8. */
        std::string toUtf8 (const juce::String& text) { return text.toStdString(); }
    }

    juce::String getOutcomeName (Outcome outcome)
    {
        for (const auto& [value, name] : outcomeNames)
            if (value == outcome)
                return name;

        // Reached only by a value without a row: a debug build stops here, a release build returns
        // an empty name, which parseOutcome refuses.
        jassertfalse;
        return {};
    }

    // The match is exact, case included; outcome is left untouched when no row fits.
    juce::Result parseOutcome (const juce::String& name, Outcome& outcome)
    {
        for (const auto& [value, valueName] : outcomeNames)
        {
            if (name == valueName)
            {
                outcome = value;
                return juce::Result::ok();
            }
        }

        return juce::Result::fail ("unknown outcome \"" + name + "\"");
    }

    std::string toText (const Json& document)
    {
        // With the default handler dump throws on a string that is not UTF-8, so one odd plug-in
        // name would cost the whole document. With replace the bad bytes become U+FFFD.
        return document.dump (2, ' ', false, Json::error_handler_t::replace) + "\n";
    }

    //==============================================================================
    Json toJson (const juce::PluginDescription& description)
    {
        Json object;
        object["name"] = toUtf8 (description.name);
        object["pluginFormatName"] = toUtf8 (description.pluginFormatName);
        object["manufacturerName"] = toUtf8 (description.manufacturerName);
        object["version"] = toUtf8 (description.version);
        object["fileOrIdentifier"] = toUtf8 (description.fileOrIdentifier);
        object["uniqueId"] = description.uniqueId;
        object["isInstrument"] = description.isInstrument;
        object["category"] = toUtf8 (description.category);
        object["descriptiveName"] = toUtf8 (description.descriptiveName);
        object["deprecatedUid"] = description.deprecatedUid;
        object["numInputChannels"] = description.numInputChannels;
        object["numOutputChannels"] = description.numOutputChannels;
        object["hasSharedContainer"] = description.hasSharedContainer;
        object["hasARAExtension"] = description.hasARAExtension;
        return object;
    }

    Json toJson (const FileScanResult& result)
    {
        auto plugins = Json::array();

        for (const auto& description : result.plugins)
            plugins.push_back (toJson (description));

        auto lastLogLines = Json::array();

        for (const auto& line : result.lastLogLines)
            lastLogLines.push_back (toUtf8 (line));

        Json object;
        object["file"] = toUtf8 (result.file);
        object["outcome"] = toUtf8 (getOutcomeName (result.outcome));
        object["failureReason"] = toUtf8 (result.failureReason);
        object["scanSeconds"] = result.scanSeconds;
        // An unset log file is written as an empty string, not left out: the reader fails on a
        // missing key, but takes a path that is not absolute as unset.
        object["scannerLogFile"] = result.scannerLogFile == juce::File() ? std::string() : toUtf8 (result.scannerLogFile.getFullPathName());
        object["lastLogLines"] = std::move (lastLogLines);
        object["plugins"] = std::move (plugins);

        if (result.note.isNotEmpty())
            object["note"] = toUtf8 (result.note);

        return object;
    }
}
