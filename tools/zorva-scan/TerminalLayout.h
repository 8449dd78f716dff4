#pragma once

#include <juce_core/juce_core.h>

/** How wide zorva-scan's output may be, and text made to fit that width. Widths are
    counted in code points, which is one column each for the text plug-ins usually have.
*/
namespace TerminalLayout
{
    /** The width of what is printed on stdout: $COLUMNS when it is set to a number, else the
        terminal's width when stdout is one, else 80. */
    int getStandardOutputWidth();

    /** The width of the terminal on this descriptor, or 80 when it is none or does not say. */
    int getTerminalWidth (int fd);

    /** At most width columns: the end cut off and marked with an ellipsis ("Long na…"), with
        no space left before it ("Zorva…", not "Zorva …"). */
    juce::String cutEnd (const juce::String& text, int width);

    /** At most width columns: the start cut off and marked with an ellipsis ("…/Foo.vst3"),
        so that what tells one path from another stays. */
    juce::String cutStart (const juce::String& text, int width);

    /** lead, then text, on lines of at most width columns: text is broken at spaces onto
        lines that start with nextIndent. lead (e.g. "  <path>:") is never broken, so that a
        path can still be copied, nor is a word wider than a line; either may make its line
        wider. */
    juce::StringArray wrap (const juce::String& lead, const juce::String& text, int width,
                            const juce::String& nextIndent);

    /** A term and what it means, as an option in a help text or a heading in a legend: the term
        after indent spaces, the meaning wrapped from meaningColumn on, on the term's line when
        the term leaves two spaces before that column, else from the next line. */
    juce::StringArray wrapDefinition (const juce::String& term, const juce::String& meaning, int indent,
                                      int meaningColumn, int width);
}
