#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>

namespace zorva
{
    /** The time a wait has taken while this process was running: a time limit is the
        scanner's, and time during which we were stopped (Ctrl-Z, SIGSTOP, a debugger, a
        suspended machine) is not its fault. Waits go in short slices; one that ends far
        later than it was asked to was spent stopped, and counts as its own length only.
    */
    class RunningClock
    {
    public:
        static double nowSeconds() { return juce::Time::getMillisecondCounterHiRes() / 1000.0; }

        /** Returns true if the slice ended so late that this process must have been stopped. */
        bool sliceEnded (int sliceMs)
        {
            const auto now = nowSeconds();
            const auto elapsed = now - lastSliceEnd;
            const auto longest = sliceMs / 1000.0 + maxLateSeconds;
            seconds += std::min (elapsed, longest);
            lastSliceEnd = now;
            return elapsed > longest;
        }

        double getSeconds() const noexcept { return seconds; }

        /** How often a waiting scan looks at the process and the clock. */
        static constexpr int waitSliceMs = 50;

        /** "30 s", "2.5 s". */
        static juce::String describeSeconds (double seconds)
        {
            const auto rounded = std::round (seconds);
            const auto text = std::abs (seconds - rounded) < 1.0e-9
                                ? juce::String ((juce::int64) rounded)
                                : juce::String (seconds, 3).trimCharactersAtEnd ("0");

            return text + " s";
        }

    private:
        static constexpr double maxLateSeconds = 0.5;   // a busy machine is late, a stopped process much more

        double lastSliceEnd = nowSeconds();
        double seconds = 0.0;
    };
}
