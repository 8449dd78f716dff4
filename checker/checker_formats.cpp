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

    /** JUCE's LV2 format builds its lilv world as it is made: it reads the Turtle files of every
        bundle in the default folders and writes bundles of its own to a temporary folder, which
        it removes again as it goes. A checker that checks a VST3 plug-in needs none of it, and
        most of a light check's time went there; so the format is made the first time it is
        asked anything but its name, and the check of a VST3 plug-in never makes it (the format
        manager asks a format whose name is not the plug-in's nothing else).

        Besides its default folders, it reads those of LV2_PATH, where a host names the others,
        so that a plug-in the host listed from its LV2_PATH is one the checker finds. Reading
        them runs no plug-in code. Belongs to the message thread, as the checks and scans do. */
    class DeferredLv2Format final : public juce::AudioPluginFormat
    {
    public:
        juce::String getName() const override { return juce::LV2PluginFormat::getFormatName(); }

        void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results, const juce::String& fileOrIdentifier) override
        {
            get().findAllTypesForFile (results, fileOrIdentifier);
        }

        bool fileMightContainThisPluginType (const juce::String& fileOrIdentifier) override
        {
            return get().fileMightContainThisPluginType (fileOrIdentifier);
        }

        juce::String getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier) override
        {
            return get().getNameOfPluginFromIdentifier (fileOrIdentifier);
        }

        bool pluginNeedsRescanning (const juce::PluginDescription& description) override { return get().pluginNeedsRescanning (description); }
        bool doesPluginStillExist (const juce::PluginDescription& description) override { return get().doesPluginStillExist (description); }
        bool canScanForPlugins() const override { return true; }
        bool isTrivialToScan() const override { return true; }

        juce::StringArray searchPathsForPlugins (const juce::FileSearchPath& folders, bool recursive, bool allowAsync) override
        {
            return get().searchPathsForPlugins (folders, recursive, allowAsync);
        }

        juce::FileSearchPath getDefaultLocationsToSearch() override { return get().getDefaultLocationsToSearch(); }

        bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription& description) const override
        {
            return lv2 != nullptr && static_cast<const juce::AudioPluginFormat&> (*lv2).requiresUnblockedMessageThreadDuringCreation (description);
        }

    private:
        // Called on the message thread (by createInstanceFromDescription() or an async creation's
        // message), where the LV2 format creates its instances at once.
        void createPluginInstance (const juce::PluginDescription& description, double initialSampleRate, int initialBufferSize,
                                   PluginCreationCallback callback) override
        {
            juce::String error;
            auto instance = get().createInstanceFromDescription (description, initialSampleRate, initialBufferSize, error);
            callback (std::move (instance), error);
        }

        juce::LV2PluginFormat& get()
        {
            if (lv2 == nullptr)
            {
                lv2 = std::make_unique<juce::LV2PluginFormat>();
                addFoldersOfLv2Path (*lv2);
                log ("[Scanner] Read the LV2 bundles");
            }

            return *lv2;
        }

        static void addFoldersOfLv2Path (juce::LV2PluginFormat& format)
        {
            const char* path = std::getenv ("LV2_PATH");

            if (path == nullptr || *path == 0)
                return;

            const auto standard = format.getDefaultLocationsToSearch();
            juce::FileSearchPath folders;

            // A folder read twice makes lilv warn of each of its plug-ins.
            for (const auto& folder : juce::StringArray::fromTokens (juce::String::fromUTF8 (path), ":", ""))
                if (folder.isNotEmpty() && juce::File::isAbsolutePath (folder) && ! isOneOf (standard, juce::File (folder)))
                    folders.addIfNotAlreadyThere (juce::File (folder));

            format.searchPathsForPlugins (folders, true, false);
        }

        std::unique_ptr<juce::LV2PluginFormat> lv2;
    };
}

// Besides VST3, the checker opens LV2 plug-ins, by their URI.
void CheckerRequestHandler::addFormats (juce::AudioPluginFormatManager& formatManager)
{
    zorva::juceCompat::addFormat (formatManager, std::make_unique<CheckerFormats::DeferredLv2Format>());
    log ("[Scanner] Registered LV2 format");
}
