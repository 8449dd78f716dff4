#include "scanner_worker.h"

// The scanner itself only lists plug-ins; zorva-plugin-checker links plugin_check.cpp and
// factory_classes.cpp instead.
bool PluginScannerWorker::answersChecks()
{
    return false;
}

void PluginScannerWorker::checkOnePlugin (const juce::PluginDescription&)
{
}

void PluginScannerWorker::findClassesOnlyInUtf16 (const juce::String&)
{
}
