#pragma once

#include <zorva/CheckSteps.h>

#include <juce_core/juce_core.h>

namespace zorva
{
    /** What the checker reported on one plug-in, in its own units: the record behind
        PluginCheckResult::getFigures(). */
    struct PluginCheckReport
    {
        juce::String fileOrIdentifier;
        int uniqueId = 0;
        juce::String failedStep;   // one of ScannerMessages::CheckStep, empty when every step passed
        juce::String failure;      // what went wrong in it
        int createMicroseconds = 0, prepareMicroseconds = 0;
        int processingCostPerMillion = 0;   // time to process one block, in millionths of the block's duration
        int latencySamples = 0, tailMilliseconds = 0, numParameters = 0;
        juce::String busLayout;   // e.g. "2 in, 2 out"; buses after the first joined by "+"

        bool passed() const noexcept { return failedStep.isEmpty(); }
    };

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
        PluginCheckReport report;   // what the checker reported (empty unless it sent a report)

        /** What a check measured, in the units a host shows them in. Each was measured once, in
            one run, under whatever else the machine was doing then: a busy machine makes every
            time and the CPU share larger. */
        struct Figures
        {
            double createMilliseconds = 0;    // creating the instance
            double prepareMilliseconds = 0;   // its first prepareToPlay
            double cpuShare = 0;              // time to process a block over the block's duration: 0.25 is a quarter of real time
            int latencySamples = 0;           // as the plug-in reports it
            int tailMilliseconds = 0;
            int numParameters = 0;
            juce::String busLayout;           // e.g. "2 in, 2 out"; buses after the first joined by "+"

            /** Creating and preparing it: what a host waits for when it loads the plug-in. */
            double getOpenMilliseconds() const noexcept { return createMilliseconds + prepareMilliseconds; }

            static constexpr double microsecondsPerMillisecond = 1000.0;
            static constexpr double costUnitsPerShare = 1.0e6;   // the report's processing cost is in millionths
        };

        /** The report's figures, converted. Meaningful when the check passed. */
        Figures getFigures() const;

        bool passed() const noexcept { return outcome == Outcome::passed; }

        /** "ok", "prepare: the checker crashed (signal 11)" or "not checked: ...". */
        juce::String describe() const;
    };
}
