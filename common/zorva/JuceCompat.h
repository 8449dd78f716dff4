#pragma once

// Everything that differs between the JUCE we build against (Debian's 7.0.5) and
// JUCE 8 lives here, so that moving to JUCE 8 touches only this header.
//
//  - JUCE 8 splits the format classes into a headless module
//    (juce_audio_processors_headless, VST3PluginFormatHeadless); 7.0.5 has
//    neither, and its VST3PluginFormat is the complete format.
//  - JUCE 8's AudioPluginFormatManager::addFormat takes a std::unique_ptr;
//    7.0.5's takes a raw pointer and assumes ownership of it.
//  - juce::NamedPipe's files are named by a private rule (namedPipeFiles), which
//    the scanner's own writes to its pipe follow.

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

    /** What juce::NamedPipe makes of a pipe's name: the path before its FIFOs' "_in" and "_out".
        An absolute name is used as it is, any other is a file in /tmp. */
    inline juce::String namedPipeFiles (const juce::String& pipeName)
    {
        return juce::File::isAbsolutePath (pipeName) ? pipeName : "/tmp/" + juce::File::createLegalFileName (pipeName);
    }
}
