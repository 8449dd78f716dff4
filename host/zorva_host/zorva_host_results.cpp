// The zorva_host module's results layer, one translation unit, compiled into the host's target with its JUCE settings.

#define ZORVA_HOST_MODULE_SOURCE 1
#include "zorva_host.h"

#if JUCE_PLUGINHOST_VST3
#include "zorva/results/CacheFileIo.cpp"
#include "zorva/results/CachedScan.cpp"
#include "zorva/results/KnownPluginListResults.cpp"
#include "zorva/results/ModuleStamp.cpp"
#include "zorva/results/OutputFile.cpp"
#include "zorva/results/ScanCache.cpp"
#include "zorva/results/ScanCacheFormat.cpp"
#include "zorva/results/ScanResultJson.cpp"
#include "zorva/results/ScanResultReader.cpp"
#include "zorva/results/WorkShares.cpp"
#endif
