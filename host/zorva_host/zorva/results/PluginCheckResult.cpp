/*
 * Puts a check's outcome into words and converts its raw report into the units a host shows. The
 * numeric figures pass through one of two helpers, which turn an unmeasured value into an absent
 * one, while the bus layout and the step times are carried over without that test.
 */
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

        // Reached by notChecked through its break; failure then holds the reason there is no
        // verdict.
        return "not checked: " + failure;
    }

    PluginCheckResult::Figures PluginCheckResult::getFigures() const
    {
        const auto measured = [] (int figure) {
            return PluginCheckReport::isMeasured (figure) ? std::optional<int> (figure) : std::nullopt;
        };

        // Tests the raw figure before dividing, so a value that marks "not measured" is never
        // scaled into a plausible number. For example, 2500 microseconds over 1000.0 gives 2.5 ms.
        const auto scaled = [&] (int figure, double unitsPerValue) {
            const auto value = measured (figure);
            return value.has_value() ? std::optional<double> (*value / unitsPerValue) : std::nullopt;
        };

        Figures figures;
        figures.createMilliseconds = scaled (report.createMicroseconds, Figures::microsecondsPerMillisecond);
        figures.prepareMilliseconds = scaled (report.prepareMicroseconds, Figures::microsecondsPerMillisecond);
        figures.cpuShare = scaled (report.processingCostPerMillion, Figures::costUnitsPerShare);
        figures.latencySamples = measured (report.latencySamples);
        figures.tailMilliseconds = measured (report.tailMilliseconds);
        figures.numParameters = measured (report.numParameters);
        figures.numEmulatedMidiParameters = measured (report.numEmulatedMidiParameters);
        figures.peakMemoryMegabytes = scaled (report.peakMemoryKilobytes, Figures::kilobytesPerMegabyte);
        figures.busLayout = report.busLayout;

        for (const auto& time : report.stepTimes)
            figures.stepTimes.push_back ({ time.step, time.microseconds / Figures::microsecondsPerMillisecond });

        return figures;
    }
}
