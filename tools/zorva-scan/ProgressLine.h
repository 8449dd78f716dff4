#pragma once

#include <zorva/ScanPool.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

/** One line on a terminal, rewritten as files start and finish, and each second while any
    is in flight: files done of the total, plug-ins and failures so far, then every file in
    flight with how long it has taken so far, and the time limit. So a file that hangs is
    seen to hang, not taken for a stuck tool. The pool calls it from its worker threads,
    so every update takes a lock.
*/
class ProgressLine : public zorva::ScanProgressListener
{
public:
    /** Writes to file descriptor 2; use it only when that is a terminal. */
    ProgressLine (int numFiles, double timeLimitSeconds);

    /** Removes the line, so that what is printed next starts on a clean one. */
    ~ProgressLine() override;

    void fileStarted (const juce::String& bundlePath) override;
    void fileFinished (const zorva::FileScanResult& result) override;

    /** The line for these counts and files in flight (bundle name without ".vst3", seconds so
        far), at most width columns: the files that do not fit are counted ("+2 more"). */
    static juce::String createText (int numDone, int numFiles, int numPlugins, int numFailed,
                                    const std::vector<std::pair<juce::String, double>>& inFlight,
                                    double timeLimitSeconds, int width);

private:
    struct FileInFlight
    {
        juce::String path;
        double startedMs;
    };

    void redraw();   // with the lock held
    void tickWhileRunning();

    std::mutex mutex;
    std::condition_variable wakeUp;
    const int numFiles;
    const double timeLimit;
    int numDone = 0, numPlugins = 0, numFailed = 0;
    std::vector<FileInFlight> inFlight;   // in the order they started
    bool drawn = false, finished = false;
    std::thread ticker;
};
