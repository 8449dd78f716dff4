// What a scan or a check says when the plug-in is not what failed: a file removed before or while
// it was scanned or checked is only gone (no verdict, not blocklisted), a description the file no
// longer answers to names what the file holds, and a plug-in that calls exit() is told as an exit.

#include "HostTestSupport.h"

#include <zorva/checking/PluginChecker.h>
#include <zorva/pool/ScanPool.h>
#include <zorva/results/KnownPluginListResults.h>
#include <zorva/ScannerMessages.h>

#include <functional>

namespace zorva::test
{
    namespace
    {
        namespace P = ZorvaTestPlugins;
        namespace Step = ScannerMessages::CheckStep;
        using Outcome = PluginCheckResult::Outcome;

        ScanOptions poolOptions (bool checkPlugins)
        {
            ScanOptions options;
            options.scannerExecutable = scannerExecutable();
            options.checkerExecutable = juce::File (ZORVA_CHECKER_PATH);
            options.checkPlugins = checkPlugins;
            options.numJobs = 1;
            return options;
        }

        /** The plug-ins of one file as our scanner lists them. */
        juce::Array<juce::PluginDescription> listed (const juce::String& bundle)
        {
            ScanPool pool (poolOptions (false));
            const auto results = pool.scanFiles ({ bundle });
            EXPECT_EQ (results.size(), (size_t) 1);
            EXPECT_FALSE (results.front().failed()) << summarise (results.front());
            return results.front().plugins;
        }

        juce::String hex (int uid) { return juce::String::toHexString (uid); }

        /** How the file's class reads in the failure of a description it does not answer to. */
        juce::String held (const P::ClassFacts& c) { return juce::String (c.name).quoted() + " (uid " + hex (c.uniqueId()) + ")"; }

        /** Removes a bundle as the listener hears that its file starts. */
        struct RemovingListener : public ScanProgressListener
        {
            void fileStarted (const juce::String& path) override { juce::File (path).deleteRecursively(); }
        };
    }

    class TrueReasonsTest : public IsolatedHostTest
    {
    protected:
        juce::String copyOf (const char* bundlePath)
        {
            return makeBundleCopy (folder.getFile(), juce::File (bundlePath).getFileNameWithoutExtension(), bundlePath);
        }

        ScratchDirectory folder;
    };

    // A check of a saved description: whatever went wrong is told as it was, and only a check
    // that ran on the plug-in is a verdict on it.
    TEST_F (TrueReasonsTest, ACheckSaysWhatReallyHappened)
    {
        const auto one = copyOf (P::One::bundlePath), three = copyOf (P::Three::bundlePath), removed = makeBundleCopy (folder.getFile(), "Removed", P::One::bundlePath);
        ASSERT_FALSE (one.isEmpty() || three.isEmpty() || removed.isEmpty());

        const auto& delay = P::One::classes[0];

        struct Case
        {
            const char* what;
            std::function<juce::PluginDescription()> describe;
            Outcome outcome;
            const char* failedStep;   // empty unless failed
            juce::String failure;
        };

        const auto firstOf = [] (const juce::String& bundle) {
            const auto plugins = listed (bundle);
            return plugins.isEmpty() ? juce::PluginDescription() : plugins.getFirst();
        };

        const Case cases[] = {
            { "a factory that calls exit (3)",
              [] {
                  juce::PluginDescription d;
                  d.pluginFormatName = ScannerMessages::vst3FormatName;
                  d.name = P::Exit::name;
                  d.fileOrIdentifier = P::Exit::bundlePath;
                  d.uniqueId = d.deprecatedUid = 1;
                  return d;
              },
              Outcome::failed, Step::create, "the checker exited with status " + juce::String (P::exitStatus) },

            { "a uid the file no longer has",
              [&] {
                  auto d = firstOf (one);
                  d.uniqueId ^= 1;
                  d.deprecatedUid ^= 1;
                  return d;
              },
              Outcome::notChecked, "",
              "the file holds no plug-in " + juce::String (delay.name).quoted() + " with uid " + hex (delay.uniqueId() ^ 1)
                  + "; it has 1: " + held (delay) },

            { "a class renamed by an update, of a file of three",
              [&] {
                  auto d = firstOf (three);
                  d.name = "Zorva Test Old Reverb";
                  return d;
              },
              Outcome::notChecked, "",
              "the file holds no plug-in \"Zorva Test Old Reverb\" with uid " + hex (P::Three::classes[0].uniqueId()) + "; it has 3: "
                  + held (P::Three::classes[0]) + ", " + held (P::Three::classes[1]) + ", " + held (P::Three::classes[2]) },

            { "a file removed after it was listed",
              [&] {
                  const auto d = firstOf (removed);
                  juce::File (removed).deleteRecursively();
                  return d;
              },
              Outcome::notChecked, "", "the file is gone: " + removed },
        };

        const PluginChecker checker (juce::File (ZORVA_CHECKER_PATH));

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            const auto result = checker.check (c.describe());

            EXPECT_EQ (result.outcome, c.outcome) << result.describe();
            EXPECT_EQ (result.failedStep, juce::String (c.failedStep));
            EXPECT_EQ (result.failure, c.failure);
        }

        expectNothingLeftBehind();
    }

    // A bundle removed before its scan, or between its listing and its checks, is gone: no
    // plug-ins, no checks, nothing blocklisted.
    TEST_F (TrueReasonsTest, AFileRemovedBeforeItsScanOrItsChecksIsOnlyGone)
    {
        struct Case
        {
            const char* what;
            bool removedBeforeTheChecks;   // else before the scan
        };

        for (const auto& c : { Case { "before its scan", false }, Case { "between its listing and its checks", true } })
        {
            SCOPED_TRACE (c.what);
            const auto bundle = makeBundleCopy (folder.getFile(), c.removedBeforeTheChecks ? "Checked" : "Scanned",
                                                P::Checked::modules[0].bundlePath);
            ASSERT_FALSE (bundle.isEmpty());

            RemovingListener remover;
            FileScanResult result;

            if (c.removedBeforeTheChecks)
            {
                ScanPool lister (poolOptions (false));
                const auto listedFiles = lister.scanFiles ({ bundle });
                ASSERT_EQ (listedFiles.front().plugins.size(), 1) << summarise (listedFiles.front());

                ScanPool pool (poolOptions (true));
                result = pool.checkFiles (listedFiles, &remover).front();
            }
            else
            {
                ScanPool pool (poolOptions (true));
                result = pool.scanFiles ({ bundle }, &remover).front();
            }

            EXPECT_FALSE (juce::File (bundle).exists());
            EXPECT_EQ (result.outcome, FileScanResult::Outcome::notScanned) << summarise (result);
            EXPECT_EQ (result.failureReason, "the file is gone: " + bundle);
            EXPECT_TRUE (result.plugins.isEmpty());
            EXPECT_TRUE (result.checks.empty());
            EXPECT_FALSE (shouldBlocklist (result));
        }

        expectNothingLeftBehind();
    }
}
