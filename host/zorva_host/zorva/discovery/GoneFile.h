#pragma once

#include <zorva/results/FileScanResult.h>

namespace zorva
{
    /** A bundle that is no longer there (deleted, moved, or uninstalled while it was scanned or
        checked): whatever a scanner or checker made of it then says nothing about the plug-in,
        so its result is neither a verdict nor blocklisted, only this. */
    struct GoneFile
    {
        /** True only when the path names nothing now (or a link to nothing); a file that cannot
            be looked at, for want of permission say, is not gone, and neither is an identifier
            that is no path (an LV2 plug-in's URI). */
        static bool isGone (const juce::String& fileOrIdentifier);

        /** "the file is gone: <path>" */
        static juce::String describe (const juce::String& fileOrIdentifier);

        /** Makes a file's result say only that it is gone: notScanned, no plug-ins, no checks;
            the log its scanner left, if any, is kept. */
        static void replaceVerdict (FileScanResult& result);
    };
}
