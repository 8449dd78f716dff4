#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/** Left-aligned columns, two spaces apart, the last one unpadded, in a given width.
    When the rows are wider, the table is cut in stages, each a set of columns and the
    width each may be cut down to: within a stage the widest column loses a column at
    a time, and the next stage starts only when the last one is used up. A name is cut
    at its end, a path at its start (at a '/', so that it keeps the folders and the
    bundle that tell it from the others); the cuts are marked with an ellipsis. Cells
    are shown with their control characters escaped.
*/
class TextTable
{
public:
    enum class Cut
    {
        atEnd,
        atStart
    };

    struct Stage
    {
        std::vector<std::pair<int, int>> columnsAndLeastWidths;
    };

    TextTable (std::vector<Cut> howEachColumnIsCut, std::vector<Stage> cuttingStages);

    void addRow (juce::StringArray cells);

    juce::String toString (int maxWidth) const;

    /** The least width a column of these paths, cut at their start, may have: enough for
        "…/" and the bundle's name, and for as many of the folders above it as tell two
        paths with the same ending apart ("…/one/Foo.vst3", "…/two/Foo.vst3"). Counted as the
        table counts, with control characters escaped. */
    static int getLeastPathWidth (const juce::StringArray& paths);

private:
    static constexpr int gap = 2;

    static juce::String cutPath (const juce::String& path, int width);
    juce::Array<int> fitWidths (int maxWidth) const;

    const std::vector<Cut> cuts;
    const std::vector<Stage> stages;
    juce::Array<juce::StringArray> rows;
    juce::Array<int> widths;
};
