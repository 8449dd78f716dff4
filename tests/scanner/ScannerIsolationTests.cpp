// Plug-ins that crash or hang take down only the scanner, and a scanner never
// outlives its coordinator for long.

#include "ScannerFixture.h"

#include <zorva/session/ScannerPostMortem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <utility>

namespace plugins = ZorvaTestPlugins;
using zorva::ScannerPostMortem;

TEST_F (ScannerTest, APluginThatCrashesTakesOnlyTheScannerDownAndLeavesItsLog)
{
    startConnected();
    scan (plugins::One::bundlePath);

    // The first scan's last line comes after its "DONE": wait for it, so that it
    // cannot follow the next request's lines.
    ASSERT_TRUE (sandbox.waitForStdoutLine (zorva::ScannerLog::doneSent));
    ASSERT_TRUE (coordinator.sendScan ("VST3", plugins::Crash::bundlePath));

    const auto status = sandbox.waitForExit();
    ASSERT_TRUE (zorva::test::killedBySignal (status, SIGSEGV));

    EXPECT_EQ (typesOf (coordinator.getReceived()), (std::vector<juce::String> { "PLUG", "DONE" }))
        << "nothing arrives for the request that crashed";

    // The log stops at the request that crashed: it names the culprit.
    const auto logFiles = sandbox.findLogFiles();
    ASSERT_EQ (logFiles.size(), 1);
    juce::StringArray logLines;
    logLines.addLines (logFiles[0].loadFileAsString().trimCharactersAtEnd ("\n"));
    EXPECT_EQ (logLines.strings.getLast(),
               scanRequestLine (plugins::Crash::bundlePath));

    // What the host makes of its output: the lines of the request that crashed, and no
    // lost coordinator to blame.
    const auto output = sandbox.getStdoutLines();
    EXPECT_EQ (ScannerPostMortem::linesOfLastRequest (output), juce::StringArray (scanRequestLine (plugins::Crash::bundlePath)));
    EXPECT_FALSE (ScannerPostMortem::endedInOrderAfterLosingItsCoordinator (output));
    EXPECT_FALSE (ScannerPostMortem::saysItFailedToStart (output));

    // Not even if the plug-in printed the scanner's start-up failure: it came after the request.
    auto withAPlugInsLine = output;
    withAPlugInsLine.add (ScannerLog::startupFailed);
    EXPECT_FALSE (ScannerPostMortem::saysItFailedToStart (withAPlugInsLine));
}

TEST_F (ScannerTest, APluginThatExitsEndsTheScannerWithItsStatusAndLeavesTheLog)
{
    startConnected();
    ASSERT_TRUE (coordinator.sendScan ("VST3", plugins::Exit::bundlePath));

    const auto status = sandbox.waitForExit();
    ASSERT_TRUE (zorva::test::exitedWithStatus (status, plugins::exitStatus));

    EXPECT_TRUE (coordinator.getReceived().empty());
    EXPECT_EQ (sandbox.findLogFiles().size(), 1) << "no orderly shutdown, so the log stays";
}

TEST_F (ScannerTest, LosingTheCoordinatorWhileIdleEndsInOrder)
{
    startConnected();
    coordinator.goAway();
    EXPECT_TRUE (zorva::test::exitedWithStatus (sandbox.waitForExit(), 0));

    auto lines = sandbox.getStdoutLines();
    EXPECT_TRUE (lines.contains (ScannerLog::connectionLost));
    EXPECT_FALSE (lines.contains (ScannerLog::stillRunningAfterConnectionLost));

    // The message thread ends the log; the connection thread may also see the pipe
    // go, and say so at any time until the shutdown closes it.
    lines.removeString (ScannerLog::connectionLost);
    EXPECT_EQ (lines.strings.getLast(), ScannerLog::shuttingDown);
    EXPECT_TRUE (sandbox.findLogFiles().isEmpty());

    // The host reads this end as its own absence, not the plug-in's fault: it tries again.
    EXPECT_TRUE (ScannerPostMortem::endedInOrderAfterLosingItsCoordinator (sandbox.getStdoutLines()));
}

TEST_F (ScannerTest, AScannerStuckInAHangingPluginEndsSoonAfterItsCoordinatorLeaves)
{
    startConnected();
    ASSERT_TRUE (coordinator.sendScan ("VST3", plugins::Hang::bundlePath));
    ASSERT_TRUE (sandbox.waitForStdoutLine (juce::String (ScannerLog::scanRequestPrefix) + "*"));

    // JUCE's coordinator never kills its worker: the scanner has to notice the
    // silent pipe (8 s) and then give its message loop 10 s before it ends itself.
    coordinator.goAway();

    const auto status = sandbox.waitForExit();
    ASSERT_TRUE (status.has_value()) << "the scanner outlived its coordinator";
    ASSERT_TRUE (zorva::test::exitedWithStatus (status, 2));

    const auto logFiles = sandbox.findLogFiles();
    ASSERT_EQ (logFiles.size(), 1) << "the log stays behind as the record of the hang";

    juce::StringArray logLines;
    logLines.addLines (logFiles[0].loadFileAsString().trimCharactersAtEnd ("\n"));
    ASSERT_GE (logLines.size(), 2);
    EXPECT_EQ (logLines[logLines.size() - 2], ScannerLog::connectionLost);
    EXPECT_EQ (logLines[logLines.size() - 1], ScannerLog::stillRunningAfterConnectionLost);
    EXPECT_EQ (logLines, sandbox.getStdoutLines());

    // To the host this is a hang in the plug-in, not an orderly end: the file is not tried again.
    EXPECT_FALSE (ScannerPostMortem::endedInOrderAfterLosingItsCoordinator (logLines));
    EXPECT_EQ (ScannerPostMortem::linesOfLastRequest (logLines)[0], scanRequestLine (plugins::Hang::bundlePath));
}

//==============================================================================
namespace
{
    /** A FIFO in the sandbox of which this holds the only write end (opened read-write, so that
        nothing blocks); the launcher can give the scanner its read end as a lifeline. */
    class Lifeline
    {
    public:
        explicit Lifeline (const ScannerSandbox& sandbox)
            : path (sandbox.getRoot().getChildFile ("lifeline").getFullPathName())
        {
            if (::mkfifo (path.toRawUTF8(), 0600) == 0)
                fd = ::open (path.toRawUTF8(), O_RDWR | O_CLOEXEC);
        }

        ~Lifeline() { cut(); }

        bool isOpen() const { return fd >= 0; }

        /** The launcher's words that give the scanner the read end, as our host does. */
        juce::String asTheScannersLifeline() const { return givenAs (juce::String (descriptor) + "<" + shellQuoted (path)); }

        /** The launcher's words that set the variable, with the descriptor as the redirection makes it. */
        static juce::String givenAs (const juce::String& redirection, const juce::String& value = juce::String (descriptor))
        {
            return redirection + " env " + zorva::ScannerMessages::lifelineVariable + "=" + value;
        }

        /** As when the host dies: the last write end is gone. */
        void cut()
        {
            if (fd >= 0)
                ::close (std::exchange (fd, -1));
        }

        juce::String getPath() const { return path; }

        static constexpr int descriptor = zorva::ScannerMessages::lifelineDescriptor;

    private:
        juce::String path;
        int fd = -1;
    };
}

TEST_F (ScannerTest, AnIdleScannerWhoseLifelineClosesEndsInOrderAtOnce)
{
    Lifeline lifeline (sandbox);
    ASSERT_TRUE (lifeline.isOpen());
    sandbox.setCommandPrefix (lifeline.asTheScannersLifeline());

    startConnected();
    lifeline.cut();

    // The coordinator is still there and pinging: the lifeline alone ended it.
    EXPECT_TRUE (zorva::test::exitedWithStatus (sandbox.waitForExit(), 0));
    EXPECT_EQ (linesSinceStart(), juce::StringArray (ScannerLog::lifelineClosed, ScannerLog::shuttingDown));
    EXPECT_TRUE (sandbox.findLogFiles().isEmpty());
}

TEST_F (ScannerTest, AScannerStuckInAHangingPluginEndsItselfOnceItsLifelineCloses)
{
    Lifeline lifeline (sandbox);
    ASSERT_TRUE (lifeline.isOpen());
    sandbox.setCommandPrefix (lifeline.asTheScannersLifeline());

    startConnected();
    ASSERT_TRUE (coordinator.sendScan ("VST3", plugins::Hang::bundlePath));
    ASSERT_TRUE (sandbox.waitForStdoutLine (juce::String (ScannerLog::scanRequestPrefix) + "*"));
    lifeline.cut();

    EXPECT_TRUE (zorva::test::exitedWithStatus (sandbox.waitForExit(), zorva::ScannerMessages::hangExitStatus));

    const auto logFiles = sandbox.findLogFiles();
    ASSERT_EQ (logFiles.size(), 1) << "the log stays behind as the record of the hang";

    juce::StringArray logLines;
    logLines.addLines (logFiles[0].loadFileAsString().trimCharactersAtEnd ("\n"));
    EXPECT_EQ (logLines, sandbox.getStdoutLines());
    EXPECT_EQ (ScannerPostMortem::linesOfLastRequest (logLines),
               juce::StringArray (scanRequestLine (plugins::Hang::bundlePath), ScannerLog::lifelineClosed,
                                  ScannerLog::stillRunningAfterLifelineClosed));
}

//==============================================================================
namespace
{
    struct NoLifeline
    {
        const char* label;
        const char* redirection;   // the launcher's words; "{fifo}" is the FIFO's quoted path
        const char* value;         // of the variable
    };

    void PrintTo (const NoLifeline& c, std::ostream* os) { *os << c.label; }

    class NoLifelineTest : public ScannerTest,
                           public ::testing::WithParamInterface<NoLifeline>
    {};
}

// A variable that names no readable pipe is no lifeline: the scanner goes on as a scanner
// without one, also once the FIFO it might have watched has no writer left.
TEST_P (NoLifelineTest, IsIgnored)
{
    const auto& c = GetParam();
    Lifeline fifo (sandbox);
    ASSERT_TRUE (fifo.isOpen());
    sandbox.setCommandPrefix (Lifeline::givenAs (juce::String (c.redirection).replace ("{fifo}", shellQuoted (fifo.getPath())), c.value));

    startConnected();
    fifo.cut();

    EXPECT_EQ (typesOf (scan (plugins::One::bundlePath)), (std::vector<juce::String> { "PLUG", "DONE" }));
    EXPECT_FALSE (sandbox.getStdoutLines().contains (ScannerLog::lifelineClosed));
    EXPECT_EQ (quitAndWait(), 0);
}

INSTANTIATE_TEST_SUITE_P (Descriptors, NoLifelineTest,
                          ::testing::Values (NoLifeline { "NotOpen", "3<&-", "3" },
                                             NoLifeline { "NotAPipe", "3</dev/null", "3" },
                                             NoLifeline { "TheWriteEnd", "3>{fifo}", "3" },
                                             NoLifeline { "NotANumber", "3<{fifo}", "three" },
                                             NoLifeline { "Empty", "3<{fifo}", "" }),
                          [] (const auto& testCase) { return std::string (testCase.param.label); });
