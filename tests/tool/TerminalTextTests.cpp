// How zorva-scan escapes what it prints on a terminal (the scanner's log lines use the
// same escapes, pinned in tests/scanner): control characters only, in lower-case hex.

#include "TextTable.h"

#include <zorva/ControlCharacters.h>

#include <gtest/gtest.h>

// Checks the text that ends up on a terminal: how control characters are escaped, how narrow a
// path column may become, and how rows are laid out. The tests share no state, and the first two
// walk tables of cases. The width test depends on the escaping too, since paths are measured as
// printed.
TEST (TerminalText, EscapesC0DeleteAndC1AndNothingElse)
{
    struct Case
    {
        const char* text;
        const char* expected;
    };

    // Escapes go by character, not by byte: C2 85 is the single character U+0085 and gives one
    // \x85, while U+00A0, just past the C1 range, stays.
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

TEST (TextTable, TheLeastPathWidthKeepsWhatTellsThePathsApart)
{
    struct Case
    {
        const char* label;
        juce::StringArray paths;
        // Counted in characters, with the ellipsis as one: "…/Foo.vst3" is 1 + 1 + 8 = 10. The
        // widest path needed decides.
        int expected;
    };

    const auto utf8 = [] (const char* text) { return juce::String::fromUTF8 (text); };

    const Case cases[] {
        { "oneBundle", { "/a/b/Foo.vst3" }, 10 },                                       // "…/Foo.vst3"
        { "theSameBundleTwice", { "/a/Foo.vst3", "/a/Foo.vst3" }, 10 },
        { "twoCopies", { "/x/one/Foo.vst3", "/x/two/Foo.vst3", "/x/Bar.vst3" }, 14 },   // "…/one/Foo.vst3"
        { "copiesThatDifferHigherUp", { "/p/one/x/Foo.vst3", "/p/two/x/Foo.vst3" }, 16 },
        { "aPathThatIsAnotherOnesEnding", { "/Foo.vst3", "/b/Foo.vst3" }, 11 },         // whole paths, no ellipsis
        { "noSlashAtAll", { "Foo.vst3" }, 8 },
        { "aRelativePath", { "a/Foo.vst3", "b/Foo.vst3" }, 10 },
        { "charactersNotBytes", { utf8 ("/a/F\xC3\xB6\xC3\xB6.vst3"), utf8 ("/b/F\xC3\xB6\xC3\xB6.vst3") }, 11 },   // whole paths
        { "escapedAsPrinted", { "/a/F\x01o.vst3" }, 13 },                               // "…/F\x01o.vst3"
        { "none", {}, 0 }
    };

    for (const auto& c : cases)
        EXPECT_EQ (TextTable::getLeastPathWidth (c.paths), c.expected) << c.label;
}

TEST (TextTable, EachRowIsOneLinePaddedButTheLast)
{
    TextTable table ({ TextTable::Cut::atEnd, TextTable::Cut::atStart }, {});
    EXPECT_EQ (table.toString (80), juce::String()) << "no rows, no lines";

    table.addRow ({ "Name", "File" });
    table.addRow ({ "A longer name", "/x/Foo.vst3" });
    table.addRow ({ "B", "" });

    // The first column is as wide as "A longer name", 13, plus a gap of 2, so "Name" is followed
    // by 11 spaces. The row with an empty last cell ends right after "B".
    EXPECT_EQ (table.toString (80), "Name           File\n"
                                    "A longer name  /x/Foo.vst3\n"
                                    "B\n");
}
