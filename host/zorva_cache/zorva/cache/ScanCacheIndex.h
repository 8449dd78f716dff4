#pragma once

#include <zorva/cache/ScanCache.h>
#include <zorva/cache/CacheFileCheck.h>
#include <zorva/cache/ScanCacheFormat.h>

#include <string>

/*  The scan cache's index, "<cache>.index" beside the JSON file: every entry of one version
    of that file, in a binary form that a run reads without parsing, so that a warm run costs
    its reads and little more. The JSON stays the cache; the index only speeds reading it.

    It names the version of the JSON it was made from (ScanCache::FileIdentity, taken after
    the rename that published it): any other version, written since by any run, by an older
    zorva-scan or by hand, makes the index stale, and the JSON is read instead.

    Layout, in this machine's byte order: the tag, the format's version and a byte-order mark;
    the JSON's identity; the payload's length, the payload and a hash of it. The payload: the
    strings, each once, as UTF-8; then the entries, each a bundle's members with its strings as
    numbers in that list. A bundle's checks, which few have, are kept as the JSON that
    ScanResultJson writes for them, one string.
*/
namespace zorva::ScanCacheIndex
{
    using FileIdentity = ScanCache::FileIdentity;
    using Entries = ScanCacheFormat::Entries;
    using SharedEntries = ScanCacheFormat::SharedEntries;

    /** "<cache>.index": beside the file, whatever it is called. */
    juce::File getFileFor (const juce::File& cacheFile);

    /** The index's bytes for these entries, which the JSON of that identity holds: those that
        ScanCacheFormat::write writes. */
    std::string write (const Entries& entries, const FileIdentity& ofJson);
    std::string write (const SharedEntries& entries, const FileIdentity& ofJson);

    /** What read() found. */
    enum class Found
    {
        entries,   // read: these are the JSON's entries
        stale,     // whole, but of another version of the JSON
        damaged    // the check says how
    };

    /** Adds the entries of an index of the JSON whose identity is 'json' to 'into'; for anything but
        Found::entries, 'into' is left as it was. */
    Found read (const std::string& bytes, const FileIdentity& json, Entries& into, CacheFileCheck& check);
    Found read (const std::string& bytes, const FileIdentity& json, SharedEntries& into, CacheFileCheck& check);
}
