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
        PluginCheckReport report;   // the checker's figures, when it could send them

        bool passed() const noexcept { return outcome == Outcome::passed; }

        /** "ok", "prepare: the checker crashed (signal 11)" or "not checked: ...". */
        juce::String describe() const;
    };

    /** Checks one plug-in before a host loads it: a fresh zorva-plugin-checker process opens
        it through JUCE's VST3 hosting and plays it through a fixed sequence of steps
        (ScannerMessages::CheckStep), never opening its editor. A plug-in that crashes or
        hangs takes down only the checker, and the result names the step it was in.

        check() blocks for as long as the check takes, at most about its time limit; it may be
        called from any thread, also from several at once.
    */
    class PluginChecker
    {
    public:
        /** With no executable named, the checker beside the scanner that ScannerLocation finds. */
        explicit PluginChecker (juce::File checkerExecutable = {});

        PluginCheckResult check (const juce::PluginDescription& description,
                                 double timeLimitSeconds = defaultTimeLimitSeconds) const;

        const juce::File& getExecutable() const noexcept { return executable; }

        static constexpr const char* executableName = "zorva-plugin-checker";
        static constexpr double defaultTimeLimitSeconds = 30.0;

    private:
        juce::File executable;
    };
}
