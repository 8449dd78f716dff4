/*
 * These tests pin down where PrivatePipeDirectory makes its directory, with which permissions, and
 * what is gone or still there once it is destroyed. Most of them point XDG_RUNTIME_DIR and TMPDIR
 * at scratch folders first, then construct the object in an inner block and look at the folders
 * after that block, when its destructor has run. Two groups of cases make the preferred folders
 * missing, unusable or full, to follow the fallback from one to the next. Another plants leftovers
 * beside a live directory and checks which of them survive the making of one more.
 */
#include "HostTestSupport.h"

#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/ScannerMessages.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zorva::test
{
    // Uses lstat, so a link is reported as itself and not as what it points to. The mask keeps the
    // setuid, setgid and sticky bits too, so a comparison with 0700 also fails when one of those
    // is set. If lstat fails, the zeroed struct makes the result 0.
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
        // Declared outside the block so that the paths outlive the object and can be checked after
        // its removal.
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
            // A second call must give a new folder while the first still exists, so that two
            // scanners never share their FIFOs.
            EXPECT_NE (pipes.createScannerDirectory(), scannerDirectory);

            // What scanners leave: FIFOs, logs, folders.
            ASSERT_EQ (::mkfifo (scannerDirectory.getChildFile ("ipc_in").getFullPathName().toRawUTF8(), 0600), 0);
            // create() makes the missing parents as well, so the removal has to go down several
            // levels and not just delete one layer of files.
            ASSERT_TRUE (scannerDirectory.getChildFile ("tmp/deep").getChildFile (ScannerMessages::logFileName (1)).create());
        }

        EXPECT_FALSE (directory.exists());
        EXPECT_TRUE (runtime.getContents().isEmpty());
    }

    // An unset variable (nullopt) and one set to an empty string are different cases here, hence
    // the optional.
    struct FallbackCase
    {
        const char* name;
        std::optional<std::string> runtimeDirectory;
    };

    // GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
    // otherwise dump the bytes of the struct.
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

    // The case names become part of the test names, so they must be unique and hold only letters,
    // digits and underscores.
    INSTANTIATE_TEST_SUITE_P (RuntimeDirectories, PrivatePipeDirectoryFallbackTest, ::testing::Values (FallbackCase { "unset", std::nullopt }, FallbackCase { "empty", std::string() }, FallbackCase { "missing", std::string ("/nonexistent/run/user") }, FallbackCase { "relative", std::string ("run/user") }),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });
}

namespace zorva::test
{
    /** A pipe directory as a killed run leaves it: its owner record, a FIFO, a log. */
    juce::File makeLeftover (const juce::File& parent, const char* name, const juce::String& owner)
    {
        // The checks here are EXPECT and not ASSERT because ASSERT can only be used in a function
        // that returns void.
        const auto directory = parent.getChildFile (name);
        EXPECT_TRUE (directory.getChildFile ("scanner-1/tmp").createDirectory());
        EXPECT_EQ (::mkfifo (directory.getChildFile ("scanner-1/ipc_in").getFullPathName().toRawUTF8(), 0600), 0);
        EXPECT_TRUE (directory.getChildFile ("scanner-1/tmp").getChildFile (ScannerMessages::logFileName (1)).replaceWithText ("log"));

        // An empty owner means no record at all, as opposed to an empty record file.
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

        // _exit leaves without running exit handlers or flushing the output buffers copied from
        // the parent, which would otherwise be written twice.
        if (child == 0)
            ::_exit (0);

        ASSERT_GT (child, 0);
        // Until it is reaped, the child is a zombie and its pid still counts as in use.
        ASSERT_EQ (::waitpid (child, nullptr, 0), child);

        // Made before the leftovers, so that its own construction cannot sweep them, and because
        // its record is needed for the one that must look alive.
        PrivatePipeDirectory alive;
        ASSERT_TRUE (alive.isValid()) << alive.getCreationResult().getErrorMessage();
        const auto ownRecord = alive.getDirectory().getChildFile ("owner").loadFileAsString();
        ASSERT_TRUE (ownRecord.startsWith (juce::String (::getpid()) + " ")) << ownRecord;

        const auto dead = makeLeftover (runtime.getFile(), "zorva-scan-dead01", juce::String (child) + " 12345\n");
        // The pid is this live process, so only the second field can show that the record is
        // stale.
        const auto reused = makeLeftover (runtime.getFile(), "zorva-scan-reuse1", juce::String (::getpid()) + " 1\n");
        const auto unknown = makeLeftover (runtime.getFile(), "zorva-scan-nobody", {});
        const auto held = makeLeftover (runtime.getFile(), "zorva-scan-held01", {});
        // No one locks this directory; it must be kept on the strength of its owner record alone.
        const auto running = makeLeftover (runtime.getFile(), "zorva-scan-alive1", ownRecord);
        const auto notOurs = makeLeftover (runtime.getFile(), "other-dead01", juce::String (child) + " 12345\n");
        // The same dead pid as above, but with a third field naming another pid namespace, where
        // that pid can't be looked up from here.
        const auto otherNamespace = makeLeftover (runtime.getFile(), "zorva-scan-cont01", juce::String (child) + " 12345 pid:[1]\n");

        // A user's own folders under names like ours (a test's scratch folder, say), held by nobody.
        const auto longerName = makeLeftover (runtime.getFile(), "zorva-scan-by-name-a1b2c3", {});
        // This name has the full shape, the prefix and six more characters, so only the contents
        // can save the folder.
        const auto usersOwn = runtime.getFile().getChildFile ("zorva-scan-notes1");
        ASSERT_TRUE (usersOwn.getChildFile ("bin").createDirectory());
        ASSERT_TRUE (usersOwn.getChildFile ("scan.json").replaceWithText ("{}"));

        // A directory another host has just made, and holds, but has not yet recorded itself in.
        const auto heldFd = ::open (held.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A flock lock belongs to the open file description, so it also conflicts with a separate
        // open in this same process. It must stay held until the next directory has been made.
        ASSERT_EQ (::flock (heldFd, LOCK_EX), 0);

        // A link to someone's folder, under a pipe directory's name.
        ScratchDirectory elsewhere;
        const auto victim = elsewhere.getFile().getChildFile ("theirs.log");
        ASSERT_TRUE (victim.replaceWithText ("theirs"));
        const auto link = runtime.getFile().getChildFile ("zorva-scan-link01");
        ASSERT_TRUE (elsewhere.getFile().createSymbolicLink (link, false));

        {
            // Making one more pipe directory is what triggers the sweep; everything planted must
            // be in place by now.
            PrivatePipeDirectory next;
            ASSERT_TRUE (next.isValid());
        }

        ::close (heldFd);

        EXPECT_FALSE (dead.exists()) << "its owner has exited";
        EXPECT_FALSE (reused.exists()) << "its owner's pid now belongs to a process started later";
        EXPECT_FALSE (unknown.exists()) << "nobody holds it: a setup that failed, or an owner killed before it recorded itself";
        EXPECT_TRUE (held.exists()) << "a live host holds it";
        EXPECT_TRUE (link.isSymbolicLink());
        EXPECT_EQ (victim.loadFileAsString(), "theirs") << "a link was followed";
        EXPECT_TRUE (running.exists());
        EXPECT_TRUE (notOurs.exists());
        EXPECT_TRUE (otherNamespace.exists()) << "its pid means another process there";
        EXPECT_TRUE (longerName.exists()) << "no pipe directory is named so";
        EXPECT_TRUE (usersOwn.getChildFile ("scan.json").existsAsFile()) << "a folder that holds what no host puts there";
        // The sweep runs in the process that owns this directory, and must spare it as well.
        EXPECT_TRUE (alive.getDirectory().isDirectory());
    }

    TEST (PrivatePipeDirectory, WithoutARuntimeDirectoryGoesToSharedMemoryNotToTheDisk)
    {
        const juce::File sharedMemory (PrivatePipeDirectory::defaultSharedMemoryDirectory);

        if (! PrivatePipeDirectory::isMemoryFileSystem (sharedMemory))
            GTEST_SKIP() << "no memory file system at /dev/shm";

        ScratchDirectory temp;   // on the disk here, as /tmp is for root and in CI
        // Set although it should not be used, so that a wrong turn to the temporary directory
        // would land in a folder the test watches.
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

namespace zorva::test
{
    /** A folder that looks usable, in which nothing can be made: its path leaves no room for a name
        in it (PATH_MAX), as a full file system leaves no inode. */
    juce::File makeFolderWithNoRoom (const juce::File& base)
    {
        constexpr int roomNeeded = 18;   // "/zorva-scan-XXXXXX"
        auto folder = base;

        // Ends with a path of PATH_MAX - 18 to PATH_MAX - 1 characters, so 18 more can't fit along
        // with the terminating null. With PATH_MAX 4096, a path of 4000 gets a name of min(200,
        // 94) = 94 and a slash, which makes 4095; one of 3880 gets 200 and a slash, 4081, and the
        // loop stops. The cap of 200 keeps each name under the usual limit of 255.
        while (folder.getFullPathName().length() < PATH_MAX - roomNeeded)
            folder = folder.getChildFile (juce::String::repeatedString ("n", juce::jmin (200, PATH_MAX - 2 - folder.getFullPathName().length())));

        EXPECT_TRUE (folder.createDirectory());
        EXPECT_TRUE (folder.isDirectory());
        return folder;
    }

    struct NoRoomCase
    {
        const char* name;
        // The one folder that is full in this case; the others are either usable or out of the
        // way.
        enum { runtimeDirectory, sharedMemory, temporaryDirectory } withNoRoom;
    };

    void PrintTo (const NoRoomCase& c, std::ostream* os) { *os << c.name; }

    class PrivatePipeDirectoryNoRoomTest : public ::testing::TestWithParam<NoRoomCase>
    {};

    /** Each folder in which nothing can be made gives way to the next: the runtime directory and
        shared memory to the temporary directory, that to /tmp. */
    TEST_P (PrivatePipeDirectoryNoRoomTest, GoesOnToTheNextFolder)
    {
        const auto& c = GetParam();
        const juce::File sharedMemory (PrivatePipeDirectory::defaultSharedMemoryDirectory);

        if (c.withNoRoom == NoRoomCase::sharedMemory && ! PrivatePipeDirectory::isMemoryFileSystem (sharedMemory))
            GTEST_SKIP() << "no memory file system at /dev/shm";

        ScratchDirectory temp, runtime;
        // The shared memory case needs a folder inside the real /dev/shm, since one on a disk
        // would be no memory file system. getNonexistentChildFile only picks a free name;
        // makeFolderWithNoRoom creates it.
        const auto base = c.withNoRoom == NoRoomCase::sharedMemory ? sharedMemory.getNonexistentChildFile ("zorva-test-", {}, false)
                                                                   : runtime.getFile().getChildFile ("full");
        const auto noRoom = makeFolderWithNoRoom (base);

        const ScopedEnvironmentVariable tmpdir ("TMPDIR", (c.withNoRoom == NoRoomCase::temporaryDirectory ? noRoom : temp.getFile()).getFullPathName().toStdString());
        const ScopedEnvironmentVariable runtimeVariable ("XDG_RUNTIME_DIR", c.withNoRoom == NoRoomCase::runtimeDirectory ? std::optional (noRoom.getFullPathName().toStdString())
                                                                                                                          : std::nullopt);
        {
            // Outside the shared memory case a missing path stands in, or the real /dev/shm would
            // be taken before the temporary directory is tried.
            PrivatePipeDirectory pipes (c.withNoRoom == NoRoomCase::sharedMemory ? noRoom : juce::File ("/nonexistent/dev/shm"));
            ASSERT_TRUE (pipes.isValid()) << pipes.getCreationResult().getErrorMessage();
            // When TMPDIR itself is full, only /tmp is left, so that case does write to the real
            // /tmp for a moment.
            EXPECT_EQ (pipes.getDirectory().getParentDirectory(), c.withNoRoom == NoRoomCase::temporaryDirectory ? juce::File ("/tmp") : temp.getFile());
            EXPECT_EQ (permissionsOf (pipes.getDirectory()), 0700u);
        }

        EXPECT_TRUE (temp.getContents().isEmpty());

        // This base lies outside the scratch folders, so it has to be deleted here, and would
        // otherwise stay in shared memory.
        if (c.withNoRoom == NoRoomCase::sharedMemory)
            base.deleteRecursively();
    }

    // One case for each enumerator of withNoRoom. The conditionals in the test compare against
    // single enumerators, so a new one would silently take their else branches.
    INSTANTIATE_TEST_SUITE_P (Folders, PrivatePipeDirectoryNoRoomTest,
                              ::testing::Values (NoRoomCase { "runtimeDirectory", NoRoomCase::runtimeDirectory },
                                                 NoRoomCase { "sharedMemory", NoRoomCase::sharedMemory },
                                                 NoRoomCase { "temporaryDirectory", NoRoomCase::temporaryDirectory }),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });
}
