// Feeds arbitrary blocks to the host's decoder of a checker's results ("CHKR", "UCLR"): whatever a
// checker sends must be decoded or rejected, never misread.

#include "WrittenAgain.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    namespace Messages = zorva::ScannerMessages;
    zorva::ScannerReply reply;

    if (! zorva::decodeScannerReply (data, size, reply))
        return 0;

    if (reply.type == zorva::ScannerReply::Type::utf16Classes)
    {
        zorva::fuzz::requireWrittenAgain (data, size, [&] (juce::OutputStream& out) {
            Messages::writeUtf16ClassesResult (out, reply.file, reply.classNames);
        });

        return 0;
    }

    if (reply.type != zorva::ScannerReply::Type::checked)
        return 0;

    // A result the decoder accepted is what the checker's encoder would have sent for it.
    zorva::fuzz::requireWrittenAgain (data, size, [&] (juce::OutputStream& out) { Messages::writeCheckResult (out, reply.check); });

    // What a host shows of it.
    (void) reply.check.passed();
    return 0;
}
