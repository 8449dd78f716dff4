#include "scanner_worker.h"
#include "hang_watchdog.h"
#include "scanner_log.h"

#include <zorva/JuceCompat.h>

#include <cstring>

namespace
{
    std::string toLogText (const juce::String& text)    { return text.toStdString(); }
}

PluginScannerWorker::PluginScannerWorker()
{
    log ("[Scanner] PluginScannerWorker constructor starting...");
    log ("[Scanner] About to register VST3 format...");
    zorva::juceCompat::addFormat (formatManager, std::make_unique<juce::VST3PluginFormat>());
    log ("[Scanner] Registered VST3 format");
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
    // count-down on the message thread); quitting twice is harmless.
    log ("[Scanner] Connection lost, exiting");
    HangWatchdog::arm();
    juce::JUCEApplicationBase::quit();
}

void PluginScannerWorker::handleMessageFromCoordinator (const juce::MemoryBlock& block)
{
    try
    {
        log ("[Scanner] Received message from coordinator");

        juce::MemoryInputStream stream (block, false);
        const auto type = stream.readString();

        log ("[Scanner] Message type: " + toLogText (type));

        if (type == "QUIT")
        {
            log ("[Scanner] Received QUIT message, exiting gracefully");
            juce::JUCEApplicationBase::quit();
        }
        else if (type == "SCNO")
        {
            const auto formatName = stream.readString();
            const auto fileOrIdentifier = stream.readString();

            log ("[Scanner] Scanning single plugin: " + toLogText (fileOrIdentifier)
                 + " (format: " + toLogText (formatName) + ")");

            // Refused (and dropped) once a quit has been requested.
            juce::MessageManager::callAsync ([this, formatName, fileOrIdentifier]
                                             {
                                                 runScanRequest (formatName, fileOrIdentifier);
                                             });
        }
    }
    catch (const std::exception& e)
    {
        log ("[Scanner] EXCEPTION: " + std::string (e.what()));
    }
    catch (...)
    {
        log ("[Scanner] UNKNOWN EXCEPTION");
    }
}

void PluginScannerWorker::runScanRequest (const juce::String& formatName, const juce::String& fileOrIdentifier)
{
    try
    {
        scanOnePlugin (formatName, fileOrIdentifier);
    }
    catch (const std::exception& e)
    {
        log ("[Scanner] Message thread exception: " + std::string (e.what()));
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
    sendMessage ([&] (juce::OutputStream& out)
                 {
                     out.writeString ("ERR");
                     out.writeString (fileOrIdentifier);
                     out.writeString (message);
                 });
}

void PluginScannerWorker::sendComplete()
{
    sendMessage ([] (juce::OutputStream& out) { out.writeString ("DONE"); });
}

void PluginScannerWorker::sendPluginDescription (const juce::PluginDescription& description)
{
    sendMessage ([&] (juce::OutputStream& out)
                 {
                     out.writeString ("PLUG");
                     out.writeString (description.name);
                     out.writeString (description.pluginFormatName);
                     out.writeString (description.manufacturerName);
                     out.writeString (description.version);
                     out.writeString (description.fileOrIdentifier);
                     out.writeInt (description.uniqueId);
                     out.writeBool (description.isInstrument);
                     out.writeString (description.category);
                 });
}

void PluginScannerWorker::sendMessage (const std::function<void (juce::OutputStream&)>& writeFields)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream stream (block, false);
    writeFields (stream);

    // The block goes out while the stream is open, at the size the stream has
    // reserved; blank the reserved tail rather than send stale heap bytes.
    const auto written = stream.getDataSize();
    std::memset (static_cast<char*> (block.getData()) + written, 0, block.getSize() - written);

    sendMessageToCoordinator (block);
}
