#include <zorva/scanning/ScannerPostMortem.h>
#include <zorva/process/ScannerProcess.h>
#include <zorva/PosixIo.h>
#include <zorva/ScannerMessages.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zorva
{
    namespace
    {
        constexpr int exitAfterLostConnectionMs = 10000;   // for a scanner that is ending to be gone

        /** Writes the whole block to fd, then closes it. */
        juce::Result writeAndClose (int fd, const juce::MemoryBlock& content, const juce::String& path)
        {
            const auto writeError = posix::writeAll (fd, content.getData(), content.getSize());
            const auto closeError = ::close (fd) == 0 ? 0 : errno;

            if (const auto error = writeError != 0 ? writeError : closeError; error != 0)
                return juce::Result::fail ("cannot write " + path + ": " + posix::errorText (error));

            return juce::Result::ok();
        }

        /** Gives the file at 'path' a second name in 'directory': the source's, or the first free
            one of name_1, name_2, ... link() never replaces an existing name, so another file of
            that name stays as it is. */
        juce::Result linkToFreeName (const std::string& path, const juce::File& source, const juce::File& directory,
                                     juce::File& linked)
        {
            for (int attempt = 0; attempt < 100; ++attempt)
            {
                const auto candidate = attempt == 0 ? directory.getChildFile (source.getFileName())
                                                    : directory.getChildFile (source.getFileNameWithoutExtension()
                                                                              + "_" + juce::String (attempt)
                                                                              + source.getFileExtension());

                if (::link (path.c_str(), candidate.getFullPathName().toRawUTF8()) == 0)
                {
                    linked = candidate;
                    return juce::Result::ok();
                }

                if (errno != EEXIST)
                    return juce::Result::fail ("cannot link " + candidate.getFullPathName() + ": " + posix::errorText (errno));
            }

            return juce::Result::fail ("no free name for a copy of " + source.getFileName() + " in " + directory.getFullPathName());
        }

        /** Copies a file to a new name in 'directory' that nobody else can have prepared (O_EXCL, 0600).
            The copy is written under a temporary name and linked to its own name only once complete,
            so a write that fails (a full disk) leaves no empty or partial file behind. */
        juce::Result copyToNewFile (const juce::File& source, const juce::File& directory, juce::File& copy)
        {
            juce::MemoryBlock content;

            if (! source.loadFileAsData (content))
                return juce::Result::fail ("cannot read " + source.getFullPathName());

            auto partial = directory.getChildFile ("." + source.getFileName() + ".partial-XXXXXX").getFullPathName().toStdString();
            const auto fd = ::mkostemp (partial.data(), O_CLOEXEC);

            if (fd < 0)
                return juce::Result::fail ("cannot create a file in " + directory.getFullPathName() + ": " + posix::errorText (errno));

            auto result = writeAndClose (fd, content, partial);

            if (result.wasOk())
                result = linkToFreeName (partial, source, directory, copy);

            ::unlink (partial.c_str());
            return result;
        }
    }

    ScannerPostMortem::Ending ScannerPostMortem::waitForEnding (ScannerProcess& process)
    {
        Ending ending;

        if (! process.waitForExit (exitAfterLostConnectionMs))
        {
            process.kill();

            // The process may end by itself between the timeout and the kill; then its own ending
            // is reported below.
            if (process.wasKilledByUs())
            {
                ending.unreachable = true;
                return ending;
            }
        }

        ending.description = process.getExitDescription();
        // An exit without a signal counts as exited, whatever its code.
        ending.outcome = process.wasKilledBySignal() ? FileScanResult::Outcome::crashed : FileScanResult::Outcome::exited;
        return ending;
    }

    void ScannerPostMortem::report (const ScannerProcess& process, const juce::File& scannerDirectory, FileScanResult& result)
    {
        // A scanner that failed to start has no request of its own: its lines are kept whole.
        const auto lines = process.getLastOutputLines();
        result.lastLogLines = saysItFailedToStart (lines) ? lines : linesOfLastRequest (lines);
        result.scannerLogFile = keepLogFile (scannerDirectory);
    }

    bool ScannerPostMortem::saysItFailedToStart (const juce::StringArray& lines)
    {
        // A start-up that fails reads no request, and the scanner logs each request before it
        // opens the file: a start-up failure after a request is a plug-in's output, not the scanner's.
        for (auto& line : lines)
        {
            // The start-up line must match whole, while a request line only has to contain the
            // prefix, since more text surrounds it.
            if (line == ScannerLog::startupFailed)
                return true;

            if (line.contains (ScannerLog::scanRequestPrefix))
                return false;
        }

        // Neither line was found, so nothing shows that the start failed.
        return false;
    }

    void ScannerPostMortem::excuseFailedStart (FileScanResult& result)
    {
        // Only a failure that would be held against the bundle is changed; the original reason is
        // kept behind the new prefix.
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
        // Both must be present as whole lines, in either order; one alone does not show an orderly
        // end.
        return lines.contains (ScannerLog::connectionLost) && lines.contains (ScannerLog::shuttingDown);
    }

    juce::File ScannerPostMortem::keepLogFile (const juce::File& scannerDirectory)
    {
        const auto logs = scannerDirectory.getChildFile ("tmp")
                              .findChildFiles (juce::File::findFiles, false, ScannerMessages::logFileWildcard);

        juce::File copy;

        // A log that cannot be copied is only missing from the result, which has its last
        // lines all the same.
        if (logs.isEmpty() || copyToNewFile (logs.getFirst(), juce::File::getSpecialLocation (juce::File::tempDirectory), copy).failed())
            return {};

        return copy;
    }
}
