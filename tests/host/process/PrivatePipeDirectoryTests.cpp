#include "HostTestSupport.h"

#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/ScannerMessages.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zorva::test
{
    mode_t permissionsOf (const juce::File& file)
    {
        struct stat info = {};
        EXPECT_EQ (::lstat (file.getFullPathName().toRawUTF8(), &info), 0);
        return info.st_mode & 07777;
    }

    TEST (PrivatePipeDirectory, IsPrivateUnderTheRuntimeDirectoryAndRemovedWithItsContents)
    {
        ScratchDirectory runtime;
        const ScopedEnvironmentVariable variable ("XDG_RUNTIME_DIR", runtime.getFile().getFullPathName().toStdString());
        juce::File directory, scannerDirectory;

        {
            PrivatePipeDirectory pipes;
            ASSERT_TRUE (pipes.isValid()) << pipes.getCreationResult().getErrorMessage();

            directory = pipes.getDirectory();
            EXPECT_EQ (directory.getParentDirectory(), runtime.getFile());
            EXPECT_EQ (permissionsOf (directory), 0700u);

            scannerDirectory = pipes.createScannerDirectory();
            EXPECT_EQ (scannerDirectory.getParentDirectory(), directory);
            EXPECT_EQ (permissionsOf (scannerDirectory), 0700u);
            EXPECT_NE (pipes.createScannerDirectory(), scannerDirectory);

            // What scanners leave: FIFOs, logs, folders.
            ASSERT_EQ (::mkfifo (scannerDirectory.getChildFile ("ipc_in").getFullPathName().toRawUTF8(), 0600), 0);
            ASSERT_TRUE (scannerDirectory.getChildFile ("tmp/deep").getChildFile (ScannerMessages::logFileName (1)).create());
        }

        EXPECT_FALSE (directory.exists());
        EXPECT_TRUE (runtime.getContents().isEmpty());
    }

    struct FallbackCase
    {
        const char* name;
        std::optional<std::string> runtimeDirectory;
    };

    void PrintTo (const FallbackCase& c, std::ostream* os) { *os << c.name; }

    class PrivatePipeDirectoryFallbackTest : public ::testing::TestWithParam<FallbackCase>
    {};

    TEST_P (PrivatePipeDirectoryFallbackTest, UsesTheTemporaryDirectory)
    {
        ScratchDirectory temp;
        const ScopedEnvironmentVariable tmpdir ("TMPDIR", temp.getFile().getFullPathName().toStdString());
        const ScopedEnvironmentVariable runtime ("XDG_RUNTIME_DIR", GetParam().runtimeDirectory);

        {
            // Without shared memory either: the temporary directory is left.
            PrivatePipeDirectory pipes (juce::File ("/nonexistent/dev/shm"));
            ASSERT_TRUE (pipes.isValid()) << pipes.getCreationResult().getErrorMessage();
            EXPECT_EQ (pipes.getDirectory().getParentDirectory(), temp.getFile());
            EXPECT_EQ (permissionsOf (pipes.getDirectory()), 0700u);
        }

        EXPECT_TRUE (temp.getContents().isEmpty());
    }

    INSTANTIATE_TEST_SUITE_P (RuntimeDirectories, PrivatePipeDirectoryFallbackTest, ::testing::Values (FallbackCase { "unset", std::nullopt }, FallbackCase { "empty", std::string() }, FallbackCase { "missing", std::string ("/nonexistent/run/user") }, FallbackCase { "relative", std::string ("run/user") }),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });
}

namespace zorva::test
{
    /** A pipe directory as a killed run leaves it: its owner record, a FIFO, a log. */
    juce::File makeLeftover (const juce::File& parent, const char* name, const juce::String& owner)
    {
        const auto directory = parent.getChildFile (name);
        EXPECT_TRUE (directory.getChildFile ("scanner-1/tmp").createDirectory());
        EXPECT_EQ (::mkfifo (directory.getChildFile ("scanner-1/ipc_in").getFullPathName().toRawUTF8(), 0600), 0);
        EXPECT_TRUE (directory.getChildFile ("scanner-1/tmp").getChildFile (ScannerMessages::logFileName (1)).replaceWithText ("log"));

        if (owner.isNotEmpty())
        {
            EXPECT_TRUE (directory.getChildFile ("owner").replaceWithText (owner));
        }

        return directory;
    }

    TEST (PrivatePipeDirectory, RemovesTheDirectoriesOfOwnersThatAreGone)
    {
        ScratchDirectory runtime;
        const ScopedEnvironmentVariable variable ("XDG_RUNTIME_DIR", runtime.getFile().getFullPathName().toStdString());

        // A pid that was in use a moment ago and is free now.
        const auto child = ::fork();

        if (child == 0)
            ::_exit (0);

        ASSERT_GT (child, 0);
        ASSERT_EQ (::waitpid (child, nullptr, 0), child);

        PrivatePipeDirectory alive;
        ASSERT_TRUE (alive.isValid()) << alive.getCreationResult().getErrorMessage();
        const auto ownRecord = alive.getDirectory().getChildFile ("owner").loadFileAsString();
        ASSERT_TRUE (ownRecord.startsWith (juce::String (::getpid()) + " ")) << ownRecord;

        const auto dead = makeLeftover (runtime.getFile(), "zorva-scan-dead01", juce::String (child) + " 12345\n");
        const auto reused = makeLeftover (runtime.getFile(), "zorva-scan-reuse1", juce::String (::getpid()) + " 1\n");
        const auto unknown = makeLeftover (runtime.getFile(), "zorva-scan-nobody", {});
        const auto running = makeLeftover (runtime.getFile(), "zorva-scan-alive1", ownRecord);
        const auto notOurs = makeLeftover (runtime.getFile(), "other-dead01", juce::String (child) + " 12345\n");
        const auto otherNamespace = makeLeftover (runtime.getFile(), "zorva-scan-cont01", juce::String (child) + " 12345 pid:[1]\n");

        {
            PrivatePipeDirectory next;
            ASSERT_TRUE (next.isValid());
        }

        EXPECT_FALSE (dead.exists()) << "its owner has exited";
        EXPECT_FALSE (reused.exists()) << "its owner's pid now belongs to a process started later";
        EXPECT_TRUE (unknown.exists()) << "nothing says whose it is";
        EXPECT_TRUE (running.exists());
        EXPECT_TRUE (notOurs.exists());
        EXPECT_TRUE (otherNamespace.exists()) << "its pid means another process there";
        EXPECT_TRUE (alive.getDirectory().isDirectory());
    }

    TEST (PrivatePipeDirectory, WithoutARuntimeDirectoryGoesToSharedMemoryNotToTheDisk)
    {
        const juce::File sharedMemory (PrivatePipeDirectory::defaultSharedMemoryDirectory);

        if (! PrivatePipeDirectory::isMemoryFileSystem (sharedMemory))
            GTEST_SKIP() << "no memory file system at /dev/shm";

        ScratchDirectory temp;   // on the disk here, as /tmp is for root and in CI
        const ScopedEnvironmentVariable tmpdir ("TMPDIR", temp.getFile().getFullPathName().toStdString());
        const ScopedEnvironmentVariable runtime ("XDG_RUNTIME_DIR", std::nullopt);
        juce::File directory;

        {
            PrivatePipeDirectory pipes;
            ASSERT_TRUE (pipes.isValid()) << pipes.getCreationResult().getErrorMessage();
            directory = pipes.getDirectory();
            EXPECT_EQ (directory.getParentDirectory(), sharedMemory);
            EXPECT_EQ (permissionsOf (directory), 0700u);
        }

        EXPECT_FALSE (directory.exists());
        EXPECT_TRUE (temp.getContents().isEmpty());

        // A folder that is not a memory file system is no stand-in for /dev/shm.
        EXPECT_FALSE (PrivatePipeDirectory::isMemoryFileSystem (juce::File ("/nonexistent/dev/shm")));
    }
}
