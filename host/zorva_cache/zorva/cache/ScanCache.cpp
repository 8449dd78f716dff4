#include <zorva/cache/ScanCache.h>
#include <zorva/cache/OutputFile.h>
#include <zorva/cache/CacheFileIo.h>
#include <zorva/cache/ScanCacheFormat.h>
#include <zorva/cache/ScanCacheIndex.h>

#include <sys/stat.h>

namespace zorva
{
    namespace
    {
        using Verdict = ScanCache::LoadResult::Verdict;
        using Trouble = CacheFileCheck::Trouble;

        ScanCache::LoadResult verdict (Verdict v, const juce::String& message)
        {
            return { v, juce::Result::fail (message) };
        }

        ScanCache::SaveResult saveStatus (ScanCache::SaveResult::Status status, const juce::String& message)
        {
            return { status, juce::Result::fail (message) };
        }
    }

    //==============================================================================
    ScanCache::ScanCache (juce::File cacheFile, Location where)
        : file (std::move (cacheFile)), location (where)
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

    ScanCache::LoadResult ScanCache::load()
    {
        storedPaths.clear();
        pathsKnownToExist.clear();
        IndexUse index;
        auto result = read (entries, readVersion, index);
        mayBeWritten = result.verdict == Verdict::use || result.verdict == Verdict::rebuild;
        fileNeedsWriting = ! readVersion.has_value();   // missing, empty or damaged: a save writes it
        indexNeedsWriting = readVersion.has_value() && ! index.used;
        result.index = index.problem;
        return result;
    }

    ScanCache::LoadResult ScanCache::read (Entries& into, std::optional<FileIdentity>& identity, IndexUse& index) const
    {
        into.clear();
        identity.reset();
        index = {};
        const auto name = file.getFullPathName();
        const OutputFile output (file);

        if (const auto kind = output.check (true); kind.failed())
        {
            if (location == Location::givenByUser)
                return { Verdict::refuse, kind };

            return verdict (Verdict::doNotUse, "the cache " + kind.getErrorMessage() + "; scanning without it");
        }

        // The file's identity first: an index of just that version holds its entries, and the file need not be read.
        std::string text;
        auto check = CacheFileIo::checkRegularFile (file, maxFileSize, identity);

        if (check.wasOk() && identity.has_value() && identity->size > 0)
            index.used = readIndex (output.getTarget(), *identity, into, index);

        if (check.wasOk() && ! index.used)
        {
            check = CacheFileIo::readRegularFile (file, maxFileSize, text, identity);

            if (check.wasOk())
                check = ScanCacheFormat::parse (text, into);
        }

        if (! check.wasOk() || (text.empty() && ! index.used))
        {
            into.clear();
            identity.reset();
            index.used = false;
        }

        const auto problem = check.problem.getErrorMessage();

        switch (check.trouble)
        {
            case Trouble::none:
                return {};

            case Trouble::notAFile:
                if (location == Location::givenByUser)
                    return verdict (Verdict::refuse, name + " " + problem);

                return verdict (Verdict::doNotUse, "the cache " + name + " " + problem + "; scanning without it");

            case Trouble::notACache:
                if (location == Location::givenByUser)
                    return verdict (Verdict::refuse, name + " is " + problem
                                                         + (problem.contains ("ZORVA") ? "" : ", not a ZORVA plug-in scan cache")
                                                         + "; it is left as it is");

                return verdict (Verdict::rebuild, "the cache " + name + " is " + problem + "; it is ignored and will be rebuilt");

            case Trouble::damaged:
                return verdict (Verdict::rebuild, "the cache " + name + " is " + problem + "; it is ignored and will be rebuilt");

            case Trouble::laterVersion:
            case Trouble::untrusted:
            case Trouble::unreadable:
                return verdict (Verdict::doNotUse, "the cache " + name + " " + problem + "; scanning without it");
        }

        return {};
    }

    bool ScanCache::readIndex (const juce::File& target, const FileIdentity& json, Entries& into, IndexUse& index) const
    {
        const auto indexFile = ScanCacheIndex::getFileFor (target);
        std::string bytes;
        std::optional<FileIdentity> indexVersion;
        auto check = CacheFileIo::readRegularFile (indexFile, maxFileSize, bytes, indexVersion);

        // None yet (an older cache, or one never saved since): the next save makes it.
        if (check.wasOk() && ! indexVersion.has_value())
            return false;

        if (check.wasOk())
            switch (ScanCacheIndex::read (bytes, json, into, check))
            {
                case ScanCacheIndex::Found::entries: return true;
                case ScanCacheIndex::Found::stale: return false;
                case ScanCacheIndex::Found::damaged: break;
            }

        const auto problem = check.problem.getErrorMessage();
        const auto isWhatIsThere = check.trouble == Trouble::notACache || check.trouble == Trouble::damaged;
        index.problem = juce::Result::fail ("the cache index " + indexFile.getFullPathName() + (isWhatIsThere ? " is " : " ") + problem
                                            + (check.trouble == Trouble::notAFile ? "; it is ignored" : "; it is ignored and will be rebuilt"));
        return false;
    }

    void ScanCache::writeIndex (const juce::File& target, const FileIdentity& json) const
    {
        // Not the save's failure: the file is whole, and a run without its index reads the file instead.
        const OutputFile index (ScanCacheIndex::getFileFor (target));

        if (index.check().wasOk())
            index.replaceWith (ScanCacheIndex::write (entries, json), 0600);
    }

    bool ScanCache::hasChangesToWrite() const
    {
        if (fileNeedsWriting || ! storedPaths.empty())
            return true;

        // What juce::File::exists() asks, without parsing each path again: they were full paths when stored.
        struct stat info;

        for (const auto& entry : entries)
            if (pathsKnownToExist.count (&entry.first) == 0 && ::stat (entry.first.c_str(), &info) != 0)
                return true;

        return false;
    }

    ScanCache::SaveResult ScanCache::save()
    {
        using Status = SaveResult::Status;

        if (! mayBeWritten)
            return saveStatus (Status::skipped, "the cache " + file.getFullPathName() + " is left as it is");

        // Nothing to merge: another run's newer file, if there is one, already holds all we know.
        if (! hasChangesToWrite())
            return indexNeedsWriting ? saveIndexOnly() : SaveResult();

        const OutputFile output (file);

        if (const auto kind = output.check (true); kind.failed())
            return { Status::failed, kind };

        if (const auto created = CacheFileIo::createPrivateFolders (output.getTarget().getParentDirectory()); created.failed())
            return { Status::failed, created };

        CacheFileIo::Lock lock (output.getTarget().getSiblingFile (output.getTarget().getFileName() + ".lock"));

        switch (const auto locked = lock.acquire (lockTimeout); locked.status)
        {
            case CacheFileIo::Lock::Status::held: break;
            case CacheFileIo::Lock::Status::failed: return { Status::failed, locked.result };
            case CacheFileIo::Lock::Status::notAFile:
            case CacheFileIo::Lock::Status::timedOut: return saveStatus (Status::skipped, locked.result.getErrorMessage() + "; the cache was not saved");
        }

        // Only lock holders write the cache, so a temporary file seen now is a dead run's.
        output.removeAbandonedTemporaryFiles();
        OutputFile (ScanCacheIndex::getFileFor (output.getTarget())).removeAbandonedTemporaryFiles();

        // The file as it was when read last needs no second parse: its entries are ours already.
        if (const auto now = CacheFileIo::currentIdentity (output.getTarget()); ! (now.has_value() && readVersion.has_value() && *now == *readVersion))
        {
            Entries onDisk;
            std::optional<FileIdentity> onDiskVersion;
            IndexUse onDiskIndex;
            const auto current = read (onDisk, onDiskVersion, onDiskIndex);

            if (current.verdict == Verdict::doNotUse || current.verdict == Verdict::refuse)
                return saveStatus (Status::skipped, current.result.getErrorMessage() + "; the cache was not saved");

            for (auto& [path, entry] : onDisk)
                if (storedPaths.count (path) == 0)
                    entries[path] = std::move (entry);
        }

        for (auto it = entries.begin(); it != entries.end();)
        {
            if (juce::File (it->second->result.file).exists())
            {
                ++it;
                continue;
            }

            pathsKnownToExist.erase (&it->first);
            it = entries.erase (it);
        }

        if (const auto written = output.replaceWith (ScanCacheFormat::write (entries), 0600); written.failed())
            return { Status::failed, written };

        // Still under the lock, so this is the file just written, and the index is of it.
        readVersion = CacheFileIo::currentIdentity (output.getTarget());
        fileNeedsWriting = false;
        indexNeedsWriting = false;

        if (readVersion.has_value())
            writeIndex (output.getTarget(), *readVersion);

        return {};
    }

    ScanCache::SaveResult ScanCache::saveIndexOnly()
    {
        // Neither worth a wait nor a word: a run that holds the lock writes an index of its own. Nor
        // made of entries that the index, like a save, leaves out: it would not say what the file says.
        indexNeedsWriting = false;
        const OutputFile output (file);
        const auto allDescribed = std::all_of (entries.begin(), entries.end(), [] (const auto& e) { return e.second->pluginsFullyDescribed; });

        if (! allDescribed || ! readVersion.has_value() || output.check().failed())
            return {};

        CacheFileIo::Lock lock (output.getTarget().getSiblingFile (output.getTarget().getFileName() + ".lock"));

        if (lock.acquire (juce::RelativeTime()).status != CacheFileIo::Lock::Status::held)
            return {};

        OutputFile (ScanCacheIndex::getFileFor (output.getTarget())).removeAbandonedTemporaryFiles();

        // Of the file as read, unless another run has replaced it since (and made an index of its own).
        if (const auto now = CacheFileIo::currentIdentity (output.getTarget()); now.has_value() && *now == *readVersion)
            writeIndex (output.getTarget(), *now);

        return {};
    }

    namespace
    {
        bool isCurrentFor (const std::shared_ptr<const ScanCache::Entry>& entry, const ScanCache::ModuleStamp& module)
        {
            return entry != nullptr && entry->module == module && entry->pluginsFullyDescribed;
        }

        std::string_view bytesOfPath (const juce::String& path)
        {
            return { path.toRawUTF8(), path.getNumBytesAsUTF8() };
        }
    }

    const ScanCache::Entry* ScanCache::find (const juce::String& bundlePath) const
    {
        return findShared (bundlePath).get();
    }

    const ScanCache::Entry* ScanCache::findCurrent (const juce::String& bundlePath, const ModuleStamp& module) const
    {
        return findCurrentShared (bundlePath, module).get();
    }

    const std::shared_ptr<const ScanCache::Entry>& ScanCache::findShared (const juce::String& bundlePath) const
    {
        static const std::shared_ptr<const Entry> none;

        // The path's bytes as they are, without the copy that toStdString() would make.
        const auto it = entries.find (bytesOfPath (bundlePath));
        return it != entries.end() ? it->second : none;
    }

    std::shared_ptr<const ScanCache::Entry> ScanCache::findCurrentShared (const juce::String& bundlePath, const ModuleStamp& module) const
    {
        const auto& entry = findShared (bundlePath);
        return isCurrentFor (entry, module) ? entry : nullptr;
    }

    std::shared_ptr<const ScanCache::Entry> ScanCache::findCurrentSharedNotingExistence (const juce::String& bundlePath, const ModuleStamp& module)
    {
        const auto it = entries.find (bytesOfPath (bundlePath));

        if (it == entries.end())
            return nullptr;

        // A binary that was there just now was inside the bundle, or was the bundle.
        if (module.size >= 0)
            pathsKnownToExist.insert (&it->first);

        return isCurrentFor (it->second, module) ? it->second : nullptr;
    }

    void ScanCache::noteBundleExists (const juce::String& bundlePath)
    {
        // Only entries' bundles are ever asked about: a path without one need not be kept.
        if (const auto it = entries.find (bytesOfPath (bundlePath)); it != entries.end())
            pathsKnownToExist.insert (&it->first);
    }

    void ScanCache::store (Entry entry)
    {
        if (! entry.result.saysAnythingAboutTheBundle())
            return;

        if (! holdsEveryCheck (entry.result))
            entry.result.checks.clear();

        auto path = entry.result.file.toStdString();
        storedPaths.insert (path);
        entries[std::move (path)] = std::make_shared<const Entry> (std::move (entry));
    }
}
