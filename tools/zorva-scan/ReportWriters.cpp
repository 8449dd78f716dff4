#include "ReportWriters.h"

#include <zorva/ControlCharacters.h>
#include <zorva/KnownPluginListResults.h>
#include <zorva/results/ScanResultJson.h>

#include <algorithm>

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

        /** Left-aligned columns, two spaces apart, the last one unpadded. */
        class TextTable
        {
        public:
            void addRow (juce::StringArray cells)
            {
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

            juce::String toString() const
            {
                juce::String text;

                for (const auto& row : rows)
                {
                    juce::String line;

                    for (int i = 0; i < row.size(); ++i)
                        line << (i + 1 < row.size() ? row[i].paddedRight (' ', widths[i] + 2) : row[i]);

                    text << line.trimEnd() << "\n";
                }

                return text;
            }

        private:
            juce::Array<juce::StringArray> rows;
            juce::Array<int> widths;
        };

        zorva::Json toJson (const zorva::ScanCache::Entry& bundle)
        {
            auto value = zorva::ScanResultJson::toJson (bundle.result);
            value["fromCache"] = bundle.result.fromCache;
            value["scannedAt"] = bundle.scannedAt.toISO8601 (true).toStdString();
            return value;
        }
    }

    //==============================================================================
    juce::String createTable (const Report& report)
    {
        juce::String text;
        const auto numPlugins = countPlugins (report);
        const auto numFailures = countFailures (report);

        if (numPlugins > 0)
        {
            TextTable table;
            table.addRow ({ "Name", "Manufacturer", "Version", "Category", "Instrument", "File" });

            for (const auto& bundle : report.bundles)
                for (const auto& plugin : bundle.result.plugins)
                    table.addRow ({ plugin.name, plugin.manufacturerName, plugin.version, plugin.category,
                                    plugin.isInstrument ? "yes" : "no", bundle.result.file });

            text << table.toString();
        }
        else
        {
            text << "No plug-ins found.\n";
        }

        if (numFailures > 0)
        {
            text << "\nFailed (" << numFailures << "):\n";

            for (const auto& bundle : report.bundles)
            {
                const auto& result = bundle.result;

                if (! result.failed())
                    continue;

                text << "  " << escapeForTerminal (result.file) << ": " << escapeForTerminal (result.failureReason);

                if (result.fromCache)
                    text << " (blocked since " << bundle.scannedAt.toISO8601 (true) << "; --retry-failed scans it again)";

                text << "\n";

                // A cached failure's log may have been cleaned out of the temporary folder since.
                if (result.scannerLogFile.existsAsFile())
                    text << "    log: " << escapeForTerminal (result.scannerLogFile.getFullPathName()) << "\n";

                for (const auto& line : result.lastLogLines)
                    text << "    | " << escapeForTerminal (line) << "\n";
            }
        }

        // What happened during the scan without failing a file, e.g. a scanner that died and no
        // plug-in that made it die alone.
        if (std::any_of (report.bundles.begin(), report.bundles.end(), [] (auto& b) { return b.result.note.isNotEmpty(); }))
        {
            text << "\nNotes:\n";

            for (const auto& bundle : report.bundles)
                if (bundle.result.note.isNotEmpty())
                    text << "  " << escapeForTerminal (bundle.result.file) << ": " << escapeForTerminal (bundle.result.note) << "\n";
        }

        text << "\n"
             << plural (numPlugins, "plug-in", "plug-ins")
             << " in " << plural ((int) report.bundles.size(), "file", "files")
             << ", " << numFailures << " failed, "
             << report.numFromCache << " from the cache, "
             << plural (report.numScannersLaunched, "scanner", "scanners") << " launched\n";

        return text;
    }

    juce::StringArray createFailureLines (const Report& report)
    {
        juce::StringArray lines;

        for (const auto& bundle : report.bundles)
            if (bundle.result.failed())
                lines.add (escapeForTerminal (bundle.result.file) + ": " + escapeForTerminal (bundle.result.failureReason)
                           + (bundle.result.fromCache ? " (blocked in the cache)" : ""));

        return lines;
    }

    std::string createJson (const Report& report)
    {
        auto plugins = zorva::Json::array(), files = zorva::Json::array(), failures = zorva::Json::array();

        for (const auto& bundle : report.bundles)
        {
            for (const auto& plugin : bundle.result.plugins)
                plugins.push_back (zorva::ScanResultJson::toJson (plugin));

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

        // The blocklist in path order; then the plug-ins last to first, since addType()
        // puts each type first.
        for (const auto& bundle : report.bundles)
            if (zorva::shouldBlocklist (bundle.result))
                zorva::addToKnownPluginList (list, bundle.result, bundle.scannedAt);

        for (auto bundle = report.bundles.rbegin(); bundle != report.bundles.rend(); ++bundle)
            if (! zorva::shouldBlocklist (bundle->result))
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
