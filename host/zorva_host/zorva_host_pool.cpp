// The zorva_host module's pool layer, one translation unit, compiled into the host's target with its JUCE settings.

#define ZORVA_HOST_MODULE_SOURCE 1
#include "zorva_host.h"

#if JUCE_PLUGINHOST_VST3
#include "zorva/pool/ScanOptions.cpp"
#include "zorva/pool/ScanCalls.cpp"
#include "zorva/pool/ListenerSlot.cpp"
#include "zorva/pool/PerThreadResults.cpp"
#include "zorva/pool/WorkerThreads.cpp"
#include "zorva/pool/PoolCore.cpp"
#include "zorva/pool/StartFailureCounter.cpp"
#include "zorva/pool/ScanSchedule.cpp"
#include "zorva/pool/Lv2Listing.cpp"
#include "zorva/pool/ScanPool.cpp"
#include "zorva/pool/OutOfProcessScanner.cpp"
#endif
