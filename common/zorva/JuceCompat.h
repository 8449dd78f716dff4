#pragma once

// Everything that differs between the JUCE we build against (Debian's 7.0.5) and
// JUCE 8 lives here, so that moving to JUCE 8 touches only this header.
//
//  - JUCE 8 splits the format classes into a headless module
//    (juce_audio_processors_headless, VST3PluginFormatHeadless); 7.0.5 has
//    neither, and its VST3PluginFormat is the complete format.
//  - JUCE 8's AudioPluginFormatManager::addFormat takes a std::unique_ptr;
//    7.0.5's takes a raw pointer and assumes ownership of it.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace zorva::juceCompat
{
    /** Hands a format to the manager, which owns it from then on. */
    inline void addFormat (juce::AudioPluginFormatManager& manager,
                           std::unique_ptr<juce::AudioPluginFormat> format)
    {
#if JUCE_MAJOR_VERSION >= 8
        manager.addFormat (std::move (format));
#else
        manager.addFormat (format.release());
#endif
    }
}
