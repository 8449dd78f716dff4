#include "scanner_text.h"

#include <utf8cpp/utf8.h>

#include <cstdio>
#include <iterator>

namespace ScannerText
{
    namespace
    {
        bool isControlCharacter (uint32_t c) noexcept
        {
            return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
        }

        void appendEscape (std::string& out, uint32_t c)
        {
            switch (c)
            {
                case '\n': out += "\\n"; return;
                case '\r': out += "\\r"; return;
                case '\t': out += "\\t"; return;
                default: break;
            }

            char escape[8];
            std::snprintf (escape, sizeof (escape), c < 0x100 ? "\\x%02X" : "\\u%04X", (unsigned) c);
            out += escape;
        }
    }

    std::string_view bytesOf (const juce::String& text) noexcept
    {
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
        const auto text = wellFormedUtf8 (bytes);
        std::string result;
        result.reserve (text.size());

        for (auto it = text.begin(); it != text.end();)
        {
            const auto start = it;
            const auto c = utf8::unchecked::next (it);

            if (isControlCharacter (c))
                appendEscape (result, c);
            else
                result.append (start, it);
        }

        return result;
    }

    std::string forLog (const juce::String& text)
    {
        return forLog (bytesOf (text));
    }
}
