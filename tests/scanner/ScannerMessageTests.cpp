// How the scanner reads what its coordinator sends, well-formed or not.

#include "ScannerFixture.h"

namespace plugins = ZorvaTestPlugins;

namespace
{
    juce::MemoryBlock rawBlock (const char* bytes, size_t size) { return { bytes, size }; }

    /** What a scan of the one-class module logs, from the request to its end. */
    juce::StringArray scanOfOneLogLines()
    {
        const juce::String bundle (plugins::One::bundlePath);

        return { "[Scanner] Received message from coordinator",
                 "[Scanner] Message type: SCNO",
                 scanRequestLine (bundle),
                 "[Scanner] Found 1 plugins in " + bundle,
                 zorva::ScannerLog::doneSent };
    }

    /** A block the scanner must only log, answering nothing and going on serving. */
    struct IgnoredBlock
    {
        const char* label;
        juce::MemoryBlock block;
        juce::String loggedType;
    };

    /** A check request, which only the checker answers (as it does "UCLS"). */
    juce::MemoryBlock checkRequestForOne()
    {
        juce::PluginDescription description;
        description.name = plugins::One::classes[0].name;
        description.pluginFormatName = zorva::ScannerMessages::vst3FormatName;
        description.fileOrIdentifier = plugins::One::bundlePath;

        return zorva::ScannerMessages::makeCoordinatorBlock ([&] (juce::OutputStream& out) {
            zorva::ScannerMessages::writeCheckRequest (out, description);
        });
    }

    void PrintTo (const IgnoredBlock& testCase, std::ostream* os) { *os << testCase.label; }

    class IgnoredBlockTest : public ScannerTest,
                             public ::testing::WithParamInterface<IgnoredBlock>
    {};
}

TEST_P (IgnoredBlockTest, IsOnlyLogged)
{
    startConnected();
    ASSERT_TRUE (coordinator.send (GetParam().block));

    // A scan sent after it is answered, so the odd block was read and passed over.
    EXPECT_EQ (typesOf (scan (plugins::One::bundlePath)), (std::vector<juce::String> { "PLUG", "DONE" }));
    ASSERT_TRUE (sandbox.waitForStdoutLine (zorva::ScannerLog::doneSent));

    // The connection thread logs the block before it reads the scan request, and the
    // scan is logged on the message thread after its request: one order only.
    auto expected = scanOfOneLogLines();
    expected.insert (0, "[Scanner] Received message from coordinator");
    expected.insert (1, "[Scanner] Message type: " + GetParam().loggedType);
    EXPECT_EQ (linesSinceStart(), expected) << "nothing else is logged for it";
    EXPECT_TRUE (sandbox.isRunning());
}

INSTANTIATE_TEST_SUITE_P (Malformed, IgnoredBlockTest, ::testing::Values (IgnoredBlock { "EmptyType", rawBlock ("\0SCNO", 5), "" }, IgnoredBlock { "QuitInLowerCase", makeMessage ({ "quit" }), "quit" }, IgnoredBlock { "QuitWithSpace", makeMessage ({ "QUIT " }), "QUIT " }, IgnoredBlock { "TruncatedScan", rawBlock ("SCN", 3), "SCN" }, IgnoredBlock { "UnknownType", makeMessage ({ "PLUG", "x" }), "PLUG" }, IgnoredBlock { "PingTextAndMore", rawBlock ("__ipc_p_\0", 9), "__ipc_p_" }, IgnoredBlock { "CheckRequest", checkRequestForOne(), "CHCK" },
                                                                          IgnoredBlock { "Utf16ClassesRequest", zorva::ScannerMessages::makeCoordinatorBlock ([] (juce::OutputStream& out) { zorva::ScannerMessages::writeUtf16ClassesRequest (out, plugins::Utf16Only::bundlePath); }), "UCLS" },
                                                                          // JUCE's own comparison reads 0xE0 0xE0 as the end of the text: not a QUIT.
                                                                          IgnoredBlock { "QuitAndInvalidBytes", rawBlock ("QUIT\xE0\xE0", 6), juce::String::fromUTF8 ("QUIT\xEF\xBF\xBD\xEF\xBF\xBD") }),
                          [] (const auto& testCase) { return std::string (testCase.param.label); });

TEST_F (ScannerTest, AnExactPingBlockIsNotEvenLogged)
{
    startConnected();

    ASSERT_TRUE (coordinator.send (rawBlock ("__ipc_p_", 8)));
    scan (plugins::One::bundlePath);
    ASSERT_TRUE (sandbox.waitForStdoutLine (zorva::ScannerLog::doneSent));

    EXPECT_EQ (linesSinceStart(), scanOfOneLogLines());
}

TEST_F (ScannerTest, AScanRequestWithoutFieldsRunsWithEmptyStrings)
{
    startConnected();

    const auto replies = request (juce::MemoryBlock ("SCNO", 5));
    ASSERT_EQ (typesOf (replies), (std::vector<juce::String> { "ERR", "DONE" }));
    EXPECT_EQ (ErrFields (replies[0]).file, "");
    EXPECT_EQ (ErrFields (replies[0]).message, "Format not found: ");
    EXPECT_EQ (replies[0].getSize(), 32u);
    EXPECT_TRUE (sandbox.getStdoutLines().contains (scanRequestLine ({}, {})));
}

TEST_F (ScannerTest, AScanRequestCutInsideThePathUsesTheBytesThatAreThere)
{
    startConnected();

    const juce::String bundle (plugins::One::bundlePath);
    auto block = makeMessage ({ "SCNO", "VST3", bundle });
    block.setSize (block.getSize() - 1);   // no closing zero byte

    const auto replies = request (block);
    ASSERT_EQ (typesOf (replies), (std::vector<juce::String> { "PLUG", "DONE" }));
    EXPECT_EQ (PlugFields (replies[0]).file, bundle);
}

TEST_F (ScannerTest, QuitWithFurtherFieldsStillQuits)
{
    startConnected();
    ASSERT_TRUE (coordinator.send (makeMessage ({ "QUIT", "now", "please" })));

    EXPECT_TRUE (zorva::test::exitedWithStatus (sandbox.waitForExit(), 0));
}

TEST_F (ScannerTest, RequestsAfterQuitAreLoggedButNotAnswered)
{
    startConnected();

    // Both in one go: the scan must not slip in before the quit takes effect.
    ASSERT_TRUE (coordinator.sendQuit());
    ASSERT_TRUE (coordinator.sendScan ("VST3", plugins::One::bundlePath));

    EXPECT_TRUE (zorva::test::exitedWithStatus (sandbox.waitForExit(), 0));
    EXPECT_TRUE (coordinator.getReceived().empty()) << "a request after QUIT gets no reply";

    // The request is read and logged, but never scanned; the shutdown may be logged
    // from the message thread in between. (A shutdown that closes the pipe before
    // the connection thread gets to the request leaves it unread.)
    auto lines = sandbox.getStdoutLines();
    lines.removeRange (0, lines.indexOf ("[Scanner] Received QUIT message, exiting gracefully") + 1);
    lines.removeString (ScannerLog::shuttingDown);

    if (! lines.isEmpty())
    {
        EXPECT_EQ (lines, (juce::StringArray { "[Scanner] Received message from coordinator",
                                               "[Scanner] Message type: SCNO",
                                               scanRequestLine (plugins::One::bundlePath) }));
    }
}

TEST_F (ScannerTest, RequestsBackToBackAreAnsweredOneAfterTheOther)
{
    startConnected();

    ASSERT_TRUE (coordinator.sendScan ("VST3", plugins::Three::bundlePath));
    ASSERT_TRUE (coordinator.sendScan ("VST3", plugins::One::bundlePath));
    ASSERT_TRUE (coordinator.waitForDone (2));

    const auto replies = coordinator.getReceived();
    ASSERT_EQ (typesOf (replies), (std::vector<juce::String> { "PLUG", "PLUG", "PLUG", "DONE", "PLUG", "DONE" }));
    EXPECT_EQ (PlugFields (replies[0]).file, plugins::Three::bundlePath);
    EXPECT_EQ (PlugFields (replies[4]).file, plugins::One::bundlePath);
}
