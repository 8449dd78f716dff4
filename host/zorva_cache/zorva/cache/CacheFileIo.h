#pragma once

#include <zorva/cache/ScanCache.h>
#include <zorva/cache/CacheFileCheck.h>

#include <optional>
#include <string>

/*  The POSIX side of the scan cache: reading the file safely, telling one version of it
    from another, its private folders, and the lock that runs sharing it take turns on.
*/
namespace zorva::CacheFileIo
{
    using FileIdentity = ScanCache::FileIdentity;

    /** The identity of the file at a path now, if there is one. */
    std::optional<FileIdentity> currentIdentity (const juce::File& file);

    /** Reads a regular file of at most maxSize bytes that this user owns and nobody else can
        write, into 'text' with simdjson's padding after it, so that it can be parsed in place.
        Opens without blocking: a FIFO or a terminal given by mistake must not hang the run.
        A missing file reads as empty text, with no identity. */
    CacheFileCheck readRegularFile (const juce::File& file, juce::int64 maxSize, std::string& text,
                                    std::optional<FileIdentity>& identity);

    /** What readRegularFile() checks, without reading: the file's identity if it may be read. */
    CacheFileCheck checkRegularFile (const juce::File& file, juce::int64 maxSize, std::optional<FileIdentity>& identity);

    /** Like mkdir -p, but every folder made is 0700 whatever the umask: the cache is private. */
    juce::Result createPrivateFolders (const juce::File& folder);

    //==============================================================================
    /** The advisory lock every run takes around reading, merging and writing the cache. */
    class Lock
    {
    public:
        explicit Lock (const juce::File& lockFile);
        ~Lock();   // releases the lock

        enum class Status
        {
            held,
            notAFile,   // something else is at the lock's path: not ours to use
            failed,     // the lock file could not be made or locked
            timedOut    // another run held it all along
        };

        struct Acquired
        {
            Status status;
            juce::Result result;   // fails with why, unless held
        };

        /** Polls rather than blocks: a run that hangs while holding the lock must not hang the others. */
        Acquired acquire (juce::RelativeTime timeout);

    private:
        juce::File file;
        int fd = -1;

        JUCE_DECLARE_NON_COPYABLE (Lock)
    };
}
