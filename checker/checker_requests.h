#pragma once

#include "scanner_worker.h"

/** The checker's answers to the requests that the scanner leaves unanswered: "CHCK", which
    opens and plays a plug-in (plugin_check.cpp), and "UCLS", which asks a module's factory for
    the classes JUCE cannot list (factory_classes.cpp). */
class CheckerRequestHandler final : public PluginScannerWorker::CheckerRequests
{
public:
    CheckerRequestHandler();   // logs how the checker's heap was patterned

    void checkOnePlugin (PluginScannerWorker& worker, const juce::PluginDescription& description, int memoryBoundMegabytes) override;
    void findClassesOnlyInUtf16 (PluginScannerWorker& worker, const juce::String& fileOrIdentifier) override;
    void addFormats (juce::AudioPluginFormatManager& formatManager) override;
};
