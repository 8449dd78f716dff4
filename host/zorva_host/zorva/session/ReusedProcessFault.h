#pragma once

#include <juce_core/juce_core.h>

namespace zorva
{
    /** How a scanner or checker that had served others says what it did. A process that served
        others before it crashed or hung may have been killed by one of them, so the work it died
        in is done again alone in a fresh process, and only a second failure is its own; this is
        the note of work that then passed alone.
    */
    struct ReusedProcessFault
    {
        const char* process;     // "the scanner"
        const char* otherOne;    // "other file"
        const char* otherMany;   // "other files"
        const char* doneAlone;   // "scanned alone"

        /** "the scanner crashed (signal 11) while scanning this file, after 1 other file; scanned
            alone it passed, so it is not blamed" */
        juce::String describeNotReproduced (const juce::String& failure, const juce::String& during, int numEarlier) const
        {
            return juce::String (process) + " " + failure + " " + during + ", after " + juce::String (numEarlier) + " "
                 + (numEarlier == 1 ? otherOne : otherMany) + "; " + doneAlone + " it passed, so it is not blamed";
        }
    };
}
