/*
 * Keeps one status line on standard error up to date while a scan runs. fileStarted() and
 * fileFinished() change the counts and the in-flight list and redraw at once, while a ticker
 * thread redraws about once a second so that elapsed times move on between those calls. Counts,
 * list and flags share one mutex, and redraw() relies on its caller holding it. createText()
 * builds the text from its arguments alone.
 */
#include "ProgressLine.h"
#include "TerminalLayout.h"

#include <zorva/ControlCharacters.h>
#include <zorva/PosixIo.h>

#include <unistd.h>

#include <chrono>
#include <cmath>

namespace
{
    /** A progress line that cannot be drawn is no reason to stop a scan. */
    void writeToStderr (const juce::String& text)
    {
        [[maybe_unused]] const auto error = zorva::posix::writeAll (STDERR_FILENO, text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    // Back to the first column, then erase to the end of the line, so that a shorter text leaves
    // no tail of a longer one.
    constexpr const char* clearLine = "\r\033[K";
    constexpr int maxNameWidth = 32;

    juce::String describeSeconds (double seconds)
    {
        return juce::String (seconds, seconds < 10.0 && seconds != std::floor (seconds) ? 1 : 0) + " s";
    }
}

// The ticker is the last member declared, so the mutex, the condition variable and the flags exist
// before its thread starts using them.
ProgressLine::ProgressLine (int totalFiles, double timeLimitSeconds)
    : numFiles (totalFiles), timeLimit (timeLimitSeconds), ticker ([this] { tickWhileRunning(); })
{
}

ProgressLine::~ProgressLine()
{
    {
        // Set under the lock: otherwise the ticker could test the flag, miss the notification and
        // hold up the join for its full second.
        const std::lock_guard<std::mutex> lock (mutex);
        finished = true;
    }

    wakeUp.notify_all();
    // The mutex must be free here, because the ticker takes it again to leave its wait.
    ticker.join();

    if (drawn)
        writeToStderr (clearLine);
}

void ProgressLine::tickWhileRunning()
{
    std::unique_lock<std::mutex> lock (mutex);

    while (! finished)
    {
        wakeUp.wait_for (lock, std::chrono::seconds (1));

        if (! finished && ! inFlight.empty())
            redraw();
    }
}

void ProgressLine::fileStarted (const juce::String& bundlePath)
{
    const std::lock_guard<std::mutex> lock (mutex);
    inFlight.push_back ({ bundlePath, juce::Time::getMillisecondCounterHiRes() });
    redraw();
}

void ProgressLine::fileFinished (const zorva::FileScanResult& result)
{
    const std::lock_guard<std::mutex> lock (mutex);

    // Erases one entry per result, so a path in flight twice keeps its other entry.
    for (auto file = inFlight.begin(); file != inFlight.end(); ++file)
    {
        if (file->path == result.file)
        {
            inFlight.erase (file);
            break;
        }
    }

    ++numDone;
    numPlugins += result.plugins.size();
    numFailed += result.failed() ? 1 : 0;
    redraw();
}

void ProgressLine::redraw()
{
    const auto now = juce::Time::getMillisecondCounterHiRes();
    std::vector<std::pair<juce::String, double>> files;

    for (const auto& file : inFlight)
        files.emplace_back (juce::File (file.path).getFileNameWithoutExtension(), (now - file.startedMs) / 1000.0);

    // A line as wide as the terminal would wrap at its last column on some terminals, and \r
    // would then rewrite only its end.
    writeToStderr (clearLine + createText (numDone, numFiles, numPlugins, numFailed, files, timeLimit, TerminalLayout::getTerminalWidth (STDERR_FILENO) - 1));
    drawn = true;
}

juce::String ProgressLine::createText (int done, int total, int plugins, int failed,
                                       const std::vector<std::pair<juce::String, double>>& files,
                                       double timeLimitSeconds, int width)
{
    auto text = "[" + juce::String (done) + "/" + juce::String (total) + "] "
              + juce::String (plugins) + (plugins == 1 ? " plug-in, " : " plug-ins, ")
              + juce::String (failed) + " failed";

    if (! files.empty())
    {
        text << " | limit " << describeSeconds (timeLimitSeconds) << ":";

        for (size_t i = 0; i < files.size(); ++i)
        {
            const auto name = TerminalLayout::cutEnd (zorva::ControlCharacters::escape (files[i].first, zorva::ControlCharacters::terminal),
                                                      maxNameWidth);
            const auto item = juce::String (i == 0 ? " " : ", ") + name + " " + juce::String ((int) files[i].second) + " s";
            // Room for ", +N more" is kept before a file is added, so the count fits if the next
            // file does not. With three files and only the first fitting, the line ends in ", +2
            // more"; if not even the first fits, in " +3 in flight".
            const auto numLeft = (int) (files.size() - i - 1);
            const auto more = numLeft > 0 ? ", +" + juce::String (numLeft) + " more" : juce::String();

            // This file, and room to say how many follow it.
            if (text.length() + item.length() + more.length() > width)
            {
                text << (i == 0 ? " " : ", ") << "+" << (int) (files.size() - i) << (i == 0 ? " in flight" : " more");
                break;
            }

            text << item;
        }
    }

    // The counts and the limit may alone be wider than the terminal, and no room was reserved for
    // " +3 in flight".
    return TerminalLayout::cutEnd (text, width);
}
