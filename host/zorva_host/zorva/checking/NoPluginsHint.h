#pragma once

#include <zorva/results/FileScanResult.h>
#include <zorva/checking/PluginChecker.h>
#include <zorva/ScannerMessages.h>

#include <functional>

namespace zorva
{
    /** Why a module that loads can list nothing: JUCE 7 lists a class only from its 8-bit description
        (IPluginFactory::getClassInfo), so one whose factory describes its classes only in UTF-16
        fails as "No plugins found in file", and the scanner, which sees only what JUCE lists,
        cannot say why. A checker can: the rule for ScanPool and OutOfProcessScanner both.
    */
    struct NoPluginsHint
    {
        /** For a file whose reason is the scanner's bare "No plugins found in file" (its binary
            looks loadable: ModuleDiagnosis found nothing to add), asks a checker for the classes
            only in UTF-16 and, if there are any, names them in the reason:

                No plugins found in file (its factory describes "Foo" only in UTF-16, which JUCE 7 cannot list)

            Any other result, or one the checker could not tell about (no checker, a crash, a
            cancel), is left as it is: the verdict is the scan's either way. */
        static void add (FileScanResult& result, const PluginChecker& checker, double timeLimitSeconds,
                         const std::function<bool()>& shouldStop)
        {
            if (! mayApply (result))
                return;

            const auto found = checker.findClassesOnlyInUtf16 (result.file, timeLimitSeconds, shouldStop);

            if (found.result.wasOk() && ! found.names.isEmpty())
                result.failureReason << " (" << describe (found.names) << ")";
        }

        /** Whether add() would ask a checker about this result: so that one is found only then. */
        static bool mayApply (const FileScanResult& result)
        {
            return result.outcome == FileScanResult::Outcome::reportedError && result.failureReason == ScannerMessages::noPluginsFoundError;
        }

        /** "its factory describes "A", "B" and 2 others only in UTF-16, which JUCE 7 cannot list" */
        static juce::String describe (const juce::StringArray& classNames)
        {
            constexpr int maxNamed = 3;
            juce::StringArray named;

            for (int i = 0; i < classNames.size() && i < maxNamed; ++i)
                named.add (classNames[i].quoted());

            const auto numOthers = classNames.size() - named.size();
            auto list = named.joinIntoString (", ");

            if (numOthers > 0)
                list << " and " << numOthers << (numOthers == 1 ? " other" : " others");
            else if (named.size() > 1)
                list = named.joinIntoString (", ", 0, named.size() - 1) + " and " + named[named.size() - 1];

            return "its factory describes " + list + " only in UTF-16, which JUCE 7 cannot list";
        }
    };
}
