/*
 * Remembers scan results by bundle path in a JSON file and hands one back only while the bundle's
 * module binary has the size and modification time it was scanned with. load() fills the entries
 * through read() and parse(), findCurrent() looks them up, store() replaces them, and save()
 * merges them with the file as it is by then and renames a new one over it. The set of stored
 * paths decides that merge, so load() has to come before the run's store() calls: it empties both
 * the entries and that set.
 */
#include "ScanCache.h"
#include "BundleFinder.h"
#include "JsonFields.h"
#include "ScanResultJson.h"

#include <sys/stat.h>

namespace zorva
{
ScanCache::ModuleStamp ScanCache::ModuleStamp::read (const juce::File& bundle)
{
    const auto binary = BundleFinder::getModuleBinary (bundle);
    struct stat info;

    // Anything but a regular file gives the default stamp, size -1. Two such stamps compare equal,
    // so an entry made while the binary was missing stays current until one appears.
    if (::stat (binary.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return {};

    // Seconds are widened to 64 bits before the multiplication: 5 s and 7 ns become 5000000007.
    return { static_cast<juce::int64> (info.st_size),
             static_cast<juce::int64> (info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec };
}

//==============================================================================
ScanCache::ScanCache (juce::File cacheFile)
    : file (std::move (cacheFile))
{
}

juce::File ScanCache::getDefaultFile()
{
    const auto xdgCacheHome = juce::SystemStats::getEnvironmentVariable ("XDG_CACHE_HOME", {});

    // XDG base directories: a relative value is to be ignored.
    const auto cacheHome = juce::File::isAbsolutePath (xdgCacheHome) ? juce::File (xdgCacheHome)
                                                                      : juce::File ("~/.cache");

    return cacheHome.getChildFile ("zorva").getChildFile ("plugin-scan-cache.json");
}

juce::String ScanCache::load()
{
    // From here on nothing counts as stored by this run, so the next save() prefers the file's
    // entries again.
    storedPaths.clear();
    return read (file, entries);
}

juce::String ScanCache::read (const juce::File& source, Entries& into)
{
    into.clear();

    // A missing file is an empty cache and no problem, as on a first run; an empty string means
    // success throughout.
    if (! source.existsAsFile())
        return {};

    juce::FileInputStream in (source);

    if (! in.openedOk())
        return "cannot be read (" + in.getStatus().getErrorMessage() + ")";

    // parse() adds bundles one by one, so a fault in the third leaves two behind. Clearing makes a
    // read all or nothing.
    if (const auto problem = parse (in.readEntireStreamAsString(), into); problem.isNotEmpty())
    {
        into.clear();
        return problem;
    }

    return {};
}

juce::String ScanCache::parse (const juce::String& text, Entries& into)
{
    juce::var document;

    if (const auto parsed = juce::JSON::parse (text, document); parsed.failed())
        return "not valid JSON (" + parsed.getErrorMessage() + ")";

    JsonFieldReader reader (document, "the cache");
    const auto format = reader.getString ("format");

    // Checked before the version, so that unrelated JSON is reported as no cache rather than as a
    // damaged one.
    if (reader.getResult().failed() || format != formatTag)
        return "not a ZORVA plug-in scan cache";

    const auto version = reader.getInt64 ("version");

    if (reader.getResult().failed())
        return "damaged (" + reader.getResult().getErrorMessage() + ")";

    if (version != currentVersion)
        return "version " + juce::String (version) + ", expected " + juce::String (currentVersion);

    for (const auto& value : reader.getArray ("bundles"))
    {
        Entry entry;
        reader.check (ScanResultJson::fromVar (value, entry.result));

        // The same object is read a second time: the stamp and scan time lie beside the result's
        // own fields, where save() puts them.
        JsonFieldReader fields (value, "bundle");
        entry.module.size = fields.getInt64 ("moduleSize");
        entry.module.modificationTimeNs = fields.getInt64 ("moduleModificationTimeNs");
        entry.scannedAt = juce::Time::fromISO8601 (fields.getString ("scannedAt"));
        reader.check (fields.getResult());

        if (reader.getResult().failed())
            break;

        if (entry.result.outcome == FileScanResult::Outcome::notScanned)
            return "holds a file that was never scanned";

        // The JSON does not carry this flag; it is set on each entry read.
        entry.result.fromCache = true;
        const auto path = entry.result.file;
        // If a path occurs twice, the later entry wins.
        into[path] = std::move (entry);
    }

    if (reader.getResult().failed())
        return "damaged (" + reader.getResult().getErrorMessage() + ")";

    return {};
}

juce::Result ScanCache::save()
{
    Entries onDisk;

    // The file is read again because another process may have written it since load(). If this run
    // stored A and the file holds A and B, A stays as it is in memory and B is taken from the
    // file.
    if (read (file, onDisk).isEmpty())
        for (auto& [path, entry] : onDisk)
            if (storedPaths.count (path) == 0)
                entries[path] = std::move (entry);

    juce::Array<juce::var> bundles;

    for (auto it = entries.begin(); it != entries.end();)
    {
        if (! juce::File (it->first).exists())
        {
            // erase() returns the next element, so the loop must not advance as well. The entry
            // leaves memory too, which ends any pointer findCurrent() gave for it.
            it = entries.erase (it);
            continue;
        }

        const auto& entry = it->second;
        auto value = ScanResultJson::toVar (entry.result);

        // The pointer refers to the object that value holds, so these properties end up in the
        // array as well.
        if (auto* object = value.getDynamicObject())
        {
            object->setProperty ("moduleSize", entry.module.size);
            object->setProperty ("moduleModificationTimeNs", entry.module.modificationTimeNs);
            object->setProperty ("scannedAt", entry.scannedAt.toISO8601 (true));
        }

        bundles.add (value);
        ++it;
    }

    JsonObjectBuilder document;
    document.set ("format", formatTag);
    document.set ("version", currentVersion);
    document.set ("bundles", bundles);

    if (const auto created = file.getParentDirectory().createDirectory(); created.failed())
        return juce::Result::fail ("cannot create " + file.getParentDirectory().getFullPathName()
                                   + ": " + created.getErrorMessage());

    // In the same folder, so that the rename cannot cross file systems and stays atomic.
    juce::TemporaryFile temporary (file);

    {
        // The inner scope closes the stream before the rename. On an early return the temporary
        // file is deleted by its destructor and the old cache stays untouched.
        juce::FileOutputStream out (temporary.getFile());

        if (! out.openedOk())
            return juce::Result::fail ("cannot write " + temporary.getFile().getFullPathName()
                                       + ": " + out.getStatus().getErrorMessage());

        juce::JSON::writeToStream (out, document.get());
        out << juce::newLine;
        out.flush();   // fsyncs, so that the rename never publishes an unwritten file

        if (out.getStatus().failed())
            return juce::Result::fail ("cannot write " + temporary.getFile().getFullPathName()
                                       + ": " + out.getStatus().getErrorMessage());
    }

    if (! temporary.overwriteTargetFileWithTemporary())
        return juce::Result::fail ("cannot replace " + file.getFullPathName());

    return juce::Result::ok();
}

// The pointer leads into the map: storing other paths leaves it valid, but load() ends it, and
// save() may drop or overwrite the entry. Any difference in the stamp counts as a change, an older
// time included.
const ScanCache::Entry* ScanCache::findCurrent (const juce::String& bundlePath, const ModuleStamp& module) const
{
    const auto it = entries.find (bundlePath);

    if (it == entries.end() || it->second.module != module)
        return nullptr;

    return &it->second;
}

void ScanCache::store (Entry entry)
{
    // Storing it would replace an earlier verdict with nothing, and parse() would then reject the
    // whole file.
    if (entry.result.outcome == FileScanResult::Outcome::notScanned)
        return;

    const auto path = entry.result.file;
    storedPaths.insert (path);
    entries[path] = std::move (entry);
}
}
