#pragma once

#include <zorva/process/PrivateFolder.h>

#include <atomic>
#include <memory>

namespace zorva
{
    /** A directory only this user can enter (mode 0700, made with mkdtemp), for the
        scanners' FIFOs and temporary directories.

        JUCE's own coordinator puts its FIFOs in /tmp under guessable names that other
        users can open; ours live under $XDG_RUNTIME_DIR when it is usable (it is
        private and on tmpfs), else under /dev/shm when that is a usable memory file
        system, else in the temporary directory. A parent in which nothing can be made
        (a full /dev/shm) gives way to the next. The destructor removes the directory
        with everything in it, whatever the scanners left there.

        Its owner holds it open and locked (flock) for as long as it lives, and records its
        pid. One that nobody holds, left by an owner that died (SIGKILL, a power cut) or by
        a setup that failed, is removed by the next PrivatePipeDirectory made in the same
        parent; one whose record names an owner that still runs is left alone, lock or not
        (an older version of the library takes none).
    */
    class PrivatePipeDirectory
    {
    public:
        /** sharedMemoryDirectory: where to go without a usable $XDG_RUNTIME_DIR (tests name another). */
        explicit PrivatePipeDirectory (const juce::File& sharedMemoryDirectory = juce::File (defaultSharedMemoryDirectory));
        ~PrivatePipeDirectory();

        bool isValid() const noexcept { return folder != nullptr; }
        const juce::File& getDirectory() const noexcept { return directory; }
        /** Why the directory could not be made, or ok. */
        const juce::Result& getCreationResult() const noexcept { return creation; }

        /** Creates a new empty subdirectory (0700) for one scanner launch; thread-safe.
            Returns an empty File if that fails. */
        juce::File createScannerDirectory() const;

        /** Where to try, in order: $XDG_RUNTIME_DIR when set and usable, sharedMemoryDirectory
            when usable and on a memory file system, the temporary directory, /tmp. A usable
            directory is absolute, writable and free of white space: the scanner reads its pipe
            path from a command line that ends at the first space. */
        static juce::Array<juce::File> chooseParentDirectories (const juce::File& sharedMemoryDirectory = juce::File (defaultSharedMemoryDirectory));

        static bool isMemoryFileSystem (const juce::File& directory);

        static constexpr const char* defaultSharedMemoryDirectory = "/dev/shm";

        /** Removes the pipe directories in parent, this user's, that nobody holds and whose
            recorded owner, if any, is gone. */
        static void removeAbandonedDirectories (const juce::File& parent);

        /** Removes a directory with everything in it, as one launch's subdirectory is removed
            when its process is gone. A symbolic link inside (a plug-in may leave any) is removed,
            never followed. Fails with what could not be removed and why. */
        static juce::Result removeRecursively (const juce::File& directory);

    private:
        juce::Result createIn (const juce::File& parent);

        juce::File directory;
        std::unique_ptr<PrivateFolder> folder;   // open and locked while we live
        juce::Result creation = juce::Result::ok();
        mutable std::atomic<int> numScannerDirectories { 0 };

        JUCE_DECLARE_NON_COPYABLE (PrivatePipeDirectory)
    };
}
