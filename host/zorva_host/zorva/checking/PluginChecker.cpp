/*
 * Turns a request to check plug-ins into a CheckerSession made for that one call, and returns what
 * it reports. Each entry point first makes sure that the programs it needs exist, so a missing one
 * gives a result with the reason and starts no process. The two that check plug-ins then stretch
 * their time limits for the memory check, and afterwards replace a result that did not pass if the
 * plug-in's file has gone meanwhile.
 */
#include <zorva/checking/PluginChecker.h>
#include <zorva/checking/CheckerSession.h>
#include <zorva/checking/MemoryCheck.h>
#include <zorva/discovery/GoneFile.h>
#include <zorva/process/ScannerLocation.h>

namespace zorva
{
    PluginChecker::PluginChecker (juce::File checkerExecutable) : PluginChecker (std::move (checkerExecutable), Options())
    {
    }

    // The initialiser of valgrind reads memoryCheck, so memoryCheck must stay declared before it
    // in the class. Without the memory check valgrind stays empty even if the options name one,
    // and the session then runs the checker directly.
    PluginChecker::PluginChecker (juce::File checkerExecutable, Options options)
        : executable (ScannerLocation::findChecker (checkerExecutable)),
          memoryCheck (options.memoryCheck),
          valgrind (! memoryCheck ? juce::File() : options.valgrind != juce::File() ? options.valgrind
                                                                                    : MemoryCheck::findValgrind()),
          memoryBoundMegabytes (options.memoryBoundMegabytes > 0 ? options.memoryBoundMegabytes
                                                                 : defaultMemoryBoundMegabytes (juce::SystemStats::getNumCpus()))
    {
    }

    int PluginChecker::defaultMemoryBoundMegabytes (int numChecksAtOnce)
    {
        // Half the machine's memory is split between the checks: 16384 MB and 8 at once give 1024
        // MB each. A count of 0 is taken as 1, to avoid dividing by zero.
        const auto share = juce::SystemStats::getMemorySizeInMegabytes() / 2 / juce::jmax (1, numChecksAtOnce);
        return juce::jmax (minimumDefaultMemoryBoundMegabytes, share);
    }

    juce::Result PluginChecker::canCheck() const
    {
        if (! executable.existsAsFile())
            return juce::Result::fail ("checker executable not found: " + executable.getFullPathName());

        // Tested before existsAsFile(), which an empty path would fail too, with a message that
        // names no file.
        if (memoryCheck && valgrind == juce::File())
            return juce::Result::fail ("the memory check needs valgrind, which is not on PATH");

        if (memoryCheck && ! valgrind.existsAsFile())
            return juce::Result::fail ("valgrind not found: " + valgrind.getFullPathName());

        return juce::Result::ok();
    }

    double PluginChecker::scaled (double timeLimitSeconds) const noexcept
    {
        return memoryCheck ? timeLimitSeconds * memoryCheckSlowdown : timeLimitSeconds;
    }

    namespace
    {
        /** A check that did not pass because its file had gone says only that: no verdict on the plug-in. */
        PluginCheckResult unlessGone (PluginCheckResult result, const juce::String& file)
        {
            // A pass is kept even if the file has gone since; the disk is looked at only for the
            // other results.
            return ! result.passed() && GoneFile::isGone (file) ? CheckerSession::notChecked (GoneFile::describe (file)) : result;
        }
    }

    PluginCheckResult PluginChecker::check (const juce::PluginDescription& description, double timeLimitSeconds,
                                            const std::function<bool()>& shouldStop) const
    {
        if (const auto can = canCheck(); can.failed())
            return CheckerSession::notChecked (can.getErrorMessage());

        if (GoneFile::isGone (description.fileOrIdentifier))
            return CheckerSession::notChecked (GoneFile::describe (description.fileOrIdentifier));

        return unlessGone (CheckerSession (executable, shouldStop, valgrind, memoryBoundMegabytes).check (description, scaled (timeLimitSeconds)),
                           description.fileOrIdentifier);
    }

    PluginChecker::ClassesOnlyInUtf16 PluginChecker::findClassesOnlyInUtf16 (const juce::String& bundle, double timeLimitSeconds,
                                                                             const std::function<bool()>& shouldStop) const
    {
        // Listing classes plays nothing: no memory check.
        if (! executable.existsAsFile())
            return { {}, juce::Result::fail ("checker executable not found: " + executable.getFullPathName()) };

        // Runs without valgrind, so the time limit is not scaled either.
        return CheckerSession (executable, shouldStop).findClassesOnlyInUtf16 (bundle, timeLimitSeconds);
    }

    std::vector<PluginCheckResult> PluginChecker::checkAll (const juce::Array<juce::PluginDescription>& pluginsOfOneFile,
                                                            double timeLimitSeconds, const std::function<bool()>& shouldStop,
                                                            double fileCheckSeconds) const
    {
        // One copy per plug-in, so that results still match the plug-ins by index.
        if (const auto can = canCheck(); can.failed())
            return std::vector<PluginCheckResult> ((size_t) pluginsOfOneFile.size(), CheckerSession::notChecked (can.getErrorMessage()));

        // The default is worked out from the unscaled limit and scaled once here. The clock starts
        // now, so starting the checker spends the file's time too. The session keeps only a
        // pointer to it, so it must outlive the session.
        const FileCheckTime fileTime (scaled (fileCheckSeconds > 0.0 ? fileCheckSeconds : defaultFileCheckSeconds (timeLimitSeconds)));
        auto results = CheckerSession (executable, shouldStop, valgrind, memoryBoundMegabytes, &fileTime)
                           .checkAll (pluginsOfOneFile, scaled (timeLimitSeconds));

        for (size_t i = 0; i < results.size(); ++i)
            results[i] = unlessGone (std::move (results[i]), pluginsOfOneFile.getReference ((int) i).fileOrIdentifier);

        return results;
    }
}
