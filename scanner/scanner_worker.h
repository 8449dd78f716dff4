#pragma once

#include <zorva/ScannerMessages.h>

#include <functional>

/** The scanner's end of the pipe to its coordinator.

    Blocks arrive on JUCE's connection thread, which only parses, logs and posts:
    each scan request is handed to the message thread, where scans run one at a
    time in arrival order, so that the connection keeps answering pings while a
    plug-in takes its time.
*/
class PluginScannerWorker : public juce::ChildProcessWorker
{
public:
    PluginScannerWorker();
    ~PluginScannerWorker() override;

    void handleMessageFromCoordinator (const juce::MemoryBlock& block) override;
    void handleConnectionMade() override;
    void handleConnectionLost() override;

    void sendError (const juce::String& fileOrIdentifier, const juce::String& message);
    void sendComplete();

    using DescriptionForm = zorva::ScannerMessages::DescriptionForm;

    /** Lists the plug-ins in one file with the named format and replies with a
        "PLUG" (or, when the request asked for it, a "DESC") per plug-in, or an
        "ERR", always followed by "DONE". */
    void scanOnePlugin (const juce::String& formatName, const juce::String& fileOrIdentifier,
                        DescriptionForm form);

    /** Whether this program answers "CHCK" and "UCLS": the checker links plugin_check.cpp and
        factory_classes.cpp, which do, the scanner no_plugin_check.cpp, which leaves them
        unanswered like any unknown type. */
    static bool answersChecks();

    /** Opens and plays one plug-in (plugin_check.cpp) and replies with a "CHKR", then "DONE". */
    void checkOnePlugin (const juce::PluginDescription& description);

    /** Loads a bundle's module without JUCE and asks its factory for the audio classes it
        describes only in UTF-16 (factory_classes.cpp); replies with a "UCLR", or an "ERR" when
        the module cannot be loaded, then "DONE". */
    void findClassesOnlyInUtf16 (const juce::String& fileOrIdentifier);

private:
    void runScanRequest (const juce::String& formatName, const juce::String& fileOrIdentifier, DescriptionForm form);
    void sendPluginDescription (const juce::PluginDescription& description, DescriptionForm form);
    void sendMessage (const std::function<void (juce::OutputStream&)>& writeFields);

    juce::AudioPluginFormatManager formatManager;

    JUCE_DECLARE_NON_COPYABLE (PluginScannerWorker)
};
