#include "checker_requests.h"
#include "scanner_application.h"

#include <zorva/JuceCompat.h>

#include <cstdlib>

static_assert (JUCE_PLUGINHOST_LV2, "the checker is built against its own JUCE, which hosts LV2 (juce/CMakeLists.txt)");

namespace CheckerFormats
{
    bool isOneOf (const juce::FileSearchPath& folders, const juce::File& folder)
    {
        for (int i = 0; i < folders.getNumPaths(); ++i)
            if (folders[i] == folder)
                return true;

        return false;
    }
}

// Besides VST3, the checker opens LV2 plug-ins, by their URI. JUCE's LV2 format reads the Turtle
// files of the bundles in its default folders (~/.lv2, /usr/lib/lv2, /usr/local/lib/lv2), but not
// LV2_PATH, where a host names the others; those it reads here, so that a plug-in the host listed
// from its LV2_PATH is one the checker finds. Reading them runs no plug-in code.
void CheckerRequestHandler::addFormats (juce::AudioPluginFormatManager& formatManager)
{
    auto lv2 = std::make_unique<juce::LV2PluginFormat>();

    if (const char* path = std::getenv ("LV2_PATH"); path != nullptr && *path != 0)
    {
        const auto standard = lv2->getDefaultLocationsToSearch();
        juce::FileSearchPath folders;

        // A folder read twice makes lilv warn of each of its plug-ins.
        for (const auto& folder : juce::StringArray::fromTokens (juce::String::fromUTF8 (path), ":", ""))
            if (folder.isNotEmpty() && juce::File::isAbsolutePath (folder) && ! CheckerFormats::isOneOf (standard, juce::File (folder)))
                folders.addIfNotAlreadyThere (juce::File (folder));

        lv2->searchPathsForPlugins (folders, true, false);
    }

    zorva::juceCompat::addFormat (formatManager, std::move (lv2));
    log ("[Scanner] Registered LV2 format");
}
