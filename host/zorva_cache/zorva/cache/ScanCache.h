#pragma once

#include <zorva/results/FileScanResult.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zorva
{
    /** What was found in each bundle the last time it was scanned, kept in a JSON file
        so that unchanged bundles need not be scanned again.

        An entry is only current while the bundle's module binary keeps the size and
        modification time it had when it was scanned: replacing the binary inside a
        bundle leaves the bundle folder's own time alone, so the folder is not enough.
        Failed scans are kept as well; they are how a bundle stays blocked. So are the checks of
        its plug-ins (FileScanResult::checks), passed or failed, for the same module: a plug-in
        that crashed when played stays failed until its module changes or it is checked again.
    */
    class ScanCache
    {
    public:
        /** Identifies one build of a module binary. */
        struct ModuleStamp
        {
            juce::int64 size = -1;                // -1: no binary where JUCE looks for it
            juce::int64 modificationTimeNs = 0;   // since the epoch, as precise as the file system keeps it

            /** The stamp of the binary inside a bundle (or of a single-file bundle); of an LV2 bundle
                (*.lv2), the stamp of all its files together, its Turtle files as much as its code. */
            static ModuleStamp read (const juce::File& bundle);

            /** The same for a full path as juce::File::getFullPathName() gives it (no trailing
                '/', no "." or ".." parts): such as BundleFinder finds. Spares a warm run the parsing. */
            static ModuleStamp read (const juce::String& bundlePath);

            /** read() for each path, in its order; many are read on several threads at once. */
            static std::vector<ModuleStamp> readAll (const juce::StringArray& bundlePaths);

            bool operator== (const ModuleStamp& other) const noexcept
            {
                return size == other.size && modificationTimeNs == other.modificationTimeNs;
            }

            bool operator!= (const ModuleStamp& other) const noexcept { return ! operator== (other); }
        };

        struct Entry
        {
            FileScanResult result;   // never notScanned: that says nothing about the bundle
            ModuleStamp module;
            juce::Time scannedAt;

            /** False for plug-ins read from a version 1 file, which kept eight members of each
                description: such an entry is never current, so its bundle is scanned again, and
                it is not written back. */
            bool pluginsFullyDescribed = true;

            /** Whether result.checks were read from the cache rather than made in this run. */
            bool checksFromCache = false;

            /** True when the result lists plug-ins to check and does not hold a check of each that ran. */
            bool needsChecks() const noexcept { return ! result.failed() && ! holdsEveryCheck (result); }
        };

        /** One check for each plug-in, and each of them ran (none notChecked): only such checks are kept. */
        static bool holdsEveryCheck (const FileScanResult& result) noexcept
        {
            return result.checks.size() == (size_t) result.plugins.size()
                && std::none_of (result.checks.begin(), result.checks.end(),
                                 [] (const auto& check) { return check.outcome == PluginCheckResult::Outcome::notChecked; });
        }

        /** Where the cache file came from, which decides what may replace it. */
        enum class Location
        {
            givenByUser,   // a file the user named: one that is not a cache is never replaced
            ownFolder      // our default path: whatever is there is ours, and a damaged file is rebuilt
        };

        explicit ScanCache (juce::File cacheFile, Location location = Location::givenByUser);

        /** $XDG_CACHE_HOME/zorva/plugin-scan-cache.json, else ~/.cache/zorva/plugin-scan-cache.json. */
        static juce::File getDefaultFile();

        const juce::File& getFile() const noexcept { return file; }

        struct LoadResult
        {
            enum class Verdict
            {
                use,        // read (a missing or empty file is an empty cache)
                rebuild,    // damaged: ignored, and replaced by the next save()
                doNotUse,   // a later version's, another user's, writable by others, unreadable: left alone
                refuse      // not a regular file, or not a cache at a path the user gave: never written
            };

            Verdict verdict = Verdict::use;
            juce::Result result = juce::Result::ok();   // fails for anything but use: one line for the user, naming the file

            /** Fails when the index beside the file could not be used though it was there (damaged,
                another user's, ...): one line for the user, naming it. The file was read instead. */
            juce::Result index = juce::Result::ok();

            bool wasOk() const noexcept { return verdict == Verdict::use; }
        };

        /** Replaces the entries with the file's. The file is opened without blocking and only
            read if it is a regular file of at most maxFileSize bytes that this user owns and
            nobody else can write.

            The entries come from the index beside it ("<cache>.index", see ScanCacheIndex) when
            that is of the file as it is now and passes the same checks; only then is the file
            itself not read. A missing or stale index is made by the next save().
        */
        LoadResult load();

        struct SaveResult
        {
            enum class Status
            {
                saved,
                skipped,   // the file is not ours to replace, or another run held the lock too long
                failed     // a write failed: the old file is as it was
            };

            Status status = Status::saved;
            juce::Result result = juce::Result::ok();   // skipped: one line for the user; failed: the system's error text

            bool wasOk() const noexcept { return status == Status::saved; }
        };

        /** Does nothing when nothing was stored since load() and every entry's bundle still
            exists: the file already says all this object knows. Only an index that load() found
            missing, stale or damaged is then written, if the lock is free at once.

            Otherwise writes every entry, through a temporary file renamed over the old one, so that
            the file is whole whenever anybody reads it, and then its index the same way. Entries
            of bundles that no longer exist are dropped. For bundles that nothing was stored for since load(), the
            file's current entries are kept: another process may have scanned them.

            Runs that share the file take turns: read, merge and write happen under an
            advisory lock on "<cache>.lock" beside the cache. A run that does not get the
            lock within the lock timeout skips the save. The folders are made 0700 and
            the file 0600, whatever the umask.
        */
        SaveResult save();

        void setLockTimeout (juce::RelativeTime timeout) noexcept { lockTimeout = timeout; }

        /** The bundle's entry, if its module has not changed since and it describes its plug-ins fully. */
        const Entry* findCurrent (const juce::String& bundlePath, const ModuleStamp& module) const;

        /** The bundle's entry whether or not its module has changed since (for what its scan cost), or nullptr.
            The pointer, like findCurrent()'s, lasts until that bundle's entry is stored again or dropped,
            or the cache loaded: the shared ones below last as long as they are held. */
        const Entry* find (const juce::String& bundlePath) const;

        /** The same entries, shared: an entry never changes once stored, and what holds one keeps it
            as it was whatever the cache stores, drops or loads afterwards. */
        std::shared_ptr<const Entry> findCurrentShared (const juce::String& bundlePath, const ModuleStamp& module) const;
        const std::shared_ptr<const Entry>& findShared (const juce::String& bundlePath) const;

        /** findCurrentShared() for a bundle whose module's stamp was just read, which says whether the
            bundle exists: if it does, noteBundleExists() too, in the same lookup. */
        std::shared_ptr<const Entry> findCurrentSharedNotingExistence (const juce::String& bundlePath, const ModuleStamp& module);

        /** Keeps an entry for a finished scan; a notScanned or cancelled result is ignored. Its checks
            are kept only when there is one for each plug-in and each of them ran (none notChecked):
            otherwise the entry is kept without checks, and they are made next time. */
        void store (Entry entry);

        /** Tells the cache that a bundle exists now: its module's stamp was just read from it.
            save() then need not ask the file system again whether its entry's bundle still exists.
            Forgotten on load().
        */
        void noteBundleExists (const juce::String& bundlePath);

        int getNumEntries() const noexcept { return (int) entries.size(); }

        /** 3: each plug-in's check; 2: every member of a plug-in's description (version 1 kept eight).
            Both older versions still load. */
        static constexpr int currentVersion = 3;
        static constexpr int oldestReadableVersion = 1;
        static constexpr const char* formatTag = "zorva-plugin-scan-cache";
        static constexpr juce::int64 maxFileSize = 256 * 1024 * 1024;

        /** Tells one version of the file from another: a save replaces the file, so a new version
            has a new inode, and one written in place a new modification or change time. */
        struct FileIdentity
        {
            juce::uint64 device = 0, inode = 0;
            juce::int64 size = -1, modificationTimeNs = 0, changeTimeNs = 0;

            bool operator== (const FileIdentity& other) const noexcept
            {
                return device == other.device && inode == other.inode && size == other.size
                    && modificationTimeNs == other.modificationTimeNs && changeTimeNs == other.changeTimeNs;
            }
        };

    private:
        // Keyed by the path's UTF-8 bytes: their order is the code points' order, as
        // juce::String's, without decoding both paths at every comparison; looked up by a view of
        // them. ScanCacheFormat::SharedEntries.
        using Entries = std::map<std::string, std::shared_ptr<const Entry>, std::less<>>;

        /** Whether the index beside the file could be read, and what kept it from being used. */
        struct IndexUse
        {
            bool used = false;
            juce::Result problem = juce::Result::ok();
        };

        LoadResult read (Entries& into, std::optional<FileIdentity>& identity, IndexUse& index) const;
        bool readIndex (const juce::File& target, const FileIdentity& json, Entries& into, IndexUse& index) const;
        void writeIndex (const juce::File& target, const FileIdentity& json) const;
        SaveResult saveIndexOnly();
        bool hasChangesToWrite() const;

        juce::File file;
        Location location;
        juce::RelativeTime lockTimeout = juce::RelativeTime::seconds (10.0);
        Entries entries;
        std::set<std::string> storedPaths;                   // since load()
        std::unordered_set<const std::string*> pathsKnownToExist;   // entries' keys, since load()
        bool mayBeWritten = true;                            // false once load() found a file that must be left alone
        bool fileNeedsWriting = true;                        // load() found no file, or a damaged one, that a save replaces
        bool indexNeedsWriting = false;                      // load() read the file, not a current index of it
        std::optional<FileIdentity> readVersion;             // the file as entries last matched it

        JUCE_DECLARE_NON_COPYABLE (ScanCache)   // pathsKnownToExist points into entries
    };
}
