#pragma once

#include "FileScanResult.h"

#include <map>
#include <set>

namespace zorva
{
    /** What was found in each bundle the last time it was scanned, kept in a JSON file
        so that unchanged bundles need not be scanned again.

        An entry is only current while the bundle's module binary keeps the size and
        modification time it had when it was scanned: replacing the binary inside a
        bundle leaves the bundle folder's own time alone, so the folder is not enough.
        Failed scans are kept as well; they are how a bundle stays blocked.
    */
    class ScanCache
    {
    public:
        /** Identifies one build of a module binary. */
        struct ModuleStamp
        {
            juce::int64 size = -1;              // -1: no binary where JUCE looks for it
            juce::int64 modificationTimeNs = 0; // since the epoch, as precise as the file system keeps it

            /** The stamp of the binary inside a bundle (or of a single-file bundle). */
            static ModuleStamp read (const juce::File& bundle);

            bool operator== (const ModuleStamp& other) const noexcept
            {
                return size == other.size && modificationTimeNs == other.modificationTimeNs;
            }

            bool operator!= (const ModuleStamp& other) const noexcept    { return ! operator== (other); }
        };

        struct Entry
        {
            FileScanResult result;     // never notScanned: that says nothing about the bundle
            ModuleStamp module;
            juce::Time scannedAt;
        };

        explicit ScanCache (juce::File cacheFile);

        /** $XDG_CACHE_HOME/zorva/plugin-scan-cache.json, else ~/.cache/zorva/plugin-scan-cache.json. */
        static juce::File getDefaultFile();

        const juce::File& getFile() const noexcept    { return file; }

        /** Replaces the entries with the file's. A missing file is an empty cache. So is
            a file that cannot be parsed, or is not ours, or of another version: then the
            returned text says why, for the caller to report, and the next save()
            replaces the file.
        */
        juce::String load();

        /** Writes every entry, through a temporary file renamed over the old one, so that
            the file is whole whenever anybody reads it. Entries of bundles that no
            longer exist are dropped. For bundles that nothing was stored for since
            load(), the file's current entries are kept: another process may have
            scanned them in the meantime.
        */
        juce::Result save();

        /** The bundle's entry, if its module has not changed since. */
        const Entry* findCurrent (const juce::String& bundlePath, const ModuleStamp& module) const;

        /** Keeps an entry for a finished scan; a notScanned result is ignored. */
        void store (Entry entry);

        int getNumEntries() const noexcept     { return (int) entries.size(); }

        static constexpr int currentVersion = 1;
        static constexpr const char* formatTag = "zorva-plugin-scan-cache";

    private:
        using Entries = std::map<juce::String, Entry>;

        static juce::String read (const juce::File& source, Entries& into);
        static juce::String parse (const juce::String& text, Entries& into);

        juce::File file;
        Entries entries;
        std::set<juce::String> storedPaths;     // since load()
    };
}
