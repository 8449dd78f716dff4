#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace zorva
{
    /** A directory only this user can enter (mode 0700, made with mkdtemp), for the
        scanners' FIFOs and temporary directories.

        JUCE's own coordinator puts its FIFOs in /tmp under guessable names that other
        users can open; ours live under $XDG_RUNTIME_DIR when it is usable (it is
        private and on tmpfs), else under /dev/shm when that is a usable memory file
        system, else in the temporary directory. The destructor removes
        the directory with everything in it, whatever the scanners left there.

        Each directory records its owner's pid; one whose owner died without removing
        it (SIGKILL, a power cut) is removed by the next PrivatePipeDirectory made in
        the same parent.
    */
    class PrivatePipeDirectory
    {
    public:
        /** sharedMemoryDirectory: where to go without a usable $XDG_RUNTIME_DIR (tests name another). */
        explicit PrivatePipeDirectory (const juce::File& sharedMemoryDirectory = juce::File (defaultSharedMemoryDirectory));
        ~PrivatePipeDirectory();

        bool isValid() const noexcept { return directory != juce::File(); }
        const juce::File& getDirectory() const noexcept { return directory; }
        /** Why the directory could not be made, or ok. */
        const juce::Result& getCreationResult() const noexcept { return creation; }

        /** Creates a new empty subdirectory (0700) for one scanner launch; thread-safe.
            Returns an empty File if that fails. */
        juce::File createScannerDirectory() const;

        /** $XDG_RUNTIME_DIR when set and usable, else sharedMemoryDirectory when usable and
            on a memory file system, else the temporary directory. A usable directory is
            absolute, writable and free of white space: the scanner reads its pipe path
            from a command line that ends at the first space. */
        static juce::File chooseParentDirectory (const juce::File& sharedMemoryDirectory = juce::File (defaultSharedMemoryDirectory));

        static bool isMemoryFileSystem (const juce::File& directory);

        static constexpr const char* defaultSharedMemoryDirectory = "/dev/shm";

        /** Removes the pipe directories in parent whose recorded owner is gone; ones
            without an owner record, or another user's, are left alone. */
        static void removeAbandonedDirectories (const juce::File& parent);

        /** Removes a directory with everything in it, as one launch's subdirectory is removed
            when its process is gone. A symbolic link inside (a plug-in may leave any) is removed,
            never followed. Fails with what could not be removed and why. */
        static juce::Result removeRecursively (const juce::File& directory);

    private:
        juce::File directory;
        juce::Result creation = juce::Result::ok();
        mutable std::atomic<int> numScannerDirectories { 0 };

        JUCE_DECLARE_NON_COPYABLE (PrivatePipeDirectory)
    };
}
