#pragma once

#include <zorva/results/FileScanResult.h>

#include <functional>
#include <vector>

namespace zorva
{
    /** Lists LV2 bundles in this process, as JUCE's LV2 format describes their plug-ins (each
        PluginDescription's fileOrIdentifier its URI): it reads their Turtle files, and runs none
        of their code, so no scanner is needed. A bundle that names no plug-in is reportedError
        with ScannerMessages::noPluginsFoundError, as a VST3 bundle is. In a host built without
        LV2 hosting, each is reportedError with noLv2HostingReason.

        Each bundle is handed to onListed as soon as it is listed; when that returns false, the
        bundles not yet listed are left out. */
    struct Lv2Listing
    {
        using ListedCallback = std::function<bool (const FileScanResult&)>;

        static std::vector<FileScanResult> list (const juce::StringArray& bundlePaths, const ListedCallback& onListed = {});

        /** Whether the folder is one of these, as JUCE's LV2 format's default locations name it. */
        static bool isOneOf (const juce::FileSearchPath& folders, const juce::File& folder);

        static constexpr const char* noLv2HostingReason = "this host is built without LV2 hosting (JUCE_PLUGINHOST_LV2)";
    };
}
