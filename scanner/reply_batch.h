#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

/** The replies to one request, held until its "DONE" and then written to the pipe in one write.

    Each reply through JUCE's connection is a write of its own, and each wakes the coordinator's
    reader, for an answer it cannot use before the "DONE". Held, they go out framed exactly as
    the connection frames them, back to back, through a write end of the pipe of our own: one
    write of at most the pipe's atomic size, so that the connection's pings, written through its
    own descriptor, never land inside it. An answer larger than that, or one the pipe has no room
    for just then, goes out reply by reply through the connection after all, as does every reply
    while no write end of our own is open.
*/
class ReplyBatch
{
public:
    using Send = std::function<bool (const juce::MemoryBlock&)>;

    explicit ReplyBatch (Send sendThroughConnection) : send (std::move (sendThroughConnection)) {}
    ~ReplyBatch();

    /** Opens a write end of the pipe that JUCE's worker opened for this command line; false
        (and every reply alone) when it cannot. */
    bool openPipe (const juce::String& commandLine, const juce::String& commandLinePrefix);

    /** Holds one reply, or sends it at once while no pipe of our own is open. */
    void add (const juce::MemoryBlock& reply);

    /** Sends what is held, in the order it came. */
    void flush();

    /** The FIFO that JUCE's worker writes to for this command line, as NamedPipe names it. */
    static juce::String findWorkerFifo (const juce::String& commandLine, const juce::String& commandLinePrefix);

private:
    Send send;
    int fd = -1;
    std::vector<juce::MemoryBlock> held;

    JUCE_DECLARE_NON_COPYABLE (ReplyBatch)
};
