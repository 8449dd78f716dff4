// The folder dead scanners' logs are kept in may be in a shared place ($TMPDIR/zorva-logs, for a
// host without a home): what another user put there is never written into or pruned.

#include "CapturingLogger.h"
#include "HostTestSupport.h"

#include <zorva/session/KeptLogs.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace zorva::test
{
    /** A host with no home: its logs go to $TMPDIR/zorva-logs, where anyone may have put something. */
    class KeptLogFolderTest : public ::testing::Test
    {
    protected:
        // Members are built top to bottom, so the scratch directories are there before the
        // variable and the two paths below read them, and they outlive all four at the end of the
        // test.
        ScratchDirectory temp, elsewhere;
        const ScopedEnvironmentVariable tmpdir { "TMPDIR", temp.getFile().getFullPathName().toStdString() };
        // With neither HOME nor XDG_STATE_HOME, the default folder has to come from TMPDIR; SetUp
        // checks that it does.
        const ScopedEnvironmentVariable noHome { "HOME", std::nullopt };
        const ScopedEnvironmentVariable noStateHome { "XDG_STATE_HOME", std::nullopt };

        // A path and nothing more: the folder is not made here, so each test decides what stands
        // there before a log is kept.
        const juce::File sharedFolder { temp.getFile().getChildFile ("zorva-logs") };
        const juce::File log { elsewhere.getFile().getChildFile ("zorva_scanner_1.log") };

        void SetUp() override
        {
            ASSERT_TRUE (log.replaceWithText ("a dead scanner's log"));
            // If the default folder were another one, the tests would plant things in one place
            // while KeptLogs used another. A fatal failure here keeps the test's body from
            // running.
            ASSERT_EQ (KeptLogs::getDefaultFolder(), sharedFolder);
        }

        /** Someone's folder of old logs, more than a kept-log folder holds. */
        juce::File makeFolderOfLogs (const juce::File& folder)
        {
            EXPECT_TRUE (folder.createDirectory());
            const auto now = juce::Time::getCurrentTime();

            // Ten over the limit, so a prune that reached this folder would have something to
            // delete and the count would show it.
            for (int i = 0; i < KeptLogs::defaultMaxLogs + 10; ++i)
            {
                const auto old = folder.getChildFile ("theirs_" + juce::String (i) + ".log");
                EXPECT_TRUE (old.replaceWithText ("theirs"));
                // File 0 is dated 100 days back, file 1 99 days, and so on: their order by age
                // does not hang on how fast the loop runs.
                EXPECT_TRUE (old.setLastModificationTime (now - juce::RelativeTime::days (100 - i)));
            }

            return folder;
        }
    };

    struct PlantedCase
    {
        // Also the suffix of the test's name, through the generator at the end of the suite, so it
        // must hold letters and digits with no spaces.
        const char* name;
        const char* why;                               // what the Logger line says
        std::function<bool (const juce::File& planted, const juce::File& theirs)> plant;   // false: cannot here
    };

    // GoogleTest finds this by argument-dependent lookup, so it has to stay in PlantedCase's
    // namespace.
    void PrintTo (const PlantedCase& c, std::ostream* os) { *os << c.name; }

    class PlantedKeptLogFolderTest : public KeptLogFolderTest,
                                     public ::testing::WithParamInterface<PlantedCase>
    {};

    TEST_P (PlantedKeptLogFolderTest, IsRefusedNeitherWrittenIntoNorPruned)
    {
        const auto theirs = makeFolderOfLogs (elsewhere.getFile().getChildFile ("theirs"));

        // A plant that returns false skips the test rather than failing it: an ordinary user's
        // chown, for one, is refused by the system.
        if (! GetParam().plant (sharedFolder, theirs))
            GTEST_SKIP() << "cannot plant it here";

        // Listed after planting, so in the link's case it already holds their files; comparing it
        // with a later listing catches a file added as well as one removed.
        const auto before = sharedFolder.findChildFiles (juce::File::findFiles, false);
        CapturingLogger logger;

        // An empty juce::File is keep's answer when nothing was kept. A default KeptLogs works on
        // the default folder, which is sharedFolder here.
        EXPECT_EQ (KeptLogs().keep (log, "/plugins/Foo.vst3"), juce::File());

        EXPECT_EQ (sharedFolder.findChildFiles (juce::File::findFiles, false), before) << "written into or pruned";
        EXPECT_EQ (theirs.getNumberOfChildFiles (juce::File::findFiles), KeptLogs::defaultMaxLogs + 10);

        const auto lines = logger.linesContaining ("zorva::KeptLogs");
        // One refusal gives one line. It is an assertion because the checks below read lines[0].
        ASSERT_EQ (lines.size(), 1) << logger.getText();
        EXPECT_TRUE (lines[0].contains (sharedFolder.getFullPathName())) << lines[0];
        EXPECT_TRUE (lines[0].contains (GetParam().why)) << lines[0];
    }

    INSTANTIATE_TEST_SUITE_P (
        Shapes, PlantedKeptLogFolderTest,
        ::testing::Values (PlantedCase { "aLinkToTheirFolder", "it is a symbolic link",
                                         [] (const juce::File& planted, const juce::File& theirs) { return theirs.createSymbolicLink (planted, false); } },
                           PlantedCase { "aFolderAnyoneCanWriteInto", "others can write into it",
                                         [] (const juce::File& planted, const juce::File&) {
                                             // The mode is set by chmod after the folder is made,
                                             // because the umask would take bits away from a mode
                                             // given at creation.
                                             return planted.createDirectory() && ::chmod (planted.getFullPathName().toRawUTF8(), 0777) == 0;
                                         } },
                           // Only root can give a folder to another user.
                           PlantedCase { "anotherUsersFolder", "it belongs to another user",
                                         [] (const juce::File& planted, const juce::File&) {
                                             // Mode 0700 leaves the owner as the one thing to
                                             // object to, so the logged reason cannot be the one
                                             // about others writing.
                                             return planted.createDirectory() && ::chmod (planted.getFullPathName().toRawUTF8(), 0700) == 0
                                                 && ::chown (planted.getFullPathName().toRawUTF8(), 54321, 54321) == 0;
                                         } }),
        [] (const auto& testCase) { return std::string (testCase.param.name); });

    TEST_F (KeptLogFolderTest, AFolderOfOursThatOthersCanReadIsMadePrivateAndUsed)
    {
        ASSERT_TRUE (sharedFolder.createDirectory());
        // Others may read and enter but not write, which is what sets this folder apart from the
        // 0777 one that is refused.
        ASSERT_EQ (::chmod (sharedFolder.getFullPathName().toRawUTF8(), 0755), 0);

        const auto copy = KeptLogs().keep (log, "/plugins/Foo.vst3");
        EXPECT_EQ (copy.getParentDirectory(), sharedFolder);
        EXPECT_EQ (copy.loadFileAsString(), "a dead scanner's log");

        struct stat info {};
        ASSERT_EQ (::stat (sharedFolder.getFullPathName().toRawUTF8(), &info), 0);
        // The mask drops the file type and leaves the permissions, which must have gone from 0755
        // to 0700.
        EXPECT_EQ (info.st_mode & 0777, 0700u);
    }

    /** Only this user's own logs go: not a link that looks like one, nor what is behind it. */
    TEST_F (KeptLogFolderTest, PruningRemovesOurOwnLogsOnly)
    {
        const auto theirs = makeFolderOfLogs (elsewhere.getFile().getChildFile ("theirs"));
        const auto folder = elsewhere.getFile().getChildFile ("kept");
        // With a limit of 1, the second log kept below already forces a prune.
        const KeptLogs one (folder, 1);

        const auto first = one.keep (log, "/plugins/Foo.vst3");
        ASSERT_NE (first, juce::File());
        // Dated a day back, so that which log is older does not depend on two writes landing in
        // different clock ticks.
        ASSERT_TRUE (first.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::days (1)));

        // By its name this would be the oldest log of all, so a prune that went by names would
        // pick it first.
        const auto link = folder.getChildFile ("Old.vst3_2000-01-01_00-00-00.log");
        ASSERT_TRUE (theirs.getChildFile ("theirs_0.log").createSymbolicLink (link, false));

        const auto second = one.keep (log, "/plugins/Bar.vst3");
        EXPECT_NE (second, juce::File());
        EXPECT_FALSE (first.exists()) << "the older of our own two stayed";
        // This asks about the link itself; the count below covers the folder it points into.
        EXPECT_TRUE (link.isSymbolicLink()) << "a link was removed";
        EXPECT_EQ (theirs.getNumberOfChildFiles (juce::File::findFiles), KeptLogs::defaultMaxLogs + 10);
    }

    /** Hosts scan on many threads, and their scanners die at once: the first to make the folder
        must not send the others to the temporary folder. */
    TEST (KeptLogs, ThreadsMakingTheFolderAtOnceAllKeepTheirLogsInIt)
    {
        ScratchDirectory temp, state, elsewhere;
        const ScopedEnvironmentVariable tmpdir ("TMPDIR", temp.getFile().getFullPathName().toStdString());
        const auto log = elsewhere.getFile().getChildFile ("zorva_scanner_1.log");
        ASSERT_TRUE (log.replaceWithText ("a dead scanner's log"));

        constexpr int numThreads = 8;

        // The race exists only while the folder is missing, so each round starts with a state home
        // of its own that nobody has made yet.
        for (int round = 0; round < 20; ++round)
        {
            SCOPED_TRACE ("round " + std::to_string (round));
            const auto stateHome = state.getFile().getChildFile (juce::String (round));
            // Set before the threads start and destroyed after they are joined, so no thread of
            // this test reads the environment while it changes.
            const ScopedEnvironmentVariable stateVariable ("XDG_STATE_HOME", stateHome.getFullPathName().toStdString());
            // Sized before the threads start: each writes its own element, so they need no lock
            // and nothing is reallocated under them.
            std::vector<juce::File> copies (numThreads);
            std::vector<std::thread> threads;

            for (int i = 0; i < numThreads; ++i)
                threads.emplace_back ([&, i] { copies[(size_t) i] = KeptLogs().keep (log, "/plugins/Crash" + juce::String (i) + ".vst3"); });

            for (auto& t : threads)
                t.join();

            for (const auto& copy : copies)
                EXPECT_EQ (copy.getParentDirectory(), stateHome.getChildFile ("zorva/logs"));

            EXPECT_TRUE (temp.getContents().isEmpty()) << "a log went to the temporary folder";
        }
    }
}
