// Real third-party plug-ins: Debian's zam-plugins, as installed in /usr/lib/vst3.

#include "ScannerFixture.h"

namespace
{
    juce::Array<juce::File> zamBundles()
    {
        // The search is not recursive and takes directories only, since each bundle is a folder
        // and not a single file.
        auto bundles = juce::File ("/usr/lib/vst3").findChildFiles (juce::File::findDirectories, false, "Za*.vst3");
        bundles.sort();
        return bundles;
    }
}

TEST_F (ScannerTest, ReportsEveryDebianZamBundle)
{
    const auto bundles = zamBundles();

    if (bundles.isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";

    // A different count is reported as a failure, but the bundles that were found are still
    // scanned.
    EXPECT_EQ (bundles.size(), 17);
    startConnected();

    for (auto& bundle : bundles)
    {
        const auto path = bundle.getFullPathName();
        const auto replies = scan (path);
        ASSERT_GE (replies.size(), 2u) << path;
        EXPECT_EQ (DecodedMessage (replies.back()).type, "DONE");

        // The last reply is the DONE checked above, so the loop stops one short of it. A bundle
        // may hold several classes, hence one or more PLUG blocks.
        for (size_t i = 0; i + 1 < replies.size(); ++i)
        {
            const PlugFields plug (replies[i]);
            ASSERT_EQ (plug.type, "PLUG") << path;
            EXPECT_EQ (plug.formatName, "VST3");
            EXPECT_EQ (plug.file, path);
            EXPECT_EQ (plug.manufacturer, "Damien Zammit") << path;
            EXPECT_TRUE (plug.name.startsWithIgnoreCase ("Za")) << plug.name;
            EXPECT_NE (plug.uniqueId, 0);
            EXPECT_FALSE (plug.isInstrument) << plug.name;
            EXPECT_TRUE (plug.category.startsWith ("Fx")) << plug.name << ": " << plug.category;
            // The sizes stand in the order the fields were written: 5 for "PLUG" and 5 for "VST3",
            // each with its zero byte, 4 for the unique id and 1 for the instrument flag.
            EXPECT_EQ (plug.blockSize, expectedBlockSize ({ 5, utf8Size (plug.name), 5, utf8Size (plug.manufacturer),
                                                            utf8Size (plug.version), utf8Size (plug.file), 4, 1,
                                                            utf8Size (plug.category) }));
        }
    }

    EXPECT_EQ (quitAndWait(), 0);
}
