#include <zorva/checking/PluginChecker.h>
#include <zorva/checking/CheckerSession.h>
#include <zorva/process/ScannerLocation.h>

namespace zorva
{
    PluginChecker::PluginChecker (juce::File checkerExecutable)
        : executable (ScannerLocation::findChecker (checkerExecutable))
    {
    }

    PluginCheckResult PluginChecker::check (const juce::PluginDescription& description, double timeLimitSeconds,
                                            const std::function<bool()>& shouldStop) const
    {
        if (! executable.existsAsFile())
            return CheckerSession::notChecked ("checker executable not found: " + executable.getFullPathName());

        return CheckerSession (executable, shouldStop).check (description, timeLimitSeconds);
    }

    PluginChecker::ClassesOnlyInUtf16 PluginChecker::findClassesOnlyInUtf16 (const juce::String& bundle, double timeLimitSeconds,
                                                                           const std::function<bool()>& shouldStop) const
    {
        if (! executable.existsAsFile())
            return { {}, juce::Result::fail ("checker executable not found: " + executable.getFullPathName()) };

        return CheckerSession (executable, shouldStop).findClassesOnlyInUtf16 (bundle, timeLimitSeconds);
    }

    std::vector<PluginCheckResult> PluginChecker::checkAll (const juce::Array<juce::PluginDescription>& pluginsOfOneFile,
                                                            double timeLimitSeconds, const std::function<bool()>& shouldStop) const
    {
        if (! executable.existsAsFile())
            return std::vector<PluginCheckResult> ((size_t) pluginsOfOneFile.size(), check ({}, timeLimitSeconds, shouldStop));

        return CheckerSession (executable, shouldStop).checkAll (pluginsOfOneFile, timeLimitSeconds);
    }
}
