// What the scanner does with text it did not write itself, unit by unit: the
// bytes of a string field, and a value inside a log line.

#include "../../scanner/scanner_text.h"

#include <gtest/gtest.h>

namespace
{
    struct TextCase
    {
        const char* label;
        // May be invalid UTF-8 on purpose. Where a hex escape is followed by a letter such as "b",
        // the literal is split in two, because the compiler would otherwise read that letter as a
        // further hex digit of the escape.
        std::string bytes;
        // Control characters pass into a field unchanged, line feeds included; only ill-formed
        // UTF-8 is altered. A field therefore differs from its input only in the cases that
        // contain the replacement character.
        std::string field;    // what goes out as a string field, without its zero byte
        std::string logged;   // what a log line shows
    };

    // Without this GoogleTest would fall back to its own way of printing the struct, which says
    // little about which case failed.
    void PrintTo (const TextCase& c, std::ostream* os) { *os << c.label; }

    // Needs no scanner process: the text functions are called directly, so the plain parameterised
    // fixture is enough.
    class ScannerTextTest : public ::testing::TestWithParam<TextCase>
    {};

    juce::String rawString (const std::string& bytes)
    {
        // JUCE keeps the bytes of a string read from a stream as they are, valid or not.
        juce::MemoryOutputStream out;
        // The length is passed explicitly, so the bytes go in exactly as given, with no check of
        // their encoding on the way.
        out.write (bytes.data(), bytes.size());
        return out.toUTF8();
    }
}

TEST_P (ScannerTextTest, FieldEndsAtItsTerminatorAndLogValueStaysOnItsLine)
{
    const auto& c = GetParam();
    const auto text = rawString (c.bytes);

    juce::MemoryOutputStream out;
    ASSERT_TRUE (ScannerText::writeStringField (out, text));
    // The whole stream is compared by length, which proves that there is one zero byte at the end
    // and nothing after it. The '\0' must be a char: appending the literal "\0" would add nothing,
    // as it counts as an empty string.
    EXPECT_EQ (std::string (static_cast<const char*> (out.getData()), out.getDataSize()), c.field + '\0');

    EXPECT_EQ (ScannerText::forLog (text), c.logged);
    // The same value goes through the other overload, straight from the raw bytes without a JUCE
    // string in between. Both must give the same text, so that a value looks alike in the log
    // whichever type the caller holds.
    EXPECT_EQ (ScannerText::forLog (std::string_view (c.bytes)), c.logged);
}

// U+FFFD, the Unicode replacement character, as its three UTF-8 bytes.
const std::string replacement = "\xEF\xBF\xBD";

// The ill-formed cases fix how many replacements come out. A lead byte and the continuation bytes
// that belong to it count as one: the two bytes C0 80, the three of ED A0 80, the four of F4 90 80
// 80 and the cut-off E2 82 each give a single replacement. F8 and FF cannot start a sequence, so
// each gives its own, two in total. Replacing byte by byte would fail here.
INSTANTIATE_TEST_SUITE_P (Values, ScannerTextTest, ::testing::Values (TextCase { "Empty", "", "", "" }, TextCase { "PrintableAscii", "/usr/lib/vst3/Zam Comp.vst3", "/usr/lib/vst3/Zam Comp.vst3", "/usr/lib/vst3/Zam Comp.vst3" }, TextCase { "BackslashKept", "C:\\n\\x41", "C:\\n\\x41", "C:\\n\\x41" }, TextCase { "ValidMultiByte", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9" }, TextCase { "LineFeed", "/tmp/x\n[Scanner] Forged", "/tmp/x\n[Scanner] Forged", "/tmp/x\\n[Scanner] Forged" }, TextCase { "CarriageReturnTab", "a\rb\tc", "a\rb\tc", "a\\rb\\tc" }, TextCase { "OtherC0AndDelete", "\x01\x1B[31m\x7F", "\x01\x1B[31m\x7F", "\\x01\\x1B[31m\\x7F" }, TextCase { "NextLineC1", "a\xC2\x85"
                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                              "b",
                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                "a\xC2\x85"
                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                "b",
                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                "a\\x85b" },
                                                                      TextCase { "LineSeparators", "a\xE2\x80\xA8"
                                                                                                   "b\xE2\x80\xA9",
                                                                                 "a\xE2\x80\xA8"
                                                                                 "b\xE2\x80\xA9",
                                                                                 "a\\u2028b\\u2029" },
                                                                      TextCase { "LoneContinuation", "/tmp/Bad\x80Name.vst3", "/tmp/Bad" + replacement + "Name.vst3", "/tmp/Bad" + replacement + "Name.vst3" }, TextCase { "Latin1", "Caf\xE9.vst3", "Caf" + replacement + ".vst3", "Caf" + replacement + ".vst3" }, TextCase { "OverlongNul", "a\xC0\x80"
                                                                                                                                                                                                                                                                                                                                               "b",
                                                                                                                                                                                                                                                                                                                                "a" + replacement + "b", "a" + replacement + "b" },
                                                                      TextCase { "OverlongLetter", "a\xC1\x81"
                                                                                                   "b",
                                                                                 "a" + replacement + "b", "a" + replacement + "b" },
                                                                      TextCase { "Surrogate", "a\xED\xA0\x80"
                                                                                              "b",
                                                                                 "a" + replacement + "b", "a" + replacement + "b" },
                                                                      TextCase { "AboveUnicode", "a\xF4\x90\x80\x80"
                                                                                                 "b",
                                                                                 "a" + replacement + "b", "a" + replacement + "b" },
                                                                      TextCase { "CutAtTheEnd", "ab\xE2\x82", "ab" + replacement, "ab" + replacement }, TextCase { "InvalidLeadBytes", "\xF8\xFF", replacement + replacement, replacement + replacement }),
                          [] (const auto& testCase) { return std::string (testCase.param.label); });

TEST (ScannerText, AValidFieldGrowsTheBlockAsJuceWriteStringDoes)
{
    // The block goes out at the size its stream reserved, so the writes must be the same.
    for (const auto* text : { "", "DONE", "Caf\xC3\xA9", "/usr/lib/vst3/ZamComp.vst3" })
    {
        juce::MemoryBlock ours, juces;
        // Each stream writes into a block held outside it, so the test can read the reserved size.
        // That works only while the streams are alive and not flushed, since JUCE then trims the
        // block to the bytes written.
        juce::MemoryOutputStream ourStream (ours, false), juceStream (juces, false);

        // Several writes in a row show the growth and not just the first reservation. The longest
        // text takes 27 bytes with its zero: the first write reserves 64, the second fits at 54,
        // and the third needs 81 and raises the block to 128.
        for (int i = 0; i < 3; ++i)
        {
            ScannerText::writeStringField (ourStream, juce::String::fromUTF8 (text));
            juceStream.writeString (juce::String::fromUTF8 (text));
        }

        EXPECT_EQ (ours.getSize(), juces.getSize()) << text;
        EXPECT_EQ (ourStream.getDataSize(), juceStream.getDataSize()) << text;
        // Only the written bytes are compared, because the reserved space behind them has no
        // defined content.
        EXPECT_EQ (0, std::memcmp (ours.getData(), juces.getData(), ourStream.getDataSize())) << text;
    }
}
