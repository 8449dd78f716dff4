/*
 * Fills plug-in descriptions and scan results from parsed JSON, checking that each field it asks
 * for is present and of the right type. The getters go through getField and throw FieldError at
 * the first problem; the two read overloads run them inside readCatching, which turns that into a
 * failed juce::Result. Code that calls getString, getInt64 or getArray directly has to catch
 * FieldError itself. A whole result reads its plug-ins through the other overload, so one bad
 * plug-in fails the whole result.
 */
#include <zorva/results/ScanResultReader.h>
#include <zorva/results/ScanResultJson.h>

#include <limits>

namespace zorva::ScanResultReader
{
    namespace
    {
        Element getField (Element object, const char* name)
        {
            simdjson::dom::object fields;

            // Tested apart from the missing key below, so that a value of the wrong kind, such as
            // an array where a plug-in belongs, gets its own message.
            if (object.get (fields) != simdjson::SUCCESS)
                throw FieldError ("not an object where \"" + std::string (name) + "\" was expected");

            Element field;

            if (fields[name].get (field) != simdjson::SUCCESS)
                throw FieldError ("\"" + std::string (name) + "\" is missing");

            return field;
        }

        [[noreturn]] void failField (const char* name, const char* expected)
        {
            throw FieldError ("\"" + std::string (name) + "\" is not " + expected);
        }

        juce::String toString (std::string_view text)
        {
            // simdjson has checked the whole document is UTF-8.
            return juce::String::fromUTF8 (text.data(), (int) text.size());
        }

        int getInt (Element object, const char* name)
        {
            const auto value = getInt64 (object, name);

            // The value is fetched as 64 bits first so that the range can be tested before
            // narrowing: 2147483648 fails here, where a bare cast would turn it into a negative
            // number.
            if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
                failField (name, "a 32-bit integer");

            return static_cast<int> (value);
        }

        bool getBool (Element object, const char* name)
        {
            bool value = false;

            if (getField (object, name).get (value) != simdjson::SUCCESS)
                failField (name, "true or false");

            return value;
        }

        double getDouble (Element object, const char* name)
        {
            double value = 0.0;

            // simdjson converts integers here as well, so a time written as 3 reads as 3.0.
            if (getField (object, name).get (value) != simdjson::SUCCESS)
                failField (name, "a number");

            return value;
        }

        juce::StringArray getStrings (Element object, const char* name)
        {
            juce::StringArray strings;

            // An empty array gives an empty list; a single element that is not a string fails the
            // whole field.
            for (const auto value : getArray (object, name))
            {
                std::string_view text;

                if (value.get (text) != simdjson::SUCCESS)
                    failField (name, "an array of strings");

                strings.add (toString (text));
            }

            return strings;
        }

        // Runs readFields and reports a FieldError as a failure. Other exceptions pass through to
        // the caller, and whatever was assigned before the throw stays assigned.
        template <typename Read>
        juce::Result readCatching (Read&& readFields)
        {
            try
            {
                readFields();
                return juce::Result::ok();
            }
            catch (const FieldError& e)
            {
                return juce::Result::fail (e.what());
            }
        }
    }

    juce::String getString (Element object, const char* name)
    {
        std::string_view text;

        if (getField (object, name).get (text) != simdjson::SUCCESS)
            failField (name, "a string");

        // The view points into simdjson's own buffer, so the text is copied into a String that may
        // outlive the parsed document.
        return toString (text);
    }

    juce::int64 getInt64 (Element object, const char* name)
    {
        // Only integers: a float such as 1.5 would quietly become 1, and simdjson keeps
        // an integer beyond int64's range as uint64, which is no int64 either.
        int64_t value = 0;

        if (const auto field = getField (object, name); ! field.is_int64() || field.get (value) != simdjson::SUCCESS)
            failField (name, "an integer");

        return value;
    }

    simdjson::dom::array getArray (Element object, const char* name)
    {
        simdjson::dom::array array;

        if (getField (object, name).get (array) != simdjson::SUCCESS)
            failField (name, "an array");

        return array;
    }

    //==============================================================================
    juce::Result read (Element value, juce::PluginDescription& description)
    {
        // Cleared first so that nothing from an earlier use shows through. After a failure the
        // fields read before the bad one are still set, so the description is only meaningful when
        // the Result is ok.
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

    juce::Result read (Element value, FileScanResult& result)
    {
        result = {};

        const auto readResult = readCatching ([&]
        {
            result.file = getString (value, "file");
            result.failureReason = getString (value, "failureReason");
            result.scanSeconds = getDouble (value, "scanSeconds");

            // juce::File must be given an absolute path, so an empty or relative one leaves
            // scannerLogFile unset instead of failing the read.
            if (const auto logFile = getString (value, "scannerLogFile"); juce::File::isAbsolutePath (logFile))
                result.scannerLogFile = juce::File (logFile);

            result.lastLogLines = getStrings (value, "lastLogLines");

            // parseOutcome reports by Result; rethrowing its message lets an unknown name leave
            // through readCatching like a bad field.
            if (const auto outcome = ScanResultJson::parseOutcome (getString (value, "outcome"), result.outcome); outcome.failed())
                throw FieldError (outcome.getErrorMessage().toStdString());

            for (const auto plugin : getArray (value, "plugins"))
            {
                juce::PluginDescription description;

                // The inner read has already caught its own FieldError, so its failure is thrown
                // again with a prefix, for example: plug-in: "version" is missing.
                if (const auto parsed = read (plugin, description); parsed.failed())
                    throw FieldError ("plug-in: " + parsed.getErrorMessage().toStdString());

                result.plugins.add (description);
            }
        });

        // Tested last, so an error found while reading is reported in preference to this one.
        if (readResult.wasOk() && result.file.isEmpty())
            return juce::Result::fail ("file: empty path");

        return readResult;
    }
}
