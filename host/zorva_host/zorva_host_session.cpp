// The zorva_host module's helper-session layer, one translation unit, compiled into the host's target with its JUCE settings.

#define ZORVA_HOST_MODULE_SOURCE 1
#include "zorva_host.h"

#if JUCE_PLUGINHOST_VST3
#include "zorva/session/HelperSession.cpp"
#include "zorva/session/KeptLogs.cpp"
#include "zorva/session/ScannerPostMortem.cpp"
#include "zorva/session/ScannerStartup.cpp"
#endif
