// Feeds arbitrary blocks to the host's decoder of scanner replies, as they would arrive
// from the pipe: whatever a scanner sends must be decoded or rejected, never misread.

#include "WrittenAgain.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
    namespace Messages = zorva::ScannerMessages;

    bool beginsWithTag (const std::uint8_t* data, std::size_t size, const char* tag)
    {
        const auto length = std::strlen (tag) + 1;
        return size >= length && std::memcmp (data, tag, length) == 0;
    }

    /** A description the decoder accepted is what the scanner's encoder would have sent for it:
        written again in the same form, it gives the same fields at the same block length. */
    void checkWrittenAgain (const std::uint8_t* data, std::size_t size, const juce::PluginDescription& description)
    {
        const auto form = beginsWithTag (data, size, Messages::descriptionTag) ? Messages::DescriptionForm::description
                                                                               : Messages::DescriptionForm::plugin;

        if (form == Messages::DescriptionForm::plugin && description.descriptiveName != description.name)
            __builtin_trap();

        zorva::fuzz::requireWrittenAgain (data, size, [&] (juce::OutputStream& out) {
            Messages::writePlugin (out, description, Messages::writeStringAsIs, form);
        });
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    zorva::ScannerReply reply;

    if (zorva::decodeScannerReply (data, size, reply) && reply.type == zorva::ScannerReply::Type::plugin)
    {
        // What the host goes on to do with a description must hold for every one it accepts.
        if (reply.plugin.pluginFormatName != Messages::vst3FormatName)
            __builtin_trap();

        (void) reply.plugin.createIdentifierString();
        checkWrittenAgain (data, size, reply.plugin);
    }

    return 0;
}
