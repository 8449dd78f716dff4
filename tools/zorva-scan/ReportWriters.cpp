#include "ReportWriters.h"

#include "TerminalLayout.h"

#include <zorva/ControlCharacters.h>
#include <zorva/KeptLogs.h>
#include <zorva/KnownPluginListResults.h>
#include <zorva/results/ScanResultJson.h>

#include <algorithm>
#include <vector>

namespace ReportWriters
{
    namespace
    {
        using Report = zorva::CachedScan::Report;

        juce::String escapeForTerminal (const juce::String& text)
        {
            return zorva::ControlCharacters::escape (text, zorva::ControlCharacters::terminal);
        }

        int countPlugins (const Report& report)
        {
            int count = 0;

            for (const auto& bundle : report.bundles)
                count += bundle.result.plugins.size();

            return count;
        }

        int countFailures (const Report& report)
        {
            return (int) std::count_if (report.bundles.begin(), report.bundles.end(),
                                        [] (const auto& bundle) { return bundle.result.failed(); });
        }

        juce::String plural (int count, const char* singular, const char* pluralForm)
        {
            return juce::String (count) + " " + (count == 1 ? singular : pluralForm);
        }

        /** Left-aligned columns, two spaces apart, the last one unpadded, in a given width.
            When the rows are wider, the table is cut in stages, each a set of columns and the
            width each may be cut down to: within a stage the widest column loses a column at
            a time, and the next stage starts only when the last one is used up. A name is cut
            at its end, a path at its start (at a '/', so that it keeps the folders and the
            bundle that tell it from the others); the cuts are marked with an ellipsis. */
        class TextTable
        {
        public:
            enum class Cut
            {
                atEnd,
                atStart
            };

            struct Stage
            {
                std::vector<std::pair<int, int>> columnsAndLeastWidths;
            };

            TextTable (std::vector<Cut> howEachColumnIsCut, std::vector<Stage> cuttingStages)
                : cuts (std::move (howEachColumnIsCut)), stages (std::move (cuttingStages)) {}

            void addRow (juce::StringArray cells)
            {
                jassert ((size_t) cells.size() == cuts.size());

                for (auto& cell : cells)
                    cell = escapeForTerminal (cell);

                for (int i = 0; i < cells.size(); ++i)
                {
                    if (i >= widths.size())
                        widths.add (0);

                    widths.set (i, juce::jmax (widths[i], cells[i].length()));
                }

                rows.add (std::move (cells));
            }

            juce::String toString (int maxWidth) const
            {
                const auto fitted = fitWidths (maxWidth);
                juce::String text;

                for (const auto& row : rows)
                {
                    juce::String line;

                    for (int i = 0; i < row.size(); ++i)
                    {
                        const auto cell = cuts[(size_t) i] == Cut::atStart ? cutPath (row[i], fitted[i])
                                                                           : TerminalLayout::cutEnd (row[i], fitted[i]);
                        line << (i + 1 < row.size() ? cell.paddedRight (' ', fitted[i] + gap) : cell);
                    }

                    text << line.trimEnd() << "\n";
                }

                return text;
            }

        private:
            static constexpr int gap = 2;

            static juce::String cutPath (const juce::String& path, int width)
            {
                const auto cut = TerminalLayout::cutStart (path, width);

                if (cut == path)
                    return cut;

                // "…st3/Foo.vst3" says less than "…/Foo.vst3".
                const auto slash = cut.indexOfChar ('/');
                return slash > 1 ? cut.substring (0, 1) + cut.substring (slash) : cut;
            }

            juce::Array<int> fitWidths (int maxWidth) const
            {
                auto fitted = widths;
                auto excess = gap * juce::jmax (0, fitted.size() - 1) - maxWidth;

                for (auto w : fitted)
                    excess += w;

                for (const auto& stage : stages)
                {
                    for (; excess > 0; --excess)
                    {
                        int widest = -1;

                        for (const auto& [column, leastWidth] : stage.columnsAndLeastWidths)
                            if (fitted[column] > leastWidth && (widest < 0 || fitted[column] > fitted[widest]))
                                widest = column;

                        if (widest < 0)
                            break;

                        fitted.set (widest, fitted[widest] - 1);
                    }
                }

                // Past the last stage, a terminal too narrow for this table: its rows wrap.
                return fitted;
            }

            const std::vector<Cut> cuts;
            const std::vector<Stage> stages;
            juce::Array<juce::StringArray> rows;
            juce::Array<int> widths;
        };

        /** Adds lead and text to 'out' as lines of at most width columns, text broken at spaces. */
        void addWrapped (juce::String& out, const juce::String& lead, const juce::String& text, int width)
        {
            for (const auto& line : TerminalLayout::wrap (lead, text, width, "    "))
                out << line << "\n";
        }

        struct CheckCounts
        {
            int checked = 0, notPassed = 0;

            explicit CheckCounts (const Report& report)
            {
                for (const auto& bundle : report.bundles)
                    for (const auto& check : bundle.result.checks)
                    {
                        ++checked;
                        notPassed += check.passed() ? 0 : 1;
                    }
            }
        };

        /** A plug-in's check as ScanResultJson writes it, and whether it came from the cache. */
        zorva::Json toJson (const zorva::PluginCheckResult& check, bool fromCache)
        {
            auto value = zorva::ScanResultJson::toJson (check);
            value["fromCache"] = fromCache;
            return value;
        }

        /** The checks as a table of their own after the plug-ins: the result, the time to open
            (create and prepare), the processing cost as a share of real time, the latency. */
        juce::String createCheckTable (const Report& report, int width)
        {
            TextTable table ({ TextTable::Cut::atEnd, TextTable::Cut::atEnd, TextTable::Cut::atEnd, TextTable::Cut::atEnd,
                               TextTable::Cut::atEnd },
                             { { { { 1, 32 } } }, { { { 0, 12 } } }, { { { 1, 24 } } }, { { { 0, 5 }, { 1, 8 } } } });
            table.addRow ({ "Name", "Check", "Open", "CPU", "Latency" });

            for (const auto& bundle : report.bundles)
            {
                const auto& result = bundle.result;

                for (size_t i = 0; i < result.checks.size(); ++i)
                {
                    const auto plugin = result.plugins[(int) i];
                    const auto& check = result.checks[i];
                    const auto figures = check.getFigures();
                    const auto passed = check.passed();
                    table.addRow ({ plugin.name, check.describe(),
                                    passed ? juce::String (figures.getOpenMilliseconds(), 1) + " ms" : "-",
                                    passed ? juce::String (figures.cpuShare * 100.0, 2) + " %" : "-",
                                    passed ? juce::String (figures.latencySamples) : "-" });
                }
            }

            return table.toString (width);
        }

        zorva::Json toJson (const zorva::ScanCache::Entry& bundle)
        {
            auto value = zorva::ScanResultJson::toJson (bundle.result);

            for (auto& plugin : value["plugins"])
                if (plugin.contains ("check"))
                    plugin["check"]["fromCache"] = bundle.checksFromCache;

            value["fromCache"] = bundle.result.fromCache;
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
            int longestBundleName = 0, longestVersion = 0;

            for (const auto& bundle : report.bundles)
            {
                longestBundleName = juce::jmax (longestBundleName, escapeForTerminal (juce::File (bundle.result.file).getFileName()).length());

                for (const auto& plugin : bundle.result.plugins)
                    longestVersion = juce::jmax (longestVersion, escapeForTerminal (plugin.version).length());
            }

            // First the headings wider than their values ("Instrument" over "yes"), then long
            // names, then the path down to "…/" and the bundle's name, then names down to a few
            // letters ("Zorv…").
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
            const std::vector<TextTable::Stage> stages {
                { { { version, juce::jmax (4, longestVersion) }, { instrument, 4 } } },
                { { { name, comfortableNameWidth }, { manufacturer, comfortableNameWidth }, { category, comfortableNameWidth } } },
                { { { file, longestBundleName + 2 } } },
                { { { name, leastNameWidth }, { manufacturer, leastNameWidth }, { category, leastNameWidth } } }
            };

            TextTable table ({ Cut::atEnd, Cut::atEnd, Cut::atEnd, Cut::atEnd, Cut::atEnd, Cut::atStart }, stages);
            table.addRow ({ "Name", "Manufacturer", "Version", "Category", "Instrument", "File" });

            for (const auto& bundle : report.bundles)
                for (const auto& plugin : bundle.result.plugins)
                    table.addRow ({ plugin.name, plugin.manufacturerName, plugin.version, plugin.category,
                                    plugin.isInstrument ? "yes" : "no", bundle.result.file });

            text << table.toString (width);

            if (checks.checked > 0)
                text << "\n"
                     << createCheckTable (report, width);
        }
        else
        {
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

                if (result.fromCache)
                    failure << " (blocked since " << bundle.scannedAt.toISO8601 (true) << "; --retry-failed scans it again)";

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

            if (withLog != report.bundles.end())
                text << "  The last " << zorva::KeptLogs::defaultMaxLogs << " scanner logs are kept in:\n    "
                     << escapeForTerminal (withLog->result.scannerLogFile.getParentDirectory().getFullPathName()) << "\n";
        }

        // What happened without failing a file or a check, e.g. a scanner or a checker that died
        // and no plug-in that made it die alone.
        const auto hasNotes = [] (const zorva::ScanCache::Entry& b) {
            return b.result.note.isNotEmpty() || std::any_of (b.result.checks.begin(), b.result.checks.end(), [] (auto& c) { return c.note.isNotEmpty(); });
        };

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
                        addWrapped (text, "  " + escapeForTerminal (result.file) + ", " + escapeForTerminal (result.plugins[(int) i].name) + ":",
                                    escapeForTerminal (result.checks[i].note), width);
            }
        }

        text << "\n";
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

    std::string createJson (const Report& report)
    {
        auto plugins = zorva::Json::array(), files = zorva::Json::array(), failures = zorva::Json::array();

        for (const auto& bundle : report.bundles)
        {
            const auto& result = bundle.result;

            for (int i = 0; i < result.plugins.size(); ++i)
            {
                auto value = zorva::ScanResultJson::toJson (result.plugins.getReference (i));

                if ((size_t) i < result.checks.size())
                    value["check"] = toJson (result.checks[(size_t) i], bundle.checksFromCache);

                plugins.push_back (std::move (value));
            }

            auto file = toJson (bundle);

            if (bundle.result.failed())
                failures.push_back (file);

            files.push_back (std::move (file));
        }

        zorva::Json summary;
        summary["files"] = report.bundles.size();
        summary["plugins"] = plugins.size();
        summary["failures"] = failures.size();
        summary["fromCache"] = report.numFromCache;
        summary["scannersLaunched"] = report.numScannersLaunched;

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

        // The blocklist in path order (a failed file, and a file with a plug-in that failed its
        // check); then the plug-ins last to first, since addType() puts each type first.
        for (const auto& bundle : report.bundles)
            if (zorva::shouldBlocklist (bundle.result))
                list.addToBlacklist (bundle.result.file);

        for (auto bundle = report.bundles.rbegin(); bundle != report.bundles.rend(); ++bundle)
            zorva::addToKnownPluginList (list, bundle->result, bundle->scannedAt);

        return list.createXml();
    }
    std::string createKnownPluginListDocument (const Report& report)
    {
        juce::XmlElement::TextFormat format;
        format.newLineChars = "\n";
        return createKnownPluginListXml (report)->toString (format).toStdString();
    }
}
