#include <zorva/session/ScannerStartup.h>
#include <zorva/process/RunningClock.h>
#include <zorva/connection/ScannerConnection.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/process/ProcessStat.h>
#include <zorva/process/ScannerProcess.h>
#include <zorva/ScannerMessages.h>
#include <zorva/process/ScannerLocation.h>
#include <zorva/results/FileScanResult.h>

#include <cmath>

namespace zorva
{
    ScannerStartup::ScannerStartup (juce::File scannerExecutable, const PrivatePipeDirectory& directory, LaunchWrapper w)
        : executable (std::move (scannerExecutable)),
          pipeDirectory (directory),
          wrapper (std::move (w))
    {
    }

    namespace
    {
        /** Whether a starting process has used the CPU lately. */
        class StartupProgress
        {
        public:
            explicit StartupProgress (pid_t p) : pid (p), lastCpuSeconds (readCpuSeconds (p)) {}

            bool isGettingSomewhere (double now)
            {
                if (const auto cpuSeconds = readCpuSeconds (pid); cpuSeconds > lastCpuSeconds)
                {
                    lastCpuSeconds = cpuSeconds;
                    lastProgress = now;
                }

                return now - lastProgress <= recentSeconds;
            }

        private:
            static constexpr double recentSeconds = 1.0;

            const pid_t pid;
            double lastCpuSeconds, lastProgress = 0.0;
        };
    }

    juce::Result ScannerStartup::start (double timeLimitSeconds, const Target& target) const
    {
        if (! executable.existsAsFile())
            return juce::Result::fail (executable == juce::File() ? ScannerLocation::describeFailedSearch()
                                                                  : "scanner executable not found: " + executable.getFullPathName());

        if (! pipeDirectory.isValid())
            return pipeDirectory.getCreationResult();

        target.scannerDirectory = pipeDirectory.createScannerDirectory();
        const auto tempDirectory = target.scannerDirectory.getChildFile ("tmp");

        if (target.scannerDirectory == juce::File() || ! tempDirectory.createDirectory())
            return juce::Result::fail ("cannot create a directory for the scanner in " + pipeDirectory.getDirectory().getFullPathName());

        // The FIFOs must exist before the scanner starts: it gives up on them after 200 ms. Until
        // it connects, nothing comes through them, and the longest wait must not lose them.
        const auto connectSeconds = std::min (connectTimeoutMs / 1000.0 * wrapper.slowdown, timeLimitSeconds);
        const auto longestWaitMs = (int) std::ceil (connectSeconds * maxSlowStartWaits * 1000.0) + RunningClock::waitSliceMs;
        const auto pipePath = target.scannerDirectory.getChildFile ("ipc").getFullPathName();
        target.connection = std::make_unique<ScannerConnection>();
        auto& connection = *target.connection;

        if (! connection.openPipe (pipePath, std::max (ScannerConnection::pipeTimeoutMs, longestWaitMs)))
            return juce::Result::fail ("cannot create the scanner's pipes at " + pipePath);

        auto newProcess = std::make_unique<ScannerProcess>();
        auto arguments = wrapper.commandLine;
        arguments.add (executable.getFullPathName());
        arguments.add (ScannerMessages::commandLineArgument (pipePath));

        if (const auto started = newProcess->start (arguments, tempDirectory, wrapper.environment); started.failed())
            return started;

        auto& process = target.adoptProcess (std::move (newProcess));

        // Wait for its first ping, watching for an early death. Past the connect time, a scanner
        // that is still getting somewhere (it used the CPU within the last second) is waited for:
        // on a machine with far more work than cores, or with a disk slow to page it in, a start
        // can take that long. One that sleeps or is stuck is not.
        RunningClock clock;
        StartupProgress progress (process.getPid());

        const auto hasHadItsTime = [&] {
            const auto isGettingSomewhere = progress.isGettingSomewhere (clock.getSeconds());
            return clock.getSeconds() >= connectSeconds
                && (! isGettingSomewhere || clock.getSeconds() >= connectSeconds * maxSlowStartWaits);
        };

        while (! connection.waitForScanner (RunningClock::waitSliceMs))
        {
            target.noteWaitSlice (clock.sliceEnded (RunningClock::waitSliceMs));

            if (target.stopRequested())
                return juce::Result::fail (FileScanResult::cancelledReason);

            if (! process.isRunning())
                return juce::Result::fail ("the scanner " + process.getExitDescription() + " before connecting");

            if (connection.isConnectionLost() || hasHadItsTime())
                return juce::Result::fail ("the scanner did not connect within " + RunningClock::describeSeconds (connectSeconds));
        }

        return connection.start();
    }
}
