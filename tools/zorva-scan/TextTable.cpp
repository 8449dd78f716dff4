#include "TextTable.h"
#include "TerminalLayout.h"

#include <zorva/ControlCharacters.h>

#include <map>
#include <set>

namespace
{
    juce::String escapeForTerminal (const juce::String& text)
    {
        return zorva::ControlCharacters::escape (text, zorva::ControlCharacters::terminal);
    }

    /** The path's ending from its n-th '/' from the end on: "/Foo.vst3" for 1. */
    juce::String endingAfterSlashes (const juce::String& path, int n)
    {
        auto start = path.length();

        for (int i = 0; i < n && start > 0; ++i)
            start = path.substring (0, start).lastIndexOfChar ('/');

        return path.substring (juce::jmax (0, start));
    }
}

TextTable::TextTable (std::vector<Cut> howEachColumnIsCut, std::vector<Stage> cuttingStages)
    : cuts (std::move (howEachColumnIsCut)), stages (std::move (cuttingStages))
{
}

void TextTable::addRow (juce::StringArray cells)
{
    jassert ((size_t) cells.size() == cuts.size());

    for (auto& cell : cells)
        cell = escapeForTerminal (cell);

    for (int i = 0; i < cells.size(); ++i)
    {
        if (i >= widths.size())
            widths.add (0);

        widths.set (i, juce::jmax (widths[i], cells[i].length()));
    }

    rows.add (std::move (cells));
}

juce::String TextTable::toString (int maxWidth) const
{
    const auto fitted = fitWidths (maxWidth);
    juce::String text;

    for (const auto& row : rows)
    {
        juce::String line;

        for (int i = 0; i < row.size(); ++i)
        {
            const auto cell = cuts[(size_t) i] == Cut::atStart ? cutPath (row[i], fitted[i])
                                                               : TerminalLayout::cutEnd (row[i], fitted[i]);
            line << (i + 1 < row.size() ? cell.paddedRight (' ', fitted[i] + gap) : cell);
        }

        text << line.trimEnd() << "\n";
    }

    return text;
}

int TextTable::getLeastPathWidth (const juce::StringArray& paths)
{
    std::set<juce::String> distinct;

    for (const auto& path : paths)
        distinct.insert (escapeForTerminal (path));

    // How many of the paths end in each "/Foo.vst3", "/one/Foo.vst3", ...
    std::map<juce::String, int> pathsEndingIn;

    for (const auto& path : distinct)
        for (int n = 1; n == 1 || endingAfterSlashes (path, n - 1) != path; ++n)
            ++pathsEndingIn[endingAfterSlashes (path, n)];

    int least = 0;

    for (const auto& path : distinct)
    {
        for (int n = 1;; ++n)
        {
            const auto ending = endingAfterSlashes (path, n);

            if (ending == path || pathsEndingIn[ending] == 1)
            {
                least = juce::jmax (least, ending == path ? path.length() : ending.length() + 1);   // and the ellipsis
                break;
            }
        }
    }

    return least;
}

juce::String TextTable::cutPath (const juce::String& path, int width)
{
    const auto cut = TerminalLayout::cutStart (path, width);

    if (cut == path)
        return cut;

    // "…st3/Foo.vst3" says less than "…/Foo.vst3".
    const auto slash = cut.indexOfChar ('/');
    return slash > 1 ? cut.substring (0, 1) + cut.substring (slash) : cut;
}

juce::Array<int> TextTable::fitWidths (int maxWidth) const
{
    auto fitted = widths;
    auto excess = gap * juce::jmax (0, fitted.size() - 1) - maxWidth;

    for (auto w : fitted)
        excess += w;

    for (const auto& stage : stages)
    {
        for (; excess > 0; --excess)
        {
            int widest = -1;

            for (const auto& [column, leastWidth] : stage.columnsAndLeastWidths)
                if (fitted[column] > leastWidth && (widest < 0 || fitted[column] > fitted[widest]))
                    widest = column;

            if (widest < 0)
                break;

            fitted.set (widest, fitted[widest] - 1);
        }
    }

    // Past the last stage, a terminal too narrow for this table: its rows wrap.
    return fitted;
}
