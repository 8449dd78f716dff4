#include "coordinator_request.h"
#include "scanner_text.h"

CoordinatorRequest CoordinatorRequest::read (const juce::MemoryBlock& block)
{
    CoordinatorRequest request;
    juce::MemoryInputStream stream (block, false);
    request.type = stream.readString();

    // Compared byte for byte: JUCE's own comparison decodes, and reads some
    // invalid sequences as the end of the string ("QUIT\xE0\xE0" would be "QUIT").
    const auto type = ScannerText::bytesOf (request.type);

    if (type == "QUIT")
    {
        request.kind = Kind::quit;
    }
    else if (type == "SCNO")
    {
        request.kind = Kind::scan;
        request.formatName = stream.readString();
        request.fileOrIdentifier = stream.readString();
    }

    return request;
}
