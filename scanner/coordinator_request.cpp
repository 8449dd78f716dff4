#include "coordinator_request.h"

CoordinatorRequest CoordinatorRequest::read (const juce::MemoryBlock& block)
{
    CoordinatorRequest request;
    juce::MemoryInputStream stream (block, false);
    request.type = stream.readString();

    if (request.type == "QUIT")
    {
        request.kind = Kind::quit;
    }
    else if (request.type == "SCNO")
    {
        request.kind = Kind::scan;
        request.formatName = stream.readString();
        request.fileOrIdentifier = stream.readString();
    }

    return request;
}
