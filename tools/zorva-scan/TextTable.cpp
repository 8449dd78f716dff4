#include "TextTable.h"
#include "TerminalLayout.h"

#include <zorva/ControlCharacters.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace
{
    juce::String escapeForTerminal (const juce::String& text)
    {
        return zorva::ControlCharacters::escape (text, zorva::ControlCharacters::terminal);
    }

    /** The path's endings from each '/' on, the last first ("/Foo.vst3", "/one/Foo.vst3", ...),
        then the whole path, found in one walk over it. */
    std::vector<juce::String> endingsOf (const juce::String& path)
    {
        std::vector<juce::String::CharPointerType> slashes;

        for (auto p = path.getCharPointer(); ! p.isEmpty(); ++p)
            if (*p == '/')
                slashes.push_back (p);

        std::vector<juce::String> endings;

        // A leading '/' starts the whole path, which comes last anyway.
        for (auto slash = slashes.rbegin(); slash != slashes.rend() && *slash != path.getCharPointer(); ++slash)
            endings.emplace_back (*slash);

        endings.push_back (path);
        return endings;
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

    // Joined once at the end: a juce::String grows only by what each append needs, so
    // appending line after line would copy the whole table again for every row.
    juce::StringArray lines;
    lines.ensureStorageAllocated (rows.size() + 1);
    juce::StringArray cells;

    for (const auto& row : rows)
    {
        cells.clearQuick();

        for (int i = 0; i < row.size(); ++i)
        {
            const auto cell = cuts[(size_t) i] == Cut::atStart ? cutPath (row[i], fitted[i])
                                                               : TerminalLayout::cutEnd (row[i], fitted[i]);
            cells.add (i + 1 < row.size() ? cell.paddedRight (' ', fitted[i] + gap) : cell);
        }

        lines.add (cells.joinIntoString ({}).trimEnd());
    }

    if (! lines.isEmpty())
        lines.add ({});

    return lines.joinIntoString ("\n");
}

int TextTable::getLeastPathWidth (const juce::StringArray& paths)
{
    std::unordered_set<juce::String> distinct;

    for (const auto& path : paths)
        distinct.insert (escapeForTerminal (path));

    // How many of the paths end in each "/Foo.vst3", "/one/Foo.vst3", ...
    std::vector<std::vector<juce::String>> endingsOfEach;
    std::unordered_map<juce::String, int> pathsEndingIn;

    for (const auto& path : distinct)
        for (const auto& ending : endingsOfEach.emplace_back (endingsOf (path)))
            ++pathsEndingIn[ending];

    int least = 0;

    for (const auto& endings : endingsOfEach)
    {
        for (size_t n = 0; n < endings.size(); ++n)
        {
            const auto& ending = endings[n];
            const auto isWholePath = n + 1 == endings.size();

            if (isWholePath || pathsEndingIn[ending] == 1)
            {
                least = juce::jmax (least, isWholePath ? ending.length() : ending.length() + 1);   // and the ellipsis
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
