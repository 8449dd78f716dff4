#pragma once

#include <juce_core/juce_core.h>

namespace zorva
{
    /** Finds the zorva-plugin-scanner executable when the host names none, and the
        zorva-plugin-checker installed beside it.

        The places, in order:
          1. where the installed package put it: the CMake package (or the host's
             zorva_add_scanner_to(), when the project is a subdirectory) compiles that path
             into the module, absolute or relative to the running executable's folder;
          2. beside the running executable, as zorva-scan and the build tree have it;
          3. every folder of PATH.

        "The running executable" is getRunningExecutable(): its real file, wherever the
        program was started from and by whatever name.
    */
    struct ScannerLocation
    {
        static constexpr const char* executableName = "zorva-plugin-scanner";
        static constexpr const char* checkerExecutableName = "zorva-plugin-checker";

        /** The running program's own file, symlinks resolved (/proc/self/exe), so that a program
            started by name from PATH, or through a symlink in another folder, still finds the
            helpers installed relative to it. JUCE's currentExecutableFile, which takes argv[0]
            against the current folder, only when /proc cannot be read. */
        static juce::File getRunningExecutable();

        /** The candidates, in the order they are tried (the PATH ones last). */
        static juce::Array<juce::File> getCandidates();

        /** The first candidate that is an executable file, or juce::File() when there is none. */
        static juce::File findScanner();

        /** Why findScanner() found nothing: "no zorva-plugin-scanner found; looked at ...". */
        static juce::String describeFailedSearch();

        /** The checker to use: checkerExecutable when the host names one, else the one beside
            scannerExecutable, else the one beside the scanner findScanner() finds, as the two are
            installed together. Whether it exists is the caller's to find out. */
        static juce::File findChecker (const juce::File& checkerExecutable = {}, const juce::File& scannerExecutable = {});
    };
}
