// The zorva_host module's checking layer, one translation unit, compiled into the host's target with its JUCE settings.

#define ZORVA_HOST_MODULE_SOURCE 1
#include "zorva_host.h"

#if JUCE_PLUGINHOST_VST3
#include "zorva/checking/CheckerSession.cpp"
#include "zorva/checking/FileCheckTime.cpp"
#include "zorva/checking/MemoryCheck.cpp"
#include "zorva/checking/PluginChecker.cpp"
#endif
