#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <zorva/CheckReport.h>
#include <zorva/CheckSteps.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

/*  What the scanner and its coordinator agree on, written once for both ends.

    Header-only: the scanner includes it with its own JUCE settings, the module with the
    host's. A message is one juce::MemoryBlock of fields written back to back, the type
    tag first: a string is its UTF-8 bytes and a zero byte, an int32 four little-endian
    bytes, a bool one byte (1 or 0).

      "SCNO"  coordinator to scanner   format name, file or identifier
      "QUIT"  coordinator to scanner   (nothing; whatever follows the tag is ignored)
      "PLUG"  scanner to coordinator   name, format name, manufacturer, version,
                                       file or identifier, unique id (int32),
                                       instrument (bool), category
      "ERR"   scanner to coordinator   file or identifier, message text
      "DONE"  scanner to coordinator   (nothing)

    One extension, which a coordinator has to ask for, so that one that does not ask gets the
    replies above byte for byte. A "SCNO" may carry a third string: the reply extensions the
    coordinator reads, as words separated by spaces. A scanner reads no field after the
    second, so one that knows no extension answers as it always does. Our scanner knows one:

      "DESC"  asked for by the word "DESC"; each description goes out as a "DESC" instead of a
              "PLUG": the fields of a "PLUG" (after its own tag), then descriptive name,
              deprecated uid (int32), input channels (int32), output channels (int32),
              shared container (bool), ARA extension (bool)

    A coordinator that asked takes either: a "PLUG" still comes from a scanner that does not
    know the extension. The members of a description, in this order, are listed for the code
    once, by forEachDescriptionMember.

    A second request, which only the plug-in checker (zorva-plugin-checker, built from the
    scanner's parts) answers; a scanner logs its type and ignores it, as any unknown type:

      "CHCK"  coordinator to checker   the fields of a "DESC" (after its own tag): the plug-in
                                       to open and play; then the memory bound in MB (int32,
                                       0 or absent: none), read as leniently as the rest, so
                                       that a request without it is checked unbounded
      "CHKR"  checker to coordinator   file or identifier, unique id (int32), failed step
                                       (empty when the check passed), failure text, then
                                       int32 figures: microseconds to create, microseconds
                                       to prepare, processing cost per block in millionths
                                       of real time, latency in samples, tail in
                                       milliseconds, number of parameters; then the bus
                                       layout as text; then the number of JUCE's emulated
                                       MIDI controller parameters (int32), the peak
                                       resident memory in kB (int32), and the steps
                                       that ran: their number (int32), then for each its
                                       name and its microseconds (int32). A figure the
                                       check did not measure is -1. "DONE" follows it.

    And one more, the same way: what JUCE cannot list in a module it found no plug-ins in.
    JUCE 7 lists a class only from its 8-bit description (IPluginFactory::getClassInfo);
    the checker loads the module itself, outside JUCE's hosting, and asks its factory:

      "UCLS"  coordinator to checker   file or identifier: the audio classes the module's
                                       factory describes only in UTF-16
                                       (IPluginFactory3::getClassInfoUnicode)
      "UCLR"  checker to coordinator   file or identifier, number of names (int32), the
                                       names. "DONE" follows it; a module the checker
                                       cannot load gets an "ERR" instead.

    The scanner sends each reply while the juce::MemoryOutputStream that wrote it is still
    open, so the block is as long as the room the stream had reserved; the bytes after
    the fields are zero.
*/
namespace zorva::ScannerMessages
{
    constexpr const char* scanTag = "SCNO";
    constexpr const char* quitTag = "QUIT";
    constexpr const char* pluginTag = "PLUG";
    constexpr const char* errorTag = "ERR";
    constexpr const char* doneTag = "DONE";
    constexpr const char* checkTag = "CHCK";
    constexpr const char* checkResultTag = "CHKR";
    constexpr const char* utf16ClassesTag = "UCLS";
    constexpr const char* utf16ClassesResultTag = "UCLR";

    /** The full description, and the word of a "SCNO"'s third field that asks for it. */
    constexpr const char* descriptionTag = "DESC";

    /** The one format the scanner opens, as a "SCNO" names it and a "PLUG" reports it. */
    constexpr const char* vst3FormatName = "VST3";

    /** The identifier both ends give JUCE's child-process connection. */
    constexpr const char* workerIdentifier = "zorva-plugin-scanner";

    /** How JUCE's child-process connection frames each message on the pipe: this number, then the
        message's size, each four little-endian bytes, then the message. */
    constexpr juce::uint32 connectionMagicHeader = 0x712baf04;

    /** One message as it goes on the pipe, framed, after whatever 'out' holds already. */
    inline void writeFramedMessage (juce::OutputStream& out, const juce::MemoryBlock& message)
    {
        out.writeInt ((int) connectionMagicHeader);
        out.writeInt ((int) message.getSize());
        out.write (message.getData(), message.getSize());
    }

    /** The scanner's first argument: this prefix, then the pipe name. */
    constexpr const char* commandLinePrefix = "--zorva-plugin-scanner:";

    inline juce::String commandLineArgument (const juce::String& pipeName)
    {
        return commandLinePrefix + pipeName;
    }

    /** The scanner logs to "zorva_scanner_" + a random number + ".log" in its TMPDIR, and
        deletes the file when it shuts down in order. */
    constexpr const char* logFileWildcard = "zorva_scanner_*.log";

    inline juce::String logFileName (juce::int64 number)
    {
        return "zorva_scanner_" + juce::String (number) + ".log";
    }

    /** The exit status of a scanner that ended itself because it was still running a while
        after its coordinator had gone: 10 s after the connection was lost, or 1 s after the
        lifeline closed. */
    constexpr int hangExitStatus = 2;

    /** The lifeline, which a coordinator may give its scanner besides the pipe: the read end of a
        pipe whose only write end the coordinator holds, at the descriptor this variable names.
        The kernel closes that end however the coordinator's process ends (a return from main,
        std::exit, a crash, SIGKILL), so end-of-file on it is certain death, where a silent pipe
        may only be a stopped coordinator. A scanner given no lifeline watches the pipe alone. */
    constexpr const char* lifelineVariable = "ZORVA_SCANNER_LIFELINE_FD";

    /** Where our coordinator puts the lifeline in the scanner: the first descriptor after the
        standard three. */
    constexpr int lifelineDescriptor = 3;

    /** Set in the scanner's environment to a value of its launch's own, which every process its
        plug-ins start inherits unless it clears its environment: what ties a plug-in's daemon to
        the scanner once it has left the scanner's session and lost its parent. The coordinator
        looks for it when it closes the scanner, and the scanner when the lifeline closes. */
    constexpr const char* markVariable = "ZORVA_SCANNER_MARK";

    /** The checker patterns its heap through glibc's malloc, which its per-thread cache would
        bypass: it runs with the cache off, by the glibc tunables of its environment. One started
        without them starts itself again with them, before main; our coordinator starts it with
        them, which saves it that second start. */
    constexpr const char* tunablesVariable = "GLIBC_TUNABLES";
    constexpr const char* mallocCacheTunable = "glibc.malloc.tcache_count";

    /** The tunables a checker runs with, given those it was started with (nullptr: none): those
        with the cache turned off after them; empty when they set the cache already, as someone
        who set it meant to. */
    inline std::string withMallocCacheOff (const char* tunables)
    {
        if (tunables != nullptr && std::strstr (tunables, mallocCacheTunable) != nullptr)
            return {};

        const auto cacheOff = std::string (mallocCacheTunable) + "=0";
        return tunables != nullptr && *tunables != 0 ? std::string (tunables) + ":" + cacheOff : cacheOff;
    }

    /** The "ERR" text for a file in which the format found no plug-ins. The host tells
        what is wrong with such a bundle's files by itself. */
    constexpr const char* noPluginsFoundError = "No plugins found in file";

    //==============================================================================
    /** Writes one string field. The coordinator writes its strings as they are; the scanner
        passes a writer that first makes text it did not write itself well-formed UTF-8, in
        one write, so that valid text gives the same bytes and the same block growth. */
    using StringFieldWriter = bool (*) (juce::OutputStream&, const juce::String&);

    inline bool writeStringAsIs (juce::OutputStream& out, const juce::String& text)
    {
        return out.writeString (text);
    }

    /** String fields back to back, in the order given. */
    inline void writeStrings (juce::OutputStream& out, StringFieldWriter writeString, std::initializer_list<juce::String> fields)
    {
        for (const auto& field : fields)
            writeString (out, field);
    }

    /** How a scanner sends each description it found. */
    enum class DescriptionForm
    {
        plugin,       // "PLUG": what every scanner sends
        description   // "DESC": everything JUCE's format fills in, on request
    };

    /** The members of juce::PluginDescription that a description holds, with their names, in the
        order that a "PLUG" and then a "DESC" carry them: the one list that the messages and the
        JSON forms of a description (which name each member as here) are made of. The two times
        are not among them: a host sets those itself.

        Calls visit (name, member) for each member of the form in turn, for as long as it returns
        true; returns false when a call did.
    */
    template <typename Description, typename Visit>
    bool forEachDescriptionMember (Description& d, DescriptionForm form, Visit&& visit)
    {
        static_assert (std::is_same_v<std::remove_const_t<Description>, juce::PluginDescription>);

        const auto plugMembers = visit ("name", d.name) && visit ("pluginFormatName", d.pluginFormatName)
                              && visit ("manufacturerName", d.manufacturerName) && visit ("version", d.version)
                              && visit ("fileOrIdentifier", d.fileOrIdentifier) && visit ("uniqueId", d.uniqueId)
                              && visit ("isInstrument", d.isInstrument) && visit ("category", d.category);

        if (! plugMembers || form == DescriptionForm::plugin)
            return plugMembers;

        return visit ("descriptiveName", d.descriptiveName) && visit ("deprecatedUid", d.deprecatedUid)
            && visit ("numInputChannels", d.numInputChannels) && visit ("numOutputChannels", d.numOutputChannels)
            && visit ("hasSharedContainer", d.hasSharedContainer) && visit ("hasARAExtension", d.hasARAExtension);
    }

    /** Completes a description read with only the members of a "PLUG": its descriptive name is
        its name, as JUCE's VST3 format fills it in. */
    inline void fillInWhatAPlugLacks (juce::PluginDescription& description)
    {
        description.descriptiveName = description.name;
    }

    /** One field of a message, as its member's type is written: a string, an int32 or a bool. */
    inline void writeField (juce::OutputStream& out, const juce::String& text, StringFieldWriter writeString) { writeString (out, text); }
    inline void writeField (juce::OutputStream& out, int value, StringFieldWriter) { out.writeInt (value); }
    inline void writeField (juce::OutputStream& out, bool value, StringFieldWriter) { out.writeBool (value); }

    /** One field read into its member, with a reader that has readString, readInt and readBool,
        each of which returns false for a field it cannot read. */
    template <typename FieldReader>
    bool readField (FieldReader& in, juce::String& text)
    {
        return in.readString (text);
    }

    template <typename FieldReader>
    bool readField (FieldReader& in, int& value)
    {
        return in.readInt (value);
    }

    template <typename FieldReader>
    bool readField (FieldReader& in, bool& value)
    {
        return in.readBool (value);
    }

    inline void writeScanRequest (juce::OutputStream& out, const juce::String& formatName,
                                  const juce::String& fileOrIdentifier, StringFieldWriter writeString = writeStringAsIs)
    {
        writeStrings (out, writeString, { scanTag, formatName, fileOrIdentifier });
    }

    /** A "SCNO" asking for the extensions this header describes. */
    inline void writeScanRequestWithExtensions (juce::OutputStream& out, const juce::String& formatName,
                                                const juce::String& fileOrIdentifier)
    {
        writeStrings (out, writeStringAsIs, { scanTag, formatName, fileOrIdentifier, descriptionTag });
    }

    inline void writeQuit (juce::OutputStream& out, StringFieldWriter writeString = writeStringAsIs)
    {
        writeString (out, quitTag);
    }

    /** The fields of a "PLUG" or "DESC" after its tag. */
    inline void writeDescriptionFields (juce::OutputStream& out, const juce::PluginDescription& description,
                                        StringFieldWriter writeString, DescriptionForm form)
    {
        forEachDescriptionMember (description, form, [&] (const char*, const auto& member) {
            writeField (out, member, writeString);
            return true;
        });
    }

    /** The fields of a "PLUG" or "DESC" after its tag, up to the first that 'in' cannot read. */
    template <typename FieldReader>
    bool readDescriptionFields (FieldReader& in, juce::PluginDescription& description, DescriptionForm form)
    {
        return forEachDescriptionMember (description, form, [&] (const char*, auto& member) { return readField (in, member); });
    }

    /** A "PLUG", or with DescriptionForm::description a "DESC": the same fields, then the rest. */
    inline void writePlugin (juce::OutputStream& out, const juce::PluginDescription& description,
                             StringFieldWriter writeString = writeStringAsIs, DescriptionForm form = DescriptionForm::plugin)
    {
        const auto full = form == DescriptionForm::description;

        writeString (out, full ? descriptionTag : pluginTag);
        writeDescriptionFields (out, description, writeString, form);
    }

    /** A check request: the plug-in as a "DESC" describes it, and the most resident memory its
        checker may hold while it checks it, in MB; 0: no bound. */
    inline void writeCheckRequest (juce::OutputStream& out, const juce::PluginDescription& description, int memoryBoundMegabytes = 0)
    {
        writeStringAsIs (out, checkTag);
        writeDescriptionFields (out, description, writeStringAsIs, DescriptionForm::description);
        out.writeInt (memoryBoundMegabytes);
    }

    /** Asks a checker for the audio classes of a module that JUCE 7 cannot list: "UCLS". */
    inline void writeUtf16ClassesRequest (juce::OutputStream& out, const juce::String& fileOrIdentifier)
    {
        writeStrings (out, writeStringAsIs, { utf16ClassesTag, fileOrIdentifier });
    }

    /** The checker's answer to a "UCLS": the names of the classes, none when there are none. */
    inline void writeUtf16ClassesResult (juce::OutputStream& out, const juce::String& fileOrIdentifier,
                                         const juce::StringArray& classNames, StringFieldWriter writeString = writeStringAsIs)
    {
        writeString (out, utf16ClassesResultTag);
        writeString (out, fileOrIdentifier);
        out.writeInt (classNames.size());

        for (const auto& name : classNames)
            writeString (out, name);
    }

    inline void writeError (juce::OutputStream& out, const juce::String& fileOrIdentifier,
                            const juce::String& message, StringFieldWriter writeString = writeStringAsIs)
    {
        writeStrings (out, writeString, { errorTag, fileOrIdentifier, message });
    }

    inline void writeDone (juce::OutputStream& out, StringFieldWriter writeString = writeStringAsIs)
    {
        writeString (out, doneTag);
    }

    //==============================================================================
    // The steps of a check, ScannerMessages::CheckStep: CheckSteps.h.

    // What a check found, a "CHKR"'s fields, ScannerMessages::CheckReport: CheckReport.h.

    /** Calls visit (member) for each member of a report in the order a "CHKR" carries them, for
        as long as it returns true; returns false when a call did. */
    template <typename Report, typename Visit>
    bool forEachCheckReportMember (Report& r, Visit&& visit)
    {
        static_assert (std::is_same_v<std::remove_const_t<Report>, CheckReport>);

        return visit (r.fileOrIdentifier) && visit (r.uniqueId) && visit (r.failedStep) && visit (r.failure)
            && visit (r.createMicroseconds) && visit (r.prepareMicroseconds) && visit (r.processingCostPerMillion)
            && visit (r.latencySamples) && visit (r.tailMilliseconds) && visit (r.numParameters) && visit (r.busLayout)
            && visit (r.numEmulatedMidiParameters) && visit (r.peakMemoryKilobytes);
    }

    inline void writeCheckResult (juce::OutputStream& out, const CheckReport& report, StringFieldWriter writeString = writeStringAsIs)
    {
        writeString (out, checkResultTag);

        forEachCheckReportMember (report, [&] (const auto& member) {
            writeField (out, member, writeString);
            return true;
        });

        // The steps' times follow the fixed members: a count, then each step's name and time.
        out.writeInt ((int) report.stepTimes.size());

        for (const auto& time : report.stepTimes)
        {
            writeString (out, time.step);
            out.writeInt (time.microseconds);
        }
    }

    /** A coordinator's message: just the fields. */
    template <typename WriteFields>
    juce::MemoryBlock makeCoordinatorBlock (WriteFields&& writeFields)
    {
        juce::MemoryOutputStream out;
        writeFields (out);
        return out.getMemoryBlock();
    }

    /** Hands a reply to 'send' as the scanner sends it: while its stream is still open, at
        the size the stream has reserved, with the reserved tail blanked rather than stale
        heap bytes. */
    template <typename WriteFields, typename Send>
    void withReplyBlock (WriteFields&& writeFields, Send&& send)
    {
        juce::MemoryBlock block;
        juce::MemoryOutputStream stream (block, false);
        writeFields (stream);

        const auto written = stream.getDataSize();
        std::memset (static_cast<char*> (block.getData()) + written, 0, block.getSize() - written);

        send (static_cast<const juce::MemoryBlock&> (block));
    }

    /** How long the scanner's block is for fields of these sizes, each written with one
        append: the room juce::MemoryOutputStream reserves as it grows. */
    inline size_t replyBlockLength (const std::vector<size_t>& fieldSizes)
    {
        size_t room = 0, used = 0;

        for (auto n : fieldSizes)
        {
            const auto needed = used + n;

            if (needed >= room)
                room = (needed + std::min (needed / 2, (size_t) 1024 * 1024) + 32) & ~(size_t) 31;

            used = needed;
        }

        return room;
    }

    //==============================================================================
    /** One block from the coordinator, read the way the scanner reads it: the type tag, and
        for a scan request its two strings and the extensions it asks for. Reading stops at the
        end of the block as if a zero byte were there; whatever follows the fields is ignored.
    */
    struct CoordinatorRequest
    {
        enum class Kind
        {
            quit,
            scan,
            check,
            utf16Classes,
            other
        };

        Kind kind = Kind::other;
        juce::String type;
        juce::String formatName;                                     // "SCNO" only
        juce::String fileOrIdentifier;                               // "SCNO" and "UCLS"
        DescriptionForm descriptionForm = DescriptionForm::plugin;   // "SCNO" only
        juce::PluginDescription plugin;                              // "CHCK" only
        int memoryBoundMegabytes = 0;                                // "CHCK" only; 0: no bound
    };

    /** Whether a "SCNO"'s third field asks for "DESC": one of its space-separated words, byte for byte. */
    inline bool asksForDescriptions (std::string_view extensions)
    {
        const std::string_view word (descriptionTag);

        for (size_t start = 0; start <= extensions.size();)
        {
            const auto end = std::min (extensions.find (' ', start), extensions.size());

            if (extensions.substr (start, end - start) == word)
                return true;

            start = end + 1;
        }

        return false;
    }

    /** Fields read as leniently as the scanner reads a request's: past the end of the block, a
        string is empty and a number zero. */
    class RequestFieldReader
    {
    public:
        explicit RequestFieldReader (juce::InputStream& s) : stream (s) {}

        bool readString (juce::String& text)
        {
            text = stream.readString();
            return true;
        }

        bool readInt (int& value)
        {
            value = stream.readInt();
            return true;
        }

        bool readBool (bool& value)
        {
            value = stream.readBool();
            return true;
        }

    private:
        juce::InputStream& stream;
    };

    inline CoordinatorRequest readCoordinatorRequest (const juce::MemoryBlock& block)
    {
        CoordinatorRequest request;
        juce::MemoryInputStream stream (block, false);
        request.type = stream.readString();

        // Compared byte for byte: JUCE's own comparison decodes, and reads some invalid
        // sequences as the end of the string ("QUIT\xE0\xE0" would be "QUIT").
        const std::string_view type (request.type.toRawUTF8());

        if (type == quitTag)
        {
            request.kind = CoordinatorRequest::Kind::quit;
        }
        else if (type == scanTag)
        {
            request.kind = CoordinatorRequest::Kind::scan;
            request.formatName = stream.readString();
            request.fileOrIdentifier = stream.readString();

            if (asksForDescriptions (stream.readString().toRawUTF8()))
                request.descriptionForm = DescriptionForm::description;
        }
        else if (type == checkTag)
        {
            // Read as leniently as a "SCNO": missing fields are empty, or zero.
            request.kind = CoordinatorRequest::Kind::check;
            RequestFieldReader fields (stream);
            readDescriptionFields (fields, request.plugin, DescriptionForm::description);
            fields.readInt (request.memoryBoundMegabytes);
            request.memoryBoundMegabytes = std::max (0, request.memoryBoundMegabytes);
        }
        else if (type == utf16ClassesTag)
        {
            request.kind = CoordinatorRequest::Kind::utf16Classes;
            request.fileOrIdentifier = stream.readString();
        }

        return request;
    }

    //==============================================================================
    /** The fields of one reply, read from the start of its block; remembers the size of each
        field so that the block's length can be checked against them. */
    class ReplyFieldReader
    {
    public:
        ReplyFieldReader (const void* d, size_t s) : data (static_cast<const char*> (d)), size (s) {}

        bool readString (juce::String& text)
        {
            const auto* start = data + position;
            const auto* end = static_cast<const char*> (std::memchr (start, 0, size - position));

            if (end == nullptr)
                return false;

            const auto length = (size_t) (end - start);

            if (! juce::CharPointer_UTF8::isValidString (start, (int) length))
                return false;

            text = juce::String::fromUTF8 (start, (int) length);

            // JUCE decodes some ill-formed sequences, such as overlong forms, all the same: only
            // text that reads back as the very bytes sent is taken.
            if ((size_t) text.getNumBytesAsUTF8() != length || std::memcmp (text.toRawUTF8(), start, length) != 0)
                return false;

            return advance (length + 1);
        }

        bool readInt (int& value)
        {
            if (size - position < 4)
                return false;

            value = (int) juce::ByteOrder::littleEndianInt (data + position);
            return advance (4);
        }

        bool readBool (bool& value)
        {
            if (size - position < 1 || (data[position] != 0 && data[position] != 1))
                return false;

            value = data[position] != 0;
            return advance (1);
        }

        /** A string cut short by an early terminator changes the field sizes, and with them
            the length the scanner's block would have. */
        bool blockLengthMatchesFields() const
        {
            return replyBlockLength (fieldSizes) == size;
        }

    private:
        bool advance (size_t n)
        {
            position += n;
            fieldSizes.push_back (n);
            return true;
        }

        const char* data;
        size_t size, position = 0;
        std::vector<size_t> fieldSizes;
    };
}

/*  The scanner's log lines that the host reads. The scanner logs them from these constants,
    and the host reads a failed scanner's last output lines with them:

      connectionLost, then shuttingDown   the scanner dropped a coordinator that had gone
                                          silent and ended in order: that says nothing
                                          about the plug-in, so the file is tried again
      startupFailed                       the scanner's own start-up failed (no connection,
                                          or one of its threads could not be created); it
                                          skips its message loop, so it opened no plug-in:
                                          the file is not scanned, and is tried again
      scanRequestPrefix                   where the lines of the request that failed begin

    The other lines here are the scanner's record of how it ended itself once its coordinator
    had gone; only the tests read them.

    Every line the scanner logs begins with linePrefix; nothing else is added to it.
*/
namespace zorva::ScannerLog
{
    constexpr const char* linePrefix = "[Scanner] ";
    constexpr const char* connectionLost = "[Scanner] Connection lost, exiting";
    constexpr const char* shuttingDown = "[Scanner] Shutting down";
    constexpr const char* scanRequestPrefix = "[Scanner] Scanning single plugin: ";
    constexpr const char* startupFailed = "[Scanner] Failed to initialize from command line";

    /** The last line of every answered scan: the replies have all been sent. */
    constexpr const char* doneSent = "[Scanner] DONE sent, waiting for QUIT";

    /** The checker logs this and the step's name (ScannerMessages::CheckStep) before each step
        of a check, so that the last such line of a checker that died names the step it died in. */
    constexpr const char* checkStepPrefix = "[Scanner] Check step: ";

    inline std::string checkStep (const char* step)
    {
        return checkStepPrefix + std::string (step);
    }

    constexpr const char* lifelineClosed = "[Scanner] Lifeline closed, the coordinator has gone: exiting";
    constexpr const char* stillRunningAfterConnectionLost = "[Scanner] Scan still running 10 s after the connection was lost, terminating";
    constexpr const char* stillRunningAfterLifelineClosed = "[Scanner] Still running 1 s after the coordinator had gone, terminating";

    /** The line for one scan request, the file and format name as they go into the log. */
    inline std::string scanRequest (const std::string& fileOrIdentifier, const std::string& formatName)
    {
        return scanRequestPrefix + fileOrIdentifier + " (format: " + formatName + ")";
    }

    constexpr bool beginsWithLinePrefix (std::string_view line)
    {
        return line.substr (0, std::string_view (linePrefix).size()) == linePrefix;
    }

    static_assert (beginsWithLinePrefix (connectionLost) && beginsWithLinePrefix (shuttingDown)
                   && beginsWithLinePrefix (scanRequestPrefix) && beginsWithLinePrefix (startupFailed)
                   && beginsWithLinePrefix (lifelineClosed) && beginsWithLinePrefix (stillRunningAfterConnectionLost)
                   && beginsWithLinePrefix (stillRunningAfterLifelineClosed) && beginsWithLinePrefix (checkStepPrefix));
}

namespace zorva
{
    /** One answer from the scanner to a "SCNO" request. */
    struct ScannerReply
    {
        enum class Type
        {
            plugin,
            error,
            done,
            checked,
            utf16Classes,
            malformed
        };

        Type type = Type::done;
        juce::PluginDescription plugin;       // Type::plugin: what a "PLUG" or "DESC" holds; never the two times
        juce::String file, message;           // Type::error (and file for Type::utf16Classes); Type::malformed: what was wrong, in message
        ScannerMessages::CheckReport check;   // Type::checked: a "CHKR"
        juce::StringArray classNames;         // Type::utf16Classes: a "UCLR"
    };

    /** Decodes one block from the scanner (not a ping). Returns false for a block that is
        not a reply at all (an unknown tag, an empty block), which is ignored.

        A "PLUG", "DESC", "ERR", "CHKR" or "UCLR" must parse into exactly its fields: every string ends inside the
        block and is valid UTF-8, a bool is 0 or 1, a "PLUG" or "DESC" names the "VST3" format,
        and the block is exactly as long as the scanner's stream makes one for these
        fields. Anything else is Type::malformed rather than a misread reply.
    */
    inline bool decodeScannerReply (const void* data, size_t size, ScannerReply& reply)
    {
        using namespace ScannerMessages;

        ReplyFieldReader in (data, size);
        juce::String type;

        if (size == 0 || ! in.readString (type))
            return false;

        reply = {};

        const auto malformed = [&] {
            reply = {};
            reply.type = ScannerReply::Type::malformed;
            reply.message = "the scanner sent a malformed \"" + type + "\" message";
            return true;
        };

        if (type == pluginTag || type == descriptionTag)
        {
            reply.type = ScannerReply::Type::plugin;
            const auto form = type == descriptionTag ? DescriptionForm::description : DescriptionForm::plugin;

            if (! readDescriptionFields (in, reply.plugin, form))
                return malformed();

            if (form == DescriptionForm::plugin)
                fillInWhatAPlugLacks (reply.plugin);

            if (reply.plugin.pluginFormatName != vst3FormatName || ! in.blockLengthMatchesFields())
                return malformed();

            return true;
        }

        if (type == errorTag)
        {
            reply.type = ScannerReply::Type::error;

            if (! (in.readString (reply.file) && in.readString (reply.message) && in.blockLengthMatchesFields()))
                return malformed();

            return true;
        }

        if (type == doneTag)
        {
            reply.type = ScannerReply::Type::done;
            return true;
        }

        if (type == checkResultTag)
        {
            reply.type = ScannerReply::Type::checked;
            const auto allRead = forEachCheckReportMember (reply.check, [&in] (auto& member) { return readField (in, member); });

            if (! allRead)
                return malformed();

            int numSteps = 0;

            if (! in.readInt (numSteps) || numSteps < 0)
                return malformed();

            // Each step takes five bytes at least: a count beyond the block fails at its end.
            for (int i = 0; i < numSteps; ++i)
            {
                CheckReport::StepTime time;

                if (! (in.readString (time.step) && in.readInt (time.microseconds)))
                    return malformed();

                reply.check.stepTimes.push_back (time);
            }

            if (! in.blockLengthMatchesFields())
                return malformed();

            return true;
        }

        if (type == utf16ClassesResultTag)
        {
            reply.type = ScannerReply::Type::utf16Classes;
            int count = 0;

            if (! (in.readString (reply.file) && in.readInt (count)) || count < 0)
                return malformed();

            // Each name takes a byte at least: a count beyond the block fails at its end.
            for (int i = 0; i < count; ++i)
            {
                juce::String name;

                if (! in.readString (name))
                    return malformed();

                reply.classNames.add (name);
            }

            if (! in.blockLengthMatchesFields())
                return malformed();

            return true;
        }

        return false;
    }
}
