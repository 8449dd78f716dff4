#pragma once

#include <juce_events/juce_events.h>

#include <TestSupport.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <ostream>
#include <vector>

/** Everything one test needs to run the real scanner in isolation: a fresh
    directory that serves as the scanner's TMPDIR, and a launcher script that
    records the scanner's pid and captures its standard output. The script execs
    the scanner, so the scanner is a direct child of the test process and its
    exit status can be collected with waitpid.
*/
class ScannerSandbox
{
public:
    ScannerSandbox();
    ~ScannerSandbox();

    /** The directory the scanner sees as TMPDIR, where its log file goes. */
    juce::File getTempDirectory() const { return tempDirectory; }

    /** The script to hand to a coordinator as the scanner executable. */
    juce::File getLauncher() const { return launcher; }

    /** Points the scanner's TMPDIR somewhere else (set before launching). */
    void setScannerTempDirectory (const juce::String& path);

    /** Shell words the launcher puts before the scanner, e.g. a command that
        limits it (set before launching). */
    void setCommandPrefix (const juce::String& shellWords);

    /** Sends the scanner's standard output to this path instead of the file
        getStdoutLines reads; an empty path leaves it to whoever launches the
        launcher (set before launching). */
    void redirectStdoutTo (const juce::String& path);

    /** The sandbox's own scratch folder, outside the scanner's TMPDIR. */
    juce::File getRoot() const { return root; }

    /** Starts the scanner directly, without a coordinator, with these arguments. */
    void launchWithArguments (const juce::StringArray& arguments);

    /** The scanner's pid, once the launcher has started it. */
    int getPid() const;

    /** Waits for the scanner to end and returns its raw wait status. */
    std::optional<int> waitForExit (std::chrono::milliseconds timeout = zorva::test::eventTimeout);

    bool isRunning() const;

    /** The lines the scanner wrote to standard output so far. */
    juce::StringArray getStdoutLines() const;

    /** Waits until standard output holds a line that equals (or, with a trailing
        '*', starts with) the pattern. */
    bool waitForStdoutLine (const juce::String& pattern, std::chrono::milliseconds timeout = zorva::test::eventTimeout) const;

    /** Waits until the scanner has both connected (logged on the connection thread)
        and returned from its start-up (logged on the message thread afterwards, in
        either order). From then on it logs nothing until its coordinator sends. */
    bool waitForStartAndConnection (std::chrono::milliseconds timeout = zorva::test::eventTimeout) const;

    /** Log files the scanner left in its temporary directory. */
    juce::Array<juce::File> findLogFiles() const;

    static juce::File getScannerExecutable();

private:
    zorva::test::ScratchDirectory scratch { "zorva-scanner-test" };
    juce::File root, tempDirectory, launcher;
    juce::String scannerTempPath, commandPrefix, stdoutPath;
    std::unique_ptr<juce::ChildProcess> directProcess;
    mutable int pid = 0;
    bool reaped = false;

    void writeLauncher();
    void killIfRunning();
};

//==============================================================================
/** A coordinator built on JUCE's own ChildProcessCoordinator, the peer hosts use,
    that records every block the scanner sends. */
class TestCoordinator : public juce::ChildProcessCoordinator
{
public:
    TestCoordinator() = default;
    ~TestCoordinator() override;

    bool launch (const juce::File& executable);

    /** Launches with JUCE's default stream flags: the worker's standard output
        goes to a pipe that this coordinator never reads. */
    bool launchCapturingOutput (const juce::File& executable);

    bool send (const juce::MemoryBlock& block) { return sendMessageToWorker (block); }
    bool sendScan (const juce::String& formatName, const juce::String& fileOrIdentifier);
    bool sendQuit();

    /** Waits until `count` "DONE" blocks have arrived in total. */
    bool waitForDone (int count, std::chrono::milliseconds timeout = zorva::test::eventTimeout);

    std::vector<juce::MemoryBlock> getReceived() const;

    /** Ends the connection the way JUCE does when a host drops its worker. */
    void goAway() { killWorkerProcess(); }

    void handleMessageFromWorker (const juce::MemoryBlock& block) override;
    void handleConnectionLost() override {}

private:
    mutable std::mutex mutex;
    std::condition_variable received;
    std::vector<juce::MemoryBlock> blocks;
};

//==============================================================================
/** One block as the scanner sent it, read field by field. */
struct DecodedMessage
{
    explicit DecodedMessage (const juce::MemoryBlock& block);

    juce::String readString() { return stream.readString(); }
    int readInt() { return stream.readInt(); }
    bool readBool() { return stream.readBool(); }

    juce::String type;
    size_t blockSize;

private:
    juce::MemoryInputStream stream;
};

std::vector<juce::String> typesOf (const std::vector<juce::MemoryBlock>& blocks);

//==============================================================================
/** Reads a block byte by byte, independently of JUCE's stream readers, which
    decode what they read: `layout` names the fields in order ('s' a string up
    to its zero byte, 'i' four bytes, 'b' one byte). Each field comes back as its
    raw bytes (a string without its zero byte). Nothing when the block ends
    before the last field does.
*/
std::optional<std::vector<std::string>> readRawFields (const juce::MemoryBlock& block, const char* layout);

/** Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF. */
bool isValidUtf8 (const std::string& bytes);

/** The index of the last line equal to `line`, or -1. */
int lastIndexOf (const juce::StringArray& lines, const juce::String& line);

/** Builds a coordinator message with JUCE's own stream writers. */
juce::MemoryBlock makeMessage (std::initializer_list<juce::String> strings);

/** The size a block has when it goes out while its stream is still open, given
    the byte counts of the fields in the order they were written. */
size_t expectedBlockSize (std::initializer_list<size_t> fieldSizes);

/** Readable gtest output for JUCE's text types. */
namespace juce
{
    inline void PrintTo (const String& s, std::ostream* os) { *os << '"' << s << '"'; }
    inline void PrintTo (const StringArray& a, std::ostream* os) { *os << "\n  " << a.joinIntoString ("\n  ") << "\n"; }
}

/** The log lines the scanner writes at start-up, before it connects. */
juce::StringArray startUpLines (const juce::String& commandLine);

/** The text as one word of a shell command. */
inline juce::String shellQuoted (const juce::String& text)
{
    return "'" + text.replace ("'", "'\\''") + "'";
}
