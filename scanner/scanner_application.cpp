#include "scanner_application.h"
#include "hang_watchdog.h"
#include "log_outputs.h"
#include "plugin_exit.h"
#include "scanner_text.h"
#include "scanner_worker.h"
#include "thread_creation.h"

#include <zorva/ScannerMessages.h>
#include <zorva/ZorvaVersion.h>

#include <memory>
#include <mutex>

namespace
{
    juce::File g_logFile;
    std::unique_ptr<LogFileStream> g_logStream;

    // Held for a whole log call, so that lines from the message thread and the
    // connection thread never interleave in the file or on standard output.
    std::mutex g_logMutex;

    /** Set by main before the application exists; nothing in the scanner. */
    MakeCheckerRequests g_makeCheckerRequests = nullptr;
}

void log (const std::string& line)
{
    const std::lock_guard<std::mutex> lock (g_logMutex);

    if (g_logStream != nullptr)
    {
        const auto text = line + "\n";
        g_logStream->writeText (juce::String::fromUTF8 (text.data(), (int) text.size()), false, false, nullptr);
        g_logStream->flush();
    }

    NeverBlockingStdout::writeLine (line);
}

void log (std::initializer_list<std::string> lines)
{
    std::string text;

    for (const auto& line : lines)
        text.append (&line == lines.begin() ? "" : "\n").append (line);

    // To standard output as one line that holds line feeds: it goes out whole or not at all.
    log (text);
}

//==============================================================================
class PluginScannerApplication : public juce::JUCEApplicationBase
{
public:
    PluginScannerApplication() = default;
    ~PluginScannerApplication() override = default;

    const juce::String getApplicationName() override { return "ZORVA Plugin Scanner"; }
    const juce::String getApplicationVersion() override { return zorva::projectVersion; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override
    {
        const auto number = juce::Random::getSystemRandom().nextInt64();
        g_logFile = juce::File::getSpecialLocation (juce::File::tempDirectory)
                        .getChildFile (zorva::ScannerMessages::logFileName (number));
        g_logStream = LogFileStream::createExclusively (g_logFile);

        log ("[Scanner] Starting with args: " + ScannerText::forLog (commandLine));

        worker.reset (new PluginScannerWorker (g_makeCheckerRequests != nullptr ? g_makeCheckerRequests() : nullptr));

        if (connect (commandLine))
        {
            log ("[Scanner] Initialized successfully, waiting for commands");
            return;
        }

        log (zorva::ScannerLog::startupFailed);
        setApplicationReturnValue (1);
        quit();
    }

    void shutdown() override
    {
        HangWatchdog::messageLoopEnded();

        log (zorva::ScannerLog::shuttingDown);

        worker.reset();
        closeLogFile();

        if (g_logFile.existsAsFile())
            g_logFile.deleteFile();

        HangWatchdog::stop();
    }

    void anotherInstanceStarted (const juce::String&) override {}
    void systemRequestedQuit() override { quit(); }
    void suspended() override {}
    void resumed() override {}

    void unhandledException (const std::exception*, const juce::String&, int) override
    {
        log ("[Scanner] Unhandled exception - exiting");
    }

private:
    /** Starts the threads the scanner lives on and connects the worker. JUCE
        reports a worker connected even when its connection or ping thread could
        not be created; such a worker would never notice its coordinator leave,
        so that counts as a failed start too. The watchdog's thread comes first:
        once the connection's threads run, the coordinator can send a request,
        and a start that failed after that would leave it waiting for an answer. */
    bool connect (const juce::String& commandLine)
    {
        if (! HangWatchdog::start (HangWatchdog::findLifeline()))
            return false;

        const auto failuresBefore = ThreadCreation::getNumFailures();

        if (! worker->initialiseFromCommandLine (commandLine, juce::String (zorva::ScannerMessages::workerIdentifier), 0)
            || ThreadCreation::getNumFailures() != failuresBefore)
            return false;

        // Still on the message thread, so before the first request can run.
        worker->batchReplies (commandLine);
        return true;
    }

    /** The watchdog may still log (until HangWatchdog::stop), so the stream goes under the log's lock. */
    static void closeLogFile()
    {
        const std::lock_guard<std::mutex> lock (g_logMutex);
        g_logStream.reset();
    }

    std::unique_ptr<PluginScannerWorker> worker;
};

//==============================================================================
int runScannerApplication (int argc, char* argv[], MakeCheckerRequests makeCheckerRequests)
{
    g_makeCheckerRequests = makeCheckerRequests;
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return new PluginScannerApplication(); };

    PluginExit::catchUntilApplicationEnds();
    const auto status = juce::JUCEApplicationBase::main (argc, (const char**) argv);
    PluginExit::applicationEnded();
    return status;
}
