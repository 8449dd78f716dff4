#pragma once

#include <juce_core/juce_core.h>

namespace zorva
{
    /** LV2 bundles: folders named *.lv2 whose manifest.ttl says what plug-ins they hold. A
        plug-in is known by its URI; listing one reads only the bundle's Turtle files and runs
        none of its code, so bundles are listed in the host's process (ScanPool) and only
        checked in a checker.
    */
    class Lv2Bundles
    {
    public:
        /** The folders of LV2_PATH (':' between them), else ~/.lv2, /usr/local/lib/lv2 and
            /usr/lib/lv2: where LV2 hosts look. */
        static juce::StringArray getStandardFolders();

        /** A folder named *.lv2 that holds a manifest.ttl. */
        static bool isBundle (const juce::File& file);

        /** Each path is a bundle or a folder whose bundles are its children, as in an LV2 folder.
            With no paths, the standard folders that exist. Absolute paths, each once, sorted;
            a path that does not exist is an error. */
        struct Found
        {
            juce::StringArray bundles, errors;
        };

        static Found find (const juce::StringArray& paths);

        /** The URIs of the plug-ins the bundle's manifest names, in its order; none when it
            names none or cannot be read. Needs JUCE's LV2 hosting (its lilv). */
        static juce::StringArray findPluginUris (const juce::File& bundle);
    };
}
