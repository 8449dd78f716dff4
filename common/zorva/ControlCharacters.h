#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <string_view>

/*  Text that came from outside (a plug-in's name or output, a file name) may hold control
    characters that would end a line or send a terminal commands. The scanner's log lines
    and zorva-scan's terminal output both write them as escapes, the same way: \n, \r and
    \t by name, the others by code (\x1B, \u2028). Printable text, backslashes included,
    is left as it is.
*/
namespace zorva::ControlCharacters
{
    /** Where the escaped text goes, which decides what counts as a control character
        and how the code of an escape is spelled. */
    struct Style
    {
        bool lineSeparatorsToo;   // U+2028 and U+2029, which some readers take for a line's end
        bool upperCaseHex;        // \x1B rather than \x1b
    };

    /** Log lines, read by people and programs alike: every character that can end a line. */
    inline constexpr Style logLine { true, true };

    /** A terminal: C0, DEL and C1, the characters a terminal acts on. */
    inline constexpr Style terminal { false, false };

    constexpr bool isControl (juce::juce_wchar c, Style style) noexcept
    {
        return c < 0x20 || (c >= 0x7f && c <= 0x9f)
            || (style.lineSeparatorsToo && (c == 0x2028 || c == 0x2029));
    }

    /** The escape for one control character. */
    inline juce::String escapeFor (juce::juce_wchar c, Style style)
    {
        switch (c)
        {
            case '\n': return "\\n";
            case '\r': return "\\r";
            case '\t': return "\\t";
            default: break;
        }

        const auto isByte = c < 0x100;
        const auto code = juce::String::toHexString ((int) c).paddedLeft ('0', isByte ? 2 : 4);
        return (isByte ? "\\x" : "\\u") + (style.upperCaseHex ? code.toUpperCase() : code);
    }

    /** Well-formed UTF-8 bytes with every control character escaped; every other byte is
        kept as it is. A zero byte is a control character like any other. */
    inline std::string escapeUtf8 (std::string_view wellFormedUtf8, Style style)
    {
        std::string escaped;
        escaped.reserve (wellFormedUtf8.size());

        const auto* const end = wellFormedUtf8.data() + wellFormedUtf8.size();

        for (juce::CharPointer_UTF8 p (wellFormedUtf8.data()); p.getAddress() < end;)
        {
            const auto* const start = p.getAddress();
            const auto c = p.getAndAdvance();

            if (isControl (c, style))
                escaped += escapeFor (c, style).toStdString();
            else
                escaped.append (start, (size_t) (p.getAddress() - start));
        }

        return escaped;
    }

    /** The same for a juce::String, character by character as JUCE reads them. */
    inline juce::String escape (const juce::String& text, Style style)
    {
        // Most text is printable ASCII, which reads back as the very bytes: it is kept as it is,
        // sharing its buffer, rather than rebuilt a character at a time.
        const auto isPrintableAscii = [] (char byte) { return byte >= 0x20 && byte < 0x7f; };
        const auto* bytes = text.toRawUTF8();

        while (isPrintableAscii (*bytes))
            ++bytes;

        if (*bytes == 0)
            return text;

        juce::String escaped;

        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            escaped << (isControl (c, style) ? escapeFor (c, style) : juce::String::charToString (c));
        }

        return escaped;
    }
}
