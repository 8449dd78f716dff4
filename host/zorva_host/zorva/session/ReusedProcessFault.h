#pragma once

#include <juce_core/juce_core.h>

namespace zorva
{
    /** How a scanner or checker that had served others says what it did. A process that served
        others before it crashed or hung may have been killed by one of them, and one that failed
        a request may have been misled by what they left in it, so that work is done again alone
        in a fresh process, and only a second failure is its own; this is the note of work that
        then passed alone.
    */
    struct ReusedProcessFault
    {
        const char* process;     // "the scanner"
        const char* otherOne;    // "other file"
        const char* otherMany;   // "other files"
        const char* doneAlone;   // "scanned alone"

        /** "the scanner crashed (signal 11) while scanning this file, after 1 other file; scanned
            alone it passed, so it is not blamed". With a subject, that is what failed instead of
            the process: "its check failed (...) in process, after 1 other plug-in of the file; ..." */
        juce::String describeNotReproduced (const juce::String& failure, const juce::String& during, int numEarlier,
                                            const juce::String& subject = {}) const
        {
            return (subject.isNotEmpty() ? subject : juce::String (process)) + " " + failure + " " + during + ", after "
                 + juce::String (numEarlier) + " " + (numEarlier == 1 ? otherOne : otherMany) + "; " + doneAlone
                 + " it passed, so it is not blamed";
        }
    };
}
