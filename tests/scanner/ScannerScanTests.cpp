// What one scan request yields: the replies, their exact layout and the log lines.

#include "ScannerFixture.h"

namespace plugins = ZorvaTestPlugins;

// Sends scan requests to a running scanner and compares the decoded replies, their block sizes and
// the end of its log with facts known about the test modules. A test first calls startConnected,
// then scan, which hands back the replies to that one request. The reply types are asserted before
// a reply is decoded by index, so a short answer ends the test instead of being read past its end.
// A parameterised suite covers requests that end in an error, and the last test sends the same
// request twice over one connection.
TEST_F (ScannerTest, AModuleWithOneClassYieldsOnePlugThenDone)
{
    startConnected();
    const auto& facts = plugins::One::classes[0];

    const auto replies = scan (plugins::One::bundlePath);
    ASSERT_EQ (typesOf (replies), (std::vector<juce::String> { "PLUG", "DONE" }));

    const PlugFields plug (replies[0]);
    EXPECT_EQ (plug.name, facts.name);
    EXPECT_EQ (plug.formatName, "VST3");
    EXPECT_EQ (plug.manufacturer, plugins::vendor);
    EXPECT_EQ (plug.version, facts.version);
    EXPECT_EQ (plug.file, plugins::One::bundlePath);
    EXPECT_EQ (plug.uniqueId, facts.uniqueId());
    EXPECT_FALSE (plug.isInstrument);
    EXPECT_EQ (plug.category, facts.subCategories);

    // The block goes out at the size its stream had reserved, which depends on
    // each field's size in turn.
    EXPECT_EQ (plug.blockSize, expectedBlockSize ({ 5, utf8Size (plug.name), 5, utf8Size (plug.manufacturer),
                                                    utf8Size (plug.version), utf8Size (plug.file), 4, 1,
                                                    utf8Size (plug.category) }));
    EXPECT_EQ (DecodedMessage (replies[1]).blockSize, 32u);

    // Has to come before quitAndWait, because handling QUIT makes the scanner log further lines
    // and these would no longer be the last ones.
    expectLogEndsWith ({ scanRequestLine (plugins::One::bundlePath),
                         "[Scanner] Found 1 plugins in " + juce::String (plugins::One::bundlePath),
                         zorva::ScannerLog::doneSent });
    EXPECT_EQ (quitAndWait(), 0);
}

TEST_F (ScannerTest, AModuleWithThreeClassesYieldsThemInFactoryOrder)
{
    startConnected();

    const auto replies = scan (plugins::Three::bundlePath);
    ASSERT_EQ (typesOf (replies), (std::vector<juce::String> { "PLUG", "PLUG", "PLUG", "DONE" }));

    // Reply i is held against class i, so a reply out of factory order fails on its name. The
    // assertion on the types has already ensured that there are three PLUG replies to index.
    for (size_t i = 0; i < plugins::Three::classes.size(); ++i)
    {
        const PlugFields plug (replies[i]);
        const auto& facts = plugins::Three::classes[i];
        EXPECT_EQ (plug.name, facts.name);
        EXPECT_EQ (plug.version, facts.version);
        EXPECT_EQ (plug.category, facts.subCategories);
        EXPECT_EQ (plug.isInstrument, facts.isInstrument) << facts.name;
        EXPECT_EQ (plug.uniqueId, facts.uniqueId());
    }

    EXPECT_TRUE (sandbox.getStdoutLines().contains ("[Scanner] Found 3 plugins in " + juce::String (plugins::Three::bundlePath)));
}

namespace
{
    /** A request that gets an "ERR" and a "DONE" and nothing else. */
    struct ErrorCase
    {
        const char* label;
        juce::String formatName, file;
        // The whole message of the ERR reply, compared exactly, including the part taken from the
        // request or the exception.
        juce::String errorText;
        // The "DONE sent" line is among these only where the scan ran and found nothing. After an
        // exception or an unknown format the log ends with the error line, although a DONE reply
        // still arrives.
        juce::StringArray scanLogLines;   // what the scan logs after the request line
    };

    // GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
    // ErrorCase. Without it a failure would show the parameter as raw bytes.
    void PrintTo (const ErrorCase& testCase, std::ostream* os) { *os << testCase.label; }

    // The fixture already brings in testing::Test, so only the parameter interface is added;
    // TestWithParam would bring in a second Test base.
    class ScanErrorTest : public ScannerTest,
                          public ::testing::WithParamInterface<ErrorCase>
    {};

    juce::String missingBundle() { return juce::String (plugins::directory) + "/Missing.vst3"; }
}

TEST_P (ScanErrorTest, AnswersWithErrThenDone)
{
    const auto& c = GetParam();
    startConnected();

    // The file goes first here, whereas ErrorCase lists the format first.
    const auto replies = scan (c.file, c.formatName);
    ASSERT_EQ (typesOf (replies), (std::vector<juce::String> { "ERR", "DONE" }));

    const ErrFields err (replies[0]);
    EXPECT_EQ (err.file, c.file) << "the error names the requested file, never the format";
    EXPECT_EQ (err.message, c.errorText);
    EXPECT_EQ (err.blockSize, expectedBlockSize ({ 4, utf8Size (c.file), utf8Size (c.errorText) }));

    // The parameter is const, so the request line is put in front of a copy. For "OtherException"
    // that gives two lines: the request, then "[Scanner] scanOnePlugin UNKNOWN EXCEPTION". The
    // check has to precede the second scan below, which logs more.
    auto expectedLines = c.scanLogLines;
    expectedLines.insert (0, scanRequestLine (c.file, c.formatName));
    expectLogEndsWith (expectedLines);

    // The scanner goes on serving after every one of these.
    EXPECT_EQ (typesOf (scan (plugins::One::bundlePath)), (std::vector<juce::String> { "PLUG", "DONE" }));
}

// The labels become part of the test names, so they must be unique and free of spaces. Formats are
// matched exactly and echoed untrimmed: " VST3" is refused with two spaces after the colon.
INSTANTIATE_TEST_SUITE_P (Outcomes, ScanErrorTest, ::testing::Values (ErrorCase { "NoClasses", "VST3", plugins::Empty::bundlePath, zorva::ScannerMessages::noPluginsFoundError, { "[Scanner] Found 0 plugins in " + juce::String (plugins::Empty::bundlePath), zorva::ScannerLog::doneSent } }, 
                                                                      // The same bytes, though its classes are there: only a checker asked for them tells.
                                                                      ErrorCase { "ClassesOnlyInUtf16", "VST3", plugins::Utf16Only::bundlePath, zorva::ScannerMessages::noPluginsFoundError, { "[Scanner] Found 0 plugins in " + juce::String (plugins::Utf16Only::bundlePath), zorva::ScannerLog::doneSent } },
                                                                      ErrorCase { "MissingPath", "VST3", missingBundle(), zorva::ScannerMessages::noPluginsFoundError, { "[Scanner] Found 0 plugins in " + missingBundle(), zorva::ScannerLog::doneSent } }, ErrorCase { "StdException", "VST3", plugins::ThrowStd::bundlePath, "Exception: " + juce::String (plugins::stdExceptionMessage), { "[Scanner] scanOnePlugin EXCEPTION: " + juce::String (plugins::stdExceptionMessage) } }, ErrorCase { "OtherException", "VST3", plugins::ThrowOther::bundlePath, "Unknown exception", { "[Scanner] scanOnePlugin UNKNOWN EXCEPTION" } }, ErrorCase { "FormatInOtherCase", "vst3", plugins::One::bundlePath, "Format not found: vst3", { "[Scanner] Format not found: vst3" } }, ErrorCase { "FormatWithLeadingSpace", " VST3", plugins::One::bundlePath, "Format not found:  VST3", { "[Scanner] Format not found:  VST3" } }, ErrorCase { "FormatWithTrailingSpace", "VST3 ", plugins::One::bundlePath, "Format not found: VST3 ", { "[Scanner] Format not found: VST3 " } }, ErrorCase { "EmptyFormat", "", plugins::One::bundlePath, "Format not found: ", { "[Scanner] Format not found: " } },
                                                                      // LV2 is the checker's alone: the scanner lists VST3 only.
                                                                      ErrorCase { "Lv2", "LV2", "urn:zamaudio:ZamComp", "Format not found: LV2", { "[Scanner] Format not found: LV2" } }),
                          [] (const auto& testCase) { return std::string (testCase.param.label); });

TEST_F (ScannerTest, ARepeatedRequestIsAnsweredAfresh)
{
    startConnected();
    const auto first = scan (plugins::Three::bundlePath);
    const auto second = scan (plugins::Three::bundlePath);

    ASSERT_EQ (first.size(), second.size());

    // Stops before the last reply, the DONE, which has no name: with four replies it compares 0, 1
    // and 2. Writing i + 1 < size() rather than i < size() - 1 keeps an empty list from wrapping
    // around.
    for (size_t i = 0; i + 1 < first.size(); ++i)
        EXPECT_EQ (PlugFields (first[i]).name, PlugFields (second[i]).name);

    const auto countLine = "[Scanner] Found 3 plugins in " + juce::String (plugins::Three::bundlePath);
    expectLogEndsWith ({ countLine, zorva::ScannerLog::doneSent });
    // The first and last occurrence lie five lines apart: after the first count line come "DONE
    // sent", "Received message", "Message type", the second request line and then the second count
    // line. With the first at index 10, the last is at 15. Had the second request logged no count,
    // both indexes would be equal.
    EXPECT_EQ (sandbox.getStdoutLines().indexOf (countLine), lastIndexOf (sandbox.getStdoutLines(), countLine) - 5)
        << "each request is listed and logged on its own";
}
