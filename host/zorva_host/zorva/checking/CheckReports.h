/*
 * Copies a decoded check message into the host's report, one field at a time, without checking or
 * changing a value. It keeps no state. A field added to both types has to be copied here as well,
 * or the report is left with that field's default.
 */
#pragma once

#include <zorva/results/PluginCheckResult.h>
#include <zorva/ScannerMessages.h>

namespace zorva
{
    /** Where a checker's report leaves the pipe's contract: the "CHKR" decoded, as the host's
        public PluginCheckReport, which names the same fields. */
    struct CheckReports
    {
        static PluginCheckReport fromMessage (const ScannerMessages::CheckReport& message)
        {
            PluginCheckReport report;
            report.fileOrIdentifier = message.fileOrIdentifier;
            report.uniqueId = message.uniqueId;
            report.failedStep = message.failedStep;
            report.failure = message.failure;
            report.createMicroseconds = message.createMicroseconds;
            report.prepareMicroseconds = message.prepareMicroseconds;
            report.processingCostPerMillion = message.processingCostPerMillion;
            report.latencySamples = message.latencySamples;
            report.tailMilliseconds = message.tailMilliseconds;
            report.numParameters = message.numParameters;
            report.busLayout = message.busLayout;
            report.numEmulatedMidiParameters = message.numEmulatedMidiParameters;

            /* Builds each entry anew from its two fields, in the message's order, so neither entry
               type needs a conversion to the other. */
            for (const auto& time : message.stepTimes)
                report.stepTimes.push_back ({ time.step, time.microseconds });

            return report;
        }
    };
}
