#pragma once

#include <zorva/pool/ScanPool.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

/** One line on a terminal, rewritten as files start and finish, and each second while any
    is in flight: files done of the total, plug-ins so far, the files and the checks that
    failed, then the time limit and the files in flight with how long each has taken so far,
    as many as the terminal's width holds. So a file that hangs is seen to hang, not taken
    for a stuck tool. The pool calls it from its worker threads, so every update takes a lock.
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

    struct Counts
    {
        int done = 0, files = 0, plugins = 0;
        int failedFiles = 0, failedChecks = 0;   // a check that could not run counts, as in the summary
    };

    /** The line for these counts and files in flight (bundle name without ".vst3", seconds so
        far), at most width columns. As many files as fit are named, the first started first,
        their names cut at the end (the longest first, none below a few letters); the files
        that do not fit are counted ("+2 more"). */
    static juce::String createText (const Counts& counts, const std::vector<std::pair<juce::String, double>>& inFlight,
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
    const double timeLimit;
    Counts counts;
    std::vector<FileInFlight> inFlight;   // in the order they started
    bool drawn = false, finished = false;
    std::thread ticker;
};
