#pragma once

#include <zorva/ScannerMessages.h>

namespace zorva
{
    /** What one check of a plug-in found. */
    struct PluginCheckResult
    {
        enum class Outcome
        {
            passed,      // every step ran, and every output sample was finite
            failed,      // failedStep failed: the checker said how, or crashed or hung in it
            notChecked   // the checker could not be started; failure says why
        };

        Outcome outcome = Outcome::notChecked;
        juce::String failedStep;   // one of ScannerMessages::CheckStep when failed
        juce::String failure;
        juce::String note;          // something that did not make the check fail, e.g. what a reused checker did
        PluginCheckReport report;   // the checker's figures, when it could send them

        bool passed() const noexcept { return outcome == Outcome::passed; }

        /** "ok", "prepare: the checker crashed (signal 11)" or "not checked: ...". */
        juce::String describe() const;
    };
}
