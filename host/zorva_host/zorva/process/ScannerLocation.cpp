/*
 * Builds an ordered list of absolute paths where the scanner may be and picks the first that is an
 * executable file. The search and its failure message both take the list from getCandidates(), so
 * the message names the places in the order they are tried. The list is built anew on each call,
 * while the running executable's path is worked out once and kept.
 */
#include <zorva/process/ScannerLocation.h>

#include <unistd.h>

#include <cstdlib>

namespace zorva
{
    namespace
    {
        /** An absolute path, or one relative to the running executable's folder, which keeps an
            installed program that finds its scanner in a private folder relocatable. */
        juce::String getInstalledScannerPath()
        {
#ifdef ZORVA_SCANNER_INSTALL_PATH
            const juce::String path (ZORVA_SCANNER_INSTALL_PATH);

            // An empty path goes back as it is; getCandidates() then leaves it out, since it is
            // not absolute.
            if (path.isEmpty() || juce::File::isAbsolutePath (path))
                return path;

            // With the program in /opt/app/bin, "../lib/scanner" gives /opt/app/lib/scanner.
            return ScannerLocation::getRunningExecutable().getParentDirectory().getChildFile (path).getFullPathName();
#else
            return {};
#endif
        }

        juce::StringArray getPathFolders()
        {
            const auto* path = std::getenv ("PATH");
            auto folders = juce::StringArray::fromTokens (path != nullptr ? path : "", ":", "");
            folders.removeEmptyStrings();
            return folders;
        }

        bool isExecutableFile (const juce::File& file)
        {
            // The file check is needed because X_OK also succeeds on a folder that may be entered.
            return file.existsAsFile() && ::access (file.getFullPathName().toRawUTF8(), X_OK) == 0;
        }
    }

    juce::File ScannerLocation::getRunningExecutable()
    {
        // Resolved once: an upgrade that replaces the file while the program runs would leave
        // /proc/self/exe naming a deleted one.
        static const juce::File executable = []() -> juce::File {
            // Given a null buffer, realpath allocates the result, so it is freed once the String
            // holds a copy.
            if (auto* resolved = ::realpath ("/proc/self/exe", nullptr))
            {
                const auto path = juce::String::fromUTF8 (resolved);
                std::free (resolved);
                return juce::File (path);
            }

            return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
        }();

        return executable;
    }

    juce::Array<juce::File> ScannerLocation::getCandidates()
    {
        juce::Array<juce::File> candidates;

        if (const auto installed = getInstalledScannerPath(); juce::File::isAbsolutePath (installed))
            candidates.add (juce::File (installed));

        // A path already listed keeps its earlier place, so a PATH folder that repeats one changes
        // nothing.
        candidates.addIfNotAlreadyThere (getRunningExecutable().getSiblingFile (executableName));

        // Relative PATH entries are skipped: what they name would change with the current folder.
        for (const auto& folder : getPathFolders())
            if (juce::File::isAbsolutePath (folder))
                candidates.addIfNotAlreadyThere (juce::File (folder).getChildFile (executableName));

        return candidates;
    }

    juce::File ScannerLocation::findScanner()
    {
        for (const auto& candidate : getCandidates())
            if (isExecutableFile (candidate))
                return candidate;

        return {};
    }

    juce::String ScannerLocation::describeFailedSearch()
    {
        juce::StringArray places;

        for (const auto& candidate : getCandidates())
            places.add (candidate.getFullPathName());

        return juce::String ("no ") + executableName + " found; looked at "
             + (places.isEmpty() ? juce::String ("nothing") : places.joinIntoString (", "))
             + " (PATH=" + juce::String (std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "") + ")";
    }

    juce::File ScannerLocation::findChecker (const juce::File& checkerExecutable, const juce::File& scannerExecutable)
    {
        if (checkerExecutable != juce::File())
            return checkerExecutable;

        // PATH and the other places are searched only when the caller names neither executable.
        const auto scanner = scannerExecutable != juce::File() ? scannerExecutable : findScanner();
        return scanner.getSiblingFile (checkerExecutableName);
    }
}
