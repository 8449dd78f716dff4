// The full descriptions a coordinator may ask for with a word in a "SCNO"'s third field: what
// a "DESC" holds, byte for byte, and that a request without the word is answered as ever.

#include "ScannerFixture.h"

#include <JuceDescriptions.h>

namespace plugins = ZorvaTestPlugins;
namespace Messages = zorva::ScannerMessages;

namespace
{
    /** A scan request with a third field, as a coordinator that knows the extension sends it. */
    juce::MemoryBlock scanAsking (const juce::String& extensions, const juce::String& file)
    {
        return makeMessage ({ "SCNO", "VST3", file, extensions });
    }

    /** The layout of a "DESC": a "PLUG"'s fields, then the descriptive name, deprecated uid,
        channel counts and two flags. */
    constexpr const char* descriptionLayout = "ssssssibs"
                                              "siiibb";

    juce::StringArray describedFiles()
    {
        juce::StringArray files;

        for (const auto* path : plugins::describedBundlePaths)
            files.add (path);

        files.addArray (zorva::test::installedZamBundles());
        return files;
    }
}

TEST_F (ScannerTest, DescriptionsAreJucesOwnByteForByte)
{
    startConnected();

    for (const auto& file : describedFiles())
    {
        SCOPED_TRACE (file);
        const auto replies = request (scanAsking (Messages::descriptionTag, file));
        const auto expected = zorva::test::scanInProcess (file);
        ASSERT_EQ (replies.size(), (size_t) expected.size() + 1);
        EXPECT_EQ (DecodedMessage (replies.back()).type, "DONE");

        juce::Array<juce::PluginDescription> received;

        for (size_t i = 0; i + 1 < replies.size(); ++i)
        {
            const auto fields = readRawFields (replies[i], descriptionLayout);
            ASSERT_TRUE (fields.has_value());
            EXPECT_EQ ((*fields)[0], "DESC");

            // Every field is one append, so the block is as long as those sizes make it.
            std::vector<size_t> sizes;

            for (size_t f = 0; f < fields->size(); ++f)
                sizes.push_back (descriptionLayout[f] == 's' ? (*fields)[f].size() + 1 : (*fields)[f].size());

            EXPECT_EQ (replies[i].getSize(), Messages::replyBlockLength (sizes));

            zorva::ScannerReply reply;
            ASSERT_TRUE (zorva::decodeScannerReply (replies[i].getData(), replies[i].getSize(), reply));
            ASSERT_EQ (reply.type, zorva::ScannerReply::Type::plugin);
            received.add (reply.plugin);
        }

        EXPECT_EQ (zorva::test::describeAllWithoutTimes (received), zorva::test::describeAllWithoutTimes (expected));
    }

    EXPECT_EQ (quitAndWait(), 0);
}

TEST_F (ScannerTest, DescriptionCarriesTheMembersAPlugLeavesOut)
{
    startConnected();
    const auto& facts = plugins::Sidechain::classes[0];
    const auto replies = request (scanAsking (Messages::descriptionTag, plugins::Sidechain::bundlePath));
    ASSERT_EQ (typesOf (replies), (std::vector<juce::String> { "DESC", "DONE" }));

    const auto fields = readRawFields (replies[0], descriptionLayout);
    ASSERT_TRUE (fields.has_value());

    const auto int32 = [] (const std::string& bytes) { return (int) juce::ByteOrder::littleEndianInt (bytes.data()); };
    const std::string no (1, '\0');
    const auto& f = *fields;

    // A "PLUG"'s fields under the other tag: name, format, manufacturer, version, file, uid, instrument, category.
    EXPECT_EQ (std::vector<std::string> (f.begin(), f.begin() + 6),
               (std::vector<std::string> { "DESC", facts.name, "VST3", plugins::vendor, facts.version, plugins::Sidechain::bundlePath }));
    EXPECT_EQ (int32 (f[6]), facts.uniqueId());
    EXPECT_EQ (f[7], no);
    EXPECT_EQ (f[8], facts.subCategories);

    // Then what a "PLUG" leaves out: the main input's two channels and the sidechain's one.
    EXPECT_EQ (f[9], facts.name);
    EXPECT_EQ (int32 (f[10]), facts.deprecatedUid());
    EXPECT_EQ (int32 (f[11]), 3);
    EXPECT_EQ (int32 (f[12]), 2);
    EXPECT_EQ (f[13], no);
    EXPECT_EQ (f[14], no);
    EXPECT_EQ (quitAndWait(), 0);
}

namespace
{
    /** A third field of a "SCNO", and whether it asks for "DESC". */
    struct ExtensionWords
    {
        const char* label;
        juce::MemoryBlock block;
        bool asksForDescriptions;
    };

    void PrintTo (const ExtensionWords& testCase, std::ostream* os) { *os << testCase.label; }

    class ExtensionWordsTest : public ScannerTest,
                               public ::testing::WithParamInterface<ExtensionWords>
    {};

    juce::MemoryBlock scanOfThreeWith (std::initializer_list<juce::String> after)
    {
        juce::StringArray fields { "SCNO", "VST3", plugins::Three::bundlePath };

        for (const auto& f : after)
            fields.add (f);

        juce::MemoryOutputStream out;

        for (const auto& f : fields)
            out.writeString (f);

        return out.getMemoryBlock();
    }
}

TEST_P (ExtensionWordsTest, AnswerWithPlugUnlessDescAsked)
{
    startConnected();

    // The replies and the log of a request with no third field, the way every scanner answers it.
    const auto plain = scan (plugins::Three::bundlePath);
    ASSERT_TRUE (sandbox.waitForStdoutLine ("[Scanner] DONE sent, waiting for QUIT"));
    const auto plainLog = linesSinceStart();

    const auto replies = request (GetParam().block);
    ASSERT_EQ (replies.size(), plain.size());

    for (size_t i = 0; i + 1 < replies.size(); ++i)
    {
        if (GetParam().asksForDescriptions)
            EXPECT_EQ (DecodedMessage (replies[i]).type, "DESC");
        else
            EXPECT_EQ (replies[i], plain[i]) << "reply " << i << " is not the plain request's, byte for byte";
    }

    EXPECT_EQ (replies.back(), plain.back());

    // The log does not tell the two kinds of request apart.
    auto twice = plainLog;
    twice.addArray (plainLog);
    EXPECT_EQ (linesFrom (plainLog[0], plainLog), plainLog);
    EXPECT_EQ (linesSinceStart(), twice);
    EXPECT_EQ (quitAndWait(), 0);
}

INSTANTIATE_TEST_SUITE_P (ThirdField, ExtensionWordsTest,
                          ::testing::Values (ExtensionWords { "Empty", scanOfThreeWith ({ "" }), false },
                                             ExtensionWords { "Desc", scanOfThreeWith ({ "DESC" }), true },
                                             ExtensionWords { "DescThenMoreFields", scanOfThreeWith ({ "DESC", "whatever", "" }), true },
                                             ExtensionWords { "DescAmongOtherWords", scanOfThreeWith ({ "LATER DESC MAYBE" }), true },
                                             ExtensionWords { "DescAfterSpace", scanOfThreeWith ({ " DESC" }), true },
                                             ExtensionWords { "LowerCase", scanOfThreeWith ({ "desc" }), false },
                                             ExtensionWords { "Longer", scanOfThreeWith ({ "DESCRIPTIONS" }), false },
                                             ExtensionWords { "OtherSeparator", scanOfThreeWith ({ "X,DESC" }), false },
                                             ExtensionWords { "InTheFourthField", scanOfThreeWith ({ "X", "DESC" }), false },
                                             ExtensionWords { "CutShort", [] {
                                                                 auto b = scanOfThreeWith ({ "DESC" });
                                                                 b.setSize (b.getSize() - 2);
                                                                 return b;
                                                             }(),
                                                              false }),
                          [] (const auto& testCase) { return std::string (testCase.param.label); });
