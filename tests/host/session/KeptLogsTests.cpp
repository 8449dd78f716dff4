// Where the logs of dead scanners are kept, as a host sets it up: its own folder and limit,
// or the default one that ScanOptions gives.

#include "HostTestSupport.h"

#include <zorva/session/KeptLogs.h>
#include <zorva/pool/ScanPool.h>

namespace zorva::test
{
    TEST (KeptLogs, AHostsOwnKeptLogFolderAndLimitAreHonoured)
    {
        ScratchDirectory scratch ("zorva-kept-logs");
        const auto source = scratch.getFile().getChildFile ("zorva_scanner_1.log");
        ASSERT_TRUE (source.replaceWithText ("a log"));
        const auto folder = scratch.getFile().getChildFile ("host/logs");

        const KeptLogs two (folder, 2);
        juce::Array<juce::File> copies;

        for (int i = 0; i < 3; ++i)
        {
            const auto copy = two.keep (source, "/plugins/Foo.vst3");
            ASSERT_EQ (copy.getParentDirectory(), folder);
            ASSERT_TRUE (copy.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (3 - i)));
            copies.add (copy);
        }

        // The same bundle in the same second: a number tells them apart; the third copy removed the oldest.
        EXPECT_TRUE (copies[1].getFileName().endsWith ("_2.log")) << copies[1].getFileName();
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 2);
        EXPECT_FALSE (copies[0].exists());

        // Oldest by time, whatever the names say.
        EXPECT_EQ (two.keep (source, "/plugins/Bar.vst3").getFileName().upToFirstOccurrenceOf ("_", false, false), "Bar.vst3");
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 2);
        EXPECT_FALSE (copies[1].exists());
        EXPECT_TRUE (copies[2].exists());
        EXPECT_EQ (source.loadFileAsString(), "a log");

        // A folder the host chose that cannot be made keeps nothing, rather than keeping elsewhere.
        const KeptLogs unusable (juce::File ("/dev/null/logs"), 2);
        EXPECT_EQ (unusable.keep (source, "/plugins/Foo.vst3"), juce::File());
        EXPECT_EQ (ScanOptions().keptLogs.getFolder(), KeptLogs::getDefaultFolder());
    }
}
