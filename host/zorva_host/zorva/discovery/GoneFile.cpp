#include <zorva/discovery/GoneFile.h>

#include <sys/stat.h>

#include <cerrno>

namespace zorva
{
    bool GoneFile::isGone (const juce::String& fileOrIdentifier)
    {
        // Only a path can be gone: an LV2 plug-in's identifier is its URI, which names no file.
        if (! juce::File::isAbsolutePath (fileOrIdentifier))
            return false;

        struct stat info = {};
        return ::stat (fileOrIdentifier.toRawUTF8(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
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
