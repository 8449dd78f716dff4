/*
 * Turns the text of a cache file into entries and entries back into text. Parsing goes from the
 * outside in: valid JSON, then the format tag, then the version, and only then the bundles, so
 * that each kind of wrong file gets the trouble that decides whether ScanCache may replace it. The
 * bundles are read in shares on several threads, and the results are merged in the file's order
 * once the threads are done. An entry is merged only after checkEntry() has accepted it. Writing
 * makes one JSON object per entry and always stamps the document with the current version.
 */
#include <zorva/cache/ScanCacheFormat.h>
#include <zorva/cache/ScanResultReader.h>
#include <zorva/cache/ScanResultJson.h>
#include <zorva/cache/WorkShares.h>

namespace zorva::ScanCacheFormat
{
    namespace
    {
        using Trouble = CacheFileCheck::Trouble;

        // The text follows "is" in the message that ScanCache::read() builds, as in "the cache X
        // is damaged (...)", so it has to read on from there.
        CacheFileCheck damaged (const juce::String& what)
        {
            return CacheFileCheck::fail (Trouble::damaged, "damaged (" + what + ")");
        }

        // Stops at the first member that can't be read and leaves the entry half filled, so a
        // failed result means that the entry must be dropped.
        juce::Result readEntry (ScanResultReader::Element value, ScanCache::Entry& entry, juce::int64 version,
                                ScanResultReader::SharedStrings& shared)
        {
            namespace Reader = ScanResultReader;
            const auto members = version == 1 ? Reader::PluginMembers::firstEight : Reader::PluginMembers::all;

            if (const auto result = Reader::read (value, entry.result, members, &shared); result.failed())
                return result;

            // A version 1 entry without plug-ins, such as a failed scan, lacks no description. It
            // counts as full, so it can still be current and is written back.
            entry.pluginsFullyDescribed = members == Reader::PluginMembers::all || entry.result.plugins.isEmpty();

            juce::int64 size = 0, modificationTimeNs = 0;
            juce::String scannedAt;

            if (auto read = Reader::readInt64 (value, Key::moduleSize, size); read.failed())
                return read;

            if (auto read = Reader::readInt64 (value, Key::moduleModificationTimeNs, modificationTimeNs); read.failed())
                return read;

            if (auto read = Reader::readString (value, Key::scannedAt, scannedAt); read.failed())
                return read;

            entry.module = { size, modificationTimeNs };
            entry.scannedAt = juce::Time::fromISO8601 (scannedAt);
            return juce::Result::ok();
        }

        CacheFileCheck readBundle (ScanResultReader::Element value, juce::int64 version, ScanResultReader::SharedStrings& shared,
                                   ScanCache::Entry& entry)
        {
            if (const auto read = readEntry (value, entry, version, shared); read.failed())
                return damaged (read.getErrorMessage());

            // Needs the bundle's file and plug-ins, so it can only come after readEntry() has
            // filled them in.
            if (const auto checked = checkEntry (entry); ! checked.wasOk())
                return checked;

            entry.result.fromCache = true;
            entry.checksFromCache = true;
            return {};
        }

        /** The entries of one run of bundles, up to the first that is damaged. */
        struct Share
        {
            // Sized for the whole run in advance: after damage the rest are still default entries,
            // so none may be used unless check is ok.
            std::vector<ScanCache::Entry> entries;
            CacheFileCheck check;
        };

        Share readShare (const std::vector<ScanResultReader::Element>& values, int begin, int end, juce::int64 version)
        {
            Share share;
            share.entries.resize ((size_t) (end - begin));
            ScanResultReader::SharedStrings shared;

            // Slots count from the share's own start: with begin 100 and end 103, bundle 102 goes
            // to slot 2.
            for (int i = begin; i < end && share.check.wasOk(); ++i)
                share.check = readBundle (values[(size_t) i], version, shared, share.entries[(size_t) (i - begin)]);

            return share;
        }
    }

    CacheFileCheck checkEntry (const ScanCache::Entry& entry)
    {
        if (entry.result.outcome == FileScanResult::Outcome::notScanned)
            return CacheFileCheck::fail (Trouble::damaged, "holds a file that was never scanned");

        // A host loads a plug-in from fileOrIdentifier: an entry must not send it elsewhere. An LV2
        // bundle's plug-ins are LV2 ones, each named by its URI, never by a file.
        const auto isLv2Bundle = entry.result.file.endsWithIgnoreCase (".lv2");

        for (const auto& plugin : entry.result.plugins)
        {
            // For an LV2 bundle "urn:example:amp" passes, while "/tmp/amp.so" (a path) and
            // "amp.so" (no colon) are refused. In any other bundle the identifier must equal the
            // bundle's path exactly.
            const auto namesAnotherFile = isLv2Bundle ? plugin.pluginFormatName != "LV2" || plugin.fileOrIdentifier.startsWithChar ('/')
                                                            || ! plugin.fileOrIdentifier.containsChar (':')
                                                      : plugin.fileOrIdentifier != entry.result.file;

            if (namesAnotherFile)
                return damaged ("a plug-in of " + entry.result.file + " names another file");
        }

        // A check that never ran says nothing about its plug-in, and is never stored.
        for (const auto& check : entry.result.checks)
            if (check.outcome == PluginCheckResult::Outcome::notChecked)
                return damaged ("a plug-in of " + entry.result.file + " has a check that never ran");

        return {};
    }

    CacheFileCheck parse (const std::string& text, Entries& into)
    {
        namespace Reader = ScanResultReader;

        // An empty file is an empty cache. The JSON parser would report an error for it, and the
        // file would then pass for something that is not a cache.
        if (text.empty())
            return {};

        // Owns the memory that the document and its elements point into, so it must outlive the
        // threads that read the bundles below.
        simdjson::dom::parser parser;
        Reader::Element document;

        if (const auto error = parser.parse (text).get (document); error != simdjson::SUCCESS)
        {
            // What the parser says about commas and braces helps nobody who gave the wrong file.
            const auto firstCharacter = text.find_first_not_of (" \t\r\n\xef\xbb\xbf");
            // Leading white space and the bytes of a UTF-8 byte order mark are skipped: "\n<a>"
            // counts as XML. Text with nothing else in it has no first character and is just "not
            // JSON".
            const auto isXml = firstCharacter != std::string::npos && text[firstCharacter] == '<';
            return CacheFileCheck::fail (Trouble::notACache, isXml ? "an XML file" : "not JSON");
        }

        std::string_view format;

        // Comes before anything that reports damage: a damaged cache is rebuilt even at a path the
        // user gave, while a file that is no cache is refused there. ScanCache::read() looks for
        // "ZORVA" in this message so as not to say the same twice.
        if (! document.is_object() || document[Key::format].get (format) != simdjson::SUCCESS || format != ScanCache::formatTag)
            return CacheFileCheck::fail (Trouble::notACache, "not a ZORVA plug-in scan cache");

        juce::int64 version = 0;
        simdjson::dom::array bundles;

        if (const auto read = Reader::readInt64 (document, Key::version, version); read.failed())
            return damaged (read.getErrorMessage());

        // Kept apart from damage so that a newer program's file is left alone: with current
        // version 3, a 4 is not used and not replaced, while a 0 is damaged and gets rebuilt.
        if (version > ScanCache::currentVersion)
            return CacheFileCheck::fail (Trouble::laterVersion, "was written by a later version of zorva-scan (cache version "
                                                                    + juce::String (version) + ")");

        if (version < ScanCache::oldestReadableVersion)
            return CacheFileCheck::fail (Trouble::damaged, "version " + juce::String (version) + ", expected "
                                                               + juce::String (ScanCache::oldestReadableVersion) + " to "
                                                               + juce::String (ScanCache::currentVersion));

        if (const auto read = Reader::readArray (document, Key::bundles, bundles); read.failed())
            return damaged (read.getErrorMessage());

        // Each share of the bundles is read on a thread of its own, with strings of its own;
        // the first damage in the file's order is the one reported.
        std::vector<Reader::Element> values;

        // A simdjson array has to be walked to reach an element, so the light element handles are
        // copied to where each thread can index its own range.
        for (const auto value : bundles)
            values.push_back (value);

        const WorkShares shares ((int) values.size(), 512);
        // One slot per share, made before the threads start: each writes only its own, so no lock
        // is needed.
        std::vector<Share> read ((size_t) shares.getNumShares());

        shares.run ([&] (int share, int begin, int end) { read[(size_t) share] = readShare (values, begin, end, version); });

        // Of two bundles with the same path, the later in the file wins. When a later share is
        // damaged, the earlier ones are already in the map, and ScanCache::read() clears it.
        for (auto& share : read)
        {
            if (! share.check.wasOk())
                return share.check;

            for (auto& entry : share.entries)
            {
                auto path = entry.result.file.toStdString();
                into[std::move (path)] = std::move (entry);
            }
        }

        return {};
    }

    namespace
    {
        // These two let one template write both kinds of map. The shared kind must not hold a null
        // pointer.
        const ScanCache::Entry& entryIn (const ScanCache::Entry& entry) { return entry; }
        const ScanCache::Entry& entryIn (const std::shared_ptr<const ScanCache::Entry>& entry) { return *entry; }

        template <typename Map>
        std::string writeEntries (const Map& entries)
        {
            auto bundles = Json::array();

            for (const auto& [path, held] : entries)
            {
                const auto& entry = entryIn (held);

                // Written back, it would pass for a full description; its bundle is scanned again instead.
                if (! entry.pluginsFullyDescribed)
                    continue;

                auto value = ScanResultJson::toJson (entry.result);
                value.erase (ScanResultJson::Key::note);   // it tells of that run's scan; the cache keeps the verdict
                value[Key::moduleSize] = entry.module.size;
                value[Key::moduleModificationTimeNs] = entry.module.modificationTimeNs;
                value[Key::scannedAt] = entry.scannedAt.toISO8601 (true).toStdString();
                bundles.push_back (std::move (value));
            }

            Json document;
            document[Key::format] = ScanCache::formatTag;
            // Entries read from an older file go out under the current version too, which holds
            // only because the partly described ones were left out above.
            document[Key::version] = ScanCache::currentVersion;
            document[Key::bundles] = std::move (bundles);
            return ScanResultJson::toText (document);
        }
    }

    std::string write (const Entries& entries)       { return writeEntries (entries); }
    std::string write (const SharedEntries& entries) { return writeEntries (entries); }

    CacheFileCheck parse (const std::string& text, SharedEntries& into)
    {
        // The file is read only where its index is not of it: the copy is small beside the parse.
        Entries parsed;
        const auto check = parse (text, parsed);

        // Replaces the pointer in the map, not the entry it points to, so whoever shares an
        // earlier entry keeps it unchanged. This runs after a failed parse as well, so the caller
        // must look at the returned check before using the map.
        for (auto& [path, entry] : parsed)
            into[path] = std::make_shared<const ScanCache::Entry> (std::move (entry));

        return check;
    }
}
