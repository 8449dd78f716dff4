// The zorva_host module's bundle discovery, one translation unit, compiled into the host's target with its JUCE settings.

#define ZORVA_HOST_MODULE_SOURCE 1
#include "zorva_host.h"

#if JUCE_PLUGINHOST_VST3
#include "zorva/discovery/BundleFinder.cpp"
#include "zorva/discovery/GoneFile.cpp"
#include "zorva/discovery/Lv2Bundles.cpp"
#endif
