// The zorva_cache module's scan cache and JSON, one translation unit, compiled into the host's target with its JUCE settings.

#define ZORVA_HOST_MODULE_SOURCE 1
#include "zorva_cache.h"

#if JUCE_PLUGINHOST_VST3
#include "zorva/cache/CacheFileIo.cpp"
#include "zorva/cache/CachedScan.cpp"
#include "zorva/cache/ModuleStamp.cpp"
#include "zorva/cache/OutputFile.cpp"
#include "zorva/cache/ScanCache.cpp"
#include "zorva/cache/ScanCacheFormat.cpp"
#include "zorva/cache/ScanCacheIndex.cpp"
#include "zorva/cache/ScanResultJson.cpp"
#include "zorva/cache/ScanResultReader.cpp"
#include "zorva/cache/WorkShares.cpp"
#endif
