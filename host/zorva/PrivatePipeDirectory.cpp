#include <zorva/PrivatePipeDirectory.h>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

    bool PrivatePipeDirectory::isMemoryFileSystem (const juce::File& dir)
    {
        struct statfs info {};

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
        auto pattern = (parent.getFullPathName() + "/zorva-scan-XXXXXX").toStdString();

        // mkdtemp makes the directory 0700 with a name nobody can guess.
        if (::mkdtemp (pattern.data()) != nullptr)
            directory = juce::File (juce::String::fromUTF8 (pattern.c_str()));
        else
            error = "cannot create a private directory in " + parent.getFullPathName() + ": " + juce::String::fromUTF8 (std::strerror (errno));
    }

    PrivatePipeDirectory::~PrivatePipeDirectory()
    {
        if (isValid())
        {
            std::error_code ignored;   // symbolic links inside are removed, not followed
            std::filesystem::remove_all (directory.getFullPathName().toStdString(), ignored);
        }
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
