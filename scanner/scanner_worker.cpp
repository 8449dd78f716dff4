/*
 * Receives the coordinator's requests on the connection thread and answers them from the message
 * thread. handleMessageFromCoordinator parses a block and posts the work; the posted call runs the
 * scan, or hands over to checkerRequests where there is one, and sends its replies through
 * sendMessage. Those go into the shared `replies` batch, which sendComplete flushes after adding
 * "DONE", so an answer is not finished until sendComplete has run. The formats are registered in
 * the constructor, before a request can be posted.
 */
#include "scanner_worker.h"
#include "hang_watchdog.h"
#include "scanner_application.h"
#include "scanner_text.h"

#include <zorva/JuceCompat.h>
#include <zorva/ScannerMessages.h>

namespace Messages = zorva::ScannerMessages;
using ScannerText::forLog;

PluginScannerWorker::PluginScannerWorker (std::unique_ptr<CheckerRequests> requests)
    : checkerRequests (std::move (requests))
{
    log ("[Scanner] PluginScannerWorker constructor starting...");
    log ("[Scanner] About to register VST3 format...");
    zorva::juceCompat::addFormat (formatManager, std::make_unique<juce::VST3PluginFormat>());
    log ("[Scanner] Registered VST3 format");

    // Null in the scanner, which leaves VST3 as its one format; the checker adds its own to the
    // same manager that getFormatManager() hands out.
    if (checkerRequests != nullptr)
        checkerRequests->addFormats (formatManager);

    log ("[Scanner] PluginScannerWorker constructor complete");
}

PluginScannerWorker::~PluginScannerWorker() = default;

//==============================================================================
void PluginScannerWorker::handleConnectionMade()
{
    log ("[Scanner] Connected to main application");
}

void PluginScannerWorker::handleConnectionLost()
{
    // May run twice (a silent pipe on the connection thread, then the ping
    // count-down on the message thread); quitting twice is harmless. The
    // watchdog goes first: nothing may stand between a lost coordinator and it.
    HangWatchdog::arm();
    log (zorva::ScannerLog::connectionLost);
    juce::JUCEApplicationBase::quit();
}

// The try covers reading and posting alone. A posted lambda runs later on the message thread,
// outside these catch blocks, which is why runScanRequest has its own. It also outlives `request`,
// so each lambda copies the fields it needs, and it holds a bare `this`, so the worker must still
// exist when the message loop gets to it.
void PluginScannerWorker::handleMessageFromCoordinator (const juce::MemoryBlock& block)
{
    try
    {
        // Logged once the block is read, with the lines about it: a scan request's three
        // lines are one write, since they stand before the scan on its way back to the host.
        const auto request = Messages::readCoordinatorRequest (block);
        const std::string received ("[Scanner] Received message from coordinator");
        const auto type = "[Scanner] Message type: " + forLog (request.type);

        // An unknown type takes none of the branches below, so these two lines are its whole
        // trace; the same holds for a check when checkerRequests is null.
        if (request.kind != Messages::CoordinatorRequest::Kind::scan)
            log ({ received, type });

        if (request.kind == Messages::CoordinatorRequest::Kind::quit)
        {
            log ("[Scanner] Received QUIT message, exiting gracefully");
            // This asks the message loop to stop and returns, so a scan already running on the
            // message thread is not cut short.
            juce::JUCEApplicationBase::quit();
        }
        else if (request.kind == Messages::CoordinatorRequest::Kind::scan)
        {
            log ({ received, type, zorva::ScannerLog::scanRequest (forLog (request.fileOrIdentifier), forLog (request.formatName)) });

            // Refused (and dropped) once a quit has been requested.
            juce::MessageManager::callAsync ([this, formatName = request.formatName, fileOrIdentifier = request.fileOrIdentifier,
                                              form = request.descriptionForm] {
                runScanRequest (formatName, fileOrIdentifier, form);
            });
        }
        else if (request.kind == Messages::CoordinatorRequest::Kind::check && checkerRequests != nullptr)
        {
            log ("[Scanner] Checking plugin: " + forLog (request.plugin.name) + " in " + forLog (request.plugin.fileOrIdentifier));

            juce::MessageManager::callAsync ([this, plugin = request.plugin, bound = request.memoryBoundMegabytes] {
                checkerRequests->checkOnePlugin (*this, plugin, bound);
            });
        }
        else if (request.kind == Messages::CoordinatorRequest::Kind::utf16Classes && checkerRequests != nullptr)
        {
            log ("[Scanner] Asking the factory of " + forLog (request.fileOrIdentifier) + " for classes described only in UTF-16");

            juce::MessageManager::callAsync ([this, file = request.fileOrIdentifier] { checkerRequests->findClassesOnlyInUtf16 (*this, file); });
        }
    }
    catch (const std::exception& e)
    {
        log ("[Scanner] EXCEPTION: " + forLog (e.what()));
    }
    catch (...)
    {
        log ("[Scanner] UNKNOWN EXCEPTION");
    }
}

// Turns what a scan throws into an "ERR" and a "DONE", so that the coordinator still sees this
// answer end. Replies sent before the throw stay ahead of them: one description followed by an
// exception gives "PLUG", "ERR", "DONE".
void PluginScannerWorker::runScanRequest (const juce::String& formatName, const juce::String& fileOrIdentifier, DescriptionForm form)
{
    try
    {
        scanOnePlugin (formatName, fileOrIdentifier, form);
    }
    catch (const std::exception& e)
    {
        log ("[Scanner] Message thread exception: " + forLog (e.what()));
        sendError (fileOrIdentifier, "Message thread exception: " + juce::String::fromUTF8 (e.what()));
        sendComplete();
    }
    catch (...)
    {
        log ("[Scanner] Message thread unknown exception");
        sendError (fileOrIdentifier, "Unknown exception on message thread");
        sendComplete();
    }
}

//==============================================================================
void PluginScannerWorker::sendError (const juce::String& fileOrIdentifier, const juce::String& message)
{
    // An "ERR" does not end the answer; the caller must follow it with sendComplete(), or a
    // batched "ERR" stays held.
    sendMessage ([&] (juce::OutputStream& out) {
        Messages::writeError (out, fileOrIdentifier, message, ScannerText::writeStringField);
    });
}

void PluginScannerWorker::batchReplies (const juce::String& commandLine)
{
    if (! replies.openPipe (commandLine, Messages::commandLinePrefix))
        log ("[Scanner] Replies go one by one: no write end of the pipe of our own");
}

// "DONE" is added before the flush so that it leaves with the replies it ends; added after, it
// would stay held until the next answer's flush.
void PluginScannerWorker::sendComplete()
{
    sendMessage ([] (juce::OutputStream& out) { Messages::writeDone (out, ScannerText::writeStringField); });
    replies.flush();
}

void PluginScannerWorker::sendPluginDescription (const juce::PluginDescription& description, DescriptionForm form)
{
    sendMessage ([&] (juce::OutputStream& out) {
        Messages::writePlugin (out, description, ScannerText::writeStringField, form);
    });
}

void PluginScannerWorker::sendMessage (const std::function<void (juce::OutputStream&)>& writeFields)
{
    Messages::withReplyBlock (writeFields, [this] (const juce::MemoryBlock& block) { replies.add (block); });
}
