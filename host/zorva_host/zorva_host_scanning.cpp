// The zorva_host module's scanning layer, one translation unit, compiled into the host's target with its JUCE settings.

#define ZORVA_HOST_MODULE_SOURCE 1
#include "zorva_host.h"

#if JUCE_PLUGINHOST_VST3
#include "zorva/scanning/BundleFinder.cpp"
#include "zorva/scanning/CulpritSearch.cpp"
#include "zorva/scanning/KeptLogs.cpp"
#include "zorva/scanning/ModuleDiagnosis.cpp"
#include "zorva/scanning/OutOfProcessScanner.cpp"
#include "zorva/scanning/PluginChecker.cpp"
#include "zorva/scanning/ReplyLoop.cpp"
#include "zorva/scanning/ScanPool.cpp"
#include "zorva/scanning/ScanSchedule.cpp"
#include "zorva/scanning/ScannerLocation.cpp"
#include "zorva/scanning/ScannerPostMortem.cpp"
#include "zorva/scanning/ScannerSession.cpp"
#include "zorva/scanning/ScannerStartup.cpp"
#include "zorva/scanning/StartFailureCounter.cpp"
#endif
