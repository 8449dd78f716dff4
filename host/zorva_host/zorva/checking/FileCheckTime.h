#pragma once

#include <zorva/results/PluginCheckResult.h>

namespace zorva
{
    /** The time the checks of one file may take together, whatever the number of its plug-ins:
        each check gets its own time limit, or what is left of the file's when that is less. A
        check that the file's time cut short, and each one it left no time for, is no verdict:
        ranOut(), notChecked, so that its plug-in is listed, blamed for nothing, and checked
        again next time. Spent on the wall clock from construction: time the host was stopped
        counts too, which costs checks, never a verdict. */
    class FileCheckTime
    {
    public:
        explicit FileCheckTime (double seconds);

        /** The limit of a check that starts now: timeLimitSeconds, or what is left when that is less. */
        double limitFor (double timeLimitSeconds) const;

        bool hasRunOut() const;

        /** "the file's check time (120 s) ran out" */
        juce::String describeRunOut() const;

        /** A plug-in the file's time left unchecked. */
        PluginCheckResult ranOut() const;

    private:
        double remainingSeconds() const;

        const double seconds;
        const double startSeconds;
    };
}
