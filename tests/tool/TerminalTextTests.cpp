// How zorva-scan escapes what it prints on a terminal (the scanner's log lines use the
// same escapes, pinned in tests/scanner): control characters only, in lower-case hex.

#include <zorva/ControlCharacters.h>

#include <gtest/gtest.h>

TEST (TerminalText, EscapesC0DeleteAndC1AndNothingElse)
{
    struct Case
    {
        const char* text;
        const char* expected;
    };

    const Case cases[] {
        { "plain text, a \\ and a tab-less line", "plain text, a \\ and a tab-less line" },
        { "line\nbreak\r\ttab", "line\\nbreak\\r\\ttab" },
        { "\x01\x1b[2J\x7f", "\\x01\\x1b[2J\\x7f" },
        { "next\xC2\x85line", "next\\x85line" },
        { "no break\xC2\xA0space", "no break\xC2\xA0space" },
        { "separators \xE2\x80\xA8 \xE2\x80\xA9", "separators \xE2\x80\xA8 \xE2\x80\xA9" },   // a terminal does not act on them
        { "caf\xC3\xA9 \xF0\x9F\x8E\xB9", "caf\xC3\xA9 \xF0\x9F\x8E\xB9" }
    };

    for (const auto& c : cases)
    {
        const auto escaped = zorva::ControlCharacters::escape (juce::String::fromUTF8 (c.text), zorva::ControlCharacters::terminal);
        EXPECT_EQ (escaped.toStdString(), c.expected) << c.text;
    }
}
