/*
 * Opens the cache file, judges it by fstat on the open descriptor and only then reads it, so the
 * file that was checked is the file that is read. Reading and checking without reading share
 * checkFile(), so both accept the same files, and each FileIdentity comes from identityOf(), so
 * identities from different calls can be compared. None of the reading functions takes the Lock: a
 * caller that needs several steps to be undisturbed must hold it around them.
 */
#include <zorva/cache/CacheFileIo.h>
#include <zorva/cache/OutputFile.h>

#include <zorva/PosixIo.h>

#include <simdjson.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorva::CacheFileIo
{
    namespace
    {
        using Trouble = CacheFileCheck::Trouble;

        std::string pathOf (const juce::File& file) { return file.getFullPathName().toStdString(); }

        // A file put in place by a rename shows up as another inode, and one edited in place
        // through its size or times. The change time is included because a program can set the
        // modification time back. Times are whole nanoseconds: 2 s and 5 ns give 2000000005.
        FileIdentity identityOf (const struct stat& info)
        {
            return { static_cast<juce::uint64> (info.st_dev), static_cast<juce::uint64> (info.st_ino),
                     static_cast<juce::int64> (info.st_size),
                     static_cast<juce::int64> (info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                     static_cast<juce::int64> (info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec };
        }

        CacheFileCheck cannotBeRead (int error)
        {
            return CacheFileCheck::fail (Trouble::unreadable, "cannot be read (" + posix::errorText (error) + ")");
        }

        CacheFileCheck tooLarge (juce::int64 maxSize)
        {
            // Whole mebibytes, rounded down: a limit of 1.5 MiB would be reported as 1 MiB.
            return CacheFileCheck::fail (Trouble::notACache, "larger than " + juce::String (maxSize / (1024 * 1024)) + " MiB");
        }

        /** Whether a file of this kind and owner may be read as a cache at all. */
        CacheFileCheck checkFile (const struct stat& info, juce::int64 maxSize)
        {
            if (! S_ISREG (info.st_mode))
                return CacheFileCheck::fail (Trouble::notAFile, "is a " + OutputFile::describeFileType (info.st_mode) + ", not a regular file");

            if (info.st_uid != ::geteuid())
                return CacheFileCheck::fail (Trouble::untrusted, "belongs to another user (uid " + juce::String ((juce::int64) info.st_uid) + ")");

            // Mode 0644 passes, while 0664 has the group's write bit and is refused.
            if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                return CacheFileCheck::fail (Trouble::untrusted, "can be written by other users (mode "
                                                                     + juce::String::formatted ("%04o", (unsigned) (info.st_mode & 07777)) + ")");

            if (info.st_size > maxSize)
                return tooLarge (maxSize);

            return {};
        }
    }

    // Follows symbolic links and gives nothing on any stat failure, not just for a missing file.
    // Owner, mode and type are not looked at here.
    std::optional<FileIdentity> currentIdentity (const juce::File& file)
    {
        struct stat info;

        if (::stat (pathOf (file).c_str(), &info) != 0)
            return {};

        return identityOf (info);
    }

    CacheFileCheck readRegularFile (const juce::File& file, juce::int64 maxSize, std::string& text,
                                    std::optional<FileIdentity>& identity)
    {
        text.clear();
        identity.reset();
        // O_NOCTTY keeps a terminal from becoming the process's controlling one, and O_CLOEXEC
        // keeps the descriptor out of programs launched meanwhile.
        const auto fd = ::open (pathOf (file).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);

        if (fd < 0)
            return errno == ENOENT ? CacheFileCheck() : cannotBeRead (errno);

        struct stat info;
        auto check = ::fstat (fd, &info) != 0 ? cannotBeRead (errno) : checkFile (info, maxSize);

        // Room for the whole file and the padding at once, so a file that has not grown is
        // appended without reallocating.
        if (check.wasOk())
            text.reserve ((size_t) info.st_size + simdjson::SIMDJSON_PADDING);

        // Read to the end rather than trust st_size, but never beyond the limit.
        for (char buffer[65536]; check.wasOk();)
        {
            const auto numRead = ::read (fd, buffer, sizeof (buffer));

            if (numRead == 0)
                break;

            if (numRead < 0)
            {
                if (errno != EINTR)
                    check = cannotBeRead (errno);

                // Back to the loop's condition: an interrupted read is tried again, while any
                // other error has set 'check' and ends the loop.
                continue;
            }

            text.append (buffer, (size_t) numRead);

            // Text of exactly maxSize bytes is accepted. A file that grew past it overshoots by at
            // most one buffer before the loop stops.
            if ((juce::int64) text.size() > maxSize)
                check = tooLarge (maxSize);
        }

        ::close (fd);

        // Taken before the first read, so a write during the read leaves this identity behind the
        // file's current one. Refused text is dropped, so no caller sees part of a file.
        if (check.wasOk())
            identity = identityOf (info);
        else
            text.clear();

        return check;
    }

    CacheFileCheck checkRegularFile (const juce::File& file, juce::int64 maxSize, std::optional<FileIdentity>& identity)
    {
        identity.reset();
        const auto fd = ::open (pathOf (file).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);

        if (fd < 0)
            return errno == ENOENT ? CacheFileCheck() : cannotBeRead (errno);

        struct stat info;
        const auto check = ::fstat (fd, &info) != 0 ? cannotBeRead (errno) : checkFile (info, maxSize);
        ::close (fd);

        if (check.wasOk())
            identity = identityOf (info);

        return check;
    }

    // Works from the deepest folder up to the first that exists, then creates downwards: with only
    // /a there, /a/b/c makes /a/b first. A folder that already exists keeps its mode.
    juce::Result createPrivateFolders (const juce::File& folder)
    {
        struct stat info;

        if (::stat (pathOf (folder).c_str(), &info) == 0)
            return S_ISDIR (info.st_mode) ? juce::Result::ok() : juce::Result::fail (posix::errorText (ENOTDIR));

        if (! folder.isRoot())
            if (const auto parent = createPrivateFolders (folder.getParentDirectory()); parent.failed())
                return parent;

        // Another run may make the same folder after the stat above, so EEXIST is no failure.
        if (::mkdir (pathOf (folder).c_str(), 0700) != 0 && errno != EEXIST)
            return juce::Result::fail (posix::errorText (errno));

        ::chmod (pathOf (folder).c_str(), 0700);
        return juce::Result::ok();
    }

    //==============================================================================
    Lock::Lock (const juce::File& lockFile) : file (lockFile)
    {
    }

    Lock::~Lock()
    {
        // Closing the descriptor drops the flock. The lock file stays, as removing it could let
        // two runs lock different files at one path.
        if (fd >= 0)
            ::close (fd);
    }

    Lock::Acquired Lock::acquire (juce::RelativeTime timeout)
    {
        // The descriptor is kept after a timeout, so a later call tries again on the same open
        // file.
        if (fd < 0)
        {
            fd = ::open (pathOf (file).c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0600);

            if (fd < 0)
                return { Status::failed, juce::Result::fail (posix::errorText (errno)) };
        }

        if (struct stat info; ::fstat (fd, &info) == 0 && ! S_ISREG (info.st_mode))
            return { Status::notAFile, juce::Result::fail (file.getFullPathName() + " is a "
                                                           + OutputFile::describeFileType (info.st_mode) + ", not a regular file") };

        const auto deadline = juce::Time::getCurrentTime() + timeout;

        for (;;)
        {
            if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
                return { Status::held, juce::Result::ok() };

            if (errno != EWOULDBLOCK && errno != EINTR)
                return { Status::failed, juce::Result::fail (posix::errorText (errno)) };

            // Checked after an attempt, so even a zero timeout tries the lock once.
            if (juce::Time::getCurrentTime() >= deadline)
                return { Status::timedOut, juce::Result::fail ("another run held " + file.getFullPathName() + " for "
                                                               + juce::String (juce::roundToInt (timeout.inSeconds())) + " s") };

            juce::Thread::sleep (20);
        }
    }
}
