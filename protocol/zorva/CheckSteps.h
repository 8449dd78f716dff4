#pragma once

/*  The names of a check's steps, which the checker logs and reports and a host shows its
    user (PluginCheckResult::failedStep): a header of their own, so that the host's public
    API can name them without the whole pipe contract (ScannerMessages.h, which includes this).
*/
namespace zorva::ScannerMessages
{
    /** The steps of a check, in the order the checker runs them; it logs each one
        (ScannerLog::checkStep) before it starts, and a failed check names the one that failed. */
    namespace CheckStep
    {
        constexpr const char* create = "create";   // 48 kHz, 512 samples
        constexpr const char* prepare = "prepare";
        constexpr const char* process = "process";              // silence, an impulse, noise
        constexpr const char* restoreState = "restore state";   // save, load back, process
        constexpr const char* release = "release";
        constexpr const char* prepareAgain = "prepare at 44.1 kHz";   // 64 samples
        constexpr const char* processAgain = "process at 44.1 kHz";
        constexpr const char* releaseAgain = "release again";
        constexpr const char* destroy = "delete";

        /** Never logged: the host names it when a checker that had sent its report crashed or
            exited badly after it, when the module was unloaded or before it was asked to quit. */
        constexpr const char* unload = "unload";

        /** Every step the checker runs, in its order: what a report of a check lists step by step.
            Not unload, which is no step of the checker's, only ever a failure. */
        inline constexpr const char* inOrder[] { create, prepare, process, restoreState, release,
                                                 prepareAgain, processAgain, releaseAgain, destroy };
    }
}
