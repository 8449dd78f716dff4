#include "StandardOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace StandardOutput
{
namespace
{
    bool stdoutWasClosed = false;
}

void claimStandardDescriptors()
{
    for (const auto fd : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO })
    {
        if (::fcntl (fd, F_GETFD) != -1 || errno != EBADF)
            continue;

        // open() returns the lowest free descriptor: this one.
        [[maybe_unused]] const auto opened = ::open ("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        stdoutWasClosed = stdoutWasClosed || fd == STDOUT_FILENO;
    }
}

int write (const std::string& text)
{
    if (stdoutWasClosed)
        return EBADF;

    const auto* data = text.data();
    auto remaining = text.size();

    while (remaining > 0)
    {
        const auto written = ::write (STDOUT_FILENO, data, remaining);

        if (written < 0 && errno == EINTR)
            continue;

        if (written <= 0)
            return written < 0 ? errno : EIO;

        data += written;
        remaining -= (size_t) written;
    }

    return 0;
}

bool writeOrReport (const std::string& text)
{
    const auto error = write (text);

    if (error == 0)
        return true;

    if (error != EPIPE)
        std::cerr << "zorva-scan: write error: " << std::strerror (error) << std::endl;

    return false;
}
}
