// A scanner that knows the five messages and nothing more, standing in for an older build of
// ours or another team's scanner:
//
//     zorva_test_plug_only_scanner --zorva-plugin-scanner:<pipe>
//
// It reads a "SCNO"'s format name and file and no field after them, lists the file with JUCE's
// VST3 format and answers with "PLUG"s (or an "ERR") and "DONE"; it quits on "QUIT" or when its
// coordinator goes. It logs nothing and keeps no lifeline: the tests that start it end it.

#include <zorva/ScannerMessages.h>

#include <juce_events/juce_events.h>

namespace
{
    namespace Messages = zorva::ScannerMessages;

    class PlugOnlyWorker : public juce::ChildProcessWorker
    {
    public:
        void handleMessageFromCoordinator (const juce::MemoryBlock& block) override
        {
            juce::MemoryInputStream in (block, false);
            const auto type = in.readString();

            if (type == Messages::quitTag)
            {
                juce::MessageManager::getInstance()->stopDispatchLoop();
            }
            else if (type == Messages::scanTag)
            {
                const auto formatName = in.readString();
                const auto file = in.readString();
                juce::MessageManager::callAsync ([this, formatName, file] { scan (formatName, file); });
            }
        }

        void handleConnectionLost() override { juce::MessageManager::getInstance()->stopDispatchLoop(); }

    private:
        void scan (const juce::String& formatName, const juce::String& file)
        {
            juce::OwnedArray<juce::PluginDescription> found;

            if (formatName == format.getName())
                format.findAllTypesForFile (found, file);

            for (auto* description : found)
                send ([&] (juce::OutputStream& out) { Messages::writePlugin (out, *description); });

            if (found.isEmpty())
                send ([&] (juce::OutputStream& out) { Messages::writeError (out, file, Messages::noPluginsFoundError); });

            send ([] (juce::OutputStream& out) { Messages::writeDone (out); });
        }

        template <typename WriteFields>
        void send (WriteFields&& writeFields)
        {
            Messages::withReplyBlock (writeFields, [this] (const juce::MemoryBlock& block) { sendMessageToCoordinator (block); });
        }

        juce::VST3PluginFormat format;
    };
}

int main (int argc, char* argv[])
{
    const juce::ScopedJuceInitialiser_GUI juce;
    PlugOnlyWorker worker;

    if (argc < 2 || ! worker.initialiseFromCommandLine (argv[1], Messages::workerIdentifier, 0))
        return 1;

    juce::MessageManager::getInstance()->runDispatchLoop();
    return 0;
}
