/*******************************************************************************
 The header of the zorva_host JUCE module.

 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 zorva_host
  vendor:             zorva
  version:            0.8.0
  name:               ZORVA Plugin Scanner host library
  description:        Scans VST3 plug-ins out of process for a KnownPluginList, and whole folders in parallel.
  minimumCppStandard: 17
  dependencies:       juce_audio_processors juce_events
  searchpaths:        .

 END_JUCE_MODULE_DECLARATION

*******************************************************************************/

#pragma once
#define ZORVA_HOST_H_INCLUDED

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

// The scanner opens VST3 plug-ins only, and the module hands their descriptions to
// JUCE's VST3 format, which is compiled out without VST3 hosting. Only the host's own
// sources are told: the module's translation units then compile to nothing, so that the
// error is not repeated for each of them.
#if ! JUCE_PLUGINHOST_VST3
#if ! ZORVA_HOST_MODULE_SOURCE
#error "zorva_host needs VST3 hosting: build the host with JUCE_PLUGINHOST_VST3=1 (e.g. target_compile_definitions(MyHost PRIVATE JUCE_PLUGINHOST_VST3=1))"
#endif
#else

// The public API: the headers below, each beside its source in the layer it belongs to.
// Every other header in zorva/ is the module's own; README.md has the map. The scan cache
// and the JSON forms of results are a module of their own, zorva_cache.
#include <zorva/results/PluginCheckResult.h>
#include <zorva/results/FileScanResult.h>
#include <zorva/results/KnownPluginListResults.h>
#include <zorva/discovery/BundleFinder.h>
#include <zorva/discovery/Lv2Bundles.h>
#include <zorva/process/ScannerLocation.h>
#include <zorva/session/KeptLogs.h>
#include <zorva/checking/PluginChecker.h>
#include <zorva/pool/ScanOptions.h>
#include <zorva/pool/ScanPool.h>
#include <zorva/pool/OutOfProcessScanner.h>
#endif
