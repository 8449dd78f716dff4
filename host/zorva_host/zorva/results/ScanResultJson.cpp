#include <zorva/ScanResultJson.h>

#include <limits>

namespace zorva::ScanResultJson
{
    namespace
    {
        using Outcome = FileScanResult::Outcome;

        constexpr std::pair<Outcome, const char*> outcomeNames[] {
            { Outcome::scanned,       "scanned" },
            { Outcome::reportedError, "reportedError" },
            { Outcome::crashed,       "crashed" },
            { Outcome::exited,        "exited" },
            { Outcome::timedOut,      "timedOut" },
            { Outcome::notScanned,    "notScanned" }
        };

        /** The string's bytes as they are: the writer, not JUCE, decides what is not UTF-8. */
        std::string toUtf8 (const juce::String& text)     { return text.toStdString(); }

        const Json& getField (const Json& object, const char* name)
        {
            if (! object.is_object())
                throw FieldError ("not an object where \"" + std::string (name) + "\" was expected");

            const auto field = object.find (name);

            if (field == object.end())
                throw FieldError ("\"" + std::string (name) + "\" is missing");

            return *field;
        }

        [[noreturn]] void failField (const char* name, const char* expected)
        {
            throw FieldError ("\"" + std::string (name) + "\" is not " + expected);
        }

        int getInt (const Json& object, const char* name)
        {
            const auto value = getInt64 (object, name);

            if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
                failField (name, "a 32-bit integer");

            return static_cast<int> (value);
        }

        bool getBool (const Json& object, const char* name)
        {
            const auto& value = getField (object, name);

            if (! value.is_boolean())
                failField (name, "true or false");

            return value.get<bool>();
        }

        double getDouble (const Json& object, const char* name)
        {
            const auto& value = getField (object, name);

            if (! value.is_number())
                failField (name, "a number");

            return value.get<double>();
        }

        juce::StringArray getStrings (const Json& object, const char* name)
        {
            juce::StringArray strings;

            for (const auto& value : getArray (object, name))
            {
                if (! value.is_string())
                    failField (name, "an array of strings");

                const auto& text = value.get_ref<const std::string&>();
                strings.add (juce::String::fromUTF8 (text.data(), (int) text.size()));
            }

            return strings;
        }

        template <typename Read>
        juce::Result readCatching (Read&& read)
        {
            try
            {
                read();
                return juce::Result::ok();
            }
            catch (const FieldError& e)
            {
                return juce::Result::fail (e.what());
            }
        }
    }

    juce::String getString (const Json& object, const char* name)
    {
        const auto& value = getField (object, name);

        if (! value.is_string())
            failField (name, "a string");

        const auto& text = value.get_ref<const std::string&>();
        return juce::String::fromUTF8 (text.data(), (int) text.size());
    }

    juce::int64 getInt64 (const Json& object, const char* name)
    {
        const auto& value = getField (object, name);

        // A float such as 1.5 would quietly become 1.
        if (value.is_number_integer() && (! value.is_number_unsigned() || value.get<std::uint64_t>() <= (std::uint64_t) std::numeric_limits<juce::int64>::max()))
            return value.get<juce::int64>();

        failField (name, "an integer");
    }

    const Json& getArray (const Json& object, const char* name)
    {
        const auto& value = getField (object, name);

        if (! value.is_array())
            failField (name, "an array");

        return value;
    }

    juce::String getOutcomeName (Outcome outcome)
    {
        for (const auto& [value, name] : outcomeNames)
            if (value == outcome)
                return name;

        jassertfalse;
        return {};
    }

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
        return document.dump (2, ' ', false, Json::error_handler_t::replace) + "\n";
    }

    //==============================================================================
    Json toJson (const juce::PluginDescription& description)
    {
        Json object;
        object["name"]             = toUtf8 (description.name);
        object["pluginFormatName"] = toUtf8 (description.pluginFormatName);
        object["manufacturerName"] = toUtf8 (description.manufacturerName);
        object["version"]          = toUtf8 (description.version);
        object["fileOrIdentifier"] = toUtf8 (description.fileOrIdentifier);
        object["uniqueId"]         = description.uniqueId;
        object["isInstrument"]     = description.isInstrument;
        object["category"]         = toUtf8 (description.category);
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
        object["file"]           = toUtf8 (result.file);
        object["outcome"]        = toUtf8 (getOutcomeName (result.outcome));
        object["failureReason"]  = toUtf8 (result.failureReason);
        object["scanSeconds"]    = result.scanSeconds;
        object["scannerLogFile"] = result.scannerLogFile == juce::File() ? std::string() : toUtf8 (result.scannerLogFile.getFullPathName());
        object["lastLogLines"]   = std::move (lastLogLines);
        object["plugins"]        = std::move (plugins);
        return object;
    }

    //==============================================================================
    juce::Result fromJson (const Json& value, juce::PluginDescription& description)
    {
        description = {};

        return readCatching ([&]
        {
            description.name             = getString (value, "name");
            description.descriptiveName  = description.name;
            description.pluginFormatName = getString (value, "pluginFormatName");
            description.manufacturerName = getString (value, "manufacturerName");
            description.version          = getString (value, "version");
            description.fileOrIdentifier = getString (value, "fileOrIdentifier");
            description.uniqueId         = getInt (value, "uniqueId");
            description.isInstrument     = getBool (value, "isInstrument");
            description.category         = getString (value, "category");
        });
    }

    juce::Result fromJson (const Json& value, FileScanResult& result)
    {
        result = {};

        const auto read = readCatching ([&]
        {
            result.file = getString (value, "file");
            result.failureReason = getString (value, "failureReason");
            result.scanSeconds = getDouble (value, "scanSeconds");

            if (const auto logFile = getString (value, "scannerLogFile"); juce::File::isAbsolutePath (logFile))
                result.scannerLogFile = juce::File (logFile);

            result.lastLogLines = getStrings (value, "lastLogLines");

            if (const auto outcome = parseOutcome (getString (value, "outcome"), result.outcome); outcome.failed())
                throw FieldError (outcome.getErrorMessage().toStdString());

            for (const auto& plugin : getArray (value, "plugins"))
            {
                juce::PluginDescription description;

                if (const auto parsed = fromJson (plugin, description); parsed.failed())
                    throw FieldError ("plug-in: " + parsed.getErrorMessage().toStdString());

                result.plugins.add (description);
            }
        });

        if (read.wasOk() && result.file.isEmpty())
            return juce::Result::fail ("file: empty path");

        return read;
    }
}
