/*
 * Turns the death of a scanner process into what a scan result can say about it. One path waits
 * for the process to go and classes its end as a crash, an exit or unreachable. The other fills a
 * result with the process's last output and a kept copy of its log, and the start-up check then
 * reads those stored lines, so report() has to come before excuseFailedStart().
 */
#include <zorva/session/ScannerPostMortem.h>
#include <zorva/process/ScannerProcess.h>
#include <zorva/ScannerMessages.h>

namespace zorva
{
    namespace
    {
        constexpr int exitAfterLostConnectionMs = 10000;   // for a scanner that is ending to be gone
    }

    ScannerPostMortem::Ending ScannerPostMortem::waitForEnding (ScannerProcess& process)
    {
        Ending ending;

        if (! process.waitForExit (exitAfterLostConnectionMs))
        {
            process.kill();

            // The process may end by itself between the timeout and kill(). Its own signal or
            // status is then still reported below; an end we caused says nothing about the
            // plug-in, so those fields stay unset.
            if (process.wasKilledByUs())
            {
                ending.unreachable = true;
                return ending;
            }
        }

        ending.end.signal = process.getExitSignal();
        ending.end.exitStatus = process.getExitStatus();
        ending.description = ScannerProcess::describeExit (ending.end.signal, ending.end.exitStatus);
        ending.outcome = process.wasKilledBySignal() ? FileScanResult::Outcome::crashed : FileScanResult::Outcome::exited;
        return ending;
    }

    void ScannerPostMortem::report (const ScannerProcess& process, const juce::File& scannerDirectory, const KeptLogs& keptLogs,
                                    FileScanResult& result)
    {
        // A scanner that failed to start has no request of its own: its lines are kept whole.
        const auto lines = process.getLastOutputLines();
        result.lastLogLines = saysItFailedToStart (lines) ? lines : linesOfLastRequest (lines);
        result.scannerLogFile = keepLogFile (scannerDirectory, keptLogs, result.file);
    }

    bool ScannerPostMortem::saysItFailedToStart (const juce::StringArray& lines)
    {
        // A start-up that fails reads no request, and the scanner logs each request before it
        // opens the file: a start-up failure after a request is a plug-in's output, not the scanner's.
        for (auto& line : lines)
        {
            // The start-up message must be the whole line, while the request prefix may stand
            // anywhere in one. Whichever comes first decides: a request line followed by the
            // start-up message gives false.
            if (line == ScannerLog::startupFailed)
                return true;

            if (line.contains (ScannerLog::scanRequestPrefix))
                return false;
        }

        return false;
    }

    void ScannerPostMortem::excuseFailedStart (FileScanResult& result)
    {
        if (result.failed() && result.saysAnythingAboutTheBundle() && saysItFailedToStart (result.lastLogLines))
        {
            result.outcome = FileScanResult::Outcome::notScanned;
            result.failureReason = "the scanner failed to start: " + result.failureReason;
        }
    }

    juce::StringArray ScannerPostMortem::linesOfLastRequest (const juce::StringArray& lines)
    {
        for (int i = lines.size(); --i >= 0;)
            if (lines[i].contains (ScannerLog::scanRequestPrefix))
                return juce::StringArray (lines.begin() + i, lines.size() - i);

        return lines;
    }

    bool ScannerPostMortem::endedInOrderAfterLosingItsCoordinator (const juce::StringArray& lines)
    {
        // Both lines are needed, in either order: a lost connection alone does not show that the
        // shutdown was reached.
        return lines.contains (ScannerLog::connectionLost) && lines.contains (ScannerLog::shuttingDown);
    }

    juce::File ScannerPostMortem::keepLogFile (const juce::File& scannerDirectory, const KeptLogs& keptLogs,
                                               const juce::String& bundlePath)
    {
        const auto log = findLogFile (scannerDirectory);
        return log == juce::File() ? juce::File() : keptLogs.keep (log, bundlePath);
    }

    juce::File ScannerPostMortem::findLogFile (const juce::File& scannerDirectory)
    {
        // Without this, "tmp" would be looked up under an empty path, outside any scanner's
        // directory.
        if (scannerDirectory == juce::File())
            return {};

        const auto logs = scannerDirectory.getChildFile ("tmp")
                              .findChildFiles (juce::File::findFiles, false, ScannerMessages::logFileWildcard);

        return logs.isEmpty() ? juce::File() : logs.getFirst();
    }
}
