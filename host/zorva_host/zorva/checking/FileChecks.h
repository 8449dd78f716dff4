#pragma once

#include <zorva/results/FileScanResult.h>
#include <zorva/checking/PluginChecker.h>

#include <functional>

namespace zorva
{
    /** How ScanPool and OutOfProcessScanner fill a listed file's checks: the one rule for both. */
    struct FileChecks
    {
        /** Checks each plug-in of a file that scanned cleanly, one result each in result.checks, in
            the order of its plug-ins. A failed file gets none. When shouldStop() cut the checks
            short, the file is left without checks (half of them would read as a verdict) and this
            returns false. The checks take at most fileCheckSeconds together (PluginChecker::checkAll()). */
        static bool fill (FileScanResult& result, const PluginChecker& checker, double timeLimitSeconds, double fileCheckSeconds,
                          const std::function<bool()>& shouldStop)
        {
            result.checks.clear();
            const auto stopped = [&] { return shouldStop != nullptr && shouldStop(); };

            if (stopped())
                return false;

            if (result.failed())
                return true;

            result.checks = checker.checkAll (result.plugins, timeLimitSeconds, shouldStop, fileCheckSeconds);

            if (! stopped())
                return true;

            result.checks.clear();
            return false;
        }
    };
}
