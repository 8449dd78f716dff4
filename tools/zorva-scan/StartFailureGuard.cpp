/*
 * Forwards progress to an optional listener while counting consecutive notScanned results. Any
 * other outcome that did not come from the cache resets the count; reaching the limit stores the
 * reason and calls giveUp. The mutex guards the count and the stored result.
 */
#include "StartFailureGuard.h"

StartFailureGuard::StartFailureGuard (zorva::ScanProgressListener* l, std::function<void()> onGiveUp)
    : listener (l), giveUp (std::move (onGiveUp))
{
}

void StartFailureGuard::fileStarted (const juce::String& bundlePath)
{
    if (listener != nullptr)
        listener->fileStarted (bundlePath);
}

void StartFailureGuard::fileFinished (const zorva::FileScanResult& result)
{
    if (listener != nullptr)
        listener->fileFinished (result);

    // A cache hit started no scanner, and a cancelled scan says nothing about starting one.
    if (result.fromCache || result.outcome == zorva::FileScanResult::Outcome::cancelled)
        return;

    bool shouldGiveUp = false;

    {
        const std::lock_guard<std::mutex> lock (mutex);

        if (result.outcome != zorva::FileScanResult::Outcome::notScanned)
        {
            failuresInARow = 0;
            return;
        }

        // Equality, not >=: the third failure triggers, a fourth in the same row does not.
        shouldGiveUp = ++failuresInARow == maxFailuresInARow;

        if (shouldGiveUp)
            givenUp = juce::Result::fail (result.failureReason);
    }

    // Called after the lock is released, so that giveUp may call getResult() without deadlocking.
    if (shouldGiveUp)
        giveUp();
}

juce::Result StartFailureGuard::getResult() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return givenUp;
}
