// A host that scans out of process gets the descriptions JUCE's own scan gives, times aside,
// from our scanner; from a scanner that only sends "PLUG"s it gets those, as promptly.

#include "HostTestSupport.h"

#include <JuceDescriptions.h>
#include <zorva/pool/OutOfProcessScanner.h>

namespace zorva::test
{
    namespace
    {
        namespace P = ZorvaTestPlugins;

        juce::File plugOnlyScanner() { return juce::File (ZORVA_TEST_PLUG_ONLY_SCANNER); }

        juce::StringArray describedFiles()
        {
            juce::StringArray files;

            for (const auto* path : P::describedBundlePaths)
                files.add (path);

            files.addArray (installedZamBundles());
            return files;
        }

        std::unique_ptr<OutOfProcessScanner> makeScanner (const juce::File& executable)
        {
            ScanOptions options;
            options.scannerExecutable = executable;
            options.numJobs = 1;
            return std::make_unique<OutOfProcessScanner> (options);
        }

        juce::Array<juce::PluginDescription> typesOf (const juce::KnownPluginList& list, const juce::String& file)
        {
            juce::Array<juce::PluginDescription> types;

            for (const auto& d : list.getTypes())
                if (d.fileOrIdentifier == file)
                    types.add (d);

            return types;
        }

        /** Scans the file into the list through whatever scanner the list has, as a host would. */
        void scanInto (juce::KnownPluginList& list, const juce::String& file)
        {
            juce::VST3PluginFormat format;
            juce::OwnedArray<juce::PluginDescription> found;
            list.scanAndAddFile (file, false, found, format);
        }
    }

    using FullDescriptionTest = IsolatedHostTest;

    TEST_F (FullDescriptionTest, TheTestModulesBusesAndIdsAreWhatJuceReads)
    {
        // The facts the modules were built from, as JUCE reads them in process: otherwise
        // the comparisons below could pass on descriptions that say nothing.
        const auto check = [] (const char* bundle, const auto& classes) {
            SCOPED_TRACE (bundle);
            const auto found = scanInProcess (bundle);
            ASSERT_EQ (found.size(), (int) classes.size());

            for (size_t i = 0; i < classes.size(); ++i)
            {
                const auto& d = found.getReference ((int) i);
                const auto& c = classes[i];
                EXPECT_EQ (d.name, c.name);
                EXPECT_EQ (d.descriptiveName, c.name);
                EXPECT_EQ (d.numInputChannels, c.jucesInputChannels());
                EXPECT_EQ (d.numOutputChannels, c.numOutputChannels);
                EXPECT_EQ (d.isInstrument, c.isInstrument);
                EXPECT_EQ (d.uniqueId, c.uniqueId());
                EXPECT_EQ (d.deprecatedUid, c.deprecatedUid());
                EXPECT_NE (d.deprecatedUid, d.uniqueId);
            }
        };

        check (P::Asymmetric::bundlePath, P::Asymmetric::classes);
        check (P::Instrument::bundlePath, P::Instrument::classes);
        check (P::Sidechain::bundlePath, P::Sidechain::classes);
        check (P::LegacyId::bundlePath, P::LegacyId::classes);
        check (P::Three::bundlePath, P::Three::classes);

        EXPECT_EQ (P::Asymmetric::classes[0].jucesInputChannels(), 1);
        EXPECT_EQ (P::Sidechain::classes[0].jucesInputChannels(), 3);
    }

    TEST_F (FullDescriptionTest, OutOfProcessListEqualsJucesInProcessScan)
    {
        juce::KnownPluginList list;
        list.setCustomScanner (makeScanner (scannerExecutable()));

        const auto files = describedFiles();

        for (const auto& file : files)
            scanInto (list, file);

        list.scanFinished();
        EXPECT_TRUE (list.getBlacklistedFiles().isEmpty()) << list.getBlacklistedFiles().joinIntoString (", ");

        for (const auto& file : files)
        {
            SCOPED_TRACE (file);
            const auto expected = scanInProcess (file);
            ASSERT_FALSE (expected.isEmpty());
            EXPECT_EQ (describeAllWithoutTimes (typesOf (list, file)), describeAllWithoutTimes (expected));
        }

        list.setCustomScanner (nullptr);
        expectNothingLeftBehind();
    }

    TEST_F (FullDescriptionTest, AHostThatScannedInProcessKeepsOneEntryPerPluginAfterARescan)
    {
        juce::StringArray files { P::Three::bundlePath, P::LegacyId::bundlePath };

        if (const auto zamComp = zamBundle ("ZamComp"); juce::File (zamComp).isDirectory())
            files.add (zamComp);

        juce::KnownPluginList list;

        for (const auto& file : files)
            scanInto (list, file);

        const auto numTypes = list.getNumTypes();
        ASSERT_GE (numTypes, 4);

        juce::String before;

        for (const auto& file : files)
            before << describeAllWithoutTimes (typesOf (list, file));

        // The bundles were updated: the host scans them again, now out of process.
        list.setCustomScanner (makeScanner (scannerExecutable()));

        for (const auto& file : files)
            scanInto (list, file);

        list.setCustomScanner (nullptr);

        juce::String after;

        for (const auto& file : files)
            after << describeAllWithoutTimes (typesOf (list, file));

        EXPECT_EQ (list.getNumTypes(), numTypes);
        EXPECT_EQ (after, before);
        expectNothingLeftBehind();
    }

    TEST_F (FullDescriptionTest, AScannerThatKnowsOnlyPlugStillServesTheHostAsBefore)
    {
        // Our host asks every scan for "DESC"; this scanner never reads the request's third
        // field, so it answers as every scanner does. Each file still ends with its "DONE",
        // in step: one scanner serves them all, and none fails or times out.
        auto scanner = makeScanner (plugOnlyScanner());
        auto* outOfProcess = scanner.get();

        juce::KnownPluginList list;
        list.setCustomScanner (std::move (scanner));

        const juce::StringArray files { P::Three::bundlePath, P::Asymmetric::bundlePath, P::LegacyId::bundlePath };

        for (const auto& file : files)
        {
            scanInto (list, file);
            EXPECT_EQ (outOfProcess->getLastResult().outcome, FileScanResult::Outcome::scanned)
                << outOfProcess->getLastResult().failureReason;
        }

        EXPECT_EQ (outOfProcess->getNumScannersLaunched(), 1);

        for (const auto& file : files)
        {
            SCOPED_TRACE (file);
            auto expected = scanInProcess (file);

            // What a "PLUG" carries, and as much as today for the rest.
            for (auto& d : expected)
            {
                d.descriptiveName = d.name;
                d.deprecatedUid = 0;
                d.numInputChannels = 0;
                d.numOutputChannels = 0;
                d.hasSharedContainer = false;
                d.hasARAExtension = false;
            }

            EXPECT_EQ (describeAllWithoutTimes (typesOf (list, file)), describeAllWithoutTimes (expected));
        }

        list.setCustomScanner (nullptr);
        expectNothingLeftBehind();
    }
}
