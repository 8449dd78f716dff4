#pragma once

#include <juce_core/juce_core.h>

#include <string>

/** Everything zorva-scan prints on stdout goes through here, so that a full disk,
    a closed descriptor or a reader that went away is never taken for success.
*/
namespace StandardOutput
{
    /** Call first thing in main(). A descriptor 0, 1 or 2 that the caller left closed
        is taken by /dev/null, or the next file opened (a FIFO, the cache) would become
        "stdout"; and a closed stdout is remembered, so that writing to it fails. */
    void claimStandardDescriptors();

    /** Writes all of text to file descriptor 1. A failure is reported on stderr as
        "zorva-scan: write error: standard output (<its file, if it has a path>): <the system's text>", except EPIPE (main() ignores
        SIGPIPE): whoever reads no more does not want to hear about it. Either way it
        comes back as a failed result. */
    juce::Result writeOrReport (const std::string& text);
}
