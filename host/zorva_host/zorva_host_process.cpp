// The zorva_host module's process layer, one translation unit, compiled into the host's target with its JUCE settings.

#define ZORVA_HOST_MODULE_SOURCE 1
#include "zorva_host.h"

#if JUCE_PLUGINHOST_VST3
#include "zorva/process/OutputTail.cpp"
#include "zorva/process/PrivateFolder.cpp"
#include "zorva/process/PrivatePipeDirectory.cpp"
#include "zorva/process/ProcessStat.cpp"
#include "zorva/process/ProcessTree.cpp"
#include "zorva/process/Reaper.cpp"
#include "zorva/process/ScannerLocation.cpp"
#include "zorva/process/ScannerProcess.cpp"
#include "zorva/process/UsableCpus.cpp"
#endif
