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
        ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) | O_NONBLOCK);
        pipeFd = fd;

        try
        {
            reader = std::thread ([this] { read(); });
        }
        catch (const std::system_error& e)
        {
            ::close (std::exchange (pipeFd, -1));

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

    void OutputTail::read()
    {
        const auto fd = pipeFd;   // only this thread closes it
        auto pipeEnded = false;

        while (! pipeEnded && ! stopReading)
        {
            // Woken by output, the end of the pipe, or stop(); without the eventfd, a look every 100 ms.
            pollfd pfds[] { { fd, POLLIN, 0 }, { stopReadingFd, POLLIN, 0 } };
            ::poll (pfds, stopReadingFd >= 0 ? 2 : 1, stopReadingFd >= 0 ? -1 : 100);

            {
                const std::lock_guard<std::mutex> sl (lock);
                // Bounded, so that a writer faster than us cannot keep the lock from getLastLines().
                readWaiting (maxBytesPerBatch, pipeEnded);
            }

            // The next lines gather in the pipe meanwhile: one wake-up for a batch, not one for each.
            if (! pipeEnded && stopReadingFd >= 0)
            {
                pollfd stopOnly { stopReadingFd, POLLIN, 0 };
                ::poll (&stopOnly, 1, batchMilliseconds);
            }
        }

        const std::lock_guard<std::mutex> sl (lock);

        // Once the process is reaped, all it wrote is in the pipe: that is read, up to a bound,
        // and then reading stops. Whatever else still holds the pipe open (a plug-in's daemon
        // that left the process group, say) is not ours to wait for, however long it writes.
        if (! pipeEnded)
            readWaiting (256 * 1024, pipeEnded);

        ::close (std::exchange (pipeFd, -1));

        if (! partialLine.empty())
            finishLine();
    }

    size_t OutputTail::readWaiting (size_t maxBytes, bool& pipeEnded) const
    {
        char buffer[4096];
        size_t total = 0;

        while (pipeFd >= 0 && total < maxBytes)
        {
            const auto numRead = ::read (pipeFd, buffer, sizeof (buffer));

            if (numRead > 0)
            {
                addLocked (buffer, (size_t) numRead);
                total += (size_t) numRead;
                continue;
            }

            if (numRead < 0 && errno == EINTR)
                continue;

            pipeEnded = numRead == 0 || errno != EAGAIN;   // every writer gone, or an error
            break;
        }

        return total;
    }

    void OutputTail::finishLine() const
    {
        lines.push_back (juce::String::fromUTF8 (partialLine.data(), (int) partialLine.size()));
        partialLine.clear();

        if (lines.size() > (size_t) maxLines)
            lines.pop_front();
    }

    void OutputTail::add (const char* data, size_t size)
    {
        const std::lock_guard<std::mutex> sl (lock);
        addLocked (data, size);
    }

    void OutputTail::addLocked (const char* data, size_t size) const
    {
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

        // What the reader has not taken yet: bounded, so a writer that never pauses cannot hold us here.
        auto pipeEnded = false;
        readWaiting (64 * 1024, pipeEnded);

        juce::StringArray result;

        for (auto& line : lines)
            result.add (line);

        return result;
    }
}
