#include <zorva/scanning/ScannerPostMortem.h>
#include <zorva/process/ScannerProcess.h>
#include <zorva/protocol/ScannerMessages.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zorva
{
    namespace
    {
        constexpr int exitAfterLostConnectionMs = 10000;   // for a scanner that is ending to be gone

        /** Writes all of 'size' bytes to fd; false on any error (a full disk, say). */
        bool writeAll (int fd, const char* data, size_t size)
        {
            while (size > 0)
            {
                const auto written = ::write (fd, data, size);

                if (written < 0 && errno == EINTR)
                    continue;

                if (written <= 0)
                    return false;

                data += written;
                size -= (size_t) written;
            }

            return true;
        }

        /** Copies a file to a new name in 'directory' that nobody else can have prepared (O_EXCL, 0600).
            The copy is written under a temporary name and linked to its own name only once complete,
            so a write that fails (a full disk) leaves no empty or partial file behind. */
        juce::File copyToNewFile (const juce::File& source, const juce::File& directory)
        {
            juce::MemoryBlock content;

            if (! source.loadFileAsData (content))
                return {};

            auto partial = directory.getChildFile ("." + source.getFileName() + ".partial-XXXXXX").getFullPathName().toStdString();
            const auto fd = ::mkostemp (partial.data(), O_CLOEXEC);

            if (fd < 0)
                return {};

            const auto written = writeAll (fd, static_cast<const char*> (content.getData()), content.getSize());
            const auto closed = ::close (fd) == 0;
            juce::File target;

            for (int attempt = 0; written && closed && attempt < 100 && target == juce::File(); ++attempt)
            {
                const auto candidate = attempt == 0 ? directory.getChildFile (source.getFileName())
                                                    : directory.getChildFile (source.getFileNameWithoutExtension()
                                                                                + "_" + juce::String (attempt)
                                                                                + source.getFileExtension());

                // link() never replaces an existing name: another file of that name stays as it is.
                if (::link (partial.c_str(), candidate.getFullPathName().toRawUTF8()) == 0)
                    target = candidate;
                else if (errno != EEXIST)
                    break;
            }

            ::unlink (partial.c_str());
            return target;
        }
    }

    ScannerPostMortem::Ending ScannerPostMortem::waitForEnding (ScannerProcess& process)
    {
        Ending ending;

        if (! process.waitForExit (exitAfterLostConnectionMs))
        {
            process.kill();

            if (process.wasKilledByUs())
            {
                ending.unreachable = true;
                return ending;
            }
        }

        ending.description = process.getExitDescription();
        ending.outcome = process.wasKilledBySignal() ? FileScanResult::Outcome::crashed : FileScanResult::Outcome::exited;
        return ending;
    }

    void ScannerPostMortem::report (const ScannerProcess& process, const juce::File& scannerDirectory, FileScanResult& result)
    {
        result.lastLogLines = linesOfLastRequest (process.getLastOutputLines());
        result.scannerLogFile = keepLogFile (scannerDirectory);
    }

    juce::StringArray ScannerPostMortem::linesOfLastRequest (const juce::StringArray& lines)
    {
        for (int i = lines.size(); --i >= 0;)
            if (lines[i].contains ("Scanning single plugin"))
                return juce::StringArray (lines.begin() + i, lines.size() - i);

        return lines;
    }

    juce::File ScannerPostMortem::keepLogFile (const juce::File& scannerDirectory)
    {
        const auto logs = scannerDirectory.getChildFile ("tmp")
                              .findChildFiles (juce::File::findFiles, false, ScannerMessages::logFileWildcard);

        if (logs.isEmpty())
            return {};

        return copyToNewFile (logs.getFirst(), juce::File::getSpecialLocation (juce::File::tempDirectory));
    }
}
