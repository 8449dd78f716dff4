/*
 * Answers one scan request: it picks the format by name, has that format list the plug-ins in the
 * file, and replies with their descriptions or an error. Failures, exceptions included, are also
 * answered with an error and then sendComplete(), so the requester is not left waiting.
 */
#include "scanner_worker.h"
#include "scanner_application.h"
#include "scanner_text.h"

#include <zorva/ScannerMessages.h>

#include <string>

void PluginScannerWorker::scanOnePlugin (const juce::String& formatName, const juce::String& fileOrIdentifier, DescriptionForm form)
{
    try
    {
        juce::AudioPluginFormat* format = nullptr;

        for (int i = 0; i < formatManager.getNumFormats(); ++i)
        {
            // Byte for byte, as the request's type is compared.
            if (auto* candidate = formatManager.getFormat (i);
                candidate != nullptr && ScannerText::bytesOf (candidate->getName()) == ScannerText::bytesOf (formatName))
            {
                format = candidate;
                break;
            }
        }

        // Returning here also keeps the null pointer from the scan below.
        if (format == nullptr)
        {
            log ("[Scanner] Format not found: " + ScannerText::forLog (formatName));
            sendError (fileOrIdentifier, "Format not found: " + formatName);
            sendComplete();
            return;
        }

        // Owns the descriptions, so they stay valid until the replies below are made.
        juce::OwnedArray<juce::PluginDescription> results;
        format->findAllTypesForFile (results, fileOrIdentifier);

        // Before the replies, which sendComplete() sends, so that a scan's lines never follow the next request's.
        log ("[Scanner] Found " + std::to_string (results.size()) + " plugins in " + ScannerText::forLog (fileOrIdentifier));

        for (auto* description : results)
            sendPluginDescription (*description, form);

        // An empty result counts as an error: two plug-ins give two descriptions and no error,
        // none gives the error alone.
        if (results.isEmpty())
            sendError (fileOrIdentifier, zorva::ScannerMessages::noPluginsFoundError);

        sendComplete();
        log (zorva::ScannerLog::doneSent);
    }
    catch (const std::exception& e)
    {
        log ("[Scanner] scanOnePlugin EXCEPTION: " + ScannerText::forLog (e.what()));
        sendError (fileOrIdentifier, "Exception: " + juce::String::fromUTF8 (e.what()));
        sendComplete();
    }
    catch (...)
    {
        // What was thrown is no std::exception and has no what() to pass on, hence the fixed text.
        log ("[Scanner] scanOnePlugin UNKNOWN EXCEPTION");
        sendError (fileOrIdentifier, "Unknown exception");
        sendComplete();
    }
}
