#pragma once

#include <zorva/CheckSteps.h>

#include <juce_core/juce_core.h>

#include <vector>

/*  What a checker reports on one plug-in: a header of its own, so that the host's public API
    (PluginCheckReport) is this record, without the whole pipe contract (ScannerMessages.h,
    which includes this, reads and writes it).
*/
namespace zorva::ScannerMessages
{
    /** What a check found: a "CHKR"'s fields. */
    struct CheckReport
    {
        /** A figure the check did not measure, because it failed before the step that does. */
        static constexpr int notMeasured = -1;

        /** How long one step took. */
        struct StepTime
        {
            juce::String step;
            int microseconds = 0;
        };

        juce::String fileOrIdentifier;
        int uniqueId = 0;
        juce::String failedStep;   // one of CheckStep, empty when every step passed
        juce::String failure;      // what went wrong in it
        int createMicroseconds = notMeasured, prepareMicroseconds = notMeasured;
        int processingCostPerMillion = notMeasured;   // time to process one block, in millionths of the block's duration
        int latencySamples = notMeasured;             // the largest the plug-in reported while it played at 48 kHz
        int tailMilliseconds = notMeasured;
        int numParameters = notMeasured;               // the ones a host can automate, not hidden
        juce::String busLayout;                        // e.g. "2 in, 2 out"; buses after the first joined by "+"
        int numEmulatedMidiParameters = notMeasured;   // JUCE's stand-ins for MIDI controllers ("MIDI CC 0|1"), apart from numParameters
        int peakMemoryKilobytes = notMeasured;         // the checker's largest resident memory in the check, the module's included
        std::vector<StepTime> stepTimes;               // the steps that ran, in order; the failed one last

        /** How the failure of a plug-in that its file does not hold begins: a description older than
            the file (a class renamed, or its uid changed by an update). It fails at CheckStep::create,
            and says nothing about the plug-in or the file; the rest names what the file holds. */
        static constexpr const char* notInTheFilePrefix = "the file holds no plug-in ";

        bool passed() const { return failedStep.isEmpty(); }

        bool isNotInTheFile() const { return failedStep == CheckStep::create && failure.startsWith (notInTheFilePrefix); }
        static constexpr bool isMeasured (int figure) { return figure != notMeasured; }
    };
}
