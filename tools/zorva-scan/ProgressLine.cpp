#include "ProgressLine.h"
#include "TerminalLayout.h"

#include <zorva/ControlCharacters.h>
#include <zorva/PosixIo.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

namespace
{
    /** A progress line that cannot be drawn is no reason to stop a scan. */
    void writeToStderr (const juce::String& text)
    {
        [[maybe_unused]] const auto error = zorva::posix::writeAll (STDERR_FILENO, text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    constexpr const char* clearLine = "\r\033[K";
    constexpr int maxNameWidth = 32;
    constexpr int leastNameWidth = 6;   // "Zorva…": less tells nothing

    juce::String describeSeconds (double seconds)
    {
        return juce::String (seconds, seconds < 10.0 && seconds != std::floor (seconds) ? 1 : 0) + " s";
    }

    juce::String countOf (int count, const char* singular, const char* pluralForm)
    {
        return juce::String (count) + " " + (count == 1 ? singular : pluralForm);
    }

    /** "0 failed", "1 file failed", "2 checks failed", "1 file and 2 checks failed": which of them
        failed, since a count of failures after a count of plug-ins reads as plug-ins. */
    juce::String describeFailures (const ProgressLine::Counts& counts)
    {
        juce::StringArray parts;

        if (counts.failedFiles > 0)
            parts.add (countOf (counts.failedFiles, "file", "files"));

        if (counts.failedChecks > 0)
            parts.add (countOf (counts.failedChecks, "check", "checks"));

        return (parts.isEmpty() ? juce::String ("0") : parts.joinIntoString (" and ")) + " failed";
    }

    /** Widths for these names that add up to at most room, the widest cut first; none if even
        their least widths do not fit. */
    std::optional<std::vector<int>> fitNames (const juce::StringArray& names, int room)
    {
        std::vector<int> widths;
        int total = 0, least = 0;

        for (const auto& name : names)
        {
            widths.push_back (juce::jmin (name.length(), maxNameWidth));
            total += widths.back();
            least += juce::jmin (widths.back(), leastNameWidth);
        }

        if (least > room)
            return std::nullopt;

        for (; total > room; --total)
            --*std::max_element (widths.begin(), widths.end());

        return widths;
    }
}

ProgressLine::ProgressLine (int totalFiles, double timeLimitSeconds)
    : timeLimit (timeLimitSeconds), ticker ([this] { tickWhileRunning(); })
{
    counts.files = totalFiles;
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

    for (auto file = inFlight.begin(); file != inFlight.end(); ++file)
    {
        if (file->path == result.file)
        {
            inFlight.erase (file);
            break;
        }
    }

    ++counts.done;
    counts.plugins += result.plugins.size();
    counts.failedFiles += result.failed() ? 1 : 0;
    counts.failedChecks += (int) std::count_if (result.checks.begin(), result.checks.end(), [] (const auto& check) { return ! check.passed(); });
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
    writeToStderr (clearLine + createText (counts, files, timeLimit, TerminalLayout::getTerminalWidth (STDERR_FILENO) - 1));
    drawn = true;
}

juce::String ProgressLine::createText (const Counts& counts, const std::vector<std::pair<juce::String, double>>& files,
                                       double timeLimitSeconds, int width)
{
    auto text = "[" + juce::String (counts.done) + "/" + juce::String (counts.files) + "] "
              + countOf (counts.plugins, "plug-in", "plug-ins") + ", " + describeFailures (counts);

    if (files.empty())
        return TerminalLayout::cutEnd (text, width);

    text << " | limit " << describeSeconds (timeLimitSeconds) << ":";
    juce::StringArray names, seconds;

    for (const auto& [name, secondsSoFar] : files)
    {
        names.add (zorva::ControlCharacters::escape (name, zorva::ControlCharacters::terminal));
        seconds.add (" " + juce::String ((int) secondsSoFar) + " s");
    }

    // As many names as fit, the first ones started first; the rest counted, in fewer words
    // when that leaves room for one more name.
    for (int numShown = names.size(); numShown > 0; --numShown)
    {
        const auto numLeft = names.size() - numShown;

        for (const auto& more : { ", +" + juce::String (numLeft) + " more", ", +" + juce::String (numLeft) })
        {
            const auto rest = numLeft > 0 ? more : juce::String();
            auto room = width - text.length() - rest.length();

            for (int i = 0; i < numShown; ++i)
                room -= (i == 0 ? 1 : 2) + seconds[i].length();

            if (const auto widths = fitNames (juce::StringArray (names.begin(), numShown), room))
            {
                for (int i = 0; i < numShown; ++i)
                    text << (i == 0 ? " " : ", ") << TerminalLayout::cutEnd (names[i], (*widths)[(size_t) i]) << seconds[i];

                return text + rest;
            }

            if (numLeft == 0)
                break;
        }
    }

    return TerminalLayout::cutEnd (text + " +" + juce::String ((int) files.size()) + " in flight", width);
}
