#include "ReportWriters.h"

#include <zorva/JsonFields.h>
#include <zorva/KnownPluginListResults.h>
#include <zorva/ScanResultJson.h>

namespace ReportWriters
{
namespace
{
    using Report = zorva::CachedScan::Report;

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

    juce::var toVar (const zorva::ScanCache::Entry& bundle)
    {
        auto value = zorva::ScanResultJson::toVar (bundle.result);

        if (auto* object = value.getDynamicObject())
        {
            object->setProperty ("fromCache", bundle.result.fromCache);
            object->setProperty ("scannedAt", bundle.scannedAt.toISO8601 (true));
        }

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

            text << "  " << result.file << ": " << result.failureReason;

            if (result.fromCache)
                text << " (blocked since " << bundle.scannedAt.toISO8601 (true) << "; --retry-failed scans it again)";

            text << "\n";

            // A cached failure's log may have been cleaned out of the temporary folder since.
            if (result.scannerLogFile.existsAsFile())
                text << "    log: " << result.scannerLogFile.getFullPathName() << "\n";

            for (const auto& line : result.lastLogLines)
                text << "    | " << line << "\n";
        }
    }

    text << "\n" << plural (numPlugins, "plug-in", "plug-ins")
         << " in " << plural ((int) report.bundles.size(), "file", "files")
         << ", " << numFailures << " failed, "
         << report.numFromCache << " from the cache, "
         << plural (report.numScannersLaunched, "scanner", "scanners") << " launched\n";

    return text;
}

juce::String createJson (const Report& report)
{
    juce::Array<juce::var> plugins, files, failures;

    for (const auto& bundle : report.bundles)
    {
        for (const auto& plugin : bundle.result.plugins)
            plugins.add (zorva::ScanResultJson::toVar (plugin));

        const auto file = toVar (bundle);
        files.add (file);

        if (bundle.result.failed())
            failures.add (file);
    }

    zorva::JsonObjectBuilder summary;
    summary.set ("files", (int) report.bundles.size());
    summary.set ("plugins", plugins.size());
    summary.set ("failures", failures.size());
    summary.set ("fromCache", report.numFromCache);
    summary.set ("scannersLaunched", report.numScannersLaunched);

    zorva::JsonObjectBuilder document;
    document.set ("format", "zorva-scan-results");
    document.set ("version", 1);
    document.set ("plugins", plugins);
    document.set ("files", files);
    document.set ("failures", failures);
    document.set ("summary", summary.get());

    return juce::JSON::toString (document.get()) + "\n";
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
}
