#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/process/ProcessStat.h>

#include <zorva/PosixIo.h>

#include <linux/magic.h>
#include <signal.h>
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

            void write (const juce::File& directory)
            {
                const auto pid = ::getpid();
                directory.getChildFile (fileName)
                    .replaceWithText (juce::String (pid) + " " + readStartTime (pid) + " "
                                          + readPidNamespace() + "\n",
                                      false, false, "\n");
            }

            /** True only when the directory names an owner that is certainly gone. */
            bool isGone (const juce::File& directory)
            {
                auto words = juce::StringArray::fromTokens (directory.getChildFile (fileName).loadFileAsString(), false);
                words.removeEmptyStrings();
                const auto pid = words[0].getIntValue();

                if (words.size() < 1 || pid <= 0 || ! words[0].containsOnly ("0123456789"))
                    return false;

                if (words.size() > 2 && words[2] != readPidNamespace())
                    return false;

                if (::kill (pid, 0) != 0)
                    return errno == ESRCH;

                const auto startTime = readStartTime (pid);
                return words.size() > 1 && startTime.isNotEmpty() && words[1] != startTime;
            }
        }
    }

    void PrivatePipeDirectory::removeAbandonedDirectories (const juce::File& parent)
    {
        for (const auto& candidate : parent.findChildFiles (juce::File::findDirectories, false, "zorva-scan-*"))
        {
            struct stat info = {};

            // Ours, a real directory (not a link to one), and its owner has died without cleaning up.
            if (::lstat (candidate.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISDIR (info.st_mode)
                || info.st_uid != ::geteuid() || ! Owner::isGone (candidate))
                continue;

            removeRecursively (candidate);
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

    juce::File PrivatePipeDirectory::chooseParentDirectory (const juce::File& sharedMemoryDirectory)
    {
        if (const auto* runtimeDir = std::getenv ("XDG_RUNTIME_DIR"))
        {
            const auto path = juce::String::fromUTF8 (runtimeDir);

            if (juce::File::isAbsolutePath (path) && isUsableParent (juce::File (path)))
                return juce::File (path);
        }

        // Root, CI and cron jobs often have no runtime directory. The scanners' logs are synced
        // line by line, which on a disk costs a sync per line: a private folder in shared memory
        // keeps that in memory, and a dead scanner's log is still copied to the temporary directory.
        if (isUsableParent (sharedMemoryDirectory) && isMemoryFileSystem (sharedMemoryDirectory))
            return sharedMemoryDirectory;

        const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
        return isUsableParent (temp) ? temp : juce::File ("/tmp");
    }

    PrivatePipeDirectory::PrivatePipeDirectory (const juce::File& sharedMemoryDirectory)
    {
        const auto parent = chooseParentDirectory (sharedMemoryDirectory);
        removeAbandonedDirectories (parent);
        auto pattern = (parent.getFullPathName() + "/zorva-scan-XXXXXX").toStdString();

        // mkdtemp makes the directory 0700 with a name nobody can guess.
        if (::mkdtemp (pattern.data()) != nullptr)
        {
            directory = juce::File (juce::String::fromUTF8 (pattern.c_str()));
            Owner::write (directory);
        }
        else
            creation = juce::Result::fail ("cannot create a private directory in " + parent.getFullPathName() + ": " + posix::errorText (errno));
    }

    PrivatePipeDirectory::~PrivatePipeDirectory()
    {
        if (isValid())
            removeRecursively (directory);
    }

    juce::File PrivatePipeDirectory::createScannerDirectory() const
    {
        if (! isValid())
            return {};

        const auto dir = directory.getChildFile ("scanner-" + juce::String (++numScannerDirectories));

        if (::mkdir (dir.getFullPathName().toRawUTF8(), 0700) != 0)
            return {};

        return dir;
    }
}
