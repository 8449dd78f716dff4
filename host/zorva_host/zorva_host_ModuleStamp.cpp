// One of the zorva_host module's translation units, compiled into the host's target with its JUCE settings.
// Each source has its own, so that file-local helpers of different sources never meet.

#include "zorva_host.h"
#include "zorva/results/ModuleStamp.cpp"
