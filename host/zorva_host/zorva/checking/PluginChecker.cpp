#include <zorva/checking/PluginChecker.h>
#include <zorva/checking/CheckerSession.h>
#include <zorva/checking/MemoryCheck.h>
#include <zorva/process/ScannerLocation.h>

namespace zorva
{
    PluginChecker::PluginChecker (juce::File checkerExecutable) : PluginChecker (std::move (checkerExecutable), Options())
    {
    }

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
        const auto share = juce::SystemStats::getMemorySizeInMegabytes() / 2 / juce::jmax (1, numChecksAtOnce);
        return juce::jmax (minimumDefaultMemoryBoundMegabytes, share);
    }

    juce::Result PluginChecker::canCheck() const
    {
        if (! executable.existsAsFile())
            return juce::Result::fail ("checker executable not found: " + executable.getFullPathName());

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

    PluginCheckResult PluginChecker::check (const juce::PluginDescription& description, double timeLimitSeconds,
                                            const std::function<bool()>& shouldStop) const
    {
        if (const auto can = canCheck(); can.failed())
            return CheckerSession::notChecked (can.getErrorMessage());

        return CheckerSession (executable, shouldStop, valgrind, memoryBoundMegabytes).check (description, scaled (timeLimitSeconds));
    }

    PluginChecker::ClassesOnlyInUtf16 PluginChecker::findClassesOnlyInUtf16 (const juce::String& bundle, double timeLimitSeconds,
                                                                             const std::function<bool()>& shouldStop) const
    {
        // Listing classes plays nothing: no memory check.
        if (! executable.existsAsFile())
            return { {}, juce::Result::fail ("checker executable not found: " + executable.getFullPathName()) };

        return CheckerSession (executable, shouldStop).findClassesOnlyInUtf16 (bundle, timeLimitSeconds);
    }

    std::vector<PluginCheckResult> PluginChecker::checkAll (const juce::Array<juce::PluginDescription>& pluginsOfOneFile,
                                                            double timeLimitSeconds, const std::function<bool()>& shouldStop) const
    {
        if (const auto can = canCheck(); can.failed())
            return std::vector<PluginCheckResult> ((size_t) pluginsOfOneFile.size(), CheckerSession::notChecked (can.getErrorMessage()));

        return CheckerSession (executable, shouldStop, valgrind, memoryBoundMegabytes).checkAll (pluginsOfOneFile, scaled (timeLimitSeconds));
    }
}
