#include <zorva/process/PrivateFolder.h>

#include <zorva/PosixIo.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace zorva
{
    namespace
    {
        /** The folder and its missing parents (0700, as for XDG's base folders); a folder that a
            racing creator made first is as good as ours. */
        bool makeFolders (const juce::File& folder)
        {
            if (folder.isDirectory())
                return true;

            const auto parent = folder.getParentDirectory();

            if (parent != folder && ! makeFolders (parent))
                return false;

            return ::mkdir (folder.getFullPathName().toRawUTF8(), 0700) == 0 || (errno == EEXIST && folder.isDirectory());
        }

        /** Why a folder we opened is not ours to use, or empty; one that others may only read or
            enter is made private here. */
        juce::String checkOwnership (int fd)
        {
            struct stat info {};

            if (::fstat (fd, &info) != 0)
                return posix::errorText (errno);

            if (info.st_uid != ::geteuid())
                return "it belongs to another user (uid " + juce::String ((int) info.st_uid) + ")";

            if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                return "others can write into it (mode " + juce::String::formatted ("%04o", (unsigned) (info.st_mode & 07777)) + ")";

            if ((info.st_mode & 077) != 0 && ::fchmod (fd, 0700) != 0)
                return "it cannot be made private: " + posix::errorText (errno);

            return {};
        }

        /** The names in the directory dirFd is open on, read through that descriptor (no other
            one is needed: a host short of descriptors still gets them). */
        bool listNamesIn (int dirFd, std::vector<std::string>& names)
        {
            struct Entry   // linux_dirent64
            {
                ino64_t inode;
                off64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };

            if (::lseek (dirFd, 0, SEEK_SET) != 0)
                return false;

            alignas (Entry) char buffer[8192];

            for (;;)
            {
                const auto numRead = ::syscall (SYS_getdents64, dirFd, buffer, sizeof (buffer));

                if (numRead < 0 && errno == EINTR)
                    continue;

                if (numRead <= 0)
                    return numRead == 0;

                for (long at = 0; at < numRead;)
                {
                    const auto* entry = reinterpret_cast<const Entry*> (buffer + at);
                    const std::string name (entry->name);

                    if (name != "." && name != "..")
                        names.push_back (name);

                    at += entry->length;
                }
            }
        }
    }

    PrivateFolder::PrivateFolder (juce::File f, Creation creation) : folder (std::move (f))
    {
        const auto parent = folder.getParentDirectory();
        const auto name = folder.getFileName().toStdString();
        const auto path = folder.getFullPathName();

        if (creation == Creation::openOrCreate && ! makeFolders (parent))
        {
            result = juce::Result::fail ("cannot create " + parent.getFullPathName() + ": " + posix::errorText (errno));
            return;
        }

        // The parents are followed (a home may well be a link); the folder itself never is.
        const auto parentFd = ::open (parent.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

        if (parentFd < 0)
        {
            result = juce::Result::fail ("cannot open " + parent.getFullPathName() + ": " + posix::errorText (errno));
            return;
        }

        if (creation == Creation::openOrCreate && ::mkdirat (parentFd, name.c_str(), 0700) != 0 && errno != EEXIST)
        {
            result = juce::Result::fail ("cannot create " + path + ": " + posix::errorText (errno));
            ::close (parentFd);
            return;
        }

        fd = ::openat (parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const auto openError = errno;
        struct stat found {};
        const auto isLink = fd < 0 && ::fstatat (parentFd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK (found.st_mode);
        ::close (parentFd);

        if (fd < 0)
        {
            refused = isLink || openError == ENOTDIR;
            const auto why = isLink                 ? juce::String ("it is a symbolic link")
                             : openError == ENOTDIR ? juce::String ("it is not a folder")
                                                    : posix::errorText (openError);
            result = juce::Result::fail ("cannot use " + path + ": " + why);
            return;
        }

        if (const auto refusal = checkOwnership (fd); refusal.isNotEmpty())
        {
            result = juce::Result::fail ("cannot use " + path + ": " + refusal);
            refused = true;
            ::close (fd);
            fd = -1;
        }
    }

    PrivateFolder::~PrivateFolder()
    {
        if (fd >= 0)
            ::close (fd);
    }

    bool PrivateFolder::listNames (std::vector<std::string>& names) const
    {
        return fd >= 0 && listNamesIn (fd, names);
    }

    bool PrivateFolder::removeContents (int dirFd)
    {
        std::vector<std::string> names;
        auto removedAll = listNamesIn (dirFd, names);

        for (const auto& name : names)
        {
            if (::unlinkat (dirFd, name.c_str(), 0) == 0 || errno == ENOENT)
                continue;

            if (errno != EISDIR && errno != EPERM)
            {
                removedAll = false;
                continue;
            }

            if (const auto child = ::openat (dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); child >= 0)
            {
                removedAll = removeContents (child) && removedAll;
                ::close (child);
            }

            removedAll = (::unlinkat (dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && removedAll;
        }

        return removedAll;
    }

    bool PrivateFolder::removeWithContents()
    {
        if (fd < 0)
            return false;

        const auto emptied = removeContents (fd);

        // By its path, which needs no descriptor: rmdir follows no link in its last step, and in a
        // sticky or private parent nobody else can have put another folder there.
        return ::rmdir (folder.getFullPathName().toRawUTF8()) == 0 && emptied;
    }
}
