/*
 * Converts scan results and plug-in descriptions to JSON values and back under fixed field names.
 * A file's conversion calls the plug-in one for each list element, and outcomes travel as names
 * through one table that serves both directions. Reading gathers failures in a field reader and
 * reports them at the end, so the output may be partly filled when a call fails.
 */
#include "ScanResultJson.h"
#include "JsonFields.h"

namespace zorva::ScanResultJson
{
namespace
{
    using Outcome = FileScanResult::Outcome;

    // These names are part of the stored format: after renaming one, files that hold the old name
    // no longer load. A new outcome needs a row here to be written and read.
    constexpr std::pair<Outcome, const char*> outcomeNames[] {
        { Outcome::scanned,       "scanned" },
        { Outcome::reportedError, "reportedError" },
        { Outcome::crashed,       "crashed" },
        { Outcome::exited,        "exited" },
        { Outcome::timedOut,      "timedOut" },
        { Outcome::notScanned,    "notScanned" }
    };
}

juce::String getOutcomeName (Outcome outcome)
{
    for (const auto& [value, name] : outcomeNames)
        if (value == outcome)
            return name;

    // An outcome without a row asserts in debug builds; otherwise it gives an empty name, which
    // parseOutcome() refuses.
    jassertfalse;
    return {};
}

// On an unknown name, outcome keeps the value it had.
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

//==============================================================================
juce::var toVar (const juce::PluginDescription& description)
{
    JsonObjectBuilder object;
    object.set ("name", description.name);
    object.set ("pluginFormatName", description.pluginFormatName);
    object.set ("manufacturerName", description.manufacturerName);
    object.set ("version", description.version);
    object.set ("fileOrIdentifier", description.fileOrIdentifier);
    object.set ("uniqueId", description.uniqueId);
    object.set ("isInstrument", description.isInstrument);
    object.set ("category", description.category);
    return object.get();
}

juce::var toVar (const FileScanResult& result)
{
    juce::Array<juce::var> plugins;

    for (const auto& description : result.plugins)
        plugins.add (toVar (description));

    JsonObjectBuilder object;
    object.set ("file", result.file);
    object.set ("outcome", getOutcomeName (result.outcome));
    object.set ("failureReason", result.failureReason);
    object.set ("scanSeconds", result.scanSeconds);
    // No log is written as an empty string, which fromVar() turns back into an empty File.
    object.set ("scannerLogFile", result.scannerLogFile == juce::File() ? juce::String() : result.scannerLogFile.getFullPathName());
    // Qualified because the toVar() overloads of this namespace hide the outer one.
    object.set ("lastLogLines", zorva::toVar (result.lastLogLines));
    object.set ("plugins", plugins);
    return object.get();
}

//==============================================================================
juce::Result fromVar (const juce::var& value, juce::PluginDescription& description)
{
    JsonFieldReader reader (value, "plug-in");
    // Members that are not in the JSON get their defaults, except descriptiveName, which is copied
    // from the name.
    description = {};
    description.name             = reader.getString ("name");
    description.descriptiveName  = description.name;
    description.pluginFormatName = reader.getString ("pluginFormatName");
    description.manufacturerName = reader.getString ("manufacturerName");
    description.version          = reader.getString ("version");
    description.fileOrIdentifier = reader.getString ("fileOrIdentifier");
    description.uniqueId         = reader.getInt ("uniqueId");
    description.isInstrument     = reader.getBool ("isInstrument");
    description.category         = reader.getString ("category");
    return reader.getResult();
}

juce::Result fromVar (const juce::var& value, FileScanResult& result)
{
    JsonFieldReader reader (value, "file");
    result = {};
    result.file = reader.getString ("file");
    result.failureReason = reader.getString ("failureReason");
    result.scanSeconds = reader.getDouble ("scanSeconds");

    // The check comes first because juce::File asserts on a relative path; such a value, like an
    // empty one, leaves the log file unset.
    if (const auto logFile = reader.getString ("scannerLogFile"); juce::File::isAbsolutePath (logFile))
        result.scannerLogFile = juce::File (logFile);

    result.lastLogLines = reader.getStrings ("lastLogLines");

    // The name is read before the condition is tested. If the field is missing, that failure
    // stands and no complaint about an unknown outcome is added to it.
    if (const auto outcome = parseOutcome (reader.getString ("outcome"), result.outcome); reader.getResult().wasOk())
        reader.check (outcome);

    for (const auto& plugin : reader.getArray ("plugins"))
    {
        juce::PluginDescription description;
        // A bad plug-in does not end the loop, but its failure makes the whole file's result fail.
        reader.check (fromVar (plugin, description));
        result.plugins.add (description);
    }

    // The path is the key ScanCache files the entry under, so an empty one is refused; field
    // failures take precedence.
    if (reader.getResult().wasOk() && result.file.isEmpty())
        return juce::Result::fail ("file: empty path");

    return reader.getResult();
}
}
