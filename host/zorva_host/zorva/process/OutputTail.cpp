#include <zorva/process/OutputTail.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace zorva
{
    OutputTail::~OutputTail()
    {
        stop();
    }

    juce::Result OutputTail::start (int fd)
    {
        jassert (! reader.joinable());
        stopReadingFd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

        try
        {
            reader = std::thread ([this, fd] { read (fd); });
        }
        catch (const std::system_error& e)
        {
            ::close (fd);

            if (stopReadingFd >= 0)
                ::close (std::exchange (stopReadingFd, -1));

            return juce::Result::fail ("cannot start a thread: " + juce::String (e.what()));
        }

        return juce::Result::ok();
    }

    void OutputTail::stop()
    {
        stopReading = true;

        if (stopReadingFd >= 0)
        {
            const juce::uint64 one = 1;
            juce::ignoreUnused (::write (stopReadingFd, &one, sizeof (one)));
        }

        if (reader.joinable())
            reader.join();

        if (stopReadingFd >= 0)
            ::close (std::exchange (stopReadingFd, -1));
    }

    void OutputTail::read (int fd)
    {
        ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) | O_NONBLOCK);
        char buffer[4096];

        // Once the process is reaped, all it wrote is in the pipe: that is read, up to a bound,
        // and then reading stops. Whatever else still holds the pipe open (a plug-in's daemon
        // that left the process group, say) is not ours to wait for, however long it writes.
        constexpr size_t maxBytesAfterExit = 256 * 1024;
        size_t bytesAfterExit = 0;

        while (bytesAfterExit < maxBytesAfterExit)
        {
            const bool finalRead = stopReading;

            // Woken by output, the end of the pipe, or stop(); without the eventfd, a look every 100 ms.
            if (! finalRead)
            {
                pollfd pfds[] { { fd, POLLIN, 0 }, { stopReadingFd, POLLIN, 0 } };
                ::poll (pfds, stopReadingFd >= 0 ? 2 : 1, stopReadingFd >= 0 ? -1 : 100);
            }

            const auto numRead = ::read (fd, buffer, sizeof (buffer));

            if (numRead > 0)
            {
                add (buffer, (size_t) numRead);

                if (finalRead)
                    bytesAfterExit += (size_t) numRead;

                continue;
            }

            if (numRead == 0)
                break;   // every writer is gone

            if (errno != EINTR && (errno != EAGAIN || finalRead))
                break;
        }

        ::close (fd);

        const std::lock_guard<std::mutex> sl (lock);

        if (! partialLine.empty())
            finishLine();
    }

    void OutputTail::finishLine()
    {
        lines.push_back (juce::String::fromUTF8 (partialLine.data(), (int) partialLine.size()));
        partialLine.clear();

        if (lines.size() > (size_t) maxLines)
            lines.pop_front();
    }

    void OutputTail::add (const char* data, size_t size)
    {
        const std::lock_guard<std::mutex> sl (lock);

        for (size_t i = 0; i < size; ++i)
        {
            if (data[i] == '\n')
                finishLine();
            else if (partialLine.size() < maxLineLength)
                partialLine += data[i];
        }
    }

    juce::StringArray OutputTail::getLastLines() const
    {
        const std::lock_guard<std::mutex> sl (lock);
        juce::StringArray result;

        for (auto& line : lines)
            result.add (line);

        return result;
    }
}
