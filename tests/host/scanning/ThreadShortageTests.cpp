// A scanner that cannot start its own threads says nothing about the file it was given:
// the file is not scanned, never blocklisted or cached, and a fresh scanner tries it again.
// The shortage comes from a library preloaded into the scanners (ThreadShortagePreload.c),
// which works as root too, where a process limit does not bind.

#include "HostTestSupport.h"
#include "ThreadShortage.h"

#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/session/ScannerPostMortem.h>
#include <zorva/scanning/ScannerSession.h>
#include <zorva/results/KnownPluginListResults.h>
#include <zorva/pool/OutOfProcessScanner.h>

#include <cstdlib>
#include <thread>

namespace zorva::test
{
    using Outcome = FileScanResult::Outcome;

    /** While it exists, the scanners started are short of threads: in each of the first
        numShortScanners, the first threadsBeforeShortage threads start and the rest do not. */
    class ScopedThreadShortage
    {
    public:
        ScopedThreadShortage (int threadsBeforeShortage, int numShortScanners)
            : threads (ZORVA_TEST_THREADS_BEFORE_SHORTAGE, std::to_string (threadsBeforeShortage)),
              file (ZORVA_TEST_SHORT_PROCESSES_FILE, counter.getFullPathName().toStdString())
        {
            counter.replaceWithText (juce::String (numShortScanners));
        }

        /** How many more scanners will be short: the preload counts them down as they start. */
        int getNumShortScannersLeft() const { return counter.loadFileAsString().trim().getIntValue(); }

    private:
        /** The sanitizer runs preload their own libraries: ours goes after them. */
        static std::string preloadList()
        {
            const auto* existing = std::getenv ("LD_PRELOAD");
            const std::string ours (ZORVA_THREAD_SHORTAGE_PRELOAD);
            return existing != nullptr && *existing != 0 ? std::string (existing) + ":" + ours : ours;
        }

        ScratchDirectory scratch;
        const juce::File counter { scratch.getFile().getChildFile ("short-scanners") };
        ScopedEnvironmentVariable preload { "LD_PRELOAD", preloadList() };
        ScopedEnvironmentVariable threads, file;
    };

    //==============================================================================
    /** The scanner starts its watchdog, then JUCE's connection thread, then its ping thread;
        each case fails a different one, in as many scanners in a row as it says. */
    struct ShortageCase
    {
        const char* threadThatFails;
        int threadsBeforeShortage;
        int numShortScanners;   // 1: the retry finds the shortage over; 2: it lasts past the retry
    };

    void PrintTo (const ShortageCase& c, std::ostream* os)
    {
        *os << c.threadThatFails << " thread, " << c.numShortScanners << " short scanner(s)";
    }

    class ThreadShortageTest : public IsolatedHostTest,
                               public ::testing::WithParamInterface<ShortageCase>
    {};

    TEST_P (ThreadShortageTest, NeverBlamesTheFileAndRetriesItWithAFreshScanner)
    {
        const auto& c = GetParam();
        std::atomic<int> launches { 0 };

        {
            ScopedThreadShortage shortage (c.threadsBeforeShortage, c.numShortScanners);
            PrivatePipeDirectory pipes;
            ScannerSession session (scannerExecutable(), pipes, &launches);

            const auto result = session.scanFile (ZorvaTestPlugins::One::bundlePath, 20.0);

            ASSERT_EQ (shortage.getNumShortScannersLeft(), 0) << "the preloaded library never ran";
            EXPECT_EQ (launches, 2) << "one more go with a fresh scanner, not more";
            EXPECT_FALSE (shouldBlocklist (result)) << result.failureReason;

            if (c.numShortScanners == 1)
            {
                ASSERT_EQ (result.outcome, Outcome::scanned) << result.failureReason << "\n"
                                                             << result.lastLogLines.joinIntoString ("\n");
                ASSERT_EQ (result.plugins.size(), 1);
                EXPECT_EQ (result.plugins[0].name, ZorvaTestPlugins::One::classes[0].name);
            }
            else
            {
                EXPECT_EQ (result.outcome, Outcome::notScanned);
                EXPECT_TRUE (result.failureReason.startsWith ("the scanner ")) << result.failureReason;
                EXPECT_TRUE (ScannerPostMortem::saysItFailedToStart (result.lastLogLines))
                    << result.lastLogLines.joinIntoString ("\n");
                EXPECT_FALSE (result.saysAnythingAboutTheBundle()) << "so it is not cached either";

                // The shortage has passed: the next scan lists it.
                const auto later = session.scanFile (ZorvaTestPlugins::One::bundlePath, 20.0);
                EXPECT_EQ (later.outcome, Outcome::scanned) << later.failureReason;
                EXPECT_EQ (later.plugins.size(), 1);
                EXPECT_EQ (launches, 3);
            }
        }

        expectNothingLeftBehind();
    }

    INSTANTIATE_TEST_SUITE_P (Threads, ThreadShortageTest,
                              ::testing::Values (ShortageCase { "watchdog", 0, 1 }, ShortageCase { "watchdog", 0, 2 },
                                                 ShortageCase { "connection", 1, 1 }, ShortageCase { "connection", 1, 2 },
                                                 ShortageCase { "pings", 2, 1 }, ShortageCase { "pings", 2, 2 }),
                              [] (const auto& info) {
                                  return std::string (info.param.threadThatFails)
                                       + (info.param.numShortScanners == 1 ? "_passes" : "_lasts");
                              });

    //==============================================================================
    juce::StringArray sortedNames (const juce::KnownPluginList& list)
    {
        juce::StringArray names;

        for (auto& d : list.getTypes())
            names.add (d.name);

        names.sort (false);
        return names;
    }

    /** What the issue saw, through JUCE's own directory scan on four threads: good bundles
        (test modules and two of zam-plugins) while scanners keep failing to start. */
    TEST_F (ThreadShortageTest, AJuceDirectoryScanBlocklistsNoGoodPluginAndFindsThemAllOnceItPasses)
    {
        ScratchDirectory folder;
        juce::StringArray bundles;

        for (auto* source : { ZorvaTestPlugins::One::bundlePath, ZorvaTestPlugins::Three::bundlePath })
            bundles.add (makeBundleCopy (folder.getFile(), juce::File (source).getFileNameWithoutExtension(), source));

        for (auto* zam : { "ZamVerb", "ZamComp" })
            if (juce::File (zamBundle (zam)).createSymbolicLink (folder.getFile().getChildFile (juce::String (zam) + ".vst3"), false))
                bundles.add (folder.getFile().getChildFile (juce::String (zam) + ".vst3").getFullPathName());

        ASSERT_EQ (bundles.size(), 4);
        ASSERT_FALSE (bundles.contains ({}));

        juce::StringArray expected { "Zorva Test Compressor", "Zorva Test Delay", "Zorva Test Reverb",
                                     "Zorva Test Synth", "ZamComp", "ZamVerb" };
        expected.sort (false);
        juce::KnownPluginList list;
        juce::VST3PluginFormat format;
        auto* scanner = new OutOfProcessScanner ([] {
            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            options.numJobs = 4;
            options.timeoutSeconds = 20.0;
            return options;
        }());
        list.setCustomScanner (std::unique_ptr<OutOfProcessScanner> (scanner));

        const auto scanFolder = [&] {
            juce::PluginDirectoryScanner directoryScanner (list, format, juce::FileSearchPath (folder.getFile().getFullPathName()),
                                                           true, juce::File());
            std::vector<std::thread> threads;

            for (int i = 0; i < 4; ++i)
                threads.emplace_back ([&] {
                    juce::String name;
                    while (directoryScanner.scanNextFile (true, name)) {}
                });

            for (auto& t : threads)
                t.join();

            return directoryScanner.getFailedFiles();
        };

        {
            // Three short scanners: at most one file meets two of them and is left for later.
            ScopedThreadShortage shortage (1, 3);
            const auto failed = scanFolder();

            EXPECT_EQ (shortage.getNumShortScannersLeft(), 0);
            EXPECT_TRUE (list.getBlacklistedFiles().isEmpty()) << list.getBlacklistedFiles().joinIntoString (", ");
            EXPECT_LE (failed.size(), 1) << failed.joinIntoString (", ");
            EXPECT_GE (scanner->getNumScannersLaunched(), 3 + 1);
        }

        // With the shortage over, the next scan finds what was left.
        scanFolder();
        EXPECT_TRUE (list.getBlacklistedFiles().isEmpty()) << list.getBlacklistedFiles().joinIntoString (", ");
        EXPECT_EQ (sortedNames (list), expected);

        list.setCustomScanner (nullptr);
        expectNothingLeftBehind();
    }
}
