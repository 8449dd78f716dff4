// The reference for the checker's verdicts: the very steps of a check (checker/check_run.h), run
// in this one process as a plain JUCE host runs a plug-in. No pipe, no patterned heap, no memory
// watch: what fails here fails in a host, and a crash kills this process, which its caller sees
// as the signal it died of.
//
//   zorva-check-in-process <LV2 URI, or VST3 bundle> [plug-in name]
//
// Prints "step <name>" as each step begins, then "ok", or "failed at <step>: <failure>"; the exit
// status is 0, 1, or 2 for a plug-in that is not found (or, of a file with several, not named).
// After a crash, the last step printed is the one it crashed in.

#include <check_run.h>

#include <iostream>

namespace
{
    /** Names each step as it begins, before the plug-in can crash in it; the rest a plain host does without. */
    class PlainHost final : public PluginCheck::CheckEnvironment
    {
    public:
        void beginStep (const char* step) override
        {
            current = step;
            std::cout << "step " << step << std::endl;
        }

        void endStep (const char*) override {}
        void useHeapPattern (HeapPattern) override {}
        void patternStack() override {}
        void log (const std::string&) override {}

        const char* current = zorva::ScannerMessages::CheckStep::create;
    };

    std::unique_ptr<juce::PluginDescription> findPlugin (juce::AudioPluginFormatManager& formats, const juce::String& file,
                                                         const juce::String& name)
    {
        juce::OwnedArray<juce::PluginDescription> found;

        for (int i = 0; i < formats.getNumFormats(); ++i)
            if (auto* format = formats.getFormat (i); format->fileMightContainThisPluginType (file))
                format->findAllTypesForFile (found, file);

        for (auto* plugin : found)
            if (name.isEmpty() ? found.size() == 1 : plugin->name == name)
                return std::make_unique<juce::PluginDescription> (*plugin);

        return {};
    }
}

int main (int argc, char* argv[])
{
    if (argc < 2 || argc > 3)
    {
        std::cerr << "usage: zorva-check-in-process <LV2 URI, or VST3 bundle> [plug-in name]\n";
        return 2;
    }

    // The checker runs its checks on JUCE's message thread; so does this, on the main thread.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();

    const auto description = findPlugin (formats, juce::String::fromUTF8 (argv[1]), argc > 2 ? juce::String::fromUTF8 (argv[2]) : juce::String());

    if (description == nullptr)
    {
        std::cerr << "zorva-check-in-process: no such plug-in in " << argv[1] << "\n";
        return 2;
    }

    const auto createInstance = [&] {
        juce::String error;
        auto instance = formats.createPluginInstance (*description, PluginCheck::firstRate, PluginCheck::firstBlockSize, error);

        if (instance == nullptr)
            throw PluginCheck::StepFailure { error.isNotEmpty() ? error : juce::String ("the plug-in could not be created") };

        return instance;
    };

    zorva::ScannerMessages::CheckReport report;
    PlainHost host;
    juce::String failure;

    try
    {
        PluginCheck::CheckRun (createInstance, description->isInstrument, report, host).run();
    }
    catch (const PluginCheck::StepFailure& stepFailure)
    {
        failure = stepFailure.text;
    }
    catch (const std::exception& e)
    {
        failure = "threw an exception: " + juce::String::fromUTF8 (e.what());
    }
    catch (...)
    {
        failure = "threw an exception that is not a std::exception";
    }

    if (failure.isEmpty())
    {
        std::cout << "ok" << std::endl;
        return 0;
    }

    std::cout << "failed at " << host.current << ": " << failure << std::endl;
    return 1;
}
