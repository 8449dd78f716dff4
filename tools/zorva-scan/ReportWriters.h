#pragma once

#include <zorva/cache/CachedScan.h>

/** The three ways zorva-scan hands its results out (and with --junit a fourth, JUnitReport). With
    --check, each bundle's result holds its plug-ins' checks (FileScanResult::checks), made in this
    run or read from the cache. */
namespace ReportWriters
{
    /** The plug-ins as a table, with --check a table of their checks and the legend of its
        figures, then the failures with their reasons and logs, the checks that did not pass with
        theirs, the notes, then a summary line, in lines of at most width columns (the tables' cells
        cut, the rest wrapped; a path outside the tables is printed whole). Times are local. With no
        plug-ins, it names the searchedPaths. */
    juce::String createTable (const zorva::CachedScan::Report& report, const juce::StringArray& searchedPaths, int width);

    /** One line per failed bundle, "<bundle>: <reason>", and per plug-in whose check did not pass,
        "<bundle>: <plug-in>: <result>", for stderr under --quiet. */
    juce::StringArray createFailureLines (const zorva::CachedScan::Report& report);

    /** One JSON document:
          { "format": "zorva-scan-results", "version": 1,
            "plugins":  [ plug-in, ... ],            every plug-in found, file by file
            "files":    [ file, ... ],               every bundle, with its plug-ins
            "failures": [ file, ... ],               the bundles that failed
            "summary":  { "files", "plugins", "failures", "fromCache", "scannersLaunched" } }
        where a file has the ScanResultJson fields plus "fromCache" and "scannedAt". With --check a
        plug-in, in "plugins" and in its file, also has "check": { "result": "ok", "failed" or
        "not checked", "step", "failure", "createMs", "prepareMs", "cpuShare" (of real time, per
        block), "latencySamples", "tailMs", "parameters" (each figure only when the check measured
        it), "buses", "fromCache" }, and the summary
        has "checks", "failedChecks" and "checksFromCache".
        Strict JSON in UTF-8 with LF line ends, whatever the plug-ins printed.
    */
    std::string createJson (const zorva::CachedScan::Report& report);

    /** A JUCE KnownPluginList, as KnownPluginList::createXml() writes it: the plug-ins, and as
        its blocklist the bundles that zorva::shouldBlocklist() names. A plug-in whose check failed is left out; its bundle is blocklisted only when
        none of its plug-ins is listed. A host never scans a blocklisted bundle again, not even
        once it has changed (KnownPluginList::scanAndAddFile): it would miss an update, and keep
        only the plug-ins this list gave it; a listed bundle is scanned again when it changes,
        and its failing plug-in stays out until then.
    */
    std::unique_ptr<juce::XmlElement> createKnownPluginListXml (const zorva::CachedScan::Report& report);

    /** That list as the text of an XML file, with LF line ends. */
    std::string createKnownPluginListDocument (const zorva::CachedScan::Report& report);
}
