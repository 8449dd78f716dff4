// Feeds arbitrary blocks to the host's decoder of a checker's result ("CHKR"): whatever a checker
// sends must be decoded or rejected, never misread.

#include <zorva/ScannerMessages.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    namespace Messages = zorva::ScannerMessages;
    zorva::ScannerReply reply;

    if (! zorva::decodeScannerReply (data, size, reply) || reply.type != zorva::ScannerReply::Type::checked)
        return 0;

    // A result the decoder accepted is what the checker's encoder would have sent for it: the
    // same fields, in a block of the same length.
    const auto write = [&] (juce::OutputStream& out) { Messages::writeCheckResult (out, reply.check); };

    juce::MemoryOutputStream fields;
    write (fields);

    if (fields.getDataSize() > size || std::memcmp (fields.getData(), data, fields.getDataSize()) != 0)
        __builtin_trap();

    Messages::withReplyBlock (write, [&] (const juce::MemoryBlock& block) {
        if (block.getSize() != size)
            __builtin_trap();
    });

    // What a host shows of it.
    (void) reply.check.passed();
    return 0;
}
