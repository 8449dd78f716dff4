#pragma once

#include <juce_core/juce_core.h>

namespace zorva
{
    /** What is wrong with a cache file, found while reading or parsing it, before where the
        file lies decides what that means (ScanCache::load()). */
    struct CacheFileCheck
    {
        enum class Trouble
        {
            none,
            notAFile,
            notACache,
            damaged,
            laterVersion,
            untrusted,
            unreadable
        };

        Trouble trouble = Trouble::none;
        juce::Result problem = juce::Result::ok();   // fails with what is wrong, as "is a FIFO, not a regular file"

        static CacheFileCheck fail (Trouble trouble, const juce::String& problem)
        {
            return { trouble, juce::Result::fail (problem) };
        }

        bool wasOk() const noexcept { return trouble == Trouble::none; }
    };
}
