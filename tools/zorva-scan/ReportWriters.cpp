/*
 * Turns one finished scan report into what the user receives: text for a terminal, single failure
 * lines, a JSON document or a JUCE plug-in list as XML. Each public function reads the same const
 * Report and keeps nothing between calls, so they can be called in any order. Within a bundle's
 * result, the check at index i belongs to the plug-in at index i, and the writers join the two
 * lists by that index. A failed bundle and a check that did not pass are counted and listed
 * separately. The terminal text is put together from helpers that escape first and then cut or
 * wrap to the given width.
 */
#include "ReportWriters.h"

#include "CheckLegend.h"
#include "TerminalLayout.h"
#include "TextTable.h"

#include <zorva/ControlCharacters.h>
#include <zorva/session/KeptLogs.h>
#include <zorva/results/KnownPluginListResults.h>
#include <zorva/cache/ScanResultJson.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace ReportWriters
{
    namespace
    {
        using Report = zorva::CachedScan::Report;

        // Names, paths and log lines come from plug-ins and the file system and may hold control
        // characters, which a terminal would obey instead of showing. Escape before measuring,
        // cutting or wrapping, since escaping can change the length of the text.
        juce::String escapeForTerminal (const juce::String& text)
        {
            return zorva::ControlCharacters::escape (text, zorva::ControlCharacters::terminal);
        }

        // Adds up the plug-ins of every bundle, failed or not, without looking for duplicates: two
        // copies of a plug-in in two bundles count as 2.
        int countPlugins (const Report& report)
        {
            int count = 0;

            for (const auto& bundle : report.bundles)
                count += bundle.result.plugins.size();

            return count;
        }

        // Counts bundles, not plug-ins, and leaves checks aside: a bundle that scanned well but
        // has a plug-in whose check did not pass adds nothing here. CheckCounts covers those.
        int countFailures (const Report& report)
        {
            return (int) std::count_if (report.bundles.begin(), report.bundles.end(),
                                        [] (const auto& bundle) { return bundle.result.failed(); });
        }

        // Only exactly 1 takes the singular, so 0 gives "0 files", 1 gives "1 file" and 2 gives "2
        // files".
        juce::String plural (int count, const char* singular, const char* pluralForm)
        {
            return juce::String (count) + " " + (count == 1 ? singular : pluralForm);
        }

        /** Adds lead and text to 'out' as lines of at most width columns, text broken at spaces. */
        void addWrapped (juce::String& out, const juce::String& lead, const juce::String& text, int width,
                         const juce::String& nextIndent = "    ")
        {
            for (const auto& line : TerminalLayout::wrap (lead, text, width, nextIndent))
                out << line << "\n";
        }

        // Counts all checks and those that did not pass in one walk over the report. Both stay 0
        // when no bundle holds a check, and the writers use checked > 0 to decide whether to
        // mention checks at all.
        struct CheckCounts
        {
            int checked = 0, notPassed = 0;

            explicit CheckCounts (const Report& report)
            {
                for (const auto& bundle : report.bundles)
                    for (const auto& check : bundle.result.checks)
                    {
                        ++checked;
                        // Whatever passed() does not accept counts here, so a check that could not
                        // be carried out is counted together with one that failed.
                        notPassed += check.passed() ? 0 : 1;
                    }
            }
        };

        /** A plug-in's check as ScanResultJson writes it, and whether it came from the cache. */
        zorva::Json toJson (const zorva::PluginCheckResult& check, bool fromCache)
        {
            auto value = zorva::ScanResultJson::toJson (check);
            // The flag is added here because it is kept for the bundle as a whole
            // (checksFromCache), so the caller has to pass it in.
            value["fromCache"] = fromCache;
            return value;
        }

        // Takes every bundle in report order, also those that failed, as input for the least width
        // of the table's path column.
        juce::StringArray getBundlePaths (const Report& report)
        {
            juce::StringArray paths;

            for (const auto& bundle : report.bundles)
                paths.add (bundle.result.file);

            return paths;
        }

        /** A bundle as the check table names it: its path without the ".vst3" that every row would repeat. */
        juce::String describeBundle (const juce::String& path)
        {
            // Five characters is the length of ".vst3". The case is ignored, so "/a/Foo.VST3"
            // becomes "/a/Foo"; a path with another ending is returned as it is.
            return path.endsWithIgnoreCase (".vst3") ? path.dropLastCharacters (5) : path;
        }

        /** The checks as a table of their own after the plug-ins: the result in a word, the time to
            open (create and prepare), the processing cost as a share of real time, the latency, and
            the bundle, so that two copies of a plug-in are told apart; why a check failed is listed
            under the table, whole. Cut first in the bundle's path, down to what tells it from the
            others, then in the names. */
        juce::String createCheckTable (const Report& report, int width)
        {
            using Cut = TextTable::Cut;

            // These values are used as column indexes in the stages below, so their order must
            // match the heading row, the cells of each row and the list of cuts. A new column has
            // to be added in all of these places.
            enum Column
            {
                name,
                result,
                open,
                cpu,
                latency,
                bundlePath
            };
            constexpr int comfortableNameWidth = 12, leastNameWidth = 5;

            juce::StringArray bundles;

            // Only bundles with checks get rows in this table, so only their paths are measured,
            // and in the same shortened form that the rows show. Measuring the full paths would
            // reserve room for an ending that is not printed.
            for (const auto& bundle : report.bundles)
                if (! bundle.result.checks.empty())
                    bundles.add (describeBundle (bundle.result.file));

            // The stages go from the least to the most harmful cut: first the bundle's path down
            // to its least width, then names to 12, and last names to 5. The path is cut at its
            // start because its end holds the bundle's own name.
            TextTable table ({ Cut::atEnd, Cut::atEnd, Cut::atEnd, Cut::atEnd, Cut::atEnd, Cut::atStart },
                             { { { { bundlePath, TextTable::getLeastPathWidth (bundles) } } },
                               { { { name, comfortableNameWidth } } },
                               { { { name, leastNameWidth } } } });
            // The three figure headings are taken from CheckLegend, which also feeds the legend
            // under the table, so a renamed term changes in both. Terms 0, 1 and 2 must stay in
            // the order open, cpu, latency.
            table.addRow ({ "Name", "Check", CheckLegend::terms[0].name, CheckLegend::terms[1].name, CheckLegend::terms[2].name, "Bundle" });

            for (const auto& bundle : report.bundles)
            {
                const auto& result = bundle.result;

                // Stops at the shorter of the two lists, so a row is made only where a check has a
                // plug-in to name. Plug-ins without a check get no row.
                for (size_t i = 0; i < result.checks.size() && (int) i < result.plugins.size(); ++i)
                {
                    const auto& check = result.checks[i];
                    const auto figures = check.getFigures();
                    const auto passed = check.passed();
                    // A check that did not pass shows "-" for its figures, so that it is not read
                    // as a measured zero. For one that passed, cpuShare is a fraction and is shown
                    // as a percentage: 0.025 becomes "2.50 %". A figure missing from a passed
                    // check is shown as 0.
                    table.addRow ({ result.plugins[(int) i].name, zorva::ScanResultJson::getCheckOutcomeName (check.outcome),
                                    passed ? juce::String (figures.getOpenMilliseconds().value_or (0.0), 1) + " ms" : "-",
                                    passed ? juce::String (figures.cpuShare.value_or (0.0) * 100.0, 2) + " %" : "-",
                                    passed ? juce::String (figures.latencySamples.value_or (0)) + " smp" : "-",
                                    describeBundle (result.file) });
                }
            }

            return table.toString (width);
        }

        /** What the check table's figures mean, under it: each heading, then when they were measured. */
        juce::String createCheckLegend (int width)
        {
            // The longest term sets where all the meanings begin, so that they line up. With a
            // longest term of 7 characters, terms are indented by 2 and meanings by 2 + 7 + 2 =
            // 11.
            int termWidth = 0;

            for (const auto& term : CheckLegend::terms)
                termWidth = juce::jmax (termWidth, (int) std::strlen (term.name));

            juce::String text;

            for (const auto& term : CheckLegend::terms)
                for (const auto& line : TerminalLayout::wrapDefinition (term.name, term.meaning, 2, 2 + termWidth + 2, width))
                    text << line << "\n";

            addWrapped (text, "  ", CheckLegend::whenMeasured, width, "  ");
            return text;
        }

        /** A moment as a person reads it, in the local time zone: "30 Dec 2026, 17:48". */
        juce::String describeLocalTime (juce::Time time)
        {
            // Hours and minutes are padded to two digits, so five past nine reads "09:05"; the day
            // is not padded. Passing true to getMonthName() asks for the short name.
            return juce::String (time.getDayOfMonth()) + " " + time.getMonthName (true) + " " + juce::String (time.getYear()) + ", "
                 + juce::String (time.getHours()).paddedLeft ('0', 2) + ":" + juce::String (time.getMinutes()).paddedLeft ('0', 2);
        }

        /** "  <bundle>: <plug-in>: <text>", wrapped: how a plug-in's check is named under the table. */
        void addPluginLine (juce::String& out, const zorva::FileScanResult& result, size_t index, const juce::String& text, int width)
        {
            // The path is the lead and the plug-in's name is the start of the wrapped text. The
            // caller must pass text that is already escaped, as only the path and the name are
            // escaped here, and an index that is valid in result.plugins.
            addWrapped (out, "  " + escapeForTerminal (result.file) + ":",
                        escapeForTerminal (result.plugins[(int) index].name) + ": " + text, width);
        }

        // Builds the JSON of a whole bundle. Two separate flags go in: the bundle's own fromCache
        // tells where its scan result came from, while checksFromCache is copied into each
        // plug-in's check, since a scan and its checks can come from different runs.
        zorva::Json toJson (const zorva::ScanCache::Entry& bundle)
        {
            auto value = zorva::ScanResultJson::toJson (bundle.result);

            // Plug-ins that were not checked have no "check" key. Testing for it first keeps the
            // assignment from creating a "check" object that holds nothing but the flag.
            for (auto& plugin : value["plugins"])
                if (plugin.contains ("check"))
                    plugin["check"]["fromCache"] = bundle.checksFromCache;

            value["fromCache"] = bundle.result.fromCache;
            // Written with divider characters, as in 2026-12-30T17:48:00, unlike the terminal
            // text, which uses describeLocalTime().
            value["scannedAt"] = bundle.scannedAt.toISO8601 (true).toStdString();
            return value;
        }
    }

    //==============================================================================
    juce::String createTable (const Report& report, const juce::StringArray& searchedPaths, int width)
    {
        using Cut = TextTable::Cut;

        juce::String text;
        const auto numPlugins = countPlugins (report);
        const auto numFailures = countFailures (report);
        const CheckCounts checks (report);

        if (numPlugins > 0)
        {
            // Measured on the escaped text, so that the width covers what an escaped version takes
            // up on screen. It becomes the limit for the version column in the first stage, which
            // therefore takes room from the heading and not from the values.
            int longestVersion = 0;

            for (const auto& bundle : report.bundles)
                for (const auto& plugin : bundle.result.plugins)
                    longestVersion = juce::jmax (longestVersion, escapeForTerminal (plugin.version).length());

            // First the headings wider than their values ("Instrument" over "yes"), then long
            // names, then the path down to "…/" and the bundle's name (and the folders that tell
            // two copies apart), then names down to a few letters ("Zorv…").
            enum Column
            {
                name,
                manufacturer,
                version,
                category,
                instrument,
                file
            };
            constexpr int comfortableNameWidth = 12, leastNameWidth = 5;
            // With a longest version of "1.10.2", the first stage lets the version column go down
            // to 6, narrower than its heading of 7. The floor of 4 applies when all versions are
            // shorter than that, and 4 for the instrument column still holds "yes" and "no".
            const std::vector<TextTable::Stage> stages {
                { { { version, juce::jmax (4, longestVersion) }, { instrument, 4 } } },
                { { { name, comfortableNameWidth }, { manufacturer, comfortableNameWidth }, { category, comfortableNameWidth } } },
                { { { file, TextTable::getLeastPathWidth (getBundlePaths (report)) } } },
                { { { name, leastNameWidth }, { manufacturer, leastNameWidth }, { category, leastNameWidth } } }
            };

            TextTable table ({ Cut::atEnd, Cut::atEnd, Cut::atEnd, Cut::atEnd, Cut::atEnd, Cut::atStart }, stages);
            table.addRow ({ "Name", "Manufacturer", "Version", "Category", "Instrument", "File" });

            // One row for each plug-in, so a bundle that holds several repeats its path on every
            // row. A bundle without plug-ins has no row here and shows up only in the sections
            // below, if it failed or has a note.
            for (const auto& bundle : report.bundles)
                for (const auto& plugin : bundle.result.plugins)
                    table.addRow ({ plugin.name, plugin.manufacturerName, plugin.version, plugin.category,
                                    plugin.isInstrument ? "yes" : "no", bundle.result.file });

            text << table.toString (width);

            if (checks.checked > 0)
                text << "\n"
                     << createCheckTable (report, width) << "\n"
                     << createCheckLegend (width);
        }
        else
        {
            // A single path fits into one sentence, while several are listed under a heading that
            // is written together with the first entry. With no paths at all the loop does not run
            // and nothing is printed here.
            if (searchedPaths.size() == 1)
                text << "No plug-ins found in " << escapeForTerminal (searchedPaths[0]) << ".\n";
            else
                for (int i = 0; i < searchedPaths.size(); ++i)
                    text << (i == 0 ? "No plug-ins found in:\n" : "") << "  " << escapeForTerminal (searchedPaths[i]) << "\n";
        }

        if (numFailures > 0)
        {
            text << "\nFailed (" << numFailures << "):\n";

            for (const auto& bundle : report.bundles)
            {
                const auto& result = bundle.result;

                if (! result.failed())
                    continue;

                auto failure = escapeForTerminal (result.failureReason);

                // For a failure read from the cache, scannedAt is the time of that earlier scan,
                // so the user sees that the file was not tried in this run and how to try it
                // again. A new failure gets no such suffix.
                if (result.fromCache)
                    failure << " (blocked since " << describeLocalTime (bundle.scannedAt) << "; --retry-failed scans it again)";

                addWrapped (text, "  " + escapeForTerminal (result.file) + ":", failure, width);

                // A path is printed whole, to be copied, even when it is wider than the terminal.
                // A cached failure's log may have been removed since.
                if (result.scannerLogFile.existsAsFile())
                    text << "    log: " << escapeForTerminal (result.scannerLogFile.getFullPathName()) << "\n";

                // The whole lines are in the log.
                for (const auto& line : result.lastLogLines)
                    text << TerminalLayout::cutEnd ("    | " + escapeForTerminal (line), width) << "\n";
            }

            // Where they pile up, and that they do not pile up for ever.
            const auto withLog = std::find_if (report.bundles.begin(), report.bundles.end(),
                                               [] (auto& b) { return b.result.failed() && b.result.scannerLogFile.existsAsFile(); });

            // The folder is taken from the first failed bundle whose log still exists. When there
            // is none, the hint is left out, as it would name a folder without a log to show for
            // it.
            if (withLog != report.bundles.end())
                text << "  The last " << zorva::KeptLogs::defaultMaxLogs << " scanner logs are kept in:\n    "
                     << escapeForTerminal (withLog->result.scannerLogFile.getParentDirectory().getFullPathName()) << "\n";
        }

        // Each check that did not pass, whole: the table has only its result.
        if (checks.notPassed > 0)
        {
            text << "\nFailed checks (" << checks.notPassed << "):\n";

            for (const auto& bundle : report.bundles)
                for (size_t i = 0; i < bundle.result.checks.size() && (int) i < bundle.result.plugins.size(); ++i)
                    if (const auto& check = bundle.result.checks[i]; ! check.passed())
                        addPluginLine (text, bundle.result, i,
                                       escapeForTerminal (check.describe())
                                           + (bundle.checksFromCache ? " (from the cache; --recheck checks it again)" : ""),
                                       width);
        }

        // What happened without failing a file or a check, e.g. a scanner or a checker that died
        // and no plug-in that made it die alone.
        const auto hasNotes = [] (const zorva::ScanCache::Entry& b) {
            // A bundle counts as having notes if the note is on its scan or on any of its checks.
            // Neither has to have failed, which is why notes get a section of their own and are
            // not attached to the failures.
            return b.result.note.isNotEmpty() || std::any_of (b.result.checks.begin(), b.result.checks.end(), [] (auto& c) { return c.note.isNotEmpty(); });
        };

        // Looks through the bundles before printing, so that the heading does not appear above an
        // empty list.
        if (std::any_of (report.bundles.begin(), report.bundles.end(), hasNotes))
        {
            text << "\nNotes:\n";

            for (const auto& bundle : report.bundles)
            {
                const auto& result = bundle.result;

                if (result.note.isNotEmpty())
                    addWrapped (text, "  " + escapeForTerminal (result.file) + ":", escapeForTerminal (result.note), width);

                for (size_t i = 0; i < result.checks.size() && (int) i < result.plugins.size(); ++i)
                    if (result.checks[i].note.isNotEmpty())
                        addPluginLine (text, result, i, escapeForTerminal (result.checks[i].note), width);
            }
        }

        text << "\n";
        // The check part is added only if something was checked. For 3 plug-ins in 2 files, 1 file
        // from the cache, 1 scanner, and 3 checks of which 1 did not pass and 2 were cached, this
        // gives "3 plug-ins in 2 files, 0 failed, 1 from the cache, 1 scanner launched, 1 of 3
        // checks failed, 2 checks from the cache".
        addWrapped (text, {},
                    plural (numPlugins, "plug-in", "plug-ins") + " in " + plural ((int) report.bundles.size(), "file", "files")
                        + ", " + juce::String (numFailures) + " failed, " + juce::String (report.numFromCache)
                        + " from the cache, " + plural (report.numScannersLaunched, "scanner", "scanners") + " launched"
                        + (checks.checked == 0 ? juce::String()
                                               : ", " + juce::String (checks.notPassed) + " of " + plural (checks.checked, "check", "checks")
                                                     + " failed, " + plural (report.numChecksFromCache, "check", "checks") + " from the cache"),
                    width);

        return text;
    }

    // A bundle adds one line if it failed and one for each of its checks that did not pass, so it
    // may appear several times. The lines are neither cut nor wrapped, as no width is given, and
    // the list is empty when nothing failed.
    juce::StringArray createFailureLines (const Report& report)
    {
        juce::StringArray lines;

        for (const auto& bundle : report.bundles)
        {
            const auto& result = bundle.result;

            if (result.failed())
                lines.add (escapeForTerminal (result.file) + ": " + escapeForTerminal (result.failureReason)
                           + (result.fromCache ? " (blocked in the cache)" : ""));

            for (size_t i = 0; i < result.checks.size(); ++i)
                if (! result.checks[i].passed())
                    lines.add (escapeForTerminal (result.file) + ": " + escapeForTerminal (result.plugins[(int) i].name) + ": "
                               + escapeForTerminal (result.checks[i].describe()) + (bundle.checksFromCache ? " (in the cache)" : ""));
        }

        return lines;
    }

    // Each plug-in is written twice, once in the flat "plugins" list and once inside its file, and
    // a failed file appears in both "files" and "failures". A reader can thus use one list without
    // joining it to another.
    std::string createJson (const Report& report)
    {
        auto plugins = zorva::Json::array(), files = zorva::Json::array(), failures = zorva::Json::array();

        for (const auto& bundle : report.bundles)
        {
            const auto& result = bundle.result;

            for (int i = 0; i < result.plugins.size(); ++i)
            {
                auto value = zorva::ScanResultJson::toJson (result.plugins.getReference (i));

                // Without a check at this index the "check" key is left out altogether, so a
                // reader can tell "not asked for" from a check with a result.
                if ((size_t) i < result.checks.size())
                    value["check"] = toJson (result.checks[(size_t) i], bundle.checksFromCache);

                plugins.push_back (std::move (value));
            }

            auto file = toJson (bundle);

            // The copy for "failures" has to be made before the file is moved into "files" below;
            // after the move its content would be gone.
            if (bundle.result.failed())
                failures.push_back (file);

            files.push_back (std::move (file));
        }

        zorva::Json summary;
        // The sizes must be read before the arrays are moved into the document further down,
        // otherwise the counts would come from arrays that had been emptied.
        summary["files"] = report.bundles.size();
        summary["plugins"] = plugins.size();
        summary["failures"] = failures.size();
        summary["fromCache"] = report.numFromCache;
        summary["scannersLaunched"] = report.numScannersLaunched;

        // The three check counts are present only if at least one check exists, so a run without
        // checks has no such keys instead of three zeros.
        if (const CheckCounts checks (report); checks.checked > 0)
        {
            summary["checks"] = checks.checked;
            summary["failedChecks"] = checks.notPassed;
            summary["checksFromCache"] = report.numChecksFromCache;
        }

        zorva::Json document;
        document["format"] = "zorva-scan-results";
        document["version"] = 1;
        document["plugins"] = std::move (plugins);
        document["files"] = std::move (files);
        document["failures"] = std::move (failures);
        document["summary"] = std::move (summary);

        return zorva::ScanResultJson::toText (document);
    }

    std::unique_ptr<juce::XmlElement> createKnownPluginListXml (const Report& report)
    {
        juce::KnownPluginList list;

        // The blocklist in path order (a failed file, and a file whose every plug-in failed its
        // check); then the plug-ins last to first, since addType() puts each type first.
        for (const auto& bundle : report.bundles)
            if (zorva::shouldBlocklist (bundle.result))
                list.addToBlacklist (bundle.result.file);

        // Walking backwards makes the first bundle of the report end up first: with bundles A and
        // B, B is added first and A then goes in front of it.
        for (auto bundle = report.bundles.rbegin(); bundle != report.bundles.rend(); ++bundle)
        {
            zorva::addToKnownPluginList (list, bundle->result, bundle->scannedAt);

            // Blocklisted there for the plug-in that failed, which the list leaves out anyway.
            if (! zorva::shouldBlocklist (bundle->result))
                list.removeFromBlacklist (bundle->result.file);
        }

        return list.createXml();
    }
    std::string createKnownPluginListDocument (const Report& report)
    {
        juce::XmlElement::TextFormat format;
        // JUCE's default line end is "\r\n", so it is replaced to give the same text on every
        // platform.
        format.newLineChars = "\n";
        return createKnownPluginListXml (report)->toString (format).toStdString();
    }
}
