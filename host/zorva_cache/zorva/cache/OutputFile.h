#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

#include <optional>
#include <string>

namespace zorva
{
    /** A file that a run replaces with what it wrote: a cache, an exported plug-in list.

        Only a regular file, or a path where nothing is yet, is ever written: a device, a
        FIFO, a socket or a folder given by mistake is refused, never replaced. A symbolic
        link is followed, so that its target is replaced and the link stays a link.

        The module's own header (the cache writes through it), which zorva-scan includes by path.
    */
    class OutputFile
    {
    public:
        explicit OutputFile (const juce::File& requestedPath);

        /** The path as given. */
        const juce::File& getRequestedPath() const noexcept { return requested; }

        /** Where a write lands: the requested path with its symbolic links followed. */
        const juce::File& getTarget() const noexcept { return target; }

        /** Ok for a regular file or a path where nothing is yet; otherwise one line that
            names the path and what is there, e.g. "/dev/null is a character device, not a
            regular file". Unless the folders are to be made, the target's folder must exist.
        */
        juce::Result check (bool foldersMayBeCreated = false) const;

        /** Writes the bytes to a new file in the target's folder, syncs it and renames it
            over the target, so that a reader sees the old file or the new one, whole.

            The new file gets mode if one is given, else the mode of the file it replaces,
            else what the umask leaves of 0666. On failure the message is the system's
            error text, the target is as it was and the temporary file is gone.
        */
        juce::Result replaceWith (const std::string& contents, std::optional<mode_t> mode = std::nullopt) const;

        /** Removes temporary files that a run killed while writing this file left behind.
            Only safe while nobody else writes the file, i.e. under a lock that every writer takes.
        */
        void removeAbandonedTemporaryFiles() const;

        /** "character device", "FIFO", "directory", ... for a stat() mode. */
        static juce::String describeFileType (mode_t mode);

    private:
        juce::String getTemporaryFilePrefix() const;

        juce::File requested, target;
        juce::Result resolved = juce::Result::ok();   // fails for a link that could not be followed
    };
}
