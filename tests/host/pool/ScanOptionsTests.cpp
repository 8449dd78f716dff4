/*
 * Feeds broken and unusual but legal option sets, one change at a time, to validate(),
 * OutOfProcessScanner and ScanPool. Each case carries a function that alters a valid base set, so
 * what a test sees can be put down to that one change. The refused sets are followed through the
 * returned results, the progress listener, the log and the launch count, and the same reason text
 * must turn up wherever a reason is given. The legal sets only have to pass validate() and lead to
 * one scanner being started. Scanners and pools live in inner scopes, because the check for
 * leftovers makes sense only once they are destroyed.
 */
#include "CapturingLogger.h"
#include "HostTestSupport.h"

#include <zorva/pool/OutOfProcessScanner.h>
#include <zorva/pool/ScanPool.h>

#include <functional>
#include <limits>

// ScanOptions a host got wrong are found where they come in: validate() names the option, and
// neither front end starts a scanner or a checker with them; each file says why it was not scanned.
namespace zorva::test::options
{
    namespace P = ZorvaTestPlugins;
    using Outcome = FileScanResult::Outcome;

    // The base that the cases change. It has to be valid itself, or a case could fail for a reason
    // other than its own.
    ScanOptions validOptions()
    {
        ScanOptions options;
        options.scannerExecutable = scannerExecutable();
        options.numJobs = 2;
        options.timeoutSeconds = 20.0;
        return options;
    }

    struct InvalidCase
    {
        // Ends up in the test's name, so it may hold only letters, digits and underscores, and
        // must differ from the other names in its suite.
        const char* name;
        std::function<void (ScanOptions&)> change;
        // The whole message validate() gives, without the prefix that expectedReason() adds.
        const char* error;
    };

    // GoogleTest finds this through the namespace of InvalidCase, so it must stay beside the type;
    // otherwise a failing case would be printed as raw bytes.
    void PrintTo (const InvalidCase& c, std::ostream* os) { *os << c.name; }

    class InvalidOptionsTest : public IsolatedHostTest,
                               public ::testing::WithParamInterface<InvalidCase>
    {
    protected:
        // Starts from a fresh base on each call, so no change carries over from one use to the
        // next.
        ScanOptions invalidOptions() const
        {
            auto options = validOptions();
            GetParam().change (options);
            return options;
        }

        // For NegativeJobs this is "invalid ScanOptions: numJobs wants 0 (one per core) or more,
        // not -4".
        juce::String expectedReason() const { return "invalid ScanOptions: " + juce::String (GetParam().error); }
    };

    TEST_P (InvalidOptionsTest, ValidateNamesTheOptionAndItsValue)
    {
        // Guards the test itself: if the base were refused, the failure below would prove nothing
        // about the changed option.
        EXPECT_TRUE (validOptions().validate().wasOk());

        const auto validation = invalidOptions().validate();
        EXPECT_TRUE (validation.failed());
        EXPECT_EQ (validation.getErrorMessage(), GetParam().error);
    }

    /** Each file comes back at once, notScanned with why (not blocklisted: the file is not at fault),
        logged and heard of as any other failure; no scanner is started. */
    TEST_P (InvalidOptionsTest, AnOutOfProcessScannerScansNothingAndSaysWhyForEachFile)
    {
        // Declared outside the inner scope because the scanner holds a pointer to it, and because
        // its copies are looked at after the scanner has gone.
        struct Heard : ScanProgressListener
        {
            void fileStarted (const juce::String& file) override { started.add (file); }
            void fileFinished (const FileScanResult& result) override { finished.push_back (result); }

            juce::StringArray started;
            std::vector<FileScanResult> finished;
        } heard;

        CapturingLogger logger;

        {
            OutOfProcessScanner scanner (invalidOptions(), &heard);
            juce::VST3PluginFormat format;

            // Two files, so that the refusal is seen to hold for the second call as well as the
            // first.
            for (const auto* file : { P::One::bundlePath, P::Hang::bundlePath })
            {
                juce::OwnedArray<juce::PluginDescription> types;
                // To JUCE, false from this call means that the file goes on the blocklist, so a
                // refusal over options has to return true with no types.
                EXPECT_TRUE (scanner.findPluginTypesFor (format, types, file)) << "blocklisted";
                EXPECT_TRUE (types.isEmpty());

                const auto result = scanner.getLastResult();
                EXPECT_EQ (result.file, file);
                EXPECT_EQ (result.outcome, Outcome::notScanned);
                EXPECT_EQ (result.failureReason, expectedReason());
                // Compares the whole array, so a file logged twice fails as surely as one not
                // logged. Filtering by path keeps the other file's line out.
                EXPECT_EQ (logger.linesContaining (file),
                           juce::StringArray ("zorva::OutOfProcessScanner: cannot scan " + juce::String (file) + ": " + expectedReason()));
            }

            EXPECT_EQ (scanner.getNumScannersLaunched(), 0);
        }

        // Even a file that is refused is announced as started before it finishes, in the order of
        // the calls, so a host's progress display stays balanced.
        EXPECT_EQ (heard.started, juce::StringArray (P::One::bundlePath, P::Hang::bundlePath));
        // Stops the test here if the count is wrong, since the next line reads element 1.
        ASSERT_EQ (heard.finished.size(), 2u);
        EXPECT_EQ (heard.finished[1].failureReason, expectedReason());
        expectNothingLeftBehind();
    }

    TEST_P (InvalidOptionsTest, AScanPoolScansAndChecksNothingAndSaysWhyForEachFile)
    {
        {
            auto options = invalidOptions();
            // Switched on so that the checking side is exercised too. The scanned files still get
            // no checks, as nothing was listed that could be checked.
            options.checkPlugins = true;
            ScanPool pool (options);

            // Passed in reverse path order, so the sorting shows: Hang goes in last and must come
            // out first.
            const auto results = pool.scanFiles ({ P::Three::bundlePath, P::One::bundlePath, P::Hang::bundlePath });
            ASSERT_EQ (results.size(), 3u);

            for (const auto& result : results)
            {
                EXPECT_EQ (result.outcome, Outcome::notScanned) << result.file;
                EXPECT_EQ (result.failureReason, expectedReason());
                EXPECT_TRUE (result.checks.empty());
            }

            EXPECT_EQ (results[0].file, P::Hang::bundlePath) << "in path order, as scanned files come";

            // A file listed before (from a cache, say) keeps its listing; each of its checks says why it did not run.
            FileScanResult listed;
            // Built by hand as a host would from stored data: a path and plug-in names, with no
            // scan behind it.
            listed.file = P::Three::bundlePath;

            for (const auto& c : P::Three::classes)
            {
                juce::PluginDescription d;
                d.name = c.name;
                listed.plugins.add (d);
            }

            const auto checked = pool.checkFiles ({ listed });
            ASSERT_EQ (checked.size(), 1u);
            EXPECT_EQ (checked[0].outcome, Outcome::scanned);
            EXPECT_EQ (checked[0].plugins.size(), (int) P::Three::classes.size());
            // One check is wanted per plug-in. Without this stop, an empty list would let the loop
            // below pass without testing anything.
            ASSERT_EQ (checked[0].checks.size(), P::Three::classes.size());

            for (const auto& check : checked[0].checks)
            {
                EXPECT_EQ (check.outcome, PluginCheckResult::Outcome::notChecked);
                EXPECT_EQ (check.failure, expectedReason());
            }

            EXPECT_EQ (pool.getNumScannersLaunched(), 0);
        }

        expectNothingLeftBehind();
    }

    // NaN compares false with everything, so a plain "is it 0 or less" test would let it through.
    // Inside this namespace the name hides the C library's nan().
    constexpr auto nan = std::numeric_limits<double>::quiet_NaN();
    constexpr auto infinity = std::numeric_limits<double>::infinity();

    // Ten cases run through three tests each. Zero is refused for timeoutSeconds alone, since for
    // the other options it has a meaning, which their messages give. Whole values are printed
    // without decimals: -1.0 appears as "-1". The last argument turns each case's name into the
    // end of its test's name.
    INSTANTIATE_TEST_SUITE_P (
        Options, InvalidOptionsTest,
        ::testing::Values (InvalidCase { "TimeoutNaN", [] (auto& o) { o.timeoutSeconds = nan; }, "timeoutSeconds wants a number of seconds above 0, not nan" },
                           InvalidCase { "TimeoutInfinite", [] (auto& o) { o.timeoutSeconds = infinity; }, "timeoutSeconds wants a number of seconds above 0, not inf" },
                           InvalidCase { "TimeoutZero", [] (auto& o) { o.timeoutSeconds = 0.0; }, "timeoutSeconds wants a number of seconds above 0, not 0" },
                           InvalidCase { "TimeoutNegative", [] (auto& o) { o.timeoutSeconds = -1.0; }, "timeoutSeconds wants a number of seconds above 0, not -1" },
                           InvalidCase { "FileCheckTimeNegative", [] (auto& o) { o.fileCheckSeconds = -1.0; },
                                         "fileCheckSeconds wants 0 (from timeoutSeconds) or a number of seconds above 0, not -1" },
                           InvalidCase { "FileCheckTimeNaN", [] (auto& o) { o.fileCheckSeconds = nan; },
                                         "fileCheckSeconds wants 0 (from timeoutSeconds) or a number of seconds above 0, not nan" },
                           InvalidCase { "NegativeJobs", [] (auto& o) { o.numJobs = -4; }, "numJobs wants 0 (one per core) or more, not -4" },
                           InvalidCase { "NegativeMemoryLimit", [] (auto& o) { o.maxScannerMemoryBytes = -1; }, "maxScannerMemoryBytes wants 0 (no limit) or more, not -1" },
                           InvalidCase { "NegativeFileLimit", [] (auto& o) { o.maxFilesPerScanner = -1; }, "maxFilesPerScanner wants 0 (no limit) or more, not -1" },
                           InvalidCase { "NegativeCheckMemory", [] (auto& o) { o.checkMemoryMegabytes = -200; }, "checkMemoryMegabytes wants 0 (the default) or more, not -200" }),
        [] (const auto& testInfo) { return std::string (testInfo.param.name); });

    //==============================================================================
    struct ValidCase
    {
        const char* name;
        std::function<void (ScanOptions&)> change;
    };

    void PrintTo (const ValidCase& c, std::ostream* os) { *os << c.name; }

    // A fixture of its own, because GetParam() here returns a ValidCase and the tests for refused
    // options must not run with these values.
    class ValidOptionsTest : public IsolatedHostTest,
                             public ::testing::WithParamInterface<ValidCase>
    {};

    /** The values that mean something stay valid, and scan: 0 for "one job per core" and "no limit",
        and any time limit above 0 (one shorter than a wait slice lasts one). */
    TEST_P (ValidOptionsTest, AreValidAndScan)
    {
        auto options = validOptions();
        GetParam().change (options);
        EXPECT_TRUE (options.validate().wasOk()) << options.validate().getErrorMessage();

        {
            ScanPool pool (options);
            const auto results = pool.scanFiles ({ P::One::bundlePath });
            ASSERT_EQ (results.size(), 1u);
            // The outcome is left open on purpose, as a limit of 0.001 seconds may well end the
            // scan early. Only the text before the first colon counts: a refusal would give
            // "invalid ScanOptions" there, and an empty reason passes.
            EXPECT_NE (results[0].failureReason.upToFirstOccurrenceOf (":", false, false), "invalid ScanOptions");
            // One file needs one scanner, even when numJobs is 0 and allows one per core.
            EXPECT_EQ (pool.getNumScannersLaunched(), 1);
        }

        expectNothingLeftBehind();
    }

    // "Defaults" throws away the base, then puts back the executable, without which nothing could
    // be started. The huge values probe conversions: 1.0e9 seconds is 1.0e12 milliseconds, and the
    // largest int in megabytes is about 2^51 bytes, both far beyond 32 bits.
    INSTANTIATE_TEST_SUITE_P (Options, ValidOptionsTest,
                              ::testing::Values (ValidCase { "Defaults", [] (auto& o) { o = ScanOptions(); o.scannerExecutable = scannerExecutable(); } },
                                                 ValidCase { "NoLimits", [] (auto& o) { o.numJobs = 0; o.maxScannerMemoryBytes = 0; o.maxFilesPerScanner = 0; } },
                                                 ValidCase { "TinyTimeout", [] (auto& o) { o.timeoutSeconds = 0.001; } },
                                                 ValidCase { "HugeTimeout", [] (auto& o) { o.timeoutSeconds = 1.0e9; } },
                                                 ValidCase { "SmallCheckMemory", [] (auto& o) { o.checkMemoryMegabytes = 1; } },
                                                 ValidCase { "HugeCheckMemory", [] (auto& o) { o.checkMemoryMegabytes = std::numeric_limits<int>::max(); } }),
                              [] (const auto& testInfo) { return std::string (testInfo.param.name); });
}
