/*
 * Checks the numeric options one after another and reports the first that is out of range, so a
 * caller with two bad values hears of the second only once the first is put right.
 */
#include <zorva/pool/ScanOptions.h>

#include <cmath>

namespace zorva
{
    juce::Result ScanOptions::validate() const
    {
        // For example, numJobs at -1 gives "numJobs wants 0 (one per core) or more, not -1".
        const auto wants = [] (const char* option, const juce::String& what, const juce::String& value) {
            return juce::Result::fail (juce::String (option) + " wants " + what + ", not " + value);
        };

        // isfinite() is needed for infinity, which would pass the comparison with 0.
        if (! (std::isfinite (timeoutSeconds) && timeoutSeconds > 0.0))
            return wants ("timeoutSeconds", "a number of seconds above 0", juce::String (timeoutSeconds));

        if (! (std::isfinite (fileCheckSeconds) && fileCheckSeconds >= 0.0))
            return wants ("fileCheckSeconds", "0 (from timeoutSeconds) or a number of seconds above 0", juce::String (fileCheckSeconds));

        if (numJobs < 0)
            return wants ("numJobs", "0 (one per core) or more", juce::String (numJobs));

        if (maxScannerMemoryBytes < 0)
            return wants ("maxScannerMemoryBytes", "0 (no limit) or more", juce::String (maxScannerMemoryBytes));

        if (maxFilesPerScanner < 0)
            return wants ("maxFilesPerScanner", "0 (no limit) or more", juce::String (maxFilesPerScanner));

        if (checkMemoryMegabytes < 0)
            return wants ("checkMemoryMegabytes", "0 (the default) or more", juce::String (checkMemoryMegabytes));

        return juce::Result::ok();
    }
}
