// The files zorva-scan is pointed at: what it refuses to write, how it replaces
// what it may, how runs share a cache, and that what it writes is strict JSON.

#include "ToolTestFolder.h"

#include <zorva/cache/ScanCache.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace
{
    namespace TP = ZorvaTestPlugins;
    namespace fs = std::filesystem;

    std::string pathOf (const juce::File& f) { return f.getFullPathName().toStdString(); }

    // Counts newline characters, so a last line without one is not counted. A check for exactly 1
    // thus also needs the message to end its line.
    int countLines (const std::string& text) { return (int) std::count (text.begin(), text.end(), '\n'); }

    bool isRoot() { return ::geteuid() == 0; }

    /** What must not change about a file the tool refused. */
    std::string describe (const juce::File& file, bool followLinks)
    {
        // With followLinks the target is described, without it the link itself. A link that leads
        // nowhere is "missing" when followed, but still has a description of its own.
        struct stat info = {};

        if ((followLinks ? ::stat : ::lstat) (pathOf (file).c_str(), &info) != 0)
            return "missing";

        // The inode gives away a file replaced by a rename, the size and the modification time one
        // rewritten in place, and st_mode carries the file type besides the permissions. Access
        // time is not included, so merely reading the file changes nothing here.
        return "mode " + std::to_string (info.st_mode) + " inode " + std::to_string (info.st_ino)
             + " size " + std::to_string (info.st_size) + " rdev " + std::to_string (info.st_rdev)
             + " mtime " + std::to_string (info.st_mtim.tv_sec) + "." + std::to_string (info.st_mtim.tv_nsec);
    }

    /** Temporary files a write left beside its target. */
    juce::StringArray findTemporaryFiles (const juce::File& folder)
    {
        juce::StringArray found;

        // The search does not go into subfolders, so a test has to ask for each folder in which a
        // write could have left something.
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*.tmp-*", juce::File::findFiles))
            found.add (entry.getFile().getFullPathName());

        return found;
    }

    std::string readBytes (const juce::File& file)
    {
        // The bytes are taken as UTF-8 without touching line endings, which the checks for '\r'
        // need. A file that cannot be read gives an empty string.
        juce::MemoryBlock data;
        file.loadFileAsData (data);
        return data.toString().toStdString();
    }

    //==============================================================================
    /** A character device like one in /dev, made in the scratch folder: a test that fails
        must not be able to replace the machine's own /dev/null. Without root, the real
        device, which nobody but root could replace.
    */
    juce::String makeDevice (const juce::File& folder, const char* name, unsigned minor)
    {
        if (! isRoot())
            return juce::String ("/dev/") + name;

        const auto device = folder.getChildFile (name);
        // Major number 1 is Linux's group of memory devices, so minor 3 under the name "null"
        // behaves as /dev/null does. An empty path tells the test that the device could not be
        // made.
        return ::mknod (pathOf (device).c_str(), S_IFCHR | 0666, ::makedev (1, minor)) == 0 ? device.getFullPathName() : juce::String();
    }

    struct RefusedPath
    {
        const char* description;
        const char* kind;                                       // what the error line calls it
        std::function<juce::String (const juce::File&)> make;   // in this folder; returns the path to give
    };

    // GoogleTest finds this by the parameter's namespace and uses it to print the case; without it
    // a failure would show the struct's raw bytes.
    std::ostream& operator<< (std::ostream& out, const RefusedPath& c) { return out << c.description; }

    const RefusedPath refusedPaths[] {
        { "a null device", "character device", [] (const juce::File& f) { return makeDevice (f, "null", 3); } },
        { "a full device", "character device", [] (const juce::File& f) { return makeDevice (f, "full", 7); } },
        { "an endless device", "character device", [] (const juce::File& f) { return makeDevice (f, "zero", 5); } },
        { "a FIFO", "FIFO", [] (const juce::File& f) {
             const auto fifo = f.getChildFile ("fifo");
             return ::mkfifo (pathOf (fifo).c_str(), 0600) == 0 ? fifo.getFullPathName() : juce::String();
         } },
        { "a link to a FIFO", "FIFO", [] (const juce::File& f) {
             // The kind expected here is the target's: the error has to speak of a FIFO, though
             // the path given is that of a link.
             const auto fifo = f.getChildFile ("fifo"), link = f.getChildFile ("link");
             return ::mkfifo (pathOf (fifo).c_str(), 0600) == 0 && fifo.createSymbolicLink (link, false)
                      ? link.getFullPathName()
                      : juce::String();
         } },
        { "a socket", "socket", [] (const juce::File& f) {
             const auto socketFile = f.getChildFile ("socket");
             sockaddr_un address {};
             address.sun_family = AF_UNIX;
             // The address is zeroed and one byte fewer than the array holds is copied, so the
             // path stays terminated.
             std::strncpy (address.sun_path, pathOf (socketFile).c_str(), sizeof (address.sun_path) - 1);
             const auto fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
             // Binding is what creates the socket's file. It stays in the folder when the
             // descriptor is closed, so nobody needs to listen for the case to work.
             const auto bound = ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
             ::close (fd);
             return bound ? socketFile.getFullPathName() : juce::String();
         } },
        { "an empty directory", "directory", [] (const juce::File& f) {
             const auto folder = f.getChildFile ("empty");
             return folder.createDirectory() ? folder.getFullPathName() : juce::String();
         } },
        { "a directory with files", "directory", [] (const juce::File& f) {
             const auto folder = f.getChildFile ("full");
             // The one file inside matters later: the test counts the directory's entries after
             // the run and expects exactly this one.
             return folder.createDirectory() && folder.getChildFile ("keep.txt").replaceWithText ("mine")
                      ? folder.getFullPathName()
                      : juce::String();
         } }
    };

    class ZorvaScanRefusedPaths : public ::testing::TestWithParam<RefusedPath>
    {};

    /** An option that names a file the run writes, and what it wants beside it. */
    struct WrittenFile
    {
        const char* option;
        // Extra arguments the option is given with: "--junit" is run together with "--check", the
        // other two need nothing.
        std::vector<std::string> alongside;
    };

    const WrittenFile writtenFiles[] { { "--cache", {} }, { "--known-plugins", {} }, { "--junit", { "--check" } } };

    std::vector<std::string> withFileOption (const WrittenFile& written, const std::string& path, std::vector<std::string> arguments)
    {
        // Both insertions go to the front, so the later one ends up first. For "--junit" with the
        // path P and the argument A the result is "--check --junit P A".
        arguments.insert (arguments.begin(), { written.option, path });
        arguments.insert (arguments.begin(), written.alongside.begin(), written.alongside.end());
        return arguments;
    }
}

TEST_P (ZorvaScanRefusedPaths, AreNamedInOneLineWithStatus2BeforeAnythingIsScannedOrChanged)
{
    for (const auto& written : writtenFiles)
    {
        SCOPED_TRACE (written.option);
        // Each option gets a folder of its own, so the special file is made afresh and nothing
        // from the option before can hide or cause a change.
        ToolTestFolder folder;
        folder.addBundle (TP::Crash::bundlePath);   // a scan would leave its log in tmp, and keep a copy
        const auto targets = folder.getRoot().getChildFile ("targets");
        ASSERT_TRUE (targets.createDirectory());

        const auto path = GetParam().make (targets);
        // The makers return an empty path when a system call fails, and errno then usually says
        // why. Going on would give the tool an empty path instead of the special file.
        ASSERT_TRUE (path.isNotEmpty()) << std::strerror (errno);

        const juce::File given (path);
        // The path is described as it stands and again with links followed. For the link to a FIFO
        // this catches both a link replaced by a file and a changed target; for the other cases
        // the two halves agree.
        const auto before = describe (given, false) + " / " + describe (given, true);

        const auto run = folder.run (withFileOption (written, pathOf (given), { pathOf (folder.getPluginFolder()) }));

        // Status 2 marks a command line the tool will not act on. Elsewhere in these tests, a run
        // that went ahead but met a failing bundle or a failed write ends with 1.
        EXPECT_EQ (run.exitStatus, 2);
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (countLines (run.err), 1) << run.err;
        EXPECT_NE (run.err.find (path.toStdString()), std::string::npos) << run.err;
        EXPECT_NE (run.err.find (GetParam().kind), std::string::npos) << run.err;

        EXPECT_EQ (describe (given, false) + " / " + describe (given, true), before);
        EXPECT_TRUE (findTemporaryFiles (targets).isEmpty());
        // The crashing bundle was put in the plug-in folder for this: had it been scanned, there
        // would be a log here or in the folder for kept logs.
        EXPECT_EQ (folder.getRoot().getChildFile ("tmp").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0)
            << "a scanner ran";
        EXPECT_FALSE (folder.getKeptLogFolder().exists()) << "a scanner ran";

        if (juce::String (GetParam().kind) == "directory")
        {
            // Nothing may have been written into the directory either. "an empty directory"
            // contains the word "empty" and must still hold 0 entries, "a directory with files"
            // must still hold its 1.
            EXPECT_EQ (juce::File (path).getNumberOfChildFiles (juce::File::findFilesAndDirectories),
                       juce::String (GetParam().description).contains ("empty") ? 0 : 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, ZorvaScanRefusedPaths, ::testing::ValuesIn (refusedPaths), NameFromDescription());

//==============================================================================
TEST (ZorvaScanFiles, ALinkIsFollowedAndItsTargetReplacedWhole)
{
    for (const auto* option : { "--cache", "--known-plugins" })
    {
        SCOPED_TRACE (option);
        ToolTestFolder folder;
        const auto one = folder.addBundle (TP::One::bundlePath);
        const auto elsewhere = folder.getRoot().getChildFile ("elsewhere");
        const auto target = elsewhere.getChildFile ("real-file");
        const auto link = folder.getRoot().getChildFile ("link");
        ASSERT_TRUE (elsewhere.createDirectory());
        // The link's text is relative and so is resolved from the folder the link lies in,
        // whatever the tool's working directory is.
        ASSERT_EQ (::symlink ("elsewhere/real-file", pathOf (link).c_str()), 0);

        // First through a link whose target is not there yet, then over the file the first run made.
        for (int runNumber = 1; runNumber <= 2; ++runNumber)
        {
            SCOPED_TRACE ("run " + std::to_string (runNumber));
            const auto run = folder.run ({ "--quiet", "--rescan", option, pathOf (link), pathOf (one) });
            EXPECT_EQ (run.exitStatus, 0) << run.err;
            EXPECT_EQ (run.err, "");

            // readlink does not terminate what it writes. The zeroed buffer, with one byte held
            // back from the call, does that.
            char linkText[256] {};
            // The text is 19 characters long. Had the tool put a regular file in the link's place,
            // readlink would fail with -1, so this also shows that the link is still a link.
            EXPECT_EQ (::readlink (pathOf (link).c_str(), linkText, sizeof (linkText) - 1), (ssize_t) std::strlen ("elsewhere/real-file"));
            EXPECT_STREQ (linkText, "elsewhere/real-file");
            ASSERT_TRUE (target.existsAsFile());

            if (juce::String (option) == "--cache")
            {
                // The cache is opened by the target's path and not through the link, so the
                // contents are known to have arrived in the real file.
                zorva::ScanCache cache (target);
                EXPECT_TRUE (cache.load().wasOk());
                EXPECT_EQ (cache.getNumEntries(), 1);
            }
            else
            {
                const auto xml = juce::parseXML (target);
                ASSERT_NE (xml, nullptr);
                juce::KnownPluginList list;
                list.recreateFromXml (*xml);
                EXPECT_EQ (list.getNumTypes(), 1);
            }

            // Leftovers are looked for beside the target and beside the link, as the search covers
            // one folder at a time.
            EXPECT_TRUE (findTemporaryFiles (elsewhere).isEmpty()) << findTemporaryFiles (elsewhere).joinIntoString ("\n");
            EXPECT_TRUE (findTemporaryFiles (folder.getRoot()).isEmpty());
        }
    }
}

//==============================================================================
TEST (ZorvaScanFiles, EightRunsAtOnceOnOneCacheKeepEveryRunsEntries)
{
    // The runs scan 8 * 4 = 32 different bundles. If a save wrote only what its own run knew, the
    // last one would leave fewer entries than that.
    constexpr int numRuns = 8, bundlesPerRun = 4;
    ToolTestFolder folder;
    const auto one = folder.addBundle (TP::One::bundlePath);
    const auto module = folder.getModuleBinary (one);
    std::vector<std::vector<std::string>> commandLines;
    std::vector<juce::String> bundles;

    // Bundles of one module under many names: each run scans bundles of its own.
    for (int run = 0; run < numRuns; ++run)
    {
        std::vector<std::string> arguments { "--quiet", "--jobs", "2" };

        for (int i = 0; i < bundlesPerRun; ++i)
        {
            const auto name = "Copy" + juce::String (run) + "x" + juce::String (i);
            const auto bundle = folder.getPluginFolder().getChildFile (name + ".vst3");
            // The folder for the machine's architecture is named as in the copied bundle, so the
            // test does not have to know that name.
            const auto moduleFolder = bundle.getChildFile ("Contents").getChildFile (module.getParentDirectory().getFileName());
            ASSERT_TRUE (moduleFolder.createDirectory());
            // In a VST3 bundle on Linux the module bears the bundle's name: Copy3x1.vst3 needs
            // Copy3x1.so. The link gives the one module that name without copying it.
            ASSERT_TRUE (module.createSymbolicLink (moduleFolder.getChildFile (name + ".so"), false));
            arguments.push_back (pathOf (bundle));
            bundles.push_back (bundle.getFullPathName());
        }

        commandLines.push_back (folder.makeCommandLine (arguments));
    }

    std::vector<std::unique_ptr<ToolProcess>> processes;

    // Every process is started before the first wait. Waiting inside this loop would make the runs
    // follow one another, and their saves would never meet.
    for (const auto& commandLine : commandLines)
        processes.push_back (std::make_unique<ToolProcess> (commandLine, folder.makeEnvironment()));

    for (auto& process : processes)
    {
        const auto run = process->wait();
        EXPECT_EQ (run.exitStatus, 0) << run.err;
        // Having to share the cache is no reason for a warning: none of the runs may print
        // anything to its error output.
        EXPECT_EQ (run.err, "");
    }

    zorva::ScanCache cache (folder.getCacheFile());
    const auto loaded = cache.load();
    ASSERT_TRUE (loaded.wasOk());
    // The index has a result of its own, apart from the load's: the test wants both the cache and
    // the index beside it in order.
    EXPECT_TRUE (loaded.index.wasOk()) << loaded.index.getErrorMessage();
    EXPECT_EQ (cache.getNumEntries(), numRuns * bundlesPerRun);

    // The number of entries alone would not show whose they are. Each bundle is looked up with the
    // stamp its module has now, so an entry has to be found for the file as it stands.
    for (const auto& bundle : bundles)
        EXPECT_NE (cache.findCurrent (bundle, zorva::ScanCache::ModuleStamp::read (juce::File (bundle))), nullptr) << bundle;

    // The file alone, without the index the last run made of it, says the same.
    const auto withoutIndex = folder.getCacheFile().getSiblingFile ("copy.json");
    ASSERT_TRUE (folder.getCacheFile().copyFileTo (withoutIndex));
    zorva::ScanCache copy (withoutIndex);
    ASSERT_TRUE (copy.load().wasOk());
    EXPECT_EQ (copy.getNumEntries(), numRuns * bundlesPerRun);

    EXPECT_TRUE (findTemporaryFiles (folder.getCacheFile().getParentDirectory()).isEmpty());
}

TEST (ZorvaScanFiles, DamageBesideTheCacheOrInItIsNamedOnceAndWhatCannotBeTrustedScannedAgain)
{
    const struct
    {
        const char* description;
        std::function<void (const juce::File& cache, const juce::File& index)> damage;
        const char* warning;   // after "warning: " and the file's path
        // How many of the two bundles the next run answers from the cache. The loop also reads 0
        // as the sign that the cache itself was damaged, and not its index.
        int fromCache;
    } cases[] {
        { "the index cut short",
          [] (const juce::File&, const juce::File& index) { fs::resize_file (pathOf (index), (std::uintmax_t) index.getSize() - 9); },
          " is damaged (cut short", 2 },
        { "an entry of the cache damaged",
          [] (const juce::File& cache, const juce::File&) {
              // The misspelt name is as long as the right one and the text stays well-formed JSON,
              // so what is wrong is a missing member and not the syntax. Every occurrence is
              // replaced, hence both bundles' entries are hit.
              const auto text = cache.loadFileAsString().replace ("\"moduleSize\"", "\"moduleSise\"");
              // Truncating and writing the existing file keeps its mode and owner, so the run
              // meets the damage and no change of permissions.
              std::ofstream (pathOf (cache), std::ios::binary | std::ios::trunc) << text.toStdString();
          },
          " is damaged (\"moduleSize\" is missing); it is ignored and will be rebuilt", 0 }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        ToolTestFolder folder;
        folder.addBundle (TP::One::bundlePath);
        folder.addBundle (TP::Three::bundlePath);
        const auto pluginFolder = pathOf (folder.getPluginFolder());
        const auto cache = folder.getCacheFile();
        const auto index = cache.getSiblingFile (cache.getFileName() + ".index");

        const auto fill = folder.run ({ "--json", pluginFolder });
        ASSERT_EQ (fill.exitStatus, 0) << fill.err;
        // Without this check the first case would fail while cutting the file, and the cause would
        // be harder to see.
        ASSERT_TRUE (index.existsAsFile());
        c.damage (cache, index);
        const auto damaged = c.fromCache == 0 ? cache : index;

        const auto run = folder.run ({ "--json", pluginFolder });
        EXPECT_EQ (run.exitStatus, 0) << run.err;
        EXPECT_EQ (countLines (run.err), 1) << run.err;
        // For the index the text begins "warning: the cache index " followed by the path, for the
        // cache "warning: the cache ". The first case's warning stops at "(cut short", so whatever
        // follows that is not compared.
        EXPECT_NE (run.err.find ("warning: the cache " + std::string (damaged == index ? "index " : "") + pathOf (damaged) + c.warning),
                   std::string::npos)
            << run.err;
        const auto document = parseJson (run.out);
        EXPECT_EQ ((int) document["summary"]["fromCache"], c.fromCache);
        // The totals must be the same in both cases, whether the plug-ins come from the cache or
        // from a new scan.
        EXPECT_EQ ((int) document["summary"]["plugins"], (int) (TP::One::classes.size() + TP::Three::classes.size()));

        // Both made whole again: the next run answers all from the cache, without a word.
        const auto again = folder.run ({ "--json", pluginFolder });
        EXPECT_EQ (again.exitStatus, 0) << again.err;
        EXPECT_EQ (again.err, "");
        EXPECT_EQ ((int) parseJson (again.out)["summary"]["fromCache"], 2);
    }
}

TEST (ZorvaScanFiles, ARunThatCannotGetTheLockWarnsAndLeavesTheCacheAlone)
{
    ToolTestFolder folder;
    const auto one = folder.addBundle (TP::One::bundlePath);
    const auto three = folder.addBundle (TP::Three::bundlePath);
    // This run also leaves the lock file behind. The open below does not pass O_CREAT and depends
    // on it.
    ASSERT_EQ (folder.run ({ "--quiet", pathOf (one) }).exitStatus, 0);
    const auto before = readBytes (folder.getCacheFile());

    // As another run in the middle of its save would hold it.
    const auto lockFile = folder.getCacheFile().getSiblingFile (folder.getCacheFile().getFileName() + ".lock");
    const auto fd = ::open (pathOf (lockFile).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE (fd, 0);
    // The lock belongs to this open file and conflicts with one taken through another open.
    // O_CLOEXEC keeps the descriptor out of the tool's process, so the lock is held here alone and
    // ends with the close below.
    ASSERT_EQ (::flock (fd, LOCK_EX), 0);

    // The lock is let go only after the run has returned, so the tool has to give up by itself; if
    // it waited without limit, the test would hang.
    const auto run = folder.run ({ "--quiet", pathOf (three) });
    ::close (fd);

    // Not being able to save the cache does not fail the scan: the status stays 0, and one warning
    // names the lock file.
    EXPECT_EQ (run.exitStatus, 0) << run.err;
    EXPECT_EQ (countLines (run.err), 1) << run.err;
    EXPECT_NE (run.err.find ("warning"), std::string::npos) << run.err;
    EXPECT_NE (run.err.find (pathOf (lockFile)), std::string::npos) << run.err;
    EXPECT_EQ (readBytes (folder.getCacheFile()), before);
}

//==============================================================================
TEST (ZorvaScanFiles, TheCacheIsPrivateWhateverTheUmask)
{
    ToolTestFolder folder;
    const auto one = folder.addBundle (TP::One::bundlePath);
    // Neither "new" nor "deeper" exists, so the tool has to make both, and their modes are its own
    // doing.
    const auto cacheFile = folder.getRoot().getChildFile ("new/deeper/scan.json");

    // The tool inherits the mask, and with 0 nothing is taken away from the modes it asks for. The
    // mask belongs to the whole test process, so it is put back before the assertion, which could
    // leave the function early.
    const auto oldMask = ::umask (0);
    const auto run = folder.run ({ "--quiet", "--cache", pathOf (cacheFile), pathOf (one) });
    ::umask (oldMask);
    ASSERT_EQ (run.exitStatus, 0) << run.err;

    const auto modeOf = [] (const juce::File& f) {
        struct stat info = {};
        ::stat (pathOf (f).c_str(), &info);
        // Drops the file type and keeps the permission bits with setuid, setgid and sticky. If
        // stat fails, the zeroed struct gives 0, which matches none of the expected modes.
        return info.st_mode & 07777;
    };

    EXPECT_EQ (modeOf (folder.getRoot().getChildFile ("new")), 0700u);
    EXPECT_EQ (modeOf (cacheFile.getParentDirectory()), 0700u);
    EXPECT_EQ (modeOf (cacheFile), 0600u);
    // The lock file lies beside the cache and has to be just as private.
    EXPECT_EQ (modeOf (cacheFile.getSiblingFile ("scan.json.lock")), 0600u);
}

TEST (ZorvaScanFiles, ACacheOthersCouldHaveWrittenIsNeitherUsedNorReplaced)
{
    struct Change
    {
        const char* description;
        std::function<int (const juce::File&)> apply;
        // Only root may give a file to another user, so this case is left out for anybody else;
        // changing the mode needs no more than owning the file.
        bool needsRoot;
    };

    // The tool makes its cache with mode 0600. 0620 adds the group's write bit alone and 0602 that
    // of others alone, so each case tests one bit; the last case changes the owner and keeps the
    // mode.
    const Change changes[] {
        { "writable by its group", [] (const juce::File& f) { return ::chmod (pathOf (f).c_str(), 0620); }, false },
        { "writable by anybody", [] (const juce::File& f) { return ::chmod (pathOf (f).c_str(), 0602); }, false },
        { "owned by another user", [] (const juce::File& f) { return ::chown (pathOf (f).c_str(), 65534, 65534); }, true }
    };

    for (const auto& change : changes)
    {
        SCOPED_TRACE (change.description);

        if (change.needsRoot && ! isRoot())
            continue;

        ToolTestFolder folder;
        const auto one = folder.addBundle (TP::One::bundlePath);
        ASSERT_EQ (folder.run ({ "--quiet", pathOf (one) }).exitStatus, 0);
        ASSERT_EQ (change.apply (folder.getCacheFile()), 0);
        // Taken after the change, because the new mode is part of the description; from here on
        // the tool must not alter anything, not even to put the mode right.
        const auto before = describe (folder.getCacheFile(), false) + readBytes (folder.getCacheFile());

        const auto run = folder.run ({ "--json", pathOf (one) });
        EXPECT_EQ (run.exitStatus, 0) << run.err;
        EXPECT_EQ (countLines (run.err), 1) << run.err;
        EXPECT_NE (run.err.find (pathOf (folder.getCacheFile())), std::string::npos) << run.err;
        // The cache does hold this very bundle from the first run, so 0 means that its entry was
        // passed over.
        EXPECT_EQ ((int) parseJson (run.out)["summary"]["fromCache"], 0);
        EXPECT_EQ (describe (folder.getCacheFile(), false) + readBytes (folder.getCacheFile()), before);
    }
}

//==============================================================================
TEST (ZorvaScanFiles, AFailedWriteIsAnErrorAndLeavesTheOldFileWhole)
{
    for (const auto& written : writtenFiles)
    {
        SCOPED_TRACE (written.option);
        ToolTestFolder folder;
        const auto three = folder.addBundle (TP::Three::bundlePath);
        const auto target = folder.getRoot().getChildFile ("out/file");
        const std::string oldContents = R"({ "format": "zorva-plugin-scan-cache", "version": 1, "bundles": [] })";
        ASSERT_TRUE (target.getParentDirectory().createDirectory());
        ASSERT_TRUE (target.replaceWithText (oldContents));
        // As the test before this one shows, a cache that its group or others can write to is not
        // replaced. With 0600 the run gets as far as the write that is meant to fail.
        ASSERT_EQ (::chmod (pathOf (target).c_str(), 0600), 0);

        // A file size limit makes every write past 200 bytes fail with EFBIG, as a full disk would fail.
        auto commandLine = folder.makeCommandLine (withFileOption (written, pathOf (target), { "--quiet", pathOf (three) }));
        // Going over the limit raises SIGXFSZ, which would end the process. The shell ignores it,
        // and an ignored signal stays ignored across exec, so the write returns EFBIG instead. The
        // final "sh" fills $0, which leaves the tool's whole command line for "$@". Because of
        // exec, the status seen is not the shell's.
        commandLine.insert (commandLine.begin(), { "/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=200 \"$@\"", "sh" });
        const auto run = runProcess (commandLine, folder.makeEnvironment());

        EXPECT_EQ (run.exitStatus, 1) << run.err;
        // The reason is built with strerror here as well, so the test does not depend on how the C
        // library words it.
        EXPECT_NE (run.err.find ("zorva-scan: write error: " + pathOf (target) + ": " + std::strerror (EFBIG) + "\n"), std::string::npos) << run.err;
        // The old contents can only survive if the new ones are not written straight over them.
        EXPECT_EQ (readBytes (target), oldContents);
        EXPECT_TRUE (findTemporaryFiles (target.getParentDirectory()).isEmpty());
    }
}

//==============================================================================
TEST (ZorvaScanFiles, WhatPluginsPrintLeavesTheJsonAndTheCacheStrict)
{
    ToolTestFolder folder;
    const auto noisy = folder.addBundle (TP::Noisy::bundlePath);
    const auto xmlFile = folder.getRoot().getChildFile ("known.xml");

    const auto run = folder.run ({ "--json", "--known-plugins", pathOf (xmlFile), pathOf (noisy) });
    EXPECT_EQ (run.exitStatus, 1) << run.err;

    // The bytes as printed, Latin-1 "\xe9" made U+FFFD; the control characters escaped.
    const std::string expectedLine = "bell\a shift\x0f\x0e caf\xEF\xBF\xBD\tdone";
    const auto cacheText = readBytes (folder.getCacheFile());

    // The same checks are run on the text for the user and on the file for later runs.
    for (const auto* text : { &run.out, &cacheText })
    {
        SCOPED_TRACE (text == &run.out ? "--json" : "the cache");
        // nlohmann's parser refuses raw control characters in strings and bytes that are not
        // UTF-8, so a single one let through from the plug-in's output would fail here.
        ASSERT_TRUE (nlohmann::json::accept (*text)) << *text;
        EXPECT_EQ (text->find ('\r'), std::string::npos);
        EXPECT_NE (text->find (R"("bell\u0007 shift\u000f\u000e caf)"
                               "\xEF\xBF\xBD"
                               R"(\tdone")"),
                   std::string::npos)
            << *text;

        const auto document = nlohmann::json::parse (*text);
        // The output lists its results under "files", the cache under "bundles". One bundle was
        // given, so the first element is its entry in both.
        const auto& file = text == &run.out ? document["files"][0] : document["bundles"][0];
        const auto& lines = file["lastLogLines"];
        // This compares the decoded line, where the check above looked at its written form: the
        // escapes have to turn back into the characters expected.
        EXPECT_NE (std::find (lines.begin(), lines.end(), expectedLine), lines.end()) << lines.dump();
    }

    EXPECT_EQ (readBytes (xmlFile).find ('\r'), std::string::npos);

    // What was written reads back.
    zorva::ScanCache cache (folder.getCacheFile());
    EXPECT_TRUE (cache.load().wasOk());
    // The run ended with status 1, yet the bundle's entry is in the cache.
    EXPECT_EQ (cache.getNumEntries(), 1);
}

TEST (ZorvaScanFiles, KnownPluginsDashPrintsTheListInsteadOfTheTable)
{
    ToolTestFolder folder;
    const auto one = folder.addBundle (TP::One::bundlePath);
    const auto crash = folder.addBundle (TP::Crash::bundlePath);

    const auto run = folder.run ({ "--known-plugins", "-", pathOf (folder.getPluginFolder()) });
    // The crashing bundle makes the status 1, but the list is still printed and nothing goes to
    // the error output.
    EXPECT_EQ (run.exitStatus, 1) << run.err;
    EXPECT_EQ (run.err, "");
    // Searching backwards from position 0 can match at the very start alone, so no table or other
    // text may come before the XML.
    EXPECT_EQ (run.out.rfind ("<?xml", 0), 0u) << run.out;
    EXPECT_EQ (run.out.find ('\r'), std::string::npos);
    EXPECT_FALSE (folder.getRoot().getChildFile ("-").exists());

    const auto xml = juce::parseXML (juce::String::fromUTF8 (run.out.data(), (int) run.out.size()));
    ASSERT_NE (xml, nullptr) << run.out;

    juce::KnownPluginList list;
    list.recreateFromXml (*xml);
    ASSERT_EQ (list.getNumTypes(), 1);
    EXPECT_EQ (list.getTypes()[0].fileOrIdentifier, one);
    // The crash must not be lost from the list: its path stands among the blacklisted files, and
    // the whole array is compared, so the working bundle may not be there too.
    EXPECT_EQ (list.getBlacklistedFiles(), juce::StringArray (crash));
}
