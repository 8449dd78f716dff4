// The scanner process: start-up, exit statuses and the life of its log file.

#include "ScannerFixture.h"

#include <zorva/session/ScannerPostMortem.h>

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <regex>

namespace
{
    // A command line the scanner must refuse, with the text its start-up log shows for it: the
    // arguments joined by single spaces, one that contains a space put in double quotes.
    struct FailedStart
    {
        // Ends up in the test's name, so it must be unique among the cases and hold only
        // characters GoogleTest accepts there.
        const char* label;
        juce::StringArray arguments;
        juce::String loggedCommandLine;
    };

    // GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
    // FailedStart.
    void PrintTo (const FailedStart& testCase, std::ostream* os) { *os << testCase.label; }

    // Not based on ScannerTest: these scanners are launched directly and have no coordinator to
    // connect to.
    class FailedStartTest : public ::testing::TestWithParam<FailedStart>
    {};
}

TEST_P (FailedStartTest, LogsTheFailureAndExitsWithStatusOne)
{
    ScannerSandbox sandbox;
    sandbox.launchWithArguments (GetParam().arguments);

    EXPECT_TRUE (zorva::test::exitedWithStatus (sandbox.waitForExit(), 1));

    // The whole output is compared, so a line too many fails as well as a missing one.
    auto expected = startUpLines (GetParam().loggedCommandLine);
    expected.add (ScannerLog::startupFailed);
    expected.add (ScannerLog::shuttingDown);
    EXPECT_EQ (sandbox.getStdoutLines(), expected);
    EXPECT_TRUE (zorva::ScannerPostMortem::saysItFailedToStart (sandbox.getStdoutLines()));

    EXPECT_TRUE (sandbox.findLogFiles().isEmpty()) << "an orderly end removes the log file";
}

// The worker argument counts only in first place, with the right identifier and a pipe name
// directly after the colon: in EmptyPipeNameThenMore the "x" that follows is not taken as the
// name. PipeNobodyServes is well-formed and fails only because there is no pipe to connect to.
INSTANTIATE_TEST_SUITE_P (CommandLines, FailedStartTest, ::testing::Values (FailedStart { "NoArguments", {}, "" }, FailedStart { "WorkerArgumentNotFirst", { "--verbose", "--zorva-plugin-scanner:pipe" }, "--verbose --zorva-plugin-scanner:pipe" }, FailedStart { "EmptyPipeName", { "--zorva-plugin-scanner:" }, "--zorva-plugin-scanner:" }, FailedStart { "EmptyPipeNameThenMore", { "--zorva-plugin-scanner:", "x" }, "--zorva-plugin-scanner: x" }, FailedStart { "WrongIdentifier", { "--other-scanner:pipe" }, "--other-scanner:pipe" }, FailedStart { "PipeNobodyServes", { "--zorva-plugin-scanner:/nonexistent/dir/pipe" }, "--zorva-plugin-scanner:/nonexistent/dir/pipe" }, FailedStart { "ArgumentWithSpaceQuoted", { "--zorva-plugin-scanner:", "/path/with a space" }, "--zorva-plugin-scanner: \"/path/with a space\"" }),
                          [] (const auto& testCase) { return std::string (testCase.param.label); });

//==============================================================================
TEST_F (ScannerTest, KeepsAPrivateLogFileWhileRunningAndRemovesItOnQuit)
{
    startConnected();

    const auto logFiles = sandbox.findLogFiles();
    ASSERT_EQ (logFiles.size(), 1);
    const auto logFile = logFiles.getFirst();

    // The number in the name is a signed integer of at most 19 digits without leading zeros:
    // "zorva_scanner_-12.log" matches, "zorva_scanner_012.log" and "zorva_scanner_-0.log" do not.
    EXPECT_TRUE (std::regex_match (logFile.getFileName().toStdString(), std::regex ("zorva_scanner_-?[1-9][0-9]{0,18}\\.log|zorva_scanner_0\\.log")))
        << logFile.getFileName();

    struct stat info = {};
    // lstat does not follow a symbolic link, so a link in place of the log would fail the
    // regular-file check.
    ASSERT_EQ (::lstat (logFile.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_TRUE (S_ISREG (info.st_mode));
    EXPECT_EQ (info.st_mode & 0777, 0600u) << "only its owner may read the log";

    // Every line is in the file as soon as it is logged, and the file holds what
    // standard output shows, line for line.
    juce::StringArray fileLines;
    // Without the trim, the newline that ends the last line would add an empty string to the array
    // and the comparison would fail.
    fileLines.addLines (logFile.loadFileAsString().trimCharactersAtEnd ("\n"));
    EXPECT_EQ (fileLines, sandbox.getStdoutLines());
    // The pipe's name differs from run to run, so it is taken from the line itself, after the last
    // colon; what this pins is all the text before it.
    EXPECT_EQ (fileLines[0], "[Scanner] Starting with args: --zorva-plugin-scanner:" + fileLines[0].fromLastOccurrenceOf (":", false, false));
    EXPECT_TRUE (fileLines.contains ("[Scanner] Initialized successfully, waiting for commands"));

    EXPECT_EQ (quitAndWait(), 0);
    EXPECT_FALSE (logFile.exists());
    EXPECT_EQ (sandbox.getStdoutLines().strings.getLast(), ScannerLog::shuttingDown);
    EXPECT_TRUE (sandbox.getStdoutLines().contains ("[Scanner] Received QUIT message, exiting gracefully"));
}

TEST_F (ScannerTest, WithoutAWritableTempDirectoryLogsToStandardOutputOnly)
{
    // A directory that does not exist, inside one that does: the last check searches the existing
    // one and so also notices if the scanner created the missing one.
    sandbox.setScannerTempDirectory (sandbox.getTempDirectory().getChildFile ("missing").getFullPathName());
    startConnected();

    const auto replies = scan (ZorvaTestPlugins::One::bundlePath);
    EXPECT_EQ (typesOf (replies), (std::vector<juce::String> { "PLUG", "DONE" }));

    EXPECT_EQ (quitAndWait(), 0);
    EXPECT_TRUE (sandbox.getStdoutLines().contains ("[Scanner] DONE sent, waiting for QUIT"));
    EXPECT_TRUE (sandbox.getTempDirectory().findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
}

TEST_F (ScannerTest, ALogFileSurvivesAKillCompleteUpToTheLastLine)
{
    startConnected();
    scan (ZorvaTestPlugins::One::bundlePath);
    // The line is logged after the reply has gone out, so a kill right after the scan could come
    // before it.
    ASSERT_TRUE (sandbox.waitForStdoutLine ("[Scanner] DONE sent, waiting for QUIT"));

    // SIGKILL cannot be caught: no code of the scanner runs after it, and the file holds only what
    // was already written.
    ASSERT_EQ (::kill (sandbox.getPid(), SIGKILL), 0);
    EXPECT_TRUE (zorva::test::killedBySignal (sandbox.waitForExit(), SIGKILL));

    const auto logFiles = sandbox.findLogFiles();
    ASSERT_EQ (logFiles.size(), 1);
    EXPECT_EQ (logFiles[0].loadFileAsString(), sandbox.getStdoutLines().joinIntoString ("\n") + "\n");
    EXPECT_TRUE (logFiles[0].loadFileAsString().endsWith ("[Scanner] DONE sent, waiting for QUIT\n"));
}

TEST_F (ScannerTest, TwoScannersAtOnceKeepTheirOwnLogs)
{
    ScannerSandbox otherSandbox;
    TestCoordinator otherCoordinator;

    startConnected();
    ASSERT_TRUE (otherCoordinator.launch (otherSandbox.getLauncher()));
    ASSERT_TRUE (otherSandbox.waitForStartAndConnection());

    EXPECT_EQ (sandbox.findLogFiles().size(), 1);
    EXPECT_EQ (otherSandbox.findLogFiles().size(), 1);
    // The bare names are compared, not the paths, so the two logs would not collide in a shared
    // directory either.
    EXPECT_NE (sandbox.findLogFiles()[0].getFileName(), otherSandbox.findLogFiles()[0].getFileName());

    otherCoordinator.sendQuit();
    EXPECT_TRUE (zorva::test::exitedWithStatus (otherSandbox.waitForExit(), 0));
    EXPECT_EQ (quitAndWait(), 0);
}

TEST_F (ScannerTest, AnInterruptEndsTheScannerInOrder)
{
    startConnected();
    // Left to its default action, SIGINT would end the process by signal; status 0 shows that the
    // scanner handles it.
    ASSERT_EQ (::kill (sandbox.getPid(), SIGINT), 0);

    EXPECT_TRUE (zorva::test::exitedWithStatus (sandbox.waitForExit(), 0));
    EXPECT_EQ (sandbox.getStdoutLines().strings.getLast(), ScannerLog::shuttingDown);
    EXPECT_TRUE (sandbox.findLogFiles().isEmpty());
}

//==============================================================================
TEST (ScannerThreadLimit, AScannerWhoseThreadsCannotBeCreatedFailsToStart)
{
    // With a process limit of 1 the scanner is all its user may run: JUCE cannot
    // start the connection's threads. Root ignores the limit, so as root the
    // scanner runs as a user id of its own (one per test process).
    ScannerSandbox sandbox;

    // In the sanitizer build, LeakSanitizer needs a thread of its own at exit, which this
    // limit forbids too: it would end the scanner with its own error status.
    const auto* asanOptions = std::getenv ("ASAN_OPTIONS");
    // Later options override earlier ones, so this goes last: "verbosity=1" becomes
    // "verbosity=1:detect_leaks=0".
    const auto withoutLeakCheck = juce::String (asanOptions != nullptr ? asanOptions : "") + ":detect_leaks=0";
    // A shell reads the prefix, so each single quote in the value closes the quoting, adds an
    // escaped quote and opens it again. The limit is set as both soft and hard, and the programs
    // started after prlimit inherit it.
    juce::String prefix ("env ASAN_OPTIONS='" + withoutLeakCheck.replace ("'", "'\\''") + "' prlimit --nproc=1:1");

    if (::getuid() == 0)
    {
        // Process 1234 gets user id 2000001234, which still fits a signed 32-bit int. The group
        // changes along with it, and root's supplementary groups are dropped.
        const auto uid = juce::String (2000000000 + (int) ::getpid());
        prefix << " setpriv --reuid=" << uid << " --regid=" << uid << " --clear-groups";
    }

    sandbox.setCommandPrefix (prefix);

    // The coordinator's pipes must be open to that other user.
    TestCoordinator coordinator;
    const auto oldMask = ::umask (0);
    // The result is asserted only after the mask is restored: a failing ASSERT returns at once and
    // would leave the test process with a mask of 0.
    const auto launched = coordinator.launch (sandbox.getLauncher());
    ::umask (oldMask);
    ASSERT_TRUE (launched) << "the scanner did not even connect";

    const auto status = sandbox.waitForExit (30s);
    ASSERT_TRUE (status.has_value()) << "a scanner without its threads lived on";
    ASSERT_TRUE (zorva::test::exitedWithStatus (status, 1));

    auto lines = sandbox.getStdoutLines();
    // Guards the indexing from the end below, and asks for at least one line before the closing
    // two.
    ASSERT_GE (lines.size(), 3);
    EXPECT_FALSE (lines.contains ("[Scanner] Initialized successfully, waiting for commands"));
    EXPECT_EQ (lines[lines.size() - 2], ScannerLog::startupFailed);
    EXPECT_EQ (lines[lines.size() - 1], ScannerLog::shuttingDown);

    // What the host makes of it: the scanner's own start-up failed, the file is not to blame.
    EXPECT_TRUE (zorva::ScannerPostMortem::saysItFailedToStart (lines));
}
