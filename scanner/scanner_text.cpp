/*
 * Takes the raw bytes of a string and repairs them to valid UTF-8 before they go into a message
 * field or, with control characters escaped as well, into a log line.
 */
#include "scanner_text.h"

#include <zorva/ControlCharacters.h>

#include <utf8cpp/utf8.h>

#include <iterator>

namespace ScannerText
{
    std::string_view bytesOf (const juce::String& text) noexcept
    {
        // The view borrows the string's storage, so it must not outlive the string or a change to
        // it.
        return text.toRawUTF8();
    }

    std::string wellFormedUtf8 (std::string_view bytes)
    {
        std::string result;
        result.reserve (bytes.size());
        utf8::replace_invalid (bytes.begin(), bytes.end(), std::back_inserter (result));
        return result;
    }

    bool writeStringField (juce::OutputStream& out, const juce::String& text)
    {
        auto field = wellFormedUtf8 (bytesOf (text));
        field.push_back ('\0');
        return out.write (field.data(), field.size());
    }

    std::string forLog (std::string_view bytes)
    {
        return zorva::ControlCharacters::escapeUtf8 (wellFormedUtf8 (bytes), zorva::ControlCharacters::logLine);
    }

    std::string forLog (const juce::String& text)
    {
        return forLog (bytesOf (text));
    }
}
