/*
 * Finds how many columns output may take, and shortens or breaks text to fit. The width comes from
 * the environment first, then the terminal, then a fixed default. The text functions keep no state
 * and take the width as an argument; wrapDefinition() leaves its line breaking to wrap().
 */
#include "TerminalLayout.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace TerminalLayout
{
    namespace
    {
        constexpr int defaultWidth = 80;
        constexpr int maxWidth = 10000;   // anything wider is no terminal

        const juce::String ellipsis = juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
    }

    int getTerminalWidth (int fd)
    {
        struct winsize size = {};

        // A terminal may report 0 columns, which counts as unknown, like a failed call.
        if (::isatty (fd) && ::ioctl (fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
            return size.ws_col;

        return defaultWidth;
    }

    int getStandardOutputWidth()
    {
        const auto columns = juce::SystemStats::getEnvironmentVariable ("COLUMNS", {}).trim();

        // Five digits at most stay well inside int: 99999 is capped to maxWidth, while "0" falls
        // through to the terminal's width.
        if (columns.isNotEmpty() && columns.containsOnly ("0123456789") && columns.length() <= 5)
            if (const auto width = columns.getIntValue(); width > 0)
                return juce::jmin (width, maxWidth);

        return getTerminalWidth (STDOUT_FILENO);
    }

    juce::String cutEnd (const juce::String& text, int width)
    {
        if (text.length() <= width)
            return text;

        return width <= 0 ? juce::String() : text.substring (0, width - 1).trimEnd() + ellipsis;
    }

    juce::String cutStart (const juce::String& text, int width)
    {
        if (text.length() <= width)
            return text;

        // The ellipsis takes one column: "/one/Foo.vst3" at width 10 keeps its last 9 characters,
        // giving "…/Foo.vst3".
        return width <= 0 ? juce::String() : ellipsis + text.substring (text.length() - (width - 1));
    }

    juce::StringArray wrap (const juce::String& lead, const juce::String& text, int width,
                            const juce::String& nextIndent)
    {
        juce::StringArray lines;
        juce::String line = lead;
        // After a blank lead the first word follows with no extra space, which keeps
        // wrapDefinition()'s meaning in its column.
        bool lineHasWords = lead.trim().isNotEmpty();

        for (const auto& word : juce::StringArray::fromTokens (text, " ", {}))
        {
            if (word.isEmpty())
                continue;

            if (lineHasWords && line.length() + 1 + word.length() > width)
            {
                lines.add (line);
                line = nextIndent;
                // The next word now goes on this line whatever its length, so an overlong one
                // leaves no line of bare indent before it.
                lineHasWords = false;
            }

            line << (lineHasWords ? " " : "") << word;
            lineHasWords = true;
        }

        lines.add (line);
        return lines;
    }

    juce::StringArray wrapDefinition (const juce::String& term, const juce::String& meaning, int indent,
                                      int meaningColumn, int width)
    {
        const auto lead = juce::String::repeatedString (" ", indent) + term;
        // With indent 2, term "--all" and meaningColumn 10, the lead is 7 wide and gets padded to
        // 9; wrap()'s space makes it 10.
        const auto meaningIndent = juce::String::repeatedString (" ", meaningColumn);

        // wrap() puts one space between the lead and the first word.
        if (lead.length() + 2 <= meaningColumn)
            return wrap (lead.paddedRight (' ', meaningColumn - 1), meaning, width, meaningIndent);

        auto lines = wrap (meaningIndent, meaning, width, meaningIndent);
        lines.insert (0, lead);
        return lines;
    }
}
