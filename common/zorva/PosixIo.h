#pragma once

#include <juce_core/juce_core.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

/*  The few POSIX calls that the scanner, the host module and the tool all make, wrapped
    once. These wrappers return the errno of what failed (0 for success), as the calls
    themselves do; the layers above them report failures as juce::Result.
*/
namespace zorva::posix
{
    /** The system's text for an errno value. */
    inline juce::String errorText (int error)
    {
        return juce::String::fromUTF8 (std::strerror (error));
    }

    /** Writes all of 'size' bytes to 'fd', again after a signal or a short write.
        Returns 0, or the errno of the write that failed; a write that makes no progress
        (returns 0) fails with EIO rather than spinning.
    */
    inline int writeAll (int fd, const void* data, size_t size)
    {
        auto* bytes = static_cast<const char*> (data);

        while (size > 0)
        {
            const auto written = ::write (fd, bytes, size);

            if (written < 0 && errno == EINTR)
                continue;

            if (written <= 0)
                return written < 0 ? errno : EIO;

            bytes += written;
            size -= (size_t) written;
        }

        return 0;
    }
}
