/*******************************************************************************
 The header of the zorva_cache JUCE module.

 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 zorva_cache
  vendor:             zorva
  version:            0.8.0
  name:               ZORVA Plugin Scanner scan cache
  description:        Keeps scan results between runs, scans only what changed, and writes results as JSON.
  minimumCppStandard: 17
  dependencies:       zorva_host
  searchpaths:        .

 END_JUCE_MODULE_DECLARATION

*******************************************************************************/

#pragma once
#define ZORVA_CACHE_H_INCLUDED

// Apart from zorva_host because of what it needs: JSON that stays strict whatever bytes
// plug-ins print (nlohmann's), and a parser fast enough to read the whole cache back on
// every run (simdjson). A host that scans without a cache needs neither.
#include <zorva_host/zorva_host.h>

#if JUCE_PLUGINHOST_VST3
#include <zorva/cache/ScanCache.h>
#include <zorva/cache/CachedScan.h>
#endif
