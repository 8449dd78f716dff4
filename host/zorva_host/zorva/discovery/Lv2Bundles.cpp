/*
 * Finds LV2 bundle folders on disk and asks lilv which plug-in URIs one of them declares. find()
 * resolves each path against the current directory and takes it as a bundle or as a folder of
 * bundles, falling back to getStandardFolders() when it is given no paths. findPluginUris() works
 * on a single bundle, so its caller runs it once for each path found.
 */
#include "Lv2Bundles.h"

#if JUCE_PLUGINHOST_LV2
#include <lilv/lilv.h>
#endif

#include <cstdlib>

namespace zorva
{
    juce::StringArray Lv2Bundles::getStandardFolders()
    {
        // An empty LV2_PATH counts as unset and gives the default folders.
        if (const char* path = std::getenv ("LV2_PATH"); path != nullptr && *path != 0)
        {
            juce::StringArray folders;

            // "/a::/b:/a" gives /a and /b: the empty token is skipped, since it would resolve to
            // the current directory, and the repeat is dropped.
            for (const auto& folder : juce::StringArray::fromTokens (juce::String::fromUTF8 (path), ":", ""))
                if (folder.isNotEmpty())
                    folders.addIfNotAlreadyThere (juce::File::getCurrentWorkingDirectory().getChildFile (folder).getFullPathName());

            return folders;
        }

        return { juce::File ("~/.lv2").getFullPathName(), "/usr/local/lib/lv2", "/usr/lib/lv2" };
    }

    bool Lv2Bundles::isBundle (const juce::File& file)
    {
        return file.isDirectory() && file.getFileName().endsWithIgnoreCase (".lv2") && file.getChildFile ("manifest.ttl").existsAsFile();
    }

    Lv2Bundles::Found Lv2Bundles::find (const juce::StringArray& paths)
    {
        Found found;
        const auto searchStandardFolders = paths.isEmpty();

        for (const auto& path : searchStandardFolders ? getStandardFolders() : paths)
        {
            const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);

            if (isBundle (file))
            {
                found.bundles.addIfNotAlreadyThere (file.getFullPathName());
            }
            else if (file.isDirectory())
            {
                // Not recursive: in /x, /x/a.lv2 is found but /x/sub/b.lv2 is not.
                for (const auto& child : file.findChildFiles (juce::File::findDirectories, false, "*"))
                    if (isBundle (child))
                        found.bundles.addIfNotAlreadyThere (child.getFullPathName());
            }
            else if (! searchStandardFolders)
            {
                // A missing standard folder is passed over silently, because the user did not name
                // it.
                found.errors.add (path + (file.exists() ? ": not an LV2 bundle or a folder" : ": no such file or folder"));
            }
        }

        found.bundles.sort (false);
        return found;
    }

    juce::StringArray Lv2Bundles::findPluginUris (const juce::File& bundle)
    {
        juce::StringArray uris;

#if JUCE_PLUGINHOST_LV2
        // A world of this bundle alone: the plug-ins it names, not those of the folders around it.
        auto* world = lilv_world_new();

        if (world == nullptr)
            return uris;

        // lilv expects a bundle's URI to end in a slash, as the base for the relative names in its
        // manifest.
        const auto path = juce::File::addTrailingSeparator (bundle.getFullPathName());
        auto* bundleUri = lilv_new_file_uri (world, nullptr, path.toRawUTF8());
        lilv_world_load_bundle (world, bundleUri);

        const auto* plugins = lilv_world_get_all_plugins (world);

        // Each URI is copied into a juce::String here because lilv's own strings go with the world
        // freed below.
        LILV_FOREACH (plugins, i, plugins)
            uris.add (juce::String::fromUTF8 (lilv_node_as_uri (lilv_plugin_get_uri (lilv_plugins_get (plugins, i)))));

        lilv_node_free (bundleUri);
        lilv_world_free (world);
#else
        juce::ignoreUnused (bundle);
#endif

        return uris;
    }
}
