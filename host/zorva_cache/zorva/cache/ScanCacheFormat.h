#pragma once

#include <zorva/cache/ScanCache.h>
#include <zorva/cache/CacheFileCheck.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

/*  The scan cache's JSON: {"format": ScanCache::formatTag, "version": 3, "bundles": [...]},
    each bundle a FileScanResult as ScanResultJson writes it, with its module's stamp and the
    time of its scan; the plug-ins of a bundle that was checked each have their "check" (never
    one that did not run). Version 2 still loads, without checks; so does version 1: its
    plug-ins have the eight members of a "PLUG", and an entry with plug-ins is kept only until
    its bundle is scanned again. A bundle whose scanner ended badly has its "scannerEnd" (the signal,
    the exit status, the delay after listing), which needs no version of its own: a reader that
    does not know it ignores it, and an entry without it (written before it was kept) loads with
    those facts unknown, never read out of its failureReason. Read with simdjson, in place (see ScanResultReader); written with
    ScanResultJson.
*/
namespace zorva::ScanCacheFormat
{
    /** The names of the document's members and of those a bundle has besides a file's. */
    namespace Key
    {
        constexpr const char* format = "format";
        constexpr const char* version = "version";
        constexpr const char* bundles = "bundles";

        constexpr const char* moduleSize = "moduleSize";
        constexpr const char* moduleModificationTimeNs = "moduleModificationTimeNs";
        constexpr const char* scannedAt = "scannedAt";
    }

    using Entries = std::map<std::string, ScanCache::Entry>;

    /** The same, each entry shared and never changed once made, and looked up by a view of a path:
        ScanCache's own, which a report refers to rather than copying. */
    using SharedEntries = std::map<std::string, std::shared_ptr<const ScanCache::Entry>, std::less<>>;

    /** Adds the entries of a cache file's text to 'into'. The text must have simdjson's padding
        after it (CacheFileIo::readRegularFile leaves it there), so it is parsed where it lies.
        Empty text is an empty cache. */
    CacheFileCheck parse (const std::string& text, Entries& into);
    CacheFileCheck parse (const std::string& text, SharedEntries& into);

    /** What an entry read back from anywhere must be, or the damage it shows: it was scanned,
        and its plug-ins and checks are of its own file. */
    CacheFileCheck checkEntry (const ScanCache::Entry& entry);

    /** The file's text for these entries. */
    std::string write (const Entries& entries);
    std::string write (const SharedEntries& entries);
}
