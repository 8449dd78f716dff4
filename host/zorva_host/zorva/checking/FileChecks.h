#pragma once

#include <zorva/results/FileScanResult.h>
#include <zorva/checking/PluginChecker.h>
#include <zorva/discovery/GoneFile.h>

#include <functional>

namespace zorva
{
    /** How ScanPool and OutOfProcessScanner fill a listed file's checks: the one rule for both. */
    struct FileChecks
    {
        /** Checks each plug-in of a file that scanned cleanly, one result each in result.checks, in
            the order of its plug-ins. A failed file gets none; one that has gone by the end of its
            checks is made a file that is gone (GoneFile), with neither plug-ins nor checks. When
            shouldStop() cut the checks short, the file is left without checks (half of them would
            read as a verdict) and this returns false. The checks take at most fileCheckSeconds
            together (PluginChecker::checkAll()). */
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

            // Removed between its listing and its checks: its plug-ins are no longer there to list.
            if (GoneFile::isGone (result.file))
                GoneFile::replaceVerdict (result);

            if (! stopped())
                return true;

            result.checks.clear();
            return false;
        }
    };
}
