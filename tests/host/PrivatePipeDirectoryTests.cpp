/*
 * Checks where PrivatePipeDirectory makes its directory, who may enter it and that it goes away
 * with its contents. The tests steer it through XDG_RUNTIME_DIR, TMPDIR and the shared memory
 * folder given to its constructor, and cover the order of choice: the runtime directory, then
 * shared memory, then the temporary directory. The variables are set before the object is made,
 * and the object lives in an inner block so that its removal can be checked afterwards.
 */
#include "HostTestSupport.h"

#include <zorva/PrivatePipeDirectory.h>

#include <sys/stat.h>

namespace zorva::test
{
    mode_t permissionsOf (const juce::File& file)
    {
        // lstat does not follow a symbolic link, so a link put in the directory's place would show
        // its own mode. The mask keeps the set-ID and sticky bits as well, so a comparison with
        // 0700 also fails if one of those is set.
        struct stat info {};
        EXPECT_EQ (::lstat (file.getFullPathName().toRawUTF8(), &info), 0);
        return info.st_mode & 07777;
    }

    TEST (PrivatePipeDirectory, IsPrivateUnderTheRuntimeDirectoryAndRemovedWithItsContents)
    {
        ScratchDirectory runtime;
        const ScopedEnvironmentVariable variable ("XDG_RUNTIME_DIR", runtime.getFile().getFullPathName().toStdString());
        // Declared outside the block so that the paths can still be looked at when the object is
        // gone.
        juce::File directory, scannerDirectory;

        {
            PrivatePipeDirectory pipes;
            ASSERT_TRUE (pipes.isValid()) << pipes.getError();

            directory = pipes.getDirectory();
            EXPECT_EQ (directory.getParentDirectory(), runtime.getFile());
            EXPECT_EQ (permissionsOf (directory), 0700u);

            scannerDirectory = pipes.createScannerDirectory();
            EXPECT_EQ (scannerDirectory.getParentDirectory(), directory);
            EXPECT_EQ (permissionsOf (scannerDirectory), 0700u);
            // A second call must make a new directory, so that two scanners never share one.
            EXPECT_NE (pipes.createScannerDirectory(), scannerDirectory);

            // What scanners leave: FIFOs, logs, folders.
            ASSERT_EQ (::mkfifo (scannerDirectory.getChildFile ("ipc_in").getFullPathName().toRawUTF8(), 0600), 0);
            // create also makes the missing parent folders, so removal has to work through nested
            // folders and not just a flat list of files.
            ASSERT_TRUE (scannerDirectory.getChildFile ("tmp/deep/zorva_scanner_1.log").create());
        }

        EXPECT_FALSE (directory.exists());
        EXPECT_TRUE (runtime.getContents().isEmpty());
    }

    struct FallbackCase
    {
        const char* name;
        // No value means that the variable is unset, which differs from an empty string: then it
        // is set, but to nothing.
        std::optional<std::string> runtimeDirectory;
    };

    // GoogleTest finds this by its name and the argument's type, and prints the case's name where
    // it would otherwise dump its bytes.
    void PrintTo (const FallbackCase& c, std::ostream* os)    { *os << c.name; }

    class PrivatePipeDirectoryFallbackTest  : public ::testing::TestWithParam<FallbackCase> {};

    TEST_P (PrivatePipeDirectoryFallbackTest, UsesTheTemporaryDirectory)
    {
        ScratchDirectory temp;
        const ScopedEnvironmentVariable tmpdir ("TMPDIR", temp.getFile().getFullPathName().toStdString());
        const ScopedEnvironmentVariable runtime ("XDG_RUNTIME_DIR", GetParam().runtimeDirectory);

        {
            // Without shared memory either: the temporary directory is left.
            PrivatePipeDirectory pipes (juce::File ("/nonexistent/dev/shm"));
            ASSERT_TRUE (pipes.isValid()) << pipes.getError();
            EXPECT_EQ (pipes.getDirectory().getParentDirectory(), temp.getFile());
            EXPECT_EQ (permissionsOf (pipes.getDirectory()), 0700u);
        }

        EXPECT_TRUE (temp.getContents().isEmpty());
    }

    // None of these values can serve as a runtime directory. The relative one is refused because
    // it would depend on the current working directory.
    INSTANTIATE_TEST_SUITE_P (RuntimeDirectories, PrivatePipeDirectoryFallbackTest, ::testing::Values (
        FallbackCase { "unset", std::nullopt },
        FallbackCase { "empty", std::string() },
        FallbackCase { "missing", std::string ("/nonexistent/run/user") },
        FallbackCase { "relative", std::string ("run/user") }),
        [] (const auto& testCase) { return std::string (testCase.param.name); });
}

namespace zorva::test
{
    TEST (PrivatePipeDirectory, WithoutARuntimeDirectoryGoesToSharedMemoryNotToTheDisk)
    {
        const juce::File sharedMemory (PrivatePipeDirectory::defaultSharedMemoryDirectory);

        if (! PrivatePipeDirectory::isMemoryFileSystem (sharedMemory))
            GTEST_SKIP() << "no memory file system at /dev/shm";

        ScratchDirectory temp;      // on the disk here, as /tmp is for root and in CI
        // A usable temporary directory is on offer, so the check on the parent below shows that
        // shared memory is preferred to it.
        const ScopedEnvironmentVariable tmpdir ("TMPDIR", temp.getFile().getFullPathName().toStdString());
        const ScopedEnvironmentVariable runtime ("XDG_RUNTIME_DIR", std::nullopt);
        juce::File directory;

        {
            PrivatePipeDirectory pipes;
            ASSERT_TRUE (pipes.isValid()) << pipes.getError();
            directory = pipes.getDirectory();
            EXPECT_EQ (directory.getParentDirectory(), sharedMemory);
            EXPECT_EQ (permissionsOf (directory), 0700u);
        }

        // Other processes use shared memory too, so only this directory is checked, not whether
        // the folder is empty.
        EXPECT_FALSE (directory.exists());
        EXPECT_TRUE (temp.getContents().isEmpty());

        // A folder that is not a memory file system is no stand-in for /dev/shm.
        EXPECT_FALSE (PrivatePipeDirectory::isMemoryFileSystem (juce::File ("/nonexistent/dev/shm")));
    }
}
