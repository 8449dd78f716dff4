#pragma once

/*  The names of a check's steps, which the checker logs and reports and a host shows its
    user (PluginCheckResult::failedStep): a header of their own, so that the host's public
    API can name them without the whole pipe contract (ScannerMessages.h, which includes this).
*/
namespace zorva::ScannerMessages
{
    /** The steps of a check, in the order the checker runs them; it logs each one
        (ScannerLog::checkStep) before it starts, and a failed check names the one that failed.
        The names are kept as they are: caches and hosts hold them. */
    namespace CheckStep
    {
        constexpr const char* create = "create";                                            // 48 kHz, 512 samples
        constexpr const char* restoreStateBeforePrepare = "restore state before prepare";   // its own, as a session loads
        constexpr const char* prepare = "prepare";
        constexpr const char* process = "process";                                    // silence, an impulse, noise
        constexpr const char* processNothing = "process 0 samples";                   // with a parameter change to flush, and without
        constexpr const char* processBlockSizes = "process blocks of varying size";   // 1, 17, then others up to 512
        constexpr const char* automateParameters = "automate parameters";             // each to 0, 1, its default and a random value, inside blocks
        constexpr const char* playMidi = "play MIDI";                                 // to a plug-in that accepts MIDI: notes, pitch bend, all notes off
        constexpr const char* playTransport = "play with a transport";                // none, then a running one whose tempo changes
        constexpr const char* restoreState = "restore state";                         // save, load back, process
        constexpr const char* release = "release";
        constexpr const char* playLayouts = "play each bus layout";           // mono, stereo, aux buses on and off: those it accepts
        constexpr const char* playSampleRates = "play at each sample rate";   // 22.05, 88.2, 96 and 192 kHz; 44.1 kHz next
        constexpr const char* prepareAgain = "prepare at 44.1 kHz";           // 64 samples
        constexpr const char* processAgain = "process at 44.1 kHz";
        constexpr const char* prepareWithoutRelease = "prepare again without release";   // 48 kHz, 1024 samples, and play
        constexpr const char* releaseAgain = "release again";
        constexpr const char* secondInstance = "restore state in a second instance";   // a fresh one, loaded before its prepare
        constexpr const char* twoInstances = "play two instances at once";
        constexpr const char* destroy = "delete";                                 // both
        constexpr const char* createAfterDelete = "create after a delete";        // a fresh one, as the second was made
        constexpr const char* compareInstances = "compare two fresh instances";   // the second's output and this one's
        constexpr const char* destroyAgain = "delete again";

        /** Never logged: the host names it when a checker that had sent its report crashed or
            exited badly after it, when the module was unloaded or before it was asked to quit. */
        constexpr const char* unload = "unload";

        /** Every step the checker runs, in its order: what a report of a check lists step by step.
            Not unload, which is no step of the checker's, only ever a failure. */
        inline constexpr const char* inOrder[] {
            create, restoreStateBeforePrepare, prepare, process, processNothing, processBlockSizes, automateParameters,
            playMidi, playTransport, restoreState, release, playLayouts, playSampleRates, prepareAgain, processAgain,
            prepareWithoutRelease, releaseAgain, secondInstance, twoInstances, destroy, createAfterDelete,
            compareInstances, destroyAgain
        };
    }
}
