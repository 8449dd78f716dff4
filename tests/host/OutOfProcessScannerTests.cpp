#include "HostTestSupport.h"

#include <zorva/OutOfProcessScanner.h>

namespace zorva::test
{
    using OutOfProcessScannerTest = IsolatedHostTest;

    juce::StringArray sorted (juce::StringArray strings)
    {
        strings.sort (false);
        return strings;
    }

    TEST_F (OutOfProcessScannerTest, JuceDirectoryScanFindsTheGoodPluginsAndBlocklistsTheCrashers)
    {
        namespace P = ZorvaTestPlugins;

        // A folder of its own, so that the expectations below are the whole truth.
        ScratchDirectory folder;
        juce::StringArray bundles;

        for (auto* source : { P::One::bundlePath, P::Three::bundlePath, P::Empty::bundlePath, P::ThrowStd::bundlePath,
                              P::Crash::bundlePath, P::Hang::bundlePath })
            bundles.add (makeBundleCopy (folder.getFile(), juce::File (source).getFileNameWithoutExtension(), source));

        ASSERT_FALSE (bundles.contains ({}));
        const auto& [one, three, empty, throwStd, crash, hang] = std::tie (bundles.getReference (0), bundles.getReference (1),
                                                                           bundles.getReference (2), bundles.getReference (3),
                                                                           bundles.getReference (4), bundles.getReference (5));

        {
            juce::KnownPluginList list;
            juce::VST3PluginFormat format;

            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            options.timeoutSeconds = 2.0;
            list.setCustomScanner (std::make_unique<OutOfProcessScanner> (options));

            juce::StringArray failedFiles;

            {
                juce::PluginDirectoryScanner scanner (list, format, juce::FileSearchPath (folder.getFile().getFullPathName()),
                                                      true, juce::File());
                juce::String name;

                while (scanner.scanNextFile (true, name)) {}

                failedFiles = scanner.getFailedFiles();
            }

            // The directory scanner's end stops the scanner process.
            EXPECT_TRUE (hasNoChildProcesses());

            juce::StringArray found, expected;

            for (auto& d : list.getTypes())
                found.add (d.name + " @ " + d.fileOrIdentifier);

            for (auto& c : P::One::classes)    expected.add (juce::String (c.name) + " @ " + one);
            for (auto& c : P::Three::classes)  expected.add (juce::String (c.name) + " @ " + three);

            EXPECT_EQ (sorted (found), sorted (expected));
            // Every bundle whose scan failed is blocklisted, those that only reported an error too,
            // as zorva-scan's KnownPluginList XML has them.
            EXPECT_EQ (sorted (list.getBlacklistedFiles()), sorted ({ crash, hang, empty, throwStd }));
            EXPECT_TRUE (failedFiles.isEmpty()) << failedFiles.joinIntoString (", ");

            // The listings carry what JUCE needs to skip them next time.
            EXPECT_TRUE (list.isListingUpToDate (one, format));
            EXPECT_TRUE (list.isListingUpToDate (three, format));
        }

        expectNothingLeftBehind();
    }
}
