#include <zorva/discovery/GoneFile.h>

#include <sys/stat.h>

#include <cerrno>

namespace zorva
{
    bool GoneFile::isGone (const juce::String& fileOrIdentifier)
    {
        struct stat info = {};
        return fileOrIdentifier.isNotEmpty() && ::stat (fileOrIdentifier.toRawUTF8(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
    }

    juce::String GoneFile::describe (const juce::String& fileOrIdentifier)
    {
        return "the file is gone: " + fileOrIdentifier;
    }

    void GoneFile::replaceVerdict (FileScanResult& result)
    {
        result.outcome = FileScanResult::Outcome::notScanned;
        result.failureReason = describe (result.file);
        result.plugins.clear();
        result.checks.clear();
        result.scannerEnd = {};
        result.note.clear();
    }
}
