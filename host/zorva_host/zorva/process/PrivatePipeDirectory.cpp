#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/process/ProcessStat.h>

#include <zorva/PosixIo.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zorva
{
    namespace
    {
        bool isUsableParent (const juce::File& dir)
        {
            const auto path = dir.getFullPathName();

            return juce::File::isAbsolutePath (path)
                && ! path.containsAnyOf (" \t\r\n")
                && dir.isDirectory()
                && ::access (path.toRawUTF8(), W_OK | X_OK) == 0;
        }
    }

    //==============================================================================
    /** Who made a pipe directory: its pid, and when that process started, so that a
        pid the system has handed to another process since is not taken for the owner. */
    namespace
    {
        namespace Owner
        {
            constexpr const char* fileName = "owner";

            /** When the process started, in clock ticks after boot; empty if unknown. */
            juce::String readStartTime (pid_t pid)
            {
                ProcessStat stat;
                return ProcessStat::read (pid, stat).wasOk() ? juce::String (stat.startTime) : juce::String();
            }

            /** Pids are only comparable within one pid namespace (containers may share a folder). */
            juce::String readPidNamespace()
            {
                char target[64] {};
                const auto length = ::readlink ("/proc/self/ns/pid", target, sizeof (target) - 1);
                return length > 0 ? juce::String::fromUTF8 (target, (int) length) : juce::String();
            }

            juce::Result write (int directoryFd)
            {
                const auto pid = ::getpid();
                const auto text = (juce::String (pid) + " " + readStartTime (pid) + " " + readPidNamespace() + "\n").toStdString();
                const auto fd = ::openat (directoryFd, fileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);

                if (fd < 0)
                    return juce::Result::fail (posix::errorText (errno));

                const auto writeError = posix::writeAll (fd, text.data(), text.size());
                const auto closeError = ::close (fd) == 0 ? 0 : errno;

                if (const auto error = writeError != 0 ? writeError : closeError; error != 0)
                    return juce::Result::fail (posix::errorText (error));

                return juce::Result::ok();
            }

            /** False only when the directory names no owner, or one that is certainly gone: a
                record that cannot be read or understood, or names a pid of another namespace,
                may be a live owner's. An empty record is a setup that was cut short. */
            bool mayStillRun (int directoryFd)
            {
                const auto fd = ::openat (directoryFd, fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);

                if (fd < 0)
                    return errno != ENOENT;

                char buffer[256] {};
                ssize_t numRead;

                while ((numRead = ::read (fd, buffer, sizeof (buffer) - 1)) < 0 && errno == EINTR) {}

                ::close (fd);

                if (numRead < 0)
                    return true;

                auto words = juce::StringArray::fromTokens (juce::String::fromUTF8 (buffer, (int) numRead), false);
                words.removeEmptyStrings();

                if (words.isEmpty())
                    return false;

                const auto pid = words[0].getIntValue();

                if (pid <= 0 || ! words[0].containsOnly ("0123456789"))
                    return true;

                if (words.size() > 2 && words[2] != readPidNamespace())
                    return true;

                if (::kill (pid, 0) != 0)
                    return errno != ESRCH;

                const auto startTime = readStartTime (pid);
                return words.size() < 2 || startTime.isEmpty() || words[1] == startTime;
            }
        }

        /** A pipe directory by its looks: named as mkdtemp names one ("zorva-scan-" and six
            letters or digits), holding its owner record, or else only launch folders ("scanner-<n>")
            or nothing, as one whose owner was killed before it recorded itself does. Anything else
            under such a name is someone's own, and stays. */
        bool looksLikeAPipeDirectory (const juce::File& candidate)
        {
            const auto name = candidate.getFileName();
            const juce::String prefix ("zorva-scan-");

            if (name.length() != prefix.length() + 6 || ! name.startsWith (prefix)
                || ! name.substring (prefix.length()).containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"))
                return false;

            if (candidate.getChildFile (Owner::fileName).existsAsFile())
                return true;

            for (const auto& entry : juce::RangedDirectoryIterator (candidate, false, "*", juce::File::findFilesAndDirectories))
            {
                const auto entryName = entry.getFile().getFileName();

                if (! entry.isDirectory() || entry.getFile().isSymbolicLink() || ! entryName.startsWith ("scanner-")
                    || ! entryName.substring (8).containsOnly ("0123456789") || entryName.length() == 8)
                    return false;
            }

            return true;
        }

        /** The folder's descriptor still names what is at its path: nobody removed it meanwhile. */
        bool isStillAt (const PrivateFolder& folder)
        {
            struct stat opened {}, atPath {};

            return ::fstat (folder.getDescriptor(), &opened) == 0
                && ::lstat (folder.getFile().getFullPathName().toRawUTF8(), &atPath) == 0
                && opened.st_dev == atPath.st_dev && opened.st_ino == atPath.st_ino;
        }
    }

    void PrivatePipeDirectory::removeAbandonedDirectories (const juce::File& parent)
    {
        for (const auto& candidate : parent.findChildFiles (juce::File::findDirectories, false, "zorva-scan-*"))
        {
            // Ours, a real directory (not a link to one), that no live owner holds (its lock would
            // be taken) or names: then nobody is going to remove it but us.
            if (! looksLikeAPipeDirectory (candidate))
                continue;

            PrivateFolder abandoned (candidate, PrivateFolder::Creation::openOnly);

            if (abandoned.isOpen() && ::flock (abandoned.getDescriptor(), LOCK_EX | LOCK_NB) == 0
                && ! Owner::mayStillRun (abandoned.getDescriptor()))
                abandoned.removeWithContents();
        }
    }

    juce::Result PrivatePipeDirectory::removeRecursively (const juce::File& dir)
    {
        std::error_code error;
        std::filesystem::remove_all (dir.getFullPathName().toStdString(), error);

        if (error)
            return juce::Result::fail ("cannot remove " + dir.getFullPathName() + ": " + juce::String (error.message()));

        return juce::Result::ok();
    }

    bool PrivatePipeDirectory::isMemoryFileSystem (const juce::File& dir)
    {
        struct statfs info = {};

        return ::statfs (dir.getFullPathName().toRawUTF8(), &info) == 0
            && (info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC);
    }

    juce::Array<juce::File> PrivatePipeDirectory::chooseParentDirectories (const juce::File& sharedMemoryDirectory)
    {
        juce::Array<juce::File> parents;

        if (const auto* runtimeDir = std::getenv ("XDG_RUNTIME_DIR"))
        {
            const auto path = juce::String::fromUTF8 (runtimeDir);

            if (juce::File::isAbsolutePath (path) && isUsableParent (juce::File (path)))
                parents.add (juce::File (path));
        }

        // Root, CI and cron jobs often have no runtime directory. The scanners' logs are synced
        // line by line, which on a disk costs a sync per line: a private folder in shared memory
        // keeps that in memory, and a dead scanner's log is still copied to the temporary directory.
        if (isUsableParent (sharedMemoryDirectory) && isMemoryFileSystem (sharedMemoryDirectory))
            parents.addIfNotAlreadyThere (sharedMemoryDirectory);

        for (const auto& temp : { juce::File::getSpecialLocation (juce::File::tempDirectory), juce::File ("/tmp") })
            if (isUsableParent (temp))
                parents.addIfNotAlreadyThere (temp);

        return parents;
    }

    PrivatePipeDirectory::PrivatePipeDirectory (const juce::File& sharedMemoryDirectory)
    {
        juce::StringArray failures;

        for (const auto& parent : chooseParentDirectories (sharedMemoryDirectory))
        {
            removeAbandonedDirectories (parent);

            if (const auto made = createIn (parent); made.wasOk())
                return;
            else
                failures.add (made.getErrorMessage());
        }

        creation = juce::Result::fail (failures.isEmpty() ? juce::String ("cannot create a private directory: no usable temporary directory")
                                                          : failures.joinIntoString ("; "));
    }

    juce::Result PrivatePipeDirectory::createIn (const juce::File& parent)
    {
        const auto failure = [&] (const juce::String& why) {
            return juce::Result::fail ("cannot create a private directory in " + parent.getFullPathName() + ": " + why);
        };

        // Another host's cleanup may take a directory nobody holds yet: then it is made again.
        for (int attempt = 0; attempt < 4; ++attempt)
        {
            auto pattern = (parent.getFullPathName() + "/zorva-scan-XXXXXX").toStdString();

            // mkdtemp makes the directory 0700 with a name nobody can guess.
            if (::mkdtemp (pattern.data()) == nullptr)
                return failure (posix::errorText (errno));

            auto made = std::make_unique<PrivateFolder> (juce::File (juce::String::fromUTF8 (pattern.c_str())),
                                                         PrivateFolder::Creation::openOnly);

            if (! made->isOpen())
            {
                if (struct stat info {}; ::lstat (pattern.c_str(), &info) != 0 && errno == ENOENT)
                    continue;

                ::rmdir (pattern.c_str());
                return failure (made->getResult().getErrorMessage());
            }

            if (::flock (made->getDescriptor(), LOCK_EX | LOCK_NB) != 0 || ! isStillAt (*made))
                continue;

            // What cannot be recorded is not left behind.
            if (const auto recorded = Owner::write (made->getDescriptor()); recorded.failed())
            {
                made->removeWithContents();
                return failure ("cannot record its owner: " + recorded.getErrorMessage());
            }

            directory = made->getFile();
            folder = std::move (made);
            return juce::Result::ok();
        }

        return failure ("it was removed as soon as it was made");
    }

    PrivatePipeDirectory::~PrivatePipeDirectory()
    {
        if (folder == nullptr)
            return;

        // The owner record first: a removal cut short (no descriptors left) leaves a directory
        // that nobody holds or names, which the next host removes.
        ::unlinkat (folder->getDescriptor(), Owner::fileName, 0);
        folder->removeWithContents();
    }

    juce::File PrivatePipeDirectory::createScannerDirectory() const
    {
        if (! isValid())
            return {};

        const auto name = "scanner-" + juce::String (++numScannerDirectories);

        if (::mkdirat (folder->getDescriptor(), name.toRawUTF8(), 0700) != 0)
            return {};

        return directory.getChildFile (name);
    }
}
