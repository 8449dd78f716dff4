/*
 * Makes a private directory for a scan's pipes, with a subdirectory for each scanner, and removes
 * the whole tree on destruction. The parent is the user's runtime directory if usable, else the
 * temp directory, else /tmp. A failed creation does not throw: it leaves an error text, and later
 * calls return an empty File.
 */
#include <zorva/PrivatePipeDirectory.h>

#include <sys/stat.h>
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

            // Creating an entry in a directory needs both write and search permission on it, hence
            // the two access flags.
            return juce::File::isAbsolutePath (path)
                && ! path.containsAnyOf (" \t\r\n")
                && dir.isDirectory()
                && ::access (path.toRawUTF8(), W_OK | X_OK) == 0;
        }
    }

    juce::File PrivatePipeDirectory::chooseParentDirectory()
    {
        if (const auto* runtimeDir = std::getenv ("XDG_RUNTIME_DIR"))
        {
            const auto path = juce::String::fromUTF8 (runtimeDir);

            // The raw text is tested before a juce::File is built from it, because juce::File
            // expects an absolute path. A relative or empty value falls through to the temp
            // directory.
            if (juce::File::isAbsolutePath (path) && isUsableParent (juce::File (path)))
                return juce::File (path);
        }

        const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
        return isUsableParent (temp) ? temp : juce::File ("/tmp");
    }

    PrivatePipeDirectory::PrivatePipeDirectory()
    {
        const auto parent = chooseParentDirectory();
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string, and the final name is read back from it.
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
            // The overload taking an error code reports a failed removal there instead of throwing
            // out of the destructor.
            std::filesystem::remove_all (directory.getFullPathName().toStdString(), ignored);
        }
    }

    juce::File PrivatePipeDirectory::createScannerDirectory() const
    {
        if (! isValid())
            return {};

        const auto dir = directory.getChildFile ("scanner-" + juce::String (++numScannerDirectories));

        // mkdir fails on a name that exists, so two scanners never share a directory. The counter
        // has moved on by then, so a later call tries a new name.
        if (::mkdir (dir.getFullPathName().toRawUTF8(), 0700) != 0)
            return {};

        return dir;
    }
}
