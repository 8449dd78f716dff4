// Feeds arbitrary blocks to the host's decoder of scanner replies, as they would arrive
// from the pipe: whatever a scanner sends must be decoded or rejected, never misread.

#include <zorva/ScannerMessages.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    zorva::ScannerReply reply;

    if (zorva::decodeScannerReply (data, size, reply) && reply.type == zorva::ScannerReply::Type::plugin)
    {
        // What the host goes on to do with a description must hold for every one it accepts.
        if (reply.plugin.pluginFormatName != zorva::ScannerMessages::vst3FormatName)
            __builtin_trap();

        (void) reply.plugin.createIdentifierString();
    }

    return 0;
}
