#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string_view>

/** The log file, written through the very descriptor that created it.

    The file lives in a shared temporary directory, so it is created exclusively,
    private to its owner and never through a link, and that descriptor is kept:
    opening the name a second time would follow whatever the name has become
    meanwhile. Every flush syncs the file to disk.
*/
class LogFileStream final : public juce::OutputStream
{
public:
    /** Creates the file; nothing when it exists already or cannot be created. */
    static std::unique_ptr<LogFileStream> createExclusively (const juce::File& file);

    ~LogFileStream() override;

    void flush() override;
    bool setPosition (juce::int64) override { return false; }
    juce::int64 getPosition() override { return position; }
    bool write (const void* data, size_t numBytes) override;

private:
    explicit LogFileStream (int descriptor) : fd (descriptor) {}

    const int fd;
    juce::int64 position = 0;

    JUCE_DECLARE_NON_COPYABLE (LogFileStream)
};

//==============================================================================
/** Standard output for log lines, which never waits for whoever reads it.

    A coordinator may capture the scanner's output and never read it (JUCE's
    ChildProcessCoordinator does so by default). Where standard output can fill up
    (a pipe, a terminal, a socket), lines go out through a non-blocking
    description of its own, opened anew from /proc/self/fd/1, so that the flag
    never reaches the description other processes share. A line that does not
    fit is dropped whole; a line longer than the pipe's atomic size may go out in
    part, and then its rest is written before any later line, and every line
    logged until the rest has gone is dropped. Lines therefore never mix. Regular
    files and devices that do not fill up are written as they are.
*/
namespace NeverBlockingStdout
{
    /** Writes the line and a line feed, or drops the line. Not thread-safe: the
        log calls it under its own lock. */
    void writeLine (std::string_view line);
}
