#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace zorva
{
    class PrivatePipeDirectory;
    class ScannerConnection;
    class ScannerProcess;

    /** A program a scanner runs under, such as valgrind: its command line comes first, the
        scanner's after it. It makes the scanner about slowdown times slower, so the wait for it
        to connect is that many times longer. environment: "NAME=value" entries the process gets
        in place of ours of those names, as env(1) would give them. */
    struct LaunchWrapper
    {
        juce::StringArray commandLine;   // empty: the scanner runs by itself
        double slowdown = 1.0;
        juce::StringArray environment;
    };

    /** Starts one scanner and waits for it to connect.

        Each launch gets its own subdirectory of the pipe directory, holding its FIFOs and
        its TMPDIR. The caller owns what is started and cleans it up, also after a failed
        start: the directory and connection are written to its references as soon as they
        exist, and the process is handed over the moment it runs, so that a cancel from
        another thread can reach it while it connects.
    */
    class ScannerStartup
    {
    public:
        ScannerStartup (juce::File scannerExecutable, const PrivatePipeDirectory& pipeDirectory, LaunchWrapper wrapper = {});

        /** Where a start puts what it makes, and what it watches while it waits. */
        struct Target
        {
            juce::File& scannerDirectory;
            std::unique_ptr<ScannerConnection>& connection;
            std::function<ScannerProcess&(std::unique_ptr<ScannerProcess>)> adoptProcess;
            std::function<bool()> stopRequested;                  // polled while it waits: a cancel, the caller's job or thread ending
            std::function<void (bool endedLate)> noteWaitSlice;   // each slice of the connect wait
        };

        /** Gives the scanner no longer to connect than a file would get: connectTimeoutMs (times
            the wrapper's slowdown), or the file's time limit when that is shorter. Fails with what
            went wrong, or with FileScanResult::cancelledReason once stopRequested() is true. */
        juce::Result start (double timeLimitSeconds, const Target& target) const;

        /** How long a new scanner may take to connect before the file is given up as notScanned
            (or the file's own time limit, when that is shorter). One still busy starting up gets
            up to maxSlowStartWaits times as long. */
        static constexpr int connectTimeoutMs = 8000;
        static constexpr double maxSlowStartWaits = 4.0;

        const LaunchWrapper& getWrapper() const noexcept { return wrapper; }

    private:
        const juce::File executable;
        const PrivatePipeDirectory& pipeDirectory;
        const LaunchWrapper wrapper;
    };
}
