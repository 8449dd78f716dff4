#include <zorva/session/KeptLogs.h>
#include <zorva/process/PrivateFolder.h>

#include <zorva/PosixIo.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace zorva
{
    namespace KeptLogFiles
    {
        constexpr const char* extension = ".log";

        /** Writes the whole block to fd, then closes it. */
        juce::Result writeAndClose (int fd, const juce::MemoryBlock& content, const juce::String& path)
        {
            const auto writeError = posix::writeAll (fd, content.getData(), content.getSize());
            const auto closeError = ::close (fd) == 0 ? 0 : errno;

            if (const auto error = writeError != 0 ? writeError : closeError; error != 0)
                return juce::Result::fail ("cannot write " + path + ": " + posix::errorText (error));

            return juce::Result::ok();
        }

        /** Gives the file 'from' in the folder a second name: 'name', or the first free one of
            name_2, name_3, ... link() never replaces an existing name, so another file of that
            name stays as it is. */
        juce::Result linkToFreeName (const PrivateFolder& folder, const std::string& from, const juce::String& name,
                                     juce::File& linked)
        {
            const auto stem = name.upToLastOccurrenceOf (extension, false, false);

            for (int attempt = 1; attempt <= 100; ++attempt)
            {
                const auto candidate = attempt == 1 ? name : stem + "_" + juce::String (attempt) + extension;

                if (::linkat (folder.getDescriptor(), from.c_str(), folder.getDescriptor(), candidate.toRawUTF8(), 0) == 0)
                {
                    linked = folder.getFile().getChildFile (candidate);
                    return juce::Result::ok();
                }

                if (errno != EEXIST)
                    return juce::Result::fail ("cannot link " + folder.getFile().getChildFile (candidate).getFullPathName() + ": "
                                               + posix::errorText (errno));
            }

            return juce::Result::fail ("no free name for " + name + " in " + folder.getFile().getFullPathName());
        }

        /** A new file in the folder that nobody else can have prepared (O_EXCL, 0600, no link
            followed), under a name of its own; its descriptor, or -1. */
        int createUniqueFile (const PrivateFolder& folder, const juce::String& prefix, std::string& name)
        {
            auto& random = juce::Random::getSystemRandom();

            for (int attempt = 0; attempt < 100; ++attempt)
            {
                name = (prefix + juce::String::toHexString (random.nextInt64())).toStdString();
                const auto fd = ::openat (folder.getDescriptor(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);

                if (fd >= 0 || errno != EEXIST)
                    return fd;
            }

            return -1;
        }

        /** Copies a file to a new name in the folder. The copy is written under a temporary name and
            linked to its own name only once complete, so a write that fails (a full disk) leaves no
            empty or partial file behind. */
        juce::Result copyToNewFile (const juce::File& source, const juce::String& name, const PrivateFolder& folder,
                                    juce::File& copy)
        {
            juce::MemoryBlock content;

            if (! source.loadFileAsData (content))
                return juce::Result::fail ("cannot read " + source.getFullPathName());

            std::string partial;
            const auto fd = createUniqueFile (folder, "." + name + ".partial-", partial);

            if (fd < 0)
                return juce::Result::fail ("cannot create a file in " + folder.getFile().getFullPathName() + ": " + posix::errorText (errno));

            auto result = writeAndClose (fd, content, partial);

            if (result.wasOk())
                result = linkToFreeName (folder, partial, name, copy);

            ::unlinkat (folder.getDescriptor(), partial.c_str(), 0);
            return result;
        }

        juce::File temporaryFolder()
        {
            return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("zorva-logs");
        }

        /** Says why no log is kept in a folder: a host that keeps a log of its own learns of a
            folder that someone else planted. */
        void reportUnusable (const PrivateFolder& folder)
        {
            juce::Logger::writeToLog ("zorva::KeptLogs: no scanner log is kept in " + folder.getFile().getFullPathName() + ": "
                                      + folder.getResult().getErrorMessage());
        }
    }

    KeptLogs::KeptLogs (juce::File f, int max) : folder (std::move (f)), maxLogs (juce::jmax (0, max)) {}

    juce::File KeptLogs::getDefaultFolder()
    {
        // XDG base directories: a relative value is to be ignored.
        const auto stateHome = juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {});

        if (juce::File::isAbsolutePath (stateHome))
            return juce::File (stateHome).getChildFile ("zorva/logs");

        const auto home = juce::SystemStats::getEnvironmentVariable ("HOME", {});

        if (juce::File::isAbsolutePath (home))
            return juce::File (home).getChildFile (".local/state/zorva/logs");

        return KeptLogFiles::temporaryFolder();
    }

    juce::File KeptLogs::getFolder() const
    {
        return folder != juce::File() ? folder : getDefaultFolder();
    }

    juce::String KeptLogs::makeLogName (const juce::String& bundlePath, juce::Time when)
    {
        const auto bundleName = juce::File::createLegalFileName (juce::File (bundlePath).getFileName());
        return (bundleName.isNotEmpty() ? bundleName : juce::String ("scanner")) + "_"
             + when.formatted ("%Y-%m-%d_%H-%M-%S") + KeptLogFiles::extension;
    }

    juce::File KeptLogs::keep (const juce::File& log, const juce::String& bundlePath) const
    {
        auto directory = std::make_unique<PrivateFolder> (getFolder(), PrivateFolder::Creation::openOrCreate);

        // Our own default in a home that cannot be written falls back on the temporary folder;
        // a folder the host chose is used or nothing. A folder found unsafe is never used.
        if (! directory->isOpen())
        {
            if (directory->wasRefused())
                KeptLogFiles::reportUnusable (*directory);

            if (folder != juce::File() || directory->getFile() == KeptLogFiles::temporaryFolder())
                return {};

            directory = std::make_unique<PrivateFolder> (KeptLogFiles::temporaryFolder(), PrivateFolder::Creation::openOrCreate);

            if (! directory->isOpen())
            {
                KeptLogFiles::reportUnusable (*directory);
                return {};
            }
        }

        juce::File copy;

        if (KeptLogFiles::copyToNewFile (log, makeLogName (bundlePath, juce::Time::getCurrentTime()), *directory, copy).failed())
            return {};

        removeOldest (*directory);
        return copy;
    }

    void KeptLogs::removeOldest (const PrivateFolder& directory) const
    {
        if (maxLogs <= 0)
            return;

        struct Log
        {
            std::string name;
            timespec modified;
        };

        std::vector<std::string> names;
        std::vector<Log> logs;
        directory.listNames (names);

        // Our own files only, and no links: what we did not put there is not ours to remove.
        for (auto& name : names)
            if (struct stat info {}; juce::String (name).endsWith (KeptLogFiles::extension)
                                     && ::fstatat (directory.getDescriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
                                     && S_ISREG (info.st_mode) && info.st_uid == ::geteuid())
                logs.push_back ({ std::move (name), info.st_mtim });

        if ((int) logs.size() <= maxLogs)
            return;

        // Newest first; the name (which holds the time) settles files of the same moment.
        std::sort (logs.begin(), logs.end(), [] (const Log& a, const Log& b) {
            if (a.modified.tv_sec != b.modified.tv_sec)
                return a.modified.tv_sec > b.modified.tv_sec;

            return a.modified.tv_nsec != b.modified.tv_nsec ? a.modified.tv_nsec > b.modified.tv_nsec : a.name > b.name;
        });

        for (size_t i = (size_t) maxLogs; i < logs.size(); ++i)
            ::unlinkat (directory.getDescriptor(), logs[i].name.c_str(), 0);
    }
}
