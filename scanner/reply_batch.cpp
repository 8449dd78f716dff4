#include "reply_batch.h"

#include <zorva/JuceCompat.h>
#include <zorva/ScannerMessages.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

ReplyBatch::~ReplyBatch()
{
    if (fd >= 0)
        ::close (fd);
}

juce::String ReplyBatch::findWorkerFifo (const juce::String& commandLine, const juce::String& commandLinePrefix)
{
    // As juce::ChildProcessWorker reads the pipe's name, and juce::NamedPipe makes a path of it:
    // the worker writes to the "_in" FIFO, which its coordinator reads.
    if (! commandLine.trim().startsWith (commandLinePrefix))
        return {};

    const auto name = commandLine.fromFirstOccurrenceOf (commandLinePrefix, false, false).upToFirstOccurrenceOf (" ", false, false).trim();

    if (name.isEmpty())
        return {};

    return zorva::juceCompat::namedPipeFiles (name) + "_in";
}

bool ReplyBatch::openPipe (const juce::String& commandLine, const juce::String& commandLinePrefix)
{
    const auto fifo = findWorkerFifo (commandLine, commandLinePrefix);

    if (fifo.isEmpty() || fd >= 0)
        return fd >= 0;

    // Without waiting: the coordinator holds its end open for reading once it has heard from us.
    // Only the FIFO itself: whatever else stands at that path (a relative pipe name lives in
    // /tmp, where anybody may put a file) gets none of our replies, which then go through JUCE.
    fd = ::open (fifo.toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);

    if (struct stat info {}; fd >= 0 && (::fstat (fd, &info) != 0 || ! S_ISFIFO (info.st_mode)))
    {
        ::close (fd);
        fd = -1;
    }

    return fd >= 0;
}

void ReplyBatch::add (const juce::MemoryBlock& reply)
{
    if (fd < 0)
        send (reply);
    else
        held.push_back (reply);
}

void ReplyBatch::flush()
{
    auto replies = std::exchange (held, {});

    if (replies.empty())
        return;

    juce::MemoryOutputStream framed;

    for (const auto& reply : replies)
        zorva::ScannerMessages::writeFramedMessage (framed, reply);

    if (framed.getDataSize() <= PIPE_BUF)
    {
        ssize_t written = -1;

        do
            written = ::write (fd, framed.getData(), framed.getDataSize());
        while (written < 0 && errno == EINTR);

        // A write of at most PIPE_BUF bytes goes whole or not at all.
        if (written == (ssize_t) framed.getDataSize())
            return;
    }

    for (const auto& reply : replies)
        send (reply);
}
