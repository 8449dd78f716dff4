/*
 * Resolves an output path through its symbolic links once, on construction, and later replaces the
 * file found there in one step. A link that cannot be resolved is remembered as a failed result,
 * which both the advance check and the write report before they touch the target. The write goes
 * to a hidden temporary file beside the target, which is synced and then renamed over it. The
 * clean-up finds leftovers by the same name prefix that the write uses.
 */
#include <zorva/cache/OutputFile.h>
#include <zorva/PosixIo.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorva
{
    namespace
    {
        constexpr int maxLinksFollowed = 40;   // as the kernel's own limit

        std::string pathOf (const juce::File& file) { return file.getFullPathName().toStdString(); }
    }

    OutputFile::OutputFile (const juce::File& requestedPath)
        : requested (requestedPath), target (requestedPath)
    {
        // Links are followed one by one so that the last may point to a file that does not exist
        // yet: the target is then the file to create.
        for (int i = 0;; ++i)
        {
            struct stat info;

            // A failed lstat ends the walk too, without an error here; check() and replaceWith()
            // meet it themselves.
            if (::lstat (pathOf (target).c_str(), &info) != 0 || ! S_ISLNK (info.st_mode))
                return;

            // Forty links are followed, at i = 0 to 39; a target that is still a link at i = 40
            // fails, which also ends a loop of links.
            if (i == maxLinksFollowed)
            {
                resolved = juce::Result::fail (posix::errorText (ELOOP));
                return;
            }

            // Some file systems report a size of 0 for a link, and it may change after the lstat,
            // hence the spare bytes.
            std::string link ((size_t) info.st_size + 256, '\0');
            const auto length = ::readlink (pathOf (target).c_str(), link.data(), link.size());

            // readlink cuts a long link without an error, so a full buffer counts as too long.
            // Only a negative length sets errno.
            if (length < 0 || (size_t) length >= link.size())
            {
                resolved = juce::Result::fail (posix::errorText (length < 0 ? errno : ENAMETOOLONG));
                return;
            }

            link.resize ((size_t) length);
            // A relative link counts from the folder that holds it; an absolute one replaces the
            // whole path.
            target = target.getParentDirectory().getChildFile (juce::String::fromUTF8 (link.data(), (int) link.size()));
        }
    }

    juce::String OutputFile::describeFileType (mode_t mode)
    {
        if (S_ISREG (mode)) return "regular file";
        if (S_ISDIR (mode)) return "directory";
        if (S_ISCHR (mode)) return "character device";
        if (S_ISBLK (mode)) return "block device";
        if (S_ISFIFO (mode)) return "FIFO";
        if (S_ISSOCK (mode)) return "socket";
        if (S_ISLNK (mode)) return "symbolic link";
        return "special file";
    }

    // Only looks and creates nothing. With just /a present, /a/b/c.txt passes if folders may be
    // created; otherwise it fails, naming /a/b.
    juce::Result OutputFile::check (bool foldersMayBeCreated) const
    {
        auto name = requested.getFullPathName();

        if (target != requested)
            name << " (a link to " << target.getFullPathName() << ")";

        if (resolved.failed())
            return juce::Result::fail (name + ": " + resolved.getErrorMessage());

        struct stat info;

        if (::lstat (pathOf (target).c_str(), &info) == 0)
        {
            if (S_ISREG (info.st_mode))
                return juce::Result::ok();

            return juce::Result::fail (name + " is a " + describeFileType (info.st_mode) + ", not a regular file");
        }

        if (errno != ENOENT)
            return juce::Result::fail (name + ": " + posix::errorText (errno));

        // Nothing there yet: its folder must be one, or be possible to make.
        for (auto folder = target.getParentDirectory();; folder = folder.getParentDirectory())
        {
            if (::stat (pathOf (folder).c_str(), &info) == 0)
            {
                if (! S_ISDIR (info.st_mode))
                    return juce::Result::fail (name + ": " + folder.getFullPathName() + " is a "
                                               + describeFileType (info.st_mode) + ", not a directory");

                return juce::Result::ok();
            }

            if (errno != ENOENT)
                return juce::Result::fail (name + ": " + posix::errorText (errno));

            if (! foldersMayBeCreated)
                return juce::Result::fail (name + ": the directory " + folder.getFullPathName() + " does not exist");

            // The root's parent is the root itself, so the loop would not end without this.
            if (folder.isRoot())
                return juce::Result::ok();
        }
    }

    juce::String OutputFile::getTemporaryFilePrefix() const
    {
        // Hidden, and named after the file, so that it is plain what left it there.
        return "." + target.getFileName() + ".tmp-";
    }

    // Creates no folders. Any failure returned leaves the old file as it was, since the target is
    // not touched before the rename.
    juce::Result OutputFile::replaceWith (const std::string& contents, std::optional<mode_t> mode) const
    {
        if (resolved.failed())
            return resolved;

        struct stat existing;
        const auto replacesFile = ::stat (pathOf (target).c_str(), &existing) == 0;

        if (replacesFile && ! S_ISREG (existing.st_mode))
            return juce::Result::fail (posix::errorText (S_ISDIR (existing.st_mode) ? EISDIR : EINVAL));

        // Drops the file type and keeps the permission bits: 0100644 gives 0644. For a new file
        // with no mode given, the umask decides.
        if (! mode.has_value() && replacesFile)
            mode = existing.st_mode & 07777;

        // In the target's own folder, so that the rename stays on one file system and is atomic.
        const auto folder = target.getParentDirectory();
        juce::File temporary;
        int fd = -1;

        for (int attempt = 0; fd < 0; ++attempt)
        {
            temporary = folder.getChildFile (getTemporaryFilePrefix()
                                             + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
            // O_EXCL refuses a name already in use, even by a link; only that error leads to
            // another random name.
            fd = ::open (pathOf (temporary).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);

            if (fd < 0 && (errno != EEXIST || attempt > 100))
                return juce::Result::fail (posix::errorText (errno));
        }

        // Takes the error by value, because close and unlink may change errno.
        const auto fail = [&] (int error) {
            ::close (fd);
            ::unlink (pathOf (temporary).c_str());
            return juce::Result::fail (posix::errorText (error));
        };

        // Root replacing somebody's file leaves it theirs; for anybody else this fails, and need not succeed.
        if (replacesFile && existing.st_uid != ::geteuid() && ::fchown (fd, existing.st_uid, existing.st_gid) != 0) {}

        // Comes after fchown, which can clear the set-user-ID and set-group-ID bits, and is not
        // narrowed by the umask.
        if (mode.has_value() && ::fchmod (fd, *mode) != 0)
            return fail (errno);

        // Synced before the rename, so that the rename never publishes a file whose data is not on disk.
        if (const auto error = posix::writeAll (fd, contents.data(), contents.size()); error != 0)
            return fail (error);

        if (::fsync (fd) != 0)
            return fail (errno);

        // Does not use fail(), which would close the descriptor a second time.
        if (::close (fd) != 0)
        {
            const auto error = errno;
            ::unlink (pathOf (temporary).c_str());
            return juce::Result::fail (posix::errorText (error));
        }

        if (::rename (pathOf (temporary).c_str(), pathOf (target).c_str()) != 0)
        {
            const auto error = errno;
            ::unlink (pathOf (temporary).c_str());
            return juce::Result::fail (posix::errorText (error));
        }

        // The rename itself lasts once the folder is synced; a failure here loses nothing written.
        if (const auto folderFd = ::open (pathOf (folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folderFd >= 0)
        {
            ::fsync (folderFd);
            ::close (folderFd);
        }

        return juce::Result::ok();
    }

    // Matches by prefix alone, so a replaceWith() still under way on this target would lose its
    // temporary file too.
    void OutputFile::removeAbandonedTemporaryFiles() const
    {
        const auto prefix = getTemporaryFilePrefix();

        for (const auto& entry : juce::RangedDirectoryIterator (target.getParentDirectory(), false, prefix + "*",
                                                                juce::File::findFiles))
            entry.getFile().deleteFile();
    }
}
