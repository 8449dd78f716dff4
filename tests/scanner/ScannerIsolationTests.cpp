// Plug-ins that crash or hang take down only the scanner, and a scanner never
// outlives its coordinator for long.

#include "ScannerFixture.h"

#include <zorva/scanning/ScannerPostMortem.h>

#include <csignal>

namespace plugins = ZorvaTestPlugins;
using zorva::ScannerPostMortem;

TEST_F (ScannerTest, APluginThatCrashesTakesOnlyTheScannerDownAndLeavesItsLog)
{
    startConnected();
    scan (plugins::One::bundlePath);

    // The first scan's last line comes after its "DONE": wait for it, so that it
    // cannot follow the next request's lines.
    ASSERT_TRUE (sandbox.waitForStdoutLine ("[Scanner] DONE sent, waiting for QUIT"));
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
    EXPECT_FALSE (lines.contains ("[Scanner] Scan still running 10 s after the connection was lost, terminating"));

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
    EXPECT_EQ (logLines[logLines.size() - 1], "[Scanner] Scan still running 10 s after the connection was lost, terminating");
    EXPECT_EQ (logLines, sandbox.getStdoutLines());

    // To the host this is a hang in the plug-in, not an orderly end: the file is not tried again.
    EXPECT_FALSE (ScannerPostMortem::endedInOrderAfterLosingItsCoordinator (logLines));
    EXPECT_EQ (ScannerPostMortem::linesOfLastRequest (logLines)[0], scanRequestLine (plugins::Hang::bundlePath));
}
