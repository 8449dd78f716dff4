// The zorva_host module's scanning layer, one translation unit, compiled into the host's target with its JUCE settings.

#define ZORVA_HOST_MODULE_SOURCE 1
#include "zorva_host.h"

#if JUCE_PLUGINHOST_VST3
#include "zorva/scanning/CulpritSearch.cpp"
#include "zorva/scanning/ModuleDiagnosis.cpp"
#include "zorva/scanning/ReplyLoop.cpp"
#include "zorva/scanning/ScannerSession.cpp"
#endif
