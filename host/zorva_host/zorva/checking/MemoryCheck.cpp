#include <zorva/checking/MemoryCheck.h>

#include <unistd.h>

namespace zorva
{
    juce::File MemoryCheck::findValgrind()
    {
        for (const auto& directory : juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("PATH", {}), ":", {}))
        {
            if (! juce::File::isAbsolutePath (directory))
                continue;

            if (const auto valgrind = juce::File (directory).getChildFile ("valgrind"); valgrind.existsAsFile() && ::access (valgrind.getFullPathName().toRawUTF8(), X_OK) == 0)
                return valgrind;
        }

        return {};
    }

    LaunchWrapper MemoryCheck::makeWrapper (const juce::File& valgrind)
    {
        // The first error ends the checker, so the step the checker logged last is the one it
        // came in. Where an uninitialised value came from is not tracked: the result does not
        // say, and tracking it makes a plug-in that computes much 1.6 times slower still. Leaks
        // are not looked for: many a module leaks once on purpose. A plug-in's child processes
        // are not checked, and write nothing to the log.
        return { { valgrind.getFullPathName(),
                   "--tool=memcheck",
                   "--quiet",
                   "--undef-value-errors=yes",
                   "--track-origins=no",
                   "--leak-check=no",
                   "--error-exitcode=" + juce::String (errorExitStatus),
                   "--exit-on-first-error=yes",
                   "--child-silent-after-fork=yes",
                   "--log-file=%q{TMPDIR}/" + juce::String (logFileName) },
                 slowdown,
                 {} };
    }

    juce::String MemoryCheck::findFirstError (const juce::File& launchFolder)
    {
        if (launchFolder == juce::File())
            return {};

        // Each line is "==<pid>== <text>". An error's first line is not indented, the lines of its
        // stacks are; one in another thread than the last error's comes after "Thread 2:".
        for (const auto& line : juce::StringArray::fromLines (launchFolder.getChildFile ("tmp").getChildFile (logFileName).loadFileAsString()))
        {
            if (! line.startsWith ("==") || ! line.contains ("== "))
                continue;

            const auto text = line.fromFirstOccurrenceOf ("== ", false, false);

            if (text.isEmpty() || text.startsWithChar (' ') || text.startsWithIgnoreCase ("warning")
                || (text.startsWith ("Thread ") && text.endsWithChar (':')))
                continue;

            if (text.containsIgnoreCase ("uninitialised"))
                return "uses uninitialised memory";

            return "has a memory error (" + text.trim() + ")";
        }

        return {};
    }
}
