#pragma once

#include <zorva/checking/PluginChecker.h>
#include <zorva/session/ScannerStartup.h>

namespace zorva
{
    /** The memory check: a checker that runs under valgrind's memcheck, which stops it at its first
        memory error, a use of uninitialised memory above all, with errorExitStatus. The error is
        in memcheck's log in the checker's TMPDIR; the step it came in is the last one the
        checker logged, as for a crash.

        Nothing of JUCE's or glibc's in the checker trips it, so there are no suppressions: any
        error is the plug-in's, or one it caused.
    */
    struct MemoryCheck
    {
        /** valgrind from PATH; juce::File() when there is none. */
        static juce::File findValgrind();

        /** How a checker runs under the given valgrind: it is slowdown times slower. */
        static LaunchWrapper makeWrapper (const juce::File& valgrind);

        /** What a checker that memcheck stopped did, from the first error in memcheck's log in the
            checker's launch folder (HelperSession::getFolder()): "uses uninitialised memory", or
            "has a memory error (Invalid read of size 4)". Empty when the log holds no error: then
            its exit status was the plug-in's own. */
        static juce::String findFirstError (const juce::File& launchFolder);

        /** The exit status memcheck stops a checker with: one no checker or fixture exits with. */
        static constexpr int errorExitStatus = 86;

        static constexpr double slowdown = PluginChecker::memoryCheckSlowdown;

        static constexpr const char* logFileName = "memcheck.log";
    };
}
