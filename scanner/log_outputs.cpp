#include "log_outputs.h"

#include <zorva/PosixIo.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

std::unique_ptr<LogFileStream> LogFileStream::createExclusively (const juce::File& file)
{
    const auto fd = ::open (file.getFullPathName().toRawUTF8(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600);

    if (fd < 0)
        return {};

    return std::unique_ptr<LogFileStream> (new LogFileStream (fd));
}

LogFileStream::~LogFileStream()
{
    flush();
    ::close (fd);
}

void LogFileStream::flush()
{
    ::fsync (fd);
}

bool LogFileStream::write (const void* data, size_t numBytes)
{
    // Counts the writes that went through whole; a later line still goes to the end
    // of whatever a failed one left in the file.
    if (zorva::posix::writeAll (fd, data, numBytes) != 0)
        return false;

    position += (juce::int64) numBytes;
    return true;
}

//==============================================================================
namespace NeverBlockingStdout
{
    namespace
    {
        enum class Kind
        {
            mayBlock,
            canFillUp,
            socket
        };

        struct Target
        {
            int fd = STDOUT_FILENO;
            Kind kind = Kind::mayBlock;
        };

        Target openTarget()
        {
            struct stat info = {};

            if (::fstat (STDOUT_FILENO, &info) != 0 || S_ISREG (info.st_mode) || S_ISBLK (info.st_mode))
                return {};

            // A description of our own, so O_NONBLOCK stays private to it.
            const auto fd = ::open ("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

            if (fd >= 0)
                return { fd, Kind::canFillUp };

            // Sockets cannot be opened anew, but each send can be told not to wait.
            if (S_ISSOCK (info.st_mode))
                return { STDOUT_FILENO, Kind::socket };

            // Last resort: ask first, then write; another writer on the same pipe
            // could still take the room in between.
            return { STDOUT_FILENO, Kind::canFillUp };
        }

        const Target& target()
        {
            static const Target t = openTarget();
            return t;
        }

        /** The rest of a line that went out in part, still owed to the reader. */
        std::string unfinished;

        /** Writes as much as goes without waiting; returns the number of bytes, or -1. */
        ssize_t writeSome (const char* data, size_t size)
        {
            const auto& t = target();

            for (;;)
            {
                ssize_t written = -1;

                switch (t.kind)
                {
                    case Kind::mayBlock:
                        written = ::write (t.fd, data, size);
                        break;

                    case Kind::socket:
                        written = ::send (t.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
                        break;

                    case Kind::canFillUp:
                    {
                        pollfd ready { t.fd, POLLOUT, 0 };

                        if (t.fd == STDOUT_FILENO && ::poll (&ready, 1, 0) != 1)
                            return -1;

                        written = ::write (t.fd, data, size);
                        break;
                    }
                }

                if (written >= 0 || errno != EINTR)
                    return written;
            }
        }

        /** Writes the whole text, or as much as goes; returns what is left. */
        std::string writeAsMuchAsPossible (std::string text)
        {
            size_t done = 0;

            while (done < text.size())
            {
                const auto written = writeSome (text.data() + done, text.size() - done);

                if (written <= 0)
                    break;

                done += (size_t) written;
            }

            return text.substr (done);
        }
    }

    void writeLine (std::string_view line)
    {
        if (! unfinished.empty())
        {
            unfinished = writeAsMuchAsPossible (std::move (unfinished));

            if (! unfinished.empty())
                return;
        }

        std::string text (line);
        text += '\n';

        const auto rest = writeAsMuchAsPossible (text);

        // Nothing written: the line is simply dropped. Part of it written: the
        // rest is owed before anything else may follow.
        if (rest.size() < text.size())
            unfinished = rest;
    }
}
