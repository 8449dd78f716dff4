/*
 * Keeps descriptors 0 to 2 occupied and writes whole texts to descriptor 1, handing a failure back
 * as a juce::Result. claimStandardDescriptors() has to run before anything else opens a file: it
 * notes in stdoutWasClosed that descriptor 1 was missing, and writeOrReport() then fails with
 * EBADF instead of writing to /dev/null.
 */
#include "StandardOutput.h"

#include <zorva/PosixIo.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace StandardOutput
{
    namespace
    {
        bool stdoutWasClosed = false;

        /** "standard output (/dev/full)", or without the file when it has no path (a pipe). */
        juce::String describeStandardOutput()
        {
            char target[4096];
            const auto length = stdoutWasClosed ? -1 : ::readlink ("/proc/self/fd/1", target, sizeof (target) - 1);

            // readlink() adds no terminating zero, so only length bytes count. A pipe reads like
            // "pipe:[123]", without a leading slash.
            if (length <= 0 || target[0] != '/')
                return "standard output";

            return "standard output (" + juce::String::fromUTF8 (target, (int) length) + ")";
        }
    }

    void claimStandardDescriptors()
    {
        // Ascending order matters: with 0 and 1 both closed, 0 must be filled before open() can
        // return 1.
        for (const auto fd : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO })
        {
            if (::fcntl (fd, F_GETFD) != -1 || errno != EBADF)
                continue;

            // open() returns the lowest free descriptor: this one.
            [[maybe_unused]] const auto opened = ::open ("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            stdoutWasClosed = stdoutWasClosed || fd == STDOUT_FILENO;
        }
    }

    juce::Result writeOrReport (const std::string& text)
    {
        const auto error = stdoutWasClosed ? EBADF : zorva::posix::writeAll (STDOUT_FILENO, text.data(), text.size());

        if (error == 0)
            return juce::Result::ok();

        const auto message = zorva::posix::errorText (error);

        if (error != EPIPE)
            std::cerr << "zorva-scan: write error: " << describeStandardOutput() << ": " << message << std::endl;

        return juce::Result::fail (message);
    }
}
