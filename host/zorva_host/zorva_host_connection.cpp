// The zorva_host module's connection layer, one translation unit, compiled into the host's target with its JUCE settings.

#include "zorva_host.h"

#include "zorva/connection/ScannerConnection.cpp"
