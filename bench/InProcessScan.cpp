// The baseline the scanner is measured against: JUCE's VST3 format lists the
// plug-ins of every bundle, one after another, in this one process. That is the
// least work a scan can do; everything the scanner costs beyond it is overhead.
//
//   zorva-bench-inprocess [--times] <bundle or folder of bundles>...
//
// --times prints each bundle's scan time ("seconds path"), for comparing file by file.

#include <zorva/JuceCompat.h>

#include <iostream>

namespace
{
    juce::StringArray findBundles (const juce::StringArray& arguments)
    {
        juce::StringArray bundles;

        for (const auto& argument : arguments)
        {
            const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (argument));

            if (file.hasFileExtension ("vst3"))
                bundles.add (file.getFullPathName());
            else
                for (const auto& child : file.findChildFiles (juce::File::findDirectories, false, "*.vst3"))
                    bundles.add (child.getFullPathName());
        }

        bundles.sort (false);
        return bundles;
    }
}

int main (int argc, char* argv[])
{
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    const auto printTimes = arguments.contains ("--times");
    arguments.removeString ("--times");

    const auto bundles = findBundles (arguments);

    if (bundles.isEmpty())
    {
        std::cerr << "usage: zorva-bench-inprocess [--times] <bundle or folder of bundles>...  (no bundle found)\n";
        return 2;
    }

    // The scanner runs its scans on JUCE's message thread; so does this, on the main thread.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::AudioPluginFormatManager formatManager;
    zorva::juceCompat::addFormat (formatManager, std::make_unique<juce::VST3PluginFormat>());
    auto& format = *formatManager.getFormat (0);

    int numPlugins = 0, numEmpty = 0;

    for (const auto& bundle : bundles)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        const auto start = juce::Time::getMillisecondCounterHiRes();
        format.findAllTypesForFile (found, bundle);

        if (printTimes)
            std::cout << juce::String ((juce::Time::getMillisecondCounterHiRes() - start) / 1000.0, 6) << " " << bundle << "\n";

        numPlugins += found.size();
        numEmpty += found.isEmpty() ? 1 : 0;
    }

    std::cout << bundles.size() << " files, " << numPlugins << " plug-ins, " << numEmpty << " without plug-ins\n";
    return 0;
}
