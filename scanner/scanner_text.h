#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <string_view>

/** How the scanner turns text it did not write itself (paths, names, exception
    texts: whatever a coordinator or a plug-in handed over) into bytes it sends
    or logs.

    A juce::String built from bytes that are not UTF-8 keeps those bytes, but
    JUCE measures it by decoding them, so it can count a different length or see
    a NUL where there is none. Everything here works on the bytes themselves.
*/
namespace ScannerText
{
    /** The bytes of a string up to its terminating zero, exactly as held. */
    std::string_view bytesOf (const juce::String& text) noexcept;

    /** The bytes, with every invalid UTF-8 sequence replaced by U+FFFD. Text that
        is valid UTF-8 comes back unchanged, byte for byte. */
    std::string wellFormedUtf8 (std::string_view bytes);

    /** Writes one string field of a coordinator message: the well-formed UTF-8
        bytes and one zero byte, in a single write as JUCE's writeString does, so
        that a valid string gives the same bytes and the same block growth. */
    bool writeStringField (juce::OutputStream& out, const juce::String& text);

    /** A value as it may appear inside a log line: well-formed UTF-8, with every
        control character (C0, DEL, C1, and the Unicode line and paragraph
        separators) written as an escape such as \n, \x1B or \u2028, so that no
        value can end its line or start another. Printable text is unchanged;
        backslashes are left as they are. */
    std::string forLog (std::string_view bytes);
    std::string forLog (const juce::String& text);
    inline std::string forLog (const char* bytes) { return forLog (std::string_view (bytes)); }
}
