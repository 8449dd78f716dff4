/*
 * Measures one budget of seconds from construction on RunningClock, caps each check's limit by
 * what is left, and words the result once nothing is.
 */
#include <zorva/checking/FileCheckTime.h>
#include <zorva/process/RunningClock.h>

namespace zorva
{
    FileCheckTime::FileCheckTime (double s) : seconds (s), startSeconds (RunningClock::nowSeconds())
    {
    }

    double FileCheckTime::remainingSeconds() const
    {
        return seconds - (RunningClock::nowSeconds() - startSeconds);
    }

    double FileCheckTime::limitFor (double timeLimitSeconds) const
    {
        // With 120 s in all and 100 s spent, a 30 s limit becomes 20 s; once overspent, the
        // negative remainder becomes 0.
        return juce::jlimit (0.0, timeLimitSeconds, remainingSeconds());
    }

    bool FileCheckTime::hasRunOut() const
    {
        return remainingSeconds() <= 0.0;
    }

    juce::String FileCheckTime::describeRunOut() const
    {
        return "the file's check time (" + RunningClock::describeSeconds (seconds) + ") ran out";
    }

    PluginCheckResult FileCheckTime::ranOut() const
    {
        PluginCheckResult result;
        result.failure = describeRunOut();
        return result;
    }
}
