/*
 * Reads result objects out of a parsed simdjson document into the scan's own types. Fields reads
 * one member after another and skips the rest once one has failed, so a reader can chain its
 * members and look at the result at the end. The reader of a file hands each plug-in, check and
 * scanner end to its own reader and puts the place in front of the message. One SharedStrings can
 * be passed down through them, so that repeated texts share a string. A failed read can leave its
 * output partly filled, so the Result has to be looked at first.
 */
#include <zorva/cache/ScanResultReader.h>
#include <zorva/cache/ScanResultJson.h>

#include <zorva/ScannerMessages.h>

#include <cmath>
#include <limits>
#include <string>

namespace zorva::ScanResultReader
{
    namespace
    {
        namespace Key = ScanResultJson::Key;

        // Gives messages such as "scanSeconds" is not a number.
        juce::Result fieldIsNot (const char* name, const char* expected)
        {
            return juce::Result::fail ("\"" + juce::String (name) + "\" is not " + expected);
        }

        // Finds a member by name, so the order in the document does not matter. A member that is
        // null counts as found here and fails later, when its type is asked for.
        juce::Result getField (Element object, const char* name, Element& field)
        {
            simdjson::dom::object fields;

            if (object.get (fields) != simdjson::SUCCESS)
                return juce::Result::fail ("not an object where \"" + juce::String (name) + "\" was expected");

            if (fields[name].get (field) != simdjson::SUCCESS)
                return juce::Result::fail ("\"" + juce::String (name) + "\" is missing");

            return juce::Result::ok();
        }

        // Either way the returned string holds its own copy of the text and may outlive the
        // document; shared only saves making that copy again.
        juce::String toString (std::string_view text, SharedStrings* shared)
        {
            if (shared != nullptr)
                return shared->get (text);

            // simdjson has checked the whole document is UTF-8.
            return juce::String::fromUTF8 (text.data(), (int) text.size());
        }

        /** Reads a field of the simdjson type T, or says what it should have been. */
        template <typename T>
        juce::Result readAs (Element object, const char* name, T& value, const char* expected)
        {
            Element field;

            if (auto found = getField (object, name, field); found.failed())
                return found;

            // simdjson gives an integer as a double when asked, so a scanSeconds of 3 reads as
            // 3.0. A number in quotes is not converted and fails.
            return field.get (value) == simdjson::SUCCESS ? juce::Result::ok() : fieldIsNot (name, expected);
        }

        /** False only for an object that lacks the member. */
        bool isThere (Element object, const char* name)
        {
            // Something that is not an object counts as having the member, so the read that
            // follows reports the fault instead of passing it over as absent.
            simdjson::dom::object fields;
            return ! (object.get (fields) == simdjson::SUCCESS && fields[name].error() == simdjson::NO_SUCH_FIELD);
        }

        /** The fields of one object, read in turn until the first that fails. */
        class Fields
        {
        public:
            Fields (Element o, SharedStrings* s) : object (o), shared (s) {}

            // The type of the destination picks the overload. That lets the visitor in the
            // description reader, and getIfThere, call get (name, member) without knowing the
            // member's type.
            Fields& get (const char* name, juce::String& value)
            {
                return next ([&] { return readString (object, name, value, shared); });
            }
            Fields& get (const char* name, bool& value)
            {
                return next ([&] { return readAs (object, name, value, "true or false"); });
            }
            Fields& get (const char* name, double& value)
            {
                return next ([&] { return readAs (object, name, value, "a number"); });
            }

            Fields& get (const char* name, int& value)
            {
                return next ([&] {
                    juce::int64 wide = 0;

                    if (auto read = readInt64 (object, name, wide); read.failed())
                        return read;

                    // Checked before narrowing: 3000000000 fits an int64 but not an int, and is
                    // refused here instead of wrapping to a negative number.
                    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
                        return fieldIsNot (name, "a 32-bit integer");

                    value = static_cast<int> (wide);
                    return juce::Result::ok();
                });
            }

            Fields& get (const char* name, juce::StringArray& strings)
            {
                return next ([&] {
                    simdjson::dom::array array;

                    if (auto read = readArray (object, name, array); read.failed())
                        return read;

                    for (const auto value : array)
                    {
                        std::string_view text;

                        if (value.get (text) != simdjson::SUCCESS)
                            return fieldIsNot (name, "an array of strings");

                        // Appends, without clearing first, so the array passed in should be empty.
                        // When a later element is not a string, those before it stay.
                        strings.add (toString (text, shared));
                    }

                    return juce::Result::ok();
                });
            }

            /** A figure written in other units (see ScanResultJson): back in the report's whole units. */
            Fields& getScaled (const char* name, int& value, double unitsPerValue)
            {
                return next ([&] {
                    double written = 0.0;

                    if (auto read = readAs (object, name, written, "a number"); read.failed())
                        return read;

                    // Rounding undoes the error of the division when writing. 1005 microseconds
                    // are written as 1.005, and 1.005 * 1000 in doubles is just below 1005, so a
                    // bare cast would give 1004.
                    const auto scaled = std::round (written * unitsPerValue);

                    // Has to come before the cast, as converting a double outside int's range is
                    // undefined. The multiplication can itself overflow: 1e308 times 1000 is
                    // infinity.
                    if (! std::isfinite (scaled) || scaled < std::numeric_limits<int>::min() || scaled > std::numeric_limits<int>::max())
                        return fieldIsNot (name, "a number in range");

                    value = static_cast<int> (scaled);
                    return juce::Result::ok();
                });
            }

            /** A scaled figure that only some objects have (a check leaves out what it did not measure). */
            Fields& getScaledIfThere (const char* name, int& value, double unitsPerValue)
            {
                // When the member is absent, value is left alone and keeps what its fresh object
                // started with. When it is there, it must be a number in range like a required
                // one.
                return isThere (object, name) ? getScaled (name, value, unitsPerValue) : *this;
            }

            /** A member that only some objects have; when there, of its type. */
            template <typename Value>
            Fields& getIfThere (const char* name, Value& value)
            {
                if (! isThere (object, name))
                    return *this;

                return get (name, value);
            }

            // Every read of a member goes through here, so the first failure is the one kept. The
            // callable runs at once or not at all: lambdas may capture by reference, and a step
            // may use what an earlier one read, as parsing an outcome uses its name.
            template <typename Read>
            Fields& next (Read&& read)
            {
                if (result.wasOk())
                    result = read();

                return *this;
            }

            // Starts as ok, so a chain in which every optional member is absent succeeds.
            juce::Result result = juce::Result::ok();

        private:
            Element object;
            SharedStrings* shared;
        };
    }

    juce::String SharedStrings::get (std::string_view text)
    {
        // One lookup both finds and inserts, and only a new text is converted. The key is a view
        // into the document, so the map is no longer usable once the parser's buffers are reused
        // or freed.
        const auto [it, isNew] = strings.try_emplace (text);

        // simdjson has checked the whole document is UTF-8.
        if (isNew)
            it->second = juce::String::fromUTF8 (text.data(), (int) text.size());

        // Copying a juce::String shares its reference-counted text, so a repeat costs no
        // allocation and stays valid after the map is gone.
        return it->second;
    }

    juce::Result readString (Element object, const char* name, juce::String& value, SharedStrings* shared)
    {
        std::string_view text;

        if (auto read = readAs (object, name, text, "a string"); read.failed())
            return read;

        value = toString (text, shared);
        return juce::Result::ok();
    }

    juce::Result readInt64 (Element object, const char* name, juce::int64& value)
    {
        // Only integers: a float such as 1.5 would quietly become 1, and simdjson keeps
        // an integer beyond int64's range as uint64, which is no int64 either.
        Element field;

        if (auto found = getField (object, name, field); found.failed())
            return found;

        // A separate variable, because juce::int64 and int64_t can be different types of the same
        // width, and get() needs a reference to simdjson's own.
        int64_t number = 0;

        if (! field.is_int64() || field.get (number) != simdjson::SUCCESS)
            return fieldIsNot (name, "an integer");

        value = number;
        return juce::Result::ok();
    }

    // Checks only that the member is an array. Its elements may be of any type, so each caller
    // checks them as it goes through.
    juce::Result readArray (Element object, const char* name, simdjson::dom::array& value)
    {
        return readAs (object, name, value, "an array");
    }

    //==============================================================================
    juce::Result read (Element value, juce::PluginDescription& description, PluginMembers members, SharedStrings* shared)
    {
        using ScannerMessages::DescriptionForm;
        // Members that the walk does not visit, such as the two times, come out at their defaults
        // even when the caller reuses an object.
        description = {};

        Fields fields (value, shared);
        const auto form = members == PluginMembers::firstEight ? DescriptionForm::plugin : DescriptionForm::description;
        // Returning false ends the walk at the first member that fails, and fields.result keeps
        // its message.
        ScannerMessages::forEachDescriptionMember (description, form, [&fields] (const char* name, auto& member) {
            return fields.get (name, member).result.wasOk();
        });

        // Comes after the walk, since it works from the members just read.
        if (form == DescriptionForm::plugin)
            ScannerMessages::fillInWhatAPlugLacks (description);

        return fields.result;
    }

    juce::Result read (Element value, FileScanResult& result, PluginMembers members, SharedStrings* shared)
    {
        // Plug-ins, checks and log lines are appended below, so anything left from an earlier read
        // would mix with the new ones.
        result = {};
        juce::String logFile, outcome;
        simdjson::dom::array plugins;

        Fields fields (value, shared);
        fields.get (Key::file, result.file)
            .get (Key::failureReason, result.failureReason)
            .get (Key::scanSeconds, result.scanSeconds)
            .get (Key::scannerLogFile, logFile)
            .get (Key::lastLogLines, result.lastLogLines)
            .get (Key::outcome, outcome)
            .next ([&] { return ScanResultJson::parseOutcome (outcome, result.outcome); })
            .next ([&] { return readArray (value, Key::plugins, plugins); });

        // The array is only set when every step succeeded, so it must not be iterated before this
        // check.
        if (fields.result.failed())
            return fields.result;

        // A juce::File made from a relative path asserts in a debug build. An empty or relative
        // path therefore leaves the default File, which the writer turns back into an empty
        // string.
        if (juce::File::isAbsolutePath (logFile))
            result.scannerLogFile = juce::File (logFile);

        // Written only for a scanner that ended badly, and not before the facts were kept: without
        // it they stay unknown, whatever failureReason says.
        if (Element end; value[Key::scannerEnd].get (end) == simdjson::SUCCESS)
            if (const auto parsed = read (end, result.scannerEnd); parsed.failed())
                return juce::Result::fail (juce::String (Key::scannerEnd) + ": " + parsed.getErrorMessage());

        int numChecked = 0;

        for (const auto plugin : plugins)
        {
            juce::PluginDescription description;

            if (const auto parsed = read (plugin, description, members, shared); parsed.failed())
                return juce::Result::fail ("plug-in: " + parsed.getErrorMessage());

            // Added before its check is looked for, so plug-ins without one count in the tally
            // below.
            result.plugins.add (description);
            Element check;

            // A missing check is no failure yet; whether it may be missing depends on the other
            // plug-ins and is settled after the loop.
            if (plugin[Key::check].get (check) != simdjson::SUCCESS)
                continue;

            ++numChecked;

            if (const auto parsed = read (check, result.checks.emplace_back(), shared); parsed.failed())
                return juce::Result::fail ("check of " + description.name + ": " + parsed.getErrorMessage());
        }

        // Checks have no link to their plug-in but the index. If only the second of three had one,
        // it would land at index 0 and pass for the first plug-in's, so this fails with "1 of 3
        // have a check".
        if (numChecked != 0 && numChecked != result.plugins.size())
            return juce::Result::fail ("plug-ins: " + juce::String (numChecked) + " of " + juce::String (result.plugins.size()) + " have a check");

        // An empty string passes as a string field, so it needs a test of its own. Coming last, it
        // is reported only when nothing else is wrong.
        if (result.file.isEmpty())
            return juce::Result::fail ("file: empty path");

        return juce::Result::ok();
    }

    juce::Result read (Element value, FileScanResult::ScannerEnd& end)
    {
        end = {};
        Fields fields (value, nullptr);
        fields.get (Key::signal, end.signal).get (Key::exitStatus, end.exitStatus).getIfThere (Key::secondsAfterListing, end.secondsAfterListing);

        // The member may hold a number that hasSecondsAfterListing() takes for unknown. Accepting
        // it would drop the member without a word at the next write, so its presence and its
        // meaning must agree.
        if (fields.result.wasOk() && end.hasSecondsAfterListing() != isThere (value, Key::secondsAfterListing))
            return fieldIsNot (Key::secondsAfterListing, "a number of seconds");

        return fields.result;
    }

    /** A check's "steps", when it has them: each { "step", "ms" }, back as the report's step times. */
    juce::Result readStepTimes (Element check, SharedStrings* shared, std::vector<PluginCheckReport::StepTime>& times)
    {
        // Cleared before the test for presence, so a check without "steps" gives an empty list
        // rather than the caller's old one.
        times.clear();

        if (! isThere (check, Key::steps))
            return juce::Result::ok();

        simdjson::dom::array steps;

        if (auto read = readArray (check, Key::steps, steps); read.failed())
            return read;

        for (const auto step : steps)
        {
            PluginCheckReport::StepTime time;
            // The chain returns a reference to the temporary Fields, but auto copies its result
            // out before the temporary ends.
            auto read = Fields (step, shared)
                            .get (Key::step, time.step)
                            .getScaled (Key::stepMs, time.microseconds, ScanResultJson::microsecondsPerMillisecond)
                            .result;

            if (read.failed())
                return read;

            // Only a step read in full is added, in the order of the document. A fault in a later
            // step leaves the earlier ones in times.
            times.push_back (time);
        }

        return juce::Result::ok();
    }

    juce::Result read (Element value, PluginCheckResult& check, SharedStrings* shared)
    {
        check = {};
        juce::String outcome;
        // The figures go into the report in its own whole units; the writer gets the JSON's units
        // from getFigures().
        auto& figures = check.report;

        // Result, step, failure and buses are required, since the writer sets them even when
        // empty; the other members may be absent. The steps come last, so their fault is reported
        // only when every member before them was fine.
        return Fields (value, shared)
            .get (Key::result, outcome)
            .next ([&] { return ScanResultJson::parseCheckOutcome (outcome, check.outcome); })
            .get (Key::step, check.failedStep)
            .get (Key::failure, check.failure)
            .getScaledIfThere (Key::createMs, figures.createMicroseconds, ScanResultJson::microsecondsPerMillisecond)
            .getScaledIfThere (Key::prepareMs, figures.prepareMicroseconds, ScanResultJson::microsecondsPerMillisecond)
            .getScaledIfThere (Key::cpuShare, figures.processingCostPerMillion, ScanResultJson::costUnitsPerShare)
            .getIfThere (Key::latencySamples, figures.latencySamples)
            .getIfThere (Key::tailMs, figures.tailMilliseconds)
            .getIfThere (Key::parameters, figures.numParameters)
            .getIfThere (Key::emulatedMidiParameters, figures.numEmulatedMidiParameters)
            .get (Key::buses, figures.busLayout)
            .getScaledIfThere (Key::peakMemoryMB, figures.peakMemoryKilobytes, ScanResultJson::kilobytesPerMegabyte)
            .getIfThere (Key::note, check.note)
            .next ([&] { return readStepTimes (value, shared, figures.stepTimes); })
            .result;
    }
}
