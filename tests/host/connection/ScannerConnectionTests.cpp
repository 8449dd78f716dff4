/*
 * Tests both ends of the scanner's message protocol. One test drives the real scanner process
 * through JUCE's ChildProcessCoordinator; the others hand blocks of bytes straight to
 * decodeScannerReply. ReplyBlock builds those blocks by hand, so the decoder and the shared
 * ScannerMessages encoders are each held to a fixed layout and not just to each other. The tests
 * keep three outcomes apart: true with a filled reply, true with type malformed when a known tag
 * has bad contents, and false for an unknown tag. Malformed blocks all run through one
 * parameterised test.
 */
#include "HostTestSupport.h"

#include <zorva/connection/ScannerConnection.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>

namespace zorva::test
{
    /** JUCE's own coordinator, recording what the worker sends. */
    class RecordingCoordinator : public juce::ChildProcessCoordinator
    {
    public:
        // Ends the connection while this class is still whole. JUCE delivers messages on a thread
        // of its own, and the base destructor runs only after lock, changed and messages are gone,
        // so a late reply could otherwise reach destroyed members.
        ~RecordingCoordinator() override { killWorkerProcess(); }

        // Called on the connection's thread while the test waits on its own, which is why messages
        // is touched under lock on both sides.
        void handleMessageFromWorker (const juce::MemoryBlock& message) override
        {
            const std::lock_guard<std::mutex> sl (lock);

            // The entry is added before decoding and stays when decoding fails. A reply with an
            // unknown tag therefore still counts, and a test that expects an exact number of
            // replies will notice it.
            if (auto& reply = messages.emplace_back(); ! decodeScannerReply (message.getData(), message.getSize(), reply))
                reply.type = ScannerReply::Type::malformed;

            changed.notify_all();
        }

        // Returns true once the newest reply is a done, or false if timeoutMs passes first. The
        // predicate is tested before sleeping, so a done that came in before this call is not
        // missed, and a spurious wake-up merely tests it again.
        bool waitForDone (int timeoutMs)
        {
            std::unique_lock<std::mutex> sl (lock);
            // Looks at the last entry alone, so it relies on the done being the final reply of a
            // scan.
            return changed.wait_for (sl, std::chrono::milliseconds (timeoutMs),
                                     [this] { return ! messages.empty() && messages.back().type == ScannerReply::Type::done; });
        }

        std::mutex lock;
        std::condition_variable changed;
        std::deque<ScannerReply> messages;
    };

    // Runs a whole scan across two processes: launch, one request, wait for the done, stop the
    // worker, compare what arrived. The steps up to the done are ASSERTs because each later step
    // needs the one before it.
    TEST (ScannerProtocol, StillServesJucesChildProcessCoordinator)
    {
        RecordingCoordinator coordinator;

        // streamFlags 0: the worker's output goes to /dev/null rather than to a pipe nobody reads.
        ASSERT_TRUE (coordinator.launchWorkerProcess (scannerExecutable(), ScannerMessages::workerIdentifier, 0, 0));

        // The request names one format and one bundle path, so the replies compared below can come
        // from that bundle alone.
        const auto request = ScannerMessages::makeCoordinatorBlock ([] (juce::OutputStream& out) {
            ScannerMessages::writeScanRequest (out, "VST3", ZorvaTestPlugins::Three::bundlePath);
        });
        ASSERT_TRUE (coordinator.sendMessageToWorker (request));

        // Stopping the worker before its done has arrived could cut off replies that are still on
        // their way.
        ASSERT_TRUE (coordinator.waitForDone ((int) eventTimeout.count()));

        // JUCE's "kill" block makes the worker quit in order; JUCE does not reap it, so we do.
        coordinator.killWorkerProcess();
        // Exit status 0 tells an orderly end from a crash or a signal, which the replies alone
        // would not show.
        EXPECT_TRUE (exitedWithStatus (waitForChildExit (-1), 0));

        const std::lock_guard<std::mutex> sl (coordinator.lock);
        const auto& classes = ZorvaTestPlugins::Three::classes;
        // One reply for each class plus the closing done. A wrong count has to end the test here,
        // as the loop below indexes messages by class and could run past the end.
        ASSERT_EQ (coordinator.messages.size(), classes.size() + 1);

        for (size_t i = 0; i < classes.size(); ++i)
        {
            // Reply i is compared with class i, so the scanner must report the classes in the
            // order in which the test module lists them.
            const auto& reply = coordinator.messages[i];
            ASSERT_EQ (reply.type, ScannerReply::Type::plugin);
            EXPECT_EQ (reply.plugin.name, classes[i].name);
            EXPECT_EQ (reply.plugin.pluginFormatName, "VST3");
            EXPECT_EQ (reply.plugin.manufacturerName, ZorvaTestPlugins::vendor);
            EXPECT_EQ (reply.plugin.fileOrIdentifier, ZorvaTestPlugins::Three::bundlePath);
        }
    }

    /** Builds a reply block byte by byte, as the scanner's stream would hold it: each field one
        append to a stream writing into a block of its own, sent with the room the stream
        reserved. Unlike the shared encoders, it can write what a scanner never should. */
    struct ReplyBlock
    {
        // Appends the bytes and the terminator that std::string keeps behind them, hence size() +
        // 1. A zero inside the string is written too: the 17 bytes of "Acceptance\0Vendor" become
        // 18, which a reader that stops at each terminator sees as two fields, "Acceptance" and
        // "Vendor".
        ReplyBlock& string (const std::string& bytes)
        {
            stream->write (bytes.data(), bytes.size() + 1);
            return *this;
        }
        // Appends the bytes with no terminator, for text that never ends or for leftovers behind
        // the last field.
        ReplyBlock& raw (const std::string& bytes)
        {
            stream->write (bytes.data(), bytes.size());
            return *this;
        }
        // Four bytes, lowest first, as JUCE's writeInt puts them: -12345 is 0xFFFFCFC7 and goes
        // out as C7 CF FF FF.
        ReplyBlock& int32 (int value)
        {
            stream->writeInt (value);
            return *this;
        }
        // Used for the flags. Taking a char instead of a bool lets a test write 2, which writeBool
        // could not.
        ReplyBlock& byte (char value)
        {
            stream->writeByte (value);
            return *this;
        }

        // Valid until the next append, which may make the block grow and move. The size is that of
        // the whole block, including the room the stream reserved; flushing or destroying the
        // stream would trim it to the bytes written.
        const void* data() const { return blockStorage->getData(); }
        size_t size() const { return blockStorage->getSize(); }

        // On the heap, so that a ReplyBlock can be returned while its stream stays open.
        std::unique_ptr<juce::MemoryBlock> blockStorage = std::make_unique<juce::MemoryBlock>();
        // Must stay declared after blockStorage: the initialiser dereferences it, and the stream
        // has to be destroyed first because its destructor still resizes the block. Moving a
        // ReplyBlock moves only the two pointers, so the stream's reference to the block holds.
        std::unique_ptr<juce::MemoryOutputStream> stream = std::make_unique<juce::MemoryOutputStream> (*blockStorage, false);
    };

    // A valid "PLUG" in field order: tag, name, format, manufacturer, version, file, unique id,
    // instrument flag, category. The name is a parameter so that a test can spoil that one field
    // and leave the rest good.
    ReplyBlock goodPlug (const std::string& name)
    {
        ReplyBlock b;
        b.string ("PLUG").string (name).string ("VST3").string ("Zorva Test Audio").string ("1.2.3").string ("/tmp/Good.vst3").int32 (-12345).byte (1).string ("Fx|Delay");
        return b;
    }

    /** A "DESC": a "PLUG"'s fields under its own tag, then the members a "PLUG" leaves out. */
    ReplyBlock goodDesc (const std::string& descriptiveName)
    {
        ReplyBlock b;
        b.string ("DESC").string ("Zorva Test Ducker").string ("VST3").string ("Zorva Test Audio").string ("1.4.0").string ("/tmp/Good.vst3").int32 (-12345).byte (0).string ("Fx|Dynamics");
        // Descriptive name, deprecated id, input channels, output channels, shared container flag,
        // ARA flag. Neighbours of one type differ (3 and 2, 1 and 0), so a decoder that swapped
        // two of them would fail.
        b.string (descriptiveName).int32 (-7).int32 (3).int32 (2).byte (1).byte (0);
        return b;
    }

    TEST (ScannerReplyDecoding, ReadsADescriptionWithEveryMember)
    {
        // The last three bytes are one character, the euro sign, so this also shows that text
        // beyond ASCII survives decoding.
        auto desc = goodDesc ("Zorva Test Ducker \xe2\x82\xac");
        ScannerReply reply;
        ASSERT_TRUE (decodeScannerReply (desc.data(), desc.size(), reply));
        ASSERT_EQ (reply.type, ScannerReply::Type::plugin);

        const auto& d = reply.plugin;
        EXPECT_EQ (d.name, "Zorva Test Ducker");
        EXPECT_EQ (d.pluginFormatName, "VST3");
        EXPECT_EQ (d.manufacturerName, "Zorva Test Audio");
        EXPECT_EQ (d.version, "1.4.0");
        EXPECT_EQ (d.fileOrIdentifier, "/tmp/Good.vst3");
        EXPECT_EQ (d.uniqueId, -12345);
        EXPECT_FALSE (d.isInstrument);
        EXPECT_EQ (d.category, "Fx|Dynamics");
        // fromUTF8 is needed because juce::String's plain char constructor expects ASCII.
        EXPECT_EQ (d.descriptiveName, juce::String::fromUTF8 ("Zorva Test Ducker \xe2\x82\xac"));
        EXPECT_EQ (d.deprecatedUid, -7);
        EXPECT_EQ (d.numInputChannels, 3);
        EXPECT_EQ (d.numOutputChannels, 2);
        EXPECT_TRUE (d.hasSharedContainer);
        EXPECT_FALSE (d.hasARAExtension);

        // A "PLUG" has no descriptive name of its own: JUCE's VST3 format gives it the name.
        auto plug = goodPlug ("Zorva Test Delay");
        // Decodes into the reply that still holds the "DESC". The id -7 and the 3 input channels
        // from before must be back at 0 afterwards, so nothing may carry over from one decoding to
        // the next.
        ASSERT_TRUE (decodeScannerReply (plug.data(), plug.size(), reply));
        EXPECT_EQ (reply.plugin.descriptiveName, "Zorva Test Delay");
        EXPECT_EQ (reply.plugin.deprecatedUid, 0);
        EXPECT_EQ (reply.plugin.numInputChannels, 0);
    }

    // Covers the "PLUG", "ERR" and "DONE" tags in turn, again with one reply object, so each
    // result also has to replace the one before it.
    TEST (ScannerReplyDecoding, ReadsWellFormedRepliesExactly)
    {
        auto plug = goodPlug ("Zorva Test Delay \xe2\x82\xac");
        ScannerReply reply;
        ASSERT_TRUE (decodeScannerReply (plug.data(), plug.size(), reply));
        ASSERT_EQ (reply.type, ScannerReply::Type::plugin);
        EXPECT_EQ (reply.plugin.name, juce::String::fromUTF8 ("Zorva Test Delay \xe2\x82\xac"));
        EXPECT_EQ (reply.plugin.pluginFormatName, "VST3");
        EXPECT_EQ (reply.plugin.manufacturerName, "Zorva Test Audio");
        EXPECT_EQ (reply.plugin.version, "1.2.3");
        EXPECT_EQ (reply.plugin.fileOrIdentifier, "/tmp/Good.vst3");
        EXPECT_EQ (reply.plugin.uniqueId, -12345);
        EXPECT_TRUE (reply.plugin.isInstrument);
        EXPECT_EQ (reply.plugin.category, "Fx|Delay");

        ReplyBlock err;
        err.string ("ERR").string ("/tmp/Good.vst3").string ("No plugins found in file");
        ASSERT_TRUE (decodeScannerReply (err.data(), err.size(), reply));
        ASSERT_EQ (reply.type, ScannerReply::Type::error);
        EXPECT_EQ (reply.file, "/tmp/Good.vst3");
        EXPECT_EQ (reply.message, "No plugins found in file");

        ReplyBlock done, unknown;
        done.string ("DONE");
        unknown.string ("WHAT").string ("ever");
        ASSERT_TRUE (decodeScannerReply (done.data(), done.size(), reply));
        EXPECT_EQ (reply.type, ScannerReply::Type::done);
        // An unknown tag gives false and not a malformed reply. The caller can thus tell a message
        // that is not a scanner reply from a scanner reply that is broken.
        EXPECT_FALSE (decodeScannerReply (unknown.data(), unknown.size(), reply));
    }

    /** A reply as the shared encoders and the scanner's way of sending make it. */
    template <typename WriteFields>
    juce::MemoryBlock encodedReply (WriteFields&& writeFields)
    {
        juce::MemoryBlock sent;
        // The assignment copies the block, since the callback gets it only by reference and the
        // result has to outlive the call.
        ScannerMessages::withReplyBlock (writeFields, [&] (const juce::MemoryBlock& block) { sent = block; });
        return sent;
    }

    // Ties encoder and decoder to the same bytes. Each encoder's output is first compared with a
    // hand-built block and then decoded, so a matching mistake on both sides cannot pass as it
    // would in a plain round trip.
    TEST (ScannerReplyDecoding, SharedEncodersWriteTheBytesTheDecoderReads)
    {
        juce::PluginDescription d;
        d.name = "Zorva Test Delay";
        d.pluginFormatName = "VST3";
        d.manufacturerName = "Zorva Test Audio";
        d.version = "1.2.3";
        d.fileOrIdentifier = "/tmp/Good.vst3";
        d.uniqueId = -12345;
        d.isInstrument = true;
        d.category = "Fx|Delay";

        ReplyBlock err, done;
        err.string ("ERR").string ("/tmp/Good.vst3").string ("No plugins found in file");
        done.string ("DONE");

        const auto plugBlock = encodedReply ([&] (juce::OutputStream& out) { ScannerMessages::writePlugin (out, d); });
        const auto errBlock = encodedReply ([] (juce::OutputStream& out) { ScannerMessages::writeError (out, "/tmp/Good.vst3", "No plugins found in file"); });
        const auto doneBlock = encodedReply ([] (juce::OutputStream& out) { ScannerMessages::writeDone (out); });

        // The hand-built blocks' fields byte for byte, at their length, with a zeroed tail.
        const auto plug = goodPlug ("Zorva Test Delay");
        const auto sameBytes = [] (const juce::MemoryBlock& block, const ReplyBlock& expected) {
            // The count of bytes written, which is smaller than expected.size() with its reserved
            // room. The hand-built block is compared only this far; beyond it, the encoder's own
            // tail is tested for zeros.
            const auto fieldBytes = expected.stream->getDataSize();
            const auto* bytes = static_cast<const char*> (block.getData());

            return block.getSize() == expected.size() && std::memcmp (bytes, expected.data(), fieldBytes) == 0
                && std::all_of (bytes + fieldBytes, bytes + block.getSize(), [] (char c) { return c == 0; });
        };

        EXPECT_TRUE (sameBytes (plugBlock, plug));
        EXPECT_TRUE (sameBytes (errBlock, err));
        EXPECT_TRUE (sameBytes (doneBlock, done));

        ScannerReply reply;
        ASSERT_TRUE (decodeScannerReply (plugBlock.getData(), plugBlock.getSize(), reply));
        ASSERT_EQ (reply.type, ScannerReply::Type::plugin);
        // isDuplicateOf compares the file and the ids but not the descriptive members, so
        // category, manufacturer and version are compared one by one.
        EXPECT_TRUE (reply.plugin.isDuplicateOf (d) && reply.plugin.category == d.category
                     && reply.plugin.manufacturerName == d.manufacturerName && reply.plugin.version == d.version);

        // The same description with the rest of its members, as a "DESC".
        d.name = "Zorva Test Ducker";
        d.version = "1.4.0";
        d.isInstrument = false;
        d.category = "Fx|Dynamics";
        d.descriptiveName = "Side chained";
        d.deprecatedUid = -7;
        d.numInputChannels = 3;
        d.numOutputChannels = 2;
        d.hasSharedContainer = true;

        const auto descBlock = encodedReply ([&] (juce::OutputStream& out) {
            // The last argument selects the "DESC" form; the call further up leaves it out and
            // gets a "PLUG".
            ScannerMessages::writePlugin (out, d, ScannerMessages::writeStringAsIs, ScannerMessages::DescriptionForm::description);
        });

        EXPECT_TRUE (sameBytes (descBlock, goodDesc ("Side chained")));
        ASSERT_TRUE (decodeScannerReply (descBlock.getData(), descBlock.getSize(), reply));
        ASSERT_EQ (reply.type, ScannerReply::Type::plugin);
        // Comparing the XML covers the saved members in one go, and a failure prints both
        // descriptions in full.
        EXPECT_EQ (reply.plugin.createXml()->toString(), d.createXml()->toString());
    }

    // One broken block and the message it must produce. The block is held as a function because a
    // ReplyBlock owns its storage and cannot be copied, while test parameters have to be; lambdas
    // without captures convert to the same pointer type.
    struct MalformedCase
    {
        const char* what;
        ReplyBlock (*make)();
        const char* message;
    };

    // GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
    // MalformedCase. Without it a case would be printed as raw bytes, pointers included.
    void PrintTo (const MalformedCase& c, std::ostream* os) { *os << c.what; }

    class MalformedReplyTest : public ::testing::TestWithParam<MalformedCase>
    {};

    // A known tag with bad contents must be recognised (true) yet marked malformed, and must leave
    // no half-read name or file for a caller to use by mistake.
    TEST_P (MalformedReplyTest, IsRejectedNotMisread)
    {
        auto b = GetParam().make();
        ScannerReply reply;
        ASSERT_TRUE (decodeScannerReply (b.data(), b.size(), reply));
        EXPECT_EQ (reply.type, ScannerReply::Type::malformed);
        EXPECT_EQ (reply.message, GetParam().message);
        EXPECT_TRUE (reply.plugin.name.isEmpty() && reply.file.isEmpty());
    }

    // Each message names the tag of the block it rejects, so a case also fails if the block is
    // turned down as another kind of reply.
    constexpr auto plugMessage = "the scanner sent a malformed \"PLUG\" message";
    constexpr auto errMessage = "the scanner sent a malformed \"ERR\" message";
    constexpr auto descMessage = "the scanner sent a malformed \"DESC\" message";

    /** A "DESC" whose fields after the category are these. */
    ReplyBlock descWithTail (void (*writeTail) (ReplyBlock&))
    {
        ReplyBlock b;
        b.string ("DESC").string ("N").string ("VST3").string ("M").string ("1").string ("/tmp/x.vst3").int32 (7).byte (0).string ("Fx");
        writeTail (b);
        return b;
    }

    ReplyBlock descriptiveNameWithNul()
    {
        // "Side\0chained" is 12 bytes. A reader that stops at the inner zero takes "Side" as the
        // name, "chai" and "ned\0" as two integers and -7 as the third, and then meets the first
        // byte of the next integer, 2, where a flag belongs.
        return descWithTail ([] (ReplyBlock& b) { b.string (std::string ("Side\0chained", 12)).int32 (-7).int32 (2).int32 (2).byte (0).byte (0); });
    }

    ReplyBlock descriptiveNameNotUtf8()
    {
        // 0x80 is a continuation byte with no lead byte before it, which is not valid UTF-8
        // anywhere in a string.
        return descWithTail ([] (ReplyBlock& b) { b.string ("Bad\x80Name").int32 (1).int32 (2).int32 (2).byte (0).byte (0); });
    }

    // JUCE decodes an overlong form as the character, which it then writes in other bytes than were sent.
    ReplyBlock plugNameOverlongUtf8() { return goodPlug ("Caf\xc3\xa9 \xe0\x82\xac"); }

    ReplyBlock descFlagNotBool()
    {
        // Every field has its right size; only the last flag is neither 0 nor 1.
        return descWithTail ([] (ReplyBlock& b) { b.string ("N").int32 (1).int32 (2).int32 (2).byte (0).byte (2); });
    }

    ReplyBlock descWithAFieldTooMany()
    {
        // The description is complete before the 40 extra bytes. Reserved room behind the last
        // field may be blank, but other bytes there mean that the fields were not what they
        // seemed.
        return descWithTail ([] (ReplyBlock& b) { b.string ("N").int32 (1).int32 (2).int32 (2).byte (0).byte (0).raw (std::string (40, 'z')); });
    }

    ReplyBlock descNoTerminator()
    {
        ReplyBlock b;
        b.string ("DESC").raw (std::string (40, 'x'));
        return b;
    }

    // The layout is right throughout and only the format name differs, so this shows that the
    // value itself is checked.
    ReplyBlock descOtherFormat()
    {
        ReplyBlock b;
        b.string ("DESC").string ("N").string ("AU").string ("M").string ("1").string ("/tmp/x.vst3").int32 (7).byte (0).string ("Fx");
        b.string ("N").int32 (1).int32 (2).int32 (2).byte (0).byte (0);
        return b;
    }

    // One that ends after its category reads as a description with nothing in the rest: the
    // tail of a scanner's block is blank, so that is what such a scanner would have sent.
    INSTANTIATE_TEST_SUITE_P (Descriptions, MalformedReplyTest,
                              ::testing::Values (MalformedCase { "DescriptiveNameWithNul", descriptiveNameWithNul, descMessage },
                                                 MalformedCase { "DescriptiveNameNotUtf8", descriptiveNameNotUtf8, descMessage },
                                                 MalformedCase { "PlugNameOverlongUtf8", plugNameOverlongUtf8, plugMessage },
                                                 MalformedCase { "DescFlagNotBool", descFlagNotBool, descMessage },
                                                 MalformedCase { "DescWithAFieldTooMany", descWithAFieldTooMany, descMessage },
                                                 MalformedCase { "DescNoTerminator", descNoTerminator, descMessage },
                                                 MalformedCase { "DescOtherFormat", descOtherFormat, descMessage }));

    // A checker's list of the classes JUCE 7 cannot list: decoded as written, names and all.
    TEST (ScannerReplyDecoding, ReadsTheClassesOnlyInUtf16AsTheCheckerWritesThem)
    {
        // Goes through an empty list first, which must decode as a valid reply with no names, and
        // then two names, one of them beyond ASCII.
        for (const auto& names : { juce::StringArray(), juce::StringArray ("Caf\xc3\xa9", "Second") })
        {
            const auto block = encodedReply ([&] (juce::OutputStream& out) {
                ScannerMessages::writeUtf16ClassesResult (out, "/tmp/Wide.vst3", names);
            });

            ScannerReply reply;
            ASSERT_TRUE (decodeScannerReply (block.getData(), block.getSize(), reply));
            ASSERT_EQ (reply.type, ScannerReply::Type::utf16Classes) << reply.message;
            EXPECT_EQ (reply.file, "/tmp/Wide.vst3");
            EXPECT_EQ (reply.classNames, names);
        }
    }

    constexpr auto utf16ClassesMessage = "the scanner sent a malformed \"UCLR\" message";

    // The count is passed apart from the names so that the two can disagree.
    ReplyBlock utf16Classes (int count, std::initializer_list<std::string> names)
    {
        ReplyBlock b;
        b.string ("UCLR").string ("/tmp/Wide.vst3").int32 (count);

        for (const auto& name : names)
            b.string (name);

        return b;
    }

    // Counts that do not match the names, too low, too high or negative, and one name that is not
    // UTF-8. The first argument must be unique among the instantiations of this fixture, as it
    // becomes part of the test names.
    INSTANTIATE_TEST_SUITE_P (Utf16Classes, MalformedReplyTest,
                              ::testing::Values (MalformedCase { "NegativeCount", [] { return utf16Classes (-1, {}); }, utf16ClassesMessage },
                                                 MalformedCase { "FewerNamesThanCounted", [] { return utf16Classes (3, { "A", "B" }); }, utf16ClassesMessage },
                                                 MalformedCase { "MoreNamesThanCounted", [] { return utf16Classes (1, { "A", std::string (40, 'B') }); }, utf16ClassesMessage },
                                                 MalformedCase { "NameNotUtf8", [] { return utf16Classes (1, { "Bad\x80Name" }); }, utf16ClassesMessage }));

    // For the "PLUG" and "ERR" tags. In ErrWithNulInText the 14 bytes end for a reader at
    // "Exception: a", the twelfth, so the "b" and the 60 bytes after it are left over behind the
    // last field.
    INSTANTIATE_TEST_SUITE_P (Blocks, MalformedReplyTest, ::testing::Values (
                                                              // A name holding a terminator of its own, written as one field: every later field shifts.
                                                              MalformedCase { "PlugNameWithNul", [] { return goodPlug (std::string ("Acceptance\0Vendor", 17)); }, plugMessage }, MalformedCase { "PlugNameNotUtf8", [] { return goodPlug ("Bad\x80Name"); }, plugMessage }, MalformedCase { "PlugCutShort", [] { ReplyBlock b; b.string ("PLUG").string ("Name").string ("VST3"); return b; }, plugMessage }, MalformedCase { "PlugBoolNotBool", [] { ReplyBlock b; b.string ("PLUG").string ("N").string ("VST3").string ("M").string ("1")
                                                              .string ("/tmp/x.vst3").int32 (7).byte (2).string ("Fx"); return b; }, plugMessage }, MalformedCase { "PlugOtherFormat", [] { ReplyBlock b; b.string ("PLUG").string ("N").string ("AU").string ("M").string ("1")
                                                              .string ("/tmp/x.vst3").int32 (7).byte (0).string ("Fx"); return b; }, plugMessage }, MalformedCase { "PlugNoTerminator", [] { ReplyBlock b; b.string ("PLUG").raw (std::string (40, 'x')); return b; }, plugMessage }, MalformedCase { "ErrFileNotUtf8", [] { ReplyBlock b; b.string ("ERR").string ("/tmp/Bad\x80Name.vst3").string ("No plugins found in file"); return b; }, errMessage }, MalformedCase { "ErrWithNulInText", [] { ReplyBlock b; b.string ("ERR").string ("/tmp/x.vst3")
                                                                .string (std::string ("Exception: a\0b", 14)).raw (std::string (60, 'y')); return b; }, errMessage }));
}
