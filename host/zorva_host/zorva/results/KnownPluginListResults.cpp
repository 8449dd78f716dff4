/*
 * Turns scan results into entries of a juce::KnownPluginList. One rule decides whether a bundle
 * goes into the blocklist, and the per-plug-in test it relies on also decides which types are left
 * out of the list. A revised result first drops the bundle's old types and then takes the same
 * path as a new one.
 */
#include <zorva/results/KnownPluginListResults.h>

namespace zorva
{
    bool shouldBlocklist (const FileScanResult& result) noexcept
    {
        if (result.failed())
            return result.saysAnythingAboutTheBundle();

        // Without this the loop below would run zero times, and a clean scan that listed nothing
        // would be blocklisted.
        if (result.plugins.isEmpty())
            return false;

        for (int i = 0; i < result.plugins.size(); ++i)
            if (! failedItsCheck (result, i))
                return false;

        return true;
    }

    bool failedItsCheck (const FileScanResult& result, int pluginIndex) noexcept
    {
        // An index past the end of checks counts as not failed, so a result without checks keeps
        // all its plug-ins.
        return juce::isPositiveAndBelow (pluginIndex, (int) result.checks.size())
            && result.checks[(size_t) pluginIndex].outcome == PluginCheckResult::Outcome::failed;
    }

    void addToKnownPluginList (juce::KnownPluginList& list, const FileScanResult& result, juce::Time scannedAt)
    {
        if (shouldBlocklist (result))
            list.addToBlacklist (result.file);

        if (result.failed())
            return;

        const auto modificationTime = juce::File (result.file).getLastModificationTime();

        // Last to first, because addType puts each new type first: A, B, C go in as C, B, A and
        // read A, B, C.
        for (int i = result.plugins.size(); --i >= 0;)
        {
            if (failedItsCheck (result, i))
                continue;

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
        // getTypes() returns a copy, so removing types does not disturb the loop.
        for (auto& type : list.getTypes())
            if (type.fileOrIdentifier == revised.file)
                list.removeType (type);

        addToKnownPluginList (list, revised);
    }
}
