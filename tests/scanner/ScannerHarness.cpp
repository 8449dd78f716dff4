#include "ScannerHarness.h"

#include <sys/wait.h>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace
{
    using zorva::test::waitUntil;

    juce::String shellQuoted (const juce::String& text)
    {
        return "'" + text.replace ("'", "'\\''") + "'";
    }
}

//==============================================================================
ScannerSandbox::ScannerSandbox()
    : root (scratch.getFile())
{
    tempDirectory = root.getChildFile ("tmp");
    tempDirectory.createDirectory();
    launcher = root.getChildFile ("launch-scanner");
    scannerTempPath = tempDirectory.getFullPathName();
    writeLauncher();
}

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

void ScannerSandbox::writeLauncher()
{
    // JUCE's coordinator makes its FIFOs (/tmp/p<hex>_in, _out) only once it has started
    // the worker, which gives them 200 ms to appear: on a busy machine the coordinator
    // can be later than that. The launcher waits for them, so the scanner always finds them.
    launcher.replaceWithText ("#!/bin/sh\n"
                              "echo $$ > " + shellQuoted (root.getChildFile ("pid").getFullPathName()) + "\n"
                              "case \"$1\" in\n"
                              "    --zorva-plugin-scanner:p*)\n"
                              "        fifo=\"/tmp/${1#--zorva-plugin-scanner:}_out\" waited=0\n"
                              "        while [ ! -p \"$fifo\" ] && [ $waited -lt 6000 ]; do sleep 0.01; waited=$((waited + 1)); done ;;\n"
                              "esac\n"
                              "TMPDIR=" + shellQuoted (scannerTempPath) + " exec "
                                  + shellQuoted (getScannerExecutable().getFullPathName()) + " \"$@\" > "
                                  + shellQuoted (root.getChildFile ("stdout").getFullPathName()) + " 2>&1\n",
                              false, false, "\n");
    launcher.setExecutePermission (true);
}

void ScannerSandbox::launchWithArguments (const juce::StringArray& arguments)
{
    juce::StringArray commandLine { launcher.getFullPathName() };
    commandLine.addArray (arguments);

    directProcess = std::make_unique<juce::ChildProcess>();
    directProcess->start (commandLine, 0);
}

int ScannerSandbox::getPid() const
{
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
    const auto status = zorva::test::waitForChildExit (getPid(), timeout);
    reaped = status.has_value();
    return status;
}

bool ScannerSandbox::isRunning() const
{
    return ! reaped && getPid() > 0 && ::kill (getPid(), 0) == 0;
}

void ScannerSandbox::killIfRunning()
{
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

    if (lines.size() > 0 && lines[lines.size() - 1].isEmpty())
        lines.remove (lines.size() - 1);

    return lines;
}

bool ScannerSandbox::waitForStdoutLine (const juce::String& pattern, std::chrono::milliseconds timeout) const
{
    return waitUntil ([&]
    {
        for (auto& line : getStdoutLines())
            if (pattern.endsWithChar ('*') ? line.startsWith (pattern.dropLastCharacters (1)) : line == pattern)
                return true;

        return false;
    }, timeout);
}

bool ScannerSandbox::waitForStartAndConnection (std::chrono::milliseconds timeout) const
{
    return waitUntil ([&]
    {
        const auto lines = getStdoutLines();
        return lines.contains ("[Scanner] Connected to main application")
            && lines.contains ("[Scanner] Initialized successfully, waiting for commands");
    }, timeout);
}

juce::Array<juce::File> ScannerSandbox::findLogFiles() const
{
    return tempDirectory.findChildFiles (juce::File::findFiles, false, "zorva_scanner_*");
}

//==============================================================================
TestCoordinator::~TestCoordinator()
{
    killWorkerProcess();
}

bool TestCoordinator::launch (const juce::File& executable)
{
    // No stream flags: JUCE's default pipes the output to nobody, which would
    // stop a talkative scanner; the launcher captures it instead.
    return launchWorkerProcess (executable, "zorva-plugin-scanner", 0, 0);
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
        const std::lock_guard<std::mutex> lock (mutex);
        blocks.push_back (block);
    }

    received.notify_all();
}

bool TestCoordinator::waitForDone (int count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock (mutex);

    return received.wait_for (lock, timeout, [&]
    {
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
    return blocks;
}

//==============================================================================
DecodedMessage::DecodedMessage (const juce::MemoryBlock& block)
    : blockSize (block.getSize()),
      stream (block, false)
{
    type = stream.readString();
}

std::vector<juce::String> typesOf (const std::vector<juce::MemoryBlock>& blocks)
{
    std::vector<juce::String> types;

    for (auto& block : blocks)
        types.push_back (DecodedMessage (block).type);

    return types;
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

    for (auto& s : strings)
        out.writeString (s);

    return out.getMemoryBlock();
}

size_t expectedBlockSize (std::initializer_list<size_t> fieldSizes)
{
    size_t room = 0, written = 0;

    for (auto n : fieldSizes)
    {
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
