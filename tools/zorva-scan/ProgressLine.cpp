#include "ProgressLine.h"

#include <zorva/ControlCharacters.h>
#include <zorva/PosixIo.h>

#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
    int getTerminalWidth()
    {
        struct winsize size = {};

        if (::ioctl (STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
            return size.ws_col;

        return 80;
    }

    /** A progress line that cannot be drawn is no reason to stop a scan. */
    void writeToStderr (const juce::String& text)
    {
        [[maybe_unused]] const auto error = zorva::posix::writeAll (STDERR_FILENO, text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    constexpr const char* clearLine = "\r\033[K";
}

ProgressLine::ProgressLine (int totalFiles) : numFiles (totalFiles) {}

ProgressLine::~ProgressLine()
{
    const std::lock_guard<std::mutex> lock (mutex);

    if (drawn)
        writeToStderr (clearLine);
}

void ProgressLine::fileStarted (const juce::String& bundlePath)
{
    const std::lock_guard<std::mutex> lock (mutex);
    inProgress.add (bundlePath);
    redraw();
}

void ProgressLine::fileFinished (const zorva::FileScanResult& result)
{
    const std::lock_guard<std::mutex> lock (mutex);
    inProgress.removeString (result.file);
    ++numDone;
    numPlugins += result.plugins.size();
    numFailed += result.failed() ? 1 : 0;
    redraw();
}

void ProgressLine::redraw()
{
    auto text = "[" + juce::String (numDone) + "/" + juce::String (numFiles) + "] "
              + juce::String (numPlugins) + (numPlugins == 1 ? " plug-in, " : " plug-ins, ")
              + juce::String (numFailed) + " failed";

    // The oldest file still in progress is the one most worth watching.
    if (! inProgress.isEmpty())
        text << "  " << zorva::ControlCharacters::escape (juce::File (inProgress[0]).getFileName(), zorva::ControlCharacters::terminal);

    // A line wider than the terminal would wrap, and \r would then rewrite only its end.
    const auto width = getTerminalWidth() - 1;

    if (text.length() > width)
        text = text.substring (0, juce::jmax (0, width));

    writeToStderr (clearLine + text);
    drawn = true;
}
