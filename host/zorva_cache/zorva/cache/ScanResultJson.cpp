/*
 * Turns scan results, plug-in descriptions and check results into ordered JSON trees, and a tree
 * into text. A file's object takes in those of its plug-ins, their checks and the scanner's end,
 * so the toJson overloads call one another from the outside in. Two tables tie outcomes to their
 * written names and serve both directions, which is why the reader parses names through here as
 * well. Strings enter the tree as raw bytes, and only toText deals with those that are not UTF-8.
 */
#include <zorva/cache/ScanResultJson.h>

#include <zorva/ScannerMessages.h>

namespace zorva::ScanResultJson
{
    namespace
    {
        using Outcome = FileScanResult::Outcome;

        // Both lookups take the first row that matches, so the order matters for "notScanned",
        // which stands here twice. With the cancelled row above the notScanned one, the name would
        // read back as cancelled.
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

        using CheckOutcome = PluginCheckResult::Outcome;

        // The names are what readers compare against: passed is "ok", and the text "passed" would
        // be refused.
        constexpr std::pair<CheckOutcome, const char*> checkOutcomeNames[] {
            { CheckOutcome::passed, "ok" },
            { CheckOutcome::failed, "failed" },
            { CheckOutcome::notChecked, "not checked" }
        };

        // Taking the array by reference lets the size be deduced from the table. A value without a
        // row asserts in a debug build and gives an empty string, which parseName would refuse
        // later.
        template <typename Value, size_t size>
        juce::String nameOf (const std::pair<Value, const char*> (&names)[size], Value value)
        {
            for (const auto& [v, name] : names)
                if (v == value)
                    return name;

            jassertfalse;
            return {};
        }

        // The comparison is exact, so "Crashed" fails as unknown outcome "Crashed". On failure
        // value keeps what it held; what only words the message.
        template <typename Value, size_t size>
        juce::Result parseName (const std::pair<Value, const char*> (&names)[size], const juce::String& name, Value& value,
                                const char* what)
        {
            for (const auto& [v, valueName] : names)
            {
                if (name == valueName)
                {
                    value = v;
                    return juce::Result::ok();
                }
            }

            return juce::Result::fail ("unknown " + juce::String (what) + " \"" + name + "\"");
        }

        /** The string's bytes as they are: the writer, not JUCE, decides what is not UTF-8. */
        std::string toUtf8 (const juce::String& text) { return text.toStdString(); }

        /** A description member as JSON: a string in its bytes, a number or a flag as it is. */
        Json memberValue (const juce::String& text) { return toUtf8 (text); }
        Json memberValue (int number) { return number; }
        Json memberValue (bool flag) { return flag; }
    }

    juce::String getOutcomeName (Outcome outcome)
    {
        return nameOf (outcomeNames, outcome);
    }

    juce::Result parseOutcome (const juce::String& name, Outcome& outcome)
    {
        return parseName (outcomeNames, name, outcome, "outcome");
    }

    juce::String getCheckOutcomeName (CheckOutcome outcome)
    {
        return nameOf (checkOutcomeNames, outcome);
    }

    juce::Result parseCheckOutcome (const juce::String& name, CheckOutcome& outcome)
    {
        return parseName (checkOutcomeNames, name, outcome, "check result");
    }

    std::string toText (const Json& document)
    {
        return document.dump (2, ' ', false, Json::error_handler_t::replace) + "\n";
    }

    //==============================================================================
    Json toJson (const juce::PluginDescription& description)
    {
        Json object;

        // The reader walks the same list in the same form, so names and order cannot drift apart.
        // The visitor returns true throughout, as writing a member has no failure to report.
        ScannerMessages::forEachDescriptionMember (description, ScannerMessages::DescriptionForm::description, [&object] (const char* name, const auto& member) {
            object[name] = memberValue (member);
            return true;
        });

        return object;
    }

    Json toJson (const FileScanResult& result)
    {
        auto plugins = Json::array();
        // Checks belong to plug-ins by index alone, so they are written only when the counts
        // agree. With three plug-ins and two checks none is written, since the reader refuses a
        // file where only some plug-ins have one.
        const auto checked = result.checks.size() == (size_t) result.plugins.size();

        for (int i = 0; i < result.plugins.size(); ++i)
        {
            auto plugin = toJson (result.plugins.getReference (i));

            if (checked)
                plugin[Key::check] = toJson (result.checks[(size_t) i]);

            plugins.push_back (std::move (plugin));
        }

        auto lastLogLines = Json::array();

        for (const auto& line : result.lastLogLines)
            lastLogLines.push_back (toUtf8 (line));

        Json object;
        object[Key::file] = toUtf8 (result.file);
        object[Key::outcome] = toUtf8 (getOutcomeName (result.outcome));
        object[Key::failureReason] = toUtf8 (result.failureReason);
        object[Key::scanSeconds] = result.scanSeconds;
        // No log file is written as an empty string rather than left out, because the reader
        // requires the field. It turns a path that is not absolute back into a default File.
        object[Key::scannerLogFile] = result.scannerLogFile == juce::File() ? std::string() : toUtf8 (result.scannerLogFile.getFullPathName());
        object[Key::lastLogLines] = std::move (lastLogLines);
        object[Key::plugins] = std::move (plugins);

        if (result.scannerEnd.isKnown())
            object[Key::scannerEnd] = toJson (result.scannerEnd);

        if (result.note.isNotEmpty())
            object[Key::note] = toUtf8 (result.note);

        return object;
    }

    Json toJson (const FileScanResult::ScannerEnd& end)
    {
        Json value;
        value[Key::signal] = end.signal;
        value[Key::exitStatus] = end.exitStatus;

        // The reader insists that this member is there exactly when hasSecondsAfterListing()
        // holds, so an unknown time must not be written as a number.
        if (end.hasSecondsAfterListing())
            value[Key::secondsAfterListing] = end.secondsAfterListing;

        return value;
    }

    Json toJson (const PluginCheckResult& check)
    {
        const auto figures = check.getFigures();

        Json value;
        value[Key::result] = toUtf8 (getCheckOutcomeName (check.outcome));
        value[Key::step] = toUtf8 (check.failedStep);
        value[Key::failure] = toUtf8 (check.failure);

        // A figure the check did not measure is left out.
        const auto setIfMeasured = [&] (const char* name, const auto& figure) {
            // Tests whether there is a figure, not its value, so a measured latency of 0 is still
            // written.
            if (figure.has_value())
                value[name] = *figure;
        };

        setIfMeasured (Key::createMs, figures.createMilliseconds);
        setIfMeasured (Key::prepareMs, figures.prepareMilliseconds);
        setIfMeasured (Key::cpuShare, figures.cpuShare);
        setIfMeasured (Key::latencySamples, figures.latencySamples);
        setIfMeasured (Key::tailMs, figures.tailMilliseconds);
        setIfMeasured (Key::parameters, figures.numParameters);
        setIfMeasured (Key::emulatedMidiParameters, figures.numEmulatedMidiParameters);
        value[Key::buses] = toUtf8 (figures.busLayout);
        setIfMeasured (Key::peakMemoryMB, figures.peakMemoryMegabytes);

        if (! figures.stepTimes.empty())
        {
            // This reference points into value, and an ordered_json object keeps its members in a
            // vector. Adding another member to value while steps is in use could move them and
            // leave the reference dangling, so the note is set only afterwards.
            auto& steps = value[Key::steps];
            steps = Json::array();

            for (const auto& time : figures.stepTimes)
                steps.push_back ({ { Key::step, toUtf8 (time.step) }, { Key::stepMs, time.milliseconds } });
        }

        if (check.note.isNotEmpty())
            value[Key::note] = toUtf8 (check.note);

        return value;
    }
}
