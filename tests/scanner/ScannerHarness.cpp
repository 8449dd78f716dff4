/*
 * Runs a scanner process from a scratch directory and talks to it as a JUCE coordinator, so tests
 * can compare its log, replies and exit status. The sandbox writes a shell script that records its
 * pid, redirects output to a file and then becomes the scanner; the log and process queries read
 * those files back. The coordinator starts that script and stores incoming blocks under a mutex
 * until a waiting test has seen enough "DONE"s. The free functions build, split and measure
 * message blocks independently of the scanner's own code.
 */
#include "ScannerHarness.h"

#include <sys/wait.h>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace
{
    using zorva::test::waitUntil;
}

//==============================================================================
ScannerSandbox::ScannerSandbox()
    : root (scratch.getFile())
{
    tempDirectory = root.getChildFile ("tmp");
    tempDirectory.createDirectory();
    launcher = root.getChildFile ("launch-scanner");
    scannerTempPath = tempDirectory.getFullPathName();
    stdoutPath = root.getChildFile ("stdout").getFullPathName();
    // Comes last because the script is built from the paths set above.
    writeLauncher();
}

// Ends a scanner that a failed test may have left behind.
ScannerSandbox::~ScannerSandbox()
{
    killIfRunning();
}

juce::File ScannerSandbox::getScannerExecutable()
{
    return juce::File (ZORVA_SCANNER_PATH);
}

void ScannerSandbox::setScannerTempDirectory (const juce::String& path)
{
    scannerTempPath = path;
    writeLauncher();
}

void ScannerSandbox::setCommandPrefix (const juce::String& shellWords)
{
    // Goes into the script unquoted, so the shell splits it: "nice -n 5" becomes a command with
    // two arguments in front of the scanner's path.
    commandPrefix = shellWords;
    writeLauncher();
}

void ScannerSandbox::redirectStdoutTo (const juce::String& path)
{
    stdoutPath = path;
    writeLauncher();
}

// Rebuilds the whole script from the current members, so every setter must call it, and a change
// reaches only later launches. The pid is written before exec, which keeps the process number, so
// the file names the process that exec starts. An argument "--zorva-plugin-scanner:p1f" makes the
// script wait for /tmp/p1f_out, for 6000 sleeps of 10 ms, about a minute; other arguments skip the
// wait.
void ScannerSandbox::writeLauncher()
{
    // An empty path leaves stdout and stderr as the parent set them up, which is what a launch
    // that captures output needs.
    const auto redirection = stdoutPath.isEmpty() ? juce::String() : " > " + shellQuoted (stdoutPath) + " 2>&1";

    // JUCE's coordinator makes its FIFOs (/tmp/p<hex>_in, _out) only once it has started
    // the worker, which gives them 200 ms to appear: on a busy machine the coordinator
    // can be later than that. The launcher waits for them, so the scanner always finds them.
    launcher.replaceWithText ("#!/bin/sh\n"
                              "echo $$ > "
                                  + shellQuoted (root.getChildFile ("pid").getFullPathName()) + "\n"
                                                                                                "case \"$1\" in\n"
                                                                                                "    --zorva-plugin-scanner:p*)\n"
                                                                                                "        fifo=\"/tmp/${1#--zorva-plugin-scanner:}_out\" waited=0\n"
                                                                                                "        while [ ! -p \"$fifo\" ] && [ $waited -lt 6000 ]; do sleep 0.01; waited=$((waited + 1)); done ;;\n"
                                                                                                "esac\n"
                                                                                                "TMPDIR="
                                  + shellQuoted (scannerTempPath) + " exec " + commandPrefix + " "
                                  + shellQuoted (getScannerExecutable().getFullPathName()) + " \"$@\""
                                  + redirection + "\n",
                              false, false, "\n");
    launcher.setExecutePermission (true);
}

// Starts the scanner without a coordinator. A sandbox holds one scanner, since getPid() keeps the
// first number it learns.
void ScannerSandbox::launchWithArguments (const juce::StringArray& arguments)
{
    juce::StringArray commandLine { launcher.getFullPathName() };
    commandLine.addArray (arguments);

    directProcess = std::make_unique<juce::ChildProcess>();
    directProcess->start (commandLine, 0);
}

int ScannerSandbox::getPid() const
{
    // The launcher writes the file some time after the launch returns, hence the wait. If nothing
    // appears, the text converts to 0, and the next call tries again.
    if (pid == 0)
    {
        const auto pidFile = root.getChildFile ("pid");
        waitUntil ([&] { return pidFile.loadFileAsString().trim().isNotEmpty(); });
        pid = pidFile.loadFileAsString().trim().getIntValue();
    }

    return pid;
}

std::optional<int> ScannerSandbox::waitForExit (std::chrono::milliseconds timeout)
{
    // The result is the raw wait status, to be read with WIFEXITED and WEXITSTATUS. After a
    // timeout it is empty and the process still counts as not reaped.
    const auto status = zorva::test::waitForChildExit (getPid(), timeout);
    reaped = status.has_value();
    return status;
}

bool ScannerSandbox::isRunning() const
{
    // Signal 0 only asks whether the process exists. The reaped test comes first because the
    // system may reuse a collected number, and a pid of 0 would address the test's own process
    // group.
    return ! reaped && getPid() > 0 && ::kill (getPid(), 0) == 0;
}

void ScannerSandbox::killIfRunning()
{
    // Uses the stored pid rather than getPid(), so a sandbox that launched nothing does not wait
    // for a pid file. The waitpid that follows SIGKILL keeps a zombie from remaining.
    if (pid != 0 && ! reaped)
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
        reaped = true;
    }
}

juce::StringArray ScannerSandbox::getStdoutLines() const
{
    juce::StringArray lines;
    lines.addLines (root.getChildFile ("stdout").loadFileAsString());

    // A final newline can yield an empty last entry; dropping it keeps line counts and comparisons
    // to what was logged.
    if (lines.size() > 0 && lines[lines.size() - 1].isEmpty())
        lines.remove (lines.size() - 1);

    return lines;
}

// A trailing '*' makes the pattern a prefix: "[Scanner] DONE*" matches "[Scanner] DONE sent,
// waiting for QUIT". Without it the whole line must be equal.
bool ScannerSandbox::waitForStdoutLine (const juce::String& pattern, std::chrono::milliseconds timeout) const
{
    return waitUntil ([&] {
        for (auto& line : getStdoutLines())
            if (pattern.endsWithChar ('*') ? line.startsWith (pattern.dropLastCharacters (1)) : line == pattern)
                return true;

        return false;
    },
                      timeout);
}

bool ScannerSandbox::waitForStartAndConnection (std::chrono::milliseconds timeout) const
{
    // Both lines must be in the same snapshot, but their order does not matter.
    return waitUntil ([&] {
        const auto lines = getStdoutLines();
        return lines.contains ("[Scanner] Connected to main application")
            && lines.contains ("[Scanner] Initialized successfully, waiting for commands");
    },
                      timeout);
}

juce::Array<juce::File> ScannerSandbox::findLogFiles() const
{
    return tempDirectory.findChildFiles (juce::File::findFiles, false, "zorva_scanner_*");
}

//==============================================================================
TestCoordinator::~TestCoordinator()
{
    // Must happen here, while the mutex and the block list still exist, because messages arrive on
    // another thread.
    killWorkerProcess();
}

bool TestCoordinator::launch (const juce::File& executable)
{
    // No stream flags: JUCE's default pipes the output to nobody, which would
    // stop a talkative scanner; the launcher captures it instead.
    return launchWorkerProcess (executable, "zorva-plugin-scanner", 0, 0);
}

bool TestCoordinator::launchCapturingOutput (const juce::File& executable)
{
    // Leaves the stream flags at JUCE's default, which pipes the output to the coordinator's side.
    return launchWorkerProcess (executable, "zorva-plugin-scanner", 0);
}

bool TestCoordinator::sendScan (const juce::String& formatName, const juce::String& fileOrIdentifier)
{
    return send (makeMessage ({ "SCNO", formatName, fileOrIdentifier }));
}

bool TestCoordinator::sendQuit()
{
    return send (makeMessage ({ "QUIT" }));
}

void TestCoordinator::handleMessageFromWorker (const juce::MemoryBlock& block)
{
    {
        // The lock ends with this scope, so a woken waiter does not immediately block on it.
        const std::lock_guard<std::mutex> lock (mutex);
        blocks.push_back (block);
    }

    received.notify_all();
}

// Counts every "DONE" since the coordinator was created, not just new ones, so callers pass the
// earlier count plus one. A reply that arrived before the call is therefore not missed.
bool TestCoordinator::waitForDone (int count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock (mutex);

    return received.wait_for (lock, timeout, [&] {
        int done = 0;

        for (auto& block : blocks)
            if (DecodedMessage (block).type == "DONE")
                ++done;

        return done >= count;
    });
}

std::vector<juce::MemoryBlock> TestCoordinator::getReceived() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    // Returns a copy, which later messages cannot change under the caller.
    return blocks;
}

//==============================================================================
DecodedMessage::DecodedMessage (const juce::MemoryBlock& block)
    : blockSize (block.getSize()),
      stream (block, false)
{
    // The stream reads the caller's block without copying it, so the block must outlive this
    // object. Taking the type here leaves the stream at the second field.
    type = stream.readString();
}

std::vector<juce::String> typesOf (const std::vector<juce::MemoryBlock>& blocks)
{
    std::vector<juce::String> types;

    for (auto& block : blocks)
        types.push_back (DecodedMessage (block).type);

    return types;
}

// Splits a block by layout: 's' is a zero-terminated string, returned without its terminator, 'i'
// is four bytes and any other letter one. With "si", "DESC", its zero and four bytes give two
// fields and end at position 9. A block that is too short gives no result, while bytes after the
// last field are ignored.
std::optional<std::vector<std::string>> readRawFields (const juce::MemoryBlock& block, const char* layout)
{
    const auto* bytes = static_cast<const char*> (block.getData());
    const auto size = block.getSize();
    size_t position = 0;
    std::vector<std::string> fields;

    for (auto* kind = layout; *kind != 0; ++kind)
    {
        size_t length = 0;

        if (*kind == 's')
        {
            while (position + length < size && bytes[position + length] != 0)
                ++length;

            if (position + length == size)
                return {};   // no terminator inside the block

            fields.emplace_back (bytes + position, length);
            position += length + 1;
            continue;
        }

        length = *kind == 'i' ? 4 : 1;

        if (position + length > size)
            return {};

        fields.emplace_back (bytes + position, length);
        position += length;
    }

    return fields;
}

bool isValidUtf8 (const std::string& bytes)
{
    for (size_t i = 0; i < bytes.size();)
    {
        const auto lead = (unsigned char) bytes[i];
        size_t extra = 0;
        // The minimum is the smallest code point that needs this sequence length; anything below
        // it is an overlong form.
        uint32_t codePoint = 0, minimum = 0;

        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        if ((lead & 0xe0) == 0xc0)
        {
            extra = 1;
            codePoint = lead & 0x1fu;
            minimum = 0x80;
        }
        else if ((lead & 0xf0) == 0xe0)
        {
            extra = 2;
            codePoint = lead & 0x0fu;
            minimum = 0x800;
        }
        else if ((lead & 0xf8) == 0xf0)
        {
            extra = 3;
            codePoint = lead & 0x07u;
            minimum = 0x10000;
        }
        else return false;

        if (i + extra >= bytes.size())
            return false;

        for (size_t k = 1; k <= extra; ++k)
        {
            const auto next = (unsigned char) bytes[i + k];

            if ((next & 0xc0) != 0x80)
                return false;

            // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            codePoint = (codePoint << 6) | (next & 0x3fu);
        }

        // Refuses C0 80 (0, below 0x80), the surrogate ED A0 80 (0xD800) and F4 90 80 80
        // (0x110000).
        if (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;

        i += extra + 1;
    }

    return true;
}

int lastIndexOf (const juce::StringArray& lines, const juce::String& line)
{
    for (int i = lines.size(); --i >= 0;)
        if (lines[i] == line)
            return i;

    return -1;
}

juce::MemoryBlock makeMessage (std::initializer_list<juce::String> strings)
{
    juce::MemoryOutputStream out;

    // Each string ends with a zero byte, so "QUIT" takes five bytes.
    for (auto& s : strings)
        out.writeString (s);

    return out.getMemoryBlock();
}

// Returns the room a growing buffer reserves, not the bytes written, so it depends on how the data
// is divided into appends.
size_t expectedBlockSize (std::initializer_list<size_t> fieldSizes)
{
    size_t room = 0, written = 0;

    for (auto n : fieldSizes)
    {
        // An exact fit grows too. A 32-byte field reserves (32 + 16 + 32) rounded down to 64; a
        // second one reaches 64 and raises that to 128.
        if (written + n >= room)
            room = (written + n + std::min ((written + n) / 2, (size_t) 1048576) + 32) & ~(size_t) 31;

        written += n;
    }

    return room;
}

juce::StringArray startUpLines (const juce::String& commandLine)
{
    return { "[Scanner] Starting with args: " + commandLine,
             "[Scanner] PluginScannerWorker constructor starting...",
             "[Scanner] About to register VST3 format...",
             "[Scanner] Registered VST3 format",
             "[Scanner] PluginScannerWorker constructor complete" };
}
