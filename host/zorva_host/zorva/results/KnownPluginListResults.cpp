#include <zorva/KnownPluginListResults.h>

namespace zorva
{
    bool shouldBlocklist (const FileScanResult& result) noexcept
    {
        return result.failed() && result.saysAnythingAboutTheBundle();
    }

    void addToKnownPluginList (juce::KnownPluginList& list, const FileScanResult& result, juce::Time scannedAt)
    {
        if (shouldBlocklist (result))
        {
            list.addToBlacklist (result.file);
            return;
        }

        const auto modificationTime = juce::File (result.file).getLastModificationTime();

        for (int i = result.plugins.size(); --i >= 0;)
        {
            auto plugin = result.plugins.getReference (i);

            // What KnownPluginList::isListingUpToDate compares with the VST3 format's
            // idea of the file's time, so that a host does not rescan it at once.
            plugin.lastFileModTime = modificationTime;
            plugin.lastInfoUpdateTime = scannedAt;
            list.addType (plugin);
        }
    }

    void reviseKnownPluginList (juce::KnownPluginList& list, const FileScanResult& revised)
    {
        for (auto& type : list.getTypes())
            if (type.fileOrIdentifier == revised.file)
                list.removeType (type);

        addToKnownPluginList (list, revised);
    }
}
