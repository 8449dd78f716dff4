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

    /** Writes all of text to file descriptor 1. On failure, returns the errno
        (EPIPE too: main() ignores SIGPIPE). */
    int write (const std::string& text);

    /** Writes text; on failure reports "zorva-scan: write error: <strerror>" on stderr
        (nothing for EPIPE: whoever reads no more does not want to hear about it) and
        returns false. */
    bool writeOrReport (const std::string& text);
}
