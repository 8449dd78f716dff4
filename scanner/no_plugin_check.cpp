#include "scanner_worker.h"

// The scanner itself only lists plug-ins; zorva-plugin-checker links plugin_check.cpp instead.
bool PluginScannerWorker::answersChecks()
{
    return false;
}

void PluginScannerWorker::checkOnePlugin (const juce::PluginDescription&)
{
}
