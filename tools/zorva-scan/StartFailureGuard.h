#pragma once

#include <zorva/ScanPool.h>

#include <functional>
#include <mutex>

/** Passes progress on, and gives up on the run when scanners fail to start for
    several bundles in a row: then every bundle left would fail the same way, and
    a run of 2 000 identical lines helps nobody.
*/
class StartFailureGuard : public zorva::ScanProgressListener
{
public:
    static constexpr int maxFailuresInARow = 3;

    /** onGiveUp is called once, from a worker thread; listener may be null. */
    StartFailureGuard (zorva::ScanProgressListener* listener, std::function<void()> onGiveUp);

    void fileStarted (const juce::String& bundlePath) override;
    void fileFinished (const zorva::FileScanResult& result) override;

    /** Ok unless the run was given up: then fails with why the last scanner did not start. */
    juce::Result getResult() const;

private:
    zorva::ScanProgressListener* const listener;
    const std::function<void()> giveUp;

    mutable std::mutex mutex;
    int failuresInARow = 0;
    juce::Result givenUp = juce::Result::ok();   // failed once the run was given up
};
