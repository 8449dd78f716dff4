#pragma once

#include "reply_batch.h"

#include <zorva/ScannerMessages.h>

#include <functional>
#include <memory>

/** The scanner's end of the pipe to its coordinator.

    Blocks arrive on JUCE's connection thread, which only parses, logs and posts:
    each scan request is handed to the message thread, where scans run one at a
    time in arrival order, so that the connection keeps answering pings while a
    plug-in takes its time.
*/
class PluginScannerWorker : public juce::ChildProcessWorker
{
public:
    /** Answers the requests that only the checker answers: "CHCK" and "UCLS". Each is called on
        the message thread, in arrival order like the scans, and sends its replies through the
        worker, "DONE" last. */
    class CheckerRequests
    {
    public:
        virtual ~CheckerRequests() = default;

        /** Opens and plays one plug-in and replies with a "CHKR", then "DONE"; the check may hold
            at most memoryBoundMegabytes of resident memory (0: no bound). */
        virtual void checkOnePlugin (PluginScannerWorker& worker, const juce::PluginDescription& description, int memoryBoundMegabytes) = 0;

        /** Asks a bundle's module for the audio classes it describes only in UTF-16; replies with
            a "UCLR", or an "ERR" when the module cannot be loaded, then "DONE". */
        virtual void findClassesOnlyInUtf16 (PluginScannerWorker& worker, const juce::String& fileOrIdentifier) = 0;

        /** The formats the checker hosts besides VST3, the scanner's only one. */
        virtual void addFormats (juce::AudioPluginFormatManager& formatManager) = 0;
    };

    /** Without 'checkerRequests' (the scanner) a "CHCK" or "UCLS" is logged and left
        unanswered, like any unknown type. */
    explicit PluginScannerWorker (std::unique_ptr<CheckerRequests> checkerRequests = {});
    ~PluginScannerWorker() override;

    void handleMessageFromCoordinator (const juce::MemoryBlock& block) override;
    void handleConnectionMade() override;
    void handleConnectionLost() override;

    /** From now on, holds each answer's replies until its "DONE" and writes them to the pipe at
        once (ReplyBatch); call on the message thread once connected with this command line. */
    void batchReplies (const juce::String& commandLine);

    void sendError (const juce::String& fileOrIdentifier, const juce::String& message);

    /** Sends "DONE", which ends every answer, and with it the replies held before it. */
    void sendComplete();

    /** Sends one reply, the fields as 'writeFields' writes them (see ScannerMessages::withReplyBlock). */
    void sendMessage (const std::function<void (juce::OutputStream&)>& writeFields);

    /** The VST3 format that the scans and checks open plug-ins with. */
    juce::AudioPluginFormatManager& getFormatManager() noexcept { return formatManager; }

    using DescriptionForm = zorva::ScannerMessages::DescriptionForm;

    /** Lists the plug-ins in one file with the named format and replies with a
        "PLUG" (or, when the request asked for it, a "DESC") per plug-in, or an
        "ERR", always followed by "DONE". */
    void scanOnePlugin (const juce::String& formatName, const juce::String& fileOrIdentifier,
                        DescriptionForm form);

private:
    void runScanRequest (const juce::String& formatName, const juce::String& fileOrIdentifier, DescriptionForm form);
    void sendPluginDescription (const juce::PluginDescription& description, DescriptionForm form);

    juce::AudioPluginFormatManager formatManager;
    const std::unique_ptr<CheckerRequests> checkerRequests;
    ReplyBatch replies { [this] (const juce::MemoryBlock& block) { return sendMessageToCoordinator (block); } };

    JUCE_DECLARE_NON_COPYABLE (PluginScannerWorker)
};
