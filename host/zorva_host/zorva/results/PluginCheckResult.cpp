#include <zorva/results/PluginCheckResult.h>

namespace zorva
{
    juce::String PluginCheckResult::describe() const
    {
        switch (outcome)
        {
            case Outcome::passed: return "ok";
            case Outcome::failed: return failedStep + ": " + failure;
            case Outcome::notChecked: break;
        }

        return "not checked: " + failure;
    }

    PluginCheckResult::Figures PluginCheckResult::getFigures() const
    {
        Figures figures;
        figures.createMilliseconds = report.createMicroseconds / Figures::microsecondsPerMillisecond;
        figures.prepareMilliseconds = report.prepareMicroseconds / Figures::microsecondsPerMillisecond;
        figures.cpuShare = report.processingCostPerMillion / Figures::costUnitsPerShare;
        figures.latencySamples = report.latencySamples;
        figures.tailMilliseconds = report.tailMilliseconds;
        figures.numParameters = report.numParameters;
        figures.busLayout = report.busLayout;
        return figures;
    }
}
