// Paths and names that are not UTF-8 or hold line breaks: every field of a reply
// still ends at its own zero byte, and no value starts a log line of its own.
// Replies are read with the tests' own byte-level reader, not JUCE's.

#include "ScannerFixture.h"

namespace plugins = ZorvaTestPlugins;

namespace
{
    // The three UTF-8 bytes of U+FFFD, which the tests expect where a byte cannot be decoded. One
    // bad byte therefore makes a field two bytes longer.
    const std::string replacement = "\xEF\xBF\xBD";

    // Joins the fields as plain bytes, so that an invalid byte in the path goes into the request
    // as it is, without passing through a juce::String.
    juce::MemoryBlock rawScanRequest (const std::string& path)
    {
        // Each zero is appended as a single character: written inside a literal, it would end the
        // text when the literal is added to the string.
        const auto bytes = std::string ("SCNO") + '\0' + "VST3" + '\0' + path + '\0';
        return { bytes.data(), bytes.size() };
    }

    juce::String fromBytes (const std::string& bytes) { return juce::String::fromUTF8 (bytes.data(), (int) bytes.size()); }
}

TEST_F (ScannerTest, APathThatIsNotUtf8ComesBackInTheErrFileFieldWithItsMessageIntact)
{
    startConnected();

    const auto replies = request (rawScanRequest ("/tmp/Bad\x80Name.vst3"));
    ASSERT_EQ (replies.size(), 2u);

    const auto fields = readRawFields (replies[0], "sss");
    ASSERT_TRUE (fields.has_value());
    EXPECT_EQ ((*fields)[0], "ERR");
    EXPECT_EQ ((*fields)[1], "/tmp/Bad" + replacement + "Name.vst3");
    EXPECT_EQ ((*fields)[2], zorva::ScannerMessages::noPluginsFoundError);
    // 4 is "ERR" with its zero. The path is 8 + 3 + 9 = 20 bytes once the bad byte is replaced, so
    // it takes 21. An exact total leaves no room for stray bytes after the last field.
    EXPECT_EQ (replies[0].getSize(), expectedBlockSize ({ 4, (*fields)[1].size() + 1, (*fields)[2].size() + 1 }));
    EXPECT_EQ (readRawFields (replies[1], "s"), (std::vector<std::string> { "DONE" }));

    EXPECT_TRUE (sandbox.getStdoutLines().contains (fromBytes (ScannerLog::scanRequest ("/tmp/Bad" + replacement + "Name.vst3", "VST3"))));
    EXPECT_EQ (quitAndWait(), 0);
}

TEST_F (ScannerTest, AClassNameThatIsNotUtf8ShiftsNoFieldOfItsPlug)
{
    startConnected();
    const auto& facts = plugins::NotUtf8Name::classes[0];

    const auto replies = request (makeMessage ({ "SCNO", "VST3", plugins::NotUtf8Name::bundlePath }));
    ASSERT_EQ (replies.size(), 2u);

    const auto fields = readRawFields (replies[0], "ssssssibs");
    ASSERT_TRUE (fields.has_value());

    std::string expectedName (facts.name);
    // One byte goes out and three come in. The name must contain \x80, or find() returns npos and
    // replace() throws.
    expectedName.replace (expectedName.find ('\x80'), 1, replacement);

    const auto& f = *fields;
    EXPECT_EQ (f[0], "PLUG");
    EXPECT_EQ (f[1], expectedName);
    EXPECT_EQ (f[2], "VST3");
    EXPECT_EQ (f[3], plugins::vendor);
    EXPECT_EQ (f[4], facts.version);
    EXPECT_EQ (f[5], plugins::NotUtf8Name::bundlePath);

    const auto uniqueId = facts.uniqueId();
    EXPECT_EQ (f[6], std::string (reinterpret_cast<const char*> (&uniqueId), 4));   // little-endian host
    EXPECT_EQ (f[7], std::string (1, '\0'));
    EXPECT_EQ (f[8], facts.subCategories);

    // Fields 6 and 7 are left out: they hold the raw bytes of an integer and a flag, which need
    // not be valid text.
    for (auto index : { 0, 1, 2, 3, 4, 5, 8 })
        EXPECT_TRUE (isValidUtf8 (f[(size_t) index])) << "field " << index;

    EXPECT_EQ (replies[0].getSize(), expectedBlockSize ({ 5, f[1].size() + 1, 5, f[3].size() + 1, f[4].size() + 1,
                                                          f[5].size() + 1, 4, 1, f[8].size() + 1 }));
    EXPECT_EQ (quitAndWait(), 0);
}

TEST_F (ScannerTest, ALineBreakInAValueCannotForgeALogLine)
{
    startConnected();

    // Written to the log unescaped, this would start a second line with exactly the prefix that
    // the loop below looks for.
    const juce::String path ("/tmp/x\n[Scanner] Forged.vst3");
    const juce::String format ("VST3\r\n[Scanner] Forged format");

    request (makeMessage ({ "SCNO", "VST3", path }));
    request (makeMessage ({ "SCNO", format, path }));
    EXPECT_EQ (quitAndWait(), 0);

    const auto lines = sandbox.getStdoutLines();

    for (auto& line : lines)
        EXPECT_FALSE (line.startsWith ("[Scanner] Forged")) << line;

    // The loop above would also pass on an empty log. These lines show that the values were
    // logged, with each break as a backslash and a letter.
    EXPECT_TRUE (lines.contains (scanRequestLine ("/tmp/x\\n[Scanner] Forged.vst3")));
    EXPECT_TRUE (lines.contains ("[Scanner] Found 0 plugins in /tmp/x\\n[Scanner] Forged.vst3"));
    EXPECT_TRUE (lines.contains ("[Scanner] Format not found: VST3\\r\\n[Scanner] Forged format"));
}

TEST_F (ScannerTest, AFormatNameWithInvalidBytesAfterVst3IsNotVst3)
{
    startConnected();

    // C0 80 is an overlong encoding of zero. A decoder that took it for a terminator would see
    // plain "VST3" and go on to scan the bundle.
    const auto bytes = std::string ("SCNO") + '\0' + "VST3\xC0\x80" + '\0' + plugins::One::bundlePath + '\0';
    const auto replies = request ({ bytes.data(), bytes.size() });
    ASSERT_EQ (replies.size(), 2u);

    const auto fields = readRawFields (replies[0], "sss");
    ASSERT_TRUE (fields.has_value());
    EXPECT_EQ ((*fields)[0], "ERR");
    EXPECT_EQ ((*fields)[1], plugins::One::bundlePath);
    EXPECT_EQ ((*fields)[2], "Format not found: VST3" + replacement);
    EXPECT_TRUE (sandbox.getStdoutLines().contains (fromBytes ("[Scanner] Format not found: VST3" + replacement)));
}
