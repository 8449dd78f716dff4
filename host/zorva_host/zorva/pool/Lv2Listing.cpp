/*
 * Turns LV2 bundle paths into scan results in two steps. JUCE's LV2 format first searches the
 * folders the bundles lie in; then each URI that Lv2Bundles::findPluginUris() reads from a bundle
 * is looked up in that same format object. The search has to come first, because a URI alone does
 * not say where its bundle is.
 */
#include <zorva/pool/Lv2Listing.h>
#include <zorva/discovery/Lv2Bundles.h>
#include <zorva/ScannerMessages.h>

namespace zorva
{
    bool Lv2Listing::isOneOf (const juce::FileSearchPath& folders, const juce::File& folder)
    {
        for (int i = 0; i < folders.getNumPaths(); ++i)
            if (folders[i] == folder)
                return true;

        return false;
    }

    std::vector<FileScanResult> Lv2Listing::list (const juce::StringArray& bundlePaths, const ListedCallback& onListed)
    {
        std::vector<FileScanResult> results;

#if JUCE_PLUGINHOST_LV2
        // One format for all: it reads the standard folders once, and these bundles' other folders
        // (one read twice, lilv warns of each of its plug-ins).
        juce::LV2PluginFormat format;
        const auto standard = format.getDefaultLocationsToSearch();
        juce::FileSearchPath folders;

        // Two bundles in /opt/x add that folder once; a bundle in a default location adds nothing.
        for (const auto& path : bundlePaths)
            if (const auto folder = juce::File (path).getParentDirectory(); ! isOneOf (standard, folder))
                folders.addIfNotAlreadyThere (folder);

        // Called for what it loads into the format; the URIs it returns are not needed.
        format.searchPathsForPlugins (folders, true, false);
#endif

        for (const auto& path : bundlePaths)
        {
            // Times this bundle's own lookup; the shared search above is in no result's
            // scanSeconds.
            const auto start = juce::Time::getMillisecondCounterHiRes();
            FileScanResult result;
            result.file = path;

#if JUCE_PLUGINHOST_LV2
            for (const auto& uri : Lv2Bundles::findPluginUris (juce::File (path)))
            {
                juce::OwnedArray<juce::PluginDescription> found;
                format.findAllTypesForFile (found, uri);

                for (auto* description : found)
                    result.plugins.add (*description);
            }

            // Also reached when the bundle names URIs but the format describes none of them.
            if (result.plugins.isEmpty())
            {
                result.outcome = FileScanResult::Outcome::reportedError;
                result.failureReason = ScannerMessages::noPluginsFoundError;
            }
#else
            result.outcome = FileScanResult::Outcome::reportedError;
            result.failureReason = noLv2HostingReason;
#endif

            result.scanSeconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
            results.push_back (std::move (result));

            // The result is stored before the callback is asked, so a false at the second of three
            // bundles still returns two results.
            if (onListed != nullptr && ! onListed (results.back()))
                break;
        }

        return results;
    }
}
