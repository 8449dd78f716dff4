#include <zorva/session/KeptLogs.h>
#include <zorva/PosixIo.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

        /** Gives the file at 'path' a second name in 'directory': 'name', or the first free one of
            name_2, name_3, ... link() never replaces an existing name, so another file of that
            name stays as it is. */
        juce::Result linkToFreeName (const std::string& path, const juce::String& name, const juce::File& directory,
                                     juce::File& linked)
        {
            const auto stem = name.upToLastOccurrenceOf (extension, false, false);

            for (int attempt = 1; attempt <= 100; ++attempt)
            {
                const auto candidate = directory.getChildFile (attempt == 1 ? name : stem + "_" + juce::String (attempt) + extension);

                if (::link (path.c_str(), candidate.getFullPathName().toRawUTF8()) == 0)
                {
                    linked = candidate;
                    return juce::Result::ok();
                }

                if (errno != EEXIST)
                    return juce::Result::fail ("cannot link " + candidate.getFullPathName() + ": " + posix::errorText (errno));
            }

            return juce::Result::fail ("no free name for " + name + " in " + directory.getFullPathName());
        }

        /** Copies a file to a new name in 'directory' that nobody else can have prepared (O_EXCL, 0600).
            The copy is written under a temporary name and linked to its own name only once complete,
            so a write that fails (a full disk) leaves no empty or partial file behind. */
        juce::Result copyToNewFile (const juce::File& source, const juce::String& name, const juce::File& directory,
                                    juce::File& copy)
        {
            juce::MemoryBlock content;

            if (! source.loadFileAsData (content))
                return juce::Result::fail ("cannot read " + source.getFullPathName());

            auto partial = directory.getChildFile ("." + name + ".partial-XXXXXX").getFullPathName().toStdString();
            const auto fd = ::mkostemp (partial.data(), O_CLOEXEC);

            if (fd < 0)
                return juce::Result::fail ("cannot create a file in " + directory.getFullPathName() + ": " + posix::errorText (errno));

            auto result = writeAndClose (fd, content, partial);

            if (result.wasOk())
                result = linkToFreeName (partial, name, directory, copy);

            ::unlink (partial.c_str());
            return result;
        }

        /** The folder and its parents, the folder itself private: a log holds paths and plug-ins' output. */
        bool createPrivateFolder (const juce::File& directory)
        {
            if (! directory.isDirectory())
            {
                if (! directory.getParentDirectory().createDirectory())
                    return false;

                if (::mkdir (directory.getFullPathName().toRawUTF8(), 0700) != 0 && errno != EEXIST)
                    return false;
            }

            return directory.isDirectory() && ::access (directory.getFullPathName().toRawUTF8(), W_OK | X_OK) == 0;
        }

        juce::File temporaryFolder()
        {
            return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("zorva-logs");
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
        auto directory = getFolder();

        // Our own default in a home that cannot be written falls back on the temporary folder;
        // a folder the host chose is used or nothing.
        if (! KeptLogFiles::createPrivateFolder (directory))
        {
            if (folder != juce::File() || directory == KeptLogFiles::temporaryFolder())
                return {};

            directory = KeptLogFiles::temporaryFolder();

            if (! KeptLogFiles::createPrivateFolder (directory))
                return {};
        }

        juce::File copy;

        if (KeptLogFiles::copyToNewFile (log, makeLogName (bundlePath, juce::Time::getCurrentTime()), directory, copy).failed())
            return {};

        removeOldest (directory);
        return copy;
    }

    void KeptLogs::removeOldest (const juce::File& directory) const
    {
        if (maxLogs <= 0)
            return;

        auto logs = directory.findChildFiles (juce::File::findFiles, false, juce::String ("*") + KeptLogFiles::extension,
                                              juce::File::FollowSymlinks::no);

        if (logs.size() <= maxLogs)
            return;

        // Newest first; the name (which holds the time) settles files of the same second.
        std::sort (logs.begin(), logs.end(), [] (const juce::File& a, const juce::File& b) {
            const auto ta = a.getLastModificationTime(), tb = b.getLastModificationTime();
            return ta != tb ? ta > tb : a.getFileName() > b.getFileName();
        });

        for (int i = maxLogs; i < logs.size(); ++i)
            logs.getReference (i).deleteFile();
    }
}
