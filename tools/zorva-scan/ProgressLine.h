#pragma once

#include <zorva/ScanPool.h>

#include <mutex>

/** One line on a terminal, rewritten as files finish: files done of the total,
    plug-ins and failures so far, and a file being scanned. The pool calls it from
    its worker threads, so every update takes a lock.
*/
class ProgressLine : public zorva::ScanProgressListener
{
public:
    /** Writes to file descriptor 2; use it only when that is a terminal. */
    explicit ProgressLine (int numFiles);

    /** Removes the line, so that what is printed next starts on a clean one. */
    ~ProgressLine() override;

    void fileStarted (const juce::String& bundlePath) override;
    void fileFinished (const zorva::FileScanResult& result) override;

private:
    void redraw();   // with the lock held

    std::mutex mutex;
    const int numFiles;
    int numDone = 0, numPlugins = 0, numFailed = 0;
    juce::StringArray inProgress;   // in the order they started
    bool drawn = false;
};
