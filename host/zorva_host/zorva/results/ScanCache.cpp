/*
 * Keeps scan results in a JSON file between runs, keyed by bundle path and matched against the
 * size and modification time of the module binary. load() reads the file and decides whether
 * save() may write it; lookups and store() work on the entries in memory. save() takes a lock,
 * merges in what another run has written since, drops bundles that are gone and replaces the file.
 * What is wrong with a file is found first and turned into a verdict afterwards, because the same
 * trouble can mean refusal for a path the user gave and a rebuild elsewhere.
 */
#include <zorva/ScanCache.h>
#include <zorva/BundleFinder.h>
#include <zorva/results/OutputFile.h>
#include <zorva/results/ScanResultJson.h>
#include <zorva/results/ScanResultReader.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorva
{
ScanCache::ModuleStamp ScanCache::ModuleStamp::read (const juce::File& bundle)
{
    return read (bundle.getFullPathName());
}

ScanCache::ModuleStamp ScanCache::ModuleStamp::read (const juce::String& bundlePath)
{
    // BundleFinder::getModuleBinary's path, put together from the bytes rather than through
    // juce::File's parsing, and looked up at once: only where that fails because the bundle is
    // no folder is the bundle the binary. A warm run does this for every bundle.
    static const auto architectureFolder = "/Contents/" + BundleFinder::getMachineName().toStdString() + "-linux/";
    // A view into bundlePath's own storage, which lives until the function returns, so nothing is
    // copied here.
    const std::string_view path (bundlePath.toRawUTF8(), bundlePath.getNumBytesAsUTF8());
    auto name = path.substr (path.find_last_of ('/') + 1);      // npos + 1: the whole path

    // Only the last suffix goes, and a leading dot does not count as one: "/p/Synth.vst3" gives
    // "Synth", "A.b.vst3" gives "A.b", and a bundle called ".vst3" keeps its whole name.
    if (const auto dot = name.find_last_of ('.'); dot != std::string_view::npos && dot > 0)
        name = name.substr (0, dot);

    std::string binaryPath;
    // The 3 is the length of ".so", so the appends below fit without growing the string again.
    binaryPath.reserve (path.size() + architectureFolder.size() + name.size() + 3);
    binaryPath.append (path).append (architectureFolder).append (name).append (".so");

    struct stat info;
    auto found = ::stat (binaryPath.c_str(), &info) == 0;

    // ENOTDIR says that something on the path is not a folder, which is the case when the bundle
    // itself is the binary. Any other error, such as ENOENT for a folder that lacks this
    // architecture's module, is final. errno has to be read before another call can change it.
    if (! found && errno == ENOTDIR)
        found = ::stat (bundlePath.toRawUTF8(), &info) == 0 && ! S_ISDIR (info.st_mode);

    // info is filled only when a stat succeeded, so found has to be tested first. A module that is
    // missing or is no regular file gives a default stamp.
    if (! found || ! S_ISREG (info.st_mode))
        return {};

    // Nanoseconds tell apart two builds written within one second. The seconds are widened to 64
    // bits before they are multiplied: 2 s and 5 ns give 2000000005.
    return { static_cast<juce::int64> (info.st_size),
             static_cast<juce::int64> (info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec };
}

//==============================================================================
namespace
{
    using Verdict = ScanCache::LoadResult::Verdict;

    juce::String errorText (int error)      { return juce::String::fromUTF8 (std::strerror (error)); }

    std::string pathOf (const juce::File& file)     { return file.getFullPathName().toStdString(); }

    /** What is wrong with a file, before the location decides what that means. */
    enum class Trouble { none, notAFile, notACache, damaged, laterVersion, untrusted, unreadable };

    // problem is the tail of a sentence that read() begins with the file's name. For notACache and
    // damaged, read() puts "is" in front of it; for the other troubles the text brings its own
    // verb, as in "belongs to another user". A new problem text has to follow its trouble's
    // pattern.
    struct FileCheck
    {
        Trouble trouble = Trouble::none;
        juce::String problem;
    };

    // A file put in place by a rename normally has another inode, and one rewritten in place gets
    // new times. The change time is included because it moves even when a program sets the
    // modification time back.
    ScanCache::FileIdentity identityOf (const struct stat& info)
    {
        return { static_cast<juce::uint64> (info.st_dev), static_cast<juce::uint64> (info.st_ino),
                 static_cast<juce::int64> (info.st_size),
                 static_cast<juce::int64> (info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                 static_cast<juce::int64> (info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec };
    }

    /** The identity of the file at a path now, if there is one. */
    std::optional<ScanCache::FileIdentity> currentIdentity (const juce::File& source)
    {
        struct stat info;

        if (::stat (pathOf (source).c_str(), &info) != 0)
            return {};

        return identityOf (info);
    }

    /** Opening without blocking: a FIFO or a terminal given by mistake must not hang the run. */
    FileCheck readRegularFile (const juce::File& source, juce::int64 maxSize, std::string& text,
                               std::optional<ScanCache::FileIdentity>& identity)
    {
        text.clear();
        identity.reset();
        const auto fd = ::open (pathOf (source).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);

        // A missing file is no trouble: it gives an empty text and no identity, which is how a
        // first run starts.
        if (fd < 0)
            return errno == ENOENT ? FileCheck() : FileCheck { Trouble::unreadable, "cannot be read (" + errorText (errno) + ")" };

        struct stat info;
        FileCheck check;

        // These tests ask the open descriptor, not the path, so they hold for the very file that
        // is read below even if the path is replaced meanwhile. The file must belong to the
        // effective user and be writable by nobody else: mode 0644 passes, while 0664 fails on its
        // group write bit.
        if (::fstat (fd, &info) != 0)
            check = { Trouble::unreadable, "cannot be read (" + errorText (errno) + ")" };
        else if (! S_ISREG (info.st_mode))
            check = { Trouble::notAFile, "is a " + OutputFile::describeFileType (info.st_mode) + ", not a regular file" };
        else if (info.st_uid != ::geteuid())
            check = { Trouble::untrusted, "belongs to another user (uid " + juce::String ((juce::int64) info.st_uid) + ")" };
        else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            check = { Trouble::untrusted, "can be written by other users (mode "
                                            + juce::String::formatted ("%04o", (unsigned) (info.st_mode & 07777)) + ")" };
        else if (info.st_size > maxSize)
            check = { Trouble::notACache, "larger than " + juce::String (maxSize / (1024 * 1024)) + " MiB" };

        // Leaves room for simdjson's padding behind the text, so that the parser need not make a
        // padded copy.
        if (check.trouble == Trouble::none)
            text.reserve ((size_t) info.st_size + simdjson::SIMDJSON_PADDING);

        // Read to the end rather than trust st_size, but never beyond the limit.
        for (char buffer[65536]; check.trouble == Trouble::none;)
        {
            const auto numRead = ::read (fd, buffer, sizeof (buffer));

            if (numRead == 0)
                break;

            // EINTR leaves the trouble at none, so the loop reads again. Any other error sets it,
            // and the loop's condition then ends the reading.
            if (numRead < 0)
            {
                if (errno != EINTR)
                    check = { Trouble::unreadable, "cannot be read (" + errorText (errno) + ")" };

                continue;
            }

            text.append (buffer, (size_t) numRead);

            // Catches a file that has grown past the limit since fstat() reported its size.
            if ((juce::int64) text.size() > maxSize)
                check = { Trouble::notACache, "larger than " + juce::String (maxSize / (1024 * 1024)) + " MiB" };
        }

        ::close (fd);

        // A failed read hands over neither text nor identity. The identity was taken before the
        // first read, so a change made during the reading shows up later as a different file, and
        // save() then reads it again.
        if (check.trouble != Trouble::none)
            text.clear();
        else
            identity = identityOf (info);

        return check;
    }

    //==============================================================================
    /** The advisory lock every run takes around reading, merging and writing the cache. */
    class CacheLock
    {
    public:
        // A constructor cannot return a failure, so it leaves one in error or notAFile. The caller
        // has to look at both before acquire(), which uses the descriptor without testing it.
        explicit CacheLock (const juce::File& lockFile)
        {
            // With O_NOFOLLOW a symbolic link at this path makes the open fail, rather than
            // creating or locking a file somewhere else.
            fd = ::open (pathOf (lockFile).c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0600);

            if (fd < 0)
            {
                error = errorText (errno);
                return;
            }

            struct stat info;

            if (::fstat (fd, &info) == 0 && ! S_ISREG (info.st_mode))
                notAFile = lockFile.getFullPathName() + " is a " + OutputFile::describeFileType (info.st_mode) + ", not a regular file";
        }

        // The lock file stays on disk. If it were removed, one run could hold a lock on the
        // deleted file while another locked a new one of the same name, and both would write.
        ~CacheLock()
        {
            if (fd >= 0)
                ::close (fd);     // releases the lock
        }

        /** Polls rather than blocks: a run that hangs while holding the lock must not hang the others. */
        bool acquire (juce::RelativeTime timeout)
        {
            const auto deadline = juce::Time::getCurrentTime() + timeout;

            for (;;)
            {
                // The attempt comes before the look at the clock, so even a timeout of zero tries
                // once.
                if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
                    return true;

                if (errno != EWOULDBLOCK && errno != EINTR)
                {
                    error = errorText (errno);
                    return false;
                }

                // error stays empty on a timeout; that is how save() tells a lock that is busy
                // from one that cannot be used.
                if (juce::Time::getCurrentTime() >= deadline)
                    return false;

                juce::Thread::sleep (20);
            }
        }

        juce::String error;       // the lock file could not be used
        juce::String notAFile;

    private:
        int fd = -1;
    };

    /** Like mkdir -p, but every folder made is 0700 whatever the umask: the cache is private. */
    juce::Result createPrivateFolders (const juce::File& folder)
    {
        struct stat info;

        // A folder that is already there keeps its mode; this is also where the recursion normally
        // ends.
        if (::stat (pathOf (folder).c_str(), &info) == 0)
            return S_ISDIR (info.st_mode) ? juce::Result::ok() : juce::Result::fail (errorText (ENOTDIR));

        // Parents come first: if only /home/u exists and /home/u/.cache/zorva is wanted, .cache is
        // made and then zorva.
        if (! folder.isRoot())
            if (const auto parent = createPrivateFolders (folder.getParentDirectory()); parent.failed())
                return parent;

        // EEXIST is no failure, since another run may have made the folder after the stat above.
        if (::mkdir (pathOf (folder).c_str(), 0700) != 0 && errno != EEXIST)
            return juce::Result::fail (errorText (errno));

        ::chmod (pathOf (folder).c_str(), 0700);
        return juce::Result::ok();
    }

    // Adds the entries one by one, so a failure halfway leaves some of them behind; read() clears
    // the map in that case.
    FileCheck parse (const std::string& text, std::map<std::string, ScanCache::Entry>& into)
    {
        namespace Reader = ScanResultReader;

        if (text.empty())
            return {};

        // readRegularFile() leaves simdjson's padding after the text, so it is parsed where it lies.
        simdjson::dom::parser parser;
        // The element refers to memory the parser owns, so the parser has to outlive it.
        Reader::Element document;

        if (const auto error = parser.parse (text).get (document); error != simdjson::SUCCESS)
            return { Trouble::notACache, "not valid JSON (" + juce::String (simdjson::error_message (error)) + ")" };

        std::string_view format;

        // The order matters: members may be asked for only on an object, and format holds
        // something only once get() has succeeded. A file without the tag counts as notACache
        // rather than damaged, which keeps save() from overwriting a foreign file the user named
        // by mistake.
        if (! document.is_object() || document["format"].get (format) != simdjson::SUCCESS || format != ScanCache::formatTag)
            return { Trouble::notACache, "not a ZORVA plug-in scan cache" };

        try
        {
            // The version is judged before any bundle is read, because another version may lay
            // them out differently. A later one is left untouched for the program that wrote it,
            // while an earlier one counts as damaged and is rebuilt.
            const auto version = Reader::getInt64 (document, "version");

            if (version > ScanCache::currentVersion)
                return { Trouble::laterVersion, "was written by a later version of zorva-scan (cache version "
                                                  + juce::String (version) + ")" };

            if (version != ScanCache::currentVersion)
                return { Trouble::damaged, "version " + juce::String (version) + ", expected " + juce::String (ScanCache::currentVersion) };

            for (const auto value : Reader::getArray (document, "bundles"))
            {
                ScanCache::Entry entry;

                // Reader::read() reports a bad result through its return value, while the getters
                // below throw a FieldError that is caught after the loop. Either way one bad entry
                // discards the whole file.
                if (const auto result = Reader::read (value, entry.result); result.failed())
                    return { Trouble::damaged, "damaged (" + result.getErrorMessage() + ")" };

                entry.module.size = Reader::getInt64 (value, "moduleSize");
                entry.module.modificationTimeNs = Reader::getInt64 (value, "moduleModificationTimeNs");
                entry.scannedAt = juce::Time::fromISO8601 (Reader::getString (value, "scannedAt"));

                // store() turns such results away, so a file that holds one was not filled through
                // it.
                if (entry.result.outcome == FileScanResult::Outcome::notScanned)
                    return { Trouble::damaged, "holds a file that was never scanned" };

                // A host loads a plug-in from fileOrIdentifier: an entry must not send it elsewhere.
                for (const auto& plugin : entry.result.plugins)
                    if (plugin.fileOrIdentifier != entry.result.file)
                        return { Trouble::damaged, "damaged (a plug-in of " + entry.result.file + " names another file)" };

                entry.result.fromCache = true;
                // Copied out before entry is moved from. If a path is listed twice, the later
                // entry wins.
                auto path = entry.result.file.toStdString();
                into[std::move (path)] = std::move (entry);
            }
        }
        catch (const Reader::FieldError& e)
        {
            return { Trouble::damaged, "damaged (" + juce::String (e.what()) + ")" };
        }

        return {};
    }
}

//==============================================================================
ScanCache::ScanCache (juce::File cacheFile, Location where)
    : file (std::move (cacheFile)), location (where)
{
}

juce::File ScanCache::getDefaultFile()
{
    // An unset variable gives an empty string, which is not an absolute path, so it leads to
    // ~/.cache just as a relative value does.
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
    const auto result = read (entries, readVersion);
    // After doNotUse or refuse the file on disk must stay as it is, so save() will skip it. After
    // rebuild it may be replaced, although nothing was taken from it.
    mayBeWritten = result.verdict == Verdict::use || result.verdict == Verdict::rebuild;
    fileNeedsWriting = ! readVersion.has_value();     // missing, empty or damaged: a save writes it
    return result;
}

// Fills what the caller passes in and leaves the members alone: load() hands over the members
// themselves, while save() hands over temporaries so that it can merge without losing this run's
// results.
ScanCache::LoadResult ScanCache::read (Entries& into, std::optional<FileIdentity>& identity) const
{
    into.clear();
    identity.reset();
    const auto name = file.getFullPathName();

    if (const auto kind = OutputFile (file).check (true); kind.failed())
    {
        if (location == Location::givenByUser)
            return { Verdict::refuse, kind.getErrorMessage() };

        return { Verdict::doNotUse, "the cache " + kind.getErrorMessage() + "; scanning without it" };
    }

    std::string text;
    auto check = readRegularFile (file, maxFileSize, text, identity);

    if (check.trouble == Trouble::none)
        check = parse (text, into);

    // An empty file reads without trouble but loses its identity here too, so load() marks it as
    // needing a write.
    if (check.trouble != Trouble::none || text.empty())
    {
        into.clear();
        identity.reset();
    }

    switch (check.trouble)
    {
        case Trouble::none:
            return {};

        case Trouble::notAFile:
            if (location == Location::givenByUser)
                return { Verdict::refuse, name + " " + check.problem };

            return { Verdict::doNotUse, "the cache " + name + " " + check.problem + "; scanning without it" };

        case Trouble::notACache:
            // A file the user named may be something else entirely, so it is refused rather than
            // replaced. The test for "ZORVA" keeps the message from saying twice that it is no
            // scan cache.
            if (location == Location::givenByUser)
                return { Verdict::refuse, name + " is " + check.problem
                                            + (check.problem.contains ("ZORVA") ? "" : ", not a ZORVA plug-in scan cache")
                                            + "; it is left as it is" };

            return { Verdict::rebuild, "the cache " + name + " is " + check.problem + "; it is ignored and will be rebuilt" };

        // Rebuilt even at a path the user gave: this trouble is found only after the format tag
        // has shown the file to be a cache.
        case Trouble::damaged:
            return { Verdict::rebuild, "the cache " + name + " is " + check.problem + "; it is ignored and will be rebuilt" };

        // None of these is refused or rebuilt, whatever the location: the scan goes on without the
        // cache, and load() bars save() from replacing the file.
        case Trouble::laterVersion:
        case Trouble::untrusted:
        case Trouble::unreadable:
            return { Verdict::doNotUse, "the cache " + name + " " + check.problem + "; scanning without it" };
    }

    return {};
}

bool ScanCache::hasChangesToWrite() const
{
    if (fileNeedsWriting || ! storedPaths.empty())
        return true;

    // What juce::File::exists() asks, without parsing each path again: they were full paths when stored.
    struct stat info;

    // An entry whose bundle is gone has to be dropped from the file, which is a change as well.
    // Paths passed to noteBundleExists() are skipped, which spares a stat for each.
    for (const auto& entry : entries)
        if (pathsKnownToExist.count (entry.first) == 0 && ::stat (entry.first.c_str(), &info) != 0)
            return true;

    return false;
}

ScanCache::SaveResult ScanCache::save()
{
    using Status = SaveResult::Status;

    if (! mayBeWritten)
        return { Status::skipped, "the cache " + file.getFullPathName() + " is left as it is" };

    // Nothing to merge: another run's newer file, if there is one, already holds all we know.
    if (! hasChangesToWrite())
        return {};

    const OutputFile output (file);

    if (const auto kind = output.check (true); kind.failed())
        return { Status::failed, kind.getErrorMessage() };

    // The folders have to exist before the lock file can be created in them.
    if (const auto created = createPrivateFolders (output.getTarget().getParentDirectory()); created.failed())
        return { Status::failed, created.getErrorMessage() };

    // The lock sits in a file of its own beside the cache, such as plugin-scan-cache.json.lock,
    // because the cache itself is replaced while the lock is held.
    const auto lockFile = output.getTarget().getSiblingFile (output.getTarget().getFileName() + ".lock");
    CacheLock lock (lockFile);

    if (lock.error.isNotEmpty())
        return { Status::failed, lock.error };

    if (lock.notAFile.isNotEmpty())
        return { Status::skipped, lock.notAFile + "; the cache was not saved" };

    if (! lock.acquire (lockTimeout))
    {
        if (lock.error.isNotEmpty())
            return { Status::failed, lock.error };

        return { Status::skipped, "another run held " + lockFile.getFullPathName() + " for "
                                    + juce::String (juce::roundToInt (lockTimeout.inSeconds())) + " s; the cache was not saved" };
    }

    // Only lock holders write the cache, so a temporary file seen now is a dead run's.
    output.removeAbandonedTemporaryFiles();

    // The file as it was when read last needs no second parse: its entries are ours already.
    if (const auto now = currentIdentity (output.getTarget()); ! (now.has_value() && readVersion.has_value() && *now == *readVersion))
    {
        // Reached when the file differs from the one read last, or when either identity is absent.
        // It is read into a map of its own so that this run's results survive.
        Entries onDisk;
        std::optional<FileIdentity> onDiskVersion;
        const auto current = read (onDisk, onDiskVersion);

        // What is at the path now must not be overwritten. A rebuild verdict goes on instead, and
        // the entries in memory replace the damaged file.
        if (current.verdict == Verdict::doNotUse || current.verdict == Verdict::refuse)
            return { Status::skipped, current.message + "; the cache was not saved" };

        // This run's own results win; for every other path the file on disk does, since another
        // run may have scanned it again. If A was stored here and B only loaded, and the disk
        // holds A, B and C, then A stays and B and C come from the disk.
        for (auto& [path, entry] : onDisk)
            if (storedPaths.count (path) == 0)
                entries[path] = std::move (entry);
    }

    auto bundles = Json::array();

    // erase() returns the next iterator, so the loop steps forward itself only past an entry that
    // is kept.
    for (auto it = entries.begin(); it != entries.end();)
    {
        if (! juce::File (it->second.result.file).exists())
        {
            it = entries.erase (it);
            continue;
        }

        const auto& entry = it->second;
        auto value = ScanResultJson::toJson (entry.result);
        // These three keys stand beside those of the result, and parse() looks for them under the
        // same names; a file that lacks one is treated as damaged as a whole.
        value["moduleSize"] = entry.module.size;
        value["moduleModificationTimeNs"] = entry.module.modificationTimeNs;
        value["scannedAt"] = entry.scannedAt.toISO8601 (true).toStdString();
        bundles.push_back (std::move (value));
        ++it;
    }

    Json document;
    document["format"] = formatTag;
    document["version"] = currentVersion;
    document["bundles"] = std::move (bundles);

    // Mode 0600 also keeps the file acceptable to the next load(), which turns down one that
    // others can write.
    if (const auto written = output.replaceWith (ScanResultJson::toText (document), 0600); written.failed())
        return { Status::failed, written.getErrorMessage() };

    // Still under the lock, so this is the file just written.
    readVersion = currentIdentity (output.getTarget());
    // With the new identity kept, another save() can skip the merge unless some other run has
    // written in between.
    fileNeedsWriting = false;
    return {};
}

// The pointer leads into the map. Adding other entries leaves it valid, but load() clears the map
// and save() may erase or overwrite the entry.
const ScanCache::Entry* ScanCache::find (const juce::String& bundlePath) const
{
    const auto it = entries.find (bundlePath.toStdString());
    return it != entries.end() ? &it->second : nullptr;
}

// An unknown path and a changed module both give null, so the caller cannot tell them apart here.
// The stamps have to be equal, so a module replaced by an older one counts as changed too.
const ScanCache::Entry* ScanCache::findCurrent (const juce::String& bundlePath, const ModuleStamp& module) const
{
    const auto* entry = find (bundlePath);
    return entry != nullptr && entry->module == module ? entry : nullptr;
}

// Spares hasChangesToWrite() a stat for a bundle the caller has already seen. save() does not rely
// on it and tests each bundle again before writing.
void ScanCache::noteBundleExists (const juce::String& bundlePath)
{
    pathsKnownToExist.insert (bundlePath.toStdString());
}

void ScanCache::store (Entry entry)
{
    // A scan that never ran to its end must not replace an earlier result, and a single notScanned
    // entry would make parse() reject the whole file.
    if (! entry.result.saysAnythingAboutTheBundle())
        return;

    // Copied first, because the set and the map both need the path and entry is moved from below.
    // Storing the same bundle again replaces its earlier entry.
    auto path = entry.result.file.toStdString();
    storedPaths.insert (path);
    entries[std::move (path)] = std::move (entry);
}
}
