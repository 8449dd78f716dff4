// One block from the coordinator, as the scanner handles it: read the request,
// then make of its strings what the scanner logs and what it sends back. Checks
// the request (and whether it asks for full descriptions; the file of a checker's
// "UCLS", the plug-in of its "CHCK") against a plain split
// of the block at its zero bytes, that every log value stays on its line, and
// that every reply field ends exactly at its own zero byte. A checker's "CHKR",
// made of the same strings where a plug-in's text goes into it, must come back
// through the host's decoder as those strings made well-formed.

#include "scanner_text.h"

#include <zorva/ControlCharacters.h>
#include <zorva/ScannerMessages.h>

#include <utf8cpp/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
    void check (bool condition)
    {
        if (! condition)
            std::abort();
    }

    /** The block's strings as the coordinator meant them: runs up to a zero
        byte or the end, as many as asked for, empty once the block has ended. */
    std::vector<std::string> splitAtZeros (const uint8_t* data, size_t size, size_t count)
    {
        std::vector<std::string> parts;
        size_t position = 0;

        while (parts.size() < count)
        {
            const auto start = position;

            while (position < size && data[position] != 0)
                ++position;

            parts.emplace_back (reinterpret_cast<const char*> (data) + start, position - start);
            position = position < size ? position + 1 : size;
        }

        return parts;
    }

    bool isControl (uint32_t c) { return zorva::ControlCharacters::isControl ((juce::juce_wchar) c, zorva::ControlCharacters::logLine); }

    void checkLogValue (const juce::String& text)
    {
        const auto raw = std::string (ScannerText::bytesOf (text));
        const auto logged = ScannerText::forLog (text);
        check (utf8::is_valid (logged.begin(), logged.end()));

        for (auto it = logged.begin(); it != logged.end();)
            check (! isControl (utf8::next (it, logged.end())));

        // Printable, valid text is logged as it is.
        if (utf8::is_valid (raw.begin(), raw.end()))
        {
            bool printable = true;

            for (auto it = raw.begin(); it != raw.end();)
                if (isControl (utf8::next (it, raw.end())))
                    printable = false;

            if (printable)
                check (logged == raw);
        }
    }

    void checkReplyFields (const juce::String& text)
    {
        // An "ERR" as the scan sends it when the format is not found.
        juce::MemoryBlock block;
        juce::MemoryOutputStream out (block, false);
        zorva::ScannerMessages::writeError (out, text, "Format not found: " + text, ScannerText::writeStringField);

        const auto written = out.getDataSize();
        check (block.getSize() > written);

        const auto fields = splitAtZeros (static_cast<const uint8_t*> (block.getData()), written, 4);
        const auto expected = ScannerText::wellFormedUtf8 (ScannerText::bytesOf (text));

        check (fields[0] == "ERR");
        check (fields[1] == expected);
        check (fields[2] == "Format not found: " + expected);
        check (fields[3].empty());
        check (written == 4 + fields[1].size() + 1 + fields[2].size() + 1);

        for (auto& field : fields)
            check (utf8::is_valid (field.begin(), field.end()));
    }

    /** A "CHKR" as a checker sends it, the text where a plug-in's goes: the file, an exception's
        text, a parameter's name in a step's failure. */
    void checkCheckReport (const juce::String& text)
    {
        namespace Messages = zorva::ScannerMessages;
        Messages::CheckReport report;
        report.fileOrIdentifier = text;
        report.uniqueId = -3;
        report.failedStep = Messages::CheckStep::automateParameters;
        report.failure = "non-finite output in block 2 (noise, automating " + text + ")";
        report.createMicroseconds = 12;
        report.busLayout = "2+1 in, 2 out";
        report.numEmulatedMidiParameters = 2080;
        report.peakMemoryKilobytes = 51200;
        report.stepTimes = { { Messages::CheckStep::create, 12 }, { Messages::CheckStep::automateParameters, 5 } };

        const auto wellFormed = [] (const juce::String& t) { return ScannerText::wellFormedUtf8 (ScannerText::bytesOf (t)); };

        Messages::withReplyBlock ([&] (juce::OutputStream& out) { Messages::writeCheckResult (out, report, ScannerText::writeStringField); },
                                  [&] (const juce::MemoryBlock& block) {
                                      zorva::ScannerReply reply;
                                      check (zorva::decodeScannerReply (block.getData(), block.getSize(), reply));
                                      check (reply.type == zorva::ScannerReply::Type::checked);

                                      const auto& c = reply.check;
                                      check (std::string (ScannerText::bytesOf (c.fileOrIdentifier)) == wellFormed (text));
                                      check (std::string (ScannerText::bytesOf (c.failure)) == wellFormed (report.failure));
                                      check (c.failedStep == report.failedStep && c.uniqueId == report.uniqueId);
                                      check (c.createMicroseconds == 12 && c.prepareMicroseconds == Messages::CheckReport::notMeasured);
                                      check (c.numEmulatedMidiParameters == 2080 && c.peakMemoryKilobytes == 51200 && c.stepTimes.size() == 2);
                                      check (c.stepTimes[1].step == Messages::CheckStep::automateParameters && c.stepTimes[1].microseconds == 5);
                                  });
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const juce::MemoryBlock block (data, size);
    const auto request = zorva::ScannerMessages::readCoordinatorRequest (block);

    const auto parts = splitAtZeros (data, size, 4);
    check (std::string (ScannerText::bytesOf (request.type)) == parts[0]);

    using Kind = zorva::ScannerMessages::CoordinatorRequest::Kind;
    check ((request.kind == Kind::quit) == (parts[0] == "QUIT"));
    check ((request.kind == Kind::scan) == (parts[0] == "SCNO"));
    check ((request.kind == Kind::utf16Classes) == (parts[0] == zorva::ScannerMessages::utf16ClassesTag));
    check ((request.kind == Kind::check) == (parts[0] == zorva::ScannerMessages::checkTag));

    if (request.kind == Kind::scan)
    {
        check (std::string (ScannerText::bytesOf (request.formatName)) == parts[1]);
        check (std::string (ScannerText::bytesOf (request.fileOrIdentifier)) == parts[2]);

        // "DESC" as one of the third field's space-separated words, and nowhere else.
        const auto asksForDescriptions = (" " + parts[3] + " ").find (" " + std::string (zorva::ScannerMessages::descriptionTag) + " ") != std::string::npos;
        check ((request.descriptionForm == zorva::ScannerMessages::DescriptionForm::description) == asksForDescriptions);
    }
    else if (request.kind == Kind::utf16Classes)
    {
        // A checker's request: the file is its one field.
        check (request.formatName.isEmpty());
        check (std::string (ScannerText::bytesOf (request.fileOrIdentifier)) == parts[1]);
        check (request.descriptionForm == zorva::ScannerMessages::DescriptionForm::plugin);
    }
    else if (request.kind == Kind::check)
    {
        // A checker's request: the plug-in, its name and format first.
        check (std::string (ScannerText::bytesOf (request.plugin.name)) == parts[1]);
        check (std::string (ScannerText::bytesOf (request.plugin.pluginFormatName)) == parts[2]);
        check (request.formatName.isEmpty() && request.fileOrIdentifier.isEmpty());
    }
    else
    {
        check (request.formatName.isEmpty() && request.fileOrIdentifier.isEmpty());
        check (request.descriptionForm == zorva::ScannerMessages::DescriptionForm::plugin);
    }

    for (auto* text : { &request.type, &request.formatName, &request.fileOrIdentifier })
    {
        checkLogValue (*text);
        checkReplyFields (*text);
        checkCheckReport (*text);
    }

    return 0;
}
