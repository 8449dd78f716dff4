#pragma once

#include <juce_core/juce_core.h>

/** One block from the coordinator, read the way the scanner reads it: the type
    tag, and for a scan request its two strings. Reading stops at the end of the
    block as if a zero byte were there; whatever follows the fields is ignored.
*/
struct CoordinatorRequest
{
    enum class Kind { quit, scan, other };

    static CoordinatorRequest read (const juce::MemoryBlock& block);

    Kind kind = Kind::other;
    juce::String type;
    juce::String formatName;          // "SCNO" only
    juce::String fileOrIdentifier;    // "SCNO" only
};
