#pragma once

#include <zorva/CheckReport.h>

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace zorva
{
    /** What the checker reported on one plug-in, in its own units: the record behind
        PluginCheckResult::getFigures(). */
    using PluginCheckReport = ScannerMessages::CheckReport;

    /** What one check of a plug-in found. */
    struct PluginCheckResult
    {
        enum class Outcome
        {
            passed,      // every step ran, and every output sample was finite
            failed,      // failedStep failed: the checker said how, or crashed or hung in it
            notChecked   // no verdict: the checker could not be started, the file is gone, or it holds no such plug-in; failure says why
        };

        Outcome outcome = Outcome::notChecked;
        juce::String failedStep;   // one of ScannerMessages::CheckStep when failed
        juce::String failure;
        juce::String note;          // something that did not make the check fail, e.g. what a reused checker did
        PluginCheckReport report;   // what the checker reported (empty unless it sent a report)

        /** What a check measured, in the units a host shows them in. Each was measured once, in
            one run, under whatever else the machine was doing then: a busy machine makes every
            time and the CPU share larger. A figure the check did not measure, because it failed
            before the step that measures it, is absent: never 0. */
        struct Figures
        {
            std::optional<double> createMilliseconds;    // creating the instance
            std::optional<double> prepareMilliseconds;   // its first prepareToPlay
            std::optional<double> cpuShare;              // time to process a block over the block's duration: 0.25 is a quarter of real time
            std::optional<int> latencySamples;           // the largest the plug-in reported while it played
            std::optional<int> tailMilliseconds;
            std::optional<int> numParameters;               // those a host can automate
            std::optional<int> numEmulatedMidiParameters;   // JUCE's stand-ins for MIDI controllers, apart from numParameters
            std::optional<double> peakMemoryMegabytes;      // the most resident memory its checker held in the check, the module's included
            juce::String busLayout;                         // e.g. "2 in, 2 out"; buses after the first joined by "+"

            /** Each step that ran, in order, with its time; the failed one last. */
            struct StepTime
            {
                juce::String step;
                double milliseconds = 0;
            };

            std::vector<StepTime> stepTimes;

            /** Creating and preparing it: what a host waits for when it loads the plug-in. */
            std::optional<double> getOpenMilliseconds() const
            {
                if (createMilliseconds.has_value() && prepareMilliseconds.has_value())
                    return *createMilliseconds + *prepareMilliseconds;

                return std::nullopt;
            }

            static constexpr double microsecondsPerMillisecond = 1000.0;
            static constexpr double costUnitsPerShare = 1.0e6;   // the report's processing cost is in millionths
            static constexpr double kilobytesPerMegabyte = 1024.0;
        };

        /** The report's figures, converted; a passed check has them all. */
        Figures getFigures() const;

        bool passed() const noexcept { return outcome == Outcome::passed; }

        /** "ok", "prepare: the checker crashed (signal 11)" or "not checked: ...". */
        juce::String describe() const;
    };
}
