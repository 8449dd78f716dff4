#pragma once

// What JUCE itself makes of a plug-in file, scanned in this process, and descriptions as text
// that tests compare: every attribute of PluginDescription::createXml() but the two times,
// which each host sets itself.

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <vector>

namespace zorva::test
{
    /** One description's createXml() attributes, "name=value" a line in attribute order,
        without fileTime and infoUpdateTime. */
    inline juce::String describeWithoutTimes (const juce::XmlElement& plugin)
    {
        juce::String text;

        for (int i = 0; i < plugin.getNumAttributes(); ++i)
            if (const auto name = plugin.getAttributeName (i); name != "fileTime" && name != "infoUpdateTime")
                text << name << "=" << plugin.getAttributeValue (i) << "\n";

        return text;
    }

    inline juce::String describeWithoutTimes (const juce::PluginDescription& description)
    {
        return describeWithoutTimes (*description.createXml());
    }

    /** Several descriptions in an order of their own (by their text), so that lists
        filled in different orders compare equal. */
    template <typename Descriptions>
    juce::String describeAllWithoutTimes (const Descriptions& descriptions)
    {
        std::vector<juce::String> texts;

        for (const auto& description : descriptions)
            texts.push_back (describeWithoutTimes (description));

        std::sort (texts.begin(), texts.end());

        juce::String text;

        for (const auto& t : texts)
            text << t << "--\n";

        return text;
    }

    /** JUCE's VST3 format's own descriptions of a file, made in this process. */
    inline juce::Array<juce::PluginDescription> scanInProcess (const juce::String& file)
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, file);

        juce::Array<juce::PluginDescription> descriptions;

        for (auto* d : found)
            descriptions.add (*d);

        return descriptions;
    }

    /** The bundles Debian's zam-plugins installs in /usr/lib/vst3, in path order; none without it. */
    inline juce::StringArray installedZamBundles()
    {
        juce::StringArray paths;

        for (const auto& bundle : juce::File ("/usr/lib/vst3").findChildFiles (juce::File::findDirectories, false, "Za*.vst3"))
            paths.add (bundle.getFullPathName());

        paths.sort (false);
        return paths;
    }

    /** The zam-plugins LV2 bundles Debian installs (zam-plugins), sorted; none when it is not installed. */
    inline juce::StringArray installedZamLv2Bundles()
    {
        juce::StringArray paths;

        for (const auto& bundle : juce::File ("/usr/lib/lv2").findChildFiles (juce::File::findDirectories, false, "Za*.lv2"))
            paths.add (bundle.getFullPathName());

        paths.sort (false);
        return paths;
    }
}
